// The host's suites, fetched once at load, and small readers of host properties.
#pragma once

#include <string>

#include "corvel/ofx/ofx_api.h"

namespace corvel::ofx {

struct Suites {
    const PropertySuiteV1* property = nullptr;
    const ImageEffectSuiteV1* effect = nullptr;
    const ParameterSuiteV1* param = nullptr;
    const MultiThreadSuiteV1* threads = nullptr;  // optional
    const MessageSuiteV1* message = nullptr;      // optional
};

// Returns a failed call's status from the calling function.
#define CORVEL_TRY(call)                        \
    do {                                        \
        const Status status_ = (call);          \
        if (status_ != kStatOK) return status_; \
    } while (0)

// Set by the load action; read-only while the plug-in is loaded.
extern Suites gSuites;

// A property's value, or `fallback` when the set does not have it.
std::string getString(PropertySet set, const char* name, int index = 0, const char* fallback = "");
int getInt(PropertySet set, const char* name, int index = 0, int fallback = 0);
double getDouble(PropertySet set, const char* name, int index = 0, double fallback = 0.0);

}  // namespace corvel::ofx
