// Makes large allocations fail on demand, to show how code behaves when
// memory runs out in the middle of its work.
//
// The test program replaces the global operator new (in
// failing_allocation_support.cpp); it allocates as usual except on a thread
// that holds a FailLargeAllocations.
#pragma once

#include <cstddef>

namespace zelvo_test {

// While it lives, every operator new of at least `bytes` on this thread
// throws std::bad_alloc. Not nestable.
class FailLargeAllocations {
  public:
    explicit FailLargeAllocations(std::size_t bytes);
    ~FailLargeAllocations();
    FailLargeAllocations(const FailLargeAllocations&) = delete;
    FailLargeAllocations& operator=(const FailLargeAllocations&) = delete;
};

}  // namespace zelvo_test
