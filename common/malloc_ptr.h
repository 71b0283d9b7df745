// An owner for memory that C code allocated with malloc (libdbus texts, the
// JSON converters' results, the host's strings): freed with free on every
// path out of a scope.
#pragma once

#include <cstdlib>
#include <memory>

namespace dlk {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

template <class T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

}  // namespace dlk
