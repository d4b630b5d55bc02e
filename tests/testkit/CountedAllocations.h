#pragma once

#include <cstddef>

// Counts the bytes the program holds through operator new, for tests that show what an
// input costs in memory rather than in time. Only a program that links the
// hw_testkit_counted_allocations objects counts (they replace the global operator new
// and delete); it counts on every thread, so a measurement covers a server's threads too.
// Memory taken with malloc or calloc directly is not counted.
namespace hushwarden::testing {

// The bytes held now, and the most held since the last resetAllocationPeak().
std::size_t allocatedBytesNow() noexcept;
std::size_t allocatedBytesPeak() noexcept;
void resetAllocationPeak() noexcept;

// One measurement: the most held at any moment since it began, above what was held when
// it began.
class AllocationWindow {
public:
    AllocationWindow() noexcept : start_(allocatedBytesNow()) { resetAllocationPeak(); }
    [[nodiscard]] std::size_t peakAboveStart() const noexcept {
        const std::size_t peak = allocatedBytesPeak();
        return peak > start_ ? peak - start_ : 0;
    }

private:
    std::size_t start_;
};

}  // namespace hushwarden::testing
