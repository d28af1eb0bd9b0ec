// A heap that fails on request: global operator new of the executable that links
// failing_heap.cpp, made to throw std::bad_alloc at one chosen allocation.
#pragma once

namespace corvel::testing {

// From now on, allocation number `n` (0 the next one) throws; -1 disarms and keeps
// allocationFailed() as it was.
void failAllocationAt(long n);
// Whether the armed allocation was reached (and thrown) since the last arming.
bool allocationFailed();

}  // namespace corvel::testing
