#pragma once
// The test binary's own operator new and delete (every non-aligned form): on the calling thread
// they can count the bytes held and fail large allocations, so a memory bound or an exhausted heap
// is shown deterministically, without timing and without a hook in the library.
#include <cstddef>

namespace kestrove::test {

// Counts the bytes allocated and not yet freed by this thread while it lives; peak() is the most
// held at once above what was held when counting began.
class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;
  std::size_t peak() const;
};

// While it lives, an allocation on this thread of more than `limit` bytes fails (std::bad_alloc,
// or a null pointer for the nothrow forms).
class FailAllocationsAbove {
 public:
  explicit FailAllocationsAbove(std::size_t limit);
  ~FailAllocationsAbove();
  FailAllocationsAbove(const FailAllocationsAbove&) = delete;
  FailAllocationsAbove& operator=(const FailAllocationsAbove&) = delete;
  // How many allocations were refused.
  int refused() const;
};

// While it lives, an allocation of more than `limit` bytes fails on every thread, those the code
// under test starts included.
class FailAllocationsAboveOnEveryThread {
 public:
  explicit FailAllocationsAboveOnEveryThread(std::size_t limit);
  ~FailAllocationsAboveOnEveryThread();
  FailAllocationsAboveOnEveryThread(const FailAllocationsAboveOnEveryThread&) = delete;
  FailAllocationsAboveOnEveryThread& operator=(const FailAllocationsAboveOnEveryThread&) = delete;
  int refused() const;
};

}  // namespace kestrove::test
