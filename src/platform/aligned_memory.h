// Memory that starts on a given boundary (a page) and its release: the C
// library's aligned_alloc and free, or on Windows, whose C runtime has no
// aligned_alloc, its _aligned_malloc and _aligned_free.
#pragma once

#include <cstddef>
#include <cstdlib>
#ifdef _WIN32
#include <malloc.h>
#endif

namespace platform {

// size bytes starting on a multiple of alignment (a power of two; size a
// multiple of it); nullptr when there is no memory for them.
[[nodiscard]] inline void* aligned_memory(std::size_t alignment, std::size_t size)
{
#ifdef _WIN32
    return ::_aligned_malloc(size, alignment);
#else
    return std::aligned_alloc(alignment, size);
#endif
}

// Gives back what aligned_memory gave.
inline void aligned_memory_free(void* memory)
{
#ifdef _WIN32
    ::_aligned_free(memory);
#else
    std::free(memory);
#endif
}

} // namespace platform
