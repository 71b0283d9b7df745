// DLK_TEST_UNDER_TSAN is defined when the test is built with ThreadSanitizer
// (g++ says so with __SANITIZE_THREAD__, clang with a feature test).
#pragma once

#if defined(__SANITIZE_THREAD__)
#define DLK_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DLK_TEST_UNDER_TSAN 1
#endif
#endif
