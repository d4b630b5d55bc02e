#include "app/editor/AddSecretView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleInterface>
#include <QScrollArea>
#include <QScrollBar>
#include <QRadioButton>
#include <QTest>

#include <filesystem>
#include <optional>

#include <string>
#include <vector>

#include "app/components/ActionButton.h"
#include "app/components/KitColor.h"
#include "app/components/KitMotion.h"
#include "app/components/testing/AlertKeys.h"
#include "app/components/testing/UnnamedControls.h"
#include "app/editor/EditorControls.h"
#include "app/editor/EditorTestSupport.h"
#include "app/editor/FolderSetupPanel.h"
#include "app/editor/SecretValueField.h"
#include "platform/desktop/testing/FakeFolderPortal.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using testing::RecordingEditorModel;
using testing::settle;

class AddSecretViewTest : public ::testing::Test {
protected:
    testing::TempDirectory home;
    RecordingEditorModel model;

    // The windows the views are shown over, as sheets, which answer their Return and Escape.
    std::vector<std::unique_ptr<QWidget>> windows;

    std::unique_ptr<AddSecretView> view(std::optional<SecretMetadata> secret = std::nullopt) {
        EditorEnvironment environment;
        environment.homeDirectory = home.path();
        auto& window = windows.emplace_back(std::make_unique<QWidget>());
        window->resize(900, 700);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        auto v = std::make_unique<AddSecretView>(model, std::move(secret), environment);
        v->showAsSheet(*window);
        return v;
    }
    template <class T>
    static T* find(QWidget& root, const char* identifier) {
        T* found = root.findChild<T*>(QString::fromUtf8(identifier));
        EXPECT_NE(found, nullptr) << identifier;
        return found;
    }
    static SecretValueField* valueField(AddSecretView& v) {
        return find<SecretValueField>(v, "hushwarden.variable-editor.value");
    }
    static void typeName(AddSecretView& v, const QString& name) {
        QTest::keyClicks(find<QLineEdit>(v, "hushwarden.variable-editor.name"), name);
    }
    static void click(AddSecretView& v, const char* identifier) {
        QAbstractButton* button = find<QAbstractButton>(v, identifier);
        ASSERT_TRUE(button->isEnabled()) << identifier;
        QTest::mouseClick(button, Qt::LeftButton);
    }
    static kit::KitEnvironment schemeEnvironment(kit::Scheme scheme) {
        kit::KitEnvironment env;
        env.scheme = scheme;
        // The default accent made readable for each scheme, as the appearance services compute it.
        env.readableAccent = scheme == kit::Scheme::dark ? QColor(0xB4, 0xAC, 0xF9) : QColor(0x72, 0x64, 0xDF);
        return env;
    }
    // One picture per scheme; the widget is left in the light one.
    static void screenshot(QWidget& widget, const char* name) {
        QDir().mkpath(QStringLiteral(HUSHWARDEN_EDITOR_SCREENSHOTS));
        for (const kit::Scheme scheme : {kit::Scheme::dark, kit::Scheme::light}) {
            kit::setKitEnvironment(&widget, schemeEnvironment(scheme));
            applyEditorScheme(&widget);
            QApplication::processEvents();  // lets pending layout passes run first
            for (kit::Animator* animator : widget.findChildren<kit::Animator*>()) animator->finish();
            const char* suffix = scheme == kit::Scheme::dark ? "dark" : "light";
            widget.grab().save(QStringLiteral(HUSHWARDEN_EDITOR_SCREENSHOTS "/%1-%2.png")
                                   .arg(QString::fromUtf8(name), QString::fromUtf8(suffix)));
        }
    }
};

TEST_F(AddSecretViewTest, TypesALongValueAndSavesItExactly) {
    auto v = view();
    typeName(*v, QStringLiteral("LONG_TOKEN"));
    std::string expected;
    for (int i = 0; i < 40'000; ++i) expected += static_cast<char>('!' + (i * 7) % 94);
    QTest::keyClicks(valueField(*v), QString::fromStdString(expected));
    EXPECT_EQ(v->presenter().value().size(), 40'000u);
    QTest::keyClick(valueField(*v), Qt::Key_Return);  // the sheet's default action
    ASSERT_EQ(model.added.size(), 1u);
    EXPECT_EQ(model.added[0].name, "LONG_TOKEN");
    EXPECT_EQ(model.added[0].value.exposeText(), expected);
    EXPECT_TRUE(v->presenter().value().empty());
}

TEST_F(AddSecretViewTest, KeepsLineBreaksAndWholeCharactersExactly) {
    auto v = view();
    typeName(*v, QStringLiteral("TLS_KEY"));
    SecretValueField* field = valueField(*v);
    const QStringList pem = {QStringLiteral("-----BEGIN PRIVATE KEY-----"),
                             QStringLiteral("MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj"),
                             QStringLiteral("MzEfYyjiWA4R4/M2bS1GB4t7NXp98C3SC6dVMvDuictGeurT8jNbvJZHtCSuYEvu"),
                             QStringLiteral("-----END PRIVATE KEY-----")};
    for (const QString& line : pem) {
        QTest::keyClicks(field, line);
        QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
    }
    // A key and an emoji: one event with the whole pair, then one whose halves arrive apart.
    QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString::fromUtf8("\xF0\x9F\x94\x91"), Qt::NoModifier);
    QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(QChar(0xD83D)), Qt::NoModifier);
    QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(QChar(0xDE00)), Qt::NoModifier);
    // A lone low surrogate has no UTF-8 form: refused, visibly, and nothing is added.
    QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(QChar(0xDC00)), Qt::NoModifier);
    EXPECT_FALSE(field->refusal().isEmpty());
    // A pasted block keeps its carriage returns and tabs.
    QGuiApplication::clipboard()->setText(QStringLiteral("\r\nsecond\tcolumn\r\n"));
    QTest::keySequence(field, QKeySequence::Paste);
    EXPECT_TRUE(field->refusal().isEmpty());

    const std::string expected = (pem.join(QLatin1Char('\n')) + QLatin1Char('\n')).toStdString() +
                                 "\xF0\x9F\x94\x91\xF0\x9F\x98\x80\r\nsecond\tcolumn\r\n";
    click(*v, "hushwarden.variable-editor.save");
    ASSERT_EQ(model.added.size(), 1u);
    EXPECT_EQ(model.added[0].value.exposeText(), expected);
}

TEST_F(AddSecretViewTest, RefusesWhatTheStoreCannotHoldAndKeepsNothingToUndo) {
    auto v = view();
    SecretValueField* field = valueField(*v);
    QTest::keyClicks(field, QStringLiteral("abc"));
    QGuiApplication::clipboard()->setText(QString(65'536, QLatin1Char('x')));
    QTest::keySequence(field, QKeySequence::Paste);
    EXPECT_EQ(field->refusal(), QStringLiteral("This value is longer than Hushwarden can store. Nothing was added."));
    EXPECT_EQ(v->presenter().value().view(), "abc");

    QGuiApplication::clipboard()->setText(QStringLiteral("unchanged"));
    QTest::keySequence(field, QKeySequence::SelectAll);
    QTest::keySequence(field, QKeySequence::Copy);
    QTest::keySequence(field, QKeySequence::Cut);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("unchanged"));
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_TRUE(v->presenter().value().empty());
    QTest::keySequence(field, QKeySequence::Undo);
    EXPECT_TRUE(v->presenter().value().empty());

    QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString::fromUtf8("a\xF0\x9F\x94\x91"), Qt::NoModifier);
    QTest::keyClick(field, Qt::Key_Backspace);  // the whole emoji, not half of it
    EXPECT_EQ(v->presenter().value().view(), "a");

    QTest::keySequence(field, QKeySequence::SelectAll);
    QGuiApplication::clipboard()->setText(QString(65'536, QLatin1Char('y')));
    QTest::keySequence(field, QKeySequence::Paste);
    EXPECT_EQ(v->presenter().value().size(), 65'536u) << "exactly the store's limit is accepted";
}

// The field's cursor, driven as a person would. Positions count characters (Unicode
// scalars), never bytes: "🔑" and "é" move and go as one. After every edit the buffer's
// bytes past the value are zero: nothing a removal or a move left behind stays readable.
struct CursorStep {
    enum class Kind { key, sequence, type, paste, click } kind;
    Qt::Key key = Qt::Key_unknown;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    QKeySequence::StandardKey sequence = QKeySequence::UnknownKey;
    const char* text = "";
    int dot = 0;  // click: on the left half of this dot

    static CursorStep press(Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) { return {Kind::key, k, m}; }
    static CursorStep standard(QKeySequence::StandardKey s) { return {Kind::sequence, {}, {}, s}; }
    static CursorStep type(const char* t) { return {Kind::type, {}, {}, {}, t}; }
    static CursorStep paste(const char* t) { return {Kind::paste, {}, {}, {}, t}; }
    static CursorStep click(int dot, Qt::KeyboardModifiers m = Qt::NoModifier) {
        return {Kind::click, {}, m, {}, "", dot};
    }
};

struct CursorCase {
    const char* label;
    const char* start;  // typed first; the cursor then sits at its end
    std::vector<CursorStep> steps;
    const char* value;
    std::size_t cursor;
    std::size_t anchor;
};

TEST(SecretValueFieldTest, MovesSelectsReplacesAndDeletesAtTheCursor) {
    using S = CursorStep;
    const auto shift = Qt::ShiftModifier;
    const std::string longStart(70, 'a');
    const std::string longValue = "a0123456789" + std::string(69, 'a');
    const std::vector<CursorCase> cases = {
        {"typing after Left goes in the middle", "abcd", {S::press(Qt::Key_Left), S::press(Qt::Key_Left), S::type("X")},
         "abXcd", 3, 3},
        {"Home and End", "abcd", {S::press(Qt::Key_Home), S::type("<"), S::press(Qt::Key_End), S::type(">")},
         "<abcd>", 6, 6},
        {"Delete at the start, Backspace in the middle", "abcd",
         {S::press(Qt::Key_Home), S::press(Qt::Key_Delete), S::press(Qt::Key_Right), S::press(Qt::Key_Backspace)},
         "cd", 0, 0},
        {"nothing before the start nor after the end", "ab",
         {S::press(Qt::Key_Home), S::press(Qt::Key_Backspace), S::press(Qt::Key_Left), S::press(Qt::Key_End),
          S::press(Qt::Key_Delete), S::press(Qt::Key_Right)},
         "ab", 2, 2},
        {"Shift+Left selects, typing replaces", "abcdef",
         {S::press(Qt::Key_Left), S::press(Qt::Key_Left, shift), S::press(Qt::Key_Left, shift), S::type("Z")},
         "abcZf", 4, 4},
        {"Shift+Home selects to the start, a paste replaces it", "secret",
         {S::press(Qt::Key_Left), S::press(Qt::Key_Left), S::press(Qt::Key_Home, shift), S::paste("new\tline")},
         "new\tlineet", 8, 8},
        {"a selection is kept until something acts on it", "abcd",
         {S::press(Qt::Key_Left, shift), S::press(Qt::Key_Left, shift)}, "abcd", 2, 4},
        {"Right without Shift leaves a selection at its end", "abcd",
         {S::press(Qt::Key_Left, shift), S::press(Qt::Key_Left, shift), S::press(Qt::Key_Right)}, "abcd", 4, 4},
        {"Left without Shift leaves a selection at its start", "abcd",
         {S::press(Qt::Key_Home), S::press(Qt::Key_End, shift), S::press(Qt::Key_Left)}, "abcd", 0, 0},
        {"Delete and Backspace take a selection whole", "abcdef",
         {S::press(Qt::Key_Home), S::press(Qt::Key_Right, shift), S::press(Qt::Key_Right, shift),
          S::press(Qt::Key_Delete), S::press(Qt::Key_End), S::press(Qt::Key_Left, shift),
          S::press(Qt::Key_Backspace)},
         "cde", 3, 3},
        {"select all, then type over it", "old value", {S::standard(QKeySequence::SelectAll), S::type("n")}, "n", 1, 1},
        {"a key and an accent move and go whole", "a\xF0\x9F\x94\x91\xC3\xA9" "b",
         {S::press(Qt::Key_Left), S::press(Qt::Key_Left), S::press(Qt::Key_Backspace), S::press(Qt::Key_Delete)},
         "ab", 1, 1},
        {"selecting over a key selects all of it", "x\xF0\x9F\x94\x91",
         {S::press(Qt::Key_Left, shift), S::type("y")}, "xy", 2, 2},
        {"a click places the cursor on the dot's left", "abcdef", {S::click(2), S::type("-")}, "ab-cdef", 3, 3},
        {"Shift+click selects from the cursor", "abcdef", {S::click(1), S::click(4, shift), S::type("X")}, "aXef", 2,
         2},
        {"an insertion that outgrows the buffer keeps both sides", longStart.c_str(),
         {S::press(Qt::Key_Home), S::press(Qt::Key_Right), S::paste("0123456789")},
         longValue.c_str(), 11, 11},
    };
    for (const CursorCase& c : cases) {
        SCOPED_TRACE(c.label);
        SecretTextBuffer buffer;
        SecretValueField field(buffer, 65'536);
        field.resize(360, 34);
        field.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&field));
        field.setFocus();
        QTest::sendKeyEvent(QTest::Click, &field, Qt::Key_unknown, QString::fromUtf8(c.start), Qt::NoModifier);
        // Where the dots are, from the cursor's rectangle an input method asks for.
        QTest::keyClick(&field, Qt::Key_Home);
        const int firstDot = field.inputMethodQuery(Qt::ImCursorRectangle).toRect().x();
        QTest::keyClick(&field, Qt::Key_Right);
        const int dotWidth = field.inputMethodQuery(Qt::ImCursorRectangle).toRect().x() - firstDot;
        ASSERT_GT(dotWidth, 0);
        QTest::keyClick(&field, Qt::Key_End);
        for (const CursorStep& step : c.steps) {
            switch (step.kind) {
            case CursorStep::Kind::key: QTest::keyClick(&field, step.key, step.modifiers); break;
            case CursorStep::Kind::sequence: QTest::keySequence(&field, step.sequence); break;
            case CursorStep::Kind::type:
                QTest::sendKeyEvent(QTest::Click, &field, Qt::Key_unknown, QString::fromUtf8(step.text), Qt::NoModifier);
                break;
            case CursorStep::Kind::paste:
                QGuiApplication::clipboard()->setText(QString::fromUtf8(step.text));
                QTest::keySequence(&field, QKeySequence::Paste);
                break;
            case CursorStep::Kind::click:
                QTest::mouseClick(&field, Qt::LeftButton, step.modifiers,
                                  QPoint(firstDot + step.dot * dotWidth + dotWidth / 4, field.height() / 2));
                break;
            }
        }
        EXPECT_EQ(buffer.view(), c.value);
        EXPECT_EQ(field.cursorPosition(), c.cursor);
        EXPECT_EQ(field.selectionAnchor(), c.anchor);
        const std::string_view held(buffer.view().data(), buffer.capacity());
        EXPECT_EQ(held.find_first_not_of('\0', buffer.size()), std::string_view::npos)
            << "bytes past the value are left over";
    }
}

// A value longer than the dots that fit scrolls under them: the cursor stays in the field.
TEST(SecretValueFieldTest, TheCursorStaysInViewOfALongValue) {
    SecretTextBuffer buffer;
    SecretValueField field(buffer, 65'536);
    field.resize(200, 34);
    field.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&field));
    QTest::sendKeyEvent(QTest::Click, &field, Qt::Key_unknown, QString(300, QLatin1Char('v')), Qt::NoModifier);
    for (const Qt::Key key : {Qt::Key_End, Qt::Key_Home, Qt::Key_End}) {
        QTest::keyClick(&field, key);
        for (int i = 0; i < 5; ++i) QTest::keyClick(&field, key == Qt::Key_End ? Qt::Key_Left : Qt::Key_Right);
        const QRect cursor = field.inputMethodQuery(Qt::ImCursorRectangle).toRect();
        EXPECT_TRUE(field.rect().contains(cursor)) << "after " << key;
    }
}

// For a person to look at: the cursor inside the value and a selection over two dots.
TEST_F(AddSecretViewTest, ValueFieldCursorAndSelectionScreenshots) {
    auto v = view();
    SecretValueField* field = valueField(*v);
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("s3cret-value"));
    for (int i = 0; i < 3; ++i) QTest::keyClick(field, Qt::Key_Left);
    QTest::keyClick(field, Qt::Key_Left, Qt::ShiftModifier);
    QTest::keyClick(field, Qt::Key_Left, Qt::ShiftModifier);
    EXPECT_EQ(field->cursorPosition(), 7u);
    screenshot(*field, "editor-value-selection");
}

TEST_F(AddSecretViewTest, WhileSavingTheSheetStaysAndARefusalKeepsTheValue) {
    model.holdAnswer = true;
    auto v = view();
    QSignalSpy closed(v.get(), &AddSecretView::closeRequested);
    typeName(*v, QStringLiteral("API_TOKEN"));
    QTest::keyClicks(valueField(*v), QStringLiteral("s3cret"));
    click(*v, "hushwarden.variable-editor.save");
    EXPECT_FALSE(find<QAbstractButton>(*v, "hushwarden.variable-editor.cancel")->isEnabled());
    EXPECT_EQ(find<QAbstractButton>(*v, "hushwarden.variable-editor.save")->text(), QStringLiteral("Saving…"));
    // The busy indicator stands beside "Saving…" until the save ends.
    EXPECT_TRUE(find<kit::StyledButton>(*v, "hushwarden.variable-editor.save")->isBusy());
    QTest::keyClick(v.get(), Qt::Key_Escape);
    EXPECT_EQ(closed.count(), 0);
    EXPECT_FALSE(v->canClose());
    model.complete(false);
    EXPECT_TRUE(find<QAbstractButton>(*v, "hushwarden.variable-editor.save")->isEnabled());
    EXPECT_FALSE(find<kit::StyledButton>(*v, "hushwarden.variable-editor.save")->isBusy());
    EXPECT_EQ(v->presenter().value().view(), "s3cret");
    QTest::keyClick(v.get(), Qt::Key_Escape);
    EXPECT_EQ(closed.count(), 1);
}

TEST_F(AddSecretViewTest, UnusualNameDialogOffersUseKeepAndCancel) {
    auto v = view();
    typeName(*v, QStringLiteral("api_token"));
    QTest::keyClicks(valueField(*v), QStringLiteral("v"));
    auto dialogButton = [&](const QString& text) -> QAbstractButton* {
        auto* box = v->findChild<QMessageBox*>();
        if (box == nullptr || !box->isVisible()) return nullptr;
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == text) return button;
        }
        return nullptr;
    };
    click(*v, "hushwarden.variable-editor.save");
    ASSERT_TRUE(settle([&] { return dialogButton(QStringLiteral("Use API_TOKEN")) != nullptr; }));
    ASSERT_NE(dialogButton(QStringLiteral("Cancel")), nullptr);
    screenshot(*v->findChild<QMessageBox*>(), "editor-unusual-name-dialog");
    QTest::mouseClick(dialogButton(QStringLiteral("Keep api_token")), Qt::LeftButton);
    ASSERT_EQ(model.added.size(), 1u);
    EXPECT_EQ(model.added[0].name, "api_token");
    EXPECT_FALSE(v->presenter().showingUnusualNameConfirmation());
}

TEST_F(AddSecretViewTest, EditorScreenshots) {
    auto adding = view();
    typeName(*adding, QStringLiteral("api_token"));
    QTest::keyClicks(valueField(*adding), QStringLiteral("value"));
    screenshot(*adding, "editor-add-unusual-name");
    EXPECT_TRUE(find<QAbstractButton>(*adding, "hushwarden.variable-editor.use-recommended-name")->isVisible());

    testing::makeDirectory(home / "project");
    testing::makeDirectory(home / "other");
    SecretMetadata record;
    record.id = Uuid::random();
    record.name = "DATABASE_URL";
    record.note = "staging";
    record.expiresAt = Date::now().addingSeconds(-3600);
    record.accessPolicy = SecretAccessPolicy::exactDirectories(SecretAccessPolicy::canonicalDirectories(
        {ScopedDirectory::resolvingUserPath(home / "project", "/"), ScopedDirectory::resolvingUserPath(home / "other", "/")}));
    auto editing = view(record);
    ASSERT_TRUE(settle([&] { return !editing->presenter().pathResolutionsPending(); }));
    QApplication::processEvents();
    EXPECT_FALSE(find<QLineEdit>(*editing, "hushwarden.variable-editor.name")->isEnabled());
    EXPECT_FALSE(find<QAbstractButton>(*editing, "hushwarden.variable-editor.save")->isEnabled());
    screenshot(*editing, "editor-edit-folders");
    QScrollBar* scroller = editing->findChild<QScrollArea*>()->verticalScrollBar();
    scroller->setValue(scroller->maximum());
    screenshot(*editing, "editor-edit-folders-end");

    model.teamSigned = false;
    auto preview = view();
    screenshot(*preview, "editor-development-preview");
}

// The stock widgets between the kit's controls have no scheme of their own: a sheet opened in
// one scheme and switched to the other must not keep dark text on the dark panel.
TEST_F(AddSecretViewTest, FollowsTheKitSchemeBothWays) {
    SecretMetadata record = testing::storedVariable("DATABASE_URL");
    auto v = view(record);
    auto* title = find<QLabel>(*v, "hushwarden.variable-editor");
    auto* name = find<QLineEdit>(*v, "hushwarden.variable-editor.name");
    auto* caption = v->findChild<EditorCaption*>();  // a secondary caption
    ASSERT_NE(caption, nullptr);
    for (const kit::Scheme scheme : {kit::Scheme::dark, kit::Scheme::light, kit::Scheme::dark}) {
        const kit::KitEnvironment env = schemeEnvironment(scheme);
        kit::setKitEnvironment(v.get(), env);
        EXPECT_EQ(title->palette().color(QPalette::WindowText), kit::SystemColors::primaryText(env));
        EXPECT_EQ(caption->palette().color(QPalette::WindowText), kit::SystemColors::secondaryText(env));
        // The name of an existing variable cannot change: its text is dimmed in either scheme.
        ASSERT_FALSE(name->isEnabled());
        EXPECT_EQ(name->palette().color(QPalette::Disabled, QPalette::Text), kit::SystemColors::secondaryText(env));
    }
}

// "Choose Folder…" opens in the person's home folder, whatever folder the program runs in.
TEST_F(AddSecretViewTest, ChooseFolderStartsInTheHomeFolder) {
    auto v = view();
    v->setDesktopBus(std::nullopt);  // Qt's dialog, whatever desktop the test runs in
    v->presenter().setAvailability(Availability::selectedFolders);
    QApplication::processEvents();
    click(*v, "hushwarden.variable-editor.choose-folder");
    auto* chooser = v->findChild<QFileDialog*>();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser->directory().absolutePath(), QDir(QString::fromStdString(home.path())).absolutePath());
    EXPECT_NE(QDir::currentPath(), chooser->directory().absolutePath());
    chooser->reject();
}

// "Choose Folder…" asks the desktop's chooser first: the folder it answers fills the folder
// row as a typed one does, a cancel chooses nothing, and neither opens Qt's dialog, which
// opens only where no portal is on the bus.
TEST_F(AddSecretViewTest, ChooseFolderTakesTheAnswerOfTheDesktopsChooser) {
    testing::makeDirectory(home / "project");
    testing::PrivateSessionBus bus;
    ASSERT_TRUE(bus.started()) << "dbus-daemon did not start";
    enum class Portal { answersFolder, cancels, absent };
    struct Case {
        const char* what;
        Portal portal;
        std::string row;
        bool qtDialog;
    };
    const Case cases[] = {
        {"the chooser answers a folder", Portal::answersFolder, std::filesystem::canonical(home / "project").string(), false},
        {"the person cancels", Portal::cancels, "", false},
        {"no portal on the bus", Portal::absent, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<testing::FakeFolderPortal> portal;
        if (c.portal != Portal::absent) {
            portal.emplace(bus.connect(QStringLiteral("fake-portal")));
            ASSERT_TRUE(portal->registered());
            if (c.portal == Portal::answersFolder) portal->answerFolder(QString::fromStdString(home / "project"));
            if (c.portal == Portal::cancels) portal->answerCancelled();
        }
        auto v = view();
        v->setDesktopBus(bus.connect(QStringLiteral("editor")));
        v->presenter().setAvailability(Availability::selectedFolders);
        QApplication::processEvents();
        click(*v, "hushwarden.variable-editor.choose-folder");
        // The chooser is gone once it has answered; a chosen folder is then resolved on the pool.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !v->findChild<DesktopFolderChooser*>(); }, 30000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !v->presenter().pathResolutionsPending(); }, 30000));
        if (!c.row.empty()) {
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return !find<QLineEdit>(*v, "hushwarden.variable-editor.folder-path.0")->text().isEmpty(); },
                30000));
        }
        QApplication::processEvents();
        EXPECT_EQ(find<QLineEdit>(*v, "hushwarden.variable-editor.folder-path.0")->text().toStdString(), c.row);
        ASSERT_EQ(v->presenter().pathRows().size(), 1u);
        EXPECT_EQ(v->presenter().pathRows()[0].text, c.row);
        auto* dialog = v->findChild<QFileDialog*>();
        EXPECT_EQ(dialog != nullptr, c.qtDialog);
        if (dialog) dialog->reject();
        if (portal) {
            EXPECT_EQ(portal->calls, 1);
            // Over the editor's window, from the person's home.
            EXPECT_EQ(portal->options.value("current_folder"),
                      QVariant(QByteArray(home.path().c_str(), static_cast<qsizetype>(home.path().size() + 1))));
        }
    }
}

TEST_F(AddSecretViewTest, FolderSetupPanelOnRealFolders) {
    const std::string bare = home / "bare", existing = home / "existing", open = home / "it's open";
    testing::makeDirectory(bare);
    testing::makeDirectory(existing);
    testing::writeFile(existing + "/.env.warden", "OTHER_NAME\n");
    testing::makeDirectory(open, 0770);

    auto v = view();
    typeName(*v, QStringLiteral("API_TOKEN"));
    QTest::keyClicks(valueField(*v), QStringLiteral("v"));
    v->presenter().setAvailability(Availability::selectedFolders);
    v->presenter().setPathText(0, bare);
    v->presenter().addPathRow();
    v->presenter().setPathText(1, existing);
    v->presenter().addPathRow();
    v->presenter().setPathText(2, open);
    ASSERT_TRUE(settle([&] { return !v->presenter().pathResolutionsPending(); }));
    screenshot(*v, "editor-add-folders");
    click(*v, "hushwarden.variable-editor.save");
    ASSERT_TRUE(settle([&] { return v->folderSetup() != nullptr; }));
    QApplication::processEvents();
    EXPECT_EQ(v->size(), QSize(680, 524));  // rows of 126 (with a command) + 74 + 74, plus 250
    auto* heading = find<QLabel>(*v, "hushwarden.selector-assistance");
    EXPECT_EQ(heading->text(), QStringLiteral("Create and update .env.warden files?"));
    EXPECT_EQ(find<QLabel>(*v, "hushwarden.selector-assistance.command.2")->toolTip(),
              QString::fromStdString("/bin/chmod u+wx,go-w '" + home.path() + "/it'\\''s open'"));
    screenshot(*v, "panel-ready");

    // How long the marker stays is the panel's own test's; here it must outlast a busy machine's click.
    v->folderSetup()->setCopiedMarkerDuration(std::chrono::minutes(10));
    click(*v, "hushwarden.selector-assistance.copy-command.2");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), find<QLabel>(*v, "hushwarden.selector-assistance.command.2")->toolTip());
    QApplication::processEvents();
    EXPECT_EQ(find<QAbstractButton>(*v, "hushwarden.selector-assistance.copy-command.2")->text(), QStringLiteral("Copied"));

    QTest::keyClick(v.get(), Qt::Key_Return);  // the apply button
    ASSERT_TRUE(settle([&] { return !v->folderSetup()->isApplying(); }));
    QApplication::processEvents();
    EXPECT_EQ(testing::readFile(bare + "/.env.warden"), "API_TOKEN\n");
    EXPECT_EQ(testing::readFile(existing + "/.env.warden"), "OTHER_NAME\nAPI_TOKEN\n");
    EXPECT_EQ(heading->text(), QStringLiteral("Folder setup partially complete"));
    screenshot(*v, "panel-after-apply");

    QSignalSpy closed(v.get(), &AddSecretView::closeRequested);
    QTest::keyClick(v.get(), Qt::Key_Escape);  // "Done" is now the only way out, and Escape takes it
    EXPECT_EQ(closed.count(), 1);
    QTest::keyClick(v.get(), Qt::Key_Return);  // as does Return, pressing "Done"
    EXPECT_EQ(closed.count(), 2);
    EXPECT_EQ(model.added.at(0).value.exposeText(), "v");
}

// A screen reader names every control of the sheet, in each of its states: adding with an
// unusual name (the offer of the recommended one shows), editing a variable limited to
// folders (a row and its remove button per folder), and the folder setup panel after saving
// one, with its folders ready and once applied.
// Tab goes through the editor as a person reads it: the availability choice, then each folder
// path with its remove button, then the buttons that add paths, then the expiration.
TEST_F(AddSecretViewTest, TabFollowsTheFolderRowsWhereTheyStand) {
    auto v = view();
    v->presenter().setAvailability(Availability::selectedFolders);
    v->presenter().addPathRow();
    QApplication::processEvents();
    const std::vector<std::string> order{
        "hushwarden.variable-editor.folder-path.0", "hushwarden.variable-editor.remove-path.0",
        "hushwarden.variable-editor.folder-path.1", "hushwarden.variable-editor.remove-path.1",
        "hushwarden.variable-editor.add-path",      "hushwarden.variable-editor.choose-folder",
        "hushwarden.variable-editor.has-expiration"};
    QWidget* start = nullptr;
    for (auto* radio : v->findChildren<QRadioButton*>()) {
        if (radio->isChecked()) start = radio;
    }
    ASSERT_NE(start, nullptr);
    start->setFocus(Qt::TabFocusReason);
    std::vector<std::string> reached;
    for (std::size_t i = 0; i < order.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        reached.push_back(QApplication::focusWidget()->objectName().toStdString());
    }
    EXPECT_EQ(reached, order);
}

TEST_F(AddSecretViewTest, EveryControlOfTheSheetHasAnAccessibleName) {
    testing::makeDirectory(home / "project");
    testing::makeDirectory(home / "other");
    SecretMetadata limited = testing::storedVariable("DATABASE_URL");
    limited.accessPolicy = SecretAccessPolicy::exactDirectories(SecretAccessPolicy::canonicalDirectories(
        {ScopedDirectory::resolvingUserPath(home / "project", "/"), ScopedDirectory::resolvingUserPath(home / "other", "/")}));
    // Saves a new variable for both folders, which opens the folder setup panel.
    const auto toFolderSetup = [&](AddSecretView& v) {
        QTest::keyClicks(valueField(v), QStringLiteral("v"));
        v.presenter().setAvailability(Availability::selectedFolders);
        v.presenter().setPathText(0, home / "project");
        v.presenter().addPathRow();
        v.presenter().setPathText(1, home / "other");
        ASSERT_TRUE(settle([&] { return !v.presenter().pathResolutionsPending(); }));
        click(v, "hushwarden.variable-editor.save");
        ASSERT_TRUE(settle([&] { return v.folderSetup() != nullptr; }));
    };
    struct Case {
        const char* state;
        std::optional<SecretMetadata> secret;
        QString typedName;
        std::function<void(AddSecretView&)> then;
    };
    const std::vector<Case> cases{
        {"adding", std::nullopt, {}, {}},
        {"adding with an unusual name", std::nullopt, QStringLiteral("api_token"), {}},
        {"editing a folder-limited variable", limited, {}, {}},
        {"the folder setup panel, folders ready", std::nullopt, QStringLiteral("API_TOKEN"), toFolderSetup},
        {"the folder setup panel, applied", std::nullopt, QStringLiteral("API_TOKEN"),
         [&](AddSecretView& v) {
             toFolderSetup(v);
             QTest::keyClick(&v, Qt::Key_Return);  // the apply button
             ASSERT_TRUE(settle([&] { return !v.folderSetup()->isApplying(); }));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        auto v = view(c.secret);
        if (!c.typedName.isEmpty()) typeName(*v, c.typedName);
        ASSERT_TRUE(settle([&] { return !v->presenter().pathResolutionsPending(); }));
        if (c.then) c.then(*v);
        QApplication::processEvents();
        EXPECT_EQ(testing::unnamedControls(v.get()), std::vector<std::string>());
    }
}

// Each alert the editor shows names every control, and keys pressed without reading never say
// yes: Return presses the safe default, Escape acts as Cancel, and the editor takes that path.
TEST_F(AddSecretViewTest, EveryAlertAnswersReturnAndEscapeSafelyAndNamesItsControls) {
    testing::makeDirectory(home / "project");
    SecretMetadata limited = testing::storedVariable("DATABASE_URL");
    limited.accessPolicy = SecretAccessPolicy::exactDirectories(
        SecretAccessPolicy::canonicalDirectories({ScopedDirectory::resolvingUserPath(home / "project", "/")}));
    struct Case {
        const char* alert;
        std::optional<SecretMetadata> secret;
        std::function<void(AddSecretView&)> open;
        std::string defaultButton;
        std::function<bool(AddSecretView&)> cancelled;  // the editor is back where it was, nothing saved
    };
    const std::vector<Case> cases{
        {"Keep this variable name exactly as typed?", std::nullopt,
         [&](AddSecretView& v) {
             typeName(v, QStringLiteral("api_token"));
             QTest::keyClicks(valueField(v), QStringLiteral("v"));
             click(v, "hushwarden.variable-editor.save");
         },
         "Cancel",
         [&](AddSecretView& v) {
             return !v.presenter().showingUnusualNameConfirmation() && v.presenter().name() == "api_token" &&
                    model.added.empty();
         }},
        {"Broaden where this variable is available?", limited,
         [&](AddSecretView& v) {
             v.presenter().setAvailability(Availability::global);
             click(v, "hushwarden.variable-editor.save");
         },
         "Cancel",
         [&](AddSecretView& v) {
             return !v.presenter().showingBroadeningConfirmation() &&
                    v.presenter().availability() == Availability::global && model.replaced.empty();
         }},
        {"Folder could not be selected", std::nullopt,
         [&](AddSecretView& v) {
             v.presenter().setAvailability(Availability::selectedFolders);
             v.presenter().handleFolderChosen(home / "missing");
         },
         "OK", [](AddSecretView& v) { return !v.presenter().folderImportError(); }},
    };
    for (const Case& c : cases) {
        for (const Qt::Key key : {Qt::Key_Escape, Qt::Key_Return}) {
            SCOPED_TRACE(std::string(c.alert) + (key == Qt::Key_Escape ? ", Escape" : ", Return"));
            auto v = view(c.secret);
            ASSERT_TRUE(settle([&] { return !v->presenter().pathResolutionsPending(); }));
            c.open(*v);
            QMessageBox* box = testing::openAlert();
            ASSERT_NE(box, nullptr);
            ASSERT_EQ(box->text(), QString::fromUtf8(c.alert));
            testing::expectAlertAnswers(*box, key, c.defaultButton);
            EXPECT_TRUE(settle([&] { return c.cancelled(*v); }));
        }
    }
}

// The value field is announced as a password field by its label, and nothing a screen reader
// can ask of it gives the value back.
TEST_F(AddSecretViewTest, TheValueFieldIsAPasswordFieldThatNeverReadsBack) {
    auto v = view();
    const QString secret = QStringLiteral("hunter2-s3cret");
    QTest::keyClicks(valueField(*v), secret);
    ASSERT_EQ(v->presenter().value().view(), "hunter2-s3cret");
    QAccessibleInterface* field = QAccessible::queryAccessibleInterface(valueField(*v));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->role(), QAccessible::EditableText);
    EXPECT_TRUE(field->state().passwordEdit);
    EXPECT_TRUE(field->state().editable);
    EXPECT_TRUE(field->state().focusable);
    EXPECT_FALSE(field->text(QAccessible::Name).isEmpty());
    EXPECT_TRUE(field->text(QAccessible::Value).isEmpty());
    for (const QAccessible::Text t : {QAccessible::Name, QAccessible::Description, QAccessible::Value, QAccessible::Help,
                                      QAccessible::Accelerator, QAccessible::DebugDescription}) {
        EXPECT_FALSE(field->text(t).contains(QStringLiteral("hunter2"))) << int(t);
    }
    if (QAccessibleTextInterface* text = field->textInterface()) {
        EXPECT_FALSE(text->text(0, text->characterCount()).contains(QStringLiteral("hunter2")));
    }
    if (QAccessibleValueInterface* value = field->valueInterface()) {
        EXPECT_FALSE(value->currentValue().toString().contains(QStringLiteral("hunter2")));
    }
    EXPECT_EQ(field->editableTextInterface(), nullptr);
}

}  // namespace
}  // namespace hushwarden
