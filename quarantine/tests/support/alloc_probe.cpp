/*
 * Replaces the global non-aligned operator new and delete with a malloc-backed pair that can tally
 * bytes held on the calling thread and refuse requests over a size limit, either per thread or
 * shared by all threads. The helper classes only write the thread_local state or the two atomics
 * in their constructors and destructors, and allocate and release read them on every call. A
 * request is checked against the thread's limit first, then the shared one. Only an allocation
 * that succeeds while counting is on adds to held and peak.
 */
#include "support/alloc_probe.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace {

struct ThreadState {
  bool counting = false;
  std::ptrdiff_t held = 0;  // may go below zero when memory from before counting is freed
  std::ptrdiff_t peak = 0;
  std::size_t fail_above = std::numeric_limits<std::size_t>::max();
  int refused = 0;
};

thread_local ThreadState state;
std::atomic<std::size_t> every_thread_fail_above{std::numeric_limits<std::size_t>::max()};
std::atomic<int> every_thread_refused{0};

void* allocate(std::size_t size) noexcept {
  if (size > state.fail_above) {
    ++state.refused;
    return nullptr;
  }
  // Reached only when the thread's own limit allowed the request, so a request that both limits
  // would refuse is counted only in the thread's tally.
  if (size > every_thread_fail_above.load(std::memory_order_relaxed)) {
    every_thread_refused.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  // A zero-byte request still gets malloc(1), so operator new returns a distinct non-null pointer
  // as C++ requires.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr && state.counting) {
    // The usable size, not the requested size, is added so that release can subtract the same
    // amount knowing only the pointer; a 20-byte request may add more than 20.
    state.held += static_cast<std::ptrdiff_t>(malloc_usable_size(p));
    if (state.held > state.peak) state.peak = state.held;
  }
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  if (state.counting) state.held -= static_cast<std::ptrdiff_t>(malloc_usable_size(p));
  std::free(p);
}

void* allocate_or_throw(std::size_t size) {
  void* p = allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
// The size argument is ignored because release recovers the size from the pointer itself.
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace kestrove::test {

AllocationCounter::AllocationCounter() {
  state.held = 0;
  state.peak = 0;
  state.counting = true;
}
AllocationCounter::~AllocationCounter() { state.counting = false; }
std::size_t AllocationCounter::peak() const { return static_cast<std::size_t>(state.peak); }

FailAllocationsAbove::FailAllocationsAbove(std::size_t limit) {
  state.fail_above = limit;
  state.refused = 0;
}
FailAllocationsAbove::~FailAllocationsAbove() { state.fail_above = std::numeric_limits<std::size_t>::max(); }
int FailAllocationsAbove::refused() const { return state.refused; }

FailAllocationsAboveOnEveryThread::FailAllocationsAboveOnEveryThread(std::size_t limit) {
  // The count is cleared before the new limit takes effect, so no refusal made under this limit is
  // lost to the reset.
  every_thread_refused.store(0);
  every_thread_fail_above.store(limit);
}
FailAllocationsAboveOnEveryThread::~FailAllocationsAboveOnEveryThread() {
  every_thread_fail_above.store(std::numeric_limits<std::size_t>::max());
}
int FailAllocationsAboveOnEveryThread::refused() const { return every_thread_refused.load(); }

}  // namespace kestrove::test
