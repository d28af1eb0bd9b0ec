#include "corvel/render/host_bands.h"

#include <atomic>

namespace corvel {

namespace {

// What one generic iteration carries to its calls.
struct BandCall {
    void* context;
    BandRunner::Task task;
    int32_t count;
};

HostError runBand(void* refcon, int32_t /*threadIndex*/, int32_t i, int32_t /*iterations*/) {
    const auto& call = *static_cast<const BandCall*>(refcon);
    if (i >= 0 && i < call.count) call.task(call.context, i);  // the task catches everything
    return kErrNone;
}

}  // namespace

HostBands::HostBands(GenericIterationFunc iterate) : iterate_(iterate) {
    if (iterate_ == nullptr) return;
    std::atomic<int32_t> count{1};
    const HostError err = iterate_(
        kIterateOncePerProcessor, &count, [](void* refcon, int32_t, int32_t, int32_t iterations) -> HostError {
            static_cast<std::atomic<int32_t>*>(refcon)->store(iterations, std::memory_order_relaxed);
            return kErrNone;
        });
    const int32_t n = count.load(std::memory_order_relaxed);
    threads_ = err == kErrNone && n > 1 ? n : 1;
}

void HostBands::run(int32_t count, void* context, Task task) const {
    if (iterate_ == nullptr || count <= 0) return;
    BandCall call{context, task, count};
    iterate_(count, &call, &runBand);  // whatever it leaves out, runBands runs afterwards
}

}  // namespace corvel
