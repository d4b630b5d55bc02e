// The words that say why a name is refused, which the window and the command-line tool
// both show: each refused name gets the reading a user can check, a reason stated for a
// name stands on the table's refusal of it as code, and the example given to rename to is
// a name the rule accepts.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/NameRefusalReason.h"
#include "core/model/testing/ReservedTable.h"

namespace hushwarden {
namespace {

using R = NameRefusalReason;

TEST(NameRefusalReason, SaysEachKindOfRefusalInItsOwnWords) {
    const struct {
        const char* name;
        R reason;
        const char* text;
    } cases[] = {
        {"PATH", R::programSearch, "zsh looks up every program it runs in the folders it lists"},
        {"USER", R::completion, "zsh's completion for logger runs text taken from it"},
        {"PAGER", R::program, "zsh or a function it ships runs it as a program, its words as a command line"},
        {"port", R::zshStyle,
         "zsh or a function it ships uses this name for its own state, and a name in lower case or with a leading "
         "underscore that zsh uses is left to zsh"},
        {"__searching", R::zshStyle, nullptr},
        {"state", R::zshStyle, nullptr},  // also read where it can run: the style is said first
        {"path", R::programSearch, nullptr},
        {"precmd_functions", R::hooks, "zsh or its completion runs each function it names"},
        {"PS1", R::prompt, "zsh shows it as a prompt, and a prompt can run the commands written in it"},
        // Prompts of functions zsh ships: zcalc's, promptnl's mark, and the PS1 tcp_talk puts back.
        {"ZCALCPROMPT", R::prompt, nullptr},
        {"EOLMARK", R::prompt, nullptr},
        {"TCP_SAVE_PS1", R::prompt, nullptr},
        {"COLUMNS", R::number, nullptr},
        {"LD_PRELOAD", R::loader, nullptr},
        {"IFS", R::special, "zsh holds it as a special parameter of its own, and assigning it changes the shell"},
        {"history", R::special, nullptr},
        {"PWD", R::setting, "zsh or a function it ships keeps it or reads it as a setting of its own"},
        {"_HUSH_WARDEN_X", R::ours, "Hushwarden's shell integration keeps its own state under this name"},
        {"MACHTYPE", R::code,
         "zsh, a function it ships, or a program started from the shell runs text taken from it"},
        {"1FOO", R::syntax,
         "a name begins with a letter or underscore and holds only letters, numbers, and underscores"},
        {"", R::syntax, nullptr},
        {"API_KEY", R::none, ""},
        {"my_token", R::none, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nameRefusalReason(c.name), c.reason);
        if (c.text != nullptr) {
            EXPECT_EQ(nameRefusalReasonText(c.name), c.text);
        }
    }
}

// The translation reaches every sentence, and the command of a completion stays as it is.
TEST(NameRefusalReason, GoesThroughTheTranslationGiven) {
    const Translator shouting = [](const char* sentence) { return "<" + std::string(sentence) + ">"; };
    EXPECT_EQ(nameRefusalReasonText("USER", shouting), "<zsh's completion for logger runs text taken from it>");
    EXPECT_EQ(nameRefusalReasonText("IFS", shouting),
              "<zsh holds it as a special parameter of its own, and assigning it changes the shell>");
    EXPECT_EQ(nameRefusalReasonText("API_KEY", shouting), "");
}

// Every name the table refuses has a reason to show, and a reason stated for a name is one
// the table refuses it for as code: a stated reason cannot outlive the name's entry.
TEST(NameRefusalReason, EveryRefusedNameHasReasonAndEveryStatedOneStandsOnTheTable) {
    for (const testing::ReservedTableEntry& entry : testing::kReservedTable) {
        if (entry.accepted) continue;
        std::string name(entry.pattern);
        if (name.ends_with('*')) name = name.substr(0, name.size() - 1) + "X";
        if (name.starts_with('*')) name = "precmd" + name.substr(1);
        const R reason = nameRefusalReason(name);
        EXPECT_NE(reason, R::none) << name;
        EXPECT_NE(reason, R::syntax) << name;
        EXPECT_FALSE(nameRefusalReasonText(name).empty()) << name;
    }
    for (const NamedRefusalReason& named : namedRefusalReasons()) {
        std::string name(named.name);
        if (name.starts_with('*')) name = "precmd" + name.substr(1);
        EXPECT_EQ(ZshParameterNamePolicy::reservation(name), NameReservation::code) << name;
        EXPECT_EQ(named.command.empty(), named.reason != R::completion) << name;
    }
}

// The name offered is one the rule accepts and one not already taken by the file the refused
// name came from.
TEST(NameRefusalReason, OffersANameTheRuleAcceptsAndTheFileDoesNotHold) {
    const struct {
        std::string name;
        std::vector<std::string> taken;
        std::optional<std::string> example;
    } cases[] = {
        {"USER", {}, "APP_USER"},
        {"PATH", {}, "APP_PATH"},
        {"PAGER", {}, "APP_PAGER"},
        {"port", {}, "PORT"},
        {"path", {}, "APP_PATH"},
        {"__searching", {}, "SEARCHING"},
        {"_HUSH_WARDEN_X", {}, "HUSH_WARDEN_X"},
        {"1FOO", {}, std::nullopt},
        {"MY hunter2", {}, std::nullopt},
        {"_", {}, std::nullopt},
        {std::string(252, 'A'), {}, std::nullopt},  // APP_ makes 256 bytes
        // The file holds the upper-case form, then the prefixed one too.
        {"port", {"DEBUG", "PORT"}, "APP_PORT"},
        {"port", {"PORT", "APP_PORT"}, std::nullopt},
        {"USER", {"APP_USER"}, std::nullopt},
        {"port", {"port", "Port"}, "PORT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " beside " + ::testing::PrintToString(c.taken));
        const std::optional<std::string> example = nameRenameExample(c.name, c.taken);
        EXPECT_EQ(example, c.example);
        if (example) {
            EXPECT_TRUE(EnvironmentVariableName::isValid(*example));
        }
    }
}

}  // namespace
}  // namespace hushwarden
