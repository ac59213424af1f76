// The replacement is in a file of its own: where a call to operator new is
// inlined next to the free in operator delete, the compiler takes the pair
// for a mismatch.
#include "failing_new.h"

#include <cstdlib>
#include <new>

namespace {

int before_failure = -1;

}  // namespace

void fail_allocation_after(int allowed)
{
    before_failure = allowed;
}

int allocations_before_failure()
{
    return before_failure;
}

namespace {

void *allocate(std::size_t size)
{
    if (before_failure == 0) {
        before_failure = -1;
        throw std::bad_alloc();
    }
    if (before_failure > 0)
        before_failure--;
    void *block = malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

void *allocate_or_null(std::size_t size) noexcept
{
    try {
        return allocate(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

}  // namespace

// Every form of new and delete that shares one allocator is replaced, so
// that a block never meets another allocator's delete: a library that asks
// for the nothrow form (GoogleTest 1.15 does) would otherwise get the
// sanitizer's block and give it back here.
void *operator new(std::size_t size)
{
    return allocate(size);
}

void *operator new[](std::size_t size)
{
    return allocate(size);
}

void *operator new(std::size_t size, const std::nothrow_t & /*tag*/) noexcept
{
    return allocate_or_null(size);
}

void *operator new[](std::size_t size, const std::nothrow_t & /*tag*/) noexcept
{
    return allocate_or_null(size);
}

void operator delete(void *block) noexcept
{
    free(block);
}

void operator delete[](void *block) noexcept
{
    free(block);
}

void operator delete(void *block, std::size_t /*size*/) noexcept
{
    free(block);
}

void operator delete[](void *block, std::size_t /*size*/) noexcept
{
    free(block);
}

void operator delete(void *block, const std::nothrow_t & /*tag*/) noexcept
{
    free(block);
}

void operator delete[](void *block, const std::nothrow_t & /*tag*/) noexcept
{
    free(block);
}
