// The Variables section of the real window over the real application model in a
// temporary home: the command-line request answered through its sheet, the editor's save,
// a revealed value's life, and pictures of the window for a person to look at.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include "app/components/KitStyle.h"
#include "app/editor/AddSecretView.h"
#include "app/editor/SecretValueField.h"
#include "app/model/testing/AppModelWorld.h"
#include "app/model/testing/ModelClients.h"
#include "app/services/AppAppearance.h"
#include "app/services/QtDesktopServices.h"
#include "app/shell/AppModelShell.h"
#include "app/shell/ManagementWindow.h"
#include "app/variables/VariablesSection.h"
#include "app/variables/VariablesSheets.h"
#include "app/variables/VariablesPageModel.h"

namespace hushwarden {
namespace {

using namespace hushwarden::testing;

template <class T>
T* find(QWidget& root, const char* identifier) {
    T* found = root.findChild<T*>(QString::fromUtf8(identifier));
    EXPECT_NE(found, nullptr) << identifier;
    return found;
}

std::optional<SecretMetadata> named(const AppModel& model, const std::string& name) {
    for (const auto& secret : model.secrets()) {
        if (secret.name == name) return secret;
    }
    return std::nullopt;
}

std::string storedValue(AppModelWorld& world, AppModel& model, const std::string& name) {
    world.authenticator().willSucceed();
    std::optional<std::optional<RevealedSecretValue>> shown;
    model.revealSecretValue(*named(model, name), [&](std::optional<RevealedSecretValue> v) { shown = std::move(v); });
    EXPECT_TRUE(spinUntil([&] { return shown.has_value(); }));
    if (!shown || !*shown) return "<refused: " + model.errorMessage().value_or("") + ">";
    return std::string((*shown)->value.exposeText());
}

struct Section {
    explicit Section(AppModel& model) : widget(model, nullptr, addRequest, {}) {
        widget.resize(900, 600);
        widget.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&widget));
    }
    bool addRequest = false;
    VariablesSection widget;
};

TEST(VariablesSectionTest, TheCommandLineRequestIsAnsweredThroughTheSheet) {
    AppModelWorld world;
    const auto model = listeningModel(world);
    Section section(*model);

    // Typed into the sheet's field and confirmed: the value reaches the store.
    world.authenticator().willSucceed();
    bool typed = false;
    const auto added = askManagement(world, ManagementOperation::add("CLI_TOKEN", ManagementRequestedScope::global()),
                                     [&] {
                                         ManagementMutationView* sheet = section.widget.page().managementMutationView();
                                         if (typed || sheet == nullptr) return;
                                         typed = true;
                                         QTest::keyClicks(sheet->valueField(), QStringLiteral("typed-in-the-sheet"));
                                         QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
                                     });
    ASSERT_TRUE(typed);
    ASSERT_EQ(added.code, ManagementResponseCode::ok) << model->errorMessage().value_or("");
    EXPECT_TRUE(spinUntil([&] { return section.widget.page().managementMutationView() == nullptr; }));
    ASSERT_TRUE(spinUntil([&] { return !model->isUIOperationInProgress(); }));
    EXPECT_EQ(storedValue(world, *model, "CLI_TOKEN"), "typed-in-the-sheet");
    ASSERT_TRUE(spinUntil([&] { return !model->isUIOperationInProgress(); }));

    // The sheet's Cancel ends the request as cancelled; a section that goes with its sheet
    // open cancels it too.
    struct Case {
        const char* name;
        std::function<void(ManagementMutationView&)> leave;
    };
    std::optional<Section> second;
    const std::vector<Case> cases{
        {"the sheet's Cancel", [](ManagementMutationView& sheet) {
             for (auto* button : sheet.findChildren<QAbstractButton*>()) {
                 if (button->text() == QStringLiteral("Cancel")) QTest::mouseClick(button, Qt::LeftButton);
             }
         }},
        {"the section closed", [&](ManagementMutationView&) { second.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        second.emplace(*model);
        bool left = false;
        const auto response = askManagement(
            world, ManagementOperation::add("NEVER_ADDED", ManagementRequestedScope::global()), [&] {
                if (left || !second) return;
                if (ManagementMutationView* sheet = second->widget.page().managementMutationView()) {
                    left = true;
                    c.leave(*sheet);
                }
            });
        EXPECT_TRUE(left);
        EXPECT_EQ(response.code, ManagementResponseCode::cancelled);
        EXPECT_FALSE(model->managementMutationPrompt().has_value());
        EXPECT_FALSE(named(*model, "NEVER_ADDED").has_value());
        second.reset();
    }
}

TEST(VariablesSectionTest, TheEditorSavesThroughTheRealModel) {
    AppModelWorld world;
    const auto model = listeningModel(world);
    Section section(*model);
    ASSERT_EQ(section.widget.editor(), nullptr);
    section.widget.page().presenter().setShowingAddSecret(true);
    auto* editor = qobject_cast<AddSecretView*>(section.widget.editor());
    ASSERT_NE(editor, nullptr);
    QTest::keyClicks(find<QLineEdit>(*editor, "hushwarden.variable-editor.name"), QStringLiteral("EDITOR_TOKEN"));
    QTest::keyClicks(find<SecretValueField>(*editor, "hushwarden.variable-editor.value"),
                     QStringLiteral("saved-through-the-editor"));
    world.authenticator().willSucceed();
    QTest::mouseClick(find<QAbstractButton>(*editor, "hushwarden.variable-editor.save"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return named(*model, "EDITOR_TOKEN").has_value(); }))
        << model->errorMessage().value_or("");
    EXPECT_TRUE(spinUntil([&] { return section.widget.editor() == nullptr; }));
    EXPECT_FALSE(section.widget.page().presenter().showingAddSecret());
    ASSERT_TRUE(spinUntil([&] { return !model->isUIOperationInProgress(); }));
    EXPECT_EQ(storedValue(world, *model, "EDITOR_TOKEN"), "saved-through-the-editor");
}

TEST(VariablesSectionTest, ARevealedValueGoesWhenItsViewCloses) {
    AppModelWorld world;
    const auto model = listeningModel(world);
    addVariable(world, *model, "SHOWN", "visible-for-a-moment");
    Section section(*model);
    WardenTabPresenter& presenter = section.widget.page().presenter();

    world.authenticator().willSucceed();
    presenter.revealValue(*named(*model, "SHOWN"));
    ASSERT_TRUE(spinUntil([&] { return section.widget.findChild<RevealedSecretValueView*>() != nullptr; }));
    QPointer<RevealedSecretValueView> view = section.widget.findChild<RevealedSecretValueView*>();
    EXPECT_EQ(view->valueBox()->toPlainText(), QStringLiteral("visible-for-a-moment"));
    ASSERT_TRUE(presenter.revealedSecretValue().has_value());

    section.widget.hide();  // the page leaves the screen
    EXPECT_FALSE(presenter.revealedSecretValue().has_value());
    EXPECT_TRUE(!view || view->valueBox()->toPlainText().isEmpty());
    EXPECT_TRUE(spinUntil([&] { return view.isNull(); }));
}

// ---- Pictures of the real window ----

void save(QWidget& widget, const std::string& name) {
    const char* folder = std::getenv("HUSHWARDEN_SCREENSHOT_DIR");
    if (folder == nullptr || *folder == '\0') return;
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(widget.grab().save(QString::fromStdString(std::string(folder) + "/" + name + ".png")));
}

TEST(VariablesSectionScreenshots, TheWindowWithThePreviewVariablesAndTheEditor) {
    AppModelWorld world;
    world.identities = {};  // an unsigned copy: the development preview's forty variables
    const auto model = world.startedModel();
    ASSERT_EQ(model->secrets().size(), 40u);
    AppModelShell shell(*model);
    for (const auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        // What the application sets from its appearance services: the kit's style, palette and scheme.
        kit::KitEnvironment environment;
        environment.scheme = scheme == ColorScheme::dark ? kit::Scheme::dark : kit::Scheme::light;
        kit::applyKitAppearance(environment);
        const std::string suffix = scheme == ColorScheme::dark ? "dark" : "light";
        ManagementWindow window(shell, [&](AppSection section, SectionContext& context) -> std::unique_ptr<QWidget> {
            if (section != AppSection::warden) return placeholderPage(section, context);
            return std::make_unique<VariablesSection>(*model, &world.preferences, context.requestsAddVariable,
                                                      [](VariablesNavigation) {});
        });
        window.resize(ManagementWindow::idealWidth, 640);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        auto* section = qobject_cast<VariablesSection*>(window.page());
        ASSERT_NE(section, nullptr);
        section->page().presenter().toggleSelection(model->secrets()[2]);
        QTest::qWait(50);
        save(window, "window-variables-" + suffix);
        section->page().presenter().clearSelection();
        section->page().presenter().setShowingAddSecret(true);
        ASSERT_NE(section->editor(), nullptr);
        QTest::qWait(300);  // the sheet's animations
        save(window, "window-variables-editor-" + suffix);
    }
}

}  // namespace
}  // namespace hushwarden
