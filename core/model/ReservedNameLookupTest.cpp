// The name rule's lookup against the table as it is written: the lookup searches copies
// of it sorted when the program is compiled, so an entry the sort or the search misplaces
// would be accepted, or refused for another entry's reason.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/EnvironmentVariableName.h"
#include "core/model/testing/ReservedTable.h"

namespace hushwarden {
namespace {

using testing::kReservedTable;
using testing::ReservedTableEntry;

// The table read line by line, first match wins: what the lookup must answer.
NameReservation byReadingTheTable(std::string_view name) {
    for (const ReservedTableEntry& entry : kReservedTable) {
        if (entry.accepted) continue;
        const std::string_view pattern = entry.pattern;
        const bool matches = pattern.ends_with('*')     ? name.starts_with(pattern.substr(0, pattern.size() - 1))
                             : pattern.starts_with('*') ? name.ends_with(pattern.substr(1))
                                                        : name == pattern;
        if (matches) return entry.kind;
    }
    return NameReservation::none;
}

// Each entry, and the names beside it in byte order (one character more or less, the first
// letter's other case), which only their own entries may refuse.
TEST(ReservedNameLookup, AnswersAsTheTableReadLineByLine) {
    std::set<std::string_view> exact;
    std::vector<std::string> probes;
    for (const ReservedTableEntry& entry : kReservedTable) {
        std::string name(entry.pattern);
        if (name.ends_with('*')) name = name.substr(0, name.size() - 1) + "X";
        if (name.starts_with('*')) name = "x" + name.substr(1);
        if (!entry.accepted) {
            if (name == entry.pattern) exact.insert(entry.pattern);
            EXPECT_EQ(ZshParameterNamePolicy::reservation(name), entry.kind) << name;
        }
        probes.push_back(name);
        probes.push_back(name + "_");
        probes.push_back(name.substr(0, name.size() - 1));
        std::string otherCase = name;
        if (otherCase[0] != '_') otherCase[0] = static_cast<char>(otherCase[0] ^ 0x20);
        probes.push_back(otherCase);
    }
    for (const std::string& probe : probes) {
        EXPECT_EQ(ZshParameterNamePolicy::reservation(probe), byReadingTheTable(probe)) << probe;
        EXPECT_EQ(ZshParameterNamePolicy::reservedNames().contains(probe), exact.contains(probe)) << probe;
    }
    const ReservedNameList listed = ZshParameterNamePolicy::reservedNames();
    EXPECT_EQ(std::set<std::string_view>(listed.begin(), listed.end()), exact);
}

}  // namespace
}  // namespace hushwarden
