// The name rule's table against the functions the zsh here ships, read without running
// them: every parameter a function reads as a global where its value can run (as a
// number, by eval or (e), as a command, through (P) or ~, as a prompt, or as a file
// sourced or written into) is refused unless its HUSHWARDEN_ACCEPTED entry says why not;
// every name in zsh's own style that a function reads at all is refused; an upper-case
// name read only as data is the user's. A later zsh whose functions read a new global
// fails here. The test prints what it read, for a reader to check: how many names, how
// many the table refuses for these reads alone, and every accepted one with its reason.
#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/model/EnvironmentVariableName.h"
#include "core/model/testing/ReservedTable.h"
#include "core/model/testing/ShippedFunctionReads.h"
#include "tests/testkit/Processes.h"

namespace hushwarden {
namespace {

using testing::ReadWay;

constexpr const char* kZsh = "/usr/bin/zsh";

bool inZshStyle(std::string_view name) {
    return name.starts_with('_') || name.find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string_view::npos;
}

std::string waysOf(const std::map<ReadWay, std::string>& ways) {
    std::string text;
    for (const auto& [way, file] : ways) text += (text.empty() ? "" : ", ") + std::string(testing::wayName(way)) + " in " + file;
    return text;
}

bool runs(const std::map<ReadWay, std::string>& ways) {
    return std::any_of(ways.begin(), ways.end(), [](const auto& way) { return way.first != ReadWay::data; });
}

class ZshFunctionReads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        struct stat info {};
        if (::stat(kZsh, &info) != 0) return;
        reads_ = new testing::FunctionReads(testing::readShippedFunctions(testing::commandOutput(
            std::string("env -i PATH=/usr/bin:/bin ") + kZsh + " -f '" + HUSHWARDEN_ZSH_FUNCTION_TOKENIZER + "' </dev/null")));
    }
    static void TearDownTestSuite() {
        delete reads_;
        reads_ = nullptr;
    }
    void SetUp() override {
        if (reads_ == nullptr) GTEST_SKIP() << "zsh is not installed";
    }
    static const testing::FunctionReads& reads() { return *reads_; }

private:
    static inline testing::FunctionReads* reads_ = nullptr;
};

// What any zsh 5 ships and the reading must find, or it read nothing.
TEST_F(ZshFunctionReads, FindsWhatTheCompletionSystemAndTheWidgetsRun) {
    for (const auto& [name, way] : std::multimap<std::string, ReadWay>{{"debug_fd", ReadWay::number},
                                                                       {"_sort_tags", ReadWay::command},
                                                                       {"__savecursor", ReadWay::number},
                                                                       {"_comp_setup", ReadWay::eval},
                                                                       {"_read_comp", ReadWay::eval},
                                                                       {"PAGER", ReadWay::command},
                                                                       {"PAGER", ReadWay::eval},
                                                                       {"incarg", ReadWay::number},
                                                                       {"_replace_string_rep", ReadWay::eval},
                                                                       {"TCP_LOG", ReadWay::written},
                                                                       {"PGHOST", ReadWay::data},
                                                                       {"DJANGO_SETTINGS_MODULE", ReadWay::data}}) {
        const auto found = reads().find(name);
        EXPECT_TRUE(found != reads().end() && found->second.contains(way)) << name << " " << testing::wayName(way);
    }
    EXPECT_TRUE(reads().contains("__searching"));
    EXPECT_TRUE(reads().contains("zsh_mime_handlers"));
    EXPECT_TRUE(reads().contains("compstate"));
}

TEST_F(ZshFunctionReads, EveryGlobalThatCanRunOrIsZshsOwnIsRefusedOrAcceptedForAStatedReason) {
    std::size_t refused = 0, refusedForTheseReadsAlone = 0, runsAndRefused = 0;
    std::map<std::string, std::string> accepted;
    for (const auto& [name, ways] : reads()) {
        const NameReservation reservation = ZshParameterNamePolicy::reservation(name);
        const bool acceptedByEntry = testing::isAcceptedByEntry(name);
        EXPECT_FALSE(acceptedByEntry && reservation != NameReservation::none) << name << " is both refused and accepted";
        if (reservation != NameReservation::none) {
            ++refused;
            if (runs(ways)) ++runsAndRefused;
            if (testing::statedReason(name).empty() &&
                (reservation == NameReservation::code || reservation == NameReservation::setting)) {
                ++refusedForTheseReadsAlone;
            }
            continue;
        }
        if (acceptedByEntry) {
            accepted[name] = std::string(testing::statedReason(name)) + " (" + waysOf(ways) + ")";
            continue;
        }
        EXPECT_FALSE(runs(ways)) << name << " is read where its value can run (" << waysOf(ways)
                                 << ") and is neither refused nor accepted for a stated reason";
        EXPECT_FALSE(inZshStyle(name)) << name << " is zsh's own style, read by " << waysOf(ways)
                                       << ", and is neither refused nor accepted for a stated reason";
        if (!runs(ways) && !inZshStyle(name)) accepted[name] = "read only as data (" + waysOf(ways) + ")";
    }
    std::cout << "The functions zsh ships read " << reads().size() << " parameters as globals; the table refuses "
              << refused << " of them (" << runsAndRefused << " read where the value can run), "
              << refusedForTheseReadsAlone << " for these reads alone, and accepts " << accepted.size() << ":\n";
    for (const auto& [name, why] : accepted) std::cout << "  " << name << ": " << why << "\n";
}

// An acceptance is for a name the functions read where it could run, and nothing else.
TEST_F(ZshFunctionReads, EveryAcceptanceAnswersARead) {
    for (const testing::ReservedTableEntry& entry : testing::kReservedTable) {
        if (!entry.accepted) continue;
        const auto found = reads().find(std::string(entry.pattern));
        EXPECT_TRUE(found != reads().end() && runs(found->second))
            << entry.pattern << " is accepted for a reason, yet no function reads it where it could run";
    }
}

// A refusal as zsh's setting with no reason stated stands on a function's read of it.
TEST_F(ZshFunctionReads, EverySettingWithoutAStatedReasonIsReadByAFunction) {
    for (const testing::ReservedTableEntry& entry : testing::kReservedTable) {
        if (entry.accepted || entry.kind != NameReservation::setting || !entry.because.empty()) continue;
        EXPECT_TRUE(reads().contains(std::string(entry.pattern)))
            << entry.pattern << " is refused as a setting, yet no function reads it and no reason is stated";
    }
}

}  // namespace
}  // namespace hushwarden
