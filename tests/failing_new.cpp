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

void *operator new(std::size_t size)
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

void operator delete(void *block) noexcept
{
    free(block);
}

void operator delete(void *block, std::size_t /*size*/) noexcept
{
    free(block);
}
