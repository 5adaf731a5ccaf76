// Counts heap allocations made by the calling thread while a probe is armed; the test
// binary replaces the global operator new for this.
#pragma once

namespace fxtest {

class AllocationProbe {
public:
    AllocationProbe();
    ~AllocationProbe();
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;
    // Allocations on this thread since construction.
    long count() const;
};

} // namespace fxtest
