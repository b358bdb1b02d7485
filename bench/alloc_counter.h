// Counts every heap allocation of the program in gAllocations, and keeps
// the largest single request in gLargestRequest, by replacing the global
// operator new and delete. Benchmarks and tests that must see an
// allocation (a length a peer announces is never reserved up front) use it.
//
// A replaced global operator new must be defined exactly once per program,
// so include this header in exactly one source file of a benchmark program.
// Each bench/<name>_bench.cpp is its own program, so each may include it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> gAllocations{0};
std::atomic<size_t> gLargestRequest{0};
}

// Every plain and array form goes through malloc and free here, so that
// the pairs always match (also under the address sanitizer). Out of line,
// so the compiler does not pair a visible malloc with a free and warn.
namespace {
void* CountedAlloc(std::size_t n) noexcept {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    size_t seen = gLargestRequest.load(std::memory_order_relaxed);
    while (n > seen && !gLargestRequest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
    return std::malloc(n ? n : 1);
}
}  // namespace
#define NUV_NOINLINE __attribute__((noinline))
NUV_NOINLINE void* operator new(std::size_t n) {
    if (void* p = CountedAlloc(n)) return p;
    throw std::bad_alloc();
}
NUV_NOINLINE void* operator new[](std::size_t n) {
    if (void* p = CountedAlloc(n)) return p;
    throw std::bad_alloc();
}
NUV_NOINLINE void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
NUV_NOINLINE void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
NUV_NOINLINE void operator delete(void* p) noexcept { std::free(p); }
NUV_NOINLINE void operator delete[](void* p) noexcept { std::free(p); }
NUV_NOINLINE void operator delete(void* p, std::size_t) noexcept { std::free(p); }
NUV_NOINLINE void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
NUV_NOINLINE void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
NUV_NOINLINE void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#undef NUV_NOINLINE
