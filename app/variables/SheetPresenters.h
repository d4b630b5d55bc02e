#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QtGlobal>

#include "app/folders/DotEnvImporter.h"
#include "app/modelrules/AppModelState.h"

// The texts and rules of the page's sheets: the dotenv import review and the command-line
// request. No widgets.
namespace hushwarden {

struct DotEnvImportReviewTexts {
    std::string title = QT_TRANSLATE_NOOP("VariablesPage", "Review environment import");
    std::string counts;       // "Found 3 variables in 2 files."
    std::string folder;       // home-abbreviated, as displayedPath writes it
    std::string filesTitle;
    std::string filesSymbol;
    std::vector<std::string> files;
    std::string variablesTitle;
    std::vector<std::string> variableNames;  // never a value
    // Beside each name, where another record of that name is already active ("Already active
    // for ~/shop"), or nothing. The import would stop on such a name before anyone is asked.
    std::vector<std::optional<std::string>> activeElsewhere;
    // Under each such mark, what following the advice costs: "Deactivating it stops shells in
    // ~/shop from receiving DEBUG."
    std::vector<std::optional<std::string>> deactivationConsequence;
    // Why the folder cannot be imported while a name is active elsewhere, and what to do.
    std::optional<std::string> conflictNotice;
    // False while a name is active elsewhere: the import could only stop, so it cannot be
    // started, by Return or otherwise.
    bool confirmEnabled = true;
    std::string captionNotice;
    std::string calloutNotice;
    bool calloutIsWarning = false;  // red triangle, else the accent hammer
    std::string confirmTitle;
    bool confirmIsDestructive = false;
    // The final question of a real import; absent in the preview, which asks nothing more.
    std::optional<std::string> finalConfirmationTitle;
    // The title of that question's window: short, since a window manager cuts a long title in
    // its middle, where the counts are; the question itself stands in the window.
    std::string finalConfirmationWindowTitle;
    std::string finalConfirmationMessage;
};

// `existing` is the list as the page has it; a real import marks each of its names that is
// active there. The development preview adds such a name inactive and marks nothing.
DotEnvImportReviewTexts dotEnvImportReviewTexts(const DotEnvImportPlan& plan, bool isDevelopmentPreview,
                                                std::string_view homeDirectory,
                                                const std::vector<SecretMetadata>& existing = {});

// An imported name that another variable holds active: "DEBUG is active for ~/shop." And what
// deactivating that variable does: "Deactivating it stops shells in ~/shop from receiving DEBUG."
std::string activeElsewhereSentence(std::string_view name, const SecretAccessPolicy& availability,
                                    std::string_view homeDirectory);
std::string deactivationConsequence(std::string_view name, const SecretAccessPolicy& availability,
                                    std::string_view homeDirectory);
// What to do about it, whatever the number of such names.
std::string oneActiveNameAdvice();

// The command-line request sheet.
class ManagementMutationPresenter {
public:
    enum class Kind { add, update, remove };
    static constexpr std::size_t maximumValueBytes = 65536;

    ManagementMutationPresenter(ManagementMutationPrompt prompt, std::string homeDirectory);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const ManagementMutationPrompt& prompt() const noexcept { return prompt_; }
    [[nodiscard]] std::string title() const;
    // The request line, one sentence in the user's language; its "%1" marks where the view
    // shows the terminal's name, which is data: plain text, in bold.
    [[nodiscard]] static std::string terminalRequest();
    [[nodiscard]] const std::string& terminalName() const noexcept { return prompt_.terminalName; }
    [[nodiscard]] const std::string& variableName() const noexcept { return name_; }
    [[nodiscard]] std::string availability() const;
    // Adds of a valid name that differs from its upper-case form.
    [[nodiscard]] std::optional<std::string> guidanceText() const;
    // "Secret value" or "Replacement secret value"; absent for a delete.
    [[nodiscard]] std::optional<std::string> valueFieldTitle() const;
    [[nodiscard]] std::string footnote() const;
    [[nodiscard]] bool footnoteIsWarning() const noexcept { return kind_ == Kind::remove; }
    [[nodiscard]] std::string confirmTitle() const;
    [[nodiscard]] bool confirmIsDestructive() const noexcept { return kind_ == Kind::remove; }
    [[nodiscard]] bool confirmEnabled(std::string_view typedValue) const;

    // Not empty, no NUL, at most 65536 UTF-8 bytes. Nothing is trimmed.
    [[nodiscard]] static bool valueIsAcceptable(std::string_view value);

private:
    ManagementMutationPrompt prompt_;
    std::string home_;
    Kind kind_;
    std::string name_;
    SecretAccessPolicy policy_ = SecretAccessPolicy::global();
};

}  // namespace hushwarden
