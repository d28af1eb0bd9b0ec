/* corvel-abi-host: loads the effect library by path and drives it the way the host
 * application does, knowing nothing of this project's sources. Every record is a byte
 * buffer of the host's size whose fields are read and written at the host's byte offsets;
 * every function table is an array of 8-byte slots. It checks what the effect writes into
 * the host's records at registration, global set-up, parameter set-up and about, renders a
 * test frame of its own at 8-bit, 16-bit and float for a few parameter settings, and
 * prints one digest per output.
 *
 *   corvel-abi-host <effect library> [--write-cases DIR]
 *
 * Output: "ok <check>" and "FAIL <check>: <why>" lines, "digest <depth>/<case> <hex>"
 * lines (FNV-1a 64 over every row's pixel bytes, row padding excluded) and a last line
 * "summary checks=<n> failures=<n> digests=<n>". Exit status 0 only when every check
 * passed. Every slot of a function table the effect has no business calling holds a trap:
 * a call to one prints the table and slot and ends the run with status 3.
 *
 * --write-cases DIR also writes each depth's input frame (packed rows, DIR/frame-<depth>.bin)
 * and one line per render (DIR/cases.txt), so another host can render the same frames with
 * the same settings and compare digests. */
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
#endif

typedef unsigned char byte;
typedef void (*any_fn)(void);

/* The function tables are written as 8-byte slots and put_fn copies exactly eight bytes out of a
   function pointer, so a build with pointers of another size has to stop here instead of laying
   out wrong records. */
_Static_assert(sizeof(void*) == 8 && sizeof(any_fn) == 8, "the host's records hold 8-byte pointers");

/* ---- the host's records: sizes and byte offsets ---- */

enum {
    IN_SIZE = 408,
    IN_CALLBACKS = 0, /* 22 slots */
    IN_CALLBACK_SLOTS = 22,
    IN_SLOT_ADD_PARAM = 2,
    IN_EFFECT_REF = 184,
    IN_BASIC_SUITE = 384,
    /* The numerator sits at this offset and the denominator four bytes further, so the x factor
       covers bytes 284 to 291 and the y factor starts right behind it at 292. */
    IN_DOWNSAMPLE_X = 284, /* int32 numerator, uint32 denominator */
    IN_DOWNSAMPLE_Y = 292,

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
    /* Four 32-bit edges in the order left, top, right, bottom. write_world_record fills the last
       two at +8 and +12 and leaves the first two zero. */
    WORLD_EXTENT_HINT = 44,
    WORLD_ASPECT = 88,
    WORLD_FLAG_DEEP = 1,
    WORLD_FLAG_WRITEABLE = 2,

    PARAM_SIZE = 176,
    PARAM_ID = 0,
    PARAM_TYPE = 12,
    PARAM_NAME = 16,
    PARAM_NAME_SIZE = 32,
    PARAM_FLAGS = 48,
    /* The slider, popup, checkbox and colour offsets that follow count from here, not from the
       start of the record: a slider's default is at byte 56 + 64 = 120. For the input layer the
       union holds a whole world record, and 56 + 120 = 176 fills PARAM_SIZE exactly. */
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
    /* The choice count and the default are 16-bit fields that share one 32-bit word, so they are
       read with get16. The value before them is 32 bits wide and the choices after them are a
       pointer. */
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

    ERR_NONE = 0,
    ERR_OUT_OF_MEMORY = 4,
    ERR_BAD_CALLBACK_PARAM = 516,

    NEW_WORLD_CLEAR = 1,
    NEW_WORLD_DEEP = 2
};

#define FORMAT_8 0x62677261u     /* "argb" */
#define FORMAT_16 0x36316561u    /* "ae16" */
#define FORMAT_FLOAT 0x32336561u /* "ae32" */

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

/* ---- bytes ---- */

static void put16(byte* b, size_t at, uint16_t v) {
    /* Multi-byte values go in lowest byte first, one byte at a time, so no offset has to be
       aligned. The effect reads the same fields natively, which agrees with this layout on a
       little-endian machine. */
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
    /* Runs from the highest byte down so that each shift makes room for the next lower one: bytes
       01 02 00 00 give 0x00000201, which is 513. */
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
    /* Standard C defines no conversion between function and object pointers, so the pointer's
       bytes are copied into an integer of the same size. The static assertion near the top
       guarantees that the sizes agree. */
    memcpy(&v, &f, sizeof v);
    put64(b, at, v);
}
static void put_f32(byte* b, size_t at, float f) {
    uint32_t v;
    /* Copying the bits keeps the exact float, including its sign and rounding, and avoids reading
       one type through a pointer to another. The other three floating-point helpers work the same
       way. */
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

/* The byte every record is pre-filled with at offset i, before the effect sees it. */
static byte pattern_byte(size_t i) { return (byte)(0x5B ^ (i * 29)); }
static void fill_pattern(byte* b, size_t size) {
    for (size_t i = 0; i < size; ++i) b[i] = pattern_byte(i);
}

/* ---- results ---- */

static int checks, failures, digests;

/* The reason is printed on failure only, so callers may pass it unconditionally, and a check that
   is known to pass can give an empty string. */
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
    /* Length of the text without its terminator. Zero means nothing went wrong, which is how
       report_problems decides that a check passed, so a fresh record has to start zeroed. */
    size_t used;
} problems;

static void problem(problems* p, const char* format, ...) {
    /* The separator needs two characters and a terminator. Once they no longer fit, further
       problems are dropped; the check fails anyway because used is already above zero. */
    if (p->used + 3 >= sizeof p->text) return;
    if (p->used > 0) {
        /* Three bytes are copied to include the terminator, but used grows by two, so the message
           that follows overwrites that terminator and the text stays one string. */
        memcpy(p->text + p->used, "; ", 3);
        p->used += 2;
    }
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(p->text + p->used, sizeof p->text - p->used, format, args);
    va_end(args);
    /* vsnprintf returns the length the full message would have had, which can be more than what
       was stored. Without the clamp on the next line, used could pass the end of the buffer and
       the next append would start outside it. */
    if (n > 0) p->used += (size_t)n;
    if (p->used >= sizeof p->text) p->used = sizeof p->text - 1;
}

static void report_problems(const char* check, const problems* p) { report(p->used == 0, check, p->text); }

/* A host call the effect made with arguments the host cannot accept. */
static int bad_calls;
/* Fails a check of its own at once, and also raises the count that run_command compares before and
   after a command. One bad call during a command therefore shows up twice: as "host-call" and in
   that command's check. */
static void bad_call(const char* what) {
    ++bad_calls;
    report(0, "host-call", what);
}

/* Bytes of `after` that differ from `before` outside the half-open ranges [from, to). */
static void expect_changes_only_in(const byte* before, const byte* after, size_t size,
                                   const size_t (*ranges)[2], int range_count, const char* record,
                                   problems* p) {
    /* Counts the unexpected differences so that four of them are spelled out at most. An effect
       that overwrites a whole record would otherwise fill the problem text with single bytes. */
    int reported = 0;
    for (size_t i = 0; i < size; ++i) {
        int allowed = 0;
        /* The end of a range is excluded: {96, 100} allows bytes 96, 97, 98 and 99. A byte that
           was rewritten with the value it already had counts as unchanged. */
        for (int r = 0; r < range_count; ++r) allowed |= i >= ranges[r][0] && i < ranges[r][1];
        if (!allowed && before[i] != after[i] && reported++ < 4) {
            problem(p, "%s byte %u changed from 0x%02x to 0x%02x", record, (unsigned)i, before[i], after[i]);
        }
    }
}

/* ---- traps: the slots the effect must never call ---- */

#define TRAP_COUNT 64
/* Indexed by trap number, as trap_slot is: fill_traps records here which table and slot each trap
   was placed in, and trap_hit looks them up to name the culprit. */
static const char* trap_table[TRAP_COUNT];
static int trap_slot[TRAP_COUNT];
static int traps_assigned;

/* Marked as not returning because the trap functions are declared to return an int32_t and have no
   return statement. The run ends here, so no summary line follows, and its absence also tells a
   script that the run was cut short. */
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
/* A function cannot tell through which slot it was called, so every slot gets a function of its
   own with its number built in. The two digits are base 8: trap_3_5 reports trap 3 * 8 + 5 = 29.
   The reference list below must keep the same order, since fill_traps uses a position in it as the
   trap number. */
TRAP8(0) TRAP8(1) TRAP8(2) TRAP8(3) TRAP8(4) TRAP8(5) TRAP8(6) TRAP8(7)
#define TRAP_REF8(h) \
    trap_##h##_0, trap_##h##_1, trap_##h##_2, trap_##h##_3, \
    trap_##h##_4, trap_##h##_5, trap_##h##_6, trap_##h##_7
static int32_t (*const trap_fns[TRAP_COUNT])(void) = {TRAP_REF8(0), TRAP_REF8(1), TRAP_REF8(2), TRAP_REF8(3),
                                                      TRAP_REF8(4), TRAP_REF8(5), TRAP_REF8(6), TRAP_REF8(7)};
/* clang-format on */

/* Puts a trap into every slot of `table` that is still all zero bytes. */
static void fill_traps(byte* table, int slots, const char* name) {
    for (int s = 0; s < slots; ++s) {
        /* A slot that already holds a function is kept, so the real functions have to be put into
           a table before this runs. It also relies on the tables being static and thus zeroed at
           start. */
        if (get64(table, (size_t)s * 8) != 0) continue;
        /* build_tables uses 58 of the 64 traps: 5 for the basic suite, 18 for ANSI, 6 for
           transform, 4 + 2 + 2 for the iterate suites and 21 for the interaction callbacks. A new
           table or a longer one with more than 6 open slots needs a larger TRAP_COUNT and more
           trap functions. */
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
    /* Owned by the entry and released by free_world. data points into it, just past the leading
       guard, and must not be passed to free. */
    byte* block; /* guard, rows, guard */
    size_t block_size;
    byte* data;
    int32_t width, height, rowbytes, pixel_size;
    uint32_t format;
    int working; /* made by the effect through a world suite */
    int alive;
} world_entry;

/* A fixed pool: an entry with alive zero is free for reuse. A render holds two entries for its
   input and output, which leaves 30 for working worlds that exist at the same time. */
static world_entry worlds[MAX_WORLDS];
/* Running totals over the whole run. render_case_at compares their growth across one render and
   main compares the final values. */
static int working_made, working_disposed;

static int pixel_size_of(uint32_t format) {
    /* Any format other than the 16-bit and float ones counts as four bytes per pixel, so callers
       have to reject unknown formats first, as new_world2 does. */
    return format == FORMAT_16 ? 8 : format == FORMAT_FLOAT ? 16 : 4;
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
    /* A working world of 37 x 29 at 8-bit has 37 * 4 = 148 pixel bytes and 172 bytes per row with
       its padding of 24. With both guards the block takes 128 + 172 * 29 = 5116 bytes. */
    const size_t rowbytes = row_pixels + (size_t)padding;
    const size_t size = 2 * GUARD_BYTES + rowbytes * (size_t)height;
    byte* block = malloc(size);
    if (block == NULL) return NULL;
    /* The whole block becomes guard bytes first and then the pixel part of each row is
       overwritten, so the row padding keeps the guard value and guards_intact can check it like
       the two ends. */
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
    /* Clearing the entry also clears alive, which returns the slot to make_world and stops
       find_world from matching it. */
    memset(w, 0, sizeof *w);
}

/* Steps by rowbytes, not by width times pixel size, so it lands correctly whatever the padding is. */
static byte* row_of(const world_entry* w, int32_t y) { return w->data + (size_t)y * (size_t)w->rowbytes; }

/* True while every guard byte (before, after and in each row's padding) is intact. */
static int guards_intact(const world_entry* w) {
    const size_t row_pixels = (size_t)w->width * (size_t)w->pixel_size;
    /* One index covers both ends: i counts forward from the start of the block and block_size - 1
       - i counts back from its last byte. */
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
    /* Fields that are not set below stay zero, among them the left and top of the extent, so the
       extent covers the full world. The aspect ratio is written as 1/1. Only the 16-bit format
       sets the deep flag, so the flags do not tell a float world from an 8-bit one. */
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
    /* Every path that returns null has already reported a bad call, so callers just return an
       error code without a report of their own. */
    char why[160];
    if (record == NULL) {
        snprintf(why, sizeof why, "%s: no world record", call);
        bad_call(why);
        return NULL;
    }
    /* The first-row address identifies the world. The size and rowbytes are compared afterwards,
       so a record the effect has altered gets its own message instead of being treated as unknown. */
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
/* The address of a private byte: unique and not null, and it is compared but not read through. The
   same value serves as the registration context, the reference in InData and the one expected back
   in callbacks. */
#define EFFECT_REF ((void*)&effect_ref_anchor)
/* Set by run_command just around the call into the effect and null otherwise, so iterate can
   refuse an InData pointer that does not belong to the running command. */
static const byte* current_in_data;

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
    /* An empty size is an error of the effect and not an empty world, so a caller that computes a
       zero width has to skip the request itself. */
    if (record == NULL || width <= 0 || height <= 0) {
        snprintf(why, sizeof why, "%s: size %dx%d or no record", call, (int)width, (int)height);
        bad_call(why);
        return ERR_BAD_CALLBACK_PARAM;
    }
    /* Not cleared: the pixels hold a pattern the effect must not rely on. */
    world_entry* w = make_world(format, width, height, WORKING_PADDING, clear ? 0 : 0xCD, 1);
    /* Running out of pool entries or memory is not the effect's mistake, so it gets an error code
       and no bad call, and working_made stays as it was. If the effect passes the error on, the
       command fails through its result. */
    if (w == NULL) return ERR_OUT_OF_MEMORY;
    ++working_made;
    write_world_record(record, w, 1);
    return ERR_NONE;
}

static int32_t new_world1(void* ref, int32_t width, int32_t height, int32_t flags, byte* record) {
    /* Flags 3, for example, ask for a cleared 16-bit world. This suite version has no way to ask
       for float; that takes version 2, which names the pixel format. */
    if ((flags & ~(NEW_WORLD_CLEAR | NEW_WORLD_DEEP)) != 0) {
        bad_call("\"PF World Suite\" 1 new world: unknown flags");
        return ERR_BAD_CALLBACK_PARAM;
    }
    return new_world(ref, width, height, (flags & NEW_WORLD_CLEAR) != 0,
                     (flags & NEW_WORLD_DEEP) ? FORMAT_16 : FORMAT_8, record,
                     "\"PF World Suite\" 1 new world");
}

static int32_t new_world2(void* ref, int32_t width, int32_t height, uint8_t clear, uint32_t format,
                          byte* record) {
    /* Checked before new_world because pixel_size_of would silently treat an unknown format as
       four bytes per pixel. */
    if (format != FORMAT_8 && format != FORMAT_16 && format != FORMAT_FLOAT) {
        bad_call("\"PF World Suite\" 2 new world: unknown pixel format");
        return ERR_BAD_CALLBACK_PARAM;
    }
    return new_world(ref, width, height, clear != 0, format, record, "\"PF World Suite\" 2 new world");
}

static int32_t dispose_world(void* ref, byte* record) {
    if (!check_ref(ref, "dispose world")) return ERR_BAD_CALLBACK_PARAM;
    world_entry* w = find_world(record, "dispose world");
    if (w == NULL) return ERR_BAD_CALLBACK_PARAM;
    /* The input and output frames belong to render_case_at, which frees them itself. Letting the
       effect dispose of one would lead to a second free there. */
    if (!w->working) {
        bad_call("dispose world: a world the effect did not make");
        return ERR_BAD_CALLBACK_PARAM;
    }
    /* Has to come before free_world, which releases the guard bytes. Damage is reported but the
       disposal still goes ahead, so the made and disposed totals are not thrown off by it. */
    if (!guards_intact(w)) bad_call("dispose world: the effect wrote outside the pixels of a working world");
    free_world(w);
    /* With the address gone from the record, a later use of it, including a second dispose, is
       reported as a world the host does not know. */
    put_ptr(record, WORLD_DATA, NULL);
    ++working_disposed;
    return ERR_NONE;
}

static int32_t pixel_format(const byte* record, uint32_t* format) {
    /* An unknown record is reported by find_world, while a null format pointer just gets the error
       code. This is how the effect can learn that a world is float, since the record's flags do
       not say so. */
    const world_entry* w = find_world(record, "pixel format");
    if (w == NULL || format == NULL) return ERR_BAD_CALLBACK_PARAM;
    *format = w->format;
    return ERR_NONE;
}

/* ---- "PF World Transform Suite" 1 ---- */

static int read_rect(const byte* rect, const world_entry* w, int32_t r[4]) {
    /* No rectangle means the whole world. Otherwise the record holds left, top, right, bottom as
       four 32-bit integers, with right and bottom excluded. */
    if (rect == NULL) {
        r[0] = 0, r[1] = 0, r[2] = w->width, r[3] = w->height;
        return 1;
    }
    for (int i = 0; i < 4; ++i) r[i] = geti32(rect, (size_t)i * 4);
    /* An empty rectangle, where left equals right or top equals bottom, is accepted, and the loops
       of copy_world and iterate then do nothing. An inverted one or one that leaves the world is
       refused. */
    return r[0] >= 0 && r[1] >= 0 && r[0] <= r[2] && r[1] <= r[3] && r[2] <= w->width && r[3] <= w->height;
}

static int32_t copy_world(void* ref, byte* src_record, byte* dst_record, const byte* src_rect,
                          const byte* dst_rect) {
    if (!check_ref(ref, "copy")) return ERR_BAD_CALLBACK_PARAM;
    const world_entry* src = find_world(src_record, "copy source");
    const world_entry* dst = find_world(dst_record, "copy destination");
    if (src == NULL || dst == NULL) return ERR_BAD_CALLBACK_PARAM;
    int32_t s[4], d[4];
    /* The order matters: the rectangles are compared only after both read_rect calls have
       succeeded. Their sizes must be equal because the copy does no scaling; their positions may
       differ. */
    if (src->format != dst->format || !read_rect(src_rect, src, s) || !read_rect(dst_rect, dst, d) ||
        s[2] - s[0] != d[2] - d[0] || s[3] - s[1] != d[3] - d[1]) {
        bad_call("copy: worlds or rectangles that do not match");
        return ERR_BAD_CALLBACK_PARAM;
    }
    /* The flag is taken from the record the effect passed. The input layer's record is written
       without it, so a copy into the input is refused here. */
    if ((geti32(dst_record, WORLD_FLAGS) & WORLD_FLAG_WRITEABLE) == 0) {
        bad_call("copy: into a world the host did not mark writeable");
        return ERR_BAD_CALLBACK_PARAM;
    }
    const size_t bytes = (size_t)(s[2] - s[0]) * (size_t)src->pixel_size;
    for (int32_t y = 0; y < s[3] - s[1]; ++y) {
        /* Each rectangle's left edge becomes a byte offset within its row. memmove is used because
           source and destination may be the same world, where the two pieces of a row can overlap. */
        memmove(row_of(dst, d[1] + y) + (size_t)d[0] * (size_t)dst->pixel_size,
                row_of(src, s[1] + y) + (size_t)s[0] * (size_t)src->pixel_size, bytes);
    }
    return ERR_NONE;
}

/* ---- the iterate suites ---- */

static int32_t iterate(uint32_t format, const char* call, const byte* in_data, byte* src_record,
                       const byte* area, void* refcon, pixel_fn fn, byte* dst_record) {
    /* The pointer itself is compared, so a copy of InData is refused, and so is any call made
       while no command is running, when current_in_data is null. */
    if (in_data == NULL || in_data != current_in_data) {
        bad_call("iterate: not the InData of the command in progress");
        return ERR_BAD_CALLBACK_PARAM;
    }
    if (!check_ref(get_ptr(in_data, IN_EFFECT_REF), call)) return ERR_BAD_CALLBACK_PARAM;
    const world_entry* src = find_world(src_record, call);
    const world_entry* dst = find_world(dst_record, call);
    if (src == NULL || dst == NULL || fn == NULL) return ERR_BAD_CALLBACK_PARAM;
    char why[160];
    if (src->format != format || dst->format != format) {
        snprintf(why, sizeof why, "%s: worlds of another pixel format", call);
        bad_call(why);
        return ERR_BAD_CALLBACK_PARAM;
    }
    if ((geti32(dst_record, WORLD_FLAGS) & WORLD_FLAG_WRITEABLE) == 0) {
        snprintf(why, sizeof why, "%s: into a world the host did not mark writeable", call);
        bad_call(why);
        return ERR_BAD_CALLBACK_PARAM;
    }
    int32_t r[4];
    /* The area is measured against the destination first and then its right and bottom against the
       source. The two worlds may differ in size as long as both contain the area; with no area
       given, that means the source must be at least as large as the destination. */
    if (!read_rect(area, dst, r) || r[2] > src->width || r[3] > src->height) {
        snprintf(why, sizeof why, "%s: an area outside the worlds", call);
        bad_call(why);
        return ERR_BAD_CALLBACK_PARAM;
    }
    /* Pixels are visited row by row on the calling thread, each with its own coordinates. The
       first callback that returns an error ends the iteration and that error goes back to the
       effect, leaving the remaining pixels unwritten. */
    for (int32_t y = r[1]; y < r[3]; ++y) {
        byte* in = row_of(src, y);
        byte* out = row_of(dst, y);
        for (int32_t x = r[0]; x < r[2]; ++x) {
            const size_t at = (size_t)x * (size_t)src->pixel_size;
            const int32_t err = fn(refcon, x, y, in + at, out + at);
            if (err != ERR_NONE) return err;
        }
    }
    return ERR_NONE;
}

/* The three iterate functions differ just in the pixel format they insist on and in the name used
   for messages. base and final are there because the slot's signature has them; this host ignores
   them. */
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

/* ---- "PF ANSI Suite" 1 ---- */

static int ansi_prints;

/* The host's message buffers are 256 bytes; the print never writes past them. */
static int ansi_print(char* buffer, const char* format, ...) {
    /* Counted before the arguments are checked, so a rejected print counts as well. check_about
       resets the counter and then expects exactly one. */
    ++ansi_prints;
    if (buffer == NULL || format == NULL) {
        bad_call("\"PF ANSI Suite\" 1 print: no buffer or format");
        return -1;
    }
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buffer, OUT_MESSAGE_SIZE, format, args);
    va_end(args);
    /* This is the length of the full text, so 256 or more tells the caller that the stored message
       was cut off. */
    return n;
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
/* The master copy of the interaction callbacks: run_command copies it to the start of every InData
   it hands out. */
static _Alignas(8) byte callbacks_block[IN_CALLBACK_SLOTS * 8];

typedef struct {
    const char* name;
    int32_t version;
    const byte* table;
    int held;     /* acquired minus released, in the command in progress */
    int acquired; /* over the whole run */
    int released;
} suite_entry;

/* Name and version together select a table. "PF World Suite" appears twice because the new-world
   functions of its two versions take different arguments. */
static suite_entry suites[] = {
    {"PF ANSI Suite", 1, ansi_table, 0, 0, 0},
    {"PF World Suite", 1, world1_table, 0, 0, 0},
    {"PF World Suite", 2, world2_table, 0, 0, 0},
    {"PF World Transform Suite", 1, transform_table, 0, 0, 0},
    {"PF Iterate8 Suite", 2, iterate8_table, 0, 0, 0},
    {"PF iterate16 Suite", 1, iterate16_table, 0, 0, 0},
    {"PF iterateFloat Suite", 1, iterate_float_table, 0, 0, 0},
};
enum { SUITE_COUNT = sizeof suites / sizeof suites[0] };

static suite_entry* find_suite(const char* name, int32_t version) {
    for (int i = 0; i < SUITE_COUNT; ++i)
        if (name != NULL && suites[i].version == version && strcmp(suites[i].name, name) == 0)
            return &suites[i];
    return NULL;
}

static int32_t acquire_suite(const char* name, int32_t version, const void** suite) {
    /* Cleared before anything can fail, so an effect that ignores the error finds a null table
       instead of a stale pointer. */
    if (suite != NULL) *suite = NULL;
    suite_entry* s = find_suite(name, version);
    char why[160];
    if (s == NULL || suite == NULL) {
        snprintf(why, sizeof why, "acquire of \"%s\" %d, a suite this host does not have",
                 name != NULL ? name : "(null)", (int)version);
        /* A suite missing from the list counts as a failure, even if the effect would cope without
           it. An effect that starts to use another suite needs an entry and a table here. */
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
    /* Refusing a release at zero keeps held from going negative, where it could cancel out a later
       acquire that was not released. */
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
/* Whole parameter records as the effect passed them, kept for two uses: check_param_record
   inspects them and every render starts from them. The popup choices and checkbox labels in them
   are still pointers to the effect's own text, so the library has to stay loaded for as long as
   they are used. */
static _Alignas(8) byte recorded[MAX_RECORDED][PARAM_SIZE];
static int add_param_calls;
static int add_param_foreign_ref;
static int32_t add_param_index[MAX_RECORDED];

static int32_t add_param(void* ref, int32_t index, const byte* def) {
    /* Counted here and reported once by check_params_setup, so a wrong reference on every addition
       gives one problem and not one per parameter. */
    if (ref != EFFECT_REF) ++add_param_foreign_ref;
    if (def == NULL) {
        bad_call("add parameter: no record");
        return ERR_BAD_CALLBACK_PARAM;
    }
    /* The count goes on past the 16 records that can be stored, so the check can name the true
       number of additions. Readers of recorded must therefore stop at the smaller of the two. */
    if (add_param_calls < MAX_RECORDED) {
        memcpy(recorded[add_param_calls], def, PARAM_SIZE);
        add_param_index[add_param_calls] = index;
    }
    ++add_param_calls;
    return ERR_NONE;
}

/* What the effect passed to the registration callback. Texts are copied because the pointers need
   not stay valid after the callback returns. */
typedef struct {
    int calls;
    int context_matched;
    char name[64], match_name[64], category[64], entry_point[64], support_url[64];
    int support_url_null;
    int32_t kind, api_major, api_minor, reserved_info;
} registration_record;
static registration_record registration;

static void copy_text(char* to, size_t size, const char* from) {
    /* Longer text is cut to 63 characters and still terminated. A null pointer becomes "(null)",
       so the comparisons in check_registration always have a string to work on. */
    snprintf(to, size, "%s", from != NULL ? from : "(null)");
}

static int32_t register_effect(void* context, const char* name, const char* match_name, const char* category,
                               const char* entry_point, int32_t kind, int32_t api_major, int32_t api_minor,
                               int32_t reserved_info, const char* support_url) {
    registration_record* r = &registration;
    /* If the effect registers more than once, the last call's values are the ones kept, and the
       count makes the check fail. */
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

/* Must run once, before the library is driven: a command run earlier would find null slots. In
   each table the real functions go in first and fill_traps then takes whatever is left. The two
   world suites get no traps because all their slots are real. */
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
    fill_traps(iterate8_table, 5, "\"PF Iterate8 Suite\" 2");
    put_fn(iterate16_table, 0, (any_fn)iterate16);
    fill_traps(iterate16_table, 3, "\"PF iterate16 Suite\" 1");
    put_fn(iterate_float_table, 0, (any_fn)iterate_float);
    fill_traps(iterate_float_table, 3, "\"PF iterateFloat Suite\" 1");
    /* Adding a parameter is the one interaction callback this host supports; the other 21 slots
       end the run. */
    put_fn(callbacks_block, IN_SLOT_ADD_PARAM * 8, (any_fn)add_param);
    fill_traps(callbacks_block, IN_CALLBACK_SLOTS, "InData's interaction callbacks");
}

/* ---- commands ---- */

static effect_main_fn effect_main;

/* Runs one command with a fresh InData: the callback block, the effect reference, the
 * basic suite and the downsample factors (1/1) at their offsets, every other byte a filler
 * the effect has no business reading. Afterwards InData must be unchanged and every suite acquired released. */
static int32_t run_command(int32_t command, byte* out_data, byte** params, byte* output, problems* p) {
    _Alignas(8) byte in[IN_SIZE];
    byte before[IN_SIZE];
    /* A field the effect wrongly reads comes out as 0xA5A5A5A5 or a meaningless pointer, which
       shows up far more readily than a zero would. */
    memset(in, 0xA5, sizeof in);
    memcpy(in + IN_CALLBACKS, callbacks_block, sizeof callbacks_block);
    put_ptr(in, IN_EFFECT_REF, EFFECT_REF);
    put_ptr(in, IN_BASIC_SUITE, basic_table);
    /* Full resolution: the effect scales its pixel amounts by these factors. */
    put32(in, IN_DOWNSAMPLE_X, 1);
    put32(in, IN_DOWNSAMPLE_X + 4, 1);
    put32(in, IN_DOWNSAMPLE_Y, 1);
    put32(in, IN_DOWNSAMPLE_Y + 4, 1);
    memcpy(before, in, sizeof in);

    const int bad_before = bad_calls;
    current_in_data = in;
    /* Flushed before entering the effect so that the results so far are not lost in the output
       buffer if the effect crashes. */
    fflush(stdout);
    const int32_t result = effect_main(command, in, out_data, params, output, NULL);
    current_in_data = NULL;

    if (memcmp(in, before, sizeof in) != 0) problem(p, "the effect wrote into InData");
    for (int i = 0; i < SUITE_COUNT; ++i) {
        if (suites[i].held != 0) {
            problem(p, "\"%s\" %d acquired %d more time(s) than released", suites[i].name,
                    (int)suites[i].version, suites[i].held);
            /* Reset so that the next command is not blamed for this one's leak. The run-wide
               acquired and released totals are left alone, so the final leak check still reports
               the difference. */
            suites[i].held = 0;
        }
    }
    /* Bad calls are already printed one by one; this makes the command's own check fail too, even
       when the effect swallowed the error and returned success. */
    if (bad_calls != bad_before) problem(p, "%d bad host call(s)", bad_calls - bad_before);
    if (result != ERR_NONE) problem(p, "result %d", (int)result);
    return result;
}

static void check_registration(registration_fn entry) {
    problems p = {{0}, 0};
    /* The host API pointer is null, so the effect has to register through the callback alone. The
       callback runs inside this call, and the recorded values are complete once it returns. */
    const int32_t result = entry(EFFECT_REF, register_effect, NULL, "Corvel ABI host", "1.0");
    const registration_record* r = &registration;
    if (result != ERR_NONE) problem(&p, "result %d", (int)result);
    /* If the callback was not used at all, the record is still zeroed, so the context and the
       texts are listed as wrong next to the count of 0. */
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

static void check_global_setup(void) {
    problems p = {{0}, 0};
    _Alignas(8) byte out[OUT_SIZE];
    byte before[OUT_SIZE];
    /* The pattern serves both halves of the check: stray writes show up as changed bytes, and a
       field the effect forgot to set still holds pattern bytes that do not match the expected
       word. */
    fill_pattern(out, sizeof out);
    memcpy(before, out, sizeof out);
    run_command(CMD_GLOBAL_SETUP, out, NULL, NULL, &p);
    static const size_t written[][2] = {
        {OUT_VERSION, OUT_VERSION + 4}, {OUT_FLAGS, OUT_FLAGS + 4}, {OUT_FLAGS2, OUT_FLAGS2 + 4}};
    expect_changes_only_in(before, out, sizeof out, written, 3, "OutData", &p);
    /* Compared as one whole word, so a change of the effect's version or of its flags has to be
       made here as well. */
    if (get32(out, OUT_VERSION) != 0x00080601u)
        problem(&p, "version word 0x%08x", (unsigned)get32(out, OUT_VERSION));
    if (get32(out, OUT_FLAGS) != 0x02000000u)
        problem(&p, "out flags 0x%08x", (unsigned)get32(out, OUT_FLAGS));
    if (get32(out, OUT_FLAGS2) != 0x08001480u)
        problem(&p, "out flags 2 0x%08x", (unsigned)get32(out, OUT_FLAGS2));
    report_problems("global-setup", &p);
}

/* The parameters the effect declares, in the order it adds them. */
typedef struct {
    int32_t type;
    const char* name;
    /* Checked twice for a slider: against the current value, a double, and against the default, a
       float. */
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
/* Ten positions for nine declared parameters, because position 0 is the input layer, which the
   effect does not add. The effect is expected to report 10 in OutData while making 9 add calls. */
enum { PARAM_COUNT = 10, DECLARED_PARAMS = sizeof expected_params / sizeof expected_params[0] };

static void check_text(problems* p, const char* what, const char* text, const char* expected) {
    /* The text may come straight from a pointer in a record, so null is handled before strcmp. It
       counts as different even where an empty string is expected. */
    if (text == NULL || strcmp(text, expected) != 0)
        problem(p, "%s '%s'", what, text != NULL ? text : "(null)");
}

/* One recorded record against what the effect declares, field by field at the offsets. */
static void check_param_record(int position, const byte* def) {
    /* Positions start at 1 because 0 is the input layer, so position 1, "Edge Blur", is the first
       entry of the table. */
    const expected_param* e = &expected_params[position - 1];
    const byte* u = def + PARAM_UNION;
    problems p = {{0}, 0};
    if (geti32(def, PARAM_ID) != position) problem(&p, "id %d", (int)geti32(def, PARAM_ID));
    if (geti32(def, PARAM_TYPE) != e->type) problem(&p, "type %d", (int)geti32(def, PARAM_TYPE));
    /* The terminator is looked for inside the 32-byte field first; without one, strcmp would read
       on into the fields behind the name. */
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
            /* Exact comparison is fine here, since 0, 50 and 100 have exact float representations,
               as does the default of 10. */
            if (get_f32(u, SLIDER_VALID_MIN) != 0.0f || get_f32(u, SLIDER_VALID_MAX) != 100.0f)
                problem(&p, "valid range %g..%g", get_f32(u, SLIDER_VALID_MIN), get_f32(u, SLIDER_VALID_MAX));
            if (get_f32(u, SLIDER_MIN) != 0.0f || get_f32(u, SLIDER_MAX) != 50.0f)
                problem(&p, "slider range %g..%g", get_f32(u, SLIDER_MIN), get_f32(u, SLIDER_MAX));
            if (get_f32(u, SLIDER_DEFAULT) != (float)e->slider_default)
                problem(&p, "default %g", get_f32(u, SLIDER_DEFAULT));
            if (get16(u, SLIDER_PRECISION) != 1)
                problem(&p, "precision %d", (int)(int16_t)get16(u, SLIDER_PRECISION));
            /* Compared by bits, so the tolerance must be exactly this float and not just a value
               that prints the same. */
            if (get32(u, SLIDER_CURVE_TOLERANCE) != 0x3D4CCCCDu)
                problem(&p, "curve tolerance bits 0x%08x", (unsigned)get32(u, SLIDER_CURVE_TOLERANCE));
            break;
        case TYPE_POPUP:
            /* Choices are numbered from 1, so value 1 is the first entry, "Both". The count of 3
               has to match the pieces between the bars in the expected text. */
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
        /* The start and end of a group have no values in the union, so the id, type, name and
           flags checked above are all there is. */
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
    run_command(CMD_PARAMS_SETUP, out, NULL, NULL, &p);
    static const size_t written[][2] = {{OUT_NUM_PARAMS, OUT_NUM_PARAMS + 4}};
    expect_changes_only_in(before, out, sizeof out, written, 1, "OutData", &p);
    /* When the effect writes no count, the pattern bytes are read as one and reported here. */
    if (geti32(out, OUT_NUM_PARAMS) != PARAM_COUNT)
        problem(&p, "parameter count %d", (int)geti32(out, OUT_NUM_PARAMS));
    if (add_param_calls != DECLARED_PARAMS) problem(&p, "%d parameters added", add_param_calls);
    if (add_param_foreign_ref != 0)
        problem(&p, "%d additions with a foreign effect reference", add_param_foreign_ref);
    /* An index of -1 asks for the parameter to be appended. Any other value could put it at
       another position than the one the renders rely on. */
    for (int i = 0; i < add_param_calls && i < MAX_RECORDED; ++i)
        if (add_param_index[i] != -1)
            problem(&p, "addition %d at index %d, not appended", i + 1, (int)add_param_index[i]);
    report_problems("params-setup", &p);
    /* Each parameter is its own check, printed after the summary of the set-up. The loop stops at
       the nine expected ones, since expected_params has no entry for more. */
    for (int i = 0; i < add_param_calls && i < DECLARED_PARAMS; ++i) check_param_record(i + 1, recorded[i]);
}

static void check_about(void) {
    problems p = {{0}, 0};
    _Alignas(8) byte out[OUT_SIZE];
    byte before[OUT_SIZE];
    fill_pattern(out, sizeof out);
    memcpy(before, out, sizeof out);
    ansi_prints = 0;
    run_command(CMD_ABOUT, out, NULL, NULL, &p);
    static const size_t written[][2] = {{OUT_MESSAGE, OUT_MESSAGE + OUT_MESSAGE_SIZE}};
    /* The whole 256-byte buffer may change, so bytes after the terminator are not examined;
       everything around the buffer must keep its pattern. */
    expect_changes_only_in(before, out, sizeof out, written, 1, "OutData", &p);
    const char* message = (const char*)out + OUT_MESSAGE;
    if (memchr(message, 0, OUT_MESSAGE_SIZE) == NULL) {
        problem(&p, "message not terminated within 256 bytes");
    } else {
        check_text(&p, "message", message,
                   "Corvel v1.0\rFast edge blur, dilate / erode and custom edge color.");
    }
    /* The message must be produced by one print through the suite. Text copied into the buffer by
       other means fails here even if it reads the same. */
    if (ansi_prints != 1) problem(&p, "%d prints through \"PF ANSI Suite\" 1", ansi_prints);
    report_problems("about", &p);
}

/* ---- renders ---- */

enum { FRAME_WIDTH = 37, FRAME_HEIGHT = 29 };

typedef struct {
    const char* name;
    uint32_t format;
} depth_entry;

static const depth_entry depths[] = {{"8bit", FORMAT_8}, {"16bit", FORMAT_16}, {"float", FORMAT_FLOAT}};

typedef struct {
    const char* name;
    double blur;
    int32_t direction; /* 1 both, 2 horizontal, 3 vertical */
    double dilate;
    int32_t invert, custom;
    byte color[4]; /* alpha, red, green, blue */
    double feather;
    /* Different paddings give input and output different row lengths: "blur-dilate-feather" at
       8-bit has rows of 148 + 16 = 164 bytes in and 148 + 48 = 196 out. An effect that steps both
       by one rowbytes is caught by the guard bytes or the digest. */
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
};
enum { CASE_COUNT = sizeof cases / sizeof cases[0] };

/* The test picture on a 0..255 scale: an opaque ellipse with a soft edge and a hole, two
 * stray pixels, colour ramps everywhere. Integer arithmetic only. */
static void frame_pixel(int32_t x, int32_t y, int argb[4]) {
    const int dx = x - FRAME_WIDTH / 2, dy = y - FRAME_HEIGHT / 2;
    const int d = dx * dx * 4 + dy * dy * 5;
    /* Alpha is full up to d = 500 and zero from d = 1520. At the centre, d = 0 gives 255 + 125 =
       380, clamped to 255; at the top middle, dy = -14 gives d = 980 and 255 - 120 = 135. The soft
       edge is thus cut by the frame's border, where a blur has to deal with missing neighbours. */
    int alpha = 255 - (d - 500) / 4;
    alpha = alpha < 0 ? 0 : alpha > 255 ? 255 : alpha;
    if (x >= 19 && x <= 21 && y >= 11 && y <= 14) alpha = 0;
    /* The formula gives 30 at this position and 4 at the next one, so both pixels stand out from
       the faint surroundings near two opposite corners. */
    if (x == 3 && y == 4) alpha = 255;
    if (x == 33 && y == 25) alpha = 90;
    argb[0] = alpha;
    /* The colours do not depend on alpha, so fully transparent pixels carry colour as well, and an
       effect that lets it bleed into visible pixels changes the digest. */
    argb[1] = (x * 7 + y * 3) % 256;
    argb[2] = (x * y + 40) % 256;
    argb[3] = (255 - ((x * 5) ^ (y * 9))) & 255;
}

/* 16-bit channels run 0..32768; the low bits carry detail the 8-bit frame lacks. */
static uint16_t to16(int v, int32_t x, int32_t y, int channel) {
    /* Zero stays exactly zero, so the detail bits cannot turn a transparent pixel into a faintly
       visible one. */
    if (v == 0) return 0;
    /* The added part runs from 0 to 127. An opaque 255 becomes 32640 plus that, so it lies between
       32640 and 32767 and stays just short of the full 32768; at x = 3, y = 4 in channel 0 it is
       32640 + 29 = 32669. */
    const int w = v * 128 + ((x * 3 + y * 5 + channel * 17) & 127);
    return (uint16_t)(w > 32768 ? 32768 : w);
}

/* Writes just the pixel bytes of each row, so the guard bytes in the padding stay intact. The
   picture depends on position and format alone, which keeps it identical for every case at a
   depth. */
static void fill_frame(const world_entry* w) {
    for (int32_t y = 0; y < w->height; ++y) {
        byte* row = row_of(w, y);
        for (int32_t x = 0; x < w->width; ++x) {
            int c[4];
            frame_pixel(x, y, c);
            byte* px = row + (size_t)x * (size_t)w->pixel_size;
            for (int k = 0; k < 4; ++k) {
                if (w->format == FORMAT_8) {
                    px[k] = (byte)c[k];
                } else if (w->format == FORMAT_16) {
                    put16(px, (size_t)k * 2, to16(c[k], x, y, k));
                } else {
                    float f = (float)c[k] / 255.0f;
                    /* Float layers carry values outside 0..1, which pass through unclamped. */
                    if (k == 1 && x % 9 == 4 && y % 7 == 2) f = 1.5f + (float)x / 64.0f;
                    /* Some blue values are negative and, by the line above, some reds exceed 1: at
                       x = 4, y = 2 red is 1.5 + 4/64 = 1.5625. Both constants are exact in binary,
                       so they survive a copy bit for bit. */
                    if (k == 3 && (x + y) % 11 == 5) f = -0.125f;
                    put_f32(px, (size_t)k * 4, f);
                }
            }
        }
    }
}

static uint64_t digest_world(const world_entry* w) {
    uint64_t hash = 0xcbf29ce484222325ull;
    const size_t bytes = (size_t)w->width * (size_t)w->pixel_size;
    for (int32_t y = 0; y < w->height; ++y) {
        const byte* row = row_of(w, y);
        for (size_t i = 0; i < bytes; ++i) {
            /* The xor comes before the multiplication; swapping them gives a different hash and
               breaks the comparison with digests from another host. */
            hash ^= row[i];
            hash *= 0x100000001b3ull;
        }
    }
    return hash;
}

/* Compares row by row because the paddings may differ. It takes the size from the first world, so
   both must have the same width, height and format. */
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
    /* The close is checked too because buffered data may be written only then. It stands first in
       the expression so that an earlier write error cannot skip it. */
    return fclose(f) == 0 && ok;
}

static void write_case_line(FILE* list, const depth_entry* depth, const render_case* c) {
    /* One line per render: depth, case, width, height, input and output padding, blur, direction,
       dilate, invert, custom, the colour as alpha, red, green, blue, feather and the frame file.
       Seventeen significant digits bring each double back exactly when it is read again. */
    fprintf(list, "%s %s %d %d %d %d %.17g %d %.17g %d %d %d %d %d %d %.17g frame-%s.bin\n", depth->name,
            c->name, FRAME_WIDTH, FRAME_HEIGHT, (int)c->input_padding, (int)c->output_padding, c->blur,
            (int)c->direction, c->dilate, (int)c->invert, (int)c->custom, c->color[0], c->color[1],
            c->color[2], c->color[3], c->feather, depth->name);
}

static void render_case_at(const depth_entry* depth, const render_case* c) {
    char check[96];
    snprintf(check, sizeof check, "render %s/%s", depth->name, c->name);
    problems p = {{0}, 0};
    world_entry* input = make_world(depth->format, FRAME_WIDTH, FRAME_HEIGHT, c->input_padding, 0, 0);
    /* The output starts with a fixed non-zero fill, so pixels the effect leaves unwritten do not
       pass for transparent black and the digest is still repeatable. */
    world_entry* output = make_world(depth->format, FRAME_WIDTH, FRAME_HEIGHT, c->output_padding, 0x6B, 0);
    if (input == NULL || output == NULL) {
        report(0, check, "no memory for the frames");
        exit(2);
    }
    fill_frame(input);
    /* The copy covers the whole block, guards and padding included, so one memcmp after the render
       finds a write anywhere in the input. */
    byte* input_before = malloc(input->block_size);
    if (input_before == NULL) exit(2);
    memcpy(input_before, input->block, input->block_size);

    /* Position 0: the input layer, its world record inside the union. The others: the
     * records the effect declared, with this case's values written in. */
    static _Alignas(8) byte records[PARAM_COUNT][PARAM_SIZE];
    static byte records_before[PARAM_COUNT][PARAM_SIZE];
    memset(records[0], 0, PARAM_SIZE);
    put32(records[0], PARAM_TYPE, TYPE_LAYER);
    /* Written without the writeable flag, so the host's copy and iterate functions refuse the
       input as a destination. Direct writes are caught by the comparison after the render. */
    write_world_record(records[0] + PARAM_UNION, input, 0);
    /* Shifted by one because recorded starts with the first declared parameter. This needs all
       nine to have been recorded, which main checks before it renders. */
    for (int i = 1; i < PARAM_COUNT; ++i) memcpy(records[i], recorded[i - 1], PARAM_SIZE);
    /* The indexes follow the order of expected_params: 1 blur, 2 direction, 3 dilate, 4 invert, 6
       custom colour switch, 7 colour, 8 feather. Positions 5 and 9 are the group's start and end
       and stay as declared. A parameter added or moved in the table has to be moved here as well. */
    put_f64(records[1] + PARAM_UNION, SLIDER_VALUE, c->blur);
    put32(records[2] + PARAM_UNION, POPUP_VALUE, (uint32_t)c->direction);
    put_f64(records[3] + PARAM_UNION, SLIDER_VALUE, c->dilate);
    put32(records[4] + PARAM_UNION, CHECKBOX_VALUE, (uint32_t)c->invert);
    put32(records[6] + PARAM_UNION, CHECKBOX_VALUE, (uint32_t)c->custom);
    memcpy(records[7] + PARAM_UNION + COLOR_VALUE, c->color, 4);
    put_f64(records[8] + PARAM_UNION, SLIDER_VALUE, c->feather);
    /* Taken after the case's values are in place, so that only what the effect itself changes is
       seen as a difference. */
    memcpy(records_before, records, sizeof records);
    byte* params[PARAM_COUNT];
    for (int i = 0; i < PARAM_COUNT; ++i) params[i] = records[i];

    _Alignas(8) byte output_record[WORLD_SIZE];
    byte output_record_before[WORLD_SIZE];
    write_world_record(output_record, output, 1);
    memcpy(output_record_before, output_record, WORLD_SIZE);
    _Alignas(8) byte out[OUT_SIZE];
    byte out_before[OUT_SIZE];
    fill_pattern(out, sizeof out);
    memcpy(out_before, out, sizeof out);

    /* The totals run over all renders, so the difference against these starting values belongs to
       this render alone and a leak is reported for the case that caused it. */
    const int made_before = working_made, disposed_before = working_disposed;
    run_command(CMD_RENDER, out, params, output_record, &p);

    if (working_made - made_before != working_disposed - disposed_before) {
        problem(&p, "%d working world(s) made, %d disposed", working_made - made_before,
                working_disposed - disposed_before);
    }
    if (!guards_intact(output)) problem(&p, "the effect wrote outside the output's pixels");
    if (memcmp(input->block, input_before, input->block_size) != 0)
        problem(&p, "the effect wrote into the input");
    if (memcmp(records, records_before, sizeof records) != 0)
        problem(&p, "the effect wrote into the parameters");
    if (memcmp(output_record, output_record_before, WORLD_SIZE) != 0)
        problem(&p, "the effect changed the output's world record");
    /* Render writes none of OutData's fields; nothing else may change in any case. */
    static const size_t fields[][2] = {{OUT_VERSION, OUT_VERSION + 4},
                                       {OUT_NUM_PARAMS, OUT_NUM_PARAMS + 4},
                                       {OUT_FLAGS, OUT_FLAGS + 4},
                                       {OUT_MESSAGE, OUT_MESSAGE + OUT_MESSAGE_SIZE},
                                       {OUT_FLAGS2, OUT_FLAGS2 + 4}};
    expect_changes_only_in(out_before, out, sizeof out, fields, 5, "OutData", &p);
    /* Both radii of this case are below 1, so the pixels must match the input exactly, in float
       too, where the values outside 0..1 have to come through unchanged. */
    if (strcmp(c->name, "copy") == 0 && !same_pixels(input, output))
        problem(&p, "the copy differs from the input");
    report_problems(check, &p);

    /* Printed even when the checks of this render failed, so a complete run has 3 depths times 6
       cases = 18 digests. */
    printf("digest %s/%s %016" PRIx64 "\n", depth->name, c->name, digest_world(output));
    ++digests;
    free(input_before);
    /* The effect may not keep pointers to these frames. Their pool entries are used again by the
       next render. */
    free_world(input);
    free_world(output);
}

static void render_all(const char* cases_dir) {
    FILE* list = NULL;
    if (cases_dir != NULL) {
        char path[1024];
        snprintf(path, sizeof path, "%s/cases.txt", cases_dir);
        list = fopen(path, "w");
        /* Counts as a check whether or not it passes. If the file cannot be created, the list
           stays null and the renders still run, just without writing frames or case lines. */
        report(list != NULL, "write-cases", "cannot create the list of renders");
    }
    for (size_t d = 0; d < sizeof depths / sizeof depths[0]; ++d) {
        if (list != NULL) {
            /* Made without padding, since the paddings are part of each case line and another host
               applies them itself. One frame per depth is enough because every case renders the
               same picture. */
            world_entry* frame = make_world(depths[d].format, FRAME_WIDTH, FRAME_HEIGHT, 0, 0, 0);
            if (frame == NULL) exit(2);
            fill_frame(frame);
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

/* ---- loading ---- */

static void* library;

/* Stores the handle in library, where find_export needs it. The library is not unloaded during the
   run, as the recorded parameters and the effect's entry point still refer to it. */
static int load_library(const char* path, char* error, size_t size) {
#if defined(_WIN32)
    library = (void*)LoadLibraryA(path);
    if (library == NULL)
        snprintf(error, size, "LoadLibrary failed, error %lu", (unsigned long)GetLastError());
#else
    /* All symbols are resolved at once, so a missing one is reported here as a load failure and
       not in the middle of a render. A name without a slash is looked for in the system's library
       search path, so a file in the current directory needs "./" in front. */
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
    /* dlsym returns a data pointer, so its bytes are copied as in put_fn. A missing export leaves
       a null pointer, which main tests for. */
    memcpy(&f, &p, sizeof f);
#endif
    return f;
}

int main(int argc, char** argv) {
    const char* cases_dir = NULL;
    /* The option is recognised after the library path and nowhere else; any other arrangement
       prints the usage and returns 2. */
    if (argc == 4 && strcmp(argv[2], "--write-cases") == 0) {
        cases_dir = argv[3];
    } else if (argc != 2) {
        fprintf(stderr, "usage: corvel-abi-host <effect library> [--write-cases DIR]\n");
        return 2;
    }
    build_tables();

    char error[256] = "";
    if (!load_library(argv[1], error, sizeof error)) {
        /* A library that cannot be loaded is a failed check like any other, so the summary line is
           still printed and the status is 1. */
        report(0, "load", error);
    } else {
        report(1, "load", "");
        const any_fn main_export = find_export("EffectMain");
        const any_fn registration_export = find_export("PluginDataEntryFunction2");
        report(main_export != NULL && registration_export != NULL, "exports",
               "EffectMain or PluginDataEntryFunction2 missing");
        if (main_export != NULL && registration_export != NULL) {
            registration_fn entry;
            /* From here on the pointer has the export's real type. It must be called through that
               type, because calling it as any_fn would pass no arguments. */
            memcpy(&entry, &registration_export, sizeof entry);
            memcpy(&effect_main, &main_export, sizeof effect_main);
            check_registration(entry);
            check_global_setup();
            /* Has to come before the renders, since they are built from the parameter records
               captured here. */
            check_params_setup();
            check_about();
            /* With fewer than nine records some positions would be empty, and with more the order
               would be in doubt, so the renders are reported as one failure instead. */
            if (add_param_calls == DECLARED_PARAMS) {
                render_all(cases_dir);
            } else {
                report(0, "renders", "skipped: parameter set-up did not declare the parameters");
            }

            problems p = {{0}, 0};
            /* The host frees its own frames after each render, so an entry still alive at this
               point is a working world the effect did not dispose of. */
            for (int i = 0; i < MAX_WORLDS; ++i)
                if (worlds[i].alive)
                    problem(&p, "a world of %dx%d still alive", (int)worlds[i].width, (int)worlds[i].height);
            if (working_made != working_disposed)
                problem(&p, "%d working worlds made, %d disposed", working_made, working_disposed);
            for (int i = 0; i < SUITE_COUNT; ++i) {
                if (suites[i].acquired != suites[i].released) {
                    problem(&p, "\"%s\" %d acquired %d times, released %d times", suites[i].name,
                            (int)suites[i].version, suites[i].acquired, suites[i].released);
                }
            }
            report_problems("leaks", &p);
        }
    }
    printf("summary checks=%d failures=%d digests=%d\n", checks, failures, digests);
    fflush(stdout);
    /* Status 1 means that at least one check failed. Status 2 stands for wrong usage, lack of
       memory or lack of traps, and 3 for a call to a trap. */
    return failures == 0 ? 0 : 1;
}
