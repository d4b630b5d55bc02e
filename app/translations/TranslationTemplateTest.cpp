// The translation template the build writes: texts from every page under the context the
// running application looks them up with, and no text in a context nothing looks up.
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <map>
#include <set>

namespace {

struct Message {
    QString source;
    bool counted = false;  // a plural, chosen by the count given at run time
    friend bool operator<(const Message& a, const Message& b) { return a.source < b.source; }
};
using Template = std::map<QString, std::set<Message>>;  // context -> messages

Template readTemplate() {
    Template texts;
    QFile file(QStringLiteral(HUSHWARDEN_TRANSLATION_TEMPLATE));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << HUSHWARDEN_TRANSLATION_TEMPLATE;
    QXmlStreamReader xml(&file);
    QString context;
    bool counted = false;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        if (xml.name() == QLatin1String("name")) context = xml.readElementText();
        if (xml.name() == QLatin1String("message")) {
            counted = xml.attributes().value(QLatin1String("numerus")) == QLatin1String("yes");
        }
        if (xml.name() == QLatin1String("source")) texts[context].insert({xml.readElementText(), counted});
    }
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return texts;
}

TEST(TranslationTemplate, HoldsEachPagesTextsUnderTheirRunTimeContexts) {
    const Template texts = readTemplate();
    // QObject::tr() looks a class's texts up under its qualified class name; the pages'
    // own helpers, the presenters, the notices and the model's marked texts use the fixed
    // names below. A text whose count picks its plural form is marked so.
    struct Expected {
        const char* context;
        const char* source;
        bool counted = false;
    };
    const Expected expected[] = {
        {"hushwarden::WardenTab", "Add Variable"},
        {"hushwarden::WardenTab", "Delete permanently"},
        {"VariableList", "Date Added"},
        {"VariableList", "Multiple folders"},
        {"VariableList", "%n exact folders", true},
        {"VariablesPage", "Import and Delete Files…"},
        {"VariablesPage", "Replacement secret value"},
        {"VariablesPage", "Open Hushwarden when you log in?"},
        {"VariablesPage", "Delete %1 from all %n folders?", true},
        {"VariablesPage", "Found %n variables in %1 files.", true},
        {"VariablesPage", "%1 at %2"},
        {"hushwarden::AddSecretView", "Expiration (Optional)"},
        {"hushwarden::AddSecretView", "Broaden where this variable is available?"},
        {"hushwarden::AddSecretView", "Resolves to %1"},
        {"hushwarden::AddSecretView", "Add up to %n exact folders.", true},
        {"hushwarden::SecretValueField", "This value is longer than Hushwarden can store. Nothing was added."},
        {"hushwarden::FolderSetupPanel", "Check Again"},
        {"hushwarden::FolderSetupPanel", "Will create"},
        {"hushwarden::FolderSetupPanel", "Set Up %n Folders", true},
        {"hushwarden::ManagementMutationView", "Availability"},
        {"hushwarden::DotEnvFolderPicker", "Choose an environment folder"},
        {"hushwarden::AuthenticationDialog", "Hushwarden wants to %1."},
        {"hushwarden::AuthenticationDialog", "Enter your login password to allow this."},
        {"hushwarden::TopNavigation", "Terminals"},
        {"hushwarden::ManagementWindow", "Unknown error"},
        {"ActivityLogView", "Refresh"},
        {"ActivityLogView", "Terminal added: %1 (%2)"},
        {"SettingsTab", "Move to ~/Applications"},
        {"SettingsTab", "Waiting for approval"},
        {"AppearanceControl", "Light"},
        {"ProtectionLevelControl", "Confirm each release"},
        {"TerminalsTab", "Choose a terminal program"},
        {"FirstLaunchOnboardingView", "Connect Hushwarden to zsh"},
        {"TrayMenu", "Manage Variables…"},
        {"TrayMenu", "Hushwarden — %1"},
        {"TrayMenu", "%1 expires in %n days", true},
        {"StartupAlert", "Another Hushwarden copy is already running"},
        {"Notifications", "Protected variable release prepared"},
        {"Notifications",
         "Hushwarden prepared protected variables for an approved shell without another prompt while this computer "
         "was unlocked."},
        {"AppModel", "Ready for approved local shells"},
        {"AppModel", "Device-owner authentication was not completed."},
        {"AppModel", "The system could not complete device-owner authentication: %1"},
        {"AppModel", "Confirm before replacing the existing Hushwarden copy in ~/Applications."},
        {"AppModel", "Every environment file must be valid UTF-8 text."},
        {"AppModel", "The selected folder could not be read."},
        {"AppModel", "Shell integration stopped because %1 is not a safe regular file."},
        // The authentication prompt's reasons that name a variable or a terminal.
        {"AppModel", "activate %1 for future authorized shell requests"},
        {"AppModel", "deactivate %1 so future shell requests do not receive it"},
        {"AppModel", "activate %1 and deactivate its currently active alternative"},
        {"AppModel", "view the raw value of %1"},
        {"AppModel", "add this protected variable at the request of %1"},
        {"AppModel", "replace this protected variable at the request of %1"},
        {"AppModel", "permanently delete this protected variable at the request of %1"},
        {"AppModel", "Choose a root-owned program the system installed, or a program signed with a Hushwarden team key."},
        {"Notifications", "A protected environment variable expires in %n days. Open Hushwarden to review it.", true},
    };
    for (const auto& [context, source, counted] : expected) {
        const auto found = texts.find(QString::fromUtf8(context));
        ASSERT_NE(found, texts.end()) << context;
        const auto message = found->second.find({QString::fromUtf8(source)});
        ASSERT_NE(message, found->second.end()) << context << ": " << source;
        EXPECT_EQ(message->counted, counted) << context << ": " << source;
    }
}

TEST(TranslationTemplate, EveryContextIsOneTheApplicationLooksUp) {
    // A tr() that lupdate could not tie to its class lands under the bare namespace or a
    // helper's own name (a struct declaring the translation functions, a presenter that is
    // a QObject), where no translation would ever be found.
    const QRegularExpression helper(
        QStringLiteral("(Text|Texts|Presenter|Presentation|Assistance|Coordinator|Rules)$"));
    for (const auto& [context, messages] : readTemplate()) {
        EXPECT_NE(context, QStringLiteral("hushwarden")) << messages.begin()->source.toStdString();
        EXPECT_FALSE(helper.match(context).hasMatch()) << context.toStdString();
    }
}

TEST(TranslationTemplate, EveryTextWithACountIsAPlural) {
    // Qt fills in %n only when the call passes the count: without it the user reads "%n".
    for (const auto& [context, messages] : readTemplate()) {
        for (const Message& message : messages) {
            EXPECT_EQ(message.source.contains(QStringLiteral("%n")), message.counted)
                << context.toStdString() << ": " << message.source.toStdString();
        }
    }
}

TEST(TranslationTemplate, NoTextUsesAnotherSystemsWords) {
    const QRegularExpression foreign(
        QStringLiteral("\\b(macOS|Mac|Finder|Touch ID|fingerprint|System-issued|signed by System|System's signed|"
                       "developer team)\\b"),
        QRegularExpression::CaseInsensitiveOption);
    for (const auto& [context, messages] : readTemplate()) {
        for (const Message& message : messages) {
            EXPECT_FALSE(foreign.match(message.source).hasMatch()) << message.source.toStdString();
        }
    }
}

}  // namespace
