// OpenCV peers of the edge operators and of one whole render, on the same UHD subject
// frames and on one thread. Each timing includes taking the planes out of the interleaved
// ARGB frame and putting them back, since the effect works on interleaved worlds.
//   opencv/blur2/<d>/<r>     box blur (2r+1 square) twice on the alpha plane, in place
//   opencv/blur2rgb/<d>/<r>  the same on the three colour planes
//   opencv/dilate/<d>/<r>    rectangular max over 2r+1, source frame to destination frame
//   opencv/erode/<d>/<r>     rectangular min, likewise
//   opencv/render/<d>/blur20dilate10  dilate 10, blur twice 20, feather blur 10, the edge
//                            colour spread 55 pixels into the transparent surround (the
//                            nearest visible pixel's colour, from distanceTransform's
//                            labels), colour blur 20 and the blend: the work of that
//                            render as OpenCV users would do it, not bit-exact
//   .../threads:2            the same with OpenCV's own threads (cv::setNumThreads(2))
// The peers do not give the effect's results at the borders (OpenCV reflects where the
// effect clips its windows); they do the same amount of work.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

#include "frame_cache.h"

namespace corvel::bench {
namespace {

constexpr int32_t kRadii[] = {1, 8, 50};

template <class D>
constexpr int matDepth() {
    if constexpr (D::depth == PixelDepth::k16) return CV_16U;
    else if constexpr (D::depth == PixelDepth::kFloat) return CV_32F;
    else return CV_8U;
}

// The frame's pixels as a 4-channel Mat (no copy).
template <class D>
cv::Mat asMat(const Frame& f) {
    return cv::Mat(f.world.height, f.world.width, CV_MAKETYPE(matDepth<D>(), 4), f.world.data,
                   static_cast<std::size_t>(f.world.rowbytes));
}

cv::Mat box(int32_t r) { return cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * r + 1, 2 * r + 1)); }

void blur2(const cv::Mat& plane, cv::Mat& tmp, cv::Mat& out, int32_t r) {
    const cv::Size k(2 * r + 1, 2 * r + 1);
    cv::blur(plane, tmp, k);
    cv::blur(tmp, out, k);
}

template <class D>
int64_t frameBytes() {
    return int64_t{kFrameWidth} * kFrameHeight * static_cast<int64_t>(kPixelSize<D>);
}

// Runs `step` once untimed (first touch of every buffer), then times it.
template <class D, class Step>
void timeSteps(benchmark::State& st, Step& step) {
    step();
    for (auto _ : st) {
        step();
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * frameBytes<D>());
}

template <class D>
void blurAlphaPeer(benchmark::State& st, int32_t r) {
    Frame f = subjectCopy<D>();
    cv::Mat frame = asMat<D>(f);
    cv::Mat plane, tmp;
    auto step = [&] {
        cv::extractChannel(frame, plane, 0);
        blur2(plane, tmp, plane, r);
        cv::insertChannel(plane, frame, 0);
    };
    timeSteps<D>(st, step);
}

template <class D>
void blurColorPeer(benchmark::State& st, int32_t r) {
    Frame f = subjectCopy<D>();
    cv::Mat frame = asMat<D>(f);
    cv::Mat planes[4], tmp;
    auto step = [&] {
        cv::split(frame, planes);
        for (int c = 1; c < 4; ++c) blur2(planes[c], tmp, planes[c], r);
        cv::merge(planes, 4, frame);
    };
    timeSteps<D>(st, step);
}

// Source alpha taken out, filtered, and written with the source's colours into the
// destination in one pass, as morphAlpha does.
template <class D>
void morphPeer(benchmark::State& st, int32_t r, bool grow) {
    const Frame& src = sharedSubjectFrame<D>();
    Frame dst = blankFrame<D>();
    cv::Mat in = asMat<D>(src), out = asMat<D>(dst);
    const cv::Mat kernel = box(r);
    cv::Mat plane, result;
    const int fromTo[] = {4, 0, 1, 1, 2, 2, 3, 3};
    auto step = [&] {
        cv::extractChannel(in, plane, 0);
        if (grow) cv::dilate(plane, result, kernel);
        else cv::erode(plane, result, kernel);
        const cv::Mat sources[] = {in, result};
        cv::mixChannels(sources, 2, &out, 1, fromTo, 4);
    };
    timeSteps<D>(st, step);
}

// How far the render blur20dilate10 spreads edge colours: twice the blur, the dilate and 5.
constexpr float kSpreadDistance = 2 * 20 + 10 + 5;

// Every transparent pixel of `colour` within kSpreadDistance of a visible one takes the
// colour of the nearest visible pixel: distanceTransform labels each transparent pixel
// with its nearest zero pixel of `transparent`, numbered in scan order, so the visible
// pixels' colours in scan order are the table the labels index.
template <class D>
void spreadEdgeColour(const cv::Mat& alpha, cv::Mat& colour, cv::Mat& transparent, cv::Mat& distance, cv::Mat& labels,
                      std::vector<cv::Vec<typename D::Channel, 3>>& visible) {
    using T = typename D::Channel;
    cv::compare(alpha, cv::Scalar::all(0), transparent, cv::CMP_EQ);
    cv::distanceTransform(transparent, distance, labels, cv::DIST_L2, cv::DIST_MASK_5, cv::DIST_LABEL_PIXEL);
    visible.clear();
    for (int y = 0; y < alpha.rows; ++y) {
        const T* a = alpha.ptr<T>(y);
        const auto* c = colour.ptr<cv::Vec<T, 3>>(y);
        for (int x = 0; x < alpha.cols; ++x)
            if (a[x] != T(0)) visible.push_back(c[x]);
    }
    if (visible.empty()) return;
    cv::parallel_for_(cv::Range(0, alpha.rows), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const uint8_t* t = transparent.ptr<uint8_t>(y);
            const float* d = distance.ptr<float>(y);
            const int* l = labels.ptr<int>(y);
            auto* c = colour.ptr<cv::Vec<T, 3>>(y);
            for (int x = 0; x < alpha.cols; ++x)
                if (t[x] && d[x] <= kSpreadDistance) c[x] = visible[static_cast<std::size_t>(l[x] - 1)];
        }
    });
}

// Output alpha: input alpha dilated by 10 and blurred twice by 20. Mask: input alpha
// blurred twice by 10. Colour: the input's, spread into the surround. Edge colour: that
// colour blurred twice by 20. Output colour: colour * w + edge * (1 - w), w = mask on the
// 0..1 scale.
template <class D>
void renderPeer(benchmark::State& st) {
    const Frame& src = sharedSubjectFrame<D>();
    Frame dst = blankFrame<D>();
    cv::Mat in = asMat<D>(src), out = asMat<D>(dst);
    const cv::Mat kernel = box(10);
    const double scale = D::depth == PixelDepth::k8 ? 1.0 / 255.0 : D::depth == PixelDepth::k16 ? 1.0 / 32768.0 : 1.0;
    cv::Mat alpha, colour, grown, outAlpha, mask, edge, weight, inverse, tmp, colourTmp, blended;
    cv::Mat colourF, edgeF, blendedF, transparent, distance, labels;
    std::vector<cv::Vec<typename D::Channel, 3>> visible;
    const int splitFromTo[] = {0, 0, 1, 1, 2, 2, 3, 3};
    const int mergeFromTo[] = {0, 0, 1, 1, 2, 2, 3, 3};
    auto step = [&] {
        alpha.create(in.size(), CV_MAKETYPE(matDepth<D>(), 1));
        colour.create(in.size(), CV_MAKETYPE(matDepth<D>(), 3));
        cv::Mat planesOut[] = {alpha, colour};
        cv::mixChannels(&in, 1, planesOut, 2, splitFromTo, 4);

        cv::dilate(alpha, grown, kernel);
        blur2(grown, tmp, outAlpha, 20);
        blur2(alpha, tmp, mask, 10);
        spreadEdgeColour<D>(alpha, colour, transparent, distance, labels, visible);
        blur2(colour, colourTmp, edge, 20);

        mask.convertTo(weight, CV_32F, scale);
        cv::subtract(cv::Scalar::all(1.0), weight, inverse);
        if constexpr (D::depth == PixelDepth::k16) {
            // blendLinear takes 8-bit and float pictures only.
            colour.convertTo(colourF, CV_32F);
            edge.convertTo(edgeF, CV_32F);
            cv::blendLinear(colourF, edgeF, weight, inverse, blendedF);
            blendedF.convertTo(blended, CV_16U);
        } else {
            cv::blendLinear(colour, edge, weight, inverse, blended);
        }

        const cv::Mat planesIn[] = {outAlpha, blended};
        cv::mixChannels(planesIn, 2, &out, 1, mergeFromTo, 4);
    };
    timeSteps<D>(st, step);
}

template <class D>
void registerDepth(const std::string& d) {
    auto add = [](const std::string& name, auto fn) {
        benchmark::RegisterBenchmark(name.c_str(), fn)->UseRealTime()->Unit(benchmark::kMillisecond);
    };
    for (int32_t r : kRadii) {
        const std::string suffix = d + "/" + std::to_string(r);
        add("opencv/blur2/" + suffix, [r](benchmark::State& st) { blurAlphaPeer<D>(st, r); });
        add("opencv/blur2rgb/" + suffix, [r](benchmark::State& st) { blurColorPeer<D>(st, r); });
        add("opencv/dilate/" + suffix, [r](benchmark::State& st) { morphPeer<D>(st, r, true); });
        add("opencv/erode/" + suffix, [r](benchmark::State& st) { morphPeer<D>(st, r, false); });
    }
    add("opencv/render/" + d + "/blur20dilate10", [](benchmark::State& st) { renderPeer<D>(st); });
    add("opencv/render/" + d + "/blur20dilate10/threads:2", [](benchmark::State& st) {
        cv::setNumThreads(2);
        renderPeer<D>(st);
        cv::setNumThreads(0);
    });
}

// Registered before main() runs, next to the other benchmarks of the binary. OpenCV runs
// on the calling thread only, like every other benchmark here, but where a name says
// threads:N.
const bool kRegistered = [] {
    cv::setNumThreads(0);
    registerDepth<Depth8>("8");
    registerDepth<Depth16>("16");
    registerDepth<DepthFloat>("float");
    return true;
}();

}  // namespace
}  // namespace corvel::bench
