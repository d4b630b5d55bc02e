#pragma once

#include <string_view>

#include "core/model/EnvironmentVariableName.h"

namespace hushwarden::testing {

// The name rule's table as its tests read it: each entry with the reason it states, if
// any; `accepted` for a HUSHWARDEN_ACCEPTED entry, which refuses nothing.
struct ReservedTableEntry {
    NameReservation kind;
    std::string_view pattern;
    std::string_view because;
    bool accepted;
};

inline constexpr ReservedTableEntry kReservedTable[] = {
#define HUSHWARDEN_RESERVED(kind, name) {NameReservation::kind, name, "", false},
#define HUSHWARDEN_RESERVED_BECAUSE(kind, name, why) {NameReservation::kind, name, why, false},
#define HUSHWARDEN_ACCEPTED(name, why) {NameReservation::none, name, why, true},
#include "core/model/ReservedShellNames.inc"
#undef HUSHWARDEN_ACCEPTED
#undef HUSHWARDEN_RESERVED_BECAUSE
#undef HUSHWARDEN_RESERVED
};

// The reason NAME's own entry states, a refusal's or an acceptance's; empty where it
// states none or NAME has no entry of its own.
inline std::string_view statedReason(std::string_view name) {
    for (const ReservedTableEntry& entry : kReservedTable) {
        if (entry.pattern == name) return entry.because;
    }
    return {};
}

inline bool isAcceptedByEntry(std::string_view name) {
    for (const ReservedTableEntry& entry : kReservedTable) {
        if (entry.accepted && entry.pattern == name) return true;
    }
    return false;
}

}  // namespace hushwarden::testing
