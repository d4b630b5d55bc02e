// The translation template the build writes: texts from every page under the context the
// running application looks them up with, and no text in a context nothing looks up.
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <map>
#include <set>

namespace {

// One text of the template. Its context is not held here, because it is the key of the map the
// messages are stored in.
struct Message {
    QString source;
    bool counted = false;  // a plural, chosen by the count given at run time
    // Orders by the source alone, so a message can be found by its text without knowing whether it
    // is counted: a search for "%n files" with counted left false still finds the entry stored
    // with true. It also means that a set keeps one entry per source, the first one inserted.
    friend bool operator<(const Message& a, const Message& b) { return a.source < b.source; }
};
using Template = std::map<QString, std::set<Message>>;  // context -> messages

// Reads the template in one forward pass. The context name and the count mark come before the
// source they belong to, so they are remembered until a source element arrives and completes the
// entry. Failures are recorded with EXPECT because ASSERT cannot be used in a function that
// returns a value; the caller then gets whatever was read up to that point.
Template readTemplate() {
    Template texts;
    // The macro has to expand to a string literal, both for QStringLiteral here and for the
    // failure message below.
    QFile file(QStringLiteral(HUSHWARDEN_TRANSLATION_TEMPLATE));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << HUSHWARDEN_TRANSLATION_TEMPLATE;
    QXmlStreamReader xml(&file);
    QString context;
    bool counted = false;
    while (!xml.atEnd()) {
        // End tags, text and white space are passed over; the checks below need an element's
        // opening tag.
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        // readElementText() moves the reader to the end tag of the same element, whose name is
        // still "name", so the checks that follow do not match by accident.
        if (xml.name() == QLatin1String("name")) context = xml.readElementText();
        if (xml.name() == QLatin1String("message")) {
            // Evaluated for every message. Without the attribute the value is empty and the mark
            // goes back to false, so a plural does not pass its mark on to the message after it.
            counted = xml.attributes().value(QLatin1String("numerus")) == QLatin1String("yes");
        }
        // A context enters the map only here, together with a message, so no set in the result is
        // empty. The tests below use begin() on that basis.
        if (xml.name() == QLatin1String("source")) texts[context].insert({xml.readElementText(), counted});
    }
    // The loop ends on malformed XML just as it does at the end of a complete document, so only
    // this check tells a broken template from a short one.
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return texts;
}

// Checks that the listed texts are present, with the right context and count mark. Texts the
// template holds beyond this list are not reported, so a new text passes without a row here, while
// a reworded or moved one needs its row changed.
TEST(TranslationTemplate, HoldsEachPagesTextsUnderTheirRunTimeContexts) {
    const Template texts = readTemplate();
    // QObject::tr() looks a class's texts up under its qualified class name; the pages'
    // own helpers, the presenters, the notices and the model's marked texts use the fixed
    // names below. A text whose count picks its plural form is marked so.
    struct Expected {
        const char* context;
        const char* source;
        // False by default, so only the rows of plurals have to say true.
        bool counted = false;
    };
    // The sources have to match the template character for character, including "…", "—" and the
    // placeholders. Adjacent literals are joined by the compiler into one text, so the space at
    // the end of a broken line is part of it.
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
        {"VariablesPage", "Found %n variables in %1.", true},
        {"VariablesPage", "%n files", true},
        {"VariablesPage", "%1 at %2"},
        {"VariableList", "Replaced"},
        {"VariableList", "%1 (folder replaced)"},
        {"VariablesPage", "Folder gone"},
        {"VariablesPage",
         "The folder now at %1 is not the one %2 was chosen for, so no shell there receives it. To use this folder, "
         "choose it again in the editor (Edit)."},
        {"VariablesPage",
         "%1 is gone (deleted or moved away), so no shell receives %2 there. Choose its folder again in the editor "
         "(Edit)."},
        {"hushwarden::AddSecretView", "Expiration (Optional)"},
        {"hushwarden::AddSecretView", "Broaden where this variable is available?"},
        {"hushwarden::AddSecretView", "Resolves to %1"},
        {"hushwarden::AddSecretView", "Add up to %n exact folders.", true},
        {"hushwarden::RevealedSecretValueView",
         "Closing this window removes the value from the interface. Activity records the variable name and "
         "availability, never its value."},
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
        {"StartupAlert",
         "Hushwarden is already running and goes on serving your terminals: use its window, brought up behind this "
         "alert. This copy is not needed and did not open protected storage."},
        {"VariablesPage", "Confirm Import"},
        {"Notifications", "Protected variable release prepared"},
        {"Notifications",
         "Hushwarden prepared protected variables for an approved shell without another prompt while this computer "
         "was unlocked."},
        {"AppModel", "Ready for approved local shells"},
        {"AppModel",
         "Not given here: %1. This folder is not the one chosen at %2 (it was made again or replaced); choose it "
         "again in Hushwarden's editor."},
        {"AppModel", "Not given here: %1. It was chosen for this folder when it was at %2; choose it again in "
                     "Hushwarden's editor."},
        {"AppModel", "No zsh integration, no terminal approved"},
        {"AppModel", "No terminal approved yet"},
        {"AppModel",
         "The permissions of Hushwarden's data folder %1 are unsafe: other accounts can %2, so Hushwarden does not "
         "use it. Run %3, then quit and open Hushwarden again."},
        {"AppModel",
         "The permissions of Hushwarden's data folders are unsafe, so Hushwarden does not use them: %1. Run %2, then "
         "quit and open Hushwarden again."},
        {"AppModel", "%1 (other accounts can %2)"},
        {"AppModel", "add, remove or rename what is in it"},
        {"AppModel", "list what is in it"},
        {"AppModel", "open what is in it by name"},
        {"AppModel", "Data folder permissions are unsafe"},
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
        // Marked in core, which the command-line tool shares: why a name is refused, and
        // the import's sentence that says where.
        {"AppModel", "zsh's completion for %1 runs text taken from it"},
        {"AppModel", "zsh looks up every program it runs in the folders it lists"},
        {"AppModel", "%1, on line %2 of %3: %4."},
        // Marked in core for the start-up alert and the command-line tool alike.
        {"AppModel",
         "The permissions of Hushwarden's data folder %1 are unsafe: other accounts can %2. Run %3, then open "
         "Hushwarden again."},
        {"AppModel", "change what is in it once they may also search it"},
        {"AppModel", "%1 is held by %2. Quit that program to let Hushwarden start."},
        {"AppModel", "%1 is held by %2. Quit those programs to let Hushwarden start."},
        {"Notifications", "A protected environment variable expires in %n days. Open Hushwarden to review it.", true},
    };
    // The bindings follow the order in which the struct declares its fields, so reordering those
    // would silently exchange context and source.
    for (const auto& [context, source, counted] : expected) {
        // The literals hold characters beyond ASCII, such as "…", and have to be converted as
        // UTF-8 to equal what the XML reader returned.
        const auto found = texts.find(QString::fromUtf8(context));
        // ASSERT, because the iterator is dereferenced next. It ends the whole test, so the rows
        // after the first missing one are not checked in that run.
        ASSERT_NE(found, texts.end()) << context;
        // Builds a Message from the source alone, with counted false. This finds plurals too, as
        // the order ignores the mark, which is compared separately below.
        const auto message = found->second.find({QString::fromUtf8(source)});
        ASSERT_NE(message, found->second.end()) << context << ": " << source;
        EXPECT_EQ(message->counted, counted) << context << ": " << source;
    }
}

// Looks for signs of a misplaced text instead of comparing with a list of allowed contexts, so a
// new page needs no change here as long as its context does not end in one of the words in the
// pattern.
TEST(TranslationTemplate, EveryContextIsOneTheApplicationLooksUp) {
    // A tr() that lupdate could not tie to its class lands under the bare namespace or a
    // helper's own name (a struct declaring the translation functions, a presenter that is
    // a QObject), where no translation would ever be found.
    const QRegularExpression helper(
        QStringLiteral("(Text|Texts|Presenter|Presentation|Assistance|Coordinator|Rules)$"));
    // The map returned by the call is kept alive by the loop until it ends, so the references to
    // its entries stay valid.
    for (const auto& [context, messages] : readTemplate()) {
        // Compares the complete name: "hushwarden::WardenTab" passes and only the bare namespace
        // fails. One of the texts found there is printed, since the context alone would not tell
        // where to look.
        EXPECT_NE(context, QStringLiteral("hushwarden")) << messages.begin()->source.toStdString();
        // The pattern is tied to the end of the name and respects case, so a context ending in
        // "Presenter" fails, while one that merely has "Text" at its start or in its middle
        // passes.
        EXPECT_FALSE(helper.match(context).hasMatch()) << context.toStdString();
    }
}

// Reads the template again for itself, so the result does not depend on which of the other tests
// ran before.
TEST(TranslationTemplate, EveryTextWithACountIsAPlural) {
    // Qt fills in %n only when the call passes the count: without it the user reads "%n".
    for (const auto& [context, messages] : readTemplate()) {
        // Goes through every text of every context, and as the check is an EXPECT, one run reports
        // all the texts that break the rule.
        for (const Message& message : messages) {
            // Holds in both directions. A text with "%n" but no mark would be shown without its
            // number, and a marked text without "%n" would choose its form by a number the reader
            // does not see.
            EXPECT_EQ(message.source.contains(QStringLiteral("%n")), message.counted)
                << context.toStdString() << ": " << message.source.toStdString();
        }
    }
}

// The English plural forms the program ships: a singular and a plural for every counted text
// of the template, under the same context and source, and nothing the template no longer has.
TEST(TranslationTemplate, EveryCountedTextHasItsEnglishSingular) {
    // The forms are kept in the order of the file, which the checks below depend on: index 0 is
    // the singular and index 1 the plural. The key takes in the context, because the same source
    // may stand in several.
    std::map<std::pair<QString, QString>, QStringList> english;  // (context, source) -> forms
    QFile file(QStringLiteral(HUSHWARDEN_ENGLISH_PLURALS));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << HUSHWARDEN_ENGLISH_PLURALS;
    QXmlStreamReader xml(&file);
    QString context;
    QString source;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        if (xml.name() == QLatin1String("name")) context = xml.readElementText();
        if (xml.name() == QLatin1String("source")) source = xml.readElementText();
        // Appends to the list of the latest context and source, once for each form. A message
        // without forms gets no entry at all and is therefore reported as missing below, not as
        // having an empty list.
        if (xml.name() == QLatin1String("numerusform")) english[{context, source}] << xml.readElementText();
    }
    ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    // Collects the counted texts on the way through the template, for the comparison in the other
    // direction at the end.
    std::set<std::pair<QString, QString>> counted;
    for (const auto& [name, messages] : readTemplate()) {
        for (const Message& message : messages) {
            // A text without a count reads the same for any number, so it needs no forms of its
            // own.
            if (!message.counted) continue;
            counted.insert({name, message.source});
            const auto forms = english.find({name, message.source});
            // Must stop the test here, as the lines below dereference the iterator.
            ASSERT_NE(forms, english.end()) << "no English singular for " << name.toStdString() << ": "
                                            << message.source.toStdString();
            // Checked with ASSERT before the two forms are read by index, which would run past the
            // end of a shorter list.
            ASSERT_EQ(forms->second.size(), 2) << message.source.toStdString();
            // The sources are written in the plural, so the plural form has to repeat the source
            // exactly. For "%n files" the second form is "%n files" again, and only the first may
            // differ.
            EXPECT_EQ(forms->second[1], message.source);
            // The singular has to keep the placeholder, as in "%n file", so that the reader still
            // sees the count instead of a sentence with the number written out or left away.
            EXPECT_TRUE(forms->second[0].contains(QStringLiteral("%n"))) << forms->second[0].toStdString();
        }
    }
    // The other direction: an entry whose text was reworded, removed or moved to another context
    // is found here, since its old key is no longer among the counted ones. A text that merely
    // lost its count is reported in the same way.
    for (const auto& [key, forms] : english) {
        EXPECT_TRUE(counted.count(key)) << "no longer in the template: " << key.second.toStdString();
    }
}

// Searches the English sources only; context names and translator comments may use these words.
TEST(TranslationTemplate, NoTextUsesAnotherSystemsWords) {
    // The word boundaries on both sides limit this to complete words and phrases, in any case:
    // "Fingerprint" is found, but "fingerprints" is not, and a short word of the list is not found
    // inside a longer one such as "machine". An inflected form has to be added as an alternative
    // of its own.
    const QRegularExpression foreign(
        QStringLiteral("\\b(macOS|Mac|Finder|Touch ID|fingerprint|System-issued|signed by System|System's signed|"
                       "developer team)\\b"),
        QRegularExpression::CaseInsensitiveOption);
    for (const auto& [context, messages] : readTemplate()) {
        for (const Message& message : messages) {
            // EXPECT goes on after a match, so one run lists every text that has to be reworded.
            EXPECT_FALSE(foreign.match(message.source).hasMatch()) << message.source.toStdString();
        }
    }
}

// The comments that tell translators what a text is (its word class, its place, what it must
// not say) reach the template with it: lupdate takes them from a "//:" line before the call.
std::map<std::pair<QString, QString>, std::set<QString>> readTranslatorComments() {
    // Maps context and source to a set, because the same text can be marked at several places with
    // different comments. A text without a comment has no entry, so each set in the result holds
    // at least one.
    std::map<std::pair<QString, QString>, std::set<QString>> comments;
    QFile file(QStringLiteral(HUSHWARDEN_TRANSLATION_TEMPLATE));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&file);
    QString context;
    QString source;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        if (xml.name() == QLatin1String("name")) context = xml.readElementText();
        if (xml.name() == QLatin1String("source")) source = xml.readElementText();
        // The comment follows the source inside its message, so the latest source read is the one
        // it belongs to. Handling it on its own, not together with the source, leaves messages
        // without a comment out of the map.
        if (xml.name() == QLatin1String("extracomment")) comments[{context, source}].insert(xml.readElementText());
    }
    return comments;
}

// Checks only how a comment begins, so its wording can be improved freely as long as the word
// class or role stays in front.
TEST(TranslationTemplate, TextsCarryTheirTranslatorComments) {
    const auto comments = readTranslatorComments();
    struct Expected {
        const char* context;
        const char* source;
        const char* kind;  // how the comment begins: the word class or the text's role
    };
    // The same word can stand under several contexts, as "Selected" and "Active" do here, and each
    // needs its own row, because the comment is looked up by context and source together.
    const Expected expected[] = {
        {"ActivityLogView", "Release protection: %1 → %2", "Format"},
        {"ActivityLogView", "Before: %1", "Format"},
        {"ActivityLogView", "After: %1", "Format"},
        {"AppModel", "Imported preview", "Short description"},
        {"AppModel", "This Hushwarden copy cannot be installed automatically. Move it to ~/Applications in the file manager, then reopen it.", "Sentence"},
        {"AppModel", "Hushwarden could not verify this signed copy before installing it in ~/Applications.", "Sentence"},
        {"AppModel", "The existing ~/Applications destination is not a regular app bundle. Review it in the file manager before trying again.", "Sentence"},
        {"AppModel", "Confirm before replacing the existing Hushwarden copy in ~/Applications.", "Sentence"},
        {"AppModel", "Hushwarden could not be installed in ~/Applications. Move it there in the file manager, then reopen it.", "Sentence"},
        {"AppModel", "The installed copy could not be verified, so Hushwarden did not relaunch it.", "Sentence"},
        {"AppModel", "Hushwarden was installed in ~/Applications, but it could not relaunch automatically. Open it there to continue.", "Sentence"},
        {"AppearanceControl", "Dark", "Adjective"},
        {"AppearanceControl", "Light", "Adjective"},
        {"AppearanceControl", "System", "Noun"},
        {"GlassSegmentedControl", "Selected", "Adjective"},
        {"GlassSegmentedControl", "Not selected", "Adjective"},
        {"Notifications", "Protected variable release prepared", "Notification title"},
        {"Notifications", "Hushwarden prepared protected variables for an approved shell without another prompt while this computer was unlocked.", "Notification sentence"},
        {"ProtectionLevelControl", "Confirm each release", "Adjective"},
        {"ProtectionLevelControl", "While computer is unlocked", "Adjective"},
        {"ProtectionLevelControl", "Ask for computer authentication before each shell release.", "Sentence"},
        {"ProtectionLevelControl", "Allow approved local zsh sessions to request protected values without another prompt until the computer is locked.", "Sentence"},
        {"SettingsTab", "Approved local zsh sessions can request protected values without another prompt until you lock this computer. Hushwarden posts a generic notification each time it prepares protected values.", "Sentence"},
        {"SettingsTab", "Hushwarden asks for computer authentication before each release to an approved local zsh session.", "Sentence"},
        {"SettingsTab", "Replace in ~/Applications", "Verb"},
        {"SettingsTab", "Move to ~/Applications", "Verb"},
        {"SettingsTab", "Allow shell releases while this computer is unlocked?", "Question"},
        {"SettingsTab", "Approved local zsh sessions can request protected values without another prompt until you lock this computer. Viewing raw values, changing variables, and unlocking Activity still require confirmation.", "Sentence"},
        {"SettingsTab", "Use While Unlocked", "Verb"},
        {"SettingsTab", "Replace the copy in ~/Applications?", "Question"},
        {"SettingsTab", "Move Hushwarden to ~/Applications?", "Question"},
        {"SettingsTab", "Hushwarden will replace the existing copy in ~/Applications with this verified signed copy, then quit and reopen directly to Settings. Your protected data stays in place.", "Sentence"},
        {"SettingsTab", "Hushwarden will install this verified signed copy in ~/Applications, then quit and reopen directly to Settings. Your protected data stays in place.", "Sentence"},
        {"SettingsTab", "Replace and Relaunch", "Verb"},
        {"SettingsTab", "Move and Relaunch", "Verb"},
        {"SettingsTab", "Appearance", "Noun"},
        {"SettingsTab", "Release protection", "Noun"},
        {"SettingsTab", "The selected color becomes the fully opaque base tint. Hushwarden derives translucent fills, borders, glows, and gradients from it.", "Sentence"},
        {"SettingsTab", "Accent tint", "Noun"},
        {"SettingsTab", "Accent tint", "Noun"},
        {"SettingsTab", "Viewing raw values, changing variables, and unlocking Activity always require confirmation.", "Sentence"},
        {"SettingsTab", "To use Open at Login, move Hushwarden to ~/Applications.", "Sentence"},
        {"SettingsTab", "Installing in ~/Applications…", "Status"},
        {"TerminalsTab", "Selected", "Adjective"},
        {"TerminalsTab", "Not selected", "Adjective"},
        {"VariableList", "Active", "Adjective"},
        {"VariableList", "Inactive", "Adjective"},
        {"VariablesPage", "Source files inspected", "Noun"},
        {"VariablesPage", "Variables to add to preview", "Noun"},
        {"VariablesPage", "Values were discarded after inspection. The preview keeps only variable names and a fixed sample value in memory.", "Sentence"},
        {"VariablesPage", "This simulation will not use the keyring, change or delete the source files, create .env.warden, or release a value to a shell.", "Sentence"},
        {"VariablesPage", "Add to Preview", "Verb"},
        {"VariablesPage", "Inactive — not released", "Status"},
        {"VariablesPage", "Active", "Adjective"},
        {"VariablesPage", "Deactivate", "Verb"},
        {"VariablesPage", "Activate", "Verb"},
        {"VariablesPage", "Preview updated", "Status"},
        {"VariablesPage", "%n variables were added to this running preview. The source files and .env.warden were not changed.", "Sentence"},
        {"hushwarden::TopNavigation", "Terminals", "Noun"},
    };
    for (const Expected& e : expected) {
        // Adds the row to every failure reported within this pass of the loop, so the checks below
        // need not repeat it. The first operand is made a std::string because two character
        // pointers cannot be joined with +.
        SCOPED_TRACE(std::string(e.context) + " / " + e.source);
        const auto found = comments.find({QString::fromUtf8(e.context), QString::fromUtf8(e.source)});
        // A text missing from the template and one present without a comment both end here, as
        // neither has an entry in the map.
        ASSERT_NE(found, comments.end()) << "no translator comment";
        bool begins = false;
        // One fitting comment is enough when the text has several. The comparison respects case
        // and looks at the start only: for the kind "Noun", a comment beginning "Noun:" fits,
        // while "A noun" does not.
        for (const QString& comment : found->second) begins = begins || comment.startsWith(QString::fromUtf8(e.kind));
        // Prints the first comment in the set's order, which exists because an entry is created
        // only along with a comment.
        EXPECT_TRUE(begins) << found->second.begin()->toStdString();
    }
}

}  // namespace
