// The subject frame of each depth, made once per process: generating it costs far more
// than most of the benchmarks that use it, and Google Benchmark runs each set-up several
// times while it picks an iteration count.
#pragma once

#include <algorithm>

#include "frames.h"

namespace corvel::bench {

template <class D>
const Frame& sharedSubjectFrame() {
    static const Frame frame = subjectFrame<D>();
    return frame;
}

// A frame of its own with the subject's pixels, for benchmarks that write into it.
template <class D>
Frame subjectCopy() {
    const Frame& subject = sharedSubjectFrame<D>();
    Frame f = blankFrame<D>(subject.world.width, subject.world.height);
    std::copy(subject.bytes.begin(), subject.bytes.end(), f.bytes.begin());
    return f;
}

}  // namespace corvel::bench
