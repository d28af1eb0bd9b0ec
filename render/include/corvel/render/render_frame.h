// One render command: the parameter values, the pixel depth, the working worlds, the
// edge operators in their fixed order and the composite over the whole output.
#pragma once

#include <cstdint>

#include "corvel/host/host_api.h"
#include "corvel/ops/pixel_world.h"

namespace corvel {

// The parameter values one render reads; sliders clamped to their valid range 0..100 and
// truncated toward zero to whole pixels.
struct EdgeSettings {
    int32_t blurRadius = 0;             // Edge Blur
    int32_t blurDirection = kBlurBoth;  // Blur Direction, passed on unchanged
    int32_t dilateRadius = 0;           // Edge Dilate
    bool grow = true;                   // Invert Dilate off
    bool customColorOn = false;         // Custom Dilate Color
    uint8_t customColor[3] = {255, 0, 0};  // Dilate Color red, green, blue; its alpha is ignored
    int32_t featherRadius = 0;          // Inner Feather

    // The custom colour only acts with dilation.
    bool useCustomColor() const { return customColorOn && dilateRadius >= 1; }
    // The inner mask is the input alpha blurred by the feather radius.
    bool featherActive() const { return dilateRadius >= 1 && featherRadius >= 1; }
    // An inner-mask world is needed (otherwise the input itself is the mask).
    bool needInnerMask() const { return featherActive() || dilateRadius == 0; }
    // How far the edge colours are spread into the transparent surround.
    int32_t extendDistance() const { return 2 * blurRadius + dilateRadius + 5; }
};

// Reads positions 1 to 8 of the parameter array (the group markers are not read).
EdgeSettings readEdgeSettings(ParamDef* const params[]);

// Renders the input layer (params[ParamInput]) into `output`. Returns 0 or a host error:
//  - both radii 0: the host's copy of input to output, and its result;
//  - otherwise up to four cleared working worlds of the output's size (edge colour, alpha,
//    inner mask when needed, unblurred colour), the operators, and the iterate with the
//    composite; the first failing allocation, copy or iterate ends the render with its
//    error and the output is written only by a successful iterate;
//  - input and output of different widths or heights: kErrBadCallbackParam (the host handed
//    the render worlds it cannot use together), before anything is
//    allocated or copied, with the output untouched.
// Every working world is disposed (in allocation order) and every suite released on every
// way out. Throws HostErrorException for a missing suite and std::bad_alloc when an
// operator runs out of memory; the entry point turns both into results.
HostError renderFrame(const InData* inData, ParamDef* params[], EffectWorld* output);

}  // namespace corvel
