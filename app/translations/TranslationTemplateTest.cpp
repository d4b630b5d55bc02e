// The translation template the build writes: texts from every page under the context the
// running application looks them up with, and no text in a context nothing looks up.
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <map>
#include <set>

namespace {

using Template = std::map<QString, std::set<QString>>;  // context -> source texts

Template readTemplate() {
    Template texts;
    QFile file(QStringLiteral(HUSHWARDEN_TRANSLATION_TEMPLATE));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << HUSHWARDEN_TRANSLATION_TEMPLATE;
    QXmlStreamReader xml(&file);
    QString context;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        if (xml.name() == QLatin1String("name")) context = xml.readElementText();
        if (xml.name() == QLatin1String("source")) texts[context].insert(xml.readElementText());
    }
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return texts;
}

TEST(TranslationTemplate, HoldsEachPagesTextsUnderTheirRunTimeContexts) {
    const Template texts = readTemplate();
    // QObject::tr() looks a class's texts up under its qualified class name; the pages'
    // own helpers and the variables page's presenters use the fixed names below.
    const std::pair<const char*, const char*> expected[] = {
        {"hushwarden::WardenTab", "Add Variable"},
        {"hushwarden::WardenTab", "Delete permanently"},
        {"VariableList", "Date Added"},
        {"VariablesPage", "Import and Delete Files…"},
        {"VariablesPage", "Replacement secret value"},
        {"hushwarden::AddSecretView", "Expiration (Optional)"},
        {"hushwarden::AddSecretView", "Broaden where this variable is available?"},
        {"hushwarden::FolderSetupPanel", "Check Again"},
        {"hushwarden::ManagementMutationView", "Availability"},
        {"hushwarden::DotEnvFolderPicker", "Choose an environment folder"},
        {"hushwarden::AuthenticationDialog", "Hushwarden wants to %1."},
        {"hushwarden::AuthenticationDialog", "Enter your login password to allow this."},
        {"ActivityLogView", "Refresh"},
        {"ActivityLogView", "Terminal added: %1 (%2)"},
        {"SettingsTab", "Move to ~/Applications"},
        {"ProtectionLevelControl", "Confirm each release"},
        {"TerminalsTab", "Choose a terminal program"},
        {"FirstLaunchOnboardingView", "Connect Hushwarden to zsh"},
    };
    for (const auto& [context, source] : expected) {
        const auto found = texts.find(QString::fromUtf8(context));
        ASSERT_NE(found, texts.end()) << context;
        EXPECT_TRUE(found->second.count(QString::fromUtf8(source))) << context << ": " << source;
    }
}

TEST(TranslationTemplate, EveryContextIsOneTheApplicationLooksUp) {
    // A tr() that lupdate could not tie to its class lands under the bare namespace or a
    // helper's own name, where no translation would ever be found.
    for (const auto& [context, sources] : readTemplate()) {
        EXPECT_NE(context, QStringLiteral("hushwarden")) << sources.begin()->toStdString();
        EXPECT_FALSE(context.endsWith(QStringLiteral("Text"))) << context.toStdString();
    }
}

TEST(TranslationTemplate, NoTextUsesAnotherSystemsWords) {
    const QRegularExpression foreign(QStringLiteral("\\b(macOS|Mac|Finder|Touch ID|fingerprint)\\b"),
                                     QRegularExpression::CaseInsensitiveOption);
    for (const auto& [context, sources] : readTemplate()) {
        for (const QString& source : sources) EXPECT_FALSE(foreign.match(source).hasMatch()) << source.toStdString();
    }
}

}  // namespace
