#include "failing_allocation_support.hpp"

#include <cstdlib>
#include <new>

namespace {

// 0: no allocation fails.
thread_local std::size_t fail_from_bytes = 0;

}  // namespace

namespace zelvo_test {

FailLargeAllocations::FailLargeAllocations(std::size_t bytes) {
    fail_from_bytes = bytes;
}

FailLargeAllocations::~FailLargeAllocations() {
    fail_from_bytes = 0;
}

}  // namespace zelvo_test

void* operator new(std::size_t size) {
    if (fail_from_bytes != 0 && size >= fail_from_bytes)
        throw std::bad_alloc();
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

// The library's own would come from the sanitizer's allocator, which then
// sees the memory given back to free() by the delete below.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
