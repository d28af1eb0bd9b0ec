// Traps in the slots of the host's tables that the effect must never call: each reports the
// table and slot and ends the program.
#pragma once

#include <cstddef>
#include <utility>

#include "corvel/host/host_api.h"

namespace corvel::standalone::detail {

// The tables a trap can sit in, for its message.
enum TrapTable : int { kTrapInteract, kTrapBasic, kTrapAnsi, kTrapTransform, kTrapIterate8, kTrapIterate16,
                       kTrapIterateFloat, kTrapPreRender, kTrapUtility, kTrapPixelFormat };

// The real host keeps other functions in these slots: an effect that calls one would do
// something else entirely there, so the call is a fault in the effect, reported at once.
[[noreturn]] void forbiddenCall(int table, int slot) noexcept;

template <int Table, int Slot>
HostError trap() {
    forbiddenCall(Table, Slot);
}

// Fills `slots` (the slots first..first+N-1 of table Table) with their traps.
template <int Table, int First, std::size_t N, std::size_t... I>
void fillTraps(HostUnusedFunc (&slots)[N], std::index_sequence<I...>) {
    ((slots[I] = &trap<Table, First + static_cast<int>(I)>), ...);
}

template <int Table, int First, std::size_t N>
void fillTraps(HostUnusedFunc (&slots)[N]) {
    fillTraps<Table, First>(slots, std::make_index_sequence<N>{});
}

}  // namespace corvel::standalone::detail
