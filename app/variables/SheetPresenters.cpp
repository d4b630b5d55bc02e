#include "app/variables/SheetPresenters.h"

#include <variant>

#include <QtGlobal>

#include "app/translations/Translate.h"

#include "app/variables/VariableList.h"
#include "core/model/ActivationRules.h"
#include "core/model/DisplayedPath.h"
#include "core/model/EnvironmentVariableName.h"

namespace hushwarden {

DotEnvImportReviewTexts dotEnvImportReviewTexts(const DotEnvImportPlan& plan, bool isDevelopmentPreview,
                                                std::string_view homeDirectory,
                                                const std::vector<SecretMetadata>& existing) {
    DotEnvImportReviewTexts texts;
    // Counts as plain ints: lupdate reads no template argument list inside a call. Qt picks
    // one plural form per text, so each count is a text of its own: the files' count is a
    // phrase put into the sentence whose plural the variables' count picks.
    const int variables = static_cast<int>(plan.variables.size());
    const int files = static_cast<int>(plan.sources.size());
    //: Noun phrase: how many environment files an import read, put into "Found %n variables in %1."
    const QString fileCount = QCoreApplication::translate("VariablesPage", "%n files", nullptr, files);
    texts.counts = fill(QCoreApplication::translate("VariablesPage", "Found %n variables in %1.", nullptr, variables),
                        fileCount);
    // Every character of the name that would not show as itself is written out: a reversal
    // mark in a folder's name would otherwise turn the rest of the path around, and the
    // person would confirm deleting files in a folder that reads as another.
    texts.folder = displayedPath(plan.directory.canonicalPath, homeDirectory);
    for (const auto& source : plan.sources) texts.files.push_back(source.name);
    for (const auto& variable : plan.variables) {
        texts.variableNames.push_back(variable.name);
        std::optional<SecretMetadata> active;
        if (!isDevelopmentPreview) {
            active = SecretScopeConflictPolicy::activeRecord(variable.name, std::nullopt, existing);
        }
        if (!active) {
            texts.activeElsewhere.emplace_back();
            texts.deactivationConsequence.emplace_back();
            continue;
        }
        texts.deactivationConsequence.emplace_back(
            deactivationConsequence(variable.name, active->accessPolicy, homeDirectory));
        if (active->accessPolicy.isGlobal()) {
            //: Beside a name an import would create: another variable of that name is active in every folder.
            texts.activeElsewhere.emplace_back(translate("VariablesPage", "Already active globally"));
        } else {
            //: Beside a name an import would create: where another variable of that name is active ("~/shop", or "2 exact folders").
            texts.activeElsewhere.emplace_back(fill(QCoreApplication::translate("VariablesPage", "Already active for %1"),
                                                    availabilitySummary(active->accessPolicy, homeDirectory)));
        }
        texts.confirmEnabled = false;
        texts.conflictNotice =
            translate("VariablesPage", "This folder cannot be imported while a marked name is active elsewhere.") +
            " " + oneActiveNameAdvice();
    }
    if (isDevelopmentPreview) {
        //: Noun: Environment files read by a development import simulation.
        texts.filesTitle = QT_TRANSLATE_NOOP("VariablesPage", "Source files inspected");
        texts.filesSymbol = "doc.text.magnifyingglass";
        //: Noun: Memory-only variables created by a development import simulation.
        texts.variablesTitle = QT_TRANSLATE_NOOP("VariablesPage", "Variables to add to preview");
        //: Sentence: Explains that a development import simulation does not retain values read from environment files.
        texts.captionNotice = QT_TRANSLATE_NOOP(
            "VariablesPage",
            "Values were discarded after inspection. The preview keeps only variable names and a fixed sample value "
            "in memory.");
        //: Sentence: Explicit safety boundary for the development-only environment import flow.
        texts.calloutNotice = QT_TRANSLATE_NOOP(
            "VariablesPage",
            "This simulation will not use the keyring, change or delete the source files, create .env.warden, or "
            "release a value to a shell.");
        //: Verb: Complete a memory-only development import simulation.
        texts.confirmTitle = QT_TRANSLATE_NOOP("VariablesPage", "Add to Preview");
    } else {
        texts.filesTitle = QT_TRANSLATE_NOOP("VariablesPage", "Source files to delete");
        texts.filesSymbol = "doc.badge.minus";
        texts.variablesTitle = QT_TRANSLATE_NOOP("VariablesPage", "Protected variables to create");
        texts.captionNotice = QT_TRANSLATE_NOOP(
            "VariablesPage", "Values are hidden. Variable names will be added to .env.warden for this exact folder.");
        texts.calloutNotice = QT_TRANSLATE_NOOP(
            "VariablesPage",
            "After fresh authentication on this computer, Hushwarden protects every value first, creates or updates "
            ".env.warden, then permanently deletes the listed plaintext source files. This cannot be undone.");
        texts.calloutIsWarning = true;
        texts.confirmTitle = QT_TRANSLATE_NOOP("VariablesPage", "Import and Delete Files…");
        texts.confirmIsDestructive = true;
        //: Noun phrase: how many environment files an import deletes, put into "Import %n variables and delete %1?"
        const QString sourceCount = QCoreApplication::translate("VariablesPage", "%n source files", nullptr, files);
        texts.finalConfirmationTitle = fill(
            QCoreApplication::translate("VariablesPage", "Import %n variables and delete %1?", nullptr, variables),
            sourceCount);
        //: Window title of the import's last question, which its window shows whole.
        texts.finalConfirmationWindowTitle = QCoreApplication::translate("VariablesPage", "Confirm Import").toStdString();
        texts.finalConfirmationMessage = QT_TRANSLATE_NOOP(
            "VariablesPage",
            "The listed plaintext files will be permanently deleted only after every value is protected and "
            ".env.warden is installed.");
    }
    // Nothing can be imported while a name is active elsewhere, so nothing would be deleted:
    // the warning of what the import deletes would only crowd out the names that stop it.
    if (!texts.confirmEnabled) {
        texts.calloutNotice.clear();
        texts.calloutIsWarning = false;
    }
    return texts;
}

std::string activeElsewhereSentence(std::string_view name, const SecretAccessPolicy& availability,
                                    std::string_view homeDirectory) {
    if (availability.isGlobal()) {
        //: An imported name that another variable holds active in every folder: "DEBUG is active globally."
        return fill(QCoreApplication::translate("VariablesPage", "%1 is active globally."), name);
    }
    //: An imported name and where another variable of that name is active: "DEBUG is active for ~/shop."
    return fill(QCoreApplication::translate("VariablesPage", "%1 is active for %2."), name,
                availabilitySummary(availability, homeDirectory));
}

std::string deactivationConsequence(std::string_view name, const SecretAccessPolicy& availability,
                                    std::string_view homeDirectory) {
    if (availability.isGlobal()) {
        //: What deactivating the variable that holds a name globally does: "... from receiving DEBUG."
        return fill(QCoreApplication::translate("VariablesPage", "Deactivating it stops every shell from receiving %1."),
                    name);
    }
    //: What deactivating the variable that holds a name does: "Deactivating it stops shells in ~/shop from receiving DEBUG."
    return fill(QCoreApplication::translate("VariablesPage", "Deactivating it stops shells in %1 from receiving %2."),
                availabilitySummary(availability, homeDirectory), name);
}

std::string oneActiveNameAdvice() {
    return translate("VariablesPage",
                     "Only one variable of each name can be active: deactivate the active one, then import again.");
}

ManagementMutationPresenter::ManagementMutationPresenter(ManagementMutationPrompt prompt, std::string homeDirectory)
    : prompt_(std::move(prompt)), home_(std::move(homeDirectory)) {
    if (const auto* add = std::get_if<ManagementMutationKind::Add>(&prompt_.kind.value)) {
        kind_ = Kind::add;
        name_ = add->name;
        policy_ = add->accessPolicy;
    } else if (const auto* update = std::get_if<ManagementMutationKind::Update>(&prompt_.kind.value)) {
        kind_ = Kind::update;
        name_ = update->secret.name;
        policy_ = update->secret.accessPolicy;
    } else {
        const auto& remove = std::get<ManagementMutationKind::Delete>(prompt_.kind.value);
        kind_ = Kind::remove;
        name_ = remove.secret.name;
        policy_ = remove.secret.accessPolicy;
    }
}

std::string ManagementMutationPresenter::terminalRequest() {
    return translate("VariablesPage", "A verified local zsh session opened by %1 requested this change.");
}

std::string ManagementMutationPresenter::title() const {
    switch (kind_) {
        case Kind::add: return QT_TRANSLATE_NOOP("VariablesPage", "Add from the command line");
        case Kind::update: return QT_TRANSLATE_NOOP("VariablesPage", "Replace from the command line");
        case Kind::remove: return QT_TRANSLATE_NOOP("VariablesPage", "Delete from the command line");
    }
    return {};
}

std::string ManagementMutationPresenter::availability() const { return availabilitySummary(policy_, home_); }

std::optional<std::string> ManagementMutationPresenter::guidanceText() const {
    if (kind_ != Kind::add) return std::nullopt;
    const auto guidance = EnvironmentVariableNameAdvisor::guidance(name_);
    if (guidance.kind != EnvironmentVariableNameGuidance::Kind::unusual) return std::nullopt;
    if (guidance.recommendedName) {
        return fill(QCoreApplication::translate("VariablesPage",
                                                "This will keep %1 exactly as typed. The usual shell spelling is %2; "
                                                "cancel and rerun the command to use it."),
                    name_, *guidance.recommendedName);
    }
    return fill(QCoreApplication::translate("VariablesPage", "This will keep %1 exactly as typed, including its letter case."),
                name_);
}

std::optional<std::string> ManagementMutationPresenter::valueFieldTitle() const {
    switch (kind_) {
        case Kind::add: return std::string(QT_TRANSLATE_NOOP("VariablesPage", "Secret value"));
        case Kind::update: return std::string(QT_TRANSLATE_NOOP("VariablesPage", "Replacement secret value"));
        case Kind::remove: return std::nullopt;
    }
    return std::nullopt;
}

std::string ManagementMutationPresenter::footnote() const {
    if (kind_ == Kind::remove) {
        return QT_TRANSLATE_NOOP(
            "VariablesPage",
            "This value cannot be recovered. After you continue, the system will ask for your login password.");
    }
    return QT_TRANSLATE_NOOP(
        "VariablesPage",
        "The value stays out of shell history, arguments, environment variables, output, and completions. The "
        "system will ask for your login password before saving.");
}

std::string ManagementMutationPresenter::confirmTitle() const {
    if (kind_ == Kind::remove) return QT_TRANSLATE_NOOP("VariablesPage", "Delete Permanently…");
    if (guidanceText()) return QT_TRANSLATE_NOOP("VariablesPage", "Keep Exact Name and Continue…");
    return QT_TRANSLATE_NOOP("VariablesPage", "Continue…");
}

bool ManagementMutationPresenter::confirmEnabled(std::string_view typedValue) const {
    return kind_ == Kind::remove || valueIsAcceptable(typedValue);
}

bool ManagementMutationPresenter::valueIsAcceptable(std::string_view value) {
    return !value.empty() && value.find('\0') == std::string_view::npos && value.size() <= maximumValueBytes;
}

}  // namespace hushwarden
