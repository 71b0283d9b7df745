// The JSON allocation pair: s2jHook and cJSON always use the same functions.
#include <gtest/gtest.h>

#include <cstdlib>

#include "dlk_s2j.h"

namespace {

// The hooks are plain function pointers without a context argument, so the counts have to live in
// globals.
int g_allocs = 0;
int g_frees = 0;

void* countingMalloc(size_t n) {
    ++g_allocs;
    return std::malloc(n);
}
void countingFree(void* p) {
    ++g_frees;
    std::free(p);
}

// Builds and releases one small tree through cJSON.
void churn() {
    cJSON* obj = cJSON_CreateObject();
    ASSERT_NE(obj, nullptr);
    // The object takes over the string item, so the single cJSON_Delete below releases both.
    cJSON_AddItemToObject(obj, "k", cJSON_CreateString("value"));
    char* text = cJSON_PrintUnformatted(obj);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "{\"k\":\"value\"}");
    // cJSON allocated this text, so it goes back through the hook. That is sound only while both
    // use matching functions.
    s2jHook.free_fn(text);
    cJSON_Delete(obj);
}

class UtilsJsonHooks : public testing::Test {
protected:
    void SetUp() override { g_allocs = g_frees = 0; }
    // The hooks are process-wide. Without this reset, a later test would start with the counting
    // pair.
    void TearDown() override { s2j_init(nullptr); }
};

TEST_F(UtilsJsonHooks, StartsWithTheCLibraryPair) {
    EXPECT_EQ(s2jHook.malloc_fn, &std::malloc);
    EXPECT_EQ(s2jHook.free_fn, &std::free);
}

TEST_F(UtilsJsonHooks, CJsonAndTheHookUseTheGivenPair) {
    cJSON_Hooks hooks{countingMalloc, countingFree};
    s2j_init(&hooks);
    EXPECT_EQ(s2jHook.malloc_fn, &countingMalloc);
    EXPECT_EQ(s2jHook.free_fn, &countingFree);
    churn();
    EXPECT_GT(g_allocs, 0);
    EXPECT_EQ(g_frees, g_allocs);
}

TEST_F(UtilsJsonHooks, NullReleaseFunctionMeansFree) {
    cJSON_Hooks hooks{countingMalloc, nullptr};
    s2j_init(&hooks);
    EXPECT_EQ(s2jHook.malloc_fn, &countingMalloc);
    EXPECT_EQ(s2jHook.free_fn, &std::free);
    churn();
    EXPECT_GT(g_allocs, 0);
    // Mixing the two is valid here because countingMalloc gets its memory from std::malloc.
    EXPECT_EQ(g_frees, 0);
}

TEST_F(UtilsJsonHooks, NullRecordRestoresTheCLibraryPairInCJsonToo) {
    cJSON_Hooks hooks{countingMalloc, countingFree};
    s2j_init(&hooks);
    s2j_init(nullptr);
    EXPECT_EQ(s2jHook.malloc_fn, &std::malloc);
    EXPECT_EQ(s2jHook.free_fn, &std::free);
    churn();
    // Zero counts show that cJSON itself was reset; the pointer checks above cover s2jHook alone.
    EXPECT_EQ(g_allocs, 0);
    EXPECT_EQ(g_frees, 0);
}

}  // namespace
