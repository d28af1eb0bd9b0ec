// The operators' bands on the host's own render threads, through generic iteration.
#pragma once

#include <cstdint>

#include "corvel/host/suite_cache.h"
#include "corvel/ops/bands.h"

namespace corvel {

// A BandRunner over the host's generic iteration: one iteration per band. The effect starts
// no thread of its own. Without generic iteration, or when the host says it has one thread
// (or refuses to say), threads() is 1 and the operators run in the calling thread. A band
// the host does not call (it refused the iteration) is run by the operator itself.
class HostBands final : public BandRunner {
public:
    // Asks the host once, with "once per processor", how many threads it lends.
    explicit HostBands(GenericIterationFunc iterate);
    int32_t threads() const override { return threads_; }
    void run(int32_t count, void* context, Task task) const override;

private:
    GenericIterationFunc iterate_;
    int32_t threads_ = 1;
};

}  // namespace corvel
