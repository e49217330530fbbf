#include "allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define VN_SANITIZED 1
#endif
#endif

namespace {
thread_local bool counting = false;
std::atomic<long> counted{0};
}  // namespace

namespace test {
// A sanitizer brings its own operator new; the plain build does the counting.
#ifdef VN_SANITIZED
bool allocationCounting() { return false; }
#else
bool allocationCounting() { return true; }
#endif
void countAllocationsOnThisThread(bool on) { counting = on; }
long allocationsCounted() { return counted.load(); }
void resetAllocationCount() { counted = 0; }
}  // namespace test

#ifndef VN_SANITIZED
void* operator new(std::size_t size) {
  if (counting) counted.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept {
  if (counting && p != nullptr) counted.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
#endif
