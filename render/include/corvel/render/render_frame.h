// One frame: the parameter values, the pixel depth, the working worlds, the edge
// operators in their fixed order and the composite over the output. The host asks for a
// frame in one of two ways: render (the whole layer, parameters in an array) and smart
// render (any rectangle of the layer, parameters and pixels checked out; smart_render.h).
#pragma once

#include <cstdint>

#include "corvel/host/host_api.h"
#include "corvel/host/suite_cache.h"
#include "corvel/ops/pixel_world.h"
#include "corvel/render/edge_settings.h"

namespace corvel {

// Renders the input layer (params[ParamInput]) into `output`, both the whole layer, with
// the amounts scaled by InData's downsample factors. Returns 0 or a host error:
//  - no blur and no dilation: the host's copy of input to output, and its result;
//  - otherwise up to four cleared working worlds of the output's size (edge colour, alpha,
//    inner mask when needed, unblurred colour), the operators, and the iterate with the
//    composite; the first failing allocation, copy or iterate ends the render with its
//    error and the output is written only by a successful iterate;
//  - input and output of different widths or heights: kErrBadCallbackParam (the host handed
//    the render worlds it cannot use together), before anything is
//    allocated or copied, with the output untouched.
// The output's format (the editing host's "PF Pixel Format Suite" or "PF World Suite" 2)
// fixes the depth and the channel order: the editing host's BGRA formats render as the ARGB
// render of the same pixels with the channels reversed (the input reversed into the
// unblurred-colour world, which then stands for it; the mask world always made; the
// composite storing BGRA). Each host service goes the first way the host offers
// (HostServices): a refused suite is no error while another way is left.
// Every working world is disposed (in allocation order) and every suite released on every
// way out. Throws HostErrorException for a missing suite and std::bad_alloc when an
// operator runs out of memory; the entry point turns both into results.
HostError renderFrame(const InData* inData, ParamDef* params[], EffectWorld* output);

// Where the worlds of one render lie in the layer, in layer pixels: the input covers
// `inputRect`, the output `outputRect`, which lies inside it.
struct RenderPlacement {
    EffectWorld* input = nullptr;
    HostRect inputRect{};
    EffectWorld* output = nullptr;
    HostRect outputRect{};
};

// The frame's road for any placement: the operators run on the whole input (working worlds
// of the input's size, except the alpha, which takes the output's), and the composite
// fills the output. When the input covers more than the output, the alpha is made in the
// unblurred-colour world first and its output part copied out by the host before that
// world takes its own contents. Every pixel of the output equals the same pixel of a render
// of the whole layer as long as the input covers inputRectFor(outputRect).
HostError renderPlaced(SuiteCache& suites, const InData* inData, const EdgeSettings& settings,
                       const RenderPlacement& placement);

// How many working worlds of the input's size renderPlaced allocates for a render of the
// whole layer in ARGB with `settings` (none when it copies the input): for a host that
// makes their memory ready ahead of the render.
int workingWorldCount(const EdgeSettings& settings);

}  // namespace corvel
