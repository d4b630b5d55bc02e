// The name rule's table against the functions the zsh here ships, read without running
// them: every parameter a function reads as a global where its value can run (as a
// number, by eval or (e), as a command, through (P) or ~, as a prompt, or as a file
// sourced or written into) is refused, or each such read (its file and its way) is one
// that its HUSHWARDEN_ACCEPTED entry answers (testing/accepted-reads.txt); every name in
// zsh's own style that a function reads at all is refused; an upper-case name read only
// as data is the user's. A later zsh whose functions read a new global, or an accepted
// one in a new place, fails here. The reading itself is shown on small functions of each
// shape the completion system gives text in. The test prints what it read, for a reader
// to check: how many names, how many the table refuses, and every accepted one.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/EnvironmentVariableName.h"
#include "core/model/NameRefusalReason.h"
#include "core/model/testing/ReservedTable.h"
#include "core/model/testing/ShippedFunctionReads.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using testing::FunctionReads;
using testing::ReadWay;

constexpr const char* kZsh = "/usr/bin/zsh";

bool inZshStyle(std::string_view name) {
    return name.starts_with('_') || name.find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string_view::npos;
}

// Each way and the files that read so; only the first of those that read as data.
std::string waysOf(const std::map<ReadWay, std::set<std::string>>& ways) {
    std::string text;
    for (const auto& [way, files] : ways) {
        text += (text.empty() ? "" : "; ") + std::string(testing::wayName(way)) + " in ";
        if (way == ReadWay::data) {
            text += *files.begin();
            if (files.size() > 1) text += " and " + std::to_string(files.size() - 1) + " more";
            continue;
        }
        bool first = true;
        for (const std::string& file : files) text += (std::exchange(first, false) ? "" : ", ") + file;
    }
    return text;
}

std::string_view verdict(NameReservation reservation) {
    switch (reservation) {
        case NameReservation::none: return "accepted";
        case NameReservation::ours: return "refused as ours";
        case NameReservation::special: return "refused as special";
        case NameReservation::setting: return "refused as a setting";
        case NameReservation::code: return "refused as code";
    }
    return "?";
}

// NAME WAY FILE: the reads the acceptances answer.
using Read = std::tuple<std::string, std::string, std::string>;
std::set<Read> acceptedReads() {
    std::ifstream in(HUSHWARDEN_ACCEPTED_READS);
    std::set<Read> reads;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.starts_with('#')) continue;
        std::istringstream words(line);
        std::string name, way, file;
        words >> name >> way >> file;
        reads.emplace(name, way, file);
    }
    return reads;
}

// What the table gets wrong against READS, one sentence each.
std::vector<std::string> faults(const FunctionReads& reads, const std::set<Read>& judged) {
    std::vector<std::string> found;
    for (const auto& [name, ways] : reads) {
        const NameReservation reservation = ZshParameterNamePolicy::reservation(name);
        const bool acceptedByEntry = testing::isAcceptedByEntry(name);
        if (acceptedByEntry && reservation != NameReservation::none) found.push_back(name + " is both refused and accepted");
        if (reservation != NameReservation::none) continue;
        for (const auto& [way, files] : ways) {
            if (way == ReadWay::data) continue;
            for (const std::string& file : files) {
                if (acceptedByEntry && judged.contains({name, std::string(testing::wayName(way)), file})) continue;
                found.push_back(name + " is read where its value can run (" + std::string(testing::wayName(way)) +
                                " in " + file + ") and is neither refused nor accepted for that read");
            }
        }
        if (!acceptedByEntry && inZshStyle(name)) {
            found.push_back(name + " is zsh's own style, read by " + waysOf(ways) + ", and is not refused");
        }
    }
    return found;
}

std::string tokenized(const std::string& files) {
    return testing::commandOutput(std::string("env -i PATH=/usr/bin:/bin ") + kZsh + " -f '" +
                                  HUSHWARDEN_ZSH_FUNCTION_TOKENIZER + "' " + files + " </dev/null");
}

class ZshFunctionReads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        struct stat info {};
        if (::stat(kZsh, &info) != 0) return;
        tokens_ = new std::string(tokenized(""));
        reads_ = new FunctionReads(testing::readShippedFunctions(*tokens_));
    }
    static void TearDownTestSuite() {
        delete reads_;
        delete tokens_;
        reads_ = nullptr;
        tokens_ = nullptr;
    }
    void SetUp() override {
        if (reads_ == nullptr) GTEST_SKIP() << "zsh is not installed";
    }
    static const FunctionReads& reads() { return *reads_; }
    static const std::string& tokens() { return *tokens_; }

private:
    static inline std::string* tokens_ = nullptr;
    static inline FunctionReads* reads_ = nullptr;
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
                                                                       {"USER", ReadWay::eval},
                                                                       {"PROJECTDIR", ReadWay::indirect},
                                                                       {"CURRENT", ReadWay::number},
                                                                       {"PGHOST", ReadWay::data},
                                                                       {"DJANGO_SETTINGS_MODULE", ReadWay::data}}) {
        const auto found = reads().find(name);
        EXPECT_TRUE(found != reads().end() && found->second.contains(way)) << name << " " << testing::wayName(way);
    }
    EXPECT_TRUE(reads().contains("__searching"));
    EXPECT_TRUE(reads().contains("zsh_mime_handlers"));
    EXPECT_TRUE(reads().contains("compstate"));
    EXPECT_TRUE(reads().contains("INVISIBLE"));
}

TEST_F(ZshFunctionReads, EveryGlobalThatCanRunOrIsZshsOwnIsRefusedOrAcceptedForThatRead) {
    for (const std::string& fault : faults(reads(), acceptedReads())) ADD_FAILURE() << fault;
    std::size_t refused = 0;
    std::ostringstream listing;
    for (const auto& [name, ways] : reads()) {
        const NameReservation reservation = ZshParameterNamePolicy::reservation(name);
        if (reservation != NameReservation::none) ++refused;
        listing << "  " << name << ": " << verdict(reservation);
        if (testing::isAcceptedByEntry(name)) listing << " (" << testing::statedReason(name) << ")";
        listing << ", read " << waysOf(ways) << "\n";
    }
    std::cout << "The functions zsh ships read " << reads().size() << " parameters as globals; the table refuses "
              << refused << " of them and accepts " << reads().size() - refused << ":\n"
              << listing.str();
}

// A function file changed to evaluate an accepted name fails the test: HOST is the user's
// because no function reads it where its value can run, not because of its name.
TEST_F(ZshFunctionReads, ANewReadOfAnAcceptedNameFails) {
    testing::TempDirectory work;
    testing::makeDirectory(work / "functions");
    testing::makeDirectory(work / "functions/Completion");
    const std::string logger = testing::commandOutput(
        std::string(kZsh) + " -fc 'print -r -- ${^${(M)fpath:#*/zsh/(functions|$ZSH_VERSION/functions)(|/*)}}/**/_logger(N.[1])'");
    ASSERT_FALSE(logger.empty()) << "zsh ships no _logger";
    const std::string copy = work / "functions/Completion/_logger";
    testing::writeFile(copy, testing::readFile(logger.substr(0, logger.find('\n'))) + "\neval \"$HOST\"\n");
    const auto mutated = testing::readShippedFunctions(tokens() + tokenized("'" + copy + "'"));
    std::string said;
    for (const std::string& fault : faults(mutated, acceptedReads())) said += fault + "\n";
    EXPECT_NE(said.find("HOST is read where its value can run (eval in Completion/_logger)"), std::string::npos) << said;
    // A read of an accepted name in a new file, in the way the acceptance knows.
    const std::string widget = work / "functions/Completion/_new_widget";
    testing::writeFile(widget, "(( CURSOR > 1 )) && zle beep\n");
    said.clear();
    for (const std::string& fault : faults(testing::readShippedFunctions(tokens() + tokenized("'" + widget + "'")), acceptedReads())) {
        said += fault + "\n";
    }
    EXPECT_NE(said.find("CURSOR is read where its value can run (number in Completion/_new_widget)"), std::string::npos) << said;
}

// An acceptance is for a read of a name where it could run, and nothing else.
TEST_F(ZshFunctionReads, EveryAcceptanceAnswersARead) {
    std::set<std::string> namesJudged;
    for (const auto& [name, way, file] : acceptedReads()) {
        namesJudged.insert(name);
        EXPECT_TRUE(testing::isAcceptedByEntry(name)) << name << " has reads judged but no HUSHWARDEN_ACCEPTED entry";
        const auto found = reads().find(name);
        bool read = false;
        if (found != reads().end()) {
            for (const auto& [readWay, files] : found->second) {
                read = read || (testing::wayName(readWay) == way && files.contains(file));
            }
        }
        EXPECT_TRUE(read) << name << " " << way << " " << file << " is judged, yet no function reads it so";
    }
    for (const testing::ReservedTableEntry& entry : testing::kReservedTable) {
        if (!entry.accepted) continue;
        EXPECT_TRUE(namesJudged.contains(std::string(entry.pattern)))
            << entry.pattern << " is accepted for a reason, yet no read of it is judged";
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

// The reasons the window and the tool give for a name stand on what the functions do: a
// completion said to run text taken from a name reads it where it can run, in that
// command's completion function; a name said to be run as a program is, where a function
// reads it at all, run as a command or evaluated.
TEST_F(ZshFunctionReads, TheReasonsSaidForANameStandOnTheReads) {
    std::size_t completions = 0;
    for (const NamedRefusalReason& named : namedRefusalReasons()) {
        const auto found = reads().find(std::string(named.name));
        if (named.reason == NameRefusalReason::completion) {
            ++completions;
            bool runs = false;
            if (found != reads().end()) {
                for (const auto& [way, files] : found->second) {
                    for (const std::string& file : files) {
                        runs = runs || (way != ReadWay::data && file.ends_with("/_" + std::string(named.command)));
                    }
                }
            }
            EXPECT_TRUE(runs) << named.name << " is said to be run by the completion for " << named.command
                              << ", which reads it nowhere it can run";
        }
        if (named.reason == NameRefusalReason::program && found != reads().end()) {
            EXPECT_TRUE(found->second.contains(ReadWay::command) || found->second.contains(ReadWay::eval))
                << named.name << " is said to be run as a program, yet is read by " << waysOf(found->second);
        }
    }
    EXPECT_GT(completions, 0u);
}

// The reading, on one small function of each shape: which names it reads and how. An
// empty list of ways: the name is not read at all.
TEST(ZshFunctionReading, ReadsTheCompletionHelpersTextAsTheCompletionSystemDoes) {
    struct stat info {};
    if (::stat(kZsh, &info) != 0) GTEST_SKIP() << "zsh is not installed";
    struct Row {
        const char* shape;
        const char* function;
        std::map<std::string, std::set<ReadWay>> expected;
    };
    const std::vector<Row> rows = {
        {"an option's description, literal: shown, not read; spliced when the argument spec is built: code wherever it lands",
         "_arguments '-d[set $DESCRIBED to true]' \"-t+[tag]:tag [$SPLICED]\"\n",
         {{"DESCRIBED", {}}, {"SPLICED", {ReadWay::eval}}}},
        {"a message between colons, and the action after it",
         "_arguments '-m+[mount]:mount point $MESSAGED:_files -g $ACTIONARG' '*:: :->rest'\n",
         {{"MESSAGED", {}}, {"ACTIONARG", {ReadWay::data}}, {"rest", {}}}},
        {"a spliced value whose colons are escaped cannot start an action",
         "_values -s , \"from $SHOWNDIR\" ${${pkgs//\\\\/\\\\\\\\}//:/\\\\:}\n",
         {{"SHOWNDIR", {ReadWay::data}}, {"pkgs", {ReadWay::data}}}},
        {"the key of $+functions[...] and of other associative arrays",
         "(( $+functions[_git-fast-export] )) || print ${commands[cmd-name]} $options[$OPTKEY]\n",
         {{"fast", {}}, {"export", {}}, {"_git", {}}, {"name", {}}, {"OPTKEY", {ReadWay::data}}}},
        {"a word quoted with (q) before _call_program evaluates it, beside one that is not",
         "local phpcode='foreach ($phpvar as $x) echo $x;'\n_call_program directives php -r ${(q)phpcode}\n"
         "_call_program classes php -r ${(q)QUOTED}\n_call_program other php -r $UNQUOTED\n",
         {{"phpvar", {}}, {"QUOTED", {ReadWay::data}}, {"UNQUOTED", {ReadWay::eval}}}},
        {"_files -W: a (...) list of folders, beside a value taken for an array's name",
         "_files -W \"($LISTED /etc)\"\n_files -W $NAMED -g '*.c'\n_path_files -W path_dirs\n",
         {{"LISTED", {ReadWay::data}}, {"NAMED", {ReadWay::indirect}}, {"path_dirs", {ReadWay::data}}}},
        {"actions: {code}, a command and its words, ((word\\:description)), ->state",
         "_arguments '1:x:{eval $CODEACTION}' '2:y:$COMMANDACTION arg' '3:z:((a\\:$ITEMDESC b))' '4:s:->$STATE'\n",
         {{"CODEACTION", {ReadWay::eval}}, {"COMMANDACTION", {ReadWay::command}}, {"ITEMDESC", {ReadWay::data}},
          {"STATE", {}}}},
        {"specs kept in an array: descriptions shown, actions run, spliced values code",
         "local -a specs\nspecs=( '-v[say $SHOWN]:level:{compadd $(( ARITH ))}' \"-u+[user]:user [$KEPT]\" )\n"
         "_arguments -s $specs\n",
         {{"SHOWN", {}}, {"ARITH", {ReadWay::number}}, {"KEPT", {ReadWay::eval, ReadWay::data}}}},
        {"_alternative: tag, description, and the action that is the rest",
         "_alternative 'hosts:hosts of $SHOWNHOST:_hosts' \"files:file:_files -W ${(q)QUOTED}\"\n",
         {{"SHOWNHOST", {}}, {"QUOTED", {ReadWay::data}}}},
        {"an arm of `case $OSTYPE` for another system never runs on Linux",
         "case $OSTYPE in\n  (freebsd*|darwin*) eval \"$OTHERSYSTEM\" ;;\n  (*) eval \"$THISSYSTEM\" ;;\nesac\n",
         {{"OTHERSYSTEM", {}}, {"THISSYSTEM", {ReadWay::eval}}}},
        {"a glob's results are the names of files that exist; a value before the process id names no file",
         "local -a found\nfound=( ~/.vnc/$GLOBBED:<->.pid(N:t) )\n_arguments \"1:display:($found)\"\n"
         "print x > $dumpfile.$PIDTAILED.$$\nprint y > $dumpdir/$WRITTEN\n",
         {{"GLOBBED", {ReadWay::data}}, {"PIDTAILED", {ReadWay::data}}, {"WRITTEN", {ReadWay::written}}}},
        {"one element of an array, read apart from the others where its key is written out",
         "typeset -A comm\ncomm[file]=\"$ELEMENT\"\ncomm[cmd]=\"$RUNELEMENT\"\n[[ -e ${comm[file]} ]] && ${comm[cmd]} status\n",
         {{"ELEMENT", {ReadWay::data}}, {"RUNELEMENT", {ReadWay::command, ReadWay::data}}}},
    };
    testing::TempDirectory work;
    testing::makeDirectory(work / "functions");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string file = work / ("functions/_row" + std::to_string(i));
        testing::writeFile(file, rows[i].function);
        const FunctionReads reads = testing::readShippedFunctions(tokenized("'" + file + "'"));
        for (const auto& [name, expected] : rows[i].expected) {
            std::set<ReadWay> ways;
            if (const auto found = reads.find(name); found != reads.end()) {
                for (const auto& [way, files] : found->second) ways.insert(way);
            }
            std::string seen;
            for (const ReadWay way : ways) seen += std::string(testing::wayName(way)) + " ";
            EXPECT_EQ(ways, expected) << rows[i].shape << ": " << name << " read as [" << seen << "]";
        }
    }
}

}  // namespace
}  // namespace hushwarden
