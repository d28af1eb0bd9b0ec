/* corvel-abi-host: loads the effect library by path and drives it the way the host
 * application does, knowing nothing of this project's sources. Every record is a byte
 * buffer of the host's size whose fields are read and written at the host's byte offsets;
 * every function table is an array of 8-byte slots. It checks what the effect writes into
 * the host's records at registration, global set-up, parameter set-up and about (on Windows
 * also the flag words of the PiPL resource), renders a test frame of its own at 8-bit,
 * 16-bit and float for a few parameter settings, and prints one digest per output.
 *
 * Then it renders the way a host with smart rendering does: for every depth, parameter
 * setting and downsample factor, smart pre-render and smart render of the whole layer and of
 * a fixed list of pseudo-random requests (1x1, along each edge, at each corner, partly
 * outside the layer, empty), with parameters checked out through the interaction block and
 * the layer and output checked out as worlds whose origin is the request's corner. Every
 * pixel a request returns must equal the same pixel of the whole-layer render, and render
 * (11) at the same factor must give the whole-layer render's bytes. At an equal factor in
 * both axes, both must also equal render (11) at full size of the reduced picture with the
 * distances scaled by the factor and truncated to whole pixels.
 *
 * Last it plays the same vendor's editing host, with and without "PF World Suite" 1 and 2:
 * InData's application id (204) says so, InData 176 points to its utility block (copy at 64,
 * 8-bit iterate at 88, new and dispose world at 112 and 120, generic iteration at 456, 16-bit
 * iterate at 504), the copy, float-iterate, fill-matte and pixel-data suites are refused, and
 * "PF Pixel Format Suite" 1 registers formats (global set-up only), makes worlds of its own
 * formats and tells a world's format. Global set-up must register BGRA float, BGRA 8-bit and
 * ARGB 8-bit, in that order, after a clear; every render (11), at 8-bit ARGB, 8-bit BGRA and
 * BGRA float, whole, as one field (half the rows, rowbytes doubled) and at 1:2, must be the
 * compositing host's render of the same frame with the channels reversed for BGRA.
 *
 *   corvel-abi-host <effect library> [--write-cases DIR]
 *
 * Output: "ok <check>" and "FAIL <check>: <why>" lines, "digest <depth>/<case> <hex>"
 * lines (FNV-1a 64 over every row's pixel bytes, row padding excluded), "digest
 * smart/<depth>/<case>/<factor> <hex>" lines (the whole-layer render, then each request's
 * output and the rectangle of the layer the effect asked for, in list order), "digest
 * editing/<world suites>/<format>/<case>[/field|/1:2] <hex>" lines and a last line
 * "summary checks=<n> failures=<n> digests=<n>". Generic iteration runs on three threads
 * (the iterations taken from the last down), so every digest is that of a render whose bands
 * were spread over them. Exit status 0 only when every check
 * passed. Every slot of a function table the effect has no business calling holds a trap:
 * a call to one prints the table and slot and ends the run with status 3.
 *
 * --write-cases DIR also writes each depth's input frame (packed rows, DIR/frame-<depth>.bin)
 * and one line per render (11) at full size (DIR/cases.txt), so another host can render the
 * same frames with the same settings and compare digests. */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#endif

#include <inttypes.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#endif

typedef unsigned char byte;
typedef void (*any_fn)(void);

_Static_assert(sizeof(void*) == 8 && sizeof(any_fn) == 8, "the host's records hold 8-byte pointers");

/* ---- the host's records: sizes and byte offsets ---- */

enum {
    IN_SIZE = 408,
    IN_CALLBACKS = 0, /* 22 slots */
    IN_CALLBACK_SLOTS = 22,
    IN_SLOT_CHECKOUT_PARAM = 0,
    IN_SLOT_CHECKIN_PARAM = 1,
    IN_SLOT_ADD_PARAM = 2,
    IN_UTILITY = 176, /* the utility block's address */
    IN_EFFECT_REF = 184,
    IN_APP_ID = 204,
    IN_CURRENT_TIME = 224,
    IN_TIME_STEP = 228,
    IN_TIME_SCALE = 240,
    IN_DOWNSAMPLE_X = 284, /* int32 numerator, uint32 denominator */
    IN_DOWNSAMPLE_Y = 292,
    IN_BASIC_SUITE = 384,

    OUT_SIZE = 408,
    OUT_VERSION = 0,
    OUT_NUM_PARAMS = 48,
    OUT_FLAGS = 96,
    OUT_MESSAGE = 100,
    OUT_MESSAGE_SIZE = 256,
    OUT_FLAGS2 = 400,

    WORLD_SIZE = 120,
    WORLD_FLAGS = 16,
    WORLD_DATA = 24,
    WORLD_ROWBYTES = 32,
    WORLD_WIDTH = 36,
    WORLD_HEIGHT = 40,
    WORLD_EXTENT_HINT = 44,
    WORLD_ASPECT = 88,
    WORLD_ORIGIN_X = 104,
    WORLD_ORIGIN_Y = 108,
    WORLD_FLAG_DEEP = 1,
    WORLD_FLAG_WRITEABLE = 2,

    PARAM_SIZE = 176,
    PARAM_COUNT = 10, /* positions 0 (the layer) to 9 */
    PARAM_ID = 0,
    PARAM_TYPE = 12,
    PARAM_NAME = 16,
    PARAM_NAME_SIZE = 32,
    PARAM_FLAGS = 48,
    PARAM_UNION = 56,
    /* float slider, from the union */
    SLIDER_VALUE = 0,
    SLIDER_VALID_MIN = 48,
    SLIDER_VALID_MAX = 52,
    SLIDER_MIN = 56,
    SLIDER_MAX = 60,
    SLIDER_DEFAULT = 64,
    SLIDER_PRECISION = 68,
    SLIDER_CURVE_TOLERANCE = 76,
    /* popup */
    POPUP_VALUE = 0,
    POPUP_CHOICE_COUNT = 4,
    POPUP_DEFAULT = 6,
    POPUP_CHOICES = 8,
    /* checkbox */
    CHECKBOX_VALUE = 0,
    CHECKBOX_DEFAULT = 4,
    CHECKBOX_LABEL = 8,
    /* colour: alpha, red, green, blue bytes */
    COLOR_VALUE = 0,
    COLOR_DEFAULT = 4,

    TYPE_LAYER = 0,
    TYPE_CHECKBOX = 4,
    TYPE_COLOR = 5,
    TYPE_POPUP = 7,
    TYPE_FLOAT_SLIDER = 10,
    TYPE_GROUP_START = 13,
    TYPE_GROUP_END = 14,
    PARAM_FLAG_SUPERVISE = 0x40,

    CMD_ABOUT = 0,
    CMD_GLOBAL_SETUP = 1,
    CMD_PARAMS_SETUP = 4,
    CMD_RENDER = 11,
    CMD_SMART_PRE_RENDER = 23,
    CMD_SMART_RENDER = 24,

    ERR_NONE = 0,
    ERR_OUT_OF_MEMORY = 4,
    ERR_INVALID_INDEX = 513,
    ERR_BAD_CALLBACK_PARAM = 516,

    /* Smart rendering's records. A rectangle is four int32: left, top, right, bottom. */
    RECT_SIZE = 16,
    REQUEST_SIZE = 44,
    REQUEST_RECT = 0,
    REQUEST_FIELD = 16,
    REQUEST_CHANNELS = 20, /* 1 alpha, 2 red, 4 green, 8 blue */
    REQUEST_KEEP_ZERO_ALPHA_COLOR = 24,
    REQUEST_RESERVED = 28, /* four int32, zero */
    CHANNELS_ALL = 0xF,

    PRE_IN_SIZE = 64,
    PRE_IN_REQUEST = 0,
    PRE_IN_BIT_DEPTH = 44, /* int16: 8, 16 or 32 */
    PRE_IN_GPU_DATA = 48,
    PRE_IN_GPU_KIND = 56,
    PRE_IN_DEVICE = 60,

    PRE_OUT_SIZE = 56,
    PRE_OUT_RESULT = 0,
    PRE_OUT_MAX_RESULT = 16,
    PRE_OUT_SOLID = 32,
    PRE_OUT_FLAGS = 34, /* int16 */
    PRE_OUT_DATA = 40,
    PRE_OUT_DELETE = 48,

    PRE_CALLBACK_SLOTS = 2,
    PRE_SLOT_CHECKOUT_LAYER = 0,

    CHECKOUT_SIZE = 76,
    CHECKOUT_RESULT = 0,
    CHECKOUT_MAX_RESULT = 16,
    CHECKOUT_ASPECT = 32,
    CHECKOUT_SOLID = 40,
    CHECKOUT_REF_WIDTH = 44,
    CHECKOUT_REF_HEIGHT = 48,

    PRE_EXTRA_SIZE = 24,
    PRE_EXTRA_INPUT = 0,
    PRE_EXTRA_OUTPUT = 8,
    PRE_EXTRA_CALLBACKS = 16,

    SMART_IN_SIZE = 72,
    SMART_IN_REQUEST = 0,
    SMART_IN_BIT_DEPTH = 44,
    SMART_IN_PRE_RENDER_DATA = 48,
    SMART_IN_GPU_DATA = 56,
    SMART_IN_GPU_KIND = 64,
    SMART_IN_DEVICE = 68,

    SMART_CALLBACK_SLOTS = 3,
    SMART_SLOT_CHECKOUT_LAYER_PIXELS = 0,
    SMART_SLOT_CHECKIN_LAYER = 1,
    SMART_SLOT_CHECKOUT_OUTPUT = 2,

    SMART_EXTRA_SIZE = 16,
    SMART_EXTRA_INPUT = 0,
    SMART_EXTRA_CALLBACKS = 8,

    NEW_WORLD_CLEAR = 1,
    NEW_WORLD_DEEP = 2,

    /* The editing host's utility block: 69 slots of 8 bytes. */
    UTILITY_SLOTS = 69,
    UTIL_COPY = 64, /* 72, the fill, is not for the effect */
    UTIL_ITERATE8 = 88,
    UTIL_NEW_WORLD = 112,
    UTIL_DISPOSE_WORLD = 120,
    UTIL_ITERATE_GENERIC = 456,
    UTIL_ITERATE16 = 504,
    /* "PF Pixel Format Suite" 1: 8 slots. */
    PIXEL_FORMAT_SLOTS = 8,
    PF_ADD_FORMAT = 0,
    PF_CLEAR_FORMATS = 1,
    PF_NEW_WORLD = 2,
    PF_DISPOSE_WORLD = 3,
    PF_GET_FORMAT = 4
};

/* InData's application id: "PrMr", the first character in the highest byte. */
#define APP_ID_EDITING 0x50724D72u

#define FORMAT_8 0x62677261u     /* "argb" */
#define FORMAT_16 0x36316561u    /* "ae16" */
#define FORMAT_FLOAT 0x32336561u /* "ae32" */
/* The editing host's own: blue, green, red, alpha in memory. */
#define FORMAT_BGRA8 0x61726762u      /* "bgra" */
#define FORMAT_BGRA_FLOAT 0x61724742u /* "BGra" */

#define OUT_FLAGS_EXPECTED 0x02000000u /* deep colour aware */
/* Threaded rendering, smart render, float colour aware, reveals zero alpha. */
#define OUT_FLAGS2_EXPECTED 0x08001480u

/* The effect's exports. Registration hands the effect a callback that it calls once with
 * its identity. */
typedef int32_t (*register_fn)(void* context, const char* name, const char* match_name, const char* category,
                               const char* entry_point, int32_t kind, int32_t api_major, int32_t api_minor,
                               int32_t reserved_info, const char* support_url);
typedef int32_t (*registration_fn)(void* context, register_fn callback, void* host_api, const char* host_name,
                                   const char* host_version);
typedef int32_t (*effect_main_fn)(int32_t command, const byte* in_data, byte* out_data, byte** params,
                                  byte* output, void* extra);
/* The iterate suites' per-pixel callback; the pixels are 4, 8 or 16 bytes by suite. */
typedef int32_t (*pixel_fn)(void* refcon, int32_t x, int32_t y, byte* in, byte* out);
/* Generic iteration's callback. */
typedef int32_t (*iteration_fn)(void* refcon, int32_t thread_index, int32_t i, int32_t iterations);
/* Frees the pre-render data the effect hands to the host. */
typedef void (*delete_fn)(void* data);

/* ---- bytes ---- */

static void put16(byte* b, size_t at, uint16_t v) {
    b[at] = (byte)v;
    b[at + 1] = (byte)(v >> 8);
}
static void put32(byte* b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + (size_t)i] = (byte)(v >> (8 * i));
}
static void put64(byte* b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + (size_t)i] = (byte)(v >> (8 * i));
}
static uint16_t get16(const byte* b, size_t at) { return (uint16_t)(b[at] | (b[at + 1] << 8)); }
static uint32_t get32(const byte* b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + (size_t)i];
    return v;
}
static uint64_t get64(const byte* b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + (size_t)i];
    return v;
}
static int32_t geti32(const byte* b, size_t at) { return (int32_t)get32(b, at); }
static void put_ptr(byte* b, size_t at, const void* p) { put64(b, at, (uint64_t)(uintptr_t)p); }
static void* get_ptr(const byte* b, size_t at) { return (void*)(uintptr_t)get64(b, at); }
static void put_fn(byte* b, size_t at, any_fn f) {
    uint64_t v;
    memcpy(&v, &f, sizeof v);
    put64(b, at, v);
}
static void put_f32(byte* b, size_t at, float f) {
    uint32_t v;
    memcpy(&v, &f, sizeof v);
    put32(b, at, v);
}
static float get_f32(const byte* b, size_t at) {
    const uint32_t v = get32(b, at);
    float f;
    memcpy(&f, &v, sizeof f);
    return f;
}
static void put_f64(byte* b, size_t at, double d) {
    uint64_t v;
    memcpy(&v, &d, sizeof v);
    put64(b, at, v);
}
static double get_f64(const byte* b, size_t at) {
    const uint64_t v = get64(b, at);
    double d;
    memcpy(&d, &v, sizeof d);
    return d;
}

/* A rectangle of pixels: four int32, left, top, right, bottom; right and bottom exclusive. */
typedef struct {
    int32_t left, top, right, bottom;
} rect;

static rect get_rect(const byte* b, size_t at) {
    rect r = {geti32(b, at), geti32(b, at + 4), geti32(b, at + 8), geti32(b, at + 12)};
    return r;
}
static void put_rect(byte* b, size_t at, rect r) {
    put32(b, at, (uint32_t)r.left);
    put32(b, at + 4, (uint32_t)r.top);
    put32(b, at + 8, (uint32_t)r.right);
    put32(b, at + 12, (uint32_t)r.bottom);
}
static int rect_empty(rect r) { return r.right <= r.left || r.bottom <= r.top; }
static int rect_same(rect a, rect b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
static int32_t max32(int32_t a, int32_t b) { return a > b ? a : b; }
static int32_t min32(int32_t a, int32_t b) { return a < b ? a : b; }
static rect rect_intersect(rect a, rect b) {
    rect r = {max32(a.left, b.left), max32(a.top, b.top), min32(a.right, b.right), min32(a.bottom, b.bottom)};
    return r;
}

/* The byte every record is pre-filled with at offset i, before the effect sees it. */
static byte pattern_byte(size_t i) { return (byte)(0x5B ^ (i * 29)); }
static void fill_pattern(byte* b, size_t size) {
    for (size_t i = 0; i < size; ++i) b[i] = pattern_byte(i);
}

/* ---- results ---- */

static int checks, failures, digests;

static void report(int passed, const char* check, const char* why) {
    ++checks;
    if (passed) {
        printf("ok %s\n", check);
    } else {
        ++failures;
        printf("FAIL %s: %s\n", check, why);
    }
}

/* What went wrong in one check, "; "-separated. */
typedef struct {
    char text[1024];
    size_t used;
} problems;

/* Adds a problem; one already noted in the same words is not repeated. */
static void problem(problems* p, const char* format, ...) {
    char text[sizeof p->text];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const size_t length = strlen(text);
    for (const char* at = p->text; p->used > 0;) {
        const char* end = strstr(at, "; ");
        const size_t entry = end != NULL ? (size_t)(end - at) : strlen(at);
        if (entry == length && memcmp(at, text, length) == 0) return;
        if (end == NULL) break;
        at = end + 2;
    }
    if (p->used + 3 >= sizeof p->text) return;
    if (p->used > 0) {
        memcpy(p->text + p->used, "; ", 3);
        p->used += 2;
    }
    const int n = snprintf(p->text + p->used, sizeof p->text - p->used, "%s", text);
    if (n > 0) p->used += (size_t)n;
    if (p->used >= sizeof p->text) p->used = sizeof p->text - 1;
}

static void report_problems(const char* check, const problems* p) { report(p->used == 0, check, p->text); }

/* A host call the effect made with arguments the host cannot accept. */
static int bad_calls;
static void bad_call(const char* what) {
    ++bad_calls;
    report(0, "host-call", what);
}

/* Bytes of `after` that differ from `before` outside the half-open ranges [from, to). */
static void expect_changes_only_in(const byte* before, const byte* after, size_t size,
                                   const size_t (*ranges)[2], int range_count, const char* record,
                                   problems* p) {
    int reported = 0;
    for (size_t i = 0; i < size; ++i) {
        int allowed = 0;
        for (int r = 0; r < range_count; ++r) allowed |= i >= ranges[r][0] && i < ranges[r][1];
        if (!allowed && before[i] != after[i] && reported++ < 4) {
            problem(p, "%s byte %u changed from 0x%02x to 0x%02x", record, (unsigned)i, before[i], after[i]);
        }
    }
}

/* ---- traps: the slots the effect must never call ---- */

#define TRAP_COUNT 128
static const char* trap_table[TRAP_COUNT];
static int trap_slot[TRAP_COUNT];
static int traps_assigned;

static _Noreturn void trap_hit(int trap) {
    printf("FAIL forbidden-slot: the effect called slot %d of %s, which it must never use\n", trap_slot[trap],
           trap_table[trap] != NULL ? trap_table[trap] : "an unknown table");
    fflush(stdout);
    exit(3);
}

/* clang-format off */
#define TRAP(h, l) \
    static int32_t trap_##h##_##l(void) { trap_hit((h) * 8 + (l)); }
#define TRAP8(h) TRAP(h, 0) TRAP(h, 1) TRAP(h, 2) TRAP(h, 3) TRAP(h, 4) TRAP(h, 5) TRAP(h, 6) TRAP(h, 7)
TRAP8(0) TRAP8(1) TRAP8(2) TRAP8(3) TRAP8(4) TRAP8(5) TRAP8(6) TRAP8(7)
TRAP8(8) TRAP8(9) TRAP8(10) TRAP8(11) TRAP8(12) TRAP8(13) TRAP8(14) TRAP8(15)
#define TRAP_REF8(h) \
    trap_##h##_0, trap_##h##_1, trap_##h##_2, trap_##h##_3, \
    trap_##h##_4, trap_##h##_5, trap_##h##_6, trap_##h##_7
static int32_t (*const trap_fns[TRAP_COUNT])(void) = {
    TRAP_REF8(0), TRAP_REF8(1), TRAP_REF8(2),  TRAP_REF8(3),  TRAP_REF8(4),  TRAP_REF8(5),  TRAP_REF8(6),  TRAP_REF8(7),
    TRAP_REF8(8), TRAP_REF8(9), TRAP_REF8(10), TRAP_REF8(11), TRAP_REF8(12), TRAP_REF8(13), TRAP_REF8(14), TRAP_REF8(15)};
/* clang-format on */

/* Puts a trap into every slot of `table` that is still all zero bytes. */
static void fill_traps(byte* table, int slots, const char* name) {
    for (int s = 0; s < slots; ++s) {
        if (get64(table, (size_t)s * 8) != 0) continue;
        if (traps_assigned == TRAP_COUNT) {
            fprintf(stderr, "corvel-abi-host: out of traps\n");
            exit(2);
        }
        const int n = traps_assigned++;
        trap_table[n] = name;
        trap_slot[n] = s;
        put_fn(table, (size_t)s * 8, (any_fn)trap_fns[n]);
    }
}

/* ---- worlds ---- */

enum { MAX_WORLDS = 32, GUARD_BYTES = 64, GUARD_BYTE = 0xE7, WORKING_PADDING = 24 };

typedef struct {
    byte* block; /* guard, rows, guard */
    size_t block_size;
    byte* data;
    int32_t width, height, rowbytes, pixel_size;
    uint32_t format;
    int working; /* made by the effect through a world suite */
    int alive;
} world_entry;

static world_entry worlds[MAX_WORLDS];
static int working_made, working_disposed;

static int pixel_size_of(uint32_t format) {
    return format == FORMAT_16 ? 8 : format == FORMAT_FLOAT || format == FORMAT_BGRA_FLOAT ? 16 : 4;
}

/* Rows of width * pixel size bytes plus `padding`, framed by guard bytes; the pixels hold
 * `fill`. Null when out of room. */
static world_entry* make_world(uint32_t format, int32_t width, int32_t height, int32_t padding, byte fill,
                               int working) {
    world_entry* w = NULL;
    for (int i = 0; i < MAX_WORLDS && w == NULL; ++i)
        if (!worlds[i].alive) w = &worlds[i];
    if (w == NULL) return NULL;
    const int ps = pixel_size_of(format);
    const size_t row_pixels = (size_t)width * (size_t)ps;
    const size_t rowbytes = row_pixels + (size_t)padding;
    const size_t size = 2 * GUARD_BYTES + rowbytes * (size_t)height;
    byte* block = malloc(size);
    if (block == NULL) return NULL;
    memset(block, GUARD_BYTE, size);
    for (int32_t y = 0; y < height; ++y) memset(block + GUARD_BYTES + rowbytes * (size_t)y, fill, row_pixels);
    w->block = block;
    w->block_size = size;
    w->data = block + GUARD_BYTES;
    w->width = width;
    w->height = height;
    w->rowbytes = (int32_t)rowbytes;
    w->pixel_size = ps;
    w->format = format;
    w->working = working;
    w->alive = 1;
    return w;
}

static void free_world(world_entry* w) {
    free(w->block);
    memset(w, 0, sizeof *w);
}

static byte* row_of(const world_entry* w, int32_t y) { return w->data + (size_t)y * (size_t)w->rowbytes; }

/* True while every guard byte (before, after and in each row's padding) is intact. */
static int guards_intact(const world_entry* w) {
    const size_t row_pixels = (size_t)w->width * (size_t)w->pixel_size;
    for (size_t i = 0; i < GUARD_BYTES; ++i)
        if (w->block[i] != GUARD_BYTE || w->block[w->block_size - 1 - i] != GUARD_BYTE) return 0;
    for (int32_t y = 0; y < w->height; ++y) {
        const byte* row = row_of(w, y);
        for (size_t i = row_pixels; i < (size_t)w->rowbytes; ++i)
            if (row[i] != GUARD_BYTE) return 0;
    }
    return 1;
}

/* The host's record of a world: flags, first row, rowbytes, size, extent, aspect ratio. */
static void write_world_record(byte* record, const world_entry* w, int writeable) {
    memset(record, 0, WORLD_SIZE);
    put32(record, WORLD_FLAGS,
          (w->format == FORMAT_16 ? WORLD_FLAG_DEEP : 0) | (writeable ? WORLD_FLAG_WRITEABLE : 0));
    put_ptr(record, WORLD_DATA, w->data);
    put32(record, WORLD_ROWBYTES, (uint32_t)w->rowbytes);
    put32(record, WORLD_WIDTH, (uint32_t)w->width);
    put32(record, WORLD_HEIGHT, (uint32_t)w->height);
    put32(record, WORLD_EXTENT_HINT + 8, (uint32_t)w->width);
    put32(record, WORLD_EXTENT_HINT + 12, (uint32_t)w->height);
    put32(record, WORLD_ASPECT, 1);
    put32(record, WORLD_ASPECT + 4, 1);
}

/* The live world a record describes (same first row, size and rowbytes), or null. */
static world_entry* find_world(const byte* record, const char* call) {
    char why[160];
    if (record == NULL) {
        snprintf(why, sizeof why, "%s: no world record", call);
        bad_call(why);
        return NULL;
    }
    const byte* data = get_ptr(record, WORLD_DATA);
    for (int i = 0; i < MAX_WORLDS; ++i) {
        world_entry* w = &worlds[i];
        if (!w->alive || w->data != data) continue;
        if (geti32(record, WORLD_WIDTH) != w->width || geti32(record, WORLD_HEIGHT) != w->height ||
            geti32(record, WORLD_ROWBYTES) != w->rowbytes) {
            snprintf(why, sizeof why, "%s: a world record whose size or rowbytes were changed", call);
            bad_call(why);
            return NULL;
        }
        return w;
    }
    snprintf(why, sizeof why, "%s: a world this host does not know", call);
    bad_call(why);
    return NULL;
}

/* ---- host state of the command in progress ---- */

static byte effect_ref_anchor;
#define EFFECT_REF ((void*)&effect_ref_anchor)
static const byte* current_in_data;
static int32_t current_command = -1;

/* The application this host plays: the compositing host, or the editing host, which lacks
 * the copy, float-iterate, fill-matte and pixel-data suites, hands over its utility block
 * and makes worlds of its own formats. Whether it offers "PF World Suite" is not known:
 * both ways are run. */
static int editing_host;
static int editing_world_suites = 1;

static int check_ref(void* ref, const char* call) {
    if (ref == EFFECT_REF) return 1;
    char why[128];
    snprintf(why, sizeof why, "%s: not the effect reference the host handed over", call);
    bad_call(why);
    return 0;
}

/* ---- "PF World Suite" 1 and 2 ---- */

static int32_t new_world(void* ref, int32_t width, int32_t height, int clear, uint32_t format, byte* record,
                         const char* call) {
    if (!check_ref(ref, call)) return ERR_BAD_CALLBACK_PARAM;
    char why[128];
    if (record == NULL || width <= 0 || height <= 0) {
        snprintf(why, sizeof why, "%s: size %dx%d or no record", call, (int)width, (int)height);
        bad_call(why);
        return ERR_BAD_CALLBACK_PARAM;
    }
    /* Not cleared: the pixels hold a pattern the effect must not rely on. */
    world_entry* w = make_world(format, width, height, WORKING_PADDING, clear ? 0 : 0xCD, 1);
    if (w == NULL) return ERR_OUT_OF_MEMORY;
    ++working_made;
    write_world_record(record, w, 1);
    return ERR_NONE;
}

static int32_t new_world1(void* ref, int32_t width, int32_t height, int32_t flags, byte* record) {
    if ((flags & ~(NEW_WORLD_CLEAR | NEW_WORLD_DEEP)) != 0) {
        bad_call("\"PF World Suite\" 1 new world: unknown flags");
        return ERR_BAD_CALLBACK_PARAM;
    }
    return new_world(ref, width, height, (flags & NEW_WORLD_CLEAR) != 0,
                     (flags & NEW_WORLD_DEEP) ? FORMAT_16 : FORMAT_8, record,
                     "\"PF World Suite\" 1 new world");
}

static int is_editing_format(uint32_t format) {
    return format == FORMAT_8 || format == FORMAT_BGRA8 || format == FORMAT_BGRA_FLOAT;
}

static int32_t new_world2(void* ref, int32_t width, int32_t height, uint8_t clear, uint32_t format,
                          byte* record) {
    /* The editing host makes worlds of its own formats here too. */
    if (format != FORMAT_8 && format != FORMAT_16 && format != FORMAT_FLOAT &&
        !(editing_host && is_editing_format(format))) {
        bad_call("\"PF World Suite\" 2 new world: unknown pixel format");
        return ERR_BAD_CALLBACK_PARAM;
    }
    return new_world(ref, width, height, clear != 0, format, record, "\"PF World Suite\" 2 new world");
}

static int32_t dispose_world(void* ref, byte* record) {
    if (!check_ref(ref, "dispose world")) return ERR_BAD_CALLBACK_PARAM;
    world_entry* w = find_world(record, "dispose world");
    if (w == NULL) return ERR_BAD_CALLBACK_PARAM;
    if (!w->working) {
        bad_call("dispose world: a world the effect did not make");
        return ERR_BAD_CALLBACK_PARAM;
    }
    if (!guards_intact(w)) bad_call("dispose world: the effect wrote outside the pixels of a working world");
    free_world(w);
    put_ptr(record, WORLD_DATA, NULL);
    ++working_disposed;
    return ERR_NONE;
}

static int32_t pixel_format(const byte* record, uint32_t* format) {
    const world_entry* w = find_world(record, "pixel format");
    if (w == NULL || format == NULL) return ERR_BAD_CALLBACK_PARAM;
    *format = w->format;
    return ERR_NONE;
}

/* ---- "PF World Transform Suite" 1 ---- */

/* The area a suite call names, in the world's own pixels (the whole world when null);
 * false when it does not lie inside the world. */
static int read_area(const byte* area, const world_entry* w, rect* r) {
    const rect whole = {0, 0, w->width, w->height};
    *r = area == NULL ? whole : get_rect(area, 0);
    return r->left >= 0 && r->top >= 0 && r->left <= r->right && r->top <= r->bottom && r->right <= w->width &&
           r->bottom <= w->height;
}

static int32_t copy_world(void* ref, byte* src_record, byte* dst_record, const byte* src_rect,
                          const byte* dst_rect) {
    if (!check_ref(ref, "copy")) return ERR_BAD_CALLBACK_PARAM;
    const world_entry* src = find_world(src_record, "copy source");
    const world_entry* dst = find_world(dst_record, "copy destination");
    if (src == NULL || dst == NULL) return ERR_BAD_CALLBACK_PARAM;
    rect s, d;
    if (src->format != dst->format || !read_area(src_rect, src, &s) || !read_area(dst_rect, dst, &d) ||
        s.right - s.left != d.right - d.left || s.bottom - s.top != d.bottom - d.top) {
        bad_call("copy: worlds or rectangles that do not match");
        return ERR_BAD_CALLBACK_PARAM;
    }
    if ((geti32(dst_record, WORLD_FLAGS) & WORLD_FLAG_WRITEABLE) == 0) {
        bad_call("copy: into a world the host did not mark writeable");
        return ERR_BAD_CALLBACK_PARAM;
    }
    const size_t bytes = (size_t)(s.right - s.left) * (size_t)src->pixel_size;
    for (int32_t y = 0; y < s.bottom - s.top; ++y) {
        memmove(row_of(dst, d.top + y) + (size_t)d.left * (size_t)dst->pixel_size,
                row_of(src, s.top + y) + (size_t)s.left * (size_t)src->pixel_size, bytes);
    }
    return ERR_NONE;
}

/* ---- the iterate suites ---- */

static int32_t iterate(uint32_t format, const char* call, const byte* in_data, byte* src_record,
                       const byte* area, void* refcon, pixel_fn fn, byte* dst_record) {
    if (in_data == NULL || in_data != current_in_data) {
        bad_call("iterate: not the InData of the command in progress");
        return ERR_BAD_CALLBACK_PARAM;
    }
    if (!check_ref(get_ptr(in_data, IN_EFFECT_REF), call)) return ERR_BAD_CALLBACK_PARAM;
    const world_entry* src = find_world(src_record, call);
    const world_entry* dst = find_world(dst_record, call);
    if (src == NULL || dst == NULL || fn == NULL) return ERR_BAD_CALLBACK_PARAM;
    char why[160];
    /* 8-bit ARGB and BGRA worlds alike: the host walks pixels, it does not read them. */
    if (src->pixel_size != pixel_size_of(format) || dst->pixel_size != pixel_size_of(format)) {
        snprintf(why, sizeof why, "%s: worlds of another pixel format", call);
        bad_call(why);
        return ERR_BAD_CALLBACK_PARAM;
    }
    if ((geti32(dst_record, WORLD_FLAGS) & WORLD_FLAG_WRITEABLE) == 0) {
        snprintf(why, sizeof why, "%s: into a world the host did not mark writeable", call);
        bad_call(why);
        return ERR_BAD_CALLBACK_PARAM;
    }
    rect r;
    if (!read_area(area, dst, &r) || r.right > src->width || r.bottom > src->height) {
        snprintf(why, sizeof why, "%s: an area outside the worlds", call);
        bad_call(why);
        return ERR_BAD_CALLBACK_PARAM;
    }
    for (int32_t y = r.top; y < r.bottom; ++y) {
        byte* in = row_of(src, y);
        byte* out = row_of(dst, y);
        for (int32_t x = r.left; x < r.right; ++x) {
            const size_t at = (size_t)x * (size_t)src->pixel_size;
            const int32_t err = fn(refcon, x, y, in + at, out + at);
            if (err != ERR_NONE) return err;
        }
    }
    return ERR_NONE;
}

static int32_t iterate8(const byte* in_data, int32_t base, int32_t final, byte* src, const byte* area,
                        void* refcon, pixel_fn fn, byte* dst) {
    (void)base;
    (void) final;
    return iterate(FORMAT_8, "\"PF Iterate8 Suite\" 2 iterate", in_data, src, area, refcon, fn, dst);
}
static int32_t iterate16(const byte* in_data, int32_t base, int32_t final, byte* src, const byte* area,
                         void* refcon, pixel_fn fn, byte* dst) {
    (void)base;
    (void) final;
    return iterate(FORMAT_16, "\"PF iterate16 Suite\" 1 iterate", in_data, src, area, refcon, fn, dst);
}
static int32_t iterate_float(const byte* in_data, int32_t base, int32_t final, byte* src, const byte* area,
                             void* refcon, pixel_fn fn, byte* dst) {
    (void)base;
    (void) final;
    return iterate(FORMAT_FLOAT, "\"PF iterateFloat Suite\" 1 iterate", in_data, src, area, refcon, fn, dst);
}

/* ---- generic iteration ("PF Iterate8 Suite" 2, slot 4) ---- */

/* Threads of generic iteration: the calling thread (index 0) and GENERIC_THREADS - 1 more,
 * which take the iterations from the last down, whoever comes first. */
enum { GENERIC_THREADS = 3 };
static int generic_calls;

typedef struct {
    iteration_fn fn;
    void* refcon;
    int32_t count;
    int32_t next;  /* iterations handed out, taken atomically */
    int32_t error; /* the first non-zero result */
} generic_job;

typedef struct {
    generic_job* job;
    int32_t index;
} generic_worker;

static void generic_work(generic_job* job, int32_t thread_index) {
    for (;;) {
        const int32_t k = __atomic_fetch_add(&job->next, 1, __ATOMIC_SEQ_CST);
        if (k >= job->count || __atomic_load_n(&job->error, __ATOMIC_SEQ_CST) != ERR_NONE) return;
        const int32_t err = job->fn(job->refcon, thread_index, job->count - 1 - k, job->count);
        if (err != ERR_NONE) {
            int32_t none = ERR_NONE;
            __atomic_compare_exchange_n(&job->error, &none, err, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        }
    }
}

#if defined(_WIN32)
static DWORD WINAPI generic_thread(LPVOID arg) {
    generic_worker* w = (generic_worker*)arg;
    generic_work(w->job, w->index);
    return 0;
}
#else
static void* generic_thread(void* arg) {
    generic_worker* w = (generic_worker*)arg;
    generic_work(w->job, w->index);
    return NULL;
}
#endif

/* iterations -1: once per thread. A thread that cannot be started leaves its share to the
 * others. */
static int32_t iterate_generic(int32_t iterations, void* refcon, iteration_fn fn) {
    if (fn == NULL || iterations < -1) {
        bad_call("generic iteration: no callback or a negative count");
        return ERR_BAD_CALLBACK_PARAM;
    }
    ++generic_calls;
    generic_job job = {fn, refcon, iterations == -1 ? GENERIC_THREADS : iterations, 0, ERR_NONE};
    generic_worker workers[GENERIC_THREADS];
#if defined(_WIN32)
    HANDLE threads[GENERIC_THREADS];
#else
    pthread_t threads[GENERIC_THREADS];
#endif
    int started = 0;
    for (int t = 1; t < GENERIC_THREADS && t < job.count; ++t) {
        workers[started].job = &job;
        workers[started].index = t;
#if defined(_WIN32)
        threads[started] = CreateThread(NULL, 0, generic_thread, &workers[started], 0, NULL);
        if (threads[started] == NULL) break;
#else
        if (pthread_create(&threads[started], NULL, generic_thread, &workers[started]) != 0) break;
#endif
        ++started;
    }
    generic_work(&job, 0);
    for (int t = 0; t < started; ++t) {
#if defined(_WIN32)
        WaitForSingleObject(threads[t], INFINITE);
        CloseHandle(threads[t]);
#else
        pthread_join(threads[t], NULL);
#endif
    }
    return job.error;
}

/* ---- "PF ANSI Suite" 1 ---- */

static int ansi_prints;

/* The host's message buffers are 256 bytes; the print never writes past them. */
static int ansi_print(char* buffer, const char* format, ...) {
    ++ansi_prints;
    if (buffer == NULL || format == NULL) {
        bad_call("\"PF ANSI Suite\" 1 print: no buffer or format");
        return -1;
    }
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buffer, OUT_MESSAGE_SIZE, format, args);
    va_end(args);
    return n;
}

/* ---- the editing host's utility block and "PF Pixel Format Suite" 1 ---- */

static int32_t utility_new_world(void* ref, int32_t width, int32_t height, int32_t flags, byte* record) {
    if ((flags & ~(NEW_WORLD_CLEAR | NEW_WORLD_DEEP)) != 0) {
        bad_call("utility block new world: unknown flags");
        return ERR_BAD_CALLBACK_PARAM;
    }
    return new_world(ref, width, height, (flags & NEW_WORLD_CLEAR) != 0,
                     (flags & NEW_WORLD_DEEP) ? FORMAT_16 : FORMAT_8, record, "utility block new world");
}

enum { MAX_REGISTERED = 8 };
static uint32_t registered_formats[MAX_REGISTERED];
static int registered_count, registration_calls, registration_cleared_first;

/* Registration belongs in global set-up. */
static int in_global_setup(void* ref, const char* call) {
    if (!check_ref(ref, call)) return 0;
    if (current_command == 1 /* global set-up */) return 1;
    char why[160];
    snprintf(why, sizeof why, "%s in command %d, not in global set-up", call, (int)current_command);
    bad_call(why);
    return 0;
}

static int32_t add_format(void* ref, uint32_t format) {
    if (!in_global_setup(ref, "add supported pixel format")) return ERR_BAD_CALLBACK_PARAM;
    ++registration_calls;
    if (!is_editing_format(format) || registered_count == MAX_REGISTERED) {
        bad_call("add supported pixel format: not one of the host's formats, or too many");
        return ERR_BAD_CALLBACK_PARAM;
    }
    registered_formats[registered_count++] = format;
    return ERR_NONE;
}

static int32_t clear_formats(void* ref) {
    if (!in_global_setup(ref, "clear supported pixel formats")) return ERR_BAD_CALLBACK_PARAM;
    if (registration_calls++ == 0) registration_cleared_first = 1;
    registered_count = 0;
    return ERR_NONE;
}

static int32_t pf_new_world(void* ref, uint32_t width, uint32_t height, int32_t flags, uint32_t format,
                            byte* record) {
    if (!is_editing_format(format) || (flags & ~NEW_WORLD_CLEAR) != 0 || width > 0x7FFFFFFFu ||
        height > 0x7FFFFFFFu) {
        bad_call("\"PF Pixel Format Suite\" 1 new world: unknown format or flags");
        return ERR_BAD_CALLBACK_PARAM;
    }
    return new_world(ref, (int32_t)width, (int32_t)height, (flags & NEW_WORLD_CLEAR) != 0, format, record,
                     "\"PF Pixel Format Suite\" 1 new world");
}

static int32_t utility_iterate8(const byte* in_data, int32_t base, int32_t final, byte* src, const byte* area,
                                void* refcon, pixel_fn fn, byte* dst) {
    (void)base;
    (void) final;
    return iterate(FORMAT_8, "utility block iterate 8-bit", in_data, src, area, refcon, fn, dst);
}
static int32_t utility_iterate16(const byte* in_data, int32_t base, int32_t final, byte* src, const byte* area,
                                 void* refcon, pixel_fn fn, byte* dst) {
    (void)base;
    (void) final;
    return iterate(FORMAT_16, "utility block iterate 16-bit", in_data, src, area, refcon, fn, dst);
}

/* ---- parameter check-out and check-in (the interaction block, slots 0 and 1) ---- */

/* The parameter records of the render in progress, position 0 the layer: what render (11)
 * hands over in its array, and what a check-out copies into the effect's own record. */
static _Alignas(8) byte host_params[PARAM_COUNT][PARAM_SIZE];

enum { MAX_PARAM_CHECKOUTS = 64 };
typedef struct {
    byte* record;            /* the effect's record, filled by the host */
    byte filled[PARAM_SIZE]; /* what the host wrote into it */
    int out;                 /* not yet checked in */
} param_checkout;
static param_checkout param_checkouts[MAX_PARAM_CHECKOUTS];
static int param_checkout_count;  /* in the command in progress */
static int param_records_changed; /* records that came back other than the host filled them */

static int renders_now(void) {
    return current_command == CMD_RENDER || current_command == CMD_SMART_PRE_RENDER ||
           current_command == CMD_SMART_RENDER;
}

/* True when the times a call passes are InData's current time, time step and time scale. */
static int times_of_in_data(int32_t time, int32_t step, uint32_t scale) {
    return time == geti32(current_in_data, IN_CURRENT_TIME) && step == geti32(current_in_data, IN_TIME_STEP) &&
           scale == get32(current_in_data, IN_TIME_SCALE);
}

static int32_t checkout_param(void* ref, int32_t index, int32_t time, int32_t step, uint32_t scale, byte* def) {
    const char* call = "parameter check-out";
    char why[160];
    if (!check_ref(ref, call)) return ERR_BAD_CALLBACK_PARAM;
    if (!renders_now()) {
        snprintf(why, sizeof why, "%s in command %d, which has no parameter values", call, (int)current_command);
        bad_call(why);
        return ERR_BAD_CALLBACK_PARAM;
    }
    if (index < 1 || index >= PARAM_COUNT) {
        snprintf(why, sizeof why, "%s of index %d, not one of 1..%d", call, (int)index, PARAM_COUNT - 1);
        bad_call(why);
        return ERR_INVALID_INDEX;
    }
    if (!times_of_in_data(time, step, scale)) {
        snprintf(why, sizeof why, "%s at time %d, step %d, scale %u, not InData's", call, (int)time, (int)step,
                 (unsigned)scale);
        bad_call(why);
        return ERR_BAD_CALLBACK_PARAM;
    }
    const uintptr_t at = (uintptr_t)def, own = (uintptr_t)host_params;
    if (def == NULL || (at + PARAM_SIZE > own && at < own + sizeof host_params)) {
        snprintf(why, sizeof why, "%s into %s", call, def == NULL ? "no record" : "one of the host's own records");
        bad_call(why);
        return ERR_BAD_CALLBACK_PARAM;
    }
    if (param_checkout_count == MAX_PARAM_CHECKOUTS) {
        bad_call("parameter check-out: more than 64 in one command");
        return ERR_OUT_OF_MEMORY;
    }
    memcpy(def, host_params[index], PARAM_SIZE);
    param_checkout* c = &param_checkouts[param_checkout_count++];
    c->record = def;
    memcpy(c->filled, def, PARAM_SIZE);
    c->out = 1;
    return ERR_NONE;
}

static int32_t checkin_param(void* ref, byte* def) {
    if (!check_ref(ref, "parameter check-in")) return ERR_BAD_CALLBACK_PARAM;
    for (int i = param_checkout_count - 1; i >= 0; --i) {
        param_checkout* c = &param_checkouts[i];
        if (!c->out || c->record != def) continue;
        if (memcmp(def, c->filled, PARAM_SIZE) != 0) ++param_records_changed;
        c->out = 0;
        return ERR_NONE;
    }
    bad_call("parameter check-in of a record that is not checked out");
    return ERR_BAD_CALLBACK_PARAM;
}

/* Problems with the check-outs of the command that just returned; starts the next afresh. */
static void end_param_checkouts(problems* p) {
    int out = 0;
    for (int i = 0; i < param_checkout_count; ++i) out += param_checkouts[i].out;
    if (out != 0) problem(p, "%d of %d parameter check-out(s) not checked in", out, param_checkout_count);
    if (param_records_changed != 0)
        problem(p, "the effect wrote into %d checked-out parameter record(s)", param_records_changed);
    param_checkout_count = 0;
    param_records_changed = 0;
}

/* ---- smart rendering: the layer and the output, checked out ---- */

enum { MAX_LAYER_CHECKOUTS = 8 };
typedef struct {
    int32_t id;
    rect asked;          /* what the effect's request named */
    rect given;          /* that, clipped to the layer: what the world covers */
    world_entry* pixels; /* checked out in smart render */
    byte* pixels_before; /* the world's block as handed over */
    int checked_in;
    _Alignas(8) byte record[WORLD_SIZE];
    byte record_before[WORLD_SIZE];
} layer_checkout;

static struct {
    const world_entry* layer;     /* the whole layer at the downsampled size */
    int32_t full_width, full_height;
    int32_t field;                /* the output request's */
    int32_t input_padding, output_padding;
    layer_checkout layers[MAX_LAYER_CHECKOUTS]; /* of the last pre-render */
    int layer_count;
    int layers_changed;           /* layer worlds or records the effect wrote into */
    int late_layers;              /* layer pixels checked out after the output */
    rect output_area;             /* the result rectangle, in layer pixels */
    world_entry* output;
    int output_checkouts;
    _Alignas(8) byte output_record[WORLD_SIZE];
    byte output_record_before[WORLD_SIZE];
} smart;

static rect whole_layer(void) {
    const rect r = {0, 0, smart.layer->width, smart.layer->height};
    return r;
}

/* The pre-render callback: the host hands over nothing yet, but answers what it will. */
static int32_t checkout_layer(void* ref, int32_t index, int32_t id, const byte* request, int32_t time,
                              int32_t step, uint32_t scale, byte* result) {
    const char* call = "layer check-out";
    char why[200];
    if (!check_ref(ref, call)) return ERR_BAD_CALLBACK_PARAM;
    if (current_command != CMD_SMART_PRE_RENDER) {
        snprintf(why, sizeof why, "%s in command %d, not in smart pre-render", call, (int)current_command);
        bad_call(why);
        return ERR_BAD_CALLBACK_PARAM;
    }
    if (index != 0) {
        snprintf(why, sizeof why, "%s of layer %d, not the effect's own (0)", call, (int)index);
        bad_call(why);
        return ERR_INVALID_INDEX;
    }
    int used = id < 0;
    for (int i = 0; i < smart.layer_count; ++i) used |= smart.layers[i].id == id;
    if (used || request == NULL || result == NULL || smart.layer_count == MAX_LAYER_CHECKOUTS) {
        snprintf(why, sizeof why, "%s with id %d (negative or taken), no request or no result record", call,
                 (int)id);
        bad_call(why);
        return ERR_BAD_CALLBACK_PARAM;
    }
    if (!times_of_in_data(time, step, scale)) {
        snprintf(why, sizeof why, "%s at time %d, step %d, scale %u, not InData's", call, (int)time, (int)step,
                 (unsigned)scale);
        bad_call(why);
        return ERR_BAD_CALLBACK_PARAM;
    }
    int reserved = 0;
    for (size_t i = REQUEST_RESERVED; i < REQUEST_SIZE; ++i) reserved |= request[i];
    if (geti32(request, REQUEST_CHANNELS) != CHANNELS_ALL || geti32(request, REQUEST_FIELD) != smart.field ||
        reserved != 0) {
        snprintf(why, sizeof why, "%s asking for channels 0x%x (not 0xf) or field %d (not the output's %d), or "
                 "reserved bytes not zero", call, (unsigned)geti32(request, REQUEST_CHANNELS),
                 (int)geti32(request, REQUEST_FIELD), (int)smart.field);
        bad_call(why);
        return ERR_BAD_CALLBACK_PARAM;
    }
    layer_checkout* c = &smart.layers[smart.layer_count++];
    memset(c, 0, sizeof *c);
    c->id = id;
    c->asked = get_rect(request, REQUEST_RECT);
    c->given = rect_intersect(c->asked, whole_layer());
    if (rect_empty(c->given)) memset(&c->given, 0, sizeof c->given);

    memset(result, 0, CHECKOUT_SIZE);
    put_rect(result, CHECKOUT_RESULT, c->given);
    put_rect(result, CHECKOUT_MAX_RESULT, whole_layer());
    put32(result, CHECKOUT_ASPECT, 1);
    put32(result, CHECKOUT_ASPECT + 4, 1);
    put32(result, CHECKOUT_REF_WIDTH, (uint32_t)smart.full_width);
    put32(result, CHECKOUT_REF_HEIGHT, (uint32_t)smart.full_height);
    return ERR_NONE;
}

static layer_checkout* find_layer_checkout(int32_t id, const char* call) {
    for (int i = 0; i < smart.layer_count; ++i)
        if (smart.layers[i].id == id) return &smart.layers[i];
    char why[160];
    snprintf(why, sizeof why, "%s of id %d, which pre-render did not check out", call, (int)id);
    bad_call(why);
    return NULL;
}

static int in_smart_render(void* ref, const char* call) {
    if (!check_ref(ref, call)) return 0;
    if (current_command == CMD_SMART_RENDER) return 1;
    char why[160];
    snprintf(why, sizeof why, "%s in command %d, not in smart render", call, (int)current_command);
    bad_call(why);
    return 0;
}

/* True while a checked-out layer's world, record and pixels, are as the host handed them. */
static int layer_intact(const layer_checkout* c) {
    return memcmp(c->record, c->record_before, WORLD_SIZE) == 0 &&
           memcmp(c->pixels->block, c->pixels_before, c->pixels->block_size) == 0;
}

static int32_t checkout_layer_pixels(void* ref, int32_t id, byte** out) {
    const char* call = "layer pixels check-out";
    if (out != NULL) *out = NULL;
    if (!in_smart_render(ref, call)) return ERR_BAD_CALLBACK_PARAM;
    layer_checkout* c = find_layer_checkout(id, call);
    if (c == NULL) return ERR_BAD_CALLBACK_PARAM;
    if (out == NULL || c->pixels != NULL || c->checked_in) {
        bad_call("layer pixels check-out with no place for the world, or of an id already checked out");
        return ERR_BAD_CALLBACK_PARAM;
    }
    if (smart.output_checkouts > 0) ++smart.late_layers;
    const world_entry* layer = smart.layer;
    const int32_t width = c->given.right - c->given.left, height = c->given.bottom - c->given.top;
    world_entry* w = make_world(layer->format, width, height, smart.input_padding, 0, 0);
    byte* before = w != NULL ? malloc(w->block_size) : NULL;
    if (before == NULL) {
        if (w != NULL) free_world(w);
        return ERR_OUT_OF_MEMORY;
    }
    for (int32_t y = 0; y < height; ++y) {
        memcpy(row_of(w, y), row_of(layer, c->given.top + y) + (size_t)c->given.left * (size_t)w->pixel_size,
               (size_t)width * (size_t)w->pixel_size);
    }
    memcpy(before, w->block, w->block_size);
    write_world_record(c->record, w, 0);
    put32(c->record, WORLD_ORIGIN_X, (uint32_t)c->given.left);
    put32(c->record, WORLD_ORIGIN_Y, (uint32_t)c->given.top);
    memcpy(c->record_before, c->record, WORLD_SIZE);
    c->pixels = w;
    c->pixels_before = before;
    *out = c->record;
    return ERR_NONE;
}

/* Checked in, the layer's pixels are the host's again: they become garbage, so that a read
 * after check-in shows in the result. */
static int32_t checkin_layer(void* ref, int32_t id) {
    const char* call = "layer check-in";
    if (!in_smart_render(ref, call)) return ERR_BAD_CALLBACK_PARAM;
    layer_checkout* c = find_layer_checkout(id, call);
    if (c == NULL) return ERR_BAD_CALLBACK_PARAM;
    if (c->checked_in) {
        bad_call("layer check-in of an id already checked in");
        return ERR_BAD_CALLBACK_PARAM;
    }
    c->checked_in = 1;
    if (c->pixels != NULL) {
        if (!layer_intact(c)) ++smart.layers_changed;
        for (int32_t y = 0; y < c->pixels->height; ++y)
            memset(row_of(c->pixels, y), 0xCD, (size_t)c->pixels->width * (size_t)c->pixels->pixel_size);
    }
    return ERR_NONE;
}

static int32_t checkout_output(void* ref, byte** out) {
    const char* call = "output check-out";
    if (out != NULL) *out = NULL;
    if (!in_smart_render(ref, call)) return ERR_BAD_CALLBACK_PARAM;
    if (out == NULL) {
        bad_call("output check-out with no place for the world");
        return ERR_BAD_CALLBACK_PARAM;
    }
    if (smart.output == NULL) {
        const rect a = smart.output_area;
        smart.output =
            make_world(smart.layer->format, a.right - a.left, a.bottom - a.top, smart.output_padding, 0x6B, 0);
        if (smart.output == NULL) return ERR_OUT_OF_MEMORY;
        write_world_record(smart.output_record, smart.output, 1);
        put32(smart.output_record, WORLD_ORIGIN_X, (uint32_t)a.left);
        put32(smart.output_record, WORLD_ORIGIN_Y, (uint32_t)a.top);
        memcpy(smart.output_record_before, smart.output_record, WORLD_SIZE);
    }
    ++smart.output_checkouts;
    *out = smart.output_record;
    return ERR_NONE;
}

/* ---- the suite tables and the basic suite ---- */

static _Alignas(8) byte basic_table[7 * 8];
static _Alignas(8) byte ansi_table[19 * 8];
static _Alignas(8) byte world1_table[2 * 8];
static _Alignas(8) byte world2_table[3 * 8];
static _Alignas(8) byte transform_table[7 * 8];
static _Alignas(8) byte iterate8_table[5 * 8];
static _Alignas(8) byte iterate16_table[3 * 8];
static _Alignas(8) byte iterate_float_table[3 * 8];
static _Alignas(8) byte pixel_format_table[PIXEL_FORMAT_SLOTS * 8];
static _Alignas(8) byte utility_block[UTILITY_SLOTS * 8];
static _Alignas(8) byte callbacks_block[IN_CALLBACK_SLOTS * 8];
static _Alignas(8) byte pre_render_callbacks[PRE_CALLBACK_SLOTS * 8];
static _Alignas(8) byte smart_render_callbacks[SMART_CALLBACK_SLOTS * 8];

typedef struct {
    const char* name;
    int32_t version;
    const byte* table;
    int held;     /* acquired minus released, in the command in progress */
    int acquired; /* over the whole run */
    int released;
} suite_entry;

static suite_entry suites[] = {
    {"PF ANSI Suite", 1, ansi_table, 0, 0, 0},
    {"PF World Suite", 1, world1_table, 0, 0, 0},
    {"PF World Suite", 2, world2_table, 0, 0, 0},
    {"PF World Transform Suite", 1, transform_table, 0, 0, 0},
    {"PF Iterate8 Suite", 2, iterate8_table, 0, 0, 0},
    {"PF iterate16 Suite", 1, iterate16_table, 0, 0, 0},
    {"PF iterateFloat Suite", 1, iterate_float_table, 0, 0, 0},
    {"PF Pixel Format Suite", 1, pixel_format_table, 0, 0, 0},
};

/* Suites the editing host refuses: those its guide lists as missing, and "PF World Suite"
 * in the runs without it. A refusal there is the host's answer, not a bad call. */
static int refused_by_editing_host(const char* name) {
    static const char* const missing[] = {"PF World Transform Suite", "PF iterateFloat Suite", "PF Fill Matte Suite",
                                          "PF Pixel Data Suite"};
    if (name == NULL) return 0;
    for (size_t i = 0; i < sizeof missing / sizeof missing[0]; ++i)
        if (strcmp(name, missing[i]) == 0) return 1;
    return !editing_world_suites && strcmp(name, "PF World Suite") == 0;
}
static int editing_refusals;
enum { SUITE_COUNT = sizeof suites / sizeof suites[0] };

static suite_entry* find_suite(const char* name, int32_t version) {
    for (int i = 0; i < SUITE_COUNT; ++i)
        if (name != NULL && suites[i].version == version && strcmp(suites[i].name, name) == 0)
            return &suites[i];
    return NULL;
}

static int32_t acquire_suite(const char* name, int32_t version, const void** suite) {
    if (suite != NULL) *suite = NULL;
    if (editing_host && refused_by_editing_host(name)) {
        ++editing_refusals;
        return ERR_BAD_CALLBACK_PARAM;
    }
    /* The compositing host has no pixel-format suite: the effect never asks it for one. */
    suite_entry* s = editing_host || name == NULL || strcmp(name, "PF Pixel Format Suite") != 0
                         ? find_suite(name, version)
                         : NULL;
    char why[160];
    if (s == NULL || suite == NULL) {
        snprintf(why, sizeof why, "acquire of \"%s\" %d, a suite this host does not have",
                 name != NULL ? name : "(null)", (int)version);
        bad_call(why);
        return ERR_BAD_CALLBACK_PARAM;
    }
    *suite = s->table;
    ++s->held;
    ++s->acquired;
    return ERR_NONE;
}

static int32_t release_suite(const char* name, int32_t version) {
    suite_entry* s = find_suite(name, version);
    if (s == NULL || s->held == 0) {
        char why[160];
        snprintf(why, sizeof why, "release of \"%s\" %d, which is not held", name != NULL ? name : "(null)",
                 (int)version);
        bad_call(why);
        return ERR_BAD_CALLBACK_PARAM;
    }
    --s->held;
    ++s->released;
    return ERR_NONE;
}

/* ---- parameter set-up and registration recorders ---- */

enum { MAX_RECORDED = 16 };
static _Alignas(8) byte recorded[MAX_RECORDED][PARAM_SIZE];
static int add_param_calls;
static int add_param_foreign_ref;
static int32_t add_param_index[MAX_RECORDED];

static int32_t add_param(void* ref, int32_t index, const byte* def) {
    if (ref != EFFECT_REF) ++add_param_foreign_ref;
    if (def == NULL) {
        bad_call("add parameter: no record");
        return ERR_BAD_CALLBACK_PARAM;
    }
    if (add_param_calls < MAX_RECORDED) {
        memcpy(recorded[add_param_calls], def, PARAM_SIZE);
        add_param_index[add_param_calls] = index;
    }
    ++add_param_calls;
    return ERR_NONE;
}

typedef struct {
    int calls;
    int context_matched;
    char name[64], match_name[64], category[64], entry_point[64], support_url[64];
    int support_url_null;
    int32_t kind, api_major, api_minor, reserved_info;
} registration_record;
static registration_record registration;

static void copy_text(char* to, size_t size, const char* from) {
    snprintf(to, size, "%s", from != NULL ? from : "(null)");
}

static int32_t register_effect(void* context, const char* name, const char* match_name, const char* category,
                               const char* entry_point, int32_t kind, int32_t api_major, int32_t api_minor,
                               int32_t reserved_info, const char* support_url) {
    registration_record* r = &registration;
    ++r->calls;
    r->context_matched = context == EFFECT_REF;
    copy_text(r->name, sizeof r->name, name);
    copy_text(r->match_name, sizeof r->match_name, match_name);
    copy_text(r->category, sizeof r->category, category);
    copy_text(r->entry_point, sizeof r->entry_point, entry_point);
    copy_text(r->support_url, sizeof r->support_url, support_url);
    r->support_url_null = support_url == NULL;
    r->kind = kind;
    r->api_major = api_major;
    r->api_minor = api_minor;
    r->reserved_info = reserved_info;
    return ERR_NONE;
}

static void build_tables(void) {
    put_fn(basic_table, 0 * 8, (any_fn)acquire_suite);
    put_fn(basic_table, 1 * 8, (any_fn)release_suite);
    fill_traps(basic_table, 7, "the basic suite");
    put_fn(ansi_table, 15 * 8, (any_fn)ansi_print);
    fill_traps(ansi_table, 19, "\"PF ANSI Suite\" 1");
    put_fn(world1_table, 0 * 8, (any_fn)new_world1);
    put_fn(world1_table, 1 * 8, (any_fn)dispose_world);
    put_fn(world2_table, 0 * 8, (any_fn)new_world2);
    put_fn(world2_table, 1 * 8, (any_fn)dispose_world);
    put_fn(world2_table, 2 * 8, (any_fn)pixel_format);
    put_fn(transform_table, 3 * 8, (any_fn)copy_world);
    fill_traps(transform_table, 7, "\"PF World Transform Suite\" 1");
    put_fn(iterate8_table, 0, (any_fn)iterate8);
    put_fn(iterate8_table, 4 * 8, (any_fn)iterate_generic);
    fill_traps(iterate8_table, 5, "\"PF Iterate8 Suite\" 2");
    put_fn(iterate16_table, 0, (any_fn)iterate16);
    fill_traps(iterate16_table, 3, "\"PF iterate16 Suite\" 1");
    put_fn(iterate_float_table, 0, (any_fn)iterate_float);
    fill_traps(iterate_float_table, 3, "\"PF iterateFloat Suite\" 1");
    put_fn(pixel_format_table, PF_ADD_FORMAT * 8, (any_fn)add_format);
    put_fn(pixel_format_table, PF_CLEAR_FORMATS * 8, (any_fn)clear_formats);
    put_fn(pixel_format_table, PF_NEW_WORLD * 8, (any_fn)pf_new_world);
    put_fn(pixel_format_table, PF_DISPOSE_WORLD * 8, (any_fn)dispose_world);
    put_fn(pixel_format_table, PF_GET_FORMAT * 8, (any_fn)pixel_format);
    fill_traps(pixel_format_table, PIXEL_FORMAT_SLOTS, "\"PF Pixel Format Suite\" 1");
    put_fn(utility_block, UTIL_COPY, (any_fn)copy_world);
    put_fn(utility_block, UTIL_ITERATE8, (any_fn)utility_iterate8);
    put_fn(utility_block, UTIL_NEW_WORLD, (any_fn)utility_new_world);
    put_fn(utility_block, UTIL_DISPOSE_WORLD, (any_fn)dispose_world);
    put_fn(utility_block, UTIL_ITERATE_GENERIC, (any_fn)iterate_generic);
    put_fn(utility_block, UTIL_ITERATE16, (any_fn)utility_iterate16);
    fill_traps(utility_block, UTILITY_SLOTS, "the utility block"); /* the fill at 72 among them */
    put_fn(callbacks_block, IN_SLOT_CHECKOUT_PARAM * 8, (any_fn)checkout_param);
    put_fn(callbacks_block, IN_SLOT_CHECKIN_PARAM * 8, (any_fn)checkin_param);
    put_fn(callbacks_block, IN_SLOT_ADD_PARAM * 8, (any_fn)add_param);
    fill_traps(callbacks_block, IN_CALLBACK_SLOTS, "InData's interaction callbacks");
    put_fn(pre_render_callbacks, PRE_SLOT_CHECKOUT_LAYER * 8, (any_fn)checkout_layer);
    fill_traps(pre_render_callbacks, PRE_CALLBACK_SLOTS, "the pre-render callbacks");
    put_fn(smart_render_callbacks, SMART_SLOT_CHECKOUT_LAYER_PIXELS * 8, (any_fn)checkout_layer_pixels);
    put_fn(smart_render_callbacks, SMART_SLOT_CHECKIN_LAYER * 8, (any_fn)checkin_layer);
    put_fn(smart_render_callbacks, SMART_SLOT_CHECKOUT_OUTPUT * 8, (any_fn)checkout_output);
}

/* ---- commands ---- */

static effect_main_fn effect_main;

/* A downsample factor in each axis, as InData holds them (a zero denominator means 1/1). */
typedef struct {
    const char* name;
    int32_t x_num;
    uint32_t x_den;
    int32_t y_num;
    uint32_t y_den;
} downsample;

static const downsample full_size = {"1:1", 1, 1, 1, 1};

enum { TIME_STEP = 100, TIME_SCALE = 2400 };

/* Runs one command with a fresh InData: the callback block, the effect reference and the
 * basic suite at their offsets, for renders also the current time, time step, time scale and
 * the downsample factors; every other byte a filler the effect has no business reading.
 * Afterwards InData must be unchanged, every suite acquired released and every parameter
 * checked out checked in. */
static int32_t run_command(int32_t command, byte* out_data, byte** params, byte* output, void* extra,
                           const downsample* factor, int32_t time, problems* p) {
    _Alignas(8) byte in[IN_SIZE];
    byte before[IN_SIZE];
    memset(in, 0xA5, sizeof in);
    memcpy(in + IN_CALLBACKS, callbacks_block, sizeof callbacks_block);
    put_ptr(in, IN_EFFECT_REF, EFFECT_REF);
    put_ptr(in, IN_BASIC_SUITE, basic_table);
    if (editing_host) {
        put_ptr(in, IN_UTILITY, utility_block);
        put32(in, IN_APP_ID, APP_ID_EDITING);
    }
    if (factor != NULL) {
        put32(in, IN_CURRENT_TIME, (uint32_t)time);
        put32(in, IN_TIME_STEP, TIME_STEP);
        put32(in, IN_TIME_SCALE, TIME_SCALE);
        put32(in, IN_DOWNSAMPLE_X, (uint32_t)factor->x_num);
        put32(in, IN_DOWNSAMPLE_X + 4, factor->x_den);
        put32(in, IN_DOWNSAMPLE_Y, (uint32_t)factor->y_num);
        put32(in, IN_DOWNSAMPLE_Y + 4, factor->y_den);
    }
    memcpy(before, in, sizeof in);

    const int bad_before = bad_calls;
    current_in_data = in;
    current_command = command;
    fflush(stdout);
    const int32_t result = effect_main(command, in, out_data, params, output, extra);
    current_in_data = NULL;
    current_command = -1;

    end_param_checkouts(p);
    if (memcmp(in, before, sizeof in) != 0) problem(p, "the effect wrote into InData");
    for (int i = 0; i < SUITE_COUNT; ++i) {
        if (suites[i].held != 0) {
            problem(p, "\"%s\" %d acquired %d more time(s) than released", suites[i].name,
                    (int)suites[i].version, suites[i].held);
            suites[i].held = 0;
        }
    }
    if (bad_calls != bad_before) problem(p, "%d bad host call(s)", bad_calls - bad_before);
    if (result != ERR_NONE) problem(p, "result %d", (int)result);
    return result;
}

static void check_registration(registration_fn entry) {
    problems p = {{0}, 0};
    const int32_t result = entry(EFFECT_REF, register_effect, NULL, "Corvel ABI host", "1.0");
    const registration_record* r = &registration;
    if (result != ERR_NONE) problem(&p, "result %d", (int)result);
    if (r->calls != 1) problem(&p, "%d registration calls", r->calls);
    if (!r->context_matched) problem(&p, "the context came back changed");
    if (strcmp(r->name, "Corvel") != 0) problem(&p, "name '%s'", r->name);
    if (strcmp(r->match_name, "ADBE Corvel") != 0) problem(&p, "match name '%s'", r->match_name);
    if (strcmp(r->category, "Pellmark") != 0) problem(&p, "category '%s'", r->category);
    if (strcmp(r->entry_point, "EffectMain") != 0) problem(&p, "entry point '%s'", r->entry_point);
    if (r->kind != 0x65464B54) problem(&p, "kind 0x%08x", (unsigned)r->kind);
    if (r->api_major != 13 || r->api_minor != 28)
        problem(&p, "api %d.%d", (int)r->api_major, (int)r->api_minor);
    if (r->reserved_info != 8) problem(&p, "reserved info %d", (int)r->reserved_info);
    if (r->support_url_null || r->support_url[0] != '\0') problem(&p, "support address '%s'", r->support_url);
    report_problems("registration", &p);
}

/* Global set-up; the out flags and out flags 2 it reported go to `flags`. */
static void check_global_setup(uint32_t flags[2]) {
    problems p = {{0}, 0};
    _Alignas(8) byte out[OUT_SIZE];
    byte before[OUT_SIZE];
    fill_pattern(out, sizeof out);
    memcpy(before, out, sizeof out);
    run_command(CMD_GLOBAL_SETUP, out, NULL, NULL, NULL, NULL, 0, &p);
    static const size_t written[][2] = {
        {OUT_VERSION, OUT_VERSION + 4}, {OUT_FLAGS, OUT_FLAGS + 4}, {OUT_FLAGS2, OUT_FLAGS2 + 4}};
    expect_changes_only_in(before, out, sizeof out, written, 3, "OutData", &p);
    if (get32(out, OUT_VERSION) != 0x00080601u)
        problem(&p, "version word 0x%08x", (unsigned)get32(out, OUT_VERSION));
    if (get32(out, OUT_FLAGS) != OUT_FLAGS_EXPECTED)
        problem(&p, "out flags 0x%08x", (unsigned)get32(out, OUT_FLAGS));
    if (get32(out, OUT_FLAGS2) != OUT_FLAGS2_EXPECTED)
        problem(&p, "out flags 2 0x%08x", (unsigned)get32(out, OUT_FLAGS2));
    report_problems("global-setup", &p);
    flags[0] = get32(out, OUT_FLAGS);
    flags[1] = get32(out, OUT_FLAGS2);
}

/* The parameters the effect declares, in the order it adds them. */
typedef struct {
    int32_t type;
    const char* name;
    double slider_default; /* float sliders */
    const char* text;      /* popup choices, checkbox label */
} expected_param;

static const expected_param expected_params[] = {
    {TYPE_FLOAT_SLIDER, "Edge Blur", 0.0, NULL},
    {TYPE_POPUP, "Blur Direction", 0.0, "Both|Horizontal|Vertical"},
    {TYPE_FLOAT_SLIDER, "Edge Dilate", 0.0, NULL},
    {TYPE_CHECKBOX, "Invert Dilate", 0.0, "Erode (shrink)"},
    {TYPE_GROUP_START, "Custom Color", 0.0, NULL},
    {TYPE_CHECKBOX, "Custom Dilate Color", 0.0, ""},
    {TYPE_COLOR, "Dilate Color", 0.0, NULL},
    {TYPE_FLOAT_SLIDER, "Inner Feather", 10.0, NULL},
    {TYPE_GROUP_END, "", 0.0, NULL},
};
enum { DECLARED_PARAMS = sizeof expected_params / sizeof expected_params[0] };

static void check_text(problems* p, const char* what, const char* text, const char* expected) {
    if (text == NULL || strcmp(text, expected) != 0)
        problem(p, "%s '%s'", what, text != NULL ? text : "(null)");
}

/* One recorded record against what the effect declares, field by field at the offsets. */
static void check_param_record(int position, const byte* def) {
    const expected_param* e = &expected_params[position - 1];
    const byte* u = def + PARAM_UNION;
    problems p = {{0}, 0};
    if (geti32(def, PARAM_ID) != position) problem(&p, "id %d", (int)geti32(def, PARAM_ID));
    if (geti32(def, PARAM_TYPE) != e->type) problem(&p, "type %d", (int)geti32(def, PARAM_TYPE));
    if (memchr(def + PARAM_NAME, 0, PARAM_NAME_SIZE) == NULL) {
        problem(&p, "name not terminated within 32 bytes");
    } else {
        check_text(&p, "name", (const char*)def + PARAM_NAME, e->name);
    }
    const int32_t flags = geti32(def, PARAM_FLAGS);
    if (flags != (e->type == TYPE_COLOR ? PARAM_FLAG_SUPERVISE : 0))
        problem(&p, "flags 0x%x", (unsigned)flags);
    switch (e->type) {
        case TYPE_FLOAT_SLIDER:
            if (get_f64(u, SLIDER_VALUE) != e->slider_default)
                problem(&p, "value %g", get_f64(u, SLIDER_VALUE));
            if (get_f32(u, SLIDER_VALID_MIN) != 0.0f || get_f32(u, SLIDER_VALID_MAX) != 100.0f)
                problem(&p, "valid range %g..%g", get_f32(u, SLIDER_VALID_MIN), get_f32(u, SLIDER_VALID_MAX));
            if (get_f32(u, SLIDER_MIN) != 0.0f || get_f32(u, SLIDER_MAX) != 50.0f)
                problem(&p, "slider range %g..%g", get_f32(u, SLIDER_MIN), get_f32(u, SLIDER_MAX));
            if (get_f32(u, SLIDER_DEFAULT) != (float)e->slider_default)
                problem(&p, "default %g", get_f32(u, SLIDER_DEFAULT));
            if (get16(u, SLIDER_PRECISION) != 1)
                problem(&p, "precision %d", (int)(int16_t)get16(u, SLIDER_PRECISION));
            if (get32(u, SLIDER_CURVE_TOLERANCE) != 0x3D4CCCCDu)
                problem(&p, "curve tolerance bits 0x%08x", (unsigned)get32(u, SLIDER_CURVE_TOLERANCE));
            break;
        case TYPE_POPUP:
            if (geti32(u, POPUP_VALUE) != 1) problem(&p, "value %d", (int)geti32(u, POPUP_VALUE));
            if (get16(u, POPUP_CHOICE_COUNT) != 3)
                problem(&p, "%d choices", (int)get16(u, POPUP_CHOICE_COUNT));
            if (get16(u, POPUP_DEFAULT) != 1) problem(&p, "default %d", (int)get16(u, POPUP_DEFAULT));
            check_text(&p, "choices", get_ptr(u, POPUP_CHOICES), e->text);
            break;
        case TYPE_CHECKBOX:
            if (geti32(u, CHECKBOX_VALUE) != 0) problem(&p, "value %d", (int)geti32(u, CHECKBOX_VALUE));
            if (u[CHECKBOX_DEFAULT] != 0) problem(&p, "default %d", u[CHECKBOX_DEFAULT]);
            check_text(&p, "label", get_ptr(u, CHECKBOX_LABEL), e->text);
            break;
        case TYPE_COLOR: {
            static const byte red[4] = {255, 255, 0, 0};
            if (memcmp(u + COLOR_VALUE, red, 4) != 0 || memcmp(u + COLOR_DEFAULT, red, 4) != 0) {
                problem(&p, "value %02x%02x%02x%02x, default %02x%02x%02x%02x (alpha, red, green, blue)",
                        u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7]);
            }
            break;
        }
        default:
            break;
    }
    char check[64];
    snprintf(check, sizeof check, "param %d %s", position, e->name[0] != '\0' ? e->name : "(group end)");
    report_problems(check, &p);
}

static void check_params_setup(void) {
    problems p = {{0}, 0};
    _Alignas(8) byte out[OUT_SIZE];
    byte before[OUT_SIZE];
    fill_pattern(out, sizeof out);
    memcpy(before, out, sizeof out);
    run_command(CMD_PARAMS_SETUP, out, NULL, NULL, NULL, NULL, 0, &p);
    static const size_t written[][2] = {{OUT_NUM_PARAMS, OUT_NUM_PARAMS + 4}};
    expect_changes_only_in(before, out, sizeof out, written, 1, "OutData", &p);
    if (geti32(out, OUT_NUM_PARAMS) != PARAM_COUNT)
        problem(&p, "parameter count %d", (int)geti32(out, OUT_NUM_PARAMS));
    if (add_param_calls != DECLARED_PARAMS) problem(&p, "%d parameters added", add_param_calls);
    if (add_param_foreign_ref != 0)
        problem(&p, "%d additions with a foreign effect reference", add_param_foreign_ref);
    for (int i = 0; i < add_param_calls && i < MAX_RECORDED; ++i)
        if (add_param_index[i] != -1)
            problem(&p, "addition %d at index %d, not appended", i + 1, (int)add_param_index[i]);
    report_problems("params-setup", &p);
    for (int i = 0; i < add_param_calls && i < DECLARED_PARAMS; ++i) check_param_record(i + 1, recorded[i]);
}

static void check_about(void) {
    problems p = {{0}, 0};
    _Alignas(8) byte out[OUT_SIZE];
    byte before[OUT_SIZE];
    fill_pattern(out, sizeof out);
    memcpy(before, out, sizeof out);
    ansi_prints = 0;
    run_command(CMD_ABOUT, out, NULL, NULL, NULL, NULL, 0, &p);
    static const size_t written[][2] = {{OUT_MESSAGE, OUT_MESSAGE + OUT_MESSAGE_SIZE}};
    expect_changes_only_in(before, out, sizeof out, written, 1, "OutData", &p);
    const char* message = (const char*)out + OUT_MESSAGE;
    if (memchr(message, 0, OUT_MESSAGE_SIZE) == NULL) {
        problem(&p, "message not terminated within 256 bytes");
    } else {
        check_text(&p, "message", message,
                   "Corvel v1.0\rFast edge blur, dilate / erode and custom edge color.");
    }
    if (ansi_prints != 1) problem(&p, "%d prints through \"PF ANSI Suite\" 1", ansi_prints);
    report_problems("about", &p);
}

/* ---- renders ---- */

/* The frames of render (11) at full size, which another host replays; the layer of the
 * smart renders, at full resolution. */
enum { FRAME_WIDTH = 37, FRAME_HEIGHT = 29, LAYER_WIDTH = 48, LAYER_HEIGHT = 40 };

typedef struct {
    const char* name;
    uint32_t format;
    int16_t bits; /* as smart rendering names the depth */
} depth_entry;

static const depth_entry depths[] = {{"8bit", FORMAT_8, 8}, {"16bit", FORMAT_16, 16}, {"float", FORMAT_FLOAT, 32}};

typedef struct {
    const char* name;
    double blur;
    int32_t direction; /* 1 both, 2 horizontal, 3 vertical */
    double dilate;
    int32_t invert, custom;
    byte color[4]; /* alpha, red, green, blue */
    double feather;
    int32_t input_padding, output_padding; /* bytes after each row's pixels */
} render_case;

static const render_case cases[] = {
    /* Radii below 1 are whole pixels of 0: the output is a copy of the input. */
    {"copy", 0.6, 1, 0.9, 0, 0, {255, 255, 0, 0}, 5.0, 0, 0},
    {"blur-dilate-feather", 3.5, 1, 2.0, 0, 0, {255, 255, 0, 0}, 3.0, 16, 48},
    {"erode", 1.0, 1, 4.0, 1, 0, {255, 255, 0, 0}, 0.0, 0, 0},
    {"custom-color", 2.0, 1, 3.0, 0, 1, {255, 30, 200, 90}, 2.0, 0, 32},
    {"horizontal", 6.0, 2, 0.0, 0, 0, {255, 255, 0, 0}, 4.0, 32, 0},
    {"vertical", 4.0, 3, 1.0, 0, 0, {255, 255, 0, 0}, 0.0, 0, 0},
    /* Distances beyond the picture, even at a third of the size. */
    {"beyond-blur", 70.0, 1, 55.0, 0, 0, {255, 255, 0, 0}, 90.0, 8, 16},
    {"beyond-erode", 0.0, 1, 60.0, 1, 1, {255, 10, 120, 240}, 45.0, 0, 0},
    {"beyond-vertical", 50.0, 3, 2.0, 0, 0, {255, 255, 0, 0}, 0.0, 0, 8},
};
enum { CASE_COUNT = sizeof cases / sizeof cases[0] };

static _Noreturn void no_memory(void) {
    printf("FAIL memory: no memory for the test frames\n");
    fflush(stdout);
    exit(2);
}

/* The test picture of a width x height layer on a 0..255 scale: an opaque ellipse with a
 * soft edge and a hole in the middle, two stray pixels, colour ramps everywhere. Integer
 * arithmetic only. */
static void frame_pixel(int32_t x, int32_t y, int32_t width, int32_t height, int argb[4]) {
    const int dx = x - width / 2, dy = y - height / 2;
    const int d = dx * dx * 4 + dy * dy * 5;
    int alpha = 255 - (d - 500) / 4;
    alpha = alpha < 0 ? 0 : alpha > 255 ? 255 : alpha;
    if (dx >= 1 && dx <= 3 && dy >= -3 && dy <= 0) alpha = 0;
    if (x == 3 && y == 4) alpha = 255;
    if (x == width - 4 && y == height - 4) alpha = 90;
    argb[0] = alpha;
    argb[1] = (x * 7 + y * 3) % 256;
    argb[2] = (x * y + 40) % 256;
    argb[3] = (255 - ((x * 5) ^ (y * 9))) & 255;
}

/* 16-bit channels run 0..32768; the low bits carry detail the 8-bit frame lacks. */
static uint16_t to16(int v, int32_t x, int32_t y, int channel) {
    if (v == 0) return 0;
    const int w = v * 128 + ((x * 3 + y * 5 + channel * 17) & 127);
    return (uint16_t)(w > 32768 ? 32768 : w);
}

/* A factor's size of `full` pixels (rounded up), and the full-size pixel that pixel `v` of
 * the reduced layer shows. A zero denominator means 1/1. */
static int32_t reduced_size(int32_t full, int32_t num, uint32_t den) {
    return den == 0 ? full : (int32_t)(((int64_t)full * num + den - 1) / den);
}
static int32_t full_position(int32_t v, int32_t num, uint32_t den) {
    return den == 0 ? v : (int32_t)((int64_t)v * den / num);
}

/* The picture of a full_width x full_height layer as the host hands it at factor `f`: each
 * pixel is the full picture's pixel it covers. The editing host's BGRA worlds hold the same
 * channels in reverse order. */
static void fill_frame(const world_entry* w, int32_t full_width, int32_t full_height, const downsample* f) {
    for (int32_t ry = 0; ry < w->height; ++ry) {
        const int32_t y = full_position(ry, f->y_num, f->y_den);
        byte* row = row_of(w, ry);
        for (int32_t rx = 0; rx < w->width; ++rx) {
            const int32_t x = full_position(rx, f->x_num, f->x_den);
            int c[4];
            frame_pixel(x, y, full_width, full_height, c);
            byte* px = row + (size_t)rx * (size_t)w->pixel_size;
            const int bgra = w->format == FORMAT_BGRA8 || w->format == FORMAT_BGRA_FLOAT;
            for (int k = 0; k < 4; ++k) {
                const size_t at = (size_t)(bgra ? 3 - k : k);
                if (w->format == FORMAT_8 || w->format == FORMAT_BGRA8) {
                    px[at] = (byte)c[k];
                } else if (w->format == FORMAT_16) {
                    put16(px, at * 2, to16(c[k], x, y, k));
                } else {
                    float v = (float)c[k] / 255.0f;
                    /* Float layers carry values outside 0..1, which pass through unclamped. */
                    if (k == 1 && x % 9 == 4 && y % 7 == 2) v = 1.5f + (float)x / 64.0f;
                    if (k == 3 && (x + y) % 11 == 5) v = -0.125f;
                    put_f32(px, at * 4, v);
                }
            }
        }
    }
}

#define FNV_START 0xcbf29ce484222325ull

static uint64_t fnv(uint64_t hash, const byte* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

static uint64_t digest_rows(uint64_t hash, const world_entry* w) {
    for (int32_t y = 0; y < w->height; ++y) hash = fnv(hash, row_of(w, y), (size_t)w->width * (size_t)w->pixel_size);
    return hash;
}

static int same_pixels(const world_entry* a, const world_entry* b) {
    for (int32_t y = 0; y < a->height; ++y)
        if (memcmp(row_of(a, y), row_of(b, y), (size_t)a->width * (size_t)a->pixel_size) != 0) return 0;
    return 1;
}

static int write_frame_file(const char* dir, const depth_entry* depth, const world_entry* w) {
    char path[1024];
    snprintf(path, sizeof path, "%s/frame-%s.bin", dir, depth->name);
    FILE* f = fopen(path, "wb");
    if (f == NULL) return 0;
    int ok = 1;
    for (int32_t y = 0; y < w->height; ++y)
        ok &= fwrite(row_of(w, y), (size_t)w->pixel_size, (size_t)w->width, f) == (size_t)w->width;
    return fclose(f) == 0 && ok;
}

static void write_case_line(FILE* list, const depth_entry* depth, const render_case* c) {
    fprintf(list, "%s %s %d %d %d %d %.17g %d %.17g %d %d %d %d %d %d %.17g frame-%s.bin\n", depth->name,
            c->name, FRAME_WIDTH, FRAME_HEIGHT, (int)c->input_padding, (int)c->output_padding, c->blur,
            (int)c->direction, c->dilate, (int)c->invert, (int)c->custom, c->color[0], c->color[1],
            c->color[2], c->color[3], c->feather, depth->name);
}

/* The parameter records of a render with the values of `c`: position 0 the layer, with the
 * input's world record in the union when render (11) hands it over, the others the records
 * the effect declared with these values written in. */
static void set_param_values(const render_case* c, const world_entry* input) {
    memset(host_params[0], 0, PARAM_SIZE);
    put32(host_params[0], PARAM_TYPE, TYPE_LAYER);
    if (input != NULL) write_world_record(host_params[0] + PARAM_UNION, input, 0);
    for (int i = 1; i < PARAM_COUNT; ++i) memcpy(host_params[i], recorded[i - 1], PARAM_SIZE);
    put_f64(host_params[1] + PARAM_UNION, SLIDER_VALUE, c->blur);
    put32(host_params[2] + PARAM_UNION, POPUP_VALUE, (uint32_t)c->direction);
    put_f64(host_params[3] + PARAM_UNION, SLIDER_VALUE, c->dilate);
    put32(host_params[4] + PARAM_UNION, CHECKBOX_VALUE, (uint32_t)c->invert);
    put32(host_params[6] + PARAM_UNION, CHECKBOX_VALUE, (uint32_t)c->custom);
    memcpy(host_params[7] + PARAM_UNION + COLOR_VALUE, c->color, 4);
    put_f64(host_params[8] + PARAM_UNION, SLIDER_VALUE, c->feather);
}

/* What every command that renders checks: OutData, the working worlds, and the host's
 * records and pixels the effect only reads. */
enum { MAX_KEPT = 6 };
typedef struct {
    byte out[OUT_SIZE]; /* OutData as handed over */
    int made, disposed; /* working worlds so far */
    struct {
        const byte* bytes;
        size_t size;
        const char* what;
        byte* before;
    } kept[MAX_KEPT];
    int kept_count;
} render_watch;

static void watch_render(render_watch* w, byte* out) {
    fill_pattern(out, OUT_SIZE);
    memcpy(w->out, out, OUT_SIZE);
    w->made = working_made;
    w->disposed = working_disposed;
    w->kept_count = 0;
}

/* `size` bytes at `bytes` that the command must leave as they are now. */
static void keep(render_watch* w, const void* bytes, size_t size, const char* what) {
    if (w->kept_count == MAX_KEPT) {
        fprintf(stderr, "corvel-abi-host: more than %d records to keep\n", MAX_KEPT);
        exit(2);
    }
    byte* before = malloc(size);
    if (before == NULL) no_memory();
    memcpy(before, bytes, size);
    w->kept[w->kept_count].bytes = bytes;
    w->kept[w->kept_count].size = size;
    w->kept[w->kept_count].what = what;
    w->kept[w->kept_count].before = before;
    ++w->kept_count;
}

static void check_render_watch(render_watch* w, const byte* out, problems* p) {
    if (working_made - w->made != working_disposed - w->disposed) {
        problem(p, "%d working world(s) made, %d disposed", working_made - w->made,
                working_disposed - w->disposed);
    }
    for (int i = 0; i < w->kept_count; ++i) {
        if (memcmp(w->kept[i].bytes, w->kept[i].before, w->kept[i].size) != 0)
            problem(p, "the effect wrote into %s", w->kept[i].what);
        free(w->kept[i].before);
    }
    w->kept_count = 0;
    /* Renders write none of OutData's fields; nothing else may change in any case. */
    static const size_t fields[][2] = {{OUT_VERSION, OUT_VERSION + 4},
                                       {OUT_NUM_PARAMS, OUT_NUM_PARAMS + 4},
                                       {OUT_FLAGS, OUT_FLAGS + 4},
                                       {OUT_MESSAGE, OUT_MESSAGE + OUT_MESSAGE_SIZE},
                                       {OUT_FLAGS2, OUT_FLAGS2 + 4}};
    expect_changes_only_in(w->out, out, OUT_SIZE, fields, 5, "OutData", p);
}

static int32_t render_serial;
/* A new current time for each frame a host renders. */
static int32_t next_time(void) { return ++render_serial * TIME_STEP; }

/* Render (11) of `input` with the values of `c` at factor `f`, into a new world of the
 * input's size that the caller frees. */
static world_entry* render_command(const render_case* c, world_entry* input, const downsample* f,
                                   problems* p) {
    world_entry* output = make_world(input->format, input->width, input->height, c->output_padding, 0x6B, 0);
    if (output == NULL) no_memory();
    set_param_values(c, input);
    byte* params[PARAM_COUNT];
    for (int i = 0; i < PARAM_COUNT; ++i) params[i] = host_params[i];
    _Alignas(8) byte output_record[WORLD_SIZE];
    write_world_record(output_record, output, 1);

    _Alignas(8) byte out[OUT_SIZE];
    render_watch watch;
    watch_render(&watch, out);
    keep(&watch, input->block, input->block_size, "the input");
    keep(&watch, host_params, sizeof host_params, "the parameters");
    keep(&watch, output_record, WORLD_SIZE, "the output's world record");

    run_command(CMD_RENDER, out, params, output_record, NULL, f, next_time(), p);

    check_render_watch(&watch, out, p);
    if (!guards_intact(output)) problem(p, "the effect wrote outside the output's pixels");
    return output;
}

static void render_case_at(const depth_entry* depth, const render_case* c) {
    char check[96];
    snprintf(check, sizeof check, "render %s/%s", depth->name, c->name);
    problems p = {{0}, 0};
    world_entry* input = make_world(depth->format, FRAME_WIDTH, FRAME_HEIGHT, c->input_padding, 0, 0);
    if (input == NULL) no_memory();
    fill_frame(input, FRAME_WIDTH, FRAME_HEIGHT, &full_size);
    world_entry* output = render_command(c, input, &full_size, &p);
    if (strcmp(c->name, "copy") == 0 && !same_pixels(input, output))
        problem(&p, "the copy differs from the input");
    report_problems(check, &p);

    printf("digest %s/%s %016" PRIx64 "\n", depth->name, c->name, digest_rows(FNV_START, output));
    ++digests;
    free_world(input);
    free_world(output);
}

static void render_all(const char* cases_dir) {
    FILE* list = NULL;
    if (cases_dir != NULL) {
        char path[1024];
        snprintf(path, sizeof path, "%s/cases.txt", cases_dir);
        list = fopen(path, "w");
        report(list != NULL, "write-cases", "cannot create the list of renders");
    }
    for (size_t d = 0; d < sizeof depths / sizeof depths[0]; ++d) {
        if (list != NULL) {
            world_entry* frame = make_world(depths[d].format, FRAME_WIDTH, FRAME_HEIGHT, 0, 0, 0);
            if (frame == NULL) no_memory();
            fill_frame(frame, FRAME_WIDTH, FRAME_HEIGHT, &full_size);
            if (!write_frame_file(cases_dir, &depths[d], frame))
                report(0, "write-cases", "cannot write a frame");
            free_world(frame);
        }
        for (int i = 0; i < CASE_COUNT; ++i) {
            if (list != NULL) write_case_line(list, &depths[d], &cases[i]);
            render_case_at(&depths[d], &cases[i]);
        }
    }
    if (list != NULL && fclose(list) != 0) report(0, "write-cases", "cannot write the list of renders");
}

/* ---- smart renders ---- */

static const downsample factors[] = {
    {"1:1", 1, 1, 1, 1},
    {"1:2", 1, 2, 1, 2},
    {"1:3", 1, 3, 1, 3},
    {"1:3x1:2", 1, 3, 1, 2},
    {"1:0", 1, 0, 1, 0}, /* a zero denominator: full size */
};
enum { FACTOR_COUNT = sizeof factors / sizeof factors[0] };

static int pre_render_data_given, pre_render_data_deleted;

/* What a smart pre-render answered. */
typedef struct {
    int32_t status;
    rect result;
    void* data;
    delete_fn delete_data;
} pre_render_answer;

static void note_rect(problems* p, const char* what, rect r) {
    problem(p, "%s (%d,%d)-(%d,%d)", what, (int)r.left, (int)r.top, (int)r.right, (int)r.bottom);
}

/* Smart pre-render of `request` at the depth and factor given. `pre_in` receives the input
 * record the host built, whose request smart render repeats. */
static void smart_pre_render(const depth_entry* depth, const downsample* f, int32_t time, rect request,
                             int32_t field, byte* pre_in, pre_render_answer* a, problems* p) {
    memset(pre_in, 0, PRE_IN_SIZE);
    put_rect(pre_in, PRE_IN_REQUEST + REQUEST_RECT, request);
    put32(pre_in, PRE_IN_REQUEST + REQUEST_FIELD, (uint32_t)field);
    put32(pre_in, PRE_IN_REQUEST + REQUEST_CHANNELS, CHANNELS_ALL);
    put16(pre_in, PRE_IN_BIT_DEPTH, (uint16_t)depth->bits);

    /* The rectangles and the reserved bytes hold a pattern, so a rectangle left unwritten or
     * a stray write shows; solid, flags and the data and its delete function start at zero,
     * which the effect may leave. */
    _Alignas(8) byte pre_out[PRE_OUT_SIZE];
    byte pre_out_before[PRE_OUT_SIZE];
    fill_pattern(pre_out, PRE_OUT_SIZE);
    pre_out[PRE_OUT_SOLID] = 0;
    put16(pre_out, PRE_OUT_FLAGS, 0);
    memset(pre_out + PRE_OUT_DATA, 0, PRE_OUT_SIZE - PRE_OUT_DATA);
    memcpy(pre_out_before, pre_out, PRE_OUT_SIZE);

    _Alignas(8) byte extra[PRE_EXTRA_SIZE];
    put_ptr(extra, PRE_EXTRA_INPUT, pre_in);
    put_ptr(extra, PRE_EXTRA_OUTPUT, pre_out);
    put_ptr(extra, PRE_EXTRA_CALLBACKS, pre_render_callbacks);

    _Alignas(8) byte out[OUT_SIZE];
    render_watch watch;
    watch_render(&watch, out);
    keep(&watch, pre_in, PRE_IN_SIZE, "the pre-render input");
    keep(&watch, extra, PRE_EXTRA_SIZE, "the pre-render extra record");
    keep(&watch, pre_render_callbacks, sizeof pre_render_callbacks, "the pre-render callbacks");
    smart.field = field;
    smart.layer_count = 0;

    a->status = run_command(CMD_SMART_PRE_RENDER, out, NULL, NULL, extra, f, time, p);

    check_render_watch(&watch, out, p);
    static const size_t filled[][2] = {{PRE_OUT_RESULT, PRE_OUT_SOLID + 1},
                                       {PRE_OUT_FLAGS, PRE_OUT_FLAGS + 2},
                                       {PRE_OUT_DATA, PRE_OUT_SIZE}};
    expect_changes_only_in(pre_out_before, pre_out, PRE_OUT_SIZE, filled, 3, "pre-render output", p);

    a->result = get_rect(pre_out, PRE_OUT_RESULT);
    a->data = get_ptr(pre_out, PRE_OUT_DATA);
    const uint64_t delete_bits = get64(pre_out, PRE_OUT_DELETE);
    memcpy(&a->delete_data, &delete_bits, sizeof a->delete_data);
    if (a->data != NULL) ++pre_render_data_given;

    const rect wanted = rect_intersect(request, whole_layer());
    if (rect_empty(wanted) ? !rect_empty(a->result) : !rect_same(a->result, wanted)) {
        note_rect(p, "request", request);
        note_rect(p, "answered with the result rectangle", a->result);
    }
    const rect maximum = get_rect(pre_out, PRE_OUT_MAX_RESULT);
    if (!rect_same(maximum, whole_layer())) note_rect(p, "maximum result rectangle", maximum);
    if (pre_out[PRE_OUT_SOLID] != 0 || get16(pre_out, PRE_OUT_FLAGS) != 0)
        problem(p, "solid %d and flags %d, not 0", pre_out[PRE_OUT_SOLID], (int)get16(pre_out, PRE_OUT_FLAGS));
    if (a->data != NULL && a->delete_data == NULL) problem(p, "pre-render data without a delete function");
    if (a->status == ERR_NONE && !rect_empty(wanted) && smart.layer_count == 0)
        problem(p, "pre-render of a request that is not empty checked out no layer");
}

/* The host frees the pre-render data with the effect's function once it is done with it. */
static void delete_pre_render_data(pre_render_answer* a) {
    if (a->data != NULL && a->delete_data != NULL) {
        a->delete_data(a->data);
        ++pre_render_data_deleted;
    }
    a->data = NULL;
}

/* Smart render after the pre-render that answered `a` for the request in `pre_in`. Returns
 * the output world, the caller's to free, or null when the effect never checked it out. */
static world_entry* smart_render(const depth_entry* depth, const downsample* f, int32_t time,
                                 const byte* pre_in, const pre_render_answer* a, problems* p) {
    _Alignas(8) byte in[SMART_IN_SIZE];
    memset(in, 0, SMART_IN_SIZE);
    memcpy(in + SMART_IN_REQUEST, pre_in + PRE_IN_REQUEST, REQUEST_SIZE);
    put16(in, SMART_IN_BIT_DEPTH, (uint16_t)depth->bits);
    put_ptr(in, SMART_IN_PRE_RENDER_DATA, a->data);
    _Alignas(8) byte extra[SMART_EXTRA_SIZE];
    put_ptr(extra, SMART_EXTRA_INPUT, in);
    put_ptr(extra, SMART_EXTRA_CALLBACKS, smart_render_callbacks);

    _Alignas(8) byte out[OUT_SIZE];
    render_watch watch;
    watch_render(&watch, out);
    keep(&watch, in, SMART_IN_SIZE, "the smart-render input");
    keep(&watch, extra, SMART_EXTRA_SIZE, "the smart-render extra record");
    keep(&watch, smart_render_callbacks, sizeof smart_render_callbacks, "the smart-render callbacks");
    smart.output = NULL;
    smart.output_area = a->result;
    smart.output_checkouts = 0;
    smart.late_layers = 0;
    smart.layers_changed = 0;

    run_command(CMD_SMART_RENDER, out, NULL, NULL, extra, f, time, p);

    check_render_watch(&watch, out, p);
    for (int i = 0; i < smart.layer_count; ++i) {
        layer_checkout* c = &smart.layers[i];
        if (c->pixels == NULL) continue;
        if (!c->checked_in && !layer_intact(c)) ++smart.layers_changed;
        free_world(c->pixels);
        free(c->pixels_before);
        c->pixels = NULL;
    }
    if (smart.layers_changed != 0) problem(p, "the effect wrote into a checked-out layer or its world record");
    if (smart.late_layers != 0) problem(p, "layer pixels checked out after the output");
    world_entry* output = smart.output;
    if (output == NULL) {
        problem(p, "the output was never checked out");
    } else {
        if (!guards_intact(output)) problem(p, "the effect wrote outside the output's pixels");
        if (memcmp(smart.output_record, smart.output_record_before, WORLD_SIZE) != 0)
            problem(p, "the effect changed the output's world record");
    }
    smart.output = NULL;
    return output;
}

/* One request as a host with smart rendering makes it: `pre_renders` pre-renders, each
 * answer's data deleted, then smart render after the last unless its result is empty.
 * `hash` takes in the rectangles the effect asked of the layer and the output's pixels.
 * Returns the output (covering the request clipped to the layer), or null. */
static world_entry* smart_request(const depth_entry* depth, const downsample* f, rect request, int32_t field,
                                  int pre_renders, problems* p, uint64_t* hash) {
    const int32_t time = next_time();
    _Alignas(8) byte pre_in[PRE_IN_SIZE];
    pre_render_answer a = {0, {0, 0, 0, 0}, NULL, NULL};
    for (int i = 0; i < pre_renders; ++i) {
        delete_pre_render_data(&a);
        smart_pre_render(depth, f, time, request, field, pre_in, &a, p);
    }
    for (int i = 0; i < smart.layer_count; ++i) {
        byte asked[RECT_SIZE];
        put_rect(asked, 0, smart.layers[i].asked);
        *hash = fnv(*hash, asked, sizeof asked);
    }
    world_entry* output = NULL;
    const rect wanted = rect_intersect(request, whole_layer());
    if (a.status == ERR_NONE && !rect_empty(wanted) && rect_same(a.result, wanted)) {
        output = smart_render(depth, f, time, pre_in, &a, p);
        if (output != NULL) *hash = digest_rows(*hash, output);
    }
    delete_pre_render_data(&a);
    return output;
}

/* Requests, from a fixed seed so that every build and platform makes the same. */
static uint64_t random_state = 0x43C0A5E1D2B39F17ull;

static int32_t random_in(int32_t from, int32_t to) { /* from..to, both included */
    uint64_t z = (random_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return to <= from ? from : from + (int32_t)(z % (uint64_t)(to - from + 1));
}

enum { MAX_REQUESTS = 24 };

/* The whole layer, 1x1, along each edge, at each corner, partly or wholly outside the layer,
 * empty, and anywhere inside, on a width x height layer. */
static int make_requests(int32_t width, int32_t height, rect* r) {
    int n = 0;
    const int32_t w = width, h = height;
    r[n++] = (rect){0, 0, w, h};
    int32_t x = random_in(0, w - 1), y = random_in(0, h - 1);
    r[n++] = (rect){x, y, x + 1, y + 1};
    for (int edge = 0; edge < 4; ++edge) {
        const int32_t from = random_in(0, (edge < 2 ? w : h) - 1);
        const int32_t to = random_in(from + 1, edge < 2 ? w : h);
        const int32_t depth = random_in(1, (edge < 2 ? h : w) / 2);
        r[n++] = edge == 0 ? (rect){from, 0, to, depth}
                 : edge == 1 ? (rect){from, h - depth, to, h}
                 : edge == 2 ? (rect){0, from, depth, to}
                             : (rect){w - depth, from, w, to};
    }
    for (int corner = 0; corner < 4; ++corner) {
        const int32_t cw = random_in(1, w / 2), ch = random_in(1, h / 2);
        const int32_t left = corner & 1 ? w - cw : 0, top = corner & 2 ? h - ch : 0;
        r[n++] = (rect){left, top, left + cw, top + ch};
    }
    r[n++] = (rect){-random_in(1, 9), -random_in(1, 9), random_in(1, w), random_in(1, h)};
    r[n++] = (rect){random_in(0, w - 1), random_in(0, h - 1), w + random_in(1, 9), h + random_in(1, 9)};
    y = random_in(0, h - 1);
    r[n++] = (rect){-random_in(1, 9), y, w + random_in(1, 9), random_in(y + 1, h)};
    r[n++] = (rect){-5, -7, w + 6, h + 3};
    x = random_in(0, w - 1), y = random_in(0, h - 1);
    r[n++] = (rect){x, y, x, random_in(y + 1, h)};
    r[n++] = (rect){x, y, random_in(x + 1, w), y};
    r[n++] = (rect){w + random_in(0, 4), random_in(0, h - 1), w + random_in(5, 9), h};
    r[n++] = (rect){random_in(0, w - 1), -8, w, 0};
    for (int i = 0; i < 3; ++i) {
        x = random_in(0, w - 1), y = random_in(0, h - 1);
        r[n++] = (rect){x, y, random_in(x + 1, w), random_in(y + 1, h)};
    }
    return n;
}

/* The distance a slider gives at a factor: the scaled amount in whole pixels. */
static double whole_pixels(double slider, int32_t num, uint32_t den) {
    return (double)(int64_t)(slider * (double)num / (double)den);
}

/* True when every pixel of `part`, which covers `area` of the layer, equals the pixel there
 * of `whole`; otherwise the first that differs is noted. */
static int same_as_whole(const world_entry* part, rect area, const world_entry* whole, problems* p) {
    const size_t ps = (size_t)whole->pixel_size;
    for (int32_t y = 0; y < part->height; ++y) {
        const byte* a = row_of(part, y);
        const byte* b = row_of(whole, area.top + y) + (size_t)area.left * ps;
        for (int32_t x = 0; x < part->width; ++x) {
            if (memcmp(a + (size_t)x * ps, b + (size_t)x * ps, ps) == 0) continue;
            note_rect(p, "request", area);
            problem(p, "its pixel (%d,%d) differs from the whole-layer render", (int)(area.left + x),
                    (int)(area.top + y));
            return 0;
        }
    }
    return 1;
}

/* Every request of one depth, parameter setting and factor; the digest of the whole-layer
 * render, which must equal `expected` unless that is zero. */
static uint64_t smart_case_at(const depth_entry* depth, const render_case* c, const downsample* f,
                              uint64_t expected) {
    char check[128];
    snprintf(check, sizeof check, "smart %s/%s/%s", depth->name, c->name, f->name);
    problems p = {{0}, 0};
    world_entry* layer = make_world(depth->format, reduced_size(LAYER_WIDTH, f->x_num, f->x_den),
                                    reduced_size(LAYER_HEIGHT, f->y_num, f->y_den), 0, 0, 0);
    if (layer == NULL) no_memory();
    fill_frame(layer, LAYER_WIDTH, LAYER_HEIGHT, f);
    smart.layer = layer;
    smart.full_width = LAYER_WIDTH;
    smart.full_height = LAYER_HEIGHT;
    smart.input_padding = c->input_padding;
    smart.output_padding = c->output_padding;

    uint64_t hash = FNV_START, whole_digest = 0;
    set_param_values(c, NULL);
    world_entry* whole = smart_request(depth, f, whole_layer(), 0, 1, &p, &hash);
    if (whole == NULL) {
        problem(&p, "no whole-layer render");
    } else {
        whole_digest = digest_rows(FNV_START, whole);
        if (expected != 0 && whole_digest != expected) problem(&p, "the whole layer differs from the render at 1:1");
        world_entry* legacy = render_command(c, layer, f, &p);
        if (!same_pixels(legacy, whole)) problem(&p, "render (11) differs from the whole-layer smart render");
        free_world(legacy);
        if (f->x_den != 0 && f->x_num == f->y_num && f->x_den == f->y_den && (uint32_t)f->x_num != f->x_den) {
            render_case scaled = *c;
            scaled.blur = whole_pixels(c->blur, f->x_num, f->x_den);
            scaled.dilate = whole_pixels(c->dilate, f->x_num, f->x_den);
            scaled.feather = whole_pixels(c->feather, f->x_num, f->x_den);
            world_entry* reference = render_command(&scaled, layer, &full_size, &p);
            if (!same_pixels(reference, whole))
                problem(&p, "not the render at full size of the reduced picture with the distances scaled");
            free_world(reference);
        }

        set_param_values(c, NULL);
        rect requests[MAX_REQUESTS];
        const int count = make_requests(layer->width, layer->height, requests);
        for (int i = 0; i < count; ++i) {
            /* Now and then the host asks twice before it renders. */
            world_entry* part = smart_request(depth, f, requests[i], random_in(0, 2), 1 + (i % 4 == 1), &p, &hash);
            if (part == NULL) continue;
            same_as_whole(part, rect_intersect(requests[i], whole_layer()), whole, &p);
            free_world(part);
        }
        free_world(whole);
    }
    report_problems(check, &p);
    printf("digest smart/%s/%s/%s %016" PRIx64 "\n", depth->name, c->name, f->name, hash);
    ++digests;
    smart.layer = NULL;
    free_world(layer);
    return whole_digest;
}

static void smart_all(void) {
    for (size_t d = 0; d < sizeof depths / sizeof depths[0]; ++d) {
        for (int i = 0; i < CASE_COUNT; ++i) {
            uint64_t at_full_size = 0;
            for (int k = 0; k < FACTOR_COUNT; ++k) {
                const downsample* f = &factors[k];
                const int full = f->x_den == 0 || (f->x_den == (uint32_t)f->x_num && f->y_den == (uint32_t)f->y_num);
                const uint64_t digest = smart_case_at(&depths[d], &cases[i], f, full ? at_full_size : 0);
                if (full && at_full_size == 0) at_full_size = digest;
            }
        }
    }
}

/* ---- the editing host ---- */

typedef struct {
    const char* name;
    uint32_t format;
    uint32_t argb; /* the compositing host's format of the same depth */
    int reversed;  /* channels in memory blue, green, red, alpha */
} editing_format;

static const editing_format editing_formats[] = {
    {"argb", FORMAT_8, FORMAT_8, 0}, {"bgra", FORMAT_BGRA8, FORMAT_8, 1}, {"BGra", FORMAT_BGRA_FLOAT, FORMAT_FLOAT, 1}};

/* True when every pixel of `got` is the pixel of `want` (same size), channel for channel
 * or, reversed, with the four channels in reverse order. */
static int same_reordered(const world_entry* got, const world_entry* want, int reversed) {
    const size_t channel = (size_t)got->pixel_size / 4;
    for (int32_t y = 0; y < got->height; ++y) {
        const byte* a = row_of(got, y);
        const byte* b = row_of(want, y);
        for (int32_t x = 0; x < got->width; ++x)
            for (size_t k = 0; k < 4; ++k) {
                const size_t from = (size_t)x * (size_t)got->pixel_size;
                if (memcmp(a + from + (reversed ? 3 - k : k) * channel, b + from + k * channel, channel) != 0)
                    return 0;
            }
    }
    return 1;
}

/* Global set-up as the editing host sends it: the same record answer as the compositing
 * host's, and the formats registered through the pixel-format suite, float first. */
static void check_editing_global_setup(const uint32_t compositing_flags[2]) {
    problems p = {{0}, 0};
    _Alignas(8) byte out[OUT_SIZE];
    byte before[OUT_SIZE];
    fill_pattern(out, sizeof out);
    memcpy(before, out, sizeof out);
    registered_count = registration_calls = registration_cleared_first = 0;
    run_command(CMD_GLOBAL_SETUP, out, NULL, NULL, NULL, NULL, 0, &p);
    static const size_t written[][2] = {
        {OUT_VERSION, OUT_VERSION + 4}, {OUT_FLAGS, OUT_FLAGS + 4}, {OUT_FLAGS2, OUT_FLAGS2 + 4}};
    expect_changes_only_in(before, out, sizeof out, written, 3, "OutData", &p);
    if (get32(out, OUT_VERSION) != 0x00080601u || get32(out, OUT_FLAGS) != compositing_flags[0] ||
        get32(out, OUT_FLAGS2) != compositing_flags[1])
        problem(&p, "version or flags not those of the compositing host's global set-up");
    static const uint32_t wanted[] = {FORMAT_BGRA_FLOAT, FORMAT_BGRA8, FORMAT_8};
    int same = registered_count == 3 && registration_calls == 4 && registration_cleared_first;
    for (int i = 0; same && i < 3; ++i) same = registered_formats[i] == wanted[i];
    if (!same) {
        problem(&p, "%d formats registered in %d calls%s (first 0x%08x), not a clear and then BGRA float, BGRA "
                "8-bit and ARGB 8-bit", registered_count, registration_calls,
                registration_cleared_first ? "" : " without a clear first", (unsigned)registered_formats[0]);
    }
    report_problems("editing global-setup", &p);
}

/* One render (11) in the editing host of the frame in `f`'s format with the values of `c`,
 * at factor `factor`, or of one field of it (half the rows, rowbytes doubled: the other
 * field's rows are the padding, guard bytes the effect must leave): bit for bit the
 * compositing host's render of the same frame, with the channels reversed for BGRA. */
static void editing_render(const char* variant, const editing_format* f, const render_case* c,
                           const downsample* factor, int field) {
    char check[160];
    snprintf(check, sizeof check, "editing/%s/%s/%s%s%s", variant, f->name, c->name, field ? "/field" : "",
             factor != &full_size ? "/1:2" : "");
    problems p = {{0}, 0};
    const int32_t width = reduced_size(FRAME_WIDTH, factor->x_num, factor->x_den);
    const int32_t height = reduced_size(FRAME_HEIGHT, factor->y_num, factor->y_den) / (field ? 2 : 1);
    const int32_t row_bytes = width * pixel_size_of(f->format);
    world_entry* input =
        make_world(f->format, width, height, field ? row_bytes : c->input_padding, 0, 0);
    world_entry* reference_input = make_world(f->argb, width, height, 0, 0, 0);
    if (input == NULL || reference_input == NULL) no_memory();
    fill_frame(input, FRAME_WIDTH, FRAME_HEIGHT, factor);
    fill_frame(reference_input, FRAME_WIDTH, FRAME_HEIGHT, factor);
    render_case shape = *c;
    if (field) shape.output_padding = row_bytes;

    editing_host = 1;
    world_entry* output = render_command(&shape, input, factor, &p);
    editing_host = 0;
    world_entry* reference = render_command(c, reference_input, factor, &p);
    if (!same_reordered(output, reference, f->reversed))
        problem(&p, "not the compositing host's render of the frame%s", f->reversed ? " with the channels reversed" : "");
    report_problems(check, &p);
    printf("digest %s %016" PRIx64 "\n", check, digest_rows(FNV_START, output));
    ++digests;
    free_world(input);
    free_world(reference_input);
    free_world(output);
    free_world(reference);
}

static void editing_all(const uint32_t compositing_flags[2]) {
    static const downsample half = {"1:2", 1, 2, 1, 2};
    for (int offered = 1; offered >= 0; --offered) {
        const char* variant = offered ? "world-suites" : "no-world-suites";
        editing_world_suites = offered;
        const int refusals = editing_refusals;
        editing_host = 1;
        check_editing_global_setup(compositing_flags);
        editing_host = 0;
        for (size_t k = 0; k < sizeof editing_formats / sizeof editing_formats[0]; ++k) {
            for (int i = 0; i < CASE_COUNT; ++i) {
                editing_render(variant, &editing_formats[k], &cases[i], &full_size, 0);
                editing_render(variant, &editing_formats[k], &cases[i], &full_size, 1);
                editing_render(variant, &editing_formats[k], &cases[i], &half, 0);
            }
        }
        /* Without the world suites the effect asked for them, was refused and went on. */
        if (!offered)
            report(editing_refusals > refusals, "editing without world suites",
                   "the effect never asked for \"PF World Suite\"");
    }
    editing_world_suites = 1;
}

/* ---- loading ---- */

static void* library;

static int load_library(const char* path, char* error, size_t size) {
#if defined(_WIN32)
    library = (void*)LoadLibraryA(path);
    if (library == NULL)
        snprintf(error, size, "LoadLibrary failed, error %lu", (unsigned long)GetLastError());
#else
    library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) snprintf(error, size, "%s", dlerror());
#endif
    return library != NULL;
}

/* The export as a function pointer of any type; the caller copies it into its own. */
static any_fn find_export(const char* name) {
    any_fn f = NULL;
#if defined(_WIN32)
    FARPROC p = GetProcAddress((HMODULE)library, name);
    memcpy(&f, &p, sizeof f);
#else
    void* p = dlsym(library, name);
    memcpy(&f, &p, sizeof f);
#endif
    return f;
}

#if defined(_WIN32)
/* The PiPL resource (type "PIPL", id 16000, US English): 16-bit 1, 32-bit 0, a 32-bit count
 * of properties, then each property: vendor and key (four-character codes stored as
 * little-endian integers whose most significant byte is the first character), a 32-bit id,
 * the 32-bit data length and the data, padded with zero bytes to a multiple of four. The
 * host refuses an effect whose PiPL flags are not those of global set-up. */
static void check_pipl_flags(const uint32_t flags[2]) {
    problems p = {{0}, 0};
    HMODULE module = (HMODULE)library;
    HRSRC found = FindResourceExA(module, "PIPL", MAKEINTRESOURCEA(16000), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    HGLOBAL loaded = found != NULL ? LoadResource(module, found) : NULL;
    const byte* pipl = loaded != NULL ? LockResource(loaded) : NULL;
    const size_t size = pipl != NULL ? SizeofResource(module, found) : 0;
    static const char* const keys[2] = {"eGLO", "eGL2"};
    int seen[2] = {0, 0};
    if (size < 10) {
        problem(&p, "no PIPL resource 16000 in US English");
    } else {
        const uint32_t count = get32(pipl, 6);
        size_t at = 10;
        for (uint32_t i = 0; i < count && at + 16 <= size; ++i) {
            const uint32_t key = get32(pipl, at + 4), length = get32(pipl, at + 12);
            if (length > size - at - 16) break;
            for (int k = 0; k < 2; ++k) {
                const byte* name = (const byte*)keys[k];
                if (key != ((uint32_t)name[0] << 24 | (uint32_t)name[1] << 16 | (uint32_t)name[2] << 8 | name[3]))
                    continue;
                ++seen[k];
                const uint32_t value = length == 4 ? get32(pipl, at + 16) : 0;
                if (length != 4 || value != flags[k])
                    problem(&p, "'%s' 0x%08x (length %u), global set-up 0x%08x", keys[k], (unsigned)value,
                            (unsigned)length, (unsigned)flags[k]);
            }
            at += 16 + (length + 3) / 4 * 4;
        }
        for (int k = 0; k < 2; ++k)
            if (seen[k] != 1) problem(&p, "'%s' found %d times", keys[k], seen[k]);
    }
    report_problems("pipl-flags", &p);
}
#endif

int main(int argc, char** argv) {
    const char* cases_dir = NULL;
    if (argc == 4 && strcmp(argv[2], "--write-cases") == 0) {
        cases_dir = argv[3];
    } else if (argc != 2) {
        fprintf(stderr, "usage: corvel-abi-host <effect library> [--write-cases DIR]\n");
        return 2;
    }
    build_tables();

    char error[256] = "";
    if (!load_library(argv[1], error, sizeof error)) {
        report(0, "load", error);
    } else {
        report(1, "load", "");
        const any_fn main_export = find_export("EffectMain");
        const any_fn registration_export = find_export("PluginDataEntryFunction2");
        report(main_export != NULL && registration_export != NULL, "exports",
               "EffectMain or PluginDataEntryFunction2 missing");
        if (main_export != NULL && registration_export != NULL) {
            registration_fn entry;
            memcpy(&entry, &registration_export, sizeof entry);
            memcpy(&effect_main, &main_export, sizeof effect_main);
            check_registration(entry);
            uint32_t flags[2];
            check_global_setup(flags);
#if defined(_WIN32)
            check_pipl_flags(flags);
#endif
            check_params_setup();
            check_about();
            if (add_param_calls == DECLARED_PARAMS) {
                render_all(cases_dir);
                smart_all();
                editing_all(flags);
            } else {
                report(0, "renders", "skipped: parameter set-up did not declare the parameters");
            }

            problems p = {{0}, 0};
            for (int i = 0; i < MAX_WORLDS; ++i)
                if (worlds[i].alive)
                    problem(&p, "a world of %dx%d still alive", (int)worlds[i].width, (int)worlds[i].height);
            if (working_made != working_disposed)
                problem(&p, "%d working worlds made, %d disposed", working_made, working_disposed);
            if (pre_render_data_given != pre_render_data_deleted) {
                problem(&p, "pre-render data handed over %d times, deleted %d times", pre_render_data_given,
                        pre_render_data_deleted);
            }
            for (int i = 0; i < SUITE_COUNT; ++i) {
                if (suites[i].acquired != suites[i].released) {
                    problem(&p, "\"%s\" %d acquired %d times, released %d times", suites[i].name,
                            (int)suites[i].version, suites[i].acquired, suites[i].released);
                }
            }
            report_problems("leaks", &p);
            /* The renders went through generic iteration on several threads, so the digests
             * above are those of the effect's bands spread over the host's threads. */
            report(generic_calls > 0, "generic-iteration", "the effect never called generic iteration");
        }
    }
    printf("summary checks=%d failures=%d digests=%d\n", checks, failures, digests);
    fflush(stdout);
    return failures == 0 ? 0 : 1;
}
