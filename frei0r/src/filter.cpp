// The frei0r entry points. No exception leaves them: a failed construction returns 0,
// which hosts report as their own error.
#include "corvel/frei0r/frei0r_api.h"
#include "corvel/frei0r/instance.h"
#include "corvel/shell/handlers.h"
#include "corvel/shell/identity.h"

// Without C linkage the names would be mangled, and without default visibility a build that hides
// symbols would not export them; hosts find the entry points by their plain names.
#define CORVEL_F0R_EXPORT extern "C" __attribute__((visibility("default")))

using corvel::frei0r::Instance;
using corvel::frei0r::paramTable;

// Builds the shared table up front, so a failed set-up shows as 0 here. A throw leaves the table
// unbuilt, and the next call that needs it tries again.
CORVEL_F0R_EXPORT int f0r_init() {
    try {
        paramTable();
        return 1;
    } catch (...) {
        return 0;
    }
}

// Nothing to release: the parameter table is a static that lives until the plug-in is unloaded,
// and each instance is freed by f0r_destruct.
CORVEL_F0R_EXPORT void f0r_deinit() {}

CORVEL_F0R_EXPORT void f0r_get_plugin_info(f0r_plugin_info_t* info) {
    if (!info) return;
    info->name = "corvel";
    info->author = corvel::kEffectName;
    info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
    info->color_model = F0R_COLOR_MODEL_RGBA8888;
    info->frei0r_version = FREI0R_MAJOR_VERSION;
    info->major_version = corvel::kMajorVersion;
    info->minor_version = corvel::kMinorVersion;
    // The table may still have to be built here, which can throw; the host is then told of no
    // parameters.
    try {
        info->num_params = static_cast<int>(paramTable().size());
    } catch (...) {
        info->num_params = 0;
    }
    info->explanation = corvel::effectString(corvel::kStringDescription);
}

// The strings handed out belong to the static table, so they outlive the call and the host must
// not free them. A bad index leaves `info` untouched.
CORVEL_F0R_EXPORT void f0r_get_param_info(f0r_param_info_t* info, int index) {
    try {
        const auto& params = paramTable();
        if (!info || index < 0 || static_cast<std::size_t>(index) >= params.size()) return;
        const auto& p = params[static_cast<std::size_t>(index)];
        info->name = p.name.c_str();
        info->type = p.type;
        info->explanation = p.explanation.c_str();
    } catch (...) {
    }
}

CORVEL_F0R_EXPORT f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
    try {
        return new Instance(width, height);
    } catch (...) {
        return nullptr;
    }
}

// Deleting null does nothing, so the 0 of a failed f0r_construct may be passed here.
CORVEL_F0R_EXPORT void f0r_destruct(f0r_instance_t instance) { delete static_cast<Instance*>(instance); }

CORVEL_F0R_EXPORT void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
    if (!instance) return;
    try {
        static_cast<Instance*>(instance)->set(index, param);
    } catch (...) {
    }
}

// Needs no try block, unlike the setter: get copies numbers or hands out a pointer and allocates
// nothing.
CORVEL_F0R_EXPORT void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
    if (instance) static_cast<const Instance*>(instance)->get(index, param);
}

CORVEL_F0R_EXPORT void f0r_update(f0r_instance_t instance, double /*time*/, const uint32_t* inframe,
                                  uint32_t* outframe) {
    if (!instance || !inframe || !outframe) return;
    try {
        static_cast<Instance*>(instance)->update(inframe, outframe);
    } catch (...) {
    }
}

CORVEL_F0R_EXPORT void f0r_update2(f0r_instance_t instance, double time, const uint32_t* inframe1,
                                   const uint32_t* /*inframe2*/, const uint32_t* /*inframe3*/, uint32_t* outframe) {
    f0r_update(instance, time, inframe1, outframe);
}
