#include "core/model/testing/ShippedFunctionReads.h"

#include <algorithm>
#include <utility>
#include <optional>
#include <regex>
#include <vector>

namespace hushwarden::testing {

std::string_view wayName(ReadWay way) {
    switch (way) {
        case ReadWay::number: return "number";
        case ReadWay::eval: return "eval";
        case ReadWay::command: return "command";
        case ReadWay::indirect: return "indirect";
        case ReadWay::glob: return "glob";
        case ReadWay::prompt: return "prompt";
        case ReadWay::sourced: return "sourced";
        case ReadWay::written: return "written";
        case ReadWay::data: return "data";
    }
    return "?";
}

namespace {

bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isNameByte(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }
bool isName(std::string_view word) {
    return !word.empty() && isNameStart(word[0]) && std::all_of(word.begin(), word.end(), isNameByte);
}

// The index of the bracket that closes the one at `open`, skipping quoted text and
// escapes; the text's end when there is none.
std::size_t closing(std::string_view text, std::size_t open) {
    const char opener = text[open];
    const char closer = opener == '(' ? ')' : opener == '{' ? '}' : ']';
    int depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            ++i;
        } else if (c == '\'' && opener != '[') {
            const std::size_t end = text.find('\'', i + 1);
            if (end == std::string_view::npos) return text.size();
            i = end;
        } else if (c == opener) {
            ++depth;
        } else if (c == closer && --depth == 0) {
            return i;
        }
    }
    return text.size();
}

// A command line's words, for the text of $(...), `...` and single quotes, which zsh's own
// split left whole: enough of zsh's syntax to find each word's place in its command.
std::vector<std::string> splitWords(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    bool commandStart = true;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        if (c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '{' || c == '}') {
            if (commandStart && c == '(' && i + 1 < text.size() && text[i + 1] == '(') {
                const std::size_t end = closing(text, i);
                words.emplace_back(text.substr(i, std::min(end + 1, text.size()) - i));
                i = end + 1;
                commandStart = false;
                continue;
            }
            std::size_t end = i + 1;
            if ((c == '&' || c == '|' || c == ';') && end < text.size() && text[end] == c) ++end;
            words.emplace_back(c == '\n' ? std::string(";") : std::string(text.substr(i, end - i)));
            i = end;
            commandStart = true;
            continue;
        }
        if (c == '#' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t' || text[i - 1] == '\n')) {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        if (c == '<' || c == '>') {
            std::size_t end = i;
            while (end < text.size() && std::string_view("<>&|!").find(text[end]) != std::string_view::npos) ++end;
            words.emplace_back(text.substr(i, end - i));
            i = end;
            continue;
        }
        std::size_t end = i;
        bool inDouble = false;
        while (end < text.size()) {
            const char d = text[end];
            if (d == '\\') {
                end += 2;
                continue;
            }
            if (d == '"') {
                inDouble = !inDouble;
            } else if (d == '\'' && !inDouble) {
                const std::size_t close = text.find('\'', end + 1);
                end = close == std::string_view::npos ? text.size() : close;
            } else if (d == '`') {
                const std::size_t close = text.find('`', end + 1);
                end = close == std::string_view::npos ? text.size() : close;
            } else if (d == '$' && end + 1 < text.size() && std::string_view("({[").find(text[end + 1]) != std::string_view::npos) {
                end = closing(text, end + 1);
            } else if (!inDouble && std::string_view(" \t\n;&|(){}<>").find(d) != std::string_view::npos) {
                break;
            }
            ++end;
        }
        end = std::min(end, text.size());
        words.emplace_back(text.substr(i, end - i));
        i = end;
        commandStart = false;
    }
    return words;
}

// A pattern left to glob, ending in qualifiers with N: x=( $dir/*(N:t) ).
bool isGlobWithQualifiers(std::string_view word) {
    static const std::regex glob(R"re([^"'`(]*[^$"'`(]\((#q)?N[^()"'`]*\))re");
    return word.find("$(") == std::string_view::npos && std::regex_match(word.begin(), word.end(), glob);
}

// zsh's integers: a value assigned to one is evaluated as arithmetic.
const std::set<std::string, std::less<>> kIntegers = {
    "CURSOR",  "MARK",     "HISTNO",       "NUMERIC",     "YANK_START",  "YANK_END",    "REGION_ACTIVE",
    "UNDO_LIMIT_NO", "UNDO_CHANGE_NO", "PENDING", "ZLE_RECURSIVE", "SECONDS", "RANDOM", "LINENO",
    "COLUMNS", "LINES",    "TMOUT",        "PERIOD",      "HISTSIZE",    "SAVEHIST",    "KEYTIMEOUT",
    "DIRSTACKSIZE", "LISTMAX", "MAILCHECK", "REPORTTIME", "REPORTMEMORY", "BAUD",      "SHLVL",
    "OPTIND",  "ERRNO",    "FUNCNEST",     "ZLE_RPROMPT_INDENT", "CURRENT", "TCP_TIMEOUT"};
const std::set<std::string, std::less<>> kPrompts = {"PS1",    "PS2",    "PS3",      "PS4",     "PROMPT",
                                                     "PROMPT2", "PROMPT3", "PROMPT4", "prompt",  "RPS1",
                                                     "RPS2",   "RPROMPT", "RPROMPT2", "SPROMPT", "PROMPT_EOL_MARK"};
// Commands that evaluate their arguments as code: eval itself, trap and sched later, and
// _call_program, which evals its command. Text in single quotes given to them is code.
const std::set<std::string, std::less<>> kEvaluating = {"eval", "trap", "sched", "_call_program"};
// The completion system's helpers that read specs: option and argument descriptions whose
// actions they evaluate, with text shown to the person around them (specWord).
const std::set<std::string, std::less<>> kEvaluatingDescriptions = {"_arguments", "_values", "_alternative", "_regex_arguments",
                                                        "_regex_words"};
// The helpers' options that take the next word as their argument, not as a spec.
const std::set<std::string, std::less<>> kSpecOptionsWithArgument = {
    "_arguments -O", "_arguments -A", "_arguments -M", "_values -O", "_values -s", "_values -S",
    "_alternative -O", "_regex_arguments -O"};
// The place of a spec among a helper's arguments, for an array's element: _values shows its
// first argument, _regex_words its first two, as descriptions.
int specPositional(const std::string& helper) { return helper == "_regex_words" ? 2 : 1; }
// Builtins whose arguments are arithmetic.
const std::set<std::string, std::less<>> kNumeric = {"shift", "return", "exit", "repeat", "break", "continue", "let"};

// Another system's name in a case pattern: an arm for it is never taken on Linux.
bool namesAnotherSystem(std::string pattern) {
    std::transform(pattern.begin(), pattern.end(), pattern.begin(), [](unsigned char c) { return std::tolower(c); });
    if (pattern.find("linux") != std::string::npos || pattern.find("gnu") != std::string::npos) return false;
    static const std::string_view kSystems[] = {"bsd",   "darwin", "dragonfly", "solaris", "sunos", "aix",
                                                "hpux",  "hp-ux",  "irix",      "cygwin",  "msys",  "mingw",
                                                "qnx",   "nto",    "haiku",     "osf",     "ultrix", "sco"};
    // Each alternative at the top level must name one.
    int depth = 0;
    std::size_t start = 0;
    const auto names = [&](std::string_view alternative) {
        return std::any_of(std::begin(kSystems), std::end(kSystems),
                           [&](std::string_view system) { return alternative.find(system) != std::string_view::npos; });
    };
    for (std::size_t i = 0; i <= pattern.size(); ++i) {
        if (i < pattern.size() && pattern[i] == '(') ++depth;
        if (i < pattern.size() && pattern[i] == ')') --depth;
        if (i == pattern.size() || (pattern[i] == '|' && depth == 0)) {
            if (!names(std::string_view(pattern).substr(start, i - start))) return false;
            start = i + 1;
        }
    }
    return true;
}

// The words of a file's arms of `case $OSTYPE in` (or of a variant that _pick_variant
// chose from labels naming no other system, or the shell's OSTYPE) whose patterns name
// only other systems: OSTYPE is the shell's own, refused, so on Linux those arms never
// run and what they read is never read here.
std::vector<bool> armsForOtherSystems(const std::vector<std::string>& words) {
    std::vector<bool> skipped(words.size(), false);
    std::set<std::string> variants;
    for (std::size_t i = 0; i + 2 < words.size(); ++i) {
        if (words[i] != "_pick_variant") continue;
        std::string variant;
        bool other = false;
        for (std::size_t j = i + 1; j < words.size() && words[j] != ";" && words[j] != "&&" && words[j] != "||"; ++j) {
            if (words[j] == "-r" && j + 1 < words.size()) variant = words[j + 1];
            const std::size_t equals = words[j].find('=');
            if (equals != std::string::npos && namesAnotherSystem(words[j].substr(0, equals))) other = true;
            if (equals == std::string::npos && words[j] != "$OSTYPE" && !words[j].starts_with('-') &&
                namesAnotherSystem(words[j])) {
                other = true;
            }
        }
        if (!variant.empty()) variants.insert(other ? std::string() : variant);
    }
    const auto linuxOnly = [&](std::string word) {
        if (word.size() > 1 && word.front() == '"' && word.back() == '"') word = word.substr(1, word.size() - 2);
        if (word == "$OSTYPE" || word == "${OSTYPE}") return true;
        if (!word.starts_with('$')) return false;
        const std::string name = word.substr(word.starts_with("${") ? 2 : 1, word.size() - (word.starts_with("${") ? 3 : 1));
        return isName(name) && variants.contains(name) && !variants.contains("");
    };
    for (std::size_t i = 0; i + 2 < words.size(); ++i) {
        if (words[i] != "case" || words[i + 2] != "in" || !linuxOnly(words[i + 1])) continue;
        std::size_t j = i + 3;
        while (j < words.size() && words[j] != "esac") {
            while (j < words.size() && words[j] == ";") ++j;
            if (j >= words.size() || words[j] == "esac") break;
            // The pattern, up to the ")" that ends it.
            std::string pattern;
            int depth = 0;
            for (; j < words.size(); ++j) {
                if (words[j] == "(") {
                    ++depth;
                } else if (words[j] == ")") {
                    if (depth == 0) break;
                    --depth;
                    // (pattern) body, or a group in the pattern: (net|open)bsd*)
                    if (depth == 0 && pattern.starts_with('(') && !(j + 2 < words.size() && words[j + 2] == ")")) {
                        pattern += ")";
                        break;
                    }
                }
                pattern += words[j];
            }
            ++j;
            const bool skip = namesAnotherSystem(pattern);
            int nesting = 0;
            for (; j < words.size(); ++j) {
                if (words[j] == "case") ++nesting;
                if (words[j] == "esac" && nesting-- == 0) break;
                if (nesting == 0 && (words[j] == ";;" || words[j] == ";&" || words[j] == ";|")) {
                    ++j;
                    break;
                }
                if (skip) skipped[j] = true;
            }
        }
        i = j;
    }
    return skipped;
}

// What printf (and print -f) does with each argument after its format, in turn, the format
// used again while arguments are left: a numeric conversion (d i o u x X e E f g G) and the
// * of a width or a precision evaluate their argument as arithmetic, %n takes its argument
// for a name, the rest (s b q c) print it. `known` is false for a format that is not plain
// text, whose arguments may each be a number.
struct FormatUse {
    std::vector<ReadWay> ways;
    bool known = true;
};

FormatUse formatArguments(std::string_view format) {
    FormatUse use;
    std::string text;
    bool inSingle = false;
    for (const char c : format) {
        if (c == '\'') {
            inSingle = !inSingle;
        } else if (!inSingle && (c == '$' || c == '`')) {
            use.known = false;
            return use;
        } else if (inSingle || c != '"') {
            text += c;
        }
    }
    std::map<std::size_t, ReadWay> placed;  // %N$d: the Nth argument
    const auto take = [&](std::size_t& at, ReadWay way) {
        std::size_t digits = at;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
        if (digits > at && digits < text.size() && text[digits] == '$') {
            placed[std::stoul(text.substr(at, std::min<std::size_t>(digits - at, 3)))] = way;
            at = digits + 1;
            return;
        }
        use.ways.push_back(way);
    };
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '%') continue;
        if (++at < text.size() && text[at] == '%') continue;
        std::size_t digits = at;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
        std::optional<std::size_t> position;
        if (digits > at && digits < text.size() && text[digits] == '$') {
            // A place is read from its first three digits: no format asks for more.
            position = std::stoul(text.substr(at, std::min<std::size_t>(digits - at, 3)));
            at = digits + 1;
        }
        while (at < text.size() && std::string_view("-+ #0'").find(text[at]) != std::string_view::npos) ++at;
        for (int part = 0; part < 2 && at < text.size(); ++part) {
            if (part == 1) {
                if (text[at] != '.') break;
                ++at;
            }
            if (at < text.size() && text[at] == '*') {
                ++at;
                take(at, ReadWay::number);
            }
            while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        }
        while (at < text.size() && std::string_view("hlLqjzt").find(text[at]) != std::string_view::npos) ++at;
        if (at >= text.size()) break;
        const char conversion = text[at];
        const ReadWay way = std::string_view("diouxXeEfgGaA").find(conversion) != std::string_view::npos ? ReadWay::number
                            : conversion == 'n' ? ReadWay::indirect
                                                : ReadWay::data;
        if (position) {
            placed[*position] = way;
        } else {
            use.ways.push_back(way);
        }
    }
    if (!placed.empty()) {
        // Arguments by their places; the rest, past the last place, print nothing.
        std::vector<ReadWay> byPlace(placed.rbegin()->first, ReadWay::data);
        for (const auto& [place, way] : placed) {
            if (place > 0) byPlace[place - 1] = way;
        }
        use.ways = std::move(byPlace);
    }
    return use;
}

// A word given where a builtin takes a parameter's name (typeset and its kin, read, unset,
// vared, print -v, sysread, syswrite -c, zsystem flock -f): the value of an expansion there
// is taken for a name, and a subscript in it is evaluated as arithmetic. `typeset -L $x`
// takes x's value for a name unless it starts with a digit (a width, which is not
// arithmetic). Text after "=" is the value assigned.
std::size_t assignmentAt(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        if (c == '\\') {
            ++i;
        } else if (c == '$' && i + 1 < word.size() && std::string_view("({[").find(word[i + 1]) != std::string_view::npos) {
            i = closing(word, i + 1);
        } else if (c == '[') {
            i = closing(word, i);
        } else if (c == '=') {
            return i;
        }
    }
    return std::string_view::npos;
}

// The names a condition [[ -n $NAME ]] or [[ -z $NAME ]] tests, with its test: 'n' or 'z'.
std::optional<std::pair<char, std::string>> emptinessTest(const std::vector<std::string>& condition) {
    if (condition.size() != 2 || (condition[0] != "-n" && condition[0] != "-z")) return std::nullopt;
    std::string_view operand = condition[1];
    if (operand.size() > 1 && operand.front() == '"' && operand.back() == '"') operand = operand.substr(1, operand.size() - 2);
    if (!operand.starts_with('$')) return std::nullopt;
    operand.remove_prefix(1);
    if (operand.starts_with('{') && operand.ends_with('}')) operand = operand.substr(1, operand.size() - 2);
    if (!isName(operand)) return std::nullopt;
    return std::pair<char, std::string>{condition[0][1], std::string(operand)};
}

// How a builtin reads WORD, given after OPTION (the option word just before it, if any)
// among its OPTIONS: the way, and whether the word's own text is arithmetic (where a bare
// name is read as a number too). None for a builtin or an argument not read here.
struct Operand {
    ReadWay way;
    bool arithmetic;
};
// A parameter's name: read by Reader::nameWord.
constexpr Operand kName{ReadWay::indirect, false};

std::optional<Operand> builtinOperand(const std::string& command, const std::string& options, const std::string& option,
                                      const std::string& word, std::optional<FormatUse>& format,
                                      std::size_t& formatArgument) {
    using Way = Operand;
    const char flag = option.empty() ? '\0' : option.back();
    const bool digit = !word.empty() && word[0] >= '0' && word[0] <= '9';
    const bool literal = word.find_first_of("$`\"'") == std::string::npos;
    if (command == "printf" || (command == "print" && (options.find('f') != std::string::npos || flag == 'v'))) {
        if (word == "--") return Way{ReadWay::data, false};
        if (flag == 'v') return kName;
        if (!format && (command == "printf" || flag == 'f')) {
            format = formatArguments(word);
            formatArgument = 0;
            return Way{ReadWay::data, false};
        }
        if (!format) return std::nullopt;
        const ReadWay way = !format->known        ? ReadWay::number
                            : format->ways.empty() ? ReadWay::data
                                                   : format->ways[formatArgument % format->ways.size()];
        ++formatArgument;
        return Way{way, way == ReadWay::number};
    }
    if (command == "read") {
        // -t [num]: a number when it starts with a digit, else the first name.
        if (flag == 't' && digit) return Way{ReadWay::number, true};
        if (flag == 't' && !literal) return Way{ReadWay::number, false};
        if (flag == 'd' || flag == 'u' || (flag == 'k' && digit)) return Way{ReadWay::data, false};
        return kName;
    }
    if (command == "sysread") {
        if (flag == 't') return Way{ReadWay::number, true};
        if (flag == 'i' || flag == 'o' || flag == 's') return Way{ReadWay::data, false};
        return kName;
    }
    if (command == "syswrite") return Way{flag == 'c' ? ReadWay::indirect : ReadWay::data, false};
    if (command == "sysseek") {
        if (flag == 'u' || flag == 'w') return Way{ReadWay::data, false};
        return Way{ReadWay::number, true};
    }
    if (command == "zsystem") {
        if (flag == 't' || flag == 'i' || flag == 'u') return Way{ReadWay::number, true};
        if (flag == 'f') return kName;
        return Way{ReadWay::data, false};
    }
    if (command == "vared") {
        if (flag == 'p' || flag == 'r') return Way{ReadWay::prompt, false};
        if (flag == 'M' || flag == 'm' || flag == 'i' || flag == 'f') return Way{ReadWay::data, false};
        return kName;
    }
    if (command == "unset") {
        if (options.find_first_of("fm") != std::string::npos) return Way{ReadWay::data, false};
        return kName;
    }
    return std::nullopt;
}

class Reader {
public:
    void beginFile(std::string name) {
        endFile();
        file_ = std::move(name);
    }

    void associative(std::string name) { associative_.insert(std::move(name)); }

    // QUOTED: text that was in single quotes and that only may be evaluated: the first
    // word of its commands is read as data.
    void script(const std::vector<std::string>& words, int depth = 0, bool quoted = false);

    FunctionReads finish(ReadGuards* guards) {
        endFile();
        for (const Keyed& keyed : keyed_) {
            // The key of an associative array is a string: a bare word there names nothing.
            if (associative_.contains(keyed.array)) {
                if (!keyed.bare) result_[keyed.name][ReadWay::data].insert(keyed.file);
                continue;
            }
            result_[keyed.name][ReadWay::number].insert(keyed.file);
            resultGuards_[keyed.name][ReadWay::number].erase(keyed.file);
        }
        if (guards) *guards = std::move(resultGuards_);
        return std::move(result_);
    }

private:
    struct Keyed {
        std::string array, name, file;
        bool bare;  // written as a word of the key, not expanded with $
    };

    void endFile() {
        // Text in single quotes kept in a parameter is read where the parameter is: as
        // code where it is evaluated, as the completion helpers read their specs where it
        // is given to them. What the text names is not read where it is only stored.
        std::map<std::string, std::set<std::string>> specs = fileSpecs_;
        std::set<std::string> spliced;  // a part of a spec's element, not an element of its own
        for (bool grown = true; grown;) {
            grown = false;
            for (const auto& [target, sources] : fileFlows_) {
                const auto specOf = specs.find(target);
                const bool spec = specOf != specs.end();
                const std::set<std::string> helpers = spec ? specOf->second : std::set<std::string>{};
                std::set<ReadWay> ways = wholeReads(target);
                for (const std::string& source : sources) {
                    for (const ReadWay way : ways) {
                        // Read where the target is, whatever guards its own reads.
                        if (way != ReadWay::data) fileGuards_[source][way].clear();
                        if (way != ReadWay::data && fileReads_[source].insert(way).second) grown = true;
                        if (way != ReadWay::data) fileWholeReads_[source].insert(way);
                    }
                    if (!spec) continue;
                    for (const std::string& helper : helpers) {
                        if (specs[source].insert(helper).second) grown = true;
                    }
                    if (!fileSpecs_.contains(source)) spliced.insert(source);
                    // A value from outside the file, spliced into a spec, lands wherever its
                    // own colons put it.
                    if (!fileFlows_.contains(source) && !fileLiterals_.contains(source) &&
                        fileReads_[source].insert(ReadWay::eval).second) {
                        fileGuards_[source][ReadWay::eval].clear();
                        grown = true;
                    }
                }
            }
        }
        for (const auto& [target, texts] : fileLiterals_) {
            const std::set<ReadWay> ways = wholeReads(target);
            const bool code = ways.contains(ReadWay::eval);
            const auto specOf = specs.find(target);
            // A global's text may be evaluated by another file (compinit's _comp_setup, by
            // _main_complete): read as it was written, its names as data, its
            // declarations as declarations.
            const bool global = !fileLocals_.contains(target.substr(0, target.find('[')));
            for (const std::string& text : texts) {
                if (global && !code && text.find_first_of("$`") != std::string::npos) nested(text, 0, true);
                if (code) nested(text, 0);
                // Each element read as the helper it is given to reads a spec there.
                if (specOf == specs.end()) continue;
                for (const std::string& helper : specOf->second) {
                    specWord("'" + text + "'", helper, specPositional(helper), 0);
                    // After ":tag:description:" of _regex_arguments, _alternative and
                    // _regex_words, a value spliced in is the action.
                    if (spliced.contains(target) && helper != "_arguments" && helper != "_values") action(text, 0);
                }
            }
        }
        // A global whose elements are specs is read where its value can run: a value of
        // its own, from outside, lands in the argument spec as it is.
        for (const auto& [name, helpers] : specs) {
            fileReads_[name].insert(ReadWay::eval);
            fileGuards_[name][ReadWay::eval].clear();
        }
        for (const auto& [name, ways] : fileReads_) {
            if (fileLocals_.contains(name)) continue;
            for (const ReadWay way : ways) {
                result_[name][way].insert(file_);
                // Only a global's test guards: a local is the function's own.
                std::set<std::string> guarded;
                for (const std::string& guard : fileGuards_[name][way]) {
                    if (!fileLocals_.contains(guard)) guarded.insert(guard);
                }
                if (!guarded.empty()) resultGuards_[name][way][file_] = std::move(guarded);
            }
        }
        for (const Keyed& keyed : fileKeyed_) {
            if (!fileLocals_.contains(keyed.name)) keyed_.push_back(keyed);
        }
        fileReads_.clear();
        fileGuards_.clear();
        fileWholeReads_.clear();
        fileKeyReads_.clear();
        fileFlows_.clear();
        fileLiterals_.clear();
        fileSpecs_.clear();
        fileLocals_.clear();
        fileNumbers_.clear();
        fileKeyed_.clear();
    }

    // How TARGET's value is read: a parameter's own name, or "array[key]" for one element,
    // which is read wherever that key is and wherever the whole array is.
    std::set<ReadWay> wholeReads(const std::string& target) {
        const std::size_t open = target.find('[');
        if (open == std::string::npos) {
            const auto found = fileReads_.find(target);
            return found == fileReads_.end() ? std::set<ReadWay>{} : found->second;
        }
        std::set<ReadWay> ways = fileKeyReads_[target];
        const std::set<ReadWay>& whole = fileWholeReads_[target.substr(0, open)];
        ways.insert(whole.begin(), whole.end());
        return ways;
    }

    void note(std::string_view name, ReadWay way, bool bare = false) {
        if (!isName(name)) return;
        // A key picks a value out; the key's own value goes nowhere else.
        if (keyOf_ && (way == ReadWay::data || way == ReadWay::number)) {
            fileKeyed_.push_back({*keyOf_, std::string(name), file_, bare});
            return;
        }
        if (collect_) collect_->emplace_back(name);
        fileReads_[std::string(name)].insert(way);
        // The names every read of NAME so in this file is guarded by.
        auto [guarded, first] = fileGuards_[std::string(name)].try_emplace(way, guards_);
        if (!first) {
            std::set<std::string> both;
            std::set_intersection(guarded->second.begin(), guarded->second.end(), guards_.begin(), guards_.end(),
                                  std::inserter(both, both.end()));
            guarded->second = std::move(both);
        }
        if (!literalKey_) fileWholeReads_[std::string(name)].insert(way);
    }

    // An assignment's value: where the target is read in a way that runs it, so are the
    // names the value came from; text in single quotes is kept for where it is read.
    void assigned(const std::string& target, std::string_view value, ReadWay how, bool arithmetic, int depth) {
        if (!arithmetic && isGlobWithQualifiers(value)) {
            // The names of files that exist, not the values the pattern is made of.
            expansions(value, ReadWay::data, false, depth);
            return;
        }
        std::vector<std::string> sources, literals;
        std::vector<std::string>* outer = collect_;
        std::vector<std::string>* outerLiterals = literals_;
        collect_ = &sources;
        literals_ = arithmetic ? nullptr : &literals;
        expansions(value, how, arithmetic, depth);
        collect_ = outer;
        literals_ = outerLiterals;
        if (outer) outer->insert(outer->end(), sources.begin(), sources.end());
        for (std::string& source : sources) fileFlows_[target].insert(std::move(source));
        for (std::string& text : literals) fileLiterals_[target].push_back(std::move(text));
    }

    // The key at TEXT[OPEN] == '[' when it is a plain word (vcs_comm[cmd]); else empty.
    static std::string literalKeyAt(std::string_view text, std::size_t open) {
        const std::size_t close = text.find(']', open);
        if (close == std::string_view::npos || close == open + 1) return {};
        const std::string_view key = text.substr(open + 1, close - open - 1);
        if (!std::all_of(key.begin(), key.end(), [](char c) { return isNameByte(c) || c == '-'; })) return {};
        return std::string(key);
    }
    void noteWithKey(std::string_view name, ReadWay way, const std::string& key) {
        literalKey_ = !key.empty();
        note(name, way);
        literalKey_ = false;
        if (!key.empty() && isName(name)) fileKeyReads_[std::string(name) + "[" + key + "]"].insert(way);
    }

    void expansions(std::string_view text, ReadWay how, bool arithmetic, int depth);
    void braced(std::string_view inner, ReadWay how, int depth);
    void subscript(std::string_view array, std::string_view content, int depth);
    void nameWord(std::string_view word, const std::string& command, int depth);
    void specWord(std::string_view word, const std::string& helper, int positional, int depth);
    void action(std::string text, int depth);
    void nested(std::string_view text, int depth, bool quoted = false) {
        if (depth >= 6) return;
        std::optional<std::string> outer = std::move(keyOf_);
        std::vector<std::string>* outerLiterals = literals_;
        keyOf_.reset();
        literals_ = nullptr;
        script(splitWords(text), depth + 1, quoted);
        keyOf_ = std::move(outer);
        literals_ = outerLiterals;
    }

    bool literalKey_ = false;  // the name being read is followed by a literal key
    std::optional<std::string> keyOf_;
    std::vector<std::string>* collect_ = nullptr;
    std::vector<std::string>* literals_ = nullptr;
    std::map<std::string, std::set<std::string>> fileFlows_;
    std::map<std::string, std::vector<std::string>> fileLiterals_;
    // Parameters whose elements are given to the completion helpers as specs, and the
    // helpers they are given to.
    std::map<std::string, std::set<std::string>> fileSpecs_;
    std::string file_;
    std::map<std::string, std::set<ReadWay>> fileReads_;
    std::map<std::string, std::map<ReadWay, std::set<std::string>>> fileGuards_;  // what every such read is guarded by
    std::set<std::string> guards_;  // the names the words now read are guarded by: read only while each is set
    std::map<std::string, std::set<ReadWay>> fileWholeReads_;  // reads not through a literal key
    std::map<std::string, std::set<ReadWay>> fileKeyReads_;    // "array[key]" -> reads of that element
    std::set<std::string> fileLocals_;
    std::set<std::string> fileNumbers_;  // declared integer or float in this file
    std::vector<Keyed> fileKeyed_;
    std::vector<Keyed> keyed_;
    std::set<std::string> associative_;
    FunctionReads result_;
    ReadGuards resultGuards_;
};

// The references in one word (or an arithmetic text), each read in the way HOW unless its
// own form says otherwise.
void Reader::expansions(std::string_view text, ReadWay how, bool arithmetic, int depth) {
    bool inDouble = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\\') {
            i += 2;
            continue;
        }
        if (c == '\'' && !inDouble && !arithmetic) {
            const std::size_t end = std::min(text.find('\'', i + 1), text.size());
            const std::string_view inner = text.substr(i + 1, end - i - 1);
            if (literals_) {
                // _regex_arguments' guard -'code' and action :'tag:description:action' keep
                // the mark before the quote.
                const bool marked = i == 1 && (text[0] == '-' || text[0] == ':');
                literals_->emplace_back(marked ? std::string(text.substr(0, 1)) + std::string(inner) : std::string(inner));
            } else if (inner.find_first_of("$`") != std::string_view::npos) {
                nested(inner, depth, how != ReadWay::eval);
            }
            i = end + 1;
            continue;
        }
        if (c == '"') {
            inDouble = !inDouble;
            ++i;
            continue;
        }
        if (c == '`') {
            const std::size_t end = std::min(text.find('`', i + 1), text.size());
            nested(text.substr(i + 1, end - i - 1), depth);
            i = end + 1;
            continue;
        }
        if (c == '$' && i + 1 < text.size()) {
            const char next = text[i + 1];
            if (next == '\'') {
                std::size_t end = i + 2;
                while (end < text.size() && text[end] != '\'') end += text[end] == '\\' ? 2 : 1;
                i = end + 1;
                continue;
            }
            if (next == '(' || next == '[' || next == '{') {
                const std::size_t end = closing(text, i + 1);
                const std::string_view inner = text.substr(i + 2, std::min(end, text.size()) - i - 2);
                if (next == '(' && inner.starts_with('(')) {
                    expansions(inner.substr(1, inner.size() > 1 ? inner.size() - 2 : 0), ReadWay::number, true, depth);
                } else if (next == '(') {
                    nested(inner, depth);
                } else if (next == '[') {
                    expansions(inner, ReadWay::number, true, depth);
                } else {
                    braced(inner, how, depth);
                }
                i = end + 1;
                continue;
            }
            std::size_t at = i + 1;
            bool tilde = false, count = false;
            while (at < text.size() && std::string_view("~=^#+").find(text[at]) != std::string_view::npos) {
                tilde = tilde || text[at] == '~';
                count = count || text[at] == '#' || text[at] == '+';
                ++at;
            }
            std::size_t end = at;
            while (end < text.size() && isNameByte(text[end])) ++end;
            if (end > at && isNameStart(text[at])) {
                const std::string_view name = text.substr(at, end - at);
                ReadWay way = tilde ? ReadWay::glob : count ? ReadWay::data : how;
                // Inside a file's name, after text of that name and before the process id
                // (compinit.dump.$HOST.$$): a "/" in the value needs a folder that is not
                // there, and the name ends with a number, so the value names no other file.
                std::vector<std::string>* outer = collect_;
                if (i > 0 && std::string_view("/\"").find(text[i - 1]) == std::string_view::npos &&
                    text.substr(end).starts_with(".$$") && !tilde) {
                    way = ReadWay::data;
                    collect_ = nullptr;
                }
                noteWithKey(name, way, end < text.size() && text[end] == '[' ? literalKeyAt(text, end) : std::string());
                collect_ = outer;
                if (end < text.size() && text[end] == '[') {
                    const std::size_t close = closing(text, end);
                    subscript(name, text.substr(end + 1, std::min(close, text.size()) - end - 1), depth);
                    end = close + 1;
                }
            }
            i = std::max(end, i + 1);
            continue;
        }
        if (arithmetic && isNameStart(c) && (i == 0 || (!isNameByte(text[i - 1]) && text[i - 1] != '#' && text[i - 1] != '\\'))) {
            std::size_t end = i;
            while (end < text.size() && isNameByte(text[end])) ++end;
            const std::string_view name = text.substr(i, end - i);
            note(name, ReadWay::number, true);
            if (end < text.size() && text[end] == '[') {
                const std::size_t close = closing(text, end);
                subscript(name, text.substr(end + 1, std::min(close, text.size()) - end - 1), depth);
                end = close + 1;
            }
            i = end;
            continue;
        }
        if (c == '(' && !arithmetic && !inDouble && i > 0 && text[i - 1] != '$') {
            // A glob's qualifiers ending the word: the range [beg,end] is arithmetic.
            static const std::regex qualifiers(R"(^(#q)?[a-zA-Z.^:/@=*%+-]*\[([^\]]+)\][a-zA-Z.:^-]*$)");
            const std::size_t close = closing(text, i);
            std::match_results<std::string_view::const_iterator> match;
            if (close + 1 == text.size() && std::regex_match(text.begin() + i + 1, text.begin() + close, match, qualifiers)) {
                const std::string_view range(match[2].first, match[2].second);
                if (range.find_first_of("$,") != std::string_view::npos || (range[0] >= '0' && range[0] <= '9') || range[0] == '-') {
                    expansions(range, ReadWay::number, true, depth);
                }
            }
        }
        ++i;
    }
}

// ${...}: its flags, the name or the nested expansion they apply to, a subscript, and
// the operand of an operator (a default, a replacement), read as the whole is.
void Reader::braced(std::string_view inner, ReadWay how, int depth) {
    std::size_t k = 0;
    std::string prefix, flags;
    const auto prefixes = [&] {
        while (k < inner.size() && std::string_view("^=~#+!").find(inner[k]) != std::string_view::npos) prefix += inner[k++];
    };
    prefixes();
    if (k < inner.size() && inner[k] == '(') {
        const std::size_t end = closing(inner, k);
        // The flags' own arguments, (s:x:) (j: :) (l:n::x:) (g:c:), are not flags.
        for (std::size_t f = k + 1; f < end && f < inner.size(); ++f) {
            const char c = inner[f];
            flags += c;
            if (std::string_view("sjlrZ_Ig").find(c) != std::string_view::npos && f + 1 < end &&
                !isNameByte(inner[f + 1]) && inner[f + 1] != '@' && inner[f + 1] != ')') {
                const char open = inner[f + 1];
                const char close = open == '(' ? ')' : open == '[' ? ']' : open == '{' ? '}' : open == '<' ? '>' : open;
                // The width of (l:expr:) and (r:expr:), and the match (I:expr:) picks, are
                // evaluated as arithmetic.
                if (const std::size_t argumentEnd = inner.find(close, f + 2);
                    (c == 'l' || c == 'r' || c == 'I') && argumentEnd != std::string_view::npos && argumentEnd < end) {
                    expansions(inner.substr(f + 2, argumentEnd - f - 2), ReadWay::number, true, depth);
                }
                std::size_t g = f + 1;
                do {
                    g = inner.find(close, g + 1);
                    if (g == std::string_view::npos || g >= end) break;
                } while (g + 1 < end && inner[g + 1] == open);
                f = g == std::string_view::npos ? end : g;
            }
        }
        k = end + 1;
        prefixes();
    }
    ReadWay way = how;
    if (flags.find('P') != std::string::npos) {
        way = ReadWay::indirect;
    } else if (flags.find('e') != std::string::npos) {
        way = ReadWay::eval;
    } else if (prefix.find('~') != std::string::npos) {
        way = ReadWay::glob;
    } else if (flags.find('%') != std::string::npos) {
        way = ReadWay::prompt;
    } else if (flags.find('#') != std::string::npos) {
        // (#): each word evaluated as arithmetic, for the character it gives.
        way = ReadWay::number;
    } else if (prefix.find_first_of("#+") != std::string::npos) {
        way = ReadWay::data;
    } else if (way == ReadWay::eval && flags.find('q') != std::string::npos) {
        // Quoted for the shell, (q) (qq) (q-) (q+): what eval reads back is the value itself.
        way = ReadWay::data;
    }
    if (k >= inner.size()) return;
    if (!isNameStart(inner[k])) {
        expansions(inner.substr(k), way, false, depth);
        return;
    }
    std::size_t end = k;
    while (end < inner.size() && isNameByte(inner[end])) ++end;
    const std::string_view name = inner.substr(k, end - k);
    // A value quoted for the shell is read back as itself by whatever evaluates the text
    // it is put into: it carries nothing to run into what it is assigned to.
    std::vector<std::string>* outer = collect_;
    if (flags.find('q') != std::string::npos) collect_ = nullptr;
    noteWithKey(name, way, end < inner.size() && inner[end] == '[' ? literalKeyAt(inner, end) : std::string());
    collect_ = outer;
    if (end < inner.size() && inner[end] == '[') {
        const std::size_t close = closing(inner, end);
        subscript(name, inner.substr(end + 1, std::min(close, inner.size()) - end - 1), depth);
        end = std::min(close + 1, inner.size());
    }
    const std::string_view rest = inner.substr(end);
    // ${x:offset:length} takes numbers; ${x:-...}, ${x:h} and the like do not.
    if (rest.size() > 1 && rest[0] == ':' && std::string_view(":-=+?#%/|^*&").find(rest[1]) == std::string_view::npos &&
        !(rest[1] >= 'a' && rest[1] <= 'z') && !(rest[1] >= 'A' && rest[1] <= 'Z')) {
        expansions(rest.substr(1), ReadWay::number, true, depth);
    } else {
        expansions(rest, how, false, depth);
    }
}

// A subscript: a key of an associative array, else arithmetic; after (r), (i) and such
// flags, a pattern or a string.
void Reader::subscript(std::string_view array, std::string_view content, int depth) {
    if (content.starts_with('(')) {
        const std::size_t end = closing(content, 0);
        // (n:expr:) and (b:expr:) are evaluated as arithmetic; (s:string:) is a string.
        for (std::size_t f = 1; f + 1 < std::min(end, content.size()); ++f) {
            const char c = content[f];
            if (c != 'n' && c != 'b' && c != 's') continue;
            const char open = content[f + 1];
            const char close = open == '(' ? ')' : open == '[' ? ']' : open == '{' ? '}' : open == '<' ? '>' : open;
            const std::size_t argumentEnd = content.find(close, f + 2);
            if (argumentEnd == std::string_view::npos || argumentEnd >= end) break;
            if (c != 's') expansions(content.substr(f + 2, argumentEnd - f - 2), ReadWay::number, true, depth);
            f = argumentEnd;
        }
        if (end < content.size()) expansions(content.substr(end + 1), ReadWay::data, false, depth);
        return;
    }
    std::optional<std::string> outer = std::move(keyOf_);
    keyOf_ = std::string(array);
    expansions(content, ReadWay::data, true, depth);
    keyOf_ = std::move(outer);
}

// A word a builtin takes for a parameter's name (typeset and its kin, read, unset, vared,
// print -v, sysread, syswrite -c, zsystem flock -f): an expansion that is the whole word is
// taken for a name, subscript and all, whose subscript is then evaluated; values put into a
// written subscript are expanded there again (read, typeset) or, for unset, are a key of an
// associative array or arithmetic. An array spliced there is a list of names or
// assignments, whose values are data: it is read as data, as before.
void Reader::nameWord(std::string_view word, const std::string& command, int depth) {
    std::string_view name = word;
    if (name.size() > 1 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    std::size_t end = 0;
    while (end < name.size() && isNameByte(name[end])) ++end;
    if (end > 0 && isNameStart(name[0]) && end < name.size() && name[end] == '[') {
        const std::size_t close = std::min(closing(name, end), name.size());
        const std::string_view content = name.substr(end + 1, close - end - 1);
        if (command == "unset") {
            subscript(name.substr(0, end), content, depth);
        } else {
            expansions(content, ReadWay::indirect, false, depth);
        }
        if (close < name.size()) expansions(name.substr(close + 1), ReadWay::data, false, depth);
        return;
    }
    const bool whole = name.starts_with('$') && name.size() > 1 &&
                       (name[1] == '{' ? closing(name, 1) + 1 == name.size()
                                       : std::all_of(name.begin() + 1, name.end(), isNameByte));
    const bool spliced = name.find("[@]") != std::string_view::npos || name.find("[*]") != std::string_view::npos ||
                         (name.starts_with("${(") && name.substr(0, closing(name, 2)).find('@') != std::string_view::npos);
    expansions(word, whole && !spliced ? ReadWay::indirect : ReadWay::data, false, depth);
}

// One word given to a completion helper that reads specs (_arguments, _values,
// _alternative, _regex_arguments, _regex_words), read the way the helper reads it. What the
// word holds literally is split as the helper splits it: an option's description in
// [...], a message between colons, the tag and the description of _alternative and
// _regex_words are text shown to the person, and only the action is code. A value
// expanded into the word when it is built lands wherever its own colons put it, so it is
// read as code, unless its colons are escaped. A word that is only an array's elements
// makes that array's text specs too.
void Reader::specWord(std::string_view word, const std::string& helper, int positional, int depth) {
    std::string text;                 // the word after quote removal, \x01 for each expansion
    std::vector<std::string> spliced;  // the expansions, as written
    bool inDouble = false;
    for (std::size_t i = 0; i < word.size();) {
        const char c = word[i];
        if (c == '\'' && !inDouble) {
            const std::size_t end = std::min(word.find('\'', i + 1), word.size());
            text += word.substr(i + 1, end - i - 1);
            i = end + 1;
        } else if (c == '"') {
            inDouble = !inDouble;
            ++i;
        } else if (c == '\\' && i + 1 < word.size()) {
            const char d = word[i + 1];
            if (inDouble && std::string_view("$`\"\\").find(d) == std::string_view::npos) text += c;
            text += d;
            i += 2;
        } else if (c == '$' && i + 1 < word.size() && word[i + 1] == '\'') {
            std::size_t end = i + 2;
            while (end < word.size() && word[end] != '\'') end += word[end] == '\\' ? 2 : 1;
            text += word.substr(i + 2, std::min(end, word.size()) - i - 2);
            i = end + 1;
        } else if (c == '$' || c == '`') {
            std::size_t end = i + 1;
            if (c == '`') {
                end = std::min(word.find('`', i + 1), word.size()) + 1;
            } else if (word[i + 1] == '{' || word[i + 1] == '(' || word[i + 1] == '[') {
                end = std::min(closing(word, i + 1), word.size()) + 1;
            } else {
                while (end < word.size() && (isNameByte(word[end]) || std::string_view("~=^#+").find(word[end]) != std::string_view::npos)) ++end;
                if (end < word.size() && word[end] == '[') end = std::min(closing(word, end), word.size()) + 1;
                if (end == i + 1) {
                    text += c;
                    ++i;
                    continue;
                }
            }
            spliced.emplace_back(word.substr(i, std::min(end, word.size()) - i));
            text += '\x01';
            i = std::min(end, word.size());
        } else {
            text += c;
            ++i;
        }
    }
    if (text == "\x01") {
        // The whole word is an expansion: each element a spec of its own.
        std::string_view inner = spliced.front();
        inner.remove_prefix(1);
        if (inner.starts_with('{')) inner.remove_prefix(1);
        if (inner.starts_with('(')) inner.remove_prefix(std::min(closing(inner, 0) + 1, inner.size()));
        while (!inner.empty() && std::string_view("^=~#+").find(inner.front()) != std::string_view::npos) inner.remove_prefix(1);
        std::size_t end = 0;
        while (end < inner.size() && isNameByte(inner[end])) ++end;
        if (end > 0 && isName(inner.substr(0, end)) && inner.find('$') == std::string_view::npos &&
            spliced.front().find('`') == std::string::npos) {
            fileSpecs_[std::string(inner.substr(0, end))].insert(helper);
            expansions(spliced.front(), ReadWay::data, false, depth);
            return;
        }
    }
    const bool shownOnly = (helper == "_values" && positional == 0) || (helper == "_regex_words" && positional < 2);
    for (const std::string& expansion : spliced) {
        const bool colonsEscaped = expansion.find("//:/\\\\:") != std::string::npos || expansion.find("//:/\\:") != std::string::npos;
        expansions(expansion, shownOnly || colonsEscaped ? ReadWay::data : ReadWay::eval, false, depth);
    }
    if (shownOnly) return;
    // The index past the next colon not escaped, from AT; npos when there is none.
    const auto pastColon = [&text](std::size_t at) {
        for (; at < text.size(); ++at) {
            if (text[at] == '\\') {
                ++at;
            } else if (text[at] == ':') {
                return at + 1;
            }
        }
        return std::string::npos;
    };
    std::size_t at = 0;
    if (helper == "_alternative" || helper == "_regex_words" || helper == "_regex_arguments") {
        // tag:description:action, or :tag:description:action after a pattern; a guard
        // (-code) is evaluated; a pattern is matched, never run.
        if (helper == "_regex_arguments") {
            if (text.starts_with('-')) {
                action("{" + text.substr(1) + "}", depth);
                return;
            }
            if (!text.starts_with(':')) return;
            at = 1;
        }
        at = pastColon(at);
        if (at != std::string::npos) at = pastColon(at);
        if (at != std::string::npos) action(text.substr(at), depth);
        return;
    }
    // _arguments and _values: [!](exclusions)[*]name[description], then :message:action,
    // an option's arguments one after another.
    if (text.starts_with('!')) at = 1;
    if (at < text.size() && text[at] == '(') at = std::min(closing(text, at), text.size()) + 1;
    while (at < text.size() && text[at] != '[' && text[at] != ':') at += text[at] == '\\' ? 2 : 1;
    if (at < text.size() && text[at] == '[') {
        while (at < text.size() && text[at] != ']') at += text[at] == '\\' ? 2 : 1;
        ++at;
    }
    while (at < text.size() && text[at] == ':') {
        while (at < text.size() && text[at] == ':') ++at;
        at = pastColon(at);
        if (at == std::string::npos) return;
        if (at < text.size() && (text[at] == '{' || text[at] == '(')) {
            const std::size_t end = std::min(closing(text, at), text.size());
            action(text.substr(at, end + 1 - at), depth);
            at = end + 1;
            continue;
        }
        action(text.substr(at), depth);
        return;
    }
}

// An action of a spec, as the completion system runs it: {code} is evaluated; ((word\:desc
// ...)) and (word ...) are lists of words, expanded once; ->state names a state; anything
// else is a command and its words, evaluated.
void Reader::action(std::string text, int depth) {
    for (std::size_t at = 0; (at = text.find('\x01', at)) != std::string::npos;) text[at] = '0';  // a word that names nothing
    for (std::size_t at = 0; (at = text.find("\\:", at)) != std::string::npos;) text.erase(at, 1);
    const std::size_t start = text.find_first_not_of(" \t\n");
    if (start == std::string::npos) return;
    std::string_view code = std::string_view(text).substr(start);
    if (code.starts_with("->")) return;
    if (code.starts_with('{')) {
        const std::size_t end = std::min(closing(code, 0), code.size());
        nested(code.substr(1, end > 0 ? end - 1 : 0), depth);
    } else if (code.starts_with('(')) {
        const std::size_t open = code.starts_with("((") ? 2 : 1;
        const std::size_t end = std::min(closing(code, 0), code.size());
        if (end > open) expansions(code.substr(open, end - open), ReadWay::data, false, depth);
    } else {
        nested(code, depth);
    }
}

// A script's words, each read in the way its place in its command gives it.
void Reader::script(const std::vector<std::string>& words, int depth, bool quoted) {
    bool commandPosition = true, condition = false, declaring = false, global = false, numeric = false,
         inList = false, files = false;
    int positional = 0;
    std::string command, options, listTarget, previous, lastOption;
    std::optional<ReadWay> next;
    std::optional<FormatUse> format;  // printf's, once its format is read
    std::size_t formatArgument = 0;
    const std::vector<bool> skipped = depth == 0 ? armsForOtherSystems(words) : std::vector<bool>(words.size(), false);
    std::size_t index = 0;
    // What guards the words: an `if` whose condition is only [[ -n $G ]] (its then) or
    // [[ -z $G ]] (its else), and a list after [[ -n $G ]] && or [[ -z $G ]] ||. Text
    // read from here on (a $(...), quoted code) is guarded as the words around it are.
    struct IfFrame {
        std::optional<std::pair<char, std::string>> test;
        int part = 0;  // 0 the condition, 1 then, 2 else
        bool plain = true;  // the condition is one test, and no elif
        bool tested = false;
    };
    const std::set<std::string> outerGuards = guards_;
    std::vector<IfFrame> ifs;
    std::vector<std::string> conditionWords;
    std::optional<std::pair<char, std::string>> lastTest;  // the [[ ]] just closed, until the next word
    std::string chained;
    char chainedBy = 0;
    const auto setGuards = [&] {
        guards_ = outerGuards;
        for (const IfFrame& frame : ifs) {
            if (!frame.plain || !frame.test) continue;
            if ((frame.part == 1 && frame.test->first == 'n') || (frame.part == 2 && frame.test->first == 'z')) {
                guards_.insert(frame.test->second);
            }
        }
        if (!chained.empty()) guards_.insert(chained);
    };
    static const std::regex redirection(R"((\{[A-Za-z_][A-Za-z0-9_]*\}|[0-9]*)(>|>>|>\||>!|>>!|>>\||>&|&>|&>>|<|<<<|<>|<&|<<|<<-))");
    for (const std::string& word : words) {
        if (skipped[index++]) continue;
        static const std::set<std::string, std::less<>> separators = {
            ";",  "&&", "||", "|",    "|&",   "&",   "&|",    "&!",    "{",       "}",       "(",       ")",
            "then", "do", "else", "elif", "if", "while", "until", "!", "time", "nocorrect", "noglob", "builtin",
            "command", "exec", "done", "fi", "esac", ";;", ";&", ";|", "always", "coproc", "()", "function"};
        const std::optional<std::pair<char, std::string>> tested = std::exchange(lastTest, std::nullopt);
        if (!condition) {
            bool changed = true;
            if (word == "if" && commandPosition) {
                ifs.emplace_back();
            } else if (word == "then" && commandPosition && !ifs.empty() && ifs.back().part == 0) {
                ifs.back().part = 1;
            } else if (word == "elif" && commandPosition && !ifs.empty()) {
                ifs.back().part = 0;
                ifs.back().plain = false;
            } else if (word == "else" && commandPosition && !ifs.empty()) {
                ifs.back().part = 2;
            } else if (word == "fi" && commandPosition && !ifs.empty()) {
                ifs.pop_back();
            } else if ((word == "&&" || word == "||") && tested) {
                if (!ifs.empty() && ifs.back().part == 0) ifs.back().plain = false;
                chained = (word == "&&") == (tested->first == 'n') ? tested->second : std::string();
                chainedBy = word[0];
            } else if (!chained.empty() && !(word == "|" || (word.size() == 2 && word[0] == chainedBy && word[1] == chainedBy))) {
                if (separators.contains(word)) chained.clear();
                changed = chained.empty();
            } else {
                changed = false;
            }
            if ((word == "&&" || word == "||" || word == "!") && !tested && !ifs.empty() && ifs.back().part == 0) {
                ifs.back().plain = false;
            }
            if (changed) setGuards();
        }
        if (condition && word != "]]") {
            if (word == "-eq" || word == "-ne" || word == "-lt" || word == "-le" || word == "-gt" || word == "-ge") {
                expansions(previous, ReadWay::number, true, depth);
                next = ReadWay::number;
                continue;
            }
            previous = word;
            conditionWords.push_back(word);
            if (next) {
                expansions(word, *next, *next == ReadWay::number, depth);
                next.reset();
            } else {
                expansions(word, ReadWay::data, false, depth);
            }
            continue;
        }
        if (inList && word != ")") {
            assigned(listTarget, word, kPrompts.contains(listTarget) ? ReadWay::prompt : ReadWay::data, false, depth);
            continue;
        }
        if (separators.contains(word)) {
            commandPosition = true;
            inList = false;
            declaring = false;
            command.clear();
            next.reset();
            continue;
        }
        if (word == "[[") {
            condition = true;
            commandPosition = false;
            conditionWords.clear();
            continue;
        }
        if (word == "]]") {
            condition = false;
            lastTest = emptinessTest(conditionWords);
            if (!ifs.empty() && ifs.back().part == 0) {
                if (std::exchange(ifs.back().tested, true)) ifs.back().plain = false;
                ifs.back().test = lastTest;
            }
            continue;
        }
        if (word.starts_with("((") && word.ends_with("))") && commandPosition) {
            if (!ifs.empty() && ifs.back().part == 0) ifs.back().plain = false;
            expansions(std::string_view(word).substr(2, word.size() - 4), ReadWay::number, true, depth);
            commandPosition = false;
            continue;
        }
        if (word.find_first_of("<>") != std::string::npos && std::regex_match(word, redirection)) {
            next = word.find('>') != std::string::npos ? ReadWay::written : ReadWay::data;
            continue;
        }
        if (next) {
            expansions(word, *next, false, depth);
            next.reset();
            continue;
        }
        if (commandPosition) {
            const std::size_t equals = word.find('=');
            std::size_t nameEnd = 0;
            while (nameEnd < word.size() && isNameByte(word[nameEnd])) ++nameEnd;
            if (equals != std::string::npos && nameEnd > 0 && isNameStart(word[0]) &&
                (equals == nameEnd || (equals == nameEnd + 1 && word[nameEnd] == '+') ||
                 (word[nameEnd] == '[' && word.find("]=") != std::string::npos))) {
                std::string target = word.substr(0, nameEnd);
                std::string_view value = std::string_view(word).substr(equals + 1);
                if (word[nameEnd] == '[') {
                    const std::size_t close = word.find("]=");
                    subscript(target, std::string_view(word).substr(nameEnd + 1, close - nameEnd - 1), depth);
                    value = std::string_view(word).substr(close + 2);
                    // One element, read apart from the others where its key is written out.
                    const std::string key = literalKeyAt(word, nameEnd);
                    if (!key.empty()) target += "[" + key + "]";
                }
                if (value == "(") {
                    inList = true;
                    listTarget = target;
                } else if (kIntegers.contains(target.substr(0, nameEnd)) || fileNumbers_.contains(target.substr(0, nameEnd))) {
                    assigned(target, value, ReadWay::number, true, depth);
                } else {
                    assigned(target, value, kPrompts.contains(target) ? ReadWay::prompt : ReadWay::data, false, depth);
                }
                continue;
            }
            commandPosition = false;
            command = word;
            options.clear();
            lastOption.clear();
            positional = 0;
            format.reset();
            if (!ifs.empty() && ifs.back().part == 0) ifs.back().plain = false;
            files = command == "_files" || command == "_path_files";
            declaring = command == "local" || command == "typeset" || command == "declare" || command == "private" ||
                        command == "readonly" || command == "export" || command == "integer" || command == "float";
            global = command == "export";
            numeric = command == "integer" || command == "float";
            expansions(word, quoted ? ReadWay::data : ReadWay::command, false, depth);
            continue;
        }
        // An argument.
        if (word.size() > 1 && (word[0] == '-' || word[0] == '+') &&
            std::all_of(word.begin() + 1, word.end(), [](char c) { return isNameStart(c) && c != '_'; })) {
            options += word.substr(1);
            lastOption = word;
            if (declaring && word[0] == '-' && word.find('g') != std::string::npos) global = true;
            if (declaring && word.find_first_of("iEF") != std::string::npos) numeric = true;
            continue;
        }
        if (declaring) {
            std::size_t nameEnd = 0;
            while (nameEnd < word.size() && isNameByte(word[nameEnd])) ++nameEnd;
            if (nameEnd > 0 && isNameStart(word[0]) && (nameEnd == word.size() || word[nameEnd] == '=')) {
                const std::string name = word.substr(0, nameEnd);
                if (!global) fileLocals_.insert(name);
                if (numeric) fileNumbers_.insert(name);
                // A global made a number: what it already holds is evaluated as one.
                if (global && numeric) note(name, ReadWay::number);
                if (options.find('A') != std::string::npos) associative_.insert(name);
                if (nameEnd < word.size()) {
                    const std::string_view value = std::string_view(word).substr(nameEnd + 1);
                    if (value == "(") {
                        inList = true;
                        listTarget = name;
                    } else {
                        assigned(name, value, numeric ? ReadWay::number : ReadWay::data, numeric, depth);
                    }
                }
            } else {
                // A name given by its value: `typeset -L $x`, `local $name=...`.
                const std::size_t equals = assignmentAt(word);
                nameWord(std::string_view(word).substr(0, equals), command, depth);
                if (equals != std::string::npos) {
                    expansions(std::string_view(word).substr(equals + 1), numeric ? ReadWay::number : ReadWay::data, numeric, depth);
                }
            }
            continue;
        }
        const std::string option = std::exchange(lastOption, std::string());
        if (const std::optional<Operand> operand = builtinOperand(command, options, option, word, format, formatArgument)) {
            if (operand->way == ReadWay::indirect && !operand->arithmetic) {
                nameWord(word, command, depth);
            } else {
                expansions(word, operand->way, operand->arithmetic, depth);
            }
            continue;
        }
        if (word == "_files" || word == "_path_files") files = true;
        if (files && option == "-W") {
            // _path_files takes -W's value as the folders' list when it starts with "(",
            // as a folder when it starts with "/", else as the name of an array: (P).
            const std::string_view unquoted = std::string_view(word).substr(word.starts_with('"') ? 1 : 0);
            if (unquoted.starts_with('(') || unquoted.starts_with('/')) {
                expansions(word, ReadWay::data, false, depth);
            } else if (isName(word)) {
                note(word, ReadWay::data);
            } else {
                expansions(word, ReadWay::indirect, false, depth);
            }
            continue;
        }
        if (kEvaluating.contains(command) || (command == "zstyle" && options.find('e') != std::string::npos)) {
            expansions(word, ReadWay::eval, false, depth);
        } else if (kEvaluatingDescriptions.contains(command)) {
            if (kSpecOptionsWithArgument.contains(command + " " + option)) {
                expansions(word, ReadWay::data, false, depth);
            } else {
                specWord(word, command, positional++, depth);
            }
        } else if (command == "source" || command == ".") {
            expansions(word, ReadWay::sourced, false, depth);
        } else if (kNumeric.contains(command)) {
            expansions(word, ReadWay::number, true, depth);
        } else if (command == "print" && options.find('P') != std::string::npos) {
            expansions(word, ReadWay::prompt, false, depth);
        } else {
            expansions(word, ReadWay::data, false, depth);
        }
    }
    guards_ = outerGuards;
}

}  // namespace

bool isZshPrompt(std::string_view name) { return kPrompts.contains(name); }

FunctionReads readShippedFunctions(std::string_view tokenized, ReadGuards* guards) {
    Reader reader;
    std::vector<std::string> words;
    enum class Part { none, associative, file, text } part = Part::none;
    for (std::size_t at = 0; at < tokenized.size();) {
        std::size_t end = tokenized.find('\0', at);
        if (end == std::string_view::npos) end = tokenized.size();
        const std::string_view word = tokenized.substr(at, end - at);
        at = end + 1;
        if (word == "\1A") {
            part = Part::associative;
        } else if (word == "\1F") {
            if (!words.empty()) reader.script(words);
            words.clear();
            part = Part::file;
        } else if (part == Part::associative) {
            reader.associative(std::string(word));
        } else if (part == Part::file) {
            reader.beginFile(std::string(word));
            part = Part::text;
        } else if (part == Part::text) {
            words.emplace_back(word);
        }
    }
    if (!words.empty()) reader.script(words);
    return reader.finish(guards);
}

}  // namespace hushwarden::testing
