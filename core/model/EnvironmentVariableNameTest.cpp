#include "core/model/EnvironmentVariableName.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/testkit/NamesReadAsCode.h"

namespace hushwarden {
namespace {

struct NameCase {
    const char* label;
    std::string name;
    bool syntax;
    bool valid;
};

class NameRule : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameRule, Decides) {
    EXPECT_EQ(EnvironmentVariableName::matchesSyntax(GetParam().name), GetParam().syntax);
    EXPECT_EQ(EnvironmentVariableName::isValid(GetParam().name), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameRule,
    ::testing::Values(NameCase{"Plain", "SERVICE_API_TOKEN", true, true},
                    NameCase{"Empty", "", false, false},
                    NameCase{"Longest", std::string(255, 'A'), true, true},
                    NameCase{"TooLong", std::string(256, 'A'), false, false},
                    NameCase{"Space", "MY VAR", false, false},
                    NameCase{"Hyphen", "MY-VAR", false, false},
                    NameCase{"LeadingDigit", "9LIVES", false, false},
                    NameCase{"TrailingNewline", "TOKEN\n", false, false},
                    NameCase{"NonAscii", "CAF\xC3\x89", false, false},
                    NameCase{"Underscore", "_", true, false},
                    NameCase{"ReservedUpper", "PATH", true, false},
                    NameCase{"ReservedLower", "path", true, false},
                    NameCase{"MixedCaseNotReserved", "Path", true, true},
                    NameCase{"HomeLowerNotReserved", "home", true, true},
                    NameCase{"OurPrefix", "_HUSH_WARDEN_STATE", true, false},
                    NameCase{"OurLowerPrefix", "_hush_warden_x", true, false},
                    NameCase{"OurBarePrefix", "hush_warden_x", true, false},
                    NameCase{"PrefixWithoutUnderscorePasses", "HUSH_WARDEN_TOKEN", true, true}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(EnvironmentVariableName, ReservedSetHoldsZshParameters) {
    const auto& names = ZshParameterNamePolicy::reservedNames();
    EXPECT_TRUE(names.contains("zsh_scheduled_events"));
    EXPECT_TRUE(names.contains("LD_PRELOAD"));
    EXPECT_TRUE(names.contains("debug_fd"));
    EXPECT_TRUE(names.contains("GCONV_PATH"));
    EXPECT_FALSE(names.contains("Path"));
    EXPECT_FALSE(names.contains("_hush_warden_*")) << "prefixes are not names";
}

// The shell's parameters that the rule has refused from the start stay refused, whatever
// else the table gains or loses.
TEST(EnvironmentVariableName, RefusesTheShellsOwnParameters) {
    for (const char* name :
         {"ARGC", "CDPATH", "COLUMNS", "EGID", "EUID", "FIGNORE", "FPATH", "FUNCNEST", "GID", "HISTCHARS", "HISTCMD",
          "HISTSIZE", "HOME", "IFS", "KEYBOARD_HACK", "KEYTIMEOUT", "LANG", "LC_ALL", "LC_COLLATE", "LC_CTYPE",
          "LC_MESSAGES", "LC_NUMERIC", "LC_TIME", "LINENO", "LINES", "LISTMAX", "MAILCHECK", "MAILPATH", "MANPATH",
          "MODULE_PATH", "NULLCMD", "OLDPWD", "OPTARG", "OPTIND", "PATH", "PPID", "PROMPT", "PROMPT2", "PROMPT3",
          "PROMPT4", "PS1", "PS2", "PS3", "PS4", "PSVAR", "PWD", "RANDOM", "READNULLCMD", "SAVEHIST", "SECONDS",
          "SHLVL", "SPROMPT", "TERM", "TRY_BLOCK_ERROR", "TRY_BLOCK_INTERRUPT", "TTYIDLE", "UID", "USERNAME", "WATCH",
          "WORDCHARS", "ZSH_EVAL_CONTEXT", "ZSH_SUBSHELL", "_", "aliases", "argv", "builtins", "cdpath", "commands",
          "dirstack", "dis_aliases", "dis_builtins", "dis_functions", "dis_functions_source", "dis_galiases",
          "dis_patchars", "dis_reswords", "dis_saliases", "fignore", "fpath", "funcfiletrace", "funcsourcetrace",
          "funcstack", "functions", "functions_source", "functrace", "galiases", "histchars", "history",
          "historywords", "jobdirs", "jobstates", "jobtexts", "keymaps", "mailpath", "manpath", "module_path",
          "modules", "nameddirs", "options", "parameters", "patchars", "path", "pipestatus", "prompt", "psvar",
          "reswords", "saliases", "signals", "status", "termcap", "terminfo", "userdirs", "usergroups", "watch",
          "widgets", "zsh_eval_context", "zsh_scheduled_events"}) {
        EXPECT_FALSE(EnvironmentVariableName::isValid(name)) << name;
    }
}

// Names zsh sets only to name the machine, names special only inside a line-editor or
// completion widget (where zsh makes its own local copy), the upper-case names the shipped
// functions read only as data or only show (DEBUG in _ruby's option description, FILE in
// _split's), which projects keep in a .env, and names no function reads (fast and export
// are only keys of $+functions[...]): a project's .env may hold any of them.
TEST(EnvironmentVariableName, AcceptsNamesThatRunNothing) {
    for (const char* name : {"HOST", "CPUTYPE", "LOGNAME", "BUFFER", "CURSOR", "KEYS", "CONTEXT", "PREFIX", "SUFFIX",
                             "NUMERIC", "MBEGIN", "TCP_BEEP", "PGHOST", "PGUSER", "DJANGO_SETTINGS_MODULE", "TMPDIR",
                             "DEBUG", "FILE", "F", "LOAD_PATH", "IPOD_MOUNTPOINT", "STOW_DIR", "P4CONFIG", "fast",
                             "export", "import", "a", "__", "home", "Path"}) {
        EXPECT_TRUE(EnvironmentVariableName::isValid(name)) << name;
    }
}

// Well-formed, so only the reservation refuses them, and for the reason the guidance gives.
TEST(EnvironmentVariableName, RefusesEveryNameReadAsCode) {
    for (const std::string& name : testing::namesReadAsCode()) {
        EXPECT_TRUE(EnvironmentVariableName::matchesSyntax(name)) << name;
        EXPECT_FALSE(EnvironmentVariableName::isValid(name)) << name;
        EXPECT_EQ(ZshParameterNamePolicy::reservation(name), NameReservation::code) << name;
        EXPECT_EQ(EnvironmentVariableNameAdvisor::guidance(name).kind, EnvironmentVariableNameGuidance::Kind::invalid)
            << name;
    }
}

// The refusal is of exact names and of the hook arrays' one suffix: names that only
// begin like a prompt or a loader variable, or end like a hook in another case, stay
// usable (PROMPTLAYER_API_KEY is a real service's key).
TEST(EnvironmentVariableName, KeepsNamesThatOnlyLookLikeThem) {
    for (const char* name : {"PROMPTLAYER_API_KEY", "RPROMPT_TOKEN", "PS5", "ENVIRONMENT", "ENV_FILE", "LD_BIND_NOW",
                             "HISTFILE_KEY", "MY_FUNCTIONS", "functions_key", "precmd"}) {
        EXPECT_TRUE(EnvironmentVariableName::isValid(name)) << name;
        EXPECT_EQ(ZshParameterNamePolicy::reservation(name), NameReservation::none) << name;
    }
    const struct {
        const char* name;
        NameReservation reason;
    } others[] = {{"PATH", NameReservation::code},
                  {"IFS", NameReservation::special},
                  {"PWD", NameReservation::setting},
                  // zsh sets it at start and the shell's reader keeps zsh's own: it would
                  // never reach a shell.
                  {"ZSH_VERSION", NameReservation::setting},
                  {"TTY", NameReservation::setting},
                  {"HISTSIZE", NameReservation::code},
                  {"_hush_warden_x", NameReservation::ours},
                  {"my_hook_functions", NameReservation::code},
                  // _logger builds a spec with USER inside, where a colon in it starts an
                  // action; _correct_filename, run as a command, evaluates CURRENT and takes
                  // WIDGET for the sign that it runs in a widget; send-invisible keeps a
                  // typed secret in INVISIBLE; _sccs takes PROJECTDIR for an array's name.
                  {"USER", NameReservation::code},
                  {"CURRENT", NameReservation::code},
                  {"WIDGET", NameReservation::setting},
                  {"INVISIBLE", NameReservation::setting},
                  {"PROJECTDIR", NameReservation::code},
                  {"PAGER", NameReservation::code},
                  {"debug_fd", NameReservation::code},
                  {"_sort_tags", NameReservation::code},
                  {"compstate", NameReservation::code},
                  {"GCONV_PATH", NameReservation::code}};
    for (const auto& other : others) EXPECT_EQ(ZshParameterNamePolicy::reservation(other.name), other.reason) << other.name;
}

TEST(EnvironmentVariableName, ControlCharacters) {
    EXPECT_TRUE(containsControlCharacter("a\tb"));
    EXPECT_TRUE(containsControlCharacter("a\x7f"));
    EXPECT_TRUE(containsControlCharacter(std::string("a\0b", 3)));
    EXPECT_FALSE(containsControlCharacter("next\xC2\x85line"));  // U+0085 is C1, not counted
    EXPECT_FALSE(containsControlCharacter(""));
    EXPECT_FALSE(containsControlCharacter("/Users/caf\xC3\xA9"));
}

TEST(EnvironmentVariableNameAdvisor, Recommends) {
    const struct {
        const char* typed;
        std::optional<std::string> expected;
    } cases[] = {
        {" my db-url ", "MY_DB_URL"}, {"a--b", "A_B"},         {"a_-b", "A_B"},
        {"a-_b", "A__B"},             {"9lives", "_9LIVES"},   {"caf\xC3\xA9", std::nullopt},
        {"", std::nullopt},           {"   ", std::nullopt},   {"path", std::nullopt},
        {"tab\there", std::nullopt},  {"\n token\n", "TOKEN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EnvironmentVariableNameAdvisor::recommendedName(c.typed), c.expected) << c.typed;
    }
}

TEST(EnvironmentVariableNameAdvisor, Guides) {
    using Kind = EnvironmentVariableNameGuidance::Kind;
    const struct {
        const char* typed;
        EnvironmentVariableNameGuidance expected;
    } cases[] = {
        {"SERVICE_API_TOKEN", {Kind::conventional, std::nullopt}},
        {"myPort", {Kind::unusual, "MYPORT"}},
        {"home", {Kind::unusual, std::nullopt}},
        {"my port", {Kind::invalid, "MY_PORT"}},
        {"PATH", {Kind::invalid, std::nullopt}},
        {"_9", {Kind::conventional, std::nullopt}},
    };
    for (const auto& c : cases) {
        const auto got = EnvironmentVariableNameAdvisor::guidance(c.typed);
        EXPECT_EQ(got.kind, c.expected.kind) << c.typed;
        EXPECT_EQ(got.recommendedName, c.expected.recommendedName) << c.typed;
    }
}

}  // namespace
}  // namespace hushwarden
