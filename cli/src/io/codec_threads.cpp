#include "codec_threads.h"

#include <OpenImageIO/imageio.h>
#include <OpenImageIO/parallel.h>
#include <OpenImageIO/thread.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "corvel/cli/io/image_io.h"
#include "corvel/cli/io/output_file.h"

namespace corvel::cli::io {

namespace {

// The threads set by setCodecThreads (1 until it is called).
std::atomic<int> gCodecThreads{1};

}  // namespace

std::size_t bandBytes() { return kBandBytes * static_cast<std::size_t>(gCodecThreads.load()); }

void forRows(int32_t rows, const std::function<void(int32_t, int32_t)>& task) {
    const int threads = gCodecThreads.load();
    if (threads <= 1 || rows < 2) {
        if (rows > 0) task(0, rows);
        return;
    }
    // OpenImageIO's pool hands the parts out and back through its own synchronisation, in
    // a library ThreadSanitizer does not see into; these two edges tell it what the pool
    // guarantees: the parts see what came before the call, and the caller sees the parts
    // (the part function itself included, which outlives the second edge).
    std::atomic<int> handedOut{0}, handedBack{0};
    std::function<void(int64_t, int64_t)> part = [&](int64_t first, int64_t end) {
        (void)handedOut.load(std::memory_order_acquire);
        task(static_cast<int32_t>(first), static_cast<int32_t>(end));
        handedBack.fetch_add(1, std::memory_order_release);
    };
    handedOut.store(1, std::memory_order_release);
    OIIO::parallel_for_chunked(0, rows, 0, std::move(part), OIIO::paropt(threads));
    (void)handedBack.load(std::memory_order_acquire);
}

}  // namespace corvel::cli::io

namespace corvel::cli {

using namespace io;

void setCodecThreads(int threads) {
    threads = std::clamp(threads, 1, kMaxCodecThreads);
    // OpenImageIO's workers are started here, at their number: they take no stop signal.
    withStopSignalsHeld([&] {
        OIIO::attribute("threads", threads);
        OIIO::default_thread_pool()->resize(threads - 1);
    });
    OIIO::attribute("exr_threads", threads);
    gCodecThreads.store(threads);
}

}  // namespace corvel::cli
