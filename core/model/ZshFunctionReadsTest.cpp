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
#include <functional>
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

// NAME WAY FILE: the reads the acceptances answer, each with the name whose refusal it
// rests on ("while NAME is refused"), if any.
using Read = std::tuple<std::string, std::string, std::string>;
using Judged = std::map<Read, std::string>;
Judged acceptedReads() {
    std::ifstream in(HUSHWARDEN_ACCEPTED_READS);
    Judged reads;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.starts_with('#')) continue;
        std::istringstream words(line);
        std::string name, way, file, rest;
        words >> name >> way >> file;
        std::getline(words, rest);
        std::string guard;
        if (std::istringstream condition(rest); !rest.empty()) {
            std::string word1, is, refused;
            condition >> word1 >> guard >> is >> refused;
            EXPECT_TRUE(word1 == "while" && is == "is" && refused == "refused") << "cannot read: " << line;
        }
        reads.emplace(Read{name, way, file}, guard);
    }
    return reads;
}

using Policy = std::function<NameReservation(std::string_view)>;

// What the table gets wrong against READS, one sentence each. POLICY stands for the name
// rule.
std::vector<std::string> faults(const FunctionReads& reads, const Judged& judged, const testing::ReadGuards& guards,
                                const Policy& policy = ZshParameterNamePolicy::reservation) {
    std::vector<std::string> found;
    for (const auto& [name, ways] : reads) {
        const NameReservation reservation = policy(name);
        const bool acceptedByEntry = testing::isAcceptedByEntry(name);
        if (acceptedByEntry && reservation != NameReservation::none) found.push_back(name + " is both refused and accepted");
        if (reservation != NameReservation::none) continue;
        for (const auto& [way, files] : ways) {
            if (way == ReadWay::data) continue;
            const std::string wayText(testing::wayName(way));
            for (const std::string& file : files) {
                const auto judgement = acceptedByEntry ? judged.find({name, wayText, file}) : judged.end();
                if (judgement == judged.end()) {
                    found.push_back(name + " is read where its value can run (" + wayText + " in " + file +
                                    ") and is neither refused nor accepted for that read");
                    continue;
                }
                // The acceptance of a read made only while a global is set rests on that
                // global's refusal: the reading finds the guard, the line states it, and
                // the name stays refused.
                const std::string& statedGuard = judgement->second;
                if (!statedGuard.empty() && policy(statedGuard) == NameReservation::none) {
                    found.push_back(name + " is accepted for its read (" + wayText + " in " + file + ") only while " +
                                    statedGuard + " is refused, and " + statedGuard + " is accepted");
                }
                if (const auto byName = guards.find(name); byName != guards.end()) {
                    if (const auto byWay = byName->second.find(way); byWay != byName->second.end()) {
                        if (const auto byFile = byWay->second.find(file); byFile != byWay->second.end()) {
                            for (const std::string& guard : byFile->second) {
                                if (guard == statedGuard) continue;
                                found.push_back(name + "'s read (" + wayText + " in " + file + ") is made only while " +
                                                guard + " is set, and its acceptance does not say that it rests on " +
                                                guard + "'s refusal");
                            }
                        }
                    }
                }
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
        guards_ = new testing::ReadGuards;
        reads_ = new FunctionReads(testing::readShippedFunctions(*tokens_, guards_));
    }
    static void TearDownTestSuite() {
        delete reads_;
        delete guards_;
        delete tokens_;
        reads_ = nullptr;
        guards_ = nullptr;
        tokens_ = nullptr;
    }
    void SetUp() override {
        if (reads_ == nullptr) GTEST_SKIP() << "zsh is not installed";
    }
    static const FunctionReads& reads() { return *reads_; }
    static const std::string& tokens() { return *tokens_; }
    static const testing::ReadGuards& guards() { return *guards_; }

private:
    static inline std::string* tokens_ = nullptr;
    static inline testing::ReadGuards* guards_ = nullptr;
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
    for (const std::string& fault : faults(reads(), acceptedReads(), guards())) ADD_FAILURE() << fault;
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
    for (const std::string& fault : faults(mutated, acceptedReads(), guards())) said += fault + "\n";
    EXPECT_NE(said.find("HOST is read where its value can run (eval in Completion/_logger)"), std::string::npos) << said;
    // A read of an accepted name in a new file, in the way the acceptance knows.
    const std::string widget = work / "functions/Completion/_new_widget";
    testing::writeFile(widget, "(( CURSOR > 1 )) && zle beep\n");
    said.clear();
    for (const std::string& fault :
         faults(testing::readShippedFunctions(tokens() + tokenized("'" + widget + "'")), acceptedReads(), guards())) {
        said += fault + "\n";
    }
    EXPECT_NE(said.find("CURSOR is read where its value can run (number in Completion/_new_widget)"), std::string::npos) << said;
}

// NUMERIC is accepted because the functions that evaluate it read the line editor's own,
// and _correct_filename, which can also be run as a command, evaluates it only once WIDGET
// is set: the reading finds that guard, the acceptance states it, and the test fails if
// WIDGET were accepted while NUMERIC stays accepted, or if the acceptance forgot WIDGET.
TEST_F(ZshFunctionReads, AnAcceptanceThatRestsOnARefusalFailsWhenThatNameIsAccepted) {
    std::set<std::string> numericGuards;
    if (const auto numeric = guards().find("NUMERIC"); numeric != guards().end() && numeric->second.contains(ReadWay::number)) {
        const auto& byFile = numeric->second.at(ReadWay::number);
        if (const auto found = byFile.find("Completion/Base/_correct_filename"); found != byFile.end()) numericGuards = found->second;
    }
    EXPECT_EQ(numericGuards, std::set<std::string>{"WIDGET"}) << "the guard around NUMERIC's read in _correct_filename";
    const std::string said = [] (const std::vector<std::string>& found) {
        std::string text;
        for (const std::string& fault : found) text += fault + "\n";
        return text;
    }(faults(reads(), acceptedReads(), guards(), [](std::string_view name) {
        return name == "WIDGET" ? NameReservation::none : ZshParameterNamePolicy::reservation(name);
    }));
    EXPECT_NE(said.find("NUMERIC is accepted for its read (number in Completion/Base/_correct_filename) only while "
                        "WIDGET is refused, and WIDGET is accepted"),
              std::string::npos)
        << said;
    Judged forgotten = acceptedReads();
    forgotten[{"NUMERIC", "number", "Completion/Base/_correct_filename"}].clear();
    std::string unstated;
    for (const std::string& fault : faults(reads(), forgotten, guards())) unstated += fault + "\n";
    EXPECT_NE(unstated.find("NUMERIC's read (number in Completion/Base/_correct_filename) is made only while WIDGET is "
                            "set, and its acceptance does not say that it rests on WIDGET's refusal"),
              std::string::npos)
        << unstated;
}

// An acceptance is for a read of a name where it could run, and nothing else.
TEST_F(ZshFunctionReads, EveryAcceptanceAnswersARead) {
    std::set<std::string> namesJudged;
    for (const auto& [judgedRead, guard] : acceptedReads()) {
        const auto& [name, way, file] = judgedRead;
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
// reads it at all, run as a command or evaluated; a name said to be a prompt that zsh
// itself does not show is, where a function reads it at all, expanded as a prompt (vared
// -p, print -P, or put into PS1): one read only as data is shown as no prompt, unless the
// table states how the functions show it (TCP_PROMPT goes through tcp_output's -P, then ${(%)}).
TEST_F(ZshFunctionReads, TheReasonsSaidForANameStandOnTheReads) {
    const auto hasStatedReason = [](std::string_view name) {
        return std::any_of(std::begin(testing::kReservedTable), std::end(testing::kReservedTable),
                           [&](const testing::ReservedTableEntry& entry) {
                               return !entry.accepted && entry.pattern == name && !entry.because.empty();
                           });
    };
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
        if (named.reason == NameRefusalReason::prompt && !testing::isZshPrompt(named.name) && found != reads().end() &&
            !hasStatedReason(named.name)) {
            EXPECT_TRUE(found->second.contains(ReadWay::prompt))
                << named.name << " is said to be shown as a prompt, yet is read by " << waysOf(found->second);
        }
    }
    EXPECT_GT(completions, 0u);
}

// The reading, on one small function of each shape: which names it reads and how. An
// empty list of ways: the name is not read at all.
struct Row {
    const char* shape;
    const char* function;
    std::map<std::string, std::set<ReadWay>> expected;
};

void expectReadings(const std::vector<Row>& rows) {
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

TEST(ZshFunctionReading, ReadsTheCompletionHelpersTextAsTheCompletionSystemDoes) {
    struct stat info {};
    if (::stat(kZsh, &info) != 0) GTEST_SKIP() << "zsh is not installed";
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
        // _sed keeps ':exit-codes:exit code:' in an array it gives _regex_arguments, whose
        // elements are :tag:description:action: "exit code" is shown, not run as `exit`.
        {"specs kept in an array, read as the helper they are given to reads them: _regex_arguments' "
         ":tag:description:action, its -guard and its patterns",
         "local -a sedexpr\nsedexpr=( '/[0-9]##/' ':exit-codes:exit code:' '/x/' ':files:file:_files -W $ACTIONED' "
         "-'(( GUARDED ))' \"/$PATTERNED/\" )\n_regex_arguments _row_sed \"$sedexpr[@]\"\n",
         {{"code", {}}, {"ACTIONED", {ReadWay::indirect}}, {"GUARDED", {ReadWay::number}}}},
    };
    expectReadings(rows);
}

// zsh evaluates as arithmetic, where a subscript's $(...) runs, what these builtins and
// expansions take as a number (zshbuiltins, zshexpn, zshmodules), and takes for a name,
// subscript and all, what they take as one.
TEST(ZshFunctionReading, ReadsTheNumbersAndTheNamesBuiltinsTake) {
    struct stat info {};
    if (::stat(kZsh, &info) != 0) GTEST_SKIP() << "zsh is not installed";
    const std::vector<Row> rows = {
        {"printf's numeric conversions and the * of a width or a precision evaluate their arguments, the format "
         "used again while arguments are left; %s and %c print one, %n names one, -v names the result",
         "printf '%d %s\\n' $PRINTED_NUMBER $PRINTED_TEXT 1 a $RECYCLED\n"
         "printf '%*.*f|%c' $WIDTH $PRECISION $FLOAT $CHAR\n"
         "printf -v $RESULT '%2$s %1$x' $HEX $PLACED_TEXT\nprint -rf '%i' -- $PRINT_F\n"
         "printf \"$FORMAT\" $UNKNOWN_FORMAT_ARG\nprintf '%n' $COUNTED\n",
         {{"PRINTED_NUMBER", {ReadWay::number}}, {"PRINTED_TEXT", {ReadWay::data}}, {"RECYCLED", {ReadWay::number}},
          {"WIDTH", {ReadWay::number}}, {"PRECISION", {ReadWay::number}}, {"FLOAT", {ReadWay::number}},
          {"CHAR", {ReadWay::data}}, {"RESULT", {ReadWay::indirect}}, {"HEX", {ReadWay::number}},
          {"PLACED_TEXT", {ReadWay::data}}, {"PRINT_F", {ReadWay::number}}, {"FORMAT", {ReadWay::data}},
          {"UNKNOWN_FORMAT_ARG", {ReadWay::number}}, {"COUNTED", {ReadWay::indirect}}}},
        {"read -t and sysread -t wait a number of seconds, sysseek takes an offset, zsystem flock -t, -i and -u "
         "numbers; the names they are given are names, the rest data",
         "read -t $TIMEOUT -r line\nread -t 0.5 $READNAME\nread -rd $DELIM -u $FD rest\n"
         "sysread -t $SYSTIMEOUT -c $COUNTNAME -s $SIZE buf\nsysseek -u $SEEKFD $OFFSET\n"
         "zsystem flock -t $LOCKWAIT -i $INTERVAL -f $LOCKVAR $LOCKFILE\nzsystem flock -u $UNLOCKFD\n",
         {{"TIMEOUT", {ReadWay::number}}, {"READNAME", {ReadWay::indirect}}, {"DELIM", {ReadWay::data}},
          {"FD", {ReadWay::data}}, {"SYSTIMEOUT", {ReadWay::number}}, {"COUNTNAME", {ReadWay::indirect}},
          {"SIZE", {ReadWay::data}}, {"SEEKFD", {ReadWay::data}}, {"OFFSET", {ReadWay::number}},
          {"LOCKWAIT", {ReadWay::number}}, {"INTERVAL", {ReadWay::number}}, {"LOCKVAR", {ReadWay::indirect}},
          {"LOCKFILE", {ReadWay::data}}, {"UNLOCKFD", {ReadWay::number}}}},
        {"the expansion flags that take arithmetic: the width of (l:expr:) and (r:expr:), (I:expr:) and (#); the "
         "subscript flags (n:expr:) and (b:expr:); a glob's [beg,end]",
         "print ${(l:$PADLEFT::0:)x} ${(r:PADRIGHT+1:: :)y} ${(I:$NTH:)v#a} ${(#)CHARCODE} ${(U)UPPERED}\n"
         "print ${a[(in:$NTHMATCH:)x]} ${a[(ib:BEGIN:)y]}\nprint -l -- *(om[1,$NEWEST]N)\n",
         {{"PADLEFT", {ReadWay::number}}, {"PADRIGHT", {ReadWay::number}}, {"NTH", {ReadWay::number}},
          {"CHARCODE", {ReadWay::number}}, {"UPPERED", {ReadWay::data}}, {"NTHMATCH", {ReadWay::number}},
          {"BEGIN", {ReadWay::number}}, {"NEWEST", {ReadWay::number, ReadWay::data}}}},
        {"a word a builtin takes for a name: typeset -L $x takes x's value for a name (a width is not arithmetic), as "
         "local, unset, vared and read -A do; a subscript written there; an array spliced there; vared's prompts",
         "typeset -L $WIDTHORNAME\nlocal $LOCALNAME=$ASSIGNED\nunset $UNSETNAME\nread -A \"$ARRAYNAME\"\n"
         "typeset -A map\nunset \"map[$MAPKEY]\"\nlocal -a list\nunset \"list[$LISTINDEX]\"\nexport ${ENVLIST[@]}\n"
         "vared -p $LEFTPROMPT -r \"$RIGHTPROMPT\" $VAREDNAME\n",
         {{"WIDTHORNAME", {ReadWay::indirect}}, {"LOCALNAME", {ReadWay::indirect}}, {"ASSIGNED", {ReadWay::data}},
          {"UNSETNAME", {ReadWay::indirect}}, {"ARRAYNAME", {ReadWay::indirect}}, {"MAPKEY", {ReadWay::data}},
          {"LISTINDEX", {ReadWay::number}}, {"ENVLIST", {ReadWay::data}}, {"LEFTPROMPT", {ReadWay::prompt}},
          {"RIGHTPROMPT", {ReadWay::prompt}}, {"VAREDNAME", {ReadWay::indirect}}}},
    };
    expectReadings(rows);
}

// A read inside `if [[ -n $G ]]`, the else of `if [[ -z $G ]]`, or after `[[ -n $G ]] &&`
// is made only while G is set; any other shape guards nothing.
TEST(ZshFunctionReading, FindsTheGlobalsAReadIsMadeOnlyWhileSet) {
    struct stat info {};
    if (::stat(kZsh, &info) != 0) GTEST_SKIP() << "zsh is not installed";
    testing::TempDirectory work;
    testing::makeDirectory(work / "functions");
    const std::string file = work / "functions/_guarded";
    testing::writeFile(file, R"(local own
if [[ -z $WIDGET ]]; then
  (( OUTSIDE ))
else
  (( ${NUMERIC:-1} > 1 )) && print $(( INSIDE ))
  if [[ -n "${OTHER}" ]]; then
    (( BOTH ))
  fi
fi
[[ -n $AND_GUARD ]] && (( AFTER_AND )) && (( STILL_AFTER_AND )) || (( AFTER_OR ))
[[ -z $OR_GUARD ]] || (( AFTER_Z_OR ))
if [[ -n $G ]] && (( X )); then (( TWO_CONDITIONS )); fi
if [[ -n $E ]]; then (( THEN_E )); elif (( Y )); then (( ELIF )); else (( ELSE_E )); fi
if [[ -n $own ]]; then (( BY_A_LOCAL )); fi
(( UNGUARDED ))
)");
    testing::ReadGuards guards;
    testing::readShippedFunctions(tokenized("'" + file + "'"), &guards);
    const auto guardsOf = [&](const std::string& name) {
        const auto found = guards.find(name);
        if (found == guards.end() || !found->second.contains(ReadWay::number)) return std::set<std::string>{};
        const auto& byFile = found->second.at(ReadWay::number);
        const auto inFile = byFile.find("_guarded");
        return inFile == byFile.end() ? std::set<std::string>{} : inFile->second;
    };
    for (const auto& [name, expected] : std::map<std::string, std::set<std::string>>{
             {"OUTSIDE", {}},
             {"NUMERIC", {"WIDGET"}},
             {"INSIDE", {"WIDGET"}},
             {"BOTH", {"WIDGET", "OTHER"}},
             {"AFTER_AND", {"AND_GUARD"}},
             {"STILL_AFTER_AND", {"AND_GUARD"}},
             {"AFTER_OR", {}},
             {"AFTER_Z_OR", {"OR_GUARD"}},
             {"TWO_CONDITIONS", {}},
             {"THEN_E", {"E"}},
             {"ELIF", {}},
             {"ELSE_E", {}},
             {"BY_A_LOCAL", {}},
             {"UNGUARDED", {}}}) {
        EXPECT_EQ(guardsOf(name), expected) << name;
    }
}

}  // namespace
}  // namespace hushwarden
