// The C library lets a program replace malloc, and then its own calls come
// here too: scandir's handle on the folder, its array and every entry it
// copies. Each call is handed on to the allocator that would have served it
// (the C library's, or a sanitizer's), which dlsym finds; so every block
// still comes from, and goes back to, that one allocator, and the forms not
// replaced here (memalign and the like) stay consistent with free. While
// that lookup runs, its own few allocations come from a small arena that is
// never given back.
#include "failing_malloc.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

int before_failure = -1;

using Malloc = void *(*)(std::size_t);
using Calloc = void *(*)(std::size_t, std::size_t);
using Realloc = void *(*)(void *, std::size_t);
using Free = void (*)(void *);

Malloc next_malloc = nullptr;
Calloc next_calloc = nullptr;
Realloc next_realloc = nullptr;
Free next_free = nullptr;
bool resolving = false;

// Each arena block is preceded by a header that holds its size, for a
// realloc that moves it out.
constexpr std::size_t kArenaBytes = 16384;
constexpr std::size_t kAlign = alignof(std::max_align_t);
alignas(std::max_align_t) unsigned char arena[kArenaBytes];
std::size_t arena_used = 0;

void *from_arena(std::size_t size)
{
    const std::size_t rounded = (size + kAlign - 1) / kAlign * kAlign;
    if (rounded + kAlign > kArenaBytes - arena_used)
        return nullptr;
    unsigned char *header = arena + arena_used;
    memcpy(header, &size, sizeof size);
    arena_used += rounded + kAlign;
    return header + kAlign;
}

bool in_arena(const void *block)
{
    const auto *byte = static_cast<const unsigned char *>(block);
    return byte >= arena && byte < arena + kArenaBytes;
}

std::size_t arena_size(const void *block)
{
    std::size_t size = 0;
    memcpy(&size, static_cast<const unsigned char *>(block) - kAlign, sizeof size);
    return size;
}

// Whether the allocator behind this one is known; false only while it is
// being looked up, when the lookup's own allocations come back here.
bool resolved()
{
    if (next_free != nullptr)
        return true;
    if (resolving)
        return false;
    resolving = true;
    next_malloc = reinterpret_cast<Malloc>(dlsym(RTLD_NEXT, "malloc"));
    next_calloc = reinterpret_cast<Calloc>(dlsym(RTLD_NEXT, "calloc"));
    next_realloc = reinterpret_cast<Realloc>(dlsym(RTLD_NEXT, "realloc"));
    next_free = reinterpret_cast<Free>(dlsym(RTLD_NEXT, "free"));
    resolving = false;
    if (next_malloc == nullptr || next_calloc == nullptr || next_realloc == nullptr || next_free == nullptr)
        abort();
    return true;
}

bool fails_now()
{
    if (before_failure == 0) {
        before_failure = -1;
        errno = ENOMEM;
        return true;
    }
    if (before_failure > 0)
        before_failure--;
    return false;
}

}  // namespace

void fail_malloc_after(int allowed)
{
    before_failure = allowed;
}

int mallocs_before_failure()
{
    return before_failure;
}

extern "C" {

void *malloc(std::size_t size) noexcept
{
    if (!resolved())
        return from_arena(size);
    return fails_now() ? nullptr : next_malloc(size);
}

void *calloc(std::size_t count, std::size_t size) noexcept
{
    if (!resolved()) {
        if (size != 0 && count > static_cast<std::size_t>(-1) / size)
            return nullptr;
        // The arena is zero and never reused.
        return from_arena(count * size);
    }
    return fails_now() ? nullptr : next_calloc(count, size);
}

void *realloc(void *block, std::size_t size) noexcept
{
    if (block != nullptr && in_arena(block)) {
        void *moved = malloc(size);
        if (moved != nullptr)
            memcpy(moved, block, arena_size(block) < size ? arena_size(block) : size);
        return moved;
    }
    if (!resolved())
        return block == nullptr ? from_arena(size) : nullptr;
    return fails_now() ? nullptr : next_realloc(block, size);
}

void free(void *block) noexcept
{
    if (block == nullptr || in_arena(block))
        return;
    if (resolved())
        next_free(block);
}

}  // extern "C"
