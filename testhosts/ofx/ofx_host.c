/* corvel-ofx-host: a small OpenFX host written from the interface's published facts only
 * (records, suites and their slot order, actions, properties, pixel conventions), with none
 * of this project's headers. It loads a plug-in binary the way a host does, checks what it
 * describes, creates instances, sets parameters and renders pictures at 8-bit, 16-bit and
 * float with both row directions, premultiplied and straight sources, RGB and Alpha clips,
 * render scale 1/2, tiled windows of several shapes, an offset region of definition, an
 * aborted render, and two instances rendering on two threads at once. Every frame is
 * compared, pixel for pixel, with what `corvel render` made of the same picture.
 *
 *   corvel-ofx-host pictures DIR
 *       writes the source pictures (uncompressed TIFF) and DIR/cases.txt, one line per
 *       case: NAME INPUT EXPECTED followed by the corvel render options of that case.
 *   corvel-ofx-host run PLUGIN DIR [threads|once|none]
 *       loads PLUGIN (the .ofx binary), runs every check and compares every rendered frame
 *       with DIR/EXPECTED (the command's output, uncompressed TIFF with strips); then
 *       tiles at render scale 0.5 x 0.25 against the one-piece render, and windows of an
 *       infinite region of definition. The multithread suite runs the plug-in's threads on
 *       a pool of threads the host keeps (threads, the default), runs one call on the
 *       calling thread (once), or is not there (none).
 *   corvel-ofx-host huge PLUGIN capped|uncapped
 *       64 x 64 windows of 16384^2 and 40000^2 sources, made up pixel by pixel as the
 *       plug-in asks for them (run it with the address space capped to well under what
 *       one frame would take); capped, also a window too large for memory, which must
 *       fail with a message.
 *   corvel-ofx-host bench PLUGIN RAW WIDTH HEIGHT 8|16|float THREADS BLUR DILATE REPS [TILE]
 *       times whole-frame renders of RAW (WIDTH x HEIGHT straight RGBA of uint8, uint16 or
 *       float, rows top-down and packed) with Edge Blur BLUR and Edge Dilate DILATE, the
 *       multithread suite saying THREADS processors: one untimed render, then REPS lines
 *       "ms <milliseconds>" of the render action alone (for scripts/bench --fronts). With
 *       TILE, each frame is rendered in windows of TILE x TILE pixels, one after another.
 *
 * Output: "ok <check>" / "FAIL <check>: <why>" lines and a last line
 * "summary checks=<n> failures=<n> frames=<n>"; exit status 0 only when all passed. */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#endif

#include <math.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#endif

/* ---- interface facts ---- */

enum {
    ST_OK = 0,
    ST_FAILED = 1,
    ST_ERR_UNKNOWN = 3,
    ST_ERR_UNSUPPORTED = 5,
    ST_ERR_BAD_HANDLE = 9,
    ST_ERR_BAD_INDEX = 10,
    ST_ERR_VALUE = 11,
    ST_REPLY_DEFAULT = 14
};

typedef struct propset propset;
typedef struct effect effect;
typedef struct clip clip;
typedef struct param param;

/* Host record: property-set handle, then fetchSuite. Plug-in record: 48 bytes. */
typedef struct {
    propset* host;
    const void* (*fetch_suite)(propset* host, const char* name, int version);
} host_record;
typedef int (*entry_fn)(const char* action, const void* handle, propset* in_args, propset* out_args);
typedef struct {
    const char* plugin_api;
    int api_version;
    const char* identifier;
    unsigned int version_major;
    unsigned int version_minor;
    void (*set_host)(host_record* host);
    entry_fn main_entry;
} plugin_record;
_Static_assert(sizeof(host_record) == 16, "host record size");
_Static_assert(sizeof(plugin_record) == 48 && offsetof(plugin_record, identifier) == 16 &&
                   offsetof(plugin_record, set_host) == 32 && offsetof(plugin_record, main_entry) == 40,
               "plug-in record layout");

typedef struct {
    double x1, y1, x2, y2;
} rect_d;
typedef struct {
    int x1, y1, x2, y2;
} rect_i;

/* ---- results ---- */

static int checks, failures, frames_compared, partial_sources;
static void report(int passed, const char* check, const char* why) {
    ++checks;
    if (passed) {
        printf("ok %s\n", check);
    } else {
        ++failures;
        printf("FAIL %s: %s\n", check, why ? why : "");
    }
    fflush(stdout);
}
static char why_buffer[512];
static const char* why(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(why_buffer, sizeof why_buffer, format, args);
    va_end(args);
    return why_buffer;
}

static void* xcalloc(size_t n, size_t size) {
    void* p = calloc(n ? n : 1, size ? size : 1);
    if (!p) {
        fprintf(stderr, "corvel-ofx-host: out of memory\n");
        exit(2);
    }
    return p;
}
static char* xstrdup(const char* s) {
    char* d = xcalloc(strlen(s) + 1, 1);
    memcpy(d, s, strlen(s) + 1);
    return d;
}

/* ---- property sets ---- */

enum { P_INT = 'I', P_DOUBLE = 'D', P_POINTER = 'P', P_STRING = 'S' };
typedef union {
    int i;
    double d;
    void* p;
    char* s;
} value;
typedef struct {
    char* name;
    int type;
    int count;
    value* values;
} property;
struct propset {
    property* props;
    int used, size;
};

static propset* propset_new(void) { return xcalloc(1, sizeof(propset)); }
static void propset_free(propset* set) {
    if (!set) return;
    for (int i = 0; i < set->used; ++i) {
        property* p = &set->props[i];
        if (p->type == P_STRING)
            for (int k = 0; k < p->count; ++k) free(p->values[k].s);
        free(p->values);
        free(p->name);
    }
    free(set->props);
    free(set);
}
static property* prop_find(propset* set, const char* name) {
    if (!set || !name) return NULL;
    for (int i = 0; i < set->used; ++i)
        if (strcmp(set->props[i].name, name) == 0) return &set->props[i];
    return NULL;
}
/* The property `name` of `type`, made (or retyped) as needed, with room for index `idx`. */
static property* prop_slot(propset* set, const char* name, int type, int idx) {
    property* p = prop_find(set, name);
    if (!p) {
        if (set->used == set->size) {
            set->size = set->size ? set->size * 2 : 16;
            property* grown = xcalloc((size_t)set->size, sizeof(property));
            if (set->used) memcpy(grown, set->props, (size_t)set->used * sizeof(property));
            free(set->props);
            set->props = grown;
        }
        p = &set->props[set->used++];
        p->name = xstrdup(name);
        p->type = type;
    }
    if (p->type != type) {
        if (p->type == P_STRING)
            for (int k = 0; k < p->count; ++k) free(p->values[k].s);
        free(p->values);
        p->values = NULL;
        p->count = 0;
        p->type = type;
    }
    if (idx >= p->count) {
        value* grown = xcalloc((size_t)idx + 1, sizeof(value));
        if (p->count) memcpy(grown, p->values, (size_t)p->count * sizeof(value));
        free(p->values);
        p->values = grown;
        p->count = idx + 1;
    }
    return p;
}
static int prop_get(propset* set, const char* name, int type, int idx, value* out) {
    property* p = prop_find(set, name);
    if (!p) return ST_ERR_UNKNOWN;
    if (p->type != type) return ST_ERR_VALUE;
    if (idx < 0 || idx >= p->count) return ST_ERR_BAD_INDEX;
    *out = p->values[idx];
    return ST_OK;
}

static int set_pointer(propset* s, const char* n, int i, void* v) {
    if (!s || i < 0) return ST_ERR_BAD_HANDLE;
    prop_slot(s, n, P_POINTER, i)->values[i].p = v;
    return ST_OK;
}
static int set_string(propset* s, const char* n, int i, const char* v) {
    if (!s || i < 0 || !v) return ST_ERR_BAD_HANDLE;
    property* p = prop_slot(s, n, P_STRING, i);
    free(p->values[i].s);
    p->values[i].s = xstrdup(v);
    return ST_OK;
}
static int set_double(propset* s, const char* n, int i, double v) {
    if (!s || i < 0) return ST_ERR_BAD_HANDLE;
    prop_slot(s, n, P_DOUBLE, i)->values[i].d = v;
    return ST_OK;
}
static int set_int(propset* s, const char* n, int i, int v) {
    if (!s || i < 0) return ST_ERR_BAD_HANDLE;
    prop_slot(s, n, P_INT, i)->values[i].i = v;
    return ST_OK;
}
static int set_pointer_n(propset* s, const char* n, int count, void* const* v) {
    for (int i = 0; i < count; ++i) set_pointer(s, n, i, v[i]);
    return ST_OK;
}
static int set_string_n(propset* s, const char* n, int count, const char* const* v) {
    for (int i = 0; i < count; ++i) set_string(s, n, i, v[i]);
    return ST_OK;
}
static int set_double_n(propset* s, const char* n, int count, const double* v) {
    for (int i = 0; i < count; ++i) set_double(s, n, i, v[i]);
    return ST_OK;
}
static int set_int_n(propset* s, const char* n, int count, const int* v) {
    for (int i = 0; i < count; ++i) set_int(s, n, i, v[i]);
    return ST_OK;
}
static int get_pointer(propset* s, const char* n, int i, void** out) {
    value v;
    int st = prop_get(s, n, P_POINTER, i, &v);
    if (st == ST_OK) *out = v.p;
    return st;
}
static int get_string(propset* s, const char* n, int i, char** out) {
    value v;
    int st = prop_get(s, n, P_STRING, i, &v);
    if (st == ST_OK) *out = v.s;
    return st;
}
static int get_double(propset* s, const char* n, int i, double* out) {
    value v;
    int st = prop_get(s, n, P_DOUBLE, i, &v);
    if (st == ST_OK) *out = v.d;
    return st;
}
static int get_int(propset* s, const char* n, int i, int* out) {
    value v;
    int st = prop_get(s, n, P_INT, i, &v);
    if (st == ST_OK) *out = v.i;
    return st;
}
static int get_pointer_n(propset* s, const char* n, int count, void** out) {
    for (int i = 0; i < count; ++i) {
        int st = get_pointer(s, n, i, &out[i]);
        if (st) return st;
    }
    return ST_OK;
}
static int get_string_n(propset* s, const char* n, int count, char** out) {
    for (int i = 0; i < count; ++i) {
        int st = get_string(s, n, i, &out[i]);
        if (st) return st;
    }
    return ST_OK;
}
static int get_double_n(propset* s, const char* n, int count, double* out) {
    for (int i = 0; i < count; ++i) {
        int st = get_double(s, n, i, &out[i]);
        if (st) return st;
    }
    return ST_OK;
}
static int get_int_n(propset* s, const char* n, int count, int* out) {
    for (int i = 0; i < count; ++i) {
        int st = get_int(s, n, i, &out[i]);
        if (st) return st;
    }
    return ST_OK;
}
static int prop_reset(propset* s, const char* n) { return prop_find(s, n) ? ST_OK : ST_ERR_UNKNOWN; }
static int prop_dimension(propset* s, const char* n, int* count) {
    property* p = prop_find(s, n);
    if (!p) return ST_ERR_UNKNOWN;
    *count = p->count;
    return ST_OK;
}

/* Host-side readers that tolerate a missing property. */
static const char* str_of(propset* s, const char* n, int i) {
    char* v = NULL;
    return get_string(s, n, i, &v) == ST_OK ? v : "";
}
static int int_of(propset* s, const char* n, int i, int fallback) {
    int v = fallback;
    return get_int(s, n, i, &v) == ST_OK ? v : fallback;
}
static int dim_of(propset* s, const char* n) {
    int c = 0;
    return prop_dimension(s, n, &c) == ST_OK ? c : 0;
}

typedef int (*slot_fn)(void);
#define SLOT(f) ((slot_fn)(void (*)(void))(f))
static slot_fn property_suite[18];

/* ---- effects, clips, parameters, images ---- */

enum { MAX_PARAMS = 16, MAX_CLIPS = 4 };

typedef struct picture picture;

struct param {
    char* name;
    char* type;
    propset* props;
    double d[3]; /* double and RGB values */
    int i;       /* integer, boolean and choice values */
};
typedef struct {
    effect* owner;
} param_set;

/* What a host image hands over, and its own bookkeeping. */
typedef struct {
    unsigned char* memory; /* the allocation */
    unsigned char* data;   /* pixel (bounds.x1, bounds.y1) */
    rect_i bounds;
    ptrdiff_t row_bytes;
    int components, bytes;
} buffer;

struct clip {
    char* name;
    propset* props;
    effect* owner;
    /* During a render: the source picture the clip shows, or the output buffer. */
    const buffer* image;
    rect_i rod; /* pixel region of definition of the current frame */
};

struct effect {
    propset* props;
    param params[MAX_PARAMS];
    int param_count;
    param_set set;
    propset* set_props;
    clip clips[MAX_CLIPS];
    int clip_count;
    double scale_x, scale_y; /* render scale of the current render */
    int abort_after;   /* abort() answers 1 from this call on; 0 never */
    int abort_calls;
    int images_alive;  /* fetched and not yet released */
    int partial;       /* renders whose source image held less than the frame */
    int bad_images;    /* releases of images this host did not hand out */
};

static const char* const DEPTH_NAMES[] = {"OfxBitDepthByte", "OfxBitDepthShort", "OfxBitDepthFloat"};
static const char* const COMPONENT_NAMES[] = {"", "OfxImageComponentAlpha", "", "OfxImageComponentRGB",
                                              "OfxImageComponentRGBA"};
static const char* const PREMULT = "OfxImageAlphaPremultiplied";
static const char* const UNPREMULT = "OfxImageAlphaUnPremultiplied";

static param* find_param(effect* fx, const char* name) {
    for (int i = 0; i < fx->param_count; ++i)
        if (strcmp(fx->params[i].name, name) == 0) return &fx->params[i];
    return NULL;
}
static clip* find_clip(effect* fx, const char* name) {
    for (int i = 0; i < fx->clip_count; ++i)
        if (strcmp(fx->clips[i].name, name) == 0) return &fx->clips[i];
    return NULL;
}

static effect* effect_new(void) {
    effect* fx = xcalloc(1, sizeof(effect));
    fx->props = propset_new();
    fx->set_props = propset_new();
    fx->set.owner = fx;
    fx->scale_x = fx->scale_y = 1.0;
    return fx;
}
static void effect_free(effect* fx) {
    for (int i = 0; i < fx->param_count; ++i) {
        free(fx->params[i].name);
        free(fx->params[i].type);
        propset_free(fx->params[i].props);
    }
    for (int i = 0; i < fx->clip_count; ++i) {
        free(fx->clips[i].name);
        propset_free(fx->clips[i].props);
    }
    propset_free(fx->props);
    propset_free(fx->set_props);
    free(fx);
}

/* image effect suite */
static int fx_get_property_set(effect* fx, propset** out) {
    if (!fx) return ST_ERR_BAD_HANDLE;
    *out = fx->props;
    return ST_OK;
}
static int fx_get_param_set(effect* fx, param_set** out) {
    if (!fx) return ST_ERR_BAD_HANDLE;
    *out = &fx->set;
    return ST_OK;
}
static int fx_clip_define(effect* fx, const char* name, propset** out) {
    if (!fx || fx->clip_count == MAX_CLIPS || find_clip(fx, name)) return ST_FAILED;
    clip* c = &fx->clips[fx->clip_count++];
    c->name = xstrdup(name);
    c->props = propset_new();
    c->owner = fx;
    set_string(c->props, "OfxPropName", 0, name);
    *out = c->props;
    return ST_OK;
}
static int fx_clip_get_handle(effect* fx, const char* name, clip** out, propset** props) {
    clip* c = fx ? find_clip(fx, name) : NULL;
    if (!c) return ST_ERR_UNKNOWN;
    *out = c;
    if (props) *props = c->props;
    return ST_OK;
}
static int fx_clip_get_property_set(clip* c, propset** out) {
    if (!c) return ST_ERR_BAD_HANDLE;
    *out = c->props;
    return ST_OK;
}
static int fx_clip_get_rod(clip* c, double time, rect_d* out) {
    (void)time;
    if (!c) return ST_ERR_BAD_HANDLE;
    const double sx = c->owner->scale_x, sy = c->owner->scale_y;
    out->x1 = c->rod.x1 / sx;
    out->y1 = c->rod.y1 / sy;
    out->x2 = c->rod.x2 / sx;
    out->y2 = c->rod.y2 / sy;
    return ST_OK;
}
static int fx_clip_get_image(clip* c, double time, const rect_d* region, propset** out) {
    (void)time;
    (void)region;
    if (!c) return ST_ERR_BAD_HANDLE;
    if (!c->image) return ST_FAILED;
    const buffer* b = c->image;
    propset* img = propset_new();
    set_string(img, "OfxPropType", 0, "OfxTypeImage");
    set_pointer(img, "OfxImagePropData", 0, b->data);
    set_int_n(img, "OfxImagePropBounds", 4, &b->bounds.x1);
    set_int_n(img, "OfxImagePropRegionOfDefinition", 4, &c->rod.x1);
    set_int(img, "OfxImagePropRowBytes", 0, (int)b->row_bytes);
    set_string(img, "OfxImageEffectPropPixelDepth", 0, str_of(c->props, "OfxImageEffectPropPixelDepth", 0));
    set_string(img, "OfxImageEffectPropComponents", 0, str_of(c->props, "OfxImageEffectPropComponents", 0));
    set_string(img, "OfxImageEffectPropPreMultiplication", 0,
               str_of(c->props, "OfxImageEffectPropPreMultiplication", 0));
    const double scale[2] = {c->owner->scale_x, c->owner->scale_y};
    set_double_n(img, "OfxImageEffectPropRenderScale", 2, scale);
    set_double(img, "OfxImagePropPixelAspectRatio", 0, 1.0);
    set_string(img, "OfxImagePropField", 0, "OfxFieldNone");
    set_string(img, "OfxImagePropUniqueIdentifier", 0, c->name);
    set_pointer(img, "corvel-ofx-host:owner", 0, c->owner);
    ++c->owner->images_alive;
    *out = img;
    return ST_OK;
}
static int fx_clip_release_image(propset* img) {
    void* owner = NULL;
    if (!img || get_pointer(img, "corvel-ofx-host:owner", 0, &owner) != ST_OK) return ST_ERR_BAD_HANDLE;
    --((effect*)owner)->images_alive;
    propset_free(img);
    return ST_OK;
}
static int fx_abort(effect* fx) {
    if (!fx) return 0;
    ++fx->abort_calls;
    return fx->abort_after > 0 && fx->abort_calls >= fx->abort_after;
}
static int fx_memory_alloc(effect* fx, size_t n, void** out) {
    (void)fx;
    *out = xcalloc(1, n);
    return ST_OK;
}
static int fx_memory_free(void* mem) {
    free(mem);
    return ST_OK;
}
static int fx_memory_lock(void* mem, void** out) {
    *out = mem;
    return ST_OK;
}
static int fx_memory_unlock(void* mem) {
    (void)mem;
    return ST_OK;
}
static slot_fn effect_suite[13];

/* parameter suite */
static int pm_define(param_set* set, const char* type, const char* name, propset** out) {
    effect* fx = set ? set->owner : NULL;
    if (!fx || !name || !type) return ST_ERR_BAD_HANDLE;
    if (find_param(fx, name)) return 6; /* exists */
    if (fx->param_count == MAX_PARAMS) return ST_FAILED;
    param* p = &fx->params[fx->param_count++];
    p->name = xstrdup(name);
    p->type = xstrdup(type);
    p->props = propset_new();
    set_string(p->props, "OfxParamPropType", 0, type);
    set_string(p->props, "OfxPropName", 0, name);
    if (out) *out = p->props;
    return ST_OK;
}
static int pm_get_handle(param_set* set, const char* name, param** out, propset** props) {
    param* p = set ? find_param(set->owner, name) : NULL;
    if (!p) return ST_ERR_UNKNOWN;
    *out = p;
    if (props) *props = p->props;
    return ST_OK;
}
static int pm_set_props(param_set* set, propset** out) {
    if (!set) return ST_ERR_BAD_HANDLE;
    *out = set->owner->set_props;
    return ST_OK;
}
static int pm_props(param* p, propset** out) {
    if (!p) return ST_ERR_BAD_HANDLE;
    *out = p->props;
    return ST_OK;
}
static int is_type(const param* p, const char* t) { return strcmp(p->type, t) == 0; }
static int get_values(param* p, va_list args) {
    if (is_type(p, "OfxParamTypeDouble")) {
        *va_arg(args, double*) = p->d[0];
    } else if (is_type(p, "OfxParamTypeRGB")) {
        for (int k = 0; k < 3; ++k) *va_arg(args, double*) = p->d[k];
    } else if (is_type(p, "OfxParamTypeBoolean") || is_type(p, "OfxParamTypeChoice") ||
               is_type(p, "OfxParamTypeInteger")) {
        *va_arg(args, int*) = p->i;
    } else {
        return ST_ERR_UNSUPPORTED;
    }
    return ST_OK;
}
static int pm_get_value(param* p, ...) {
    if (!p) return ST_ERR_BAD_HANDLE;
    va_list args;
    va_start(args, p);
    int st = get_values(p, args);
    va_end(args);
    return st;
}
static int pm_get_value_at_time(param* p, double time, ...) {
    if (!p) return ST_ERR_BAD_HANDLE;
    va_list args;
    va_start(args, time);
    int st = get_values(p, args);
    va_end(args);
    return st;
}
static int pm_unsupported(void) { return ST_ERR_UNSUPPORTED; }
static slot_fn parameter_suite[18];

/* Threads of the host's own, on both systems: thread_start runs body(arg) on a new thread
 * (0 when none could be started); the record lives until thread_join. */
typedef struct {
    void (*body)(void* arg);
    void* arg;
#if defined(_WIN32)
    HANDLE handle;
#else
    pthread_t handle;
#endif
} os_thread;
#if defined(_WIN32)
static DWORD WINAPI os_thread_main(LPVOID t) {
    ((os_thread*)t)->body(((os_thread*)t)->arg);
    return 0;
}
static int thread_start(os_thread* t, void (*body)(void*), void* arg) {
    t->body = body, t->arg = arg;
    return (t->handle = CreateThread(NULL, 0, os_thread_main, t, 0, NULL)) != NULL;
}
static void thread_join(os_thread* t) {
    WaitForSingleObject(t->handle, INFINITE);
    CloseHandle(t->handle);
}
#else
static void* os_thread_main(void* t) {
    ((os_thread*)t)->body(((os_thread*)t)->arg);
    return NULL;
}
static int thread_start(os_thread* t, void (*body)(void*), void* arg) {
    t->body = body, t->arg = arg;
    return pthread_create(&t->handle, NULL, os_thread_main, t) == 0;
}
static void thread_join(os_thread* t) { pthread_join(t->handle, NULL); }
#endif

/* Milliseconds of a monotonic clock. */
static double now_ms(void) {
#if defined(_WIN32)
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return (double)count.QuadPart * 1e3 / (double)frequency.QuadPart;
#else
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec * 1e-6;
#endif
}

/* A lock and a condition to wait on, on both systems. */
#if defined(_WIN32)
typedef CRITICAL_SECTION os_lock;
typedef CONDITION_VARIABLE os_cond;
static void lock_init(os_lock* l) { InitializeCriticalSection(l); }
static void lock_free(os_lock* l) { DeleteCriticalSection(l); }
static void lock_enter(os_lock* l) { EnterCriticalSection(l); }
static void lock_leave(os_lock* l) { LeaveCriticalSection(l); }
static void cond_init(os_cond* c) { InitializeConditionVariable(c); }
static void cond_free(os_cond* c) { (void)c; }
static void cond_wait(os_cond* c, os_lock* l) { SleepConditionVariableCS(c, l, INFINITE); }
static void cond_wake(os_cond* c) { WakeConditionVariable(c); }
static void cond_wake_all(os_cond* c) { WakeAllConditionVariable(c); }
#else
typedef pthread_mutex_t os_lock;
typedef pthread_cond_t os_cond;
static void lock_init(os_lock* l) { pthread_mutex_init(l, NULL); }
static void lock_free(os_lock* l) { pthread_mutex_destroy(l); }
static void lock_enter(os_lock* l) { pthread_mutex_lock(l); }
static void lock_leave(os_lock* l) { pthread_mutex_unlock(l); }
static void cond_init(os_cond* c) { pthread_cond_init(c, NULL); }
static void cond_free(os_cond* c) { pthread_cond_destroy(c); }
static void cond_wait(os_cond* c, os_lock* l) { pthread_cond_wait(c, l); }
static void cond_wake(os_cond* c) { pthread_cond_signal(c); }
static void cond_wake_all(os_cond* c) { pthread_cond_broadcast(c); }
#endif

/* the multithread suite: the processor count the host gives, and multiThread in one of
 * three ways (no mutexes: the plug-in needs none):
 *   MT_THREADS  fn on nThreads threads of the host's own at once, from a pool it keeps
 *               between calls as a host application does (each call takes nThreads idle
 *               ones, starting more when it finds too few; calls from several threads at
 *               once each get their own); refused, as the interface says, from inside one
 *               of them;
 *   MT_ONCE     fn(0, 1, arg) once on the calling thread, as some hosts' minimal suites do;
 *   MT_NONE     no multithread suite at all: the plug-in's own threads. */
enum { MT_THREADS, MT_ONCE, MT_NONE };
static int mt_mode = MT_THREADS;
static unsigned int host_cpus = 2;
static _Thread_local int mt_index = -1; /* on a thread of multiThread, in fn: its index */
static int mt_calls, mt_most;           /* multiThread calls; the most threads one ran */
typedef void (*thread_fn)(unsigned int index, unsigned int count, void* arg);
typedef struct {
    unsigned int left; /* parts not yet returned */
    int finished;      /* the last one has returned (set under mt_done_lock) */
} mt_call;
/* A thread of the pool. The fields are read and written with __atomic builtins where the
 * comments say so; a part's fields are written before `given` is raised, and read after. */
typedef struct {
    os_thread thread;
    unsigned int given; /* atomic: parts given so far; a new one when it grows */
    int busy;           /* atomic: taken by a call (set under mt_lock, cleared by the thread) */
    thread_fn fn;       /* the part given: fn(index, count, arg) of `call` */
    unsigned int index, count;
    void* arg;
    mt_call* call;
    os_lock lock;       /* guards `sleeping` and the wait on `wake` */
    os_cond wake;
    int sleeping;
} mt_worker;
static os_lock mt_lock; /* guards the pool and the counters above */
static mt_worker** mt_workers;
static unsigned int mt_worker_count, mt_worker_room;
static int mt_ending; /* atomic */
static os_lock mt_done_lock;
static os_cond mt_done; /* a call's last part returned */
/* How long a thread, or a caller, waits awake before it sleeps: the calls of a frame come
 * close after one another, and a wake-up from sleep costs more than a small band. Awake, it
 * yields its core to any thread that wants one (spinning on the core instead starved the
 * parts still running when all the cores had a thread). */
static const double MT_SPIN_MS = 0.2;
#if defined(_WIN32)
static void cpu_yield(void) { SwitchToThread(); }
#else
static void cpu_yield(void) { sched_yield(); }
#endif
static void mt_run(thread_fn fn, unsigned int index, unsigned int count, void* arg) {
    mt_index = (int)index;
    fn(index, count, arg);
    mt_index = -1;
}
/* Waits for part `seen` + 1 (1) or the pool's end (0). */
static int mt_wait_given(mt_worker* w, unsigned int seen) {
    const double until = now_ms() + MT_SPIN_MS;
    while (__atomic_load_n(&w->given, __ATOMIC_ACQUIRE) == seen) {
        if (__atomic_load_n(&mt_ending, __ATOMIC_ACQUIRE)) return 0;
        if (now_ms() < until) {
            cpu_yield();
            continue;
        }
        lock_enter(&w->lock);
        w->sleeping = 1;
        while (__atomic_load_n(&w->given, __ATOMIC_ACQUIRE) == seen && !__atomic_load_n(&mt_ending, __ATOMIC_ACQUIRE))
            cond_wait(&w->wake, &w->lock);
        w->sleeping = 0;
        lock_leave(&w->lock);
    }
    return 1;
}
static void mt_worker_main(void* arg) {
    mt_worker* w = arg;
    for (unsigned int seen = 0; mt_wait_given(w, seen); ++seen) {
        mt_call* call = w->call;
        const thread_fn fn = w->fn;
        const unsigned int index = w->index, count = w->count;
        void* const part_arg = w->arg;
        mt_run(fn, index, count, part_arg);
        /* Free for the next call before this one can end: a caller's next call finds it. */
        __atomic_store_n(&w->busy, 0, __ATOMIC_RELEASE);
        if (__atomic_sub_fetch(&call->left, 1, __ATOMIC_ACQ_REL) == 0) {
            lock_enter(&mt_done_lock);
            __atomic_store_n(&call->finished, 1, __ATOMIC_RELEASE);
            cond_wake_all(&mt_done);
            lock_leave(&mt_done_lock);
        }
    }
}
/* A pool thread no call holds, now taken, or a new one; NULL when no thread can be
 * started. Under mt_lock. */
static mt_worker* mt_take_worker(void) {
    for (unsigned int i = 0; i < mt_worker_count; ++i) {
        mt_worker* w = mt_workers[i];
        if (!__atomic_load_n(&w->busy, __ATOMIC_ACQUIRE)) {
            __atomic_store_n(&w->busy, 1, __ATOMIC_RELAXED);
            return w;
        }
    }
    if (mt_worker_count == mt_worker_room) {
        mt_worker_room = mt_worker_room ? 2 * mt_worker_room : 16;
        mt_workers = realloc(mt_workers, mt_worker_room * sizeof *mt_workers);
        if (!mt_workers) fprintf(stderr, "out of memory\n"), exit(2);
    }
    mt_worker* w = xcalloc(1, sizeof *w);
    w->busy = 1;
    lock_init(&w->lock);
    cond_init(&w->wake);
    if (!thread_start(&w->thread, mt_worker_main, w)) {
        cond_free(&w->wake);
        lock_free(&w->lock);
        free(w);
        return NULL;
    }
    return mt_workers[mt_worker_count++] = w;
}
static void mt_give(mt_worker* w, thread_fn fn, unsigned int index, unsigned int count, void* arg, mt_call* call) {
    w->fn = fn, w->index = index, w->count = count, w->arg = arg, w->call = call;
    __atomic_store_n(&w->given, __atomic_load_n(&w->given, __ATOMIC_RELAXED) + 1, __ATOMIC_RELEASE);
    lock_enter(&w->lock);
    if (w->sleeping) cond_wake(&w->wake);
    lock_leave(&w->lock);
}
static void mt_wait_finished(mt_call* call) {
    const double until = now_ms() + MT_SPIN_MS;
    while (!__atomic_load_n(&call->finished, __ATOMIC_ACQUIRE) && now_ms() < until) cpu_yield();
    lock_enter(&mt_done_lock);
    while (!__atomic_load_n(&call->finished, __ATOMIC_ACQUIRE)) cond_wait(&mt_done, &mt_done_lock);
    lock_leave(&mt_done_lock);
}
static int mt_multi_thread(thread_fn fn, unsigned int n, void* arg) {
    if (!fn) return ST_ERR_BAD_HANDLE;
    if (mt_index >= 0) return 6; /* kOfxStatErrExists: not from inside one of its threads */
    lock_enter(&mt_lock);
    ++mt_calls;
    if (mt_mode == MT_THREADS && (int)n > mt_most) mt_most = (int)n;
    lock_leave(&mt_lock);
    if (mt_mode == MT_ONCE || n <= 1) {
        fn(0, 1, arg);
        return ST_OK;
    }
    mt_worker* stack_workers[64];
    mt_worker** workers = n <= 64 ? stack_workers : xcalloc(n, sizeof *workers);
    unsigned int taken = 0; /* parts 0 .. taken - 1 go to the pool's threads */
    lock_enter(&mt_lock);
    while (taken < n && (workers[taken] = mt_take_worker()) != NULL) ++taken;
    lock_leave(&mt_lock);
    mt_call call = {taken, taken == 0};
    for (unsigned int i = 0; i < taken; ++i) mt_give(workers[i], fn, i, n, arg, &call);
    /* Parts no thread could be started for run here, one after another. */
    for (unsigned int i = taken; i < n; ++i) mt_run(fn, i, n, arg);
    mt_wait_finished(&call);
    if (workers != stack_workers) free(workers);
    return ST_OK;
}
/* Ends the pool's threads (none is in a call: every multiThread has returned). */
static void mt_pool_end(void) {
    if (mt_worker_count == 0) return; /* none started (maybe no lock made either) */
    __atomic_store_n(&mt_ending, 1, __ATOMIC_RELEASE);
    for (unsigned int i = 0; i < mt_worker_count; ++i) {
        mt_worker* w = mt_workers[i];
        lock_enter(&w->lock);
        cond_wake(&w->wake);
        lock_leave(&w->lock);
    }
    for (unsigned int i = 0; i < mt_worker_count; ++i) {
        thread_join(&mt_workers[i]->thread);
        cond_free(&mt_workers[i]->wake);
        lock_free(&mt_workers[i]->lock);
        free(mt_workers[i]);
    }
    free(mt_workers);
    mt_workers = NULL;
    mt_worker_count = mt_worker_room = 0;
    __atomic_store_n(&mt_ending, 0, __ATOMIC_RELEASE);
}
static int mt_num_cpus(unsigned int* n) {
    *n = host_cpus;
    return ST_OK;
}
static int mt_thread_index(unsigned int* out) {
    *out = mt_index >= 0 ? (unsigned int)mt_index : 0;
    return ST_OK;
}
static int mt_is_spawned(void) { return mt_index >= 0; }
static slot_fn multithread_suite[9];

/* the message suite: messages are printed and counted */
static int messages;
static int message(void* handle, const char* type, const char* id, const char* format, ...) {
    (void)handle;
    (void)id;
    ++messages;
    va_list args;
    va_start(args, format);
    fprintf(stderr, "plug-in message (%s): ", type ? type : "?");
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    return ST_OK;
}
static slot_fn message_suite[1];

static propset* host_props;
static const void* fetch_suite(propset* host, const char* name, int version) {
    if (host != host_props) return NULL;
    if (strcmp(name, "OfxPropertySuite") == 0 && version == 1) return property_suite;
    if (strcmp(name, "OfxImageEffectSuite") == 0 && version == 1) return effect_suite;
    if (strcmp(name, "OfxParameterSuite") == 0 && version == 1) return parameter_suite;
    if (strcmp(name, "OfxMultiThreadSuite") == 0 && version == 1) return mt_mode == MT_NONE ? NULL : multithread_suite;
    if (strcmp(name, "OfxMessageSuite") == 0 && version == 1) return message_suite;
    return NULL;
}

static void build_suites(void) {
    slot_fn prop[18] = {SLOT(set_pointer),   SLOT(set_string),    SLOT(set_double),   SLOT(set_int),
                        SLOT(set_pointer_n), SLOT(set_string_n),  SLOT(set_double_n), SLOT(set_int_n),
                        SLOT(get_pointer),   SLOT(get_string),    SLOT(get_double),   SLOT(get_int),
                        SLOT(get_pointer_n), SLOT(get_string_n),  SLOT(get_double_n), SLOT(get_int_n),
                        SLOT(prop_reset),    SLOT(prop_dimension)};
    memcpy(property_suite, prop, sizeof prop);
    slot_fn fx[13] = {SLOT(fx_get_property_set), SLOT(fx_get_param_set),         SLOT(fx_clip_define),
                      SLOT(fx_clip_get_handle),  SLOT(fx_clip_get_property_set), SLOT(fx_clip_get_image),
                      SLOT(fx_clip_release_image), SLOT(fx_clip_get_rod),         SLOT(fx_abort),
                      SLOT(fx_memory_alloc),     SLOT(fx_memory_free),           SLOT(fx_memory_lock),
                      SLOT(fx_memory_unlock)};
    memcpy(effect_suite, fx, sizeof fx);
    for (int i = 0; i < 18; ++i) parameter_suite[i] = SLOT(pm_unsupported);
    parameter_suite[0] = SLOT(pm_define);
    parameter_suite[1] = SLOT(pm_get_handle);
    parameter_suite[2] = SLOT(pm_set_props);
    parameter_suite[3] = SLOT(pm_props);
    parameter_suite[4] = SLOT(pm_get_value);
    parameter_suite[5] = SLOT(pm_get_value_at_time);
    for (int i = 0; i < 9; ++i) multithread_suite[i] = SLOT(pm_unsupported);
    multithread_suite[0] = SLOT(mt_multi_thread);
    multithread_suite[1] = SLOT(mt_num_cpus);
    multithread_suite[2] = SLOT(mt_thread_index);
    multithread_suite[3] = SLOT(mt_is_spawned);
    lock_init(&mt_lock);
    lock_init(&mt_done_lock);
    cond_init(&mt_done);
    message_suite[0] = SLOT(message);

    host_props = propset_new();
    set_string(host_props, "OfxPropType", 0, "OfxTypeImageEffectHost");
    set_string(host_props, "OfxPropName", 0, "dev.corvel.ofx-test-host");
    set_string(host_props, "OfxPropLabel", 0, "corvel-ofx-host");
    const int api[2] = {1, 4};
    set_int_n(host_props, "OfxPropAPIVersion", 2, api);
    set_int(host_props, "OfxImageEffectHostPropIsBackground", 0, 1);
    set_int(host_props, "OfxImageEffectPropSupportsTiles", 0, 1);
    set_int(host_props, "OfxImageEffectPropSupportsMultiResolution", 0, 1);
    set_int(host_props, "OfxImageEffectPropTemporalClipAccess", 0, 0);
    set_int(host_props, "OfxImageEffectPropMultipleClipDepths", 0, 0);
    set_int(host_props, "OfxImageEffectPropSupportsMultipleClipPARs", 0, 0);
    const char* comps[3] = {COMPONENT_NAMES[4], COMPONENT_NAMES[3], COMPONENT_NAMES[1]};
    set_string_n(host_props, "OfxImageEffectPropSupportedComponents", 3, comps);
    const char* contexts[2] = {"OfxImageEffectContextFilter", "OfxImageEffectContextGeneral"};
    set_string_n(host_props, "OfxImageEffectPropSupportedContexts", 2, contexts);
    set_string_n(host_props, "OfxImageEffectPropSupportedPixelDepths", 3, DEPTH_NAMES);
    set_int(host_props, "OfxParamHostPropMaxParameters", 0, -1);
}

/* ---- pictures and uncompressed TIFF ---- */

/* Interleaved channel values, rows top-down, as a file holds them. type 0 uint8, 1 uint16,
 * 2 float; channels 3 (RGB) or 4 (RGBA). */
struct picture {
    int width, height, type, channels;
    unsigned char* data;
};
static const int TYPE_BYTES[3] = {1, 2, 4};
static size_t picture_size(const picture* p) {
    return (size_t)p->width * (size_t)p->height * (size_t)p->channels * (size_t)TYPE_BYTES[p->type];
}
static unsigned char* picture_at(const picture* p, int col, int row) {
    return p->data + (((size_t)row * (size_t)p->width + (size_t)col) * (size_t)p->channels) * (size_t)TYPE_BYTES[p->type];
}

/* A soft-edged blob with colour gradients, transparent corners holding colour, and (in
 * float) values outside 0..1. Premultiplied pictures hold colour times alpha, and a glow
 * here and there under alpha 0. */
static picture make_picture(int width, int height, int type, int channels, int premultiplied) {
    picture p = {width, height, type, channels, NULL};
    p.data = xcalloc(picture_size(&p), 1);
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            const double dx = (col - width * 0.45) / (width * 0.32), dy = (row - height * 0.55) / (height * 0.3);
            const double d = sqrt(dx * dx + dy * dy);
            double a = d < 0.7 ? 1.0 : d > 1.1 ? 0.0 : (1.1 - d) / 0.4;
            if ((col * 7 + row * 3) % 23 == 0 && a > 0.0) a *= 0.5; /* a few holes */
            double c[3] = {(double)col / (width - 1), (double)row / (height - 1),
                           (double)((col * 37 + row * 11) % 101) / 100.0};
            if (type == 2 && (col + row) % 13 == 0) c[0] = 1.25, c[2] = -0.125;
            if (channels == 3) a = 1.0;
            unsigned char* px = picture_at(&p, col, row);
            for (int k = 0; k < channels; ++k) {
                double v = k == 3 ? a : c[k];
                /* Premultiplied: colour times alpha, but some transparent pixels hold light
                 * without coverage (a glow), which passes through where the output stays
                 * transparent. */
                if (premultiplied && k < 3 && !(a == 0.0 && (col + 2 * row) % 5 == 0)) v *= a;
                if (type == 0) {
                    const double q = floor(v * 255.0 + 0.5);
                    px[k] = (unsigned char)(q < 0 ? 0 : q > 255 ? 255 : q);
                } else if (type == 1) {
                    const double q = floor(v * 65535.0 + 0.5);
                    const uint16_t s = (uint16_t)(q < 0 ? 0 : q > 65535 ? 65535 : q);
                    memcpy(px + 2 * k, &s, 2);
                } else {
                    const float f = (float)v;
                    memcpy(px + 4 * k, &f, 4);
                }
            }
        }
    }
    return p;
}

static void put_u16(unsigned char* b, uint16_t v) { b[0] = (unsigned char)v, b[1] = (unsigned char)(v >> 8); }
static void put_u32(unsigned char* b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[i] = (unsigned char)(v >> (8 * i));
}
static uint16_t get_u16(const unsigned char* b) { return (uint16_t)(b[0] | (b[1] << 8)); }
static uint32_t get_u32(const unsigned char* b) {
    return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}

/* Little-endian, one strip, no compression; ExtraSamples 1 (associated) or 2 (straight). */
static int write_tiff(const char* path, const picture* p, int associated) {
    enum { ENTRIES = 12 };
    const uint32_t ifd = 8, after_ifd = ifd + 2 + ENTRIES * 12 + 4;
    const uint32_t bps_at = after_ifd, format_at = after_ifd + 16, data_at = after_ifd + 32;
    const uint32_t bytes = (uint32_t)picture_size(p);
    unsigned char head[8 + 2 + ENTRIES * 12 + 4 + 32];
    memset(head, 0, sizeof head);
    memcpy(head, "II*\0", 4);
    put_u32(head + 4, ifd);
    put_u16(head + ifd, ENTRIES);
    const unsigned n = (unsigned)p->channels;
    const uint32_t tags[ENTRIES][4] = {
        /* tag, type (3 short, 4 long), count, value */
        {256, 4, 1, (uint32_t)p->width},
        {257, 4, 1, (uint32_t)p->height},
        {258, 3, n, n > 2 ? bps_at : 0},
        {259, 3, 1, 1},
        {262, 3, 1, 2},
        {273, 4, 1, data_at},
        {277, 3, 1, n},
        {278, 4, 1, (uint32_t)p->height},
        {279, 4, 1, bytes},
        {284, 3, 1, 1},
        {338, 3, 1, associated ? 1u : 2u},
        {339, 3, n, n > 2 ? format_at : 0},
    };
    int used = 0;
    for (int i = 0; i < ENTRIES; ++i) {
        if (tags[i][0] == 338 && p->channels != 4) continue;
        unsigned char* e = head + ifd + 2 + 12 * used++;
        put_u16(e, (uint16_t)tags[i][0]);
        put_u16(e + 2, (uint16_t)tags[i][1]);
        put_u32(e + 4, tags[i][2]);
        if (tags[i][1] == 3 && tags[i][2] == 1) put_u16(e + 8, (uint16_t)tags[i][3]);
        else put_u32(e + 8, tags[i][3]);
    }
    put_u16(head + ifd, (uint16_t)used);
    for (unsigned k = 0; k < n; ++k) {
        put_u16(head + bps_at + 2 * k, (uint16_t)(8 * TYPE_BYTES[p->type]));
        put_u16(head + format_at + 2 * k, p->type == 2 ? 3 : 1);
    }
    FILE* f = fopen(path, "wb");
    if (!f) return 0;
    int ok = fwrite(head, 1, sizeof head, f) == sizeof head && fwrite(p->data, 1, bytes, f) == bytes;
    return fclose(f) == 0 && ok;
}

/* Where an entry's values lie: in the entry when they fit in its four bytes. */
static uint32_t values_at(const unsigned char* file, const unsigned char* entry) {
    const uint32_t bytes = get_u32(entry + 4) * (get_u16(entry + 2) == 3 ? 2u : 4u);
    return bytes <= 4 ? (uint32_t)(entry + 8 - file) : get_u32(entry + 8);
}

/* Reads an uncompressed little-endian TIFF with strips, chunky samples, 3 or 4 channels of
 * uint8, uint16 or float (what `tiffcp -c none` makes of the command's output). */
static int read_tiff(const char* path, picture* out, const char** problem) {
    FILE* f = fopen(path, "rb");
    if (!f) return *problem = "cannot open", 0;
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char* file = xcalloc((size_t)size, 1);
    const int read_ok = fread(file, 1, (size_t)size, f) == (size_t)size;
    fclose(f);
    int ok = 0;
    uint32_t width = 0, height = 0, spp = 1, bits = 0, format = 1, compression = 1, planar = 1, predictor = 1;
    uint32_t orientation = 1, strips = 0, offsets_at = 0, counts_at = 0, offsets_type = 4, counts_type = 4;
    *problem = "not a little-endian TIFF";
    if (!read_ok || size < 8 || memcmp(file, "II*\0", 4) != 0) goto done;
    const uint32_t ifd = get_u32(file + 4);
    if (ifd + 2 > (uint32_t)size) goto done;
    const unsigned entries = get_u16(file + ifd);
    if (ifd + 2 + entries * 12u > (uint32_t)size) goto done;
    for (unsigned i = 0; i < entries; ++i) {
        const unsigned char* e = file + ifd + 2 + 12 * i;
        const unsigned tag = get_u16(e), type = get_u16(e + 2);
        const uint32_t count = get_u32(e + 4);
        const uint32_t v = type == 3 ? get_u16(e + 8) : get_u32(e + 8);
        /* The first value of a per-sample short array stored elsewhere. */
        const uint32_t first = (type == 3 && count > 2) ? get_u16(file + get_u32(e + 8)) : v;
        switch (tag) {
            case 256: width = v; break;
            case 257: height = v; break;
            case 258: bits = first; break;
            case 259: compression = v; break;
            case 273: strips = count, offsets_at = values_at(file, e), offsets_type = type; break;
            case 274: orientation = v; break;
            case 277: spp = v; break;
            case 279: counts_at = values_at(file, e), counts_type = type; break;
            case 284: planar = v; break;
            case 317: predictor = v; break;
            case 339: format = first; break;
            case 322: *problem = "tiled"; goto done;
            default: break;
        }
    }
    *problem = "unsupported layout (compression, predictor, planes, orientation or samples)";
    if (compression != 1 || predictor != 1 || planar != 1 || orientation != 1 || (spp != 3 && spp != 4)) goto done;
    out->width = (int)width, out->height = (int)height, out->channels = (int)spp;
    out->type = bits == 8 && format == 1 ? 0 : bits == 16 && format == 1 ? 1 : bits == 32 && format == 3 ? 2 : -1;
    if (out->type < 0) goto done;
    out->data = xcalloc(picture_size(out), 1);
    size_t at = 0;
    for (uint32_t s = 0; s < strips; ++s) {
        const uint32_t offset = offsets_type == 3 ? get_u16(file + offsets_at + 2 * s) : get_u32(file + offsets_at + 4 * s);
        const uint32_t count = counts_type == 3 ? get_u16(file + counts_at + 2 * s) : get_u32(file + counts_at + 4 * s);
        const size_t take = at + count > picture_size(out) ? picture_size(out) - at : count;
        if ((uint64_t)offset + take > (uint64_t)size) {
            *problem = "strip outside the file";
            goto done;
        }
        memcpy(out->data + at, file + offset, take);
        at += take;
    }
    *problem = "fewer pixel bytes than the picture holds";
    ok = at == picture_size(out);
done:
    free(file);
    return ok;
}

/* ---- the cases: pictures, settings, the command's options ---- */

typedef struct {
    double blur;
    int direction; /* choice index: 0 both, 1 horizontal, 2 vertical */
    double dilate;
    int invert, custom;
    double color[3];
    double feather;
} settings;

static const settings SETTINGS[] = {
    {6.5, 0, 3.0, 0, 0, {1.0, 0.0, 0.0}, 10.0}, /* blur and grow, the default feather */
    {3.0, 2, 4.0, 1, 1, {0.3, 0.9, 0.5}, 2.0},  /* vertical blur, shrink, custom colour (halves round up) */
    {0.0, 0, 0.0, 0, 0, {1.0, 0.0, 0.0}, 10.0}, /* nothing to do: the copy */
    {7.0, 1, 0.0, 0, 0, {1.0, 0.0, 0.0}, 4.0},  /* horizontal blur alone */
    {2.0, 0, 5.0, 0, 1, {0.3, 0.9, 0.5}, 3.0},  /* grow with a custom colour and a small feather */
};
enum { SETTINGS_COUNT = sizeof SETTINGS / sizeof SETTINGS[0] };

/* One picture rendered with one setting at one scale; `channels` 3 is an opaque RGB clip. */
typedef struct {
    char name[64];
    int type, channels, premultiplied, settings;
    double scale;
} render_case;

enum { FULL_W = 61, FULL_H = 47, MAX_CASES = 64 };
static render_case cases[MAX_CASES];
static int case_count;

static void add_case(int type, int channels, int premultiplied, int setting, double scale) {
    render_case* c = &cases[case_count++];
    static const char* const types[3] = {"8", "16", "float"};
    snprintf(c->name, sizeof c->name, "%s-%s-s%d%s", types[type],
             channels == 3 ? "rgb" : premultiplied ? "premult" : "straight", setting, scale != 1.0 ? "-half" : "");
    c->type = type, c->channels = channels, c->premultiplied = premultiplied, c->settings = setting, c->scale = scale;
}
static void make_cases(void) {
    for (int type = 0; type < 3; ++type) {
        for (int premultiplied = 0; premultiplied < 2; ++premultiplied)
            for (int s = 0; s < SETTINGS_COUNT; ++s) add_case(type, 4, premultiplied, s, 1.0);
        add_case(type, 4, type == 1, 0, 0.5);
        add_case(type, 4, type != 1, 1, 0.5);
        add_case(type, 3, 0, 0, 1.0);
    }
}
/* A half-resolution render gets a picture of half the size, as a host would hand over. */
static int case_picture_width(const render_case* c) { return (int)(FULL_W * c->scale); }
static int case_picture_height(const render_case* c) { return (int)(FULL_H * c->scale); }
static picture case_picture(const render_case* c) {
    return make_picture(case_picture_width(c), case_picture_height(c), c->type, c->channels, c->premultiplied);
}
static void input_name(const render_case* c, char* out, size_t size) {
    snprintf(out, size, "input-%d-%d-%d-%s.tif", c->type, c->channels, c->premultiplied, c->scale != 1.0 ? "half" : "full");
}
/* The effect's 8-bit colour: the nearest step. */
static int colour_byte(double v) { return v <= 0 ? 0 : v >= 1 ? 255 : (int)floor(v * 255.0 + 0.5); }

static int write_pictures(const char* dir) {
    char path[1024];
    snprintf(path, sizeof path, "%s/cases.txt", dir);
    FILE* list = fopen(path, "w");
    if (!list) return fprintf(stderr, "cannot write %s\n", path), 2;
    static const char* const directions[3] = {"both", "horizontal", "vertical"};
    for (int i = 0; i < case_count; ++i) {
        const render_case* c = &cases[i];
        const settings* s = &SETTINGS[c->settings];
        char input[256];
        input_name(c, input, sizeof input);
        snprintf(path, sizeof path, "%s/%s", dir, input);
        picture p = case_picture(c);
        if (!write_tiff(path, &p, c->premultiplied)) return fprintf(stderr, "cannot write %s\n", path), 2;
        free(p.data);
        /* At render scale k every amount is value * k pixels (the effect keeps whole pixels). */
        fprintf(list, "%s %s expected-%s.tif --alpha %s --edge-blur %.17g --blur-direction %s --edge-dilate %.17g "
                      "--inner-feather %.17g --dilate-color %02X%02X%02X%s%s\n",
                c->name, input, c->name, c->premultiplied ? "premultiplied" : "straight", s->blur * c->scale,
                directions[s->direction], s->dilate * c->scale, s->feather * c->scale, colour_byte(s->color[0]),
                colour_byte(s->color[1]), colour_byte(s->color[2]), s->invert ? " --invert-dilate" : "",
                s->custom ? " --custom-color" : "");
    }
    return fclose(list) == 0 ? 0 : 2;
}

/* ---- loading and describing ---- */

static plugin_record* plugin;
static host_record host_rec;
static effect* descriptor;  /* the global descriptor, then the filter context's */
static effect* context_descriptor;

static int call(const char* action, const void* handle, propset* in, propset* out) {
    return plugin->main_entry(action, handle, in, out);
}

static void* load_binary(const char* path) {
#if defined(_WIN32)
    HMODULE lib = LoadLibraryA(path);
    if (!lib) return NULL;
    void* count = (void*)(uintptr_t)GetProcAddress(lib, "OfxGetNumberOfPlugins");
    void* get = (void*)(uintptr_t)GetProcAddress(lib, "OfxGetPlugin");
#else
    void* lib = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
    if (!lib) return fprintf(stderr, "%s\n", dlerror()), NULL;
    void* count = dlsym(lib, "OfxGetNumberOfPlugins");
    void* get = dlsym(lib, "OfxGetPlugin");
#endif
    report(count && get, "exports OfxGetNumberOfPlugins and OfxGetPlugin", "an entry point is missing");
    if (!count || !get) return NULL;
    int (*number)(void) = (int (*)(void))(uintptr_t)count;
    plugin_record* (*nth)(int) = (plugin_record * (*)(int))(uintptr_t) get;
    report(number() == 1, "one plug-in", why("OfxGetNumberOfPlugins says %d", number()));
    return nth(0);
}

static int has_string(propset* s, const char* name, const char* wanted) {
    for (int i = 0; i < dim_of(s, name); ++i)
        if (strcmp(str_of(s, name, i), wanted) == 0) return 1;
    return 0;
}

typedef struct {
    const char* name;
    const char* type;
    const char* label;
    double def[3];
    double min, max, display_min, display_max; /* doubles and every channel of the colour */
    const char* parent;
} expected_param;

/* The effect's seven controls and their group, with its names, ranges and defaults. */
static const expected_param EXPECTED_PARAMS[] = {
    {"edgeBlur", "OfxParamTypeDouble", "Edge Blur", {0}, 0, 100, 0, 50, ""},
    {"blurDirection", "OfxParamTypeChoice", "Blur Direction", {0}, 0, 0, 0, 0, ""},
    {"edgeDilate", "OfxParamTypeDouble", "Edge Dilate", {0}, 0, 100, 0, 50, ""},
    {"invertDilate", "OfxParamTypeBoolean", "Invert Dilate", {0}, 0, 0, 0, 0, ""},
    {"customColor", "OfxParamTypeGroup", "Custom Color", {0}, 0, 0, 0, 0, ""},
    {"customDilateColor", "OfxParamTypeBoolean", "Custom Dilate Color", {0}, 0, 0, 0, 0, "customColor"},
    {"dilateColor", "OfxParamTypeRGB", "Dilate Color", {1, 0, 0}, 0, 1, 0, 1, "customColor"},
    {"innerFeather", "OfxParamTypeDouble", "Inner Feather", {10}, 0, 100, 0, 50, "customColor"},
};
enum { EXPECTED_PARAM_COUNT = sizeof EXPECTED_PARAMS / sizeof EXPECTED_PARAMS[0] };

static double double_of(propset* s, const char* n, int i) {
    double v = NAN;
    get_double(s, n, i, &v);
    return v;
}

static void check_params(effect* fx) {
    report(fx->param_count == EXPECTED_PARAM_COUNT, "eight parameters (seven controls and their group)",
           why("%d defined", fx->param_count));
    for (int i = 0; i < EXPECTED_PARAM_COUNT && i < fx->param_count; ++i) {
        const expected_param* e = &EXPECTED_PARAMS[i];
        param* p = &fx->params[i];
        char check[128];
        snprintf(check, sizeof check, "parameter %d %s (%s)", i, e->name, e->label);
        int ok = strcmp(p->name, e->name) == 0 && strcmp(p->type, e->type) == 0 &&
                 strcmp(str_of(p->props, "OfxPropLabel", 0), e->label) == 0 &&
                 strcmp(str_of(p->props, "OfxParamPropParent", 0), e->parent) == 0;
        if (strcmp(e->type, "OfxParamTypeGroup") != 0) ok = ok && str_of(p->props, "OfxParamPropHint", 0)[0] != '\0';
        if (strcmp(e->type, "OfxParamTypeDouble") == 0) {
            ok = ok && double_of(p->props, "OfxParamPropDefault", 0) == e->def[0] &&
                 double_of(p->props, "OfxParamPropMin", 0) == e->min &&
                 double_of(p->props, "OfxParamPropMax", 0) == e->max &&
                 double_of(p->props, "OfxParamPropDisplayMin", 0) == e->display_min &&
                 double_of(p->props, "OfxParamPropDisplayMax", 0) == e->display_max;
        } else if (strcmp(e->type, "OfxParamTypeRGB") == 0) {
            /* Hard limits on every channel, not only a slider range. */
            ok = ok && dim_of(p->props, "OfxParamPropMin") == 3 && dim_of(p->props, "OfxParamPropMax") == 3;
            for (int k = 0; k < 3; ++k)
                ok = ok && double_of(p->props, "OfxParamPropDefault", k) == e->def[k] &&
                     double_of(p->props, "OfxParamPropMin", k) == e->min &&
                     double_of(p->props, "OfxParamPropMax", k) == e->max &&
                     double_of(p->props, "OfxParamPropDisplayMin", k) == e->display_min &&
                     double_of(p->props, "OfxParamPropDisplayMax", k) == e->display_max;
        } else if (strcmp(e->type, "OfxParamTypeChoice") == 0) {
            ok = ok && int_of(p->props, "OfxParamPropDefault", 0, -1) == 0 &&
                 dim_of(p->props, "OfxParamPropChoiceOption") == 3 &&
                 strcmp(str_of(p->props, "OfxParamPropChoiceOption", 0), "Both") == 0 &&
                 strcmp(str_of(p->props, "OfxParamPropChoiceOption", 1), "Horizontal") == 0 &&
                 strcmp(str_of(p->props, "OfxParamPropChoiceOption", 2), "Vertical") == 0;
        } else if (strcmp(e->type, "OfxParamTypeBoolean") == 0) {
            ok = ok && int_of(p->props, "OfxParamPropDefault", 0, -1) == 0;
        }
        report(ok, check, why("declared as %s %s, label \"%s\", parent \"%s\"", p->type, p->name,
                              str_of(p->props, "OfxPropLabel", 0), str_of(p->props, "OfxParamPropParent", 0)));
    }
}

static int load_and_describe(const char* path) {
    build_suites();
    plugin = load_binary(path);
    if (!plugin) return report(0, "load", path), 0;
    report(plugin->plugin_api && strcmp(plugin->plugin_api, "OfxImageEffectPluginAPI") == 0 && plugin->api_version == 1,
           "image-effect API version 1", "wrong API");
    report(plugin->identifier && strcmp(plugin->identifier, "com.corvel.EdgeRework") == 0 &&
               plugin->version_major == 1 && plugin->version_minor == 0,
           "identifier com.corvel.EdgeRework, version 1.0", why("%s %u.%u", plugin->identifier ? plugin->identifier : "(null)",
                                                                plugin->version_major, plugin->version_minor));
    host_rec.host = host_props;
    host_rec.fetch_suite = fetch_suite;
    plugin->set_host(&host_rec);
    report(call("OfxActionLoad", NULL, NULL, NULL) == ST_OK, "load action", "refused");

    descriptor = effect_new();
    report(call("OfxActionDescribe", descriptor, NULL, NULL) == ST_OK, "describe", "refused");
    propset* d = descriptor->props;
    report(strcmp(str_of(d, "OfxPropLabel", 0), "Corvel") == 0 && str_of(d, "OfxImageEffectPluginPropGrouping", 0)[0] &&
               strlen(str_of(d, "OfxPropPluginDescription", 0)) > 40,
           "label, grouping and description", why("label \"%s\"", str_of(d, "OfxPropLabel", 0)));
    report(has_string(d, "OfxImageEffectPropSupportedContexts", "OfxImageEffectContextFilter") &&
               has_string(d, "OfxImageEffectPropSupportedContexts", "OfxImageEffectContextGeneral"),
           "filter and general contexts", "missing");
    report(dim_of(d, "OfxImageEffectPropSupportedPixelDepths") == 3 &&
               has_string(d, "OfxImageEffectPropSupportedPixelDepths", DEPTH_NAMES[0]) &&
               has_string(d, "OfxImageEffectPropSupportedPixelDepths", DEPTH_NAMES[1]) &&
               has_string(d, "OfxImageEffectPropSupportedPixelDepths", DEPTH_NAMES[2]),
           "depths Byte, Short and Float", "other depths");
    report(strcmp(str_of(d, "OfxImageEffectPluginRenderThreadSafety", 0), "OfxImageEffectRenderFullySafe") == 0,
           "fully thread-safe renders", str_of(d, "OfxImageEffectPluginRenderThreadSafety", 0));
    report(int_of(d, "OfxImageEffectPropSupportsTiles", 0, -1) == 1 &&
               int_of(d, "OfxImageEffectPluginPropHostFrameThreading", 0, -1) >= 0 &&
               int_of(d, "OfxImageEffectPropSupportsMultiResolution", 0, -1) >= 0,
           "tiles, frame threading and multi-resolution set", "not set");

    context_descriptor = effect_new();
    propset* in = propset_new();
    set_string(in, "OfxImageEffectPropContext", 0, "OfxImageEffectContextFilter");
    report(call("OfxImageEffectActionDescribeInContext", context_descriptor, in, NULL) == ST_OK,
           "describe in the filter context", "refused");
    propset_free(in);
    int clips_ok = context_descriptor->clip_count == 2;
    for (int i = 0; i < context_descriptor->clip_count; ++i) {
        propset* c = context_descriptor->clips[i].props;
        clips_ok = clips_ok && has_string(c, "OfxImageEffectPropSupportedComponents", COMPONENT_NAMES[4]) &&
                   has_string(c, "OfxImageEffectPropSupportedComponents", COMPONENT_NAMES[3]) &&
                   has_string(c, "OfxImageEffectPropSupportedComponents", COMPONENT_NAMES[1]);
    }
    clips_ok = clips_ok && find_clip(context_descriptor, "Source") && find_clip(context_descriptor, "Output");
    report(clips_ok, "clips Source and Output, RGBA, RGB and Alpha", "missing or incomplete");
    check_params(context_descriptor);
    report(call("OfxActionNoSuchAction", NULL, NULL, NULL) == ST_REPLY_DEFAULT, "unknown actions get the default reply",
           "other reply");
    return 1;
}

/* ---- instances ---- */

/* An instance of the filter context with clips of `type` and `channels`, `premultiplied`
 * (source state). Parameters start at their declared defaults. */
static effect* create_instance(int type, int channels, int premultiplied) {
    effect* fx = effect_new();
    set_string(fx->props, "OfxPropType", 0, "OfxTypeImageEffectInstance");
    set_string(fx->props, "OfxImageEffectPropContext", 0, "OfxImageEffectContextFilter");
    set_pointer(fx->props, "OfxPropInstanceData", 0, NULL);
    set_int(fx->props, "OfxPropIsInteractive", 0, 0);
    set_pointer(fx->props, "OfxImageEffectPropPluginHandle", 0, descriptor);
    for (int i = 0; i < context_descriptor->param_count; ++i) {
        const param* d = &context_descriptor->params[i];
        propset* props = NULL;
        pm_define(&fx->set, d->type, d->name, &props);
        param* p = &fx->params[fx->param_count - 1];
        for (int k = 0; k < 3; ++k) get_double(d->props, "OfxParamPropDefault", k, &p->d[k]);
        get_int(d->props, "OfxParamPropDefault", 0, &p->i);
    }
    const char* names[2] = {"Source", "Output"};
    for (int i = 0; i < 2; ++i) {
        propset* c = NULL;
        fx_clip_define(fx, names[i], &c);
        set_string(c, "OfxImageEffectPropPixelDepth", 0, DEPTH_NAMES[type]);
        set_string(c, "OfxImageEffectPropComponents", 0, COMPONENT_NAMES[channels]);
        set_string(c, "OfxImageClipPropUnmappedPixelDepth", 0, DEPTH_NAMES[type]);
        set_string(c, "OfxImageClipPropUnmappedComponents", 0, COMPONENT_NAMES[channels]);
        set_string(c, "OfxImageEffectPropPreMultiplication", 0,
                   channels == 3 ? "OfxImageOpaque" : premultiplied ? PREMULT : UNPREMULT);
        set_double(c, "OfxImagePropPixelAspectRatio", 0, 1.0);
        set_int(c, "OfxImageClipPropConnected", 0, 1);
        set_string(c, "OfxImageClipPropFieldOrder", 0, "OfxFieldNone");
    }
    if (call("OfxActionCreateInstance", fx, NULL, NULL) != ST_OK) {
        report(0, "create instance", "refused");
        effect_free(fx);
        return NULL;
    }
    /* Clip preferences: the output's premultiplication follows the source (an opaque source
     * gives a straight output, since the effect makes alpha other than full). */
    propset* out = propset_new();
    const int st = call("OfxImageEffectActionGetClipPreferences", fx, NULL, out);
    const char* premult = str_of(out, "OfxImageEffectPropPreMultiplication", 0);
    const char* wanted = premultiplied && channels != 3 ? PREMULT : UNPREMULT;
    if (st != ST_OK || strcmp(premult, wanted) != 0)
        report(0, "clip preferences", why("status %d, output \"%s\", expected \"%s\"", st, premult, wanted));
    set_string(find_clip(fx, "Output")->props, "OfxImageEffectPropPreMultiplication", 0, premult);
    propset_free(out);
    return fx;
}
static void destroy_instance(effect* fx) {
    if (call("OfxActionDestroyInstance", fx, NULL, NULL) != ST_OK) report(0, "destroy instance", "refused");
    effect_free(fx);
}
static void set_settings(effect* fx, const settings* s) {
    find_param(fx, "edgeBlur")->d[0] = s->blur;
    find_param(fx, "blurDirection")->i = s->direction;
    find_param(fx, "edgeDilate")->d[0] = s->dilate;
    find_param(fx, "invertDilate")->i = s->invert;
    find_param(fx, "customDilateColor")->i = s->custom;
    for (int k = 0; k < 3; ++k) find_param(fx, "dilateColor")->d[k] = s->color[k];
    find_param(fx, "innerFeather")->d[0] = s->feather;
}

/* ---- rendering one window ---- */

enum { GUARD = 0xA5 };

/* A buffer over `bounds` of `components` channels of `bytes` each, rows stored bottom-up
 * (positive row step) or top-down (negative row step, data at the last stored row), with 8
 * bytes of padding after every row; every byte set to `fill`. */
static buffer make_buffer(rect_i bounds, int components, int bytes, int top_down, int fill) {
    buffer b;
    b.bounds = bounds, b.components = components, b.bytes = bytes;
    const int w = bounds.x2 - bounds.x1 > 0 ? bounds.x2 - bounds.x1 : 0, h = bounds.y2 - bounds.y1 > 0 ? bounds.y2 - bounds.y1 : 0;
    const ptrdiff_t step = (ptrdiff_t)w * components * bytes + 8;
    b.memory = xcalloc((size_t)(step * (h ? h : 1)), 1);
    memset(b.memory, fill, (size_t)(step * (h ? h : 1)));
    b.row_bytes = top_down ? -step : step;
    b.data = top_down ? b.memory + step * (h ? h - 1 : 0) : b.memory;
    return b;
}
static unsigned char* buffer_at(const buffer* b, int x, int y) {
    return b->data + (ptrdiff_t)(y - b->bounds.y1) * b->row_bytes +
           (ptrdiff_t)(x - b->bounds.x1) * b->components * b->bytes;
}
static int inside(rect_i r, int x, int y) { return x >= r.x1 && x < r.x2 && y >= r.y1 && y < r.y2; }

/* The channel of a picture pixel that component k of a clip with `components` shows. */
static int picture_channel(int components, int k) { return components == 1 ? 3 : k; }

/* The overlap of two rectangles (empty ones may come out inverted). */
static rect_i intersect(rect_i a, rect_i b) {
    return (rect_i){a.x1 > b.x1 ? a.x1 : b.x1, a.y1 > b.y1 ? a.y1 : b.y1, a.x2 < b.x2 ? a.x2 : b.x2,
                    a.y2 < b.y2 ? a.y2 : b.y2};
}

/* The source region (canonical coordinates) the plug-in asks for to render `window` at
 * render scale sx x sy: the window's own when it answers with the default. */
static int regions_of_interest(effect* fx, rect_i window, double sx, double sy, double asked[4]) {
    propset* in = propset_new();
    propset* out = propset_new();
    const double scale2[2] = {sx, sy};
    const double roi[4] = {window.x1 / sx, window.y1 / sy, window.x2 / sx, window.y2 / sy};
    set_double(in, "OfxPropTime", 0, 0.0);
    set_double_n(in, "OfxImageEffectPropRenderScale", 2, scale2);
    set_double_n(in, "OfxImageEffectPropRegionOfInterest", 4, roi);
    set_double_n(out, "OfxImageClipPropRoI_Source", 4, roi);
    const int st = call("OfxImageEffectActionGetRegionsOfInterest", fx, in, out);
    memcpy(asked, roi, sizeof roi);
    if (st == ST_OK) get_double_n(out, "OfxImageClipPropRoI_Source", 4, asked);
    propset_free(in);
    propset_free(out);
    return st;
}

/* The arguments of Begin- and EndSequenceRender for frames 0 .. last, and of the render of
 * `window` at `time`. */
static propset* sequence_args(double last, const double scale2[2], int sequential) {
    propset* in = propset_new();
    const double range[2] = {0.0, last};
    set_double_n(in, "OfxImageEffectPropFrameRange", 2, range);
    set_double(in, "OfxImageEffectPropFrameStep", 0, 1.0);
    set_int(in, "OfxPropIsInteractive", 0, 0);
    set_double_n(in, "OfxImageEffectPropRenderScale", 2, scale2);
    set_int(in, "OfxImageEffectPropSequentialRenderStatus", 0, sequential);
    set_int(in, "OfxImageEffectPropInteractiveRenderStatus", 0, 0);
    return in;
}
static propset* render_args(double time, rect_i window, const double scale2[2], int sequential) {
    propset* args = propset_new();
    set_double(args, "OfxPropTime", 0, time);
    set_string(args, "OfxImageEffectPropFieldToRender", 0, "OfxFieldNone");
    set_int_n(args, "OfxImageEffectPropRenderWindow", 4, &window.x1);
    set_double_n(args, "OfxImageEffectPropRenderScale", 2, scale2);
    set_int(args, "OfxImageEffectPropSequentialRenderStatus", 0, sequential);
    set_int(args, "OfxImageEffectPropInteractiveRenderStatus", 0, 0);
    return args;
}

/* One window rendered as a sequence of one frame: its render action's status. */
static int render_one(effect* fx, rect_i window, double sx, double sy) {
    const double scale2[2] = {sx, sy};
    propset* sequence = sequence_args(0.0, scale2, 0);
    propset* args = render_args(0.0, window, scale2, 0);
    call("OfxImageEffectActionBeginSequenceRender", fx, sequence, NULL);
    const int st = call("OfxImageEffectActionRender", fx, args, NULL);
    call("OfxImageEffectActionEndSequenceRender", fx, sequence, NULL);
    propset_free(args);
    propset_free(sequence);
    return st;
}

typedef struct {
    int components;  /* of the clips: 4, 3 or 1 */
    int top_down;
    int ox, oy;      /* where the picture's bottom-left pixel lies */
    double scale;
} layout;

/* Renders `window` of `source` through `fx` and compares it with `expected` (the
 * command's output for the same picture): window pixels equal, pixels outside the
 * region of definition transparent black, nothing outside the window written, every
 * image released. Returns 1 when all of that holds; `problem` says what did not. */
static int render_window(effect* fx, const picture* source, const picture* expected, const layout* l, rect_i window,
                         char* problem, size_t problem_size) {
    const int bytes = TYPE_BYTES[source->type];
    const rect_i rod = {l->ox, l->oy, l->ox + source->width, l->oy + source->height};
    clip* src = find_clip(fx, "Source");
    clip* dst = find_clip(fx, "Output");
    src->rod = dst->rod = rod;
    fx->scale_x = fx->scale_y = l->scale;
    fx->abort_calls = 0;

    /* The source region the plug-in asks for, clipped to the region of definition. */
    double asked[4];
    int st = regions_of_interest(fx, window, l->scale, l->scale, asked);
    if (st != ST_OK && st != ST_REPLY_DEFAULT) return snprintf(problem, problem_size, "regions of interest: %d", st), 0;
    const rect_i bounds = intersect((rect_i){(int)floor(asked[0] * l->scale), (int)floor(asked[1] * l->scale),
                                             (int)ceil(asked[2] * l->scale), (int)ceil(asked[3] * l->scale)},
                                    rod);

    if (bounds.x1 > rod.x1 || bounds.y1 > rod.y1 || bounds.x2 < rod.x2 || bounds.y2 < rod.y2) ++fx->partial;
    buffer source_image = make_buffer(bounds, l->components, bytes, l->top_down, 0x5A);
    for (int y = bounds.y1; y < bounds.y2; ++y)
        for (int x = bounds.x1; x < bounds.x2; ++x)
            for (int k = 0; k < l->components; ++k)
                memcpy(buffer_at(&source_image, x, y) + k * bytes,
                       picture_at(source, x - rod.x1, rod.y2 - 1 - y) + picture_channel(l->components, k) * bytes,
                       (size_t)bytes);
    const rect_i around = {window.x1 - 2, window.y1 - 2, window.x2 + 2, window.y2 + 2};
    buffer output_image = make_buffer(around, l->components, bytes, l->top_down, GUARD);
    src->image = &source_image;
    dst->image = &output_image;

    st = render_one(fx, window, l->scale, l->scale);
    src->image = dst->image = NULL;

    int ok = 1;
    problem[0] = '\0';
    if (st != ST_OK) ok = 0, snprintf(problem, problem_size, "render returned %d", st);
    if (ok && fx->images_alive != 0) ok = 0, snprintf(problem, problem_size, "%d images not released", fx->images_alive);
    for (int y = around.y1; ok && y < around.y2; ++y) {
        for (int x = around.x1; ok && x < around.x2; ++x) {
            const unsigned char* got = buffer_at(&output_image, x, y);
            for (int k = 0; ok && k < l->components; ++k) {
                const unsigned char* g = got + k * bytes;
                unsigned char want[4] = {0, 0, 0, 0};
                const char* what = "transparent black outside the region of definition";
                if (!inside(window, x, y)) {
                    memset(want, GUARD, sizeof want);
                    what = "untouched outside the window";
                } else if (inside(rod, x, y)) {
                    const int channel = picture_channel(l->components, k);
                    memcpy(want, picture_at(expected, x - rod.x1, rod.y2 - 1 - y) + channel * bytes, (size_t)bytes);
                    what = "the command's value";
                }
                if (memcmp(g, want, (size_t)bytes) != 0) {
                    ok = 0;
                    snprintf(problem, problem_size, "pixel (%d,%d) channel %d: %02x%02x%02x%02x, expected %s %02x%02x%02x%02x",
                             x, y, k, g[0], bytes > 1 ? g[1] : 0, bytes > 2 ? g[2] : 0, bytes > 2 ? g[3] : 0, what,
                             want[0], want[1], want[2], want[3]);
                }
            }
        }
    }
    /* Row padding of the output is nobody's: it must keep its guard. */
    const int row_pixels = output_image.bounds.x2 - output_image.bounds.x1;
    for (int y = around.y1; ok && y < around.y2; ++y) {
        const unsigned char* pad = buffer_at(&output_image, around.x1, y) + row_pixels * l->components * bytes;
        for (int i = 0; i < 8; ++i)
            if (pad[i] != GUARD) ok = 0, snprintf(problem, problem_size, "row padding written in row %d", y);
    }
    free(source_image.memory);
    free(output_image.memory);
    return ok;
}

/* ---- the runs ---- */

static const char* data_dir;

/* The command's output for the case; 0 with `problem` filled when it cannot be used. */
static int load_expected(const render_case* c, picture* expected, char* problem, size_t size) {
    char path[1024];
    const char* why_not = "";
    snprintf(path, sizeof path, "%s/expected-%s.tif", data_dir, c->name);
    if (!read_tiff(path, expected, &why_not)) return snprintf(problem, size, "expected-%s.tif: %s", c->name, why_not), 0;
    if (expected->type != c->type || expected->width != case_picture_width(c) ||
        expected->height != case_picture_height(c) || expected->channels < c->channels) {
        snprintf(problem, size, "expected-%s.tif: %dx%d, %d channels of type %d", c->name, expected->width,
                 expected->height, expected->channels, expected->type);
        free(expected->data);
        return 0;
    }
    return 1;
}

/* Windows of `tw` x `th` covering the frame, rendered one by one; each counted in *frames. */
static int render_tiles(effect* fx, const picture* p, const picture* e, const layout* l, int tw, int th, char* problem,
                        size_t size, int* frames) {
    const int x0 = l->ox, y0 = l->oy;
    for (int y = y0; y < y0 + p->height; y += th) {
        for (int x = x0; x < x0 + p->width; x += tw) {
            rect_i w = {x, y, x + tw, y + th};
            if (w.x2 > x0 + p->width) w.x2 = x0 + p->width;
            if (w.y2 > y0 + p->height) w.y2 = y0 + p->height;
            if (!render_window(fx, p, e, l, w, problem, size)) return 0;
            ++*frames;
        }
    }
    return 1;
}

static void run_case(const render_case* c) {
    picture expected;
    char check[160], problem[400];
    if (!load_expected(c, &expected, problem, sizeof problem)) {
        report(0, c->name, problem);
        return;
    }
    picture source = case_picture(c);
    const rect_i frame = {0, 0, source.width, source.height};

    /* The picture's own components at both row directions, then windows of several shapes,
     * a window larger than the frame and a frame away from the origin. */
    for (int clip_components = c->channels; clip_components >= 1; clip_components -= 3) {
        effect* fx = create_instance(c->type, clip_components, c->premultiplied);
        if (!fx) break;
        set_settings(fx, &SETTINGS[c->settings]);
        const char* comp = clip_components == 4 ? "RGBA" : clip_components == 3 ? "RGB" : "Alpha";
        for (int top_down = 0; top_down < 2; ++top_down) {
            layout l = {clip_components, top_down, 0, 0, c->scale};
            snprintf(check, sizeof check, "%s %s %s full frame", c->name, comp, top_down ? "top-down" : "bottom-up");
            report(render_window(fx, &source, &expected, &l, frame, problem, sizeof problem), check, problem);
            ++frames_compared;
        }
        if (clip_components != 1) {
            static const int shapes[][2] = {{16, 16}, {FULL_W, 5}, {7, FULL_H}, {23, 11}};
            for (size_t s = 0; s < sizeof shapes / sizeof shapes[0]; ++s) {
                layout l = {clip_components, (int)(s % 2), 0, 0, c->scale};
                snprintf(check, sizeof check, "%s %s tiles %dx%d", c->name, comp, shapes[s][0], shapes[s][1]);
                report(render_tiles(fx, &source, &expected, &l, shapes[s][0], shapes[s][1], problem, sizeof problem,
                                    &frames_compared),
                       check, problem);
            }
            layout l = {clip_components, 0, 0, 0, c->scale};
            const rect_i one = {source.width / 2, source.height / 3, source.width / 2 + 1, source.height / 3 + 1};
            snprintf(check, sizeof check, "%s %s one-pixel window", c->name, comp);
            report(render_window(fx, &source, &expected, &l, one, problem, sizeof problem), check, problem);
            const rect_i wide = {-3, -2, source.width + 4, source.height + 1};
            snprintf(check, sizeof check, "%s %s window beyond the frame", c->name, comp);
            report(render_window(fx, &source, &expected, &l, wide, problem, sizeof problem), check, problem);
            layout moved = {clip_components, 1, -9, 13, c->scale};
            const rect_i shifted = {-9, 13, -9 + source.width, 13 + source.height};
            snprintf(check, sizeof check, "%s %s frame at (-9,13)", c->name, comp);
            report(render_window(fx, &source, &expected, &moved, shifted, problem, sizeof problem), check, problem);
            frames_compared += 3;
        }
        partial_sources += fx->partial;
        destroy_instance(fx);
        if (c->channels == 3) break; /* an RGB picture has no alpha to show alone */
    }
    free(source.data);
    free(expected.data);
}

/* Two instances with different pictures and settings, rendering on two threads at once. */
typedef struct {
    const render_case* c;
    int ok, frames;
    char problem[400];
} thread_job;

static void thread_body(void* arg) {
    thread_job* job = arg;
    picture expected;
    job->ok = 0;
    if (!load_expected(job->c, &expected, job->problem, sizeof job->problem)) return;
    picture source = case_picture(job->c);
    effect* fx = create_instance(job->c->type, 4, job->c->premultiplied);
    if (fx) {
        set_settings(fx, &SETTINGS[job->c->settings]);
        job->ok = 1;
        for (int round = 0; round < 4 && job->ok; ++round) {
            layout l = {4, round % 2, 0, 0, job->c->scale};
            job->ok = render_tiles(fx, &source, &expected, &l, round < 2 ? source.width : 20, round < 2 ? source.height : 20,
                                   job->problem, sizeof job->problem, &job->frames);
        }
        destroy_instance(fx);
    }
    free(source.data);
    free(expected.data);
}
static void run_threads(const render_case* a, const render_case* b) {
    thread_job jobs[2] = {{a, 0, 0, ""}, {b, 0, 0, ""}};
    os_thread threads[2];
    int started[2];
    for (int i = 0; i < 2; ++i) {
        started[i] = thread_start(&threads[i], thread_body, &jobs[i]);
        if (!started[i]) snprintf(jobs[i].problem, sizeof jobs[i].problem, "no thread");
    }
    for (int i = 0; i < 2; ++i)
        if (started[i]) thread_join(&threads[i]);
    for (int i = 0; i < 2; ++i) {
        char check[160];
        snprintf(check, sizeof check, "two threads at once: %s", jobs[i].c->name);
        report(jobs[i].ok, check, jobs[i].problem);
        frames_compared += jobs[i].frames;
    }
}

/* A render the host aborts at once: it ends, reports success or failure, and releases its
 * images. */
static void run_abort(const render_case* c) {
    picture source = case_picture(c);
    effect* fx = create_instance(c->type, 4, c->premultiplied);
    if (!fx) return;
    set_settings(fx, &SETTINGS[c->settings]);
    buffer out = make_buffer((rect_i){0, 0, source.width, source.height}, 4, TYPE_BYTES[c->type], 0, 0);
    buffer in = make_buffer((rect_i){0, 0, source.width, source.height}, 4, TYPE_BYTES[c->type], 0, 0);
    clip* src = find_clip(fx, "Source");
    clip* dst = find_clip(fx, "Output");
    src->rod = dst->rod = in.bounds;
    src->image = &in;
    dst->image = &out;
    fx->abort_after = 1;
    const double scale2[2] = {1.0, 1.0};
    propset* args = render_args(0.0, in.bounds, scale2, 0);
    const int st = call("OfxImageEffectActionRender", fx, args, NULL);
    propset_free(args);
    report((st == ST_OK || st == ST_FAILED) && fx->abort_calls >= 1 && fx->images_alive == 0,
           "an aborted render stops, polls abort and releases its images",
           why("status %d, %d abort polls, %d images held", st, fx->abort_calls, fx->images_alive));
    src->image = dst->image = NULL;
    destroy_instance(fx);
    free(in.memory);
    free(out.memory);
    free(source.data);
}

/* ---- windows of sources given by a function: per-axis scales, huge and infinite frames ---- */

/* Channel k (R, G, B, A) of pixel (x, y) of a source too large to hold: soft-rimmed discs on
 * a grid of 97 x 89 pixels, colours scattered by position; the same at every depth. */
static double pattern_value(int x, int y, int k) {
    const int gx = ((x % 97) + 97) % 97, gy = ((y % 89) + 89) % 89;
    const double dx = gx - 48.0, dy = gy - 44.0, d = sqrt(dx * dx + dy * dy);
    if (k == 3) return d < 20.0 ? 1.0 : d > 30.0 ? 0.0 : (30.0 - d) / 10.0;
    const unsigned h = ((unsigned)x * 2654435761u) ^ ((unsigned)y * 40503u) ^ ((unsigned)k * 977u);
    return (double)(h % 1001u) / 1000.0;
}
static void pattern_pixel(int type, int x, int y, unsigned char* px) {
    for (int k = 0; k < 4; ++k) {
        const double v = pattern_value(x, y, k);
        if (type == 0) {
            px[k] = (unsigned char)floor(v * 255.0 + 0.5);
        } else if (type == 1) {
            const uint16_t q = (uint16_t)floor(v * 65535.0 + 0.5);
            memcpy(px + 2 * k, &q, 2);
        } else {
            const float f = (float)v;
            memcpy(px + 4 * k, &f, 4);
        }
    }
}

/* A canonical coordinate in pixels, held to int's range. */
static int pixel_of(double v, int up) {
    v = up ? ceil(v) : floor(v);
    if (!(v > -2147483648.0)) return v != v ? 0 : -2147483647 - 1;
    return v >= 2147483647.0 ? 2147483647 : (int)v;
}

/* More source pixels than any window of these checks may ask for. */
enum { MOST_ASKED = 48 << 20 };

/* Renders `window` of the pattern source (straight RGBA of `type`) whose region of
 * definition is `rod`, at render scale sx x sy, through the regions of interest and the
 * render; the host hands over what the plug-in asked for, clipped to the region. *out gets
 * the window's pixels (rows from the bottom, packed), *asked the source pixels asked for;
 * returns the render's status, or -1 with `problem` filled when the host could not go on. */
static int render_pattern(effect* fx, int type, rect_i rod, rect_i window, double sx, double sy,
                          unsigned char** out, rect_i* asked, char* problem, size_t problem_size) {
    const int bytes = 4 * TYPE_BYTES[type];
    clip* src = find_clip(fx, "Source");
    clip* dst = find_clip(fx, "Output");
    src->rod = dst->rod = rod;
    fx->scale_x = sx, fx->scale_y = sy;
    fx->abort_calls = 0;
    *out = NULL;

    double d[4];
    int st = regions_of_interest(fx, window, sx, sy, d);
    if (st != ST_OK && st != ST_REPLY_DEFAULT) return snprintf(problem, problem_size, "regions of interest: %d", st), -1;
    *asked = (rect_i){pixel_of(d[0] * sx, 0), pixel_of(d[1] * sy, 0), pixel_of(d[2] * sx, 1), pixel_of(d[3] * sy, 1)};
    if (asked->x1 > asked->x2 || asked->y1 > asked->y2)
        return snprintf(problem, problem_size, "regions of interest: an inverted rectangle (%d,%d)-(%d,%d)", asked->x1,
                        asked->y1, asked->x2, asked->y2), -1;
    rect_i bounds = intersect(*asked, rod);
    if (bounds.x2 < bounds.x1) bounds.x2 = bounds.x1;
    if (bounds.y2 < bounds.y1) bounds.y2 = bounds.y1;
    if ((double)(bounds.x2 - bounds.x1) * (double)(bounds.y2 - bounds.y1) > MOST_ASKED)
        return snprintf(problem, problem_size, "regions of interest: %d x %d source pixels for a window of %d x %d",
                        bounds.x2 - bounds.x1, bounds.y2 - bounds.y1, window.x2 - window.x1, window.y2 - window.y1), -1;
    buffer source_image = make_buffer(bounds, 4, TYPE_BYTES[type], 0, 0);
    for (int y = bounds.y1; y < bounds.y2; ++y)
        for (int x = bounds.x1; x < bounds.x2; ++x) pattern_pixel(type, x, y, buffer_at(&source_image, x, y));
    buffer output_image = make_buffer(window, 4, TYPE_BYTES[type], 0, GUARD);
    src->image = &source_image;
    dst->image = &output_image;
    st = render_one(fx, window, sx, sy);
    src->image = dst->image = NULL;
    const size_t row = (size_t)(window.x2 - window.x1) * (size_t)bytes;
    *out = xcalloc(row * (size_t)(window.y2 - window.y1), 1);
    for (int y = window.y1; y < window.y2; ++y)
        memcpy(*out + (size_t)(y - window.y1) * row, buffer_at(&output_image, window.x1, y), row);
    free(source_image.memory);
    free(output_image.memory);
    if (fx->images_alive != 0) return snprintf(problem, problem_size, "%d images not released", fx->images_alive), -1;
    return st;
}

/* Compares `got`, the pixels of `window`, with the same pixels of `whole`, those of `frame`
 * (both rows from the bottom, packed). */
static int same_pixels(const unsigned char* got, rect_i window, const unsigned char* whole, rect_i frame, int type,
                       char* problem, size_t size) {
    const size_t px = 4 * (size_t)TYPE_BYTES[type];
    for (int y = window.y1; y < window.y2; ++y) {
        for (int x = window.x1; x < window.x2; ++x) {
            const unsigned char* g = got + ((size_t)(y - window.y1) * (size_t)(window.x2 - window.x1) + (size_t)(x - window.x1)) * px;
            const unsigned char* w = whole + ((size_t)(y - frame.y1) * (size_t)(frame.x2 - frame.x1) + (size_t)(x - frame.x1)) * px;
            if (memcmp(g, w, px) != 0) return snprintf(problem, size, "pixel (%d,%d) differs", x, y), 0;
        }
    }
    return 1;
}

/* The window rendered from a frame too large to hold (or an infinite one) equals the same
 * window rendered from a frame cut to the window and 600 pixels around it (more than the
 * render reaches), and the plug-in asked for no more than that. */
static int window_of_huge(effect* fx, int type, rect_i rod, rect_i window, char* problem, size_t size) {
    const rect_i cut = {window.x1 - 600 > rod.x1 ? window.x1 - 600 : rod.x1, window.y1 - 600 > rod.y1 ? window.y1 - 600 : rod.y1,
                        window.x2 + 600 < rod.x2 ? window.x2 + 600 : rod.x2, window.y2 + 600 < rod.y2 ? window.y2 + 600 : rod.y2};
    unsigned char *huge = NULL, *small = NULL;
    rect_i asked;
    int ok = render_pattern(fx, type, rod, window, 1.0, 1.0, &huge, &asked, problem, size) == ST_OK;
    if (!ok && !problem[0]) snprintf(problem, size, "render refused");
    if (ok && !(asked.x1 >= cut.x1 - 600 && asked.y1 >= cut.y1 - 600 && asked.x2 <= cut.x2 + 600 && asked.y2 <= cut.y2 + 600 &&
                asked.x1 <= window.x1 && asked.y1 <= window.y1 && asked.x2 >= window.x2 && asked.y2 >= window.y2))
        ok = 0, snprintf(problem, size, "asked for (%d,%d)-(%d,%d)", asked.x1, asked.y1, asked.x2, asked.y2);
    if (ok) ok = render_pattern(fx, type, cut, window, 1.0, 1.0, &small, &asked, problem, size) == ST_OK;
    if (ok) ok = same_pixels(huge, window, small, window, type, problem, size);
    free(huge);
    free(small);
    return ok;
}

static const settings WIDE = {20.0, 0, 10.0, 0, 0, {1.0, 0.0, 0.0}, 6.0};

/* Scales of their own on each axis: tiles equal the one-piece render. An infinite region
 * of definition: a window of it is the same as of a frame cut around it. */
static void run_windows(void) {
    static const char* const types[3] = {"8", "16", "float"};
    char check[160], problem[400];
    for (int type = 0; type < 3; ++type) {
        effect* fx = create_instance(type, 4, 0);
        if (!fx) return;
        set_settings(fx, &SETTINGS[0]);
        const rect_i frame = {0, 0, 60, 40};
        unsigned char* whole = NULL;
        rect_i asked;
        problem[0] = '\0';
        int ok = render_pattern(fx, type, frame, frame, 0.5, 0.25, &whole, &asked, problem, sizeof problem) == ST_OK;
        static const int shapes[][2] = {{9, 9}, {16, 3}, {5, 40}};
        for (size_t k = 0; ok && k < sizeof shapes / sizeof shapes[0]; ++k) {
            for (int y = 0; ok && y < frame.y2; y += shapes[k][1]) {
                for (int x = 0; ok && x < frame.x2; x += shapes[k][0]) {
                    rect_i tile = {x, y, x + shapes[k][0], y + shapes[k][1]};
                    if (tile.x2 > frame.x2) tile.x2 = frame.x2;
                    if (tile.y2 > frame.y2) tile.y2 = frame.y2;
                    unsigned char* got = NULL;
                    ok = render_pattern(fx, type, frame, tile, 0.5, 0.25, &got, &asked, problem, sizeof problem) == ST_OK &&
                         same_pixels(got, tile, whole, frame, type, problem, sizeof problem);
                    if (!ok && !problem[0]) snprintf(problem, sizeof problem, "tile (%d,%d) refused", x, y);
                    free(got);
                    ++frames_compared;
                }
            }
        }
        free(whole);
        snprintf(check, sizeof check, "%s render scale 0.5 x 0.25: tiles of 9x9, 16x3 and 5x40 equal the one-piece render", types[type]);
        report(ok, check, problem);

        set_settings(fx, &WIDE);
        const rect_i infinite = {-2147483647 - 1, -2147483647 - 1, 2147483647, 2147483647};
        const rect_i window = {-40, -30, 24, 34};
        problem[0] = '\0';
        snprintf(check, sizeof check, "%s infinite region of definition: a window as of a frame cut around it", types[type]);
        report(window_of_huge(fx, type, infinite, window, problem, sizeof problem), check, problem);
        ++frames_compared;
        destroy_instance(fx);
    }
}

/* Windows of sources far larger than memory allows when the address space is capped (the
 * caller's ulimit): 64 x 64 of 16384^2 and 40000^2 sources; with `capped`, a window whose
 * own worlds cannot fit fails with a message and the memory status. */
static void run_huge(int capped) {
    static const char* const types[3] = {"8", "16", "float"};
    char check[160], problem[400];
    for (int type = 0; type < 3; ++type) {
        effect* fx = create_instance(type, 4, 0);
        if (!fx) return;
        set_settings(fx, &WIDE);
        static const int sizes[2] = {16384, 40000};
        for (int k = 0; k < 2; ++k) {
            const int n = sizes[k];
            const rect_i rod = {0, 0, n, n};
            const rect_i window = {n / 2 - 32, n / 2 - 32, n / 2 + 32, n / 2 + 32};
            problem[0] = '\0';
            snprintf(check, sizeof check, "%s 64x64 window of a %dx%d source", types[type], n, n);
            report(window_of_huge(fx, type, rod, window, problem, sizeof problem), check, problem);
            ++frames_compared;
        }
        destroy_instance(fx);
    }
    if (!capped) return;
    effect* fx = create_instance(1, 4, 0);
    if (!fx) return;
    const settings most = {100.0, 0, 100.0, 0, 0, {1.0, 0.0, 0.0}, 100.0};
    set_settings(fx, &most);
    const int before = messages;
    const rect_i rod = {0, 0, 40000, 40000}, column = {20000, 0, 20001, 40000};
    unsigned char* got = NULL;
    rect_i asked;
    problem[0] = '\0';
    const int st = render_pattern(fx, 1, rod, column, 1.0, 1.0, &got, &asked, problem, sizeof problem);
    free(got);
    report(st == 8 && messages > before, "a window too large for memory fails with a message",
           problem[0] ? problem : why("status %d, %d messages", st, messages - before));
    messages = before;
    destroy_instance(fx);
}

static const render_case* find_case(const char* name) {
    for (int i = 0; i < case_count; ++i)
        if (strcmp(cases[i].name, name) == 0) return &cases[i];
    fprintf(stderr, "no case %s\n", name);
    exit(2);
}

/* ---- bench: whole frames, timed ---- */


static int run_bench(char** argv) {
    const char* raw_path = argv[3];
    const int width = atoi(argv[4]), height = atoi(argv[5]);
    const int type = strcmp(argv[6], "8") == 0 ? 0 : strcmp(argv[6], "16") == 0 ? 1 : strcmp(argv[6], "float") == 0 ? 2 : -1;
    const int threads = atoi(argv[7]), reps = atoi(argv[10]), tile = argv[11] ? atoi(argv[11]) : 0;
    if (width < 1 || height < 1 || type < 0 || threads < 1 || reps < 1 || tile < 0)
        return fprintf(stderr, "bench: bad arguments\n"), 2;
    host_cpus = (unsigned int)threads;
    const size_t row = (size_t)width * 4 * (size_t)TYPE_BYTES[type];
    unsigned char* pixels = xcalloc(row, (size_t)height);
    FILE* f = fopen(raw_path, "rb");
    const int read_ok = f && fread(pixels, row, (size_t)height, f) == (size_t)height;
    if (f) fclose(f);
    /* The checks of loading and describing print their lines; a failed one ends the bench. */
    const char* problem = !read_ok ? "cannot read the picture" : !load_and_describe(argv[2]) || failures ? "the plug-in did not load" : NULL;
    effect* fx = problem ? NULL : create_instance(type, 4, 0);
    if (!fx) {
        fprintf(stderr, "bench: %s\n", problem ? problem : "no instance");
        free(pixels);
        return problem && !read_ok ? 2 : 1;
    }
    find_param(fx, "edgeBlur")->d[0] = atof(argv[8]);
    find_param(fx, "edgeDilate")->d[0] = atof(argv[9]);
    /* Rows bottom-up, as most hosts hold them: the picture's top row is the last. */
    const rect_i frame = {0, 0, width, height};
    buffer source = make_buffer(frame, 4, TYPE_BYTES[type], 0, 0);
    buffer output = make_buffer(frame, 4, TYPE_BYTES[type], 0, 0);
    for (int y = 0; y < height; ++y) memcpy(buffer_at(&source, 0, y), pixels + (size_t)(height - 1 - y) * row, row);
    free(pixels);
    clip* src = find_clip(fx, "Source");
    clip* dst = find_clip(fx, "Output");
    src->rod = dst->rod = frame;
    src->image = &source;
    dst->image = &output;
    fx->scale_x = fx->scale_y = 1.0;
    const double scale2[2] = {1.0, 1.0};
    propset* sequence = sequence_args((double)reps, scale2, 1);
    call("OfxImageEffectActionBeginSequenceRender", fx, sequence, NULL);
    int status = 0;
    for (int r = 0; r <= reps && status == 0; ++r) {
        propset* args = render_args((double)r, frame, scale2, 1);
        const double start = now_ms();
        int st = ST_OK;
        if (tile == 0) {
            st = call("OfxImageEffectActionRender", fx, args, NULL);
        } else {
            /* The frame in windows of tile x tile, one after another, as a tiling host asks. */
            for (int y = 0; y < height && st == ST_OK; y += tile) {
                for (int x = 0; x < width && st == ST_OK; x += tile) {
                    const rect_i w = {x, y, x + tile < width ? x + tile : width, y + tile < height ? y + tile : height};
                    set_int_n(args, "OfxImageEffectPropRenderWindow", 4, &w.x1);
                    st = call("OfxImageEffectActionRender", fx, args, NULL);
                }
            }
        }
        const double took = now_ms() - start;
        propset_free(args);
        if (st != ST_OK) {
            fprintf(stderr, "bench: render returned %d\n", st);
            status = 1;
        } else if (r > 0) {
            printf("ms %.4f\n", took);
        }
    }
    call("OfxImageEffectActionEndSequenceRender", fx, sequence, NULL);
    propset_free(sequence);
    src->image = dst->image = NULL;
    destroy_instance(fx);
    free(source.memory);
    free(output.memory);
    return status;
}

static int run_main(int argc, char** argv) {
    make_cases();
    if (argc == 3 && strcmp(argv[1], "pictures") == 0) return write_pictures(argv[2]);
    if ((argc == 11 || argc == 12) && strcmp(argv[1], "bench") == 0) return run_bench(argv);
    const int huge = argc == 4 && strcmp(argv[1], "huge") == 0 &&
                     (strcmp(argv[3], "capped") == 0 || strcmp(argv[3], "uncapped") == 0);
    if (argc == 5 && strcmp(argv[1], "run") == 0) {
        mt_mode = strcmp(argv[4], "threads") == 0 ? MT_THREADS : strcmp(argv[4], "once") == 0 ? MT_ONCE
                  : strcmp(argv[4], "none") == 0 ? MT_NONE : -1;
        if (mt_mode >= 0) --argc;
    }
    if (!huge && (argc != 4 || strcmp(argv[1], "run") != 0)) {
        fprintf(stderr, "usage: corvel-ofx-host pictures DIR\n       corvel-ofx-host run PLUGIN DIR [threads|once|none]\n"
                        "       corvel-ofx-host huge PLUGIN capped|uncapped\n"
                        "       corvel-ofx-host bench PLUGIN RAW WIDTH HEIGHT 8|16|float THREADS BLUR DILATE REPS [TILE]\n");
        return 2;
    }
    if (huge) {
        if (load_and_describe(argv[2])) {
            run_huge(strcmp(argv[3], "capped") == 0);
            report(messages == 0, "no other error messages from the plug-in", why("%d messages", messages));
            call("OfxActionUnload", NULL, NULL, NULL);
            effect_free(descriptor);
            effect_free(context_descriptor);
        }
        propset_free(host_props);
        printf("summary checks=%d failures=%d frames=%d\n", checks, failures, frames_compared);
        return failures == 0 && checks > 0 ? 0 : 1;
    }
    data_dir = argv[3];
    if (load_and_describe(argv[2])) {
        for (int i = 0; i < case_count; ++i) run_case(&cases[i]);
        run_threads(find_case("8-straight-s0"), find_case("float-premult-s1"));
        run_abort(find_case("16-straight-s1"));
        run_windows();
        report(messages == 0, "no error messages from the plug-in", why("%d messages", messages));
        if (mt_mode == MT_THREADS)
            report(mt_calls > 0 && mt_most == (int)host_cpus, "the plug-in's bands on the threads of the host's multithread suite",
                   why("%d calls, at most %d threads", mt_calls, mt_most));
        if (mt_mode == MT_ONCE)
            report(mt_calls > 0, "the plug-in's bands through a multithread suite that runs one call",
                   why("%d calls", mt_calls));
        /* Windows need only the source around them: tiles get parts of the frame. */
        report(partial_sources > frames_compared / 4, "regions of interest: tiles get parts of the source",
               why("%d of %d windows", partial_sources, frames_compared));
        report(call("OfxActionUnload", NULL, NULL, NULL) == ST_OK, "unload", "refused");
        effect_free(descriptor);
        effect_free(context_descriptor);
    }
    propset_free(host_props);
    printf("summary checks=%d failures=%d frames=%d\n", checks, failures, frames_compared);
    return failures == 0 && checks > 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    const int status = run_main(argc, argv);
    mt_pool_end();
    return status;
}
