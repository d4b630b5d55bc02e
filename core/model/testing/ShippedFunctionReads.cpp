#include "core/model/testing/ShippedFunctionReads.h"

#include <algorithm>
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
// The completion system's helpers that evaluate the actions of the option and argument
// descriptions they are given: a value put into such a description is evaluated with it;
// what is in single quotes there is read as code whose first words are data, since most
// of it is the text shown to the person.
const std::set<std::string, std::less<>> kEvaluatingDescriptions = {"_arguments", "_values", "_alternative", "_regex_arguments",
                                                        "_regex_words"};
// Builtins whose arguments are arithmetic.
const std::set<std::string, std::less<>> kNumeric = {"shift", "return", "exit", "repeat", "break", "continue", "let"};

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

    FunctionReads finish() {
        endFile();
        for (const Keyed& keyed : keyed_) {
            const ReadWay way = associative_.contains(keyed.array) ? ReadWay::data : ReadWay::number;
            result_[keyed.name].try_emplace(way, keyed.file);
        }
        return std::move(result_);
    }

private:
    struct Keyed {
        std::string array, name, file;
    };

    void endFile() {
        for (bool grown = true; grown;) {
            grown = false;
            for (const auto& [target, sources] : fileFlows_) {
                const auto read = fileReads_.find(target);
                if (read == fileReads_.end()) continue;
                const std::set<ReadWay> ways = read->second;
                for (const std::string& source : sources) {
                    for (const ReadWay way : ways) {
                        if (way != ReadWay::data && fileReads_[source].insert(way).second) grown = true;
                    }
                }
            }
        }
        for (const auto& [name, ways] : fileReads_) {
            if (fileLocals_.contains(name)) continue;
            for (const ReadWay way : ways) result_[name].try_emplace(way, file_);
        }
        for (const Keyed& keyed : fileKeyed_) {
            if (!fileLocals_.contains(keyed.name)) keyed_.push_back(keyed);
        }
        fileReads_.clear();
        fileFlows_.clear();
        fileLocals_.clear();
        fileNumbers_.clear();
        fileKeyed_.clear();
    }

    void note(std::string_view name, ReadWay way) {
        if (!isName(name)) return;
        // A key picks a value out; the key's own value goes nowhere else.
        if (keyOf_ && (way == ReadWay::data || way == ReadWay::number)) {
            fileKeyed_.push_back({*keyOf_, std::string(name), file_});
            return;
        }
        if (collect_) collect_->emplace_back(name);
        fileReads_[std::string(name)].insert(way);
    }

    // An assignment's value: where the target is read in a way that runs it, so are the
    // names the value came from.
    void assigned(const std::string& target, std::string_view value, ReadWay how, bool arithmetic, int depth) {
        std::vector<std::string> sources;
        std::vector<std::string>* outer = collect_;
        collect_ = &sources;
        expansions(value, how, arithmetic, depth);
        collect_ = outer;
        if (outer) outer->insert(outer->end(), sources.begin(), sources.end());
        for (std::string& source : sources) fileFlows_[target].insert(std::move(source));
    }

    void expansions(std::string_view text, ReadWay how, bool arithmetic, int depth);
    void braced(std::string_view inner, ReadWay how, int depth);
    void subscript(std::string_view array, std::string_view content, int depth);
    void nested(std::string_view text, int depth, bool quoted = false) {
        if (depth >= 6) return;
        std::optional<std::string> outer = std::move(keyOf_);
        keyOf_.reset();
        script(splitWords(text), depth + 1, quoted);
        keyOf_ = std::move(outer);
    }

    bool inActionDescriptions_ = false;
    std::optional<std::string> keyOf_;
    std::vector<std::string>* collect_ = nullptr;
    std::map<std::string, std::set<std::string>> fileFlows_;
    std::string file_;
    std::map<std::string, std::set<ReadWay>> fileReads_;
    std::set<std::string> fileLocals_;
    std::set<std::string> fileNumbers_;  // declared integer or float in this file
    std::vector<Keyed> fileKeyed_;
    std::vector<Keyed> keyed_;
    std::set<std::string> associative_;
    FunctionReads result_;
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
            if (inner.find_first_of("$`") != std::string_view::npos) nested(inner, depth, how != ReadWay::eval || inActionDescriptions_);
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
                note(name, tilde ? ReadWay::glob : count ? ReadWay::data : how);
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
            note(name, ReadWay::number);
            if (end < text.size() && text[end] == '[') {
                const std::size_t close = closing(text, end);
                subscript(name, text.substr(end + 1, std::min(close, text.size()) - end - 1), depth);
                end = close + 1;
            }
            i = end;
            continue;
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
    } else if (prefix.find_first_of("#+") != std::string::npos) {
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
    note(name, way);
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
        if (end < content.size()) expansions(content.substr(end + 1), ReadWay::data, false, depth);
        return;
    }
    std::optional<std::string> outer = std::move(keyOf_);
    keyOf_ = std::string(array);
    expansions(content, ReadWay::data, true, depth);
    keyOf_ = std::move(outer);
}

// A script's words, each read in the way its place in its command gives it.
void Reader::script(const std::vector<std::string>& words, int depth, bool quoted) {
    bool commandPosition = true, condition = false, declaring = false, global = false, numeric = false,
         inList = false;
    std::string command, options, listTarget, previous;
    std::optional<ReadWay> next;
    static const std::regex redirection(R"((\{[A-Za-z_][A-Za-z0-9_]*\}|[0-9]*)(>|>>|>\||>!|>>!|>>\||>&|&>|&>>|<|<<<|<>|<&|<<|<<-))");
    for (const std::string& word : words) {
        static const std::set<std::string, std::less<>> separators = {
            ";",  "&&", "||", "|",    "|&",   "&",   "&|",    "&!",    "{",       "}",       "(",       ")",
            "then", "do", "else", "elif", "if", "while", "until", "!", "time", "nocorrect", "noglob", "builtin",
            "command", "exec", "done", "fi", "esac", ";;", ";&", ";|", "always", "coproc", "()", "function"};
        if (condition && word != "]]") {
            if (word == "-eq" || word == "-ne" || word == "-lt" || word == "-le" || word == "-gt" || word == "-ge") {
                expansions(previous, ReadWay::number, true, depth);
                next = ReadWay::number;
                continue;
            }
            previous = word;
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
            continue;
        }
        if (word == "]]") {
            condition = false;
            continue;
        }
        if (word.starts_with("((") && word.ends_with("))") && commandPosition) {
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
                const std::string target = word.substr(0, nameEnd);
                std::string_view value = std::string_view(word).substr(equals + 1);
                if (word[nameEnd] == '[') {
                    const std::size_t close = word.find("]=");
                    subscript(target, std::string_view(word).substr(nameEnd + 1, close - nameEnd - 1), depth);
                    value = std::string_view(word).substr(close + 2);
                }
                if (value == "(") {
                    inList = true;
                    listTarget = target;
                } else if (kIntegers.contains(target) || fileNumbers_.contains(target)) {
                    assigned(target, value, ReadWay::number, true, depth);
                } else {
                    assigned(target, value, kPrompts.contains(target) ? ReadWay::prompt : ReadWay::data, false, depth);
                }
                continue;
            }
            commandPosition = false;
            command = word;
            options.clear();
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
                expansions(word, ReadWay::data, false, depth);
            }
            continue;
        }
        if (kEvaluating.contains(command) || (command == "zstyle" && options.find('e') != std::string::npos)) {
            expansions(word, ReadWay::eval, false, depth);
        } else if (kEvaluatingDescriptions.contains(command)) {
            inActionDescriptions_ = true;
            expansions(word, ReadWay::eval, false, depth);
            inActionDescriptions_ = false;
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
}

}  // namespace

FunctionReads readShippedFunctions(std::string_view tokenized) {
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
    return reader.finish();
}

}  // namespace hushwarden::testing
