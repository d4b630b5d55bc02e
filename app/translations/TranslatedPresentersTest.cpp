// With a translation loaded, what the presenters hand to the views is the translation:
// looked up under the context the template lists it in, as one sentence whose names and
// counts are filled in after translating.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTranslator>
#include <cctype>
#include <functional>
#include <memory>
#include <string>

#include "app/editor/AddSecretPresenter.h"
#include "app/folders/DotEnvImportError.h"
#include "app/translations/Translate.h"
#include "app/editor/SelectorAssistance.h"
#include "app/pages/SettingsPresentation.h"
#include "app/ports/ApplicationRelocationServicing.h"
#include "app/services/NotificationCoordinators.h"
#include "app/shell/ShellPresenters.h"
#include "app/variables/VariableList.h"
#include "app/variables/WardenTabPresenter.h"

namespace hushwarden {
namespace {

// Translates every text of one context into itself in brackets and leaves the others
// untranslated, so the output shows both that the lookup used that context and where the
// filled-in parts landed.
class BracketingTranslator final : public QTranslator {
public:
    explicit BracketingTranslator(std::string context) : context_(std::move(context)) {}
    // Returning a null QString for another context makes Qt go on to the next translator and
    // finally to the source text. The count is ignored here because QCoreApplication::translate()
    // replaces "%n" after this returns: with a count of 2, "Set Up %n Folders" leaves here as
    // "[Set Up %n Folders]" and is shown as "[Set Up 2 Folders]".
    QString translate(const char* context, const char* source, const char*, int) const override {
        if (context_ != context) return {};
        return QLatin1Char('[') + QString::fromUtf8(source) + QLatin1Char(']');
    }
    // A QTranslator with no file loaded reports itself empty, and installTranslator() returns
    // false for an empty one, so without this override the ASSERT in the test would stop every
    // case.
    bool isEmpty() const override { return false; }

private:
    std::string context_;
};

// The third argument is computed from the path, so "/a" and "/b" differ in more than their path
// while the same path gives the same value throughout a run.
SelectorAssistanceItem folderItem(const std::string& path, SelectorAssistanceItem::State state) {
    SelectorAssistanceItem item;
    item.directory = ScopedDirectory(path, 1, std::hash<std::string>{}(path));
    item.state = std::move(state);
    return item;
}

// Sets only the name and the note and leaves every other field at its default. The activation case
// relies on the optional note: the secret with "staging" is the one its message describes as
// currently active.
SecretMetadata named(std::string name, std::optional<std::string> note = std::nullopt) {
    SecretMetadata secret;
    secret.name = std::move(name);
    secret.note = std::move(note);
    return secret;
}

// One text to check. The label serves twice: it is printed with a failure, and the name generator
// at the end of the list turns it into the test's name, so it has to stay distinct from the
// others.
struct Case {
    const char* what;
    const char* context;
    // A callable and not a finished string, because the test produces the text three times:
    // before, during and after the translator is installed. A string built with the list would be
    // fixed before any of that.
    std::function<std::string()> shown;
    // The whole text expected while the translator is installed. Words outside the brackets were
    // looked up under another context or not at all.
    std::string translated;
};

// Shares one QCoreApplication between all cases, since Qt allows only one at a time and
// translators are installed on it.
class TranslatedPresenters : public ::testing::TestWithParam<Case> {
protected:
    // QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so these
    // are static and outlast this function.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "hw_translated_presenters_tests";
        static char* argv[] = {name, nullptr};
        application_ = std::make_unique<QCoreApplication>(argc, argv);
    }
    // Destroys the application while the tests are still running down, not during the destruction
    // of static objects after main().
    static void TearDownTestSuite() { application_.reset(); }
    static inline std::unique_ptr<QCoreApplication> application_;
};

// Takes the English text first as the baseline, then the translated one, then the English again.
// The last step would fail for a presenter that kept a translated text from an earlier call.
TEST_P(TranslatedPresenters, ShowTheTranslationWithItsPartsFilledIn) {
    const Case& c = GetParam();
    const std::string english = c.shown();
    // Guards the case itself: if the expected text equalled the English one, the check below would
    // pass without any translation taking place.
    EXPECT_NE(english, c.translated) << c.what;

    BracketingTranslator translator(c.context);
    ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
    const std::string translated = c.shown();
    // Removed before the results are compared, so the third call to shown() runs untranslated and
    // the next case starts with no translator left over.
    QCoreApplication::removeTranslator(&translator);

    EXPECT_EQ(translated, c.translated) << c.what;
    EXPECT_EQ(c.shown(), english) << c.what << ": the translation removed, the English text is back";
}

using Failure = ApplicationStartupFailure;
using Ready = SelectorAssistanceItem::Ready;
using Refused = SelectorAssistanceItem::Refused;
using Action = WardenSelectorEditor::ProposedAction;

// Each case builds its input inside its lambda, so no state passes between them. Read the brackets
// as the trace of the lookups: in "[Hushwarden — Locked]" the sentence came from TrayMenu and the
// status was filled in inside it, while in "USER is never released: […]" only the reason came from
// AppModel.
INSTANTIATE_TEST_SUITE_P(
    EachContext, TranslatedPresenters,
    ::testing::Values(
        Case{"tray entry", "TrayMenu", [] { return MenuBarContentPresenter::entries({}).at(1).text; },
             "[Manage Variables…]"},
        Case{"tray tooltip around the status", "TrayMenu",
             [] { return MenuBarStatusLabelPresenter::accessibleLabel(ProtectionStatus::attention("Locked")); },
             "[Hushwarden — Locked]"},
        Case{"tray status published by the model", "AppModel",
             [] { return MenuBarContentPresenter::entries({}).at(0).text; }, "[Ready for approved local shells]"},
        Case{"error alert with a model sentence", "AppModel",
             [] { return errorAlertMessage("Device-owner authentication was not completed."); },
             "[Device-owner authentication was not completed.]"},
        Case{"section bar", "hushwarden::TopNavigation", [] { return title(AppSection::terminals); }, "[Terminals]"},
        Case{"start-up alert", "StartupAlert", [] { return message(Failure::alreadyRunning); },
             "[Quit the running copy before opening this version. This copy did not open protected storage.]"},
        Case{"expiration reminder with its count", "Notifications",
             [] {
                 SecretExpirationReminder reminder;
                 // This 3 is the count that replaces "%n" in "expires in %n days".
                 reminder.daysBeforeExpiration = 3;
                 return SecretExpirationNotificationCoordinator::notificationRequest(reminder, 0).body;
             },
             "[A protected environment variable expires in 3 days. Open Hushwarden to review it.]"},
        Case{"appearance segment", "AppearanceControl",
             [] { return appearanceSegments(AppAppearance::light).at(1).title.toStdString(); }, "[Light]"},
        Case{"open-at-login status", "SettingsTab",
             [] {
                 SettingsSnapshot snapshot;
                 snapshot.launchAtLoginStatus = LaunchAtLoginServiceStatus::requiresApproval;
                 // A missing status becomes an empty string, so the case fails on the comparison
                 // instead of throwing.
                 return presentSettings(snapshot).statusText.value_or(QString()).toStdString();
             },
             "[Waiting for approval]"},
        Case{"settings notice with a model sentence", "AppModel",
             [] {
                 SettingsSnapshot snapshot;
                 // The snapshot carries the model's sentence and presentSettings() hands it on for
                 // display. A single pair of brackets in the expected text shows it is translated
                 // once; a second lookup would give "[[…]]".
                 snapshot.relocationError =
                     ApplicationRelocationError::sentence(ApplicationRelocationError::Code::destinationInUse);
                 return presentSettings(snapshot).relocationError.value_or(QString()).toStdString();
             },
             "[The Hushwarden copy in ~/Applications is running. Quit it before trying again.]"},
        Case{"editor availability", "hushwarden::AddSecretView", [] { return title(Availability::selectedFolders); },
             "[Selected folders]"},
        Case{"folder setup button with its count", "hushwarden::FolderSetupPanel",
             [] {
                 // A folder to create and a folder to update are both Ready, so both count and the
                 // button says 2.
                 return SelectorAssistanceText::applyTitle(
                     {folderItem("/a", Ready{Action::create}), folderItem("/b", Ready{Action::update})});
             },
             "[Set Up 2 Folders]"},
        Case{"folder setup summary with two counts", "hushwarden::FolderSetupPanel",
             [] {
                 // One Ready and one Refused folder give the three numbers: 1 ready, 2 selected, 1
                 // to review.
                 return SelectorAssistanceText::summary(
                     {folderItem("/a", Ready{Action::create}),
                      folderItem("/b", Refused{SelectorAssistanceIssue::unsafeDirectoryPermissions})});
             },
             "[1 of 2 selected folders are ready or can be set up now; 1 need review. The variable is already saved.]"},
        Case{"activation alert with a name and a description", "VariablesPage",
             [] { return activationReplacementTexts({named("API_TOKEN"), named("API_TOKEN", "staging")}).message; },
             "[This will deactivate the currently active API_TOKEN described as “staging” and activate this one for "
             "future releases.]"},
        Case{"import result with its count and reason", "VariablesPage",
             [] {
                 DotEnvImportResult result;
                 result.kind = DotEnvImportResult::Kind::protectedButCleanupIncomplete;
                 result.importedCount = 4;
                 // The reason is filled in as a part, so it lands inside the sentence's brackets
                 // without a pair of its own.
                 result.message = "The files stayed.";
                 return importResultTexts(result, "/home/user").message;
             },
             "[4 protected variables were saved, but plaintext cleanup was not completed. The files stayed.]"},
        Case{"import stopped on a name active elsewhere, each of its sentences", "VariablesPage",
             [] {
                 DotEnvImportResult result;
                 // One active name leads to four lookups: three inner sentences, each in its own
                 // brackets, filled into an outer one that opens with "No source files were
                 // deleted."
                 result.activeElsewhere = {{"DEBUG", SecretAccessPolicy::global()}};
                 return importResultTexts(result, "/home/user").message;
             },
             "[No source files were deleted. [DEBUG is active globally.] [Deactivating it stops every shell from "
             "receiving DEBUG.] [Only one variable of each name can be active: deactivate the active one, then import "
             "again.]]"},
        Case{"stored name's reason from the model, in the list's sentence", "AppModel",
             [] { return refusedNameText(named("USER")).value_or(""); },
             "USER is never released: [zsh's completion for logger runs text taken from it]. Delete it and add its value "
             "again under another name."},
        Case{"import's refused name, each of its sentences", "AppModel",
             [] { return DotEnvImportError(RefusedDotEnvName{".env", 3, "USER", "~/shop"}).message(modelSentence); },
             "[An environment file contains a name that Hushwarden cannot safely export to zsh.]\n"
             "[USER, on line 3 of ~/shop/.env: [zsh's completion for logger runs text taken from it].]\n"
             "[One refused name stops the whole import, so nothing was imported or deleted. Rename the variable, for "
             "example to APP_USER, or remove its line, then import again.]"},
        Case{"variable list group", "VariableList",
             [] { return availabilitySummary(SecretAccessPolicy::global(), "/home/user"); }, "[Global]"}),
    [](const ::testing::TestParamInfo<Case>& param) {
        // "tray entry" names the case TrayEntry.
        std::string name;
        // Starts true so that the first letter is capitalised as well.
        bool upper = true;
        for (const char* at = param.param.what; *at != '\0'; ++at) {
            // Test names may not hold spaces or punctuation, so these are dropped and the next
            // character is capitalised: "open-at-login status" becomes OpenAtLoginStatus. The cast
            // to unsigned char is needed because std::isalnum is undefined for negative values.
            if (!std::isalnum(static_cast<unsigned char>(*at))) {
                upper = true;
                continue;
            }
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*at))) : *at;
            upper = false;
        }
        // Labels that differ only in punctuation come out as the same name, and googletest rejects
        // duplicate names in a suite.
        return name;
    });

}  // namespace
}  // namespace hushwarden
