/*
 * Keeps two process-wide totals, the bytes held now and their highest value, from inside the
 * replaced operators. Each block is charged at the size malloc reports for it, and that same size
 * is taken off before the block is freed, so no record per block is needed.
 */
#include "tests/testkit/CountedAllocations.h"

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>

// Replaces every unaligned form of the global operator new and delete. Each one goes to
// malloc and free, so the sanitizers still see every block; the aligned forms stay the
// library's and are not counted.
namespace {

std::atomic<std::size_t> heldBytes{0};
std::atomic<std::size_t> peakBytes{0};

// A request for 0 bytes asks for 1, since malloc(0) may return null, which would read as a failure
// here.
void* allocate(std::size_t size) noexcept {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) return nullptr;
    const std::size_t taken = ::malloc_usable_size(block);
    const std::size_t now = heldBytes.fetch_add(taken, std::memory_order_relaxed) + taken;
    std::size_t peak = peakBytes.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop stops once this thread has stored its total or
    // another has stored a higher one: with peak 120 and now 150, 150 is stored.
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return block;
}

void release(void* block) noexcept {
    if (block == nullptr) return;
    // The size must be read before free, while the block is still valid.
    heldBytes.fetch_sub(::malloc_usable_size(block), std::memory_order_relaxed);
    std::free(block);
}

void* allocateOrThrow(std::size_t size) {
    if (void* block = allocate(size)) return block;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

namespace hushwarden::testing {

std::size_t allocatedBytesNow() noexcept { return heldBytes.load(std::memory_order_relaxed); }
std::size_t allocatedBytesPeak() noexcept { return peakBytes.load(std::memory_order_relaxed); }
void resetAllocationPeak() noexcept { peakBytes.store(heldBytes.load(std::memory_order_relaxed), std::memory_order_relaxed); }

}  // namespace hushwarden::testing
