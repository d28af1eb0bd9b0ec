/*
 * Ends the program when the effect calls a trapped slot, after naming the table and slot on
 * stderr.
 */
#include "traps.h"

#include <cstdio>
#include <cstdlib>

namespace corvel::standalone::detail {

// Indexed by TrapTable, so the order must match the enumerators: kTrapUtility is 8 and picks "the
// utility callbacks".
constexpr const char* kTrapTableNames[] = {
    "InData's interaction callbacks", "the basic suite", "\"PF ANSI Suite\" 1", "\"PF World Transform Suite\" 1",
    "\"PF Iterate8 Suite\" 2", "\"PF iterate16 Suite\" 1", "\"PF iterateFloat Suite\" 1",
    "the pre-render callbacks", "the utility callbacks", "\"PF Pixel Format Suite\" 1"};

[[noreturn]] void forbiddenCall(int table, int slot) noexcept {
    std::fprintf(stderr, "standalone host: the effect called slot %d of %s, which it must never use\n", slot,
                 kTrapTableNames[table]);
    std::fflush(stderr);
    std::abort();
}

}  // namespace corvel::standalone::detail
