// Memory for large arrays that grow with the number of records (the
// in-memory index, the entry lists of check and Optimize). Such memory is
// filled soon after it is taken, and the first touch of every page costs a
// page fault: one per 4 KiB is a large part of loading an index, above all
// on virtual machines, where a fault costs tens of microseconds. Pieces of
// 2 MiB or more therefore come straight from the system, aligned and marked
// for transparent huge pages, which fault in once per 2 MiB. Smaller ones,
// and every one in a sanitizer build (which must see them), come from
// operator new.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <sys/mman.h>

namespace vlx {

#if defined(__SANITIZE_ADDRESS__)
#define VLX_LARGE_ALLOC_PLAIN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define VLX_LARGE_ALLOC_PLAIN 1
#endif
#endif

constexpr size_t kHugePage = size_t(2) << 20;

// The size a piece of bytes takes from the system (0: from operator new).
inline size_t LargeSpan(size_t bytes)
{
#ifdef VLX_LARGE_ALLOC_PLAIN
    (void)bytes;
    return 0;
#else
    return bytes < kHugePage ? 0 : (bytes + kHugePage - 1) / kHugePage * kHugePage;
#endif
}

// bytes of memory, not initialised; raises std::bad_alloc.
inline void* AllocLarge(size_t bytes)
{
    const size_t span = LargeSpan(bytes);
    if (span == 0)
        return ::operator new(bytes);
    // One huge page more than needed, so that the start can be aligned.
    void* raw = ::mmap(nullptr, span + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        throw std::bad_alloc();
    const uintptr_t from = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t start = (from + kHugePage - 1) & ~(uintptr_t(kHugePage) - 1);
    if (start > from)
        ::munmap(raw, start - from);
    const uintptr_t end = from + span + kHugePage;
    if (end > start + span)
        ::munmap(reinterpret_cast<void*>(start + span), end - (start + span));
#ifdef MADV_HUGEPAGE
    (void)::madvise(reinterpret_cast<void*>(start), span, MADV_HUGEPAGE); // a hint: without it, small pages
#endif
    return reinterpret_cast<void*>(start);
}

// Gives back what AllocLarge(bytes) gave.
inline void FreeLarge(void* p, size_t bytes) noexcept
{
    if (p == nullptr)
        return;
    const size_t span = LargeSpan(bytes);
    if (span == 0)
        ::operator delete(p);
    else
        ::munmap(p, span);
}

// A standard allocator over AllocLarge, for vectors that grow with the
// records.
template <class T> struct CLargeAllocator {
    using value_type = T;
    CLargeAllocator() = default;
    template <class U> CLargeAllocator(const CLargeAllocator<U>&) noexcept {}
    T* allocate(size_t n)
    {
        if (n > SIZE_MAX / sizeof(T))
            throw std::bad_alloc();
        return static_cast<T*>(AllocLarge(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept { FreeLarge(p, n * sizeof(T)); }
    template <class U> bool operator==(const CLargeAllocator<U>&) const noexcept { return true; }
    template <class U> bool operator!=(const CLargeAllocator<U>&) const noexcept { return false; }
};

} // namespace vlx
