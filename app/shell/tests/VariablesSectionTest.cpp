// The Variables section of the real window over the real application model in a
// temporary home: the command-line request answered through its sheet, the editor's save,
// a revealed value's life, and pictures of the window for a person to look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

#include "app/components/KitTransitions.h"
#include "app/components/KitStyle.h"
#include "app/components/testing/UnnamedControls.h"
#include "app/components/KitEnvironment.h"
#include "app/components/KitMotion.h"
#include "app/components/NavigationTabs.h"
#include "app/components/WindowSheet.h"
#include "app/folders/DotEnvImporter.h"
#include "app/editor/AddSecretView.h"
#include "app/editor/FolderSetupPanel.h"
#include "app/editor/SecretValueField.h"
#include "app/model/testing/AppModelWorld.h"
#include "app/model/testing/ModelClients.h"
#include "app/services/AppAppearance.h"
#include "app/services/QtDesktopServices.h"
#include "app/shell/AppModelShell.h"
#include "app/shell/ManagementWindow.h"
#include "app/variables/VariableListModel.h"
#include "app/variables/VariableTable.h"
#include "app/variables/VariablesSection.h"
#include "app/variables/VariablesSheets.h"
#include "app/variables/VariablesPageModel.h"
#include "tests/testkit/TempDirectory.h"
#include "app/components/testing/TransitionWait.h"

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

// The request line reads as one sentence, the terminal's name in bold where the sentence
// has it and nothing else in bold.
void expectRequestSentence(const ManagementMutationView& sheet) {
    const auto* request = sheet.findChild<QTextEdit*>(QStringLiteral("hushwarden.command-line.request"));
    ASSERT_NE(request, nullptr);
    QString boldText;
    for (QTextBlock block = request->document()->begin(); block.isValid(); block = block.next()) {
        for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
            if (fragment.fragment().charFormat().fontWeight() == QFont::Bold) boldText += fragment.fragment().text();
        }
    }
    EXPECT_FALSE(boldText.isEmpty());
    const QString plain = request->toPlainText();
    EXPECT_TRUE(plain.endsWith(QStringLiteral("A verified local zsh session opened by ") + boldText +
                               QStringLiteral(" requested this change.")))
        << plain.toStdString();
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
                                         expectRequestSentence(*sheet);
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

void save(QWidget& widget, const std::string& name);

// A folder-limited add from the command line leaves the person able to finish: the window
// offers the folder setup the editor offers after its own save, for the folders whose
// .env.warden lacks the name, already up when the tool has its answer (so the change gives
// the window back with the offer in it); "Create .env.warden" writes the name there. An add
// whose folders all list the name, and a global one, offer nothing.
TEST(VariablesSectionTest, AFolderLimitedCommandLineAddOffersTheFolderSetup) {
    AppModelWorld world;
    const auto model = listeningModel(world);
    Section section(*model);
    const std::string home = world.home().path();
    for (const char* folder : {"/bare", "/listed"}) std::filesystem::create_directory(home + folder);
    std::filesystem::permissions(home + "/bare", std::filesystem::perms::owner_all);
    std::filesystem::permissions(home + "/listed", std::filesystem::perms::owner_all);
    testing::writeFile(home + "/listed/.env.warden", "FOLDER_TOKEN\nLISTED_TOKEN\n");

    std::optional<bool> offeredWhenTheChangeEnded;
    QObject::connect(model.get(), &AppModel::commandLineChangeInProgressChanged, section.widget.page().window(), [&] {
        if (!model->isCommandLineChangeInProgress()) offeredWhenTheChangeEnded = section.widget.folderSetup() != nullptr;
    });
    // The sheet is answered once the folders are inspected, as they are while a person types.
    const auto add = [&](const char* name, ManagementRequestedScope scope) {
        offeredWhenTheChangeEnded.reset();
        world.authenticator().willSucceed();
        const auto answer =
            answerSheet(*model, [] { return ManagementMutationPromptResult::entered(SecretBytes::copyOf("v")); });
        const auto response = askManagement(world, ManagementOperation::add(name, std::move(scope)), [&] {
            if (!section.widget.folderSetupOffers().isInspecting()) answer();
        });
        EXPECT_EQ(response.code, ManagementResponseCode::ok) << name;
        EXPECT_TRUE(spinUntil([&] { return !model->isUIOperationInProgress(); }));
    };

    add("FOLDER_TOKEN", ManagementRequestedScope::exactFolders({home + "/listed", "~/bare"}));
    EXPECT_EQ(offeredWhenTheChangeEnded, std::optional<bool>(true));
    FolderSetupPanel* panel = section.widget.folderSetup();
    ASSERT_NE(panel, nullptr);
    const auto& items = panel->presenter().items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].directory.canonicalPath, std::filesystem::canonical(home + "/bare").string());
    EXPECT_EQ(items[0].state, SelectorAssistanceItem::State(
                                  SelectorAssistanceItem::Ready{WardenSelectorEditor::ProposedAction::create}));
    EXPECT_EQ(items[1].state, SelectorAssistanceItem::State(SelectorAssistanceItem::AlreadyPresent{}));
    EXPECT_EQ(panel->presenter().applyTitle(), "Create .env.warden");
    save(*section.widget.window(), "command-line-folder-setup");
    ASSERT_NE(panel->defaultButton(), nullptr);
    QTest::mouseClick(panel->defaultButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] {
        return panel->presenter().items()[0].state == SelectorAssistanceItem::State(SelectorAssistanceItem::Created{});
    }));
    EXPECT_EQ(testing::readFile(home + "/bare/.env.warden"), "FOLDER_TOKEN\n");
    EXPECT_EQ(testing::readFile(home + "/listed/.env.warden"), "FOLDER_TOKEN\nLISTED_TOKEN\n");
    QTest::mouseClick(panel->defaultButton(), Qt::LeftButton);  // Done
    ASSERT_TRUE(spinUntil([&] { return section.widget.folderSetup() == nullptr; }));

    for (const auto& [name, scope] : {std::pair{"LISTED_TOKEN", ManagementRequestedScope::exactFolders({home + "/listed"})},
                                      std::pair{"GLOBAL_TOKEN", ManagementRequestedScope::global()}}) {
        add(name, scope);
        EXPECT_EQ(offeredWhenTheChangeEnded, std::optional<bool>(false)) << name;
        EXPECT_EQ(section.widget.folderSetup(), nullptr) << name;
        EXPECT_FALSE(model->folderSetupOffer().has_value()) << name;
    }
}

// A finished setup left open gives way to the next offer instead of coming back after it;
// a setup left with "Not Now" leaves its variable's row marked, and Ctrl+E on the row
// offers it again.
TEST(VariablesSectionTest, TheNextOfferTakesTheShownOnesPlaceAndTheRowOffersALeftOneAgain) {
    AppModelWorld world;
    const auto model = listeningModel(world);
    Section section(*model);
    const std::string home = world.home().path();
    for (const char* folder : {"/first", "/second"}) {
        std::filesystem::create_directory(home + folder);
        std::filesystem::permissions(home + folder, std::filesystem::perms::owner_all);
    }
    const auto add = [&](const char* name, const char* folder) {
        world.authenticator().willSucceed();
        const auto answer =
            answerSheet(*model, [] { return ManagementMutationPromptResult::entered(SecretBytes::copyOf("v")); });
        const auto response = askManagement(
            world, ManagementOperation::add(name, ManagementRequestedScope::exactFolders({home + folder})), [&] {
                if (!section.widget.folderSetupOffers().isInspecting()) answer();
            });
        EXPECT_EQ(response.code, ManagementResponseCode::ok) << name;
        EXPECT_TRUE(spinUntil([&] { return !model->isUIOperationInProgress(); }));
    };
    // The panels a person sees.
    const auto panels = [&] {
        const auto all = section.widget.window()->findChildren<FolderSetupPanel*>();
        return std::count_if(all.begin(), all.end(), [](const FolderSetupPanel* panel) { return panel->isVisible(); });
    };

    add("FIRST_TOKEN", "/first");
    QPointer<FolderSetupPanel> first = section.widget.folderSetup();
    ASSERT_NE(first, nullptr);
    QTest::mouseClick(first->defaultButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return first->presenter().showsDone(); }));  // "Folder setup complete"

    add("SECOND_TOKEN", "/second");
    FolderSetupPanel* second = section.widget.folderSetup();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->presenter().variableName(), "SECOND_TOKEN");
    EXPECT_TRUE(spinUntil([&] { return first.isNull(); }));
    EXPECT_EQ(panels(), 1);

    second->activateCancel();  // Not Now
    ASSERT_TRUE(spinUntil([&] { return section.widget.folderSetup() == nullptr && panels() == 0; }));
    WardenTab& page = section.widget.page();
    const SecretMetadata left = *named(*model, "SECOND_TOKEN");
    ASSERT_TRUE(spinUntil([&] { return page.presenter().selectorMark(left).has_value(); }));
    EXPECT_FALSE(page.presenter().selectorMark(*named(*model, "FIRST_TOKEN")).has_value());

    auto* table = page.findChild<VariableTable*>();
    ASSERT_NE(table, nullptr);
    auto* rows = dynamic_cast<VariableListModel*>(table->model());
    ASSERT_NE(rows, nullptr);
    section.widget.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&section.widget));
    table->setFocus();
    table->setCurrentIndex(rows->indexOf(left.id));
    QTest::keyClick(table, Qt::Key_E, Qt::ControlModifier);
    ASSERT_TRUE(spinUntil([&] { return section.widget.folderSetup() != nullptr; }));
    EXPECT_EQ(section.widget.folderSetup()->presenter().variableName(), "SECOND_TOKEN");
    EXPECT_EQ(section.widget.folderSetup()->presenter().applyTitle(), "Create .env.warden");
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

// ---- The sheets over the real window ----

void save(QWidget& widget, const std::string& name);

// The management window as the application builds it, with the Variables section over the
// real model and placeholders for the other sections.
struct WindowWithSection {
    WindowWithSection(AppModel& model, AppModelWorld& world)
        : shell(model),
          window(shell, [&model, &world](AppSection shown, SectionContext& context) -> std::unique_ptr<QWidget> {
              if (shown != AppSection::warden) return placeholderPage(shown, context);
              auto built = std::make_unique<VariablesSection>(model, &world.preferences, context.requestsAddVariable,
                                                              [](VariablesNavigation) {});
              QObject::connect(&context.window, &ManagementWindow::addVariableRequested, built.get(),
                               [page = built.get(), &flag = context.requestsAddVariable] { page->answerAddRequest(flag); });
              return built;
          }) {
        window.resize(ManagementWindow::idealWidth, 640);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        section = qobject_cast<VariablesSection*>(window.page());
    }

    // Clicks every other section's tab as a person would.
    void clickOtherTabs() {
        for (const AppSection other : {AppSection::activity, AppSection::terminals, AppSection::settings}) {
            QTest::mouseClick(window.navigation().tab(other), Qt::LeftButton);
        }
    }

    AppModelShell shell;
    ManagementWindow window;
    VariablesSection* section = nullptr;
};

QAbstractButton* buttonTitled(QWidget& root, const QString& title) {
    for (auto* button : root.findChildren<QAbstractButton*>()) {
        if (button->text() == title && button->isVisible()) return button;
    }
    ADD_FAILURE() << "no button " << title.toStdString();
    return nullptr;
}

// The window keeps the variables page: an add request opens the editor over it whether the
// page is shown already or another section is, and the search typed into it stays.
TEST(VariablesSectionTest, AnAddRequestOpensTheEditorOverTheKeptPage) {
    AppModelWorld world;
    const auto model = listeningModel(world);
    WindowWithSection setup(*model, world);
    ASSERT_NE(setup.section, nullptr);
    auto* search = find<QLineEdit>(setup.section->page(), "hushwarden.warden.search");
    QTest::keyClicks(search, QStringLiteral("half-typed search"));
    for (const AppSection from : {AppSection::warden, AppSection::activity}) {
        SCOPED_TRACE(std::string(caseName(from)));
        setup.window.selectSection(from);
        model->requestManagementRoute(ManagementRoute::addVariable);
        ASSERT_TRUE(spinUntil([&] { return setup.section->editor() != nullptr; }));
        EXPECT_EQ(setup.window.page(), setup.section);
        EXPECT_FALSE(setup.window.requestsAddVariable());
        QTest::mouseClick(buttonTitled(*setup.section->editor(), QStringLiteral("Cancel")), Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] { return setup.section->editor() == nullptr; }));
    }
    EXPECT_EQ(search->text(), QStringLiteral("half-typed search"));
}

// With each sheet of the variables page open, a click on another section's tab does
// nothing and what the sheet holds stays; the sheet's own button closes it and frees the
// window again.
TEST(VariablesSectionTest, EachSheetHoldsTheWholeWindowUntilItsOwnButtonClosesIt) {
    AppModelWorld world;
    const auto model = listeningModel(world);
    addVariable(world, *model, "SHOWN", "visible-for-a-moment");
    const std::string folder = world.home() / "project";
    std::filesystem::create_directory(folder);
    {
        std::FILE* file = std::fopen((folder + "/.env").c_str(), "w");
        std::fputs("IMPORTED_TOKEN=never-shown\n", file);
        std::fclose(file);
        std::filesystem::permissions(folder + "/.env", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    WindowWithSection setup(*model, world);
    ASSERT_NE(setup.section, nullptr);
    WardenTabPresenter& presenter = setup.section->page().presenter();
    const std::string home = world.home().path();
    presenter.setPlanBuilder([home](const std::string& path) { return DotEnvImporter::plan(path, home); });

    struct Case {
        const char* name;
        std::function<void()> open;
        // What the sheet holds, read again after the clicks.
        std::function<QString()> held;
        QString closeButton;
        std::function<bool()> closed;
        const char* screenshot;
    };
    const std::vector<Case> cases{
        {"the editor with a half-typed variable",
         [&] {
             presenter.setShowingAddSecret(true);
             QTest::keyClicks(find<QLineEdit>(*setup.section->editor(), "hushwarden.variable-editor.name"),
                              QStringLiteral("HALF_TYPED"));
         },
         [&] {
             QWidget* editor = setup.section->editor();
             return editor ? find<QLineEdit>(*editor, "hushwarden.variable-editor.name")->text() : QString();
         },
         QStringLiteral("Cancel"), [&] { return setup.section->editor() == nullptr; }, "sheet-editor"},
        {"the dotenv import review",
         [&] {
             presenter.importFolder(folder);
             ASSERT_TRUE(spinUntil([&] { return setup.window.findChild<DotEnvImportReviewView*>() != nullptr; }));
         },
         [&] {
             const auto& plan = presenter.dotEnvImportPlan();
             return plan ? QString::fromStdString(plan->variables.front().name) : QString();
         },
         QStringLiteral("Cancel"), [&] { return !presenter.dotEnvImportPlan().has_value(); }, "sheet-import-review"},
        {"the revealed value",
         [&] {
             world.authenticator().willSucceed();
             presenter.revealValue(*named(*model, "SHOWN"));
             ASSERT_TRUE(spinUntil([&] { return setup.window.findChild<RevealedSecretValueView*>() != nullptr; }));
         },
         [&] {
             auto* view = setup.window.findChild<RevealedSecretValueView*>();
             return view ? view->valueBox()->toPlainText() : QString();
         },
         QStringLiteral("Done"), [&] { return !presenter.revealedSecretValue().has_value(); }, "sheet-revealed-value"},
    };
    // A screen reader finds a name on every control of the page and of each sheet over it.
    EXPECT_EQ(testing::unnamedControls(&setup.window), std::vector<std::string>()) << "the variables page";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.open();
        kit::WindowSheet* sheet = kit::WindowSheet::topSheet(setup.window);
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(testing::unnamedControls(&setup.window), std::vector<std::string>());
        EXPECT_EQ(sheet->geometry(), setup.window.rect());  // the whole window, the tabs included
        const QString held = c.held();
        ASSERT_FALSE(held.isEmpty());

        setup.clickOtherTabs();
        EXPECT_EQ(setup.window.selectedSection(), AppSection::warden);
        EXPECT_EQ(setup.window.page(), setup.section);
        EXPECT_EQ(kit::WindowSheet::topSheet(setup.window), sheet);
        EXPECT_EQ(c.held(), held);
        save(setup.window, c.screenshot);

        QTest::mouseClick(buttonTitled(*sheet, c.closeButton), Qt::LeftButton);
        EXPECT_TRUE(spinUntil(c.closed));
        EXPECT_TRUE(spinUntil([&] { return kit::WindowSheet::topSheet(setup.window) == nullptr; }));
        // The window takes clicks again.
        QTest::mouseClick(setup.window.navigation().tab(AppSection::activity), Qt::LeftButton);
        EXPECT_EQ(setup.window.selectedSection(), AppSection::activity);
        QTest::mouseClick(setup.window.navigation().tab(AppSection::warden), Qt::LeftButton);
        EXPECT_EQ(setup.window.selectedSection(), AppSection::warden);
    }
}

// A pending command-line change is answered only by the sheet's own buttons, Escape or the
// model's time limit: clicks on the section tabs neither cancel it nor lose the typed value.
TEST(VariablesSectionTest, TheCommandLineSheetEndsOnlyByItsButtonsEscapeOrTheTimeLimit) {
    AppModelWorld world;
    const auto model = listeningModel(world);
    WindowWithSection setup(*model, world);
    ASSERT_NE(setup.section, nullptr);
    setup.window.resize(ManagementWindow::idealWidth, 668);  // as a person may have made it
    // The person is on another page when the request comes: it brings the variables page.
    setup.window.selectSection(AppSection::settings);

    struct Case {
        const char* name;
        std::function<void(ManagementMutationView&)> end;
        ManagementResponseCode code;
    };
    const std::vector<Case> cases{
        {"Cancel", [](ManagementMutationView& view) { QTest::mouseClick(buttonTitled(view, QStringLiteral("Cancel")), Qt::LeftButton); },
         ManagementResponseCode::cancelled},
        {"Escape", [](ManagementMutationView& view) { QTest::keyClick(view.valueField(), Qt::Key_Escape); },
         ManagementResponseCode::cancelled},
        {"the time limit", [&](ManagementMutationView&) { world.timer->fireAll(); }, ManagementResponseCode::cancelled},
        {"Continue", [](ManagementMutationView& view) { QTest::mouseClick(view.confirmButton(), Qt::LeftButton); },
         ManagementResponseCode::ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.authenticator().willSucceed();
        bool checked = false;
        const std::string name = std::string("CLI_") + (c.code == ManagementResponseCode::ok ? "KEPT" : "GONE");
        const auto response = askManagement(
            world, ManagementOperation::add(name, ManagementRequestedScope::global()), [&] {
                ManagementMutationView* view = setup.section->page().managementMutationView();
                if (checked || view == nullptr || !view->isVisible()) return;
                checked = true;
                EXPECT_EQ(setup.window.selectedSection(), AppSection::warden);
                QTest::keyClicks(view->valueField(), QStringLiteral("typed-before-the-clicks"));
                setup.clickOtherTabs();
                EXPECT_EQ(setup.window.selectedSection(), AppSection::warden);
                EXPECT_TRUE(model->managementMutationPrompt().has_value());
                EXPECT_EQ(setup.section->page().managementMutationView(), view);
                EXPECT_EQ(view->valueField()->text(), QStringLiteral("typed-before-the-clicks"));
                if (c.code == ManagementResponseCode::ok) save(setup.window, "sheet-command-line");
                c.end(*view);
            });
        EXPECT_TRUE(checked);
        EXPECT_EQ(response.code, c.code);
        EXPECT_FALSE(model->managementMutationPrompt().has_value());
        ASSERT_TRUE(spinUntil([&] { return !model->isUIOperationInProgress(); }));
        EXPECT_TRUE(spinUntil([&] { return kit::WindowSheet::topSheet(setup.window) == nullptr; }));
        setup.window.selectSection(AppSection::activity);  // the next request brings the page again
    }
    EXPECT_EQ(storedValue(world, *model, "CLI_KEPT"), "typed-before-the-clicks");
    EXPECT_FALSE(named(*model, "CLI_GONE").has_value());
}

// The window's close button while a sheet is up sends the window to the tray with the sheet
// as it was: a half-typed variable is still there when it comes back, and a command-line
// request still waits for its answer.
TEST(VariablesSectionTest, TheWindowsCloseButtonKeepsWhatTheSheetHolds) {
    AppModelWorld world;
    const auto model = listeningModel(world);
    WindowWithSection setup(*model, world);
    ASSERT_NE(setup.section, nullptr);
    WardenTabPresenter& presenter = setup.section->page().presenter();
    const auto closeAndReopen = [&](const std::function<QString()>& held) {
        kit::WindowSheet* sheet = kit::WindowSheet::topSheet(setup.window);
        ASSERT_NE(sheet, nullptr);
        const QString before = held();
        ASSERT_FALSE(before.isEmpty());
        EXPECT_FALSE(setup.window.close());
        EXPECT_FALSE(setup.window.isVisible());
        EXPECT_EQ(kit::WindowSheet::topSheet(setup.window), sheet);
        setup.window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&setup.window));
        EXPECT_EQ(kit::WindowSheet::topSheet(setup.window), sheet);
        EXPECT_EQ(held(), before);
    };

    // The editor, a name and a value typed.
    presenter.setShowingAddSecret(true);
    QTest::keyClicks(find<QLineEdit>(*setup.section->editor(), "hushwarden.variable-editor.name"), QStringLiteral("HALF_TYPED"));
    closeAndReopen([&] {
        QWidget* editor = setup.section->editor();
        return editor ? find<QLineEdit>(*editor, "hushwarden.variable-editor.name")->text() : QString();
    });
    QTest::mouseClick(buttonTitled(*setup.section->editor(), QStringLiteral("Cancel")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return kit::WindowSheet::topSheet(setup.window) == nullptr; }));

    // A command-line request: still answered by the sheet after the window came back.
    world.authenticator().willSucceed();
    bool checked = false;
    const auto response = askManagement(
        world, ManagementOperation::add("CLOSED_UNDER", ManagementRequestedScope::global()), [&] {
            ManagementMutationView* view = setup.section->page().managementMutationView();
            if (checked || view == nullptr || !view->isVisible()) return;
            checked = true;
            QTest::keyClicks(view->valueField(), QStringLiteral("typed-before-the-close"));
            closeAndReopen([&] { return view->valueField()->text(); });
            EXPECT_TRUE(model->managementMutationPrompt().has_value());
            QTest::mouseClick(view->confirmButton(), Qt::LeftButton);
        });
    EXPECT_TRUE(checked);
    EXPECT_EQ(response.code, ManagementResponseCode::ok);
    ASSERT_TRUE(spinUntil([&] { return !model->isUIOperationInProgress(); }));
    EXPECT_EQ(storedValue(world, *model, "CLOSED_UNDER"), "typed-before-the-close");

    // With no sheet up the close button closes the window.
    EXPECT_TRUE(spinUntil([&] { return kit::WindowSheet::topSheet(setup.window) == nullptr; }));
    EXPECT_TRUE(setup.window.close());
}

// ---- Pictures of the real window ----

// Every transition of the kit's controls in the window (focus rings, hover and press fades,
// the tab pill's glide) has come to rest, and the layouts asked for have been made.
bool atRest(QWidget& window) {
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    for (const kit::Fade* fade : window.findChildren<kit::Fade*>()) {
        if (fade->value() != fade->target()) return false;
    }
    for (const kit::Glide* glide : window.findChildren<kit::Glide*>()) {
        if (glide->running()) return false;
    }
    return true;
}

void save(QWidget& widget, const std::string& name) {
    const char* folder = std::getenv("HUSHWARDEN_SCREENSHOT_DIR");
    if (folder == nullptr || *folder == '\0') return;
    std::filesystem::create_directories(folder);
    // A page, panel or sheet still arriving is drawn where it ends, not half way.
    EXPECT_TRUE(kit::testing::waitForTransitionsToEnd(&widget));
    EXPECT_TRUE(widget.grab().save(QString::fromStdString(std::string(folder) + "/" + name + ".png")));
}

// A control named for a failure message.
std::string describe(const QWidget* control) {
    if (control == nullptr) return "nothing";
    return std::string(control->metaObject()->className()) + " " + control->objectName().toStdString() + " \"" +
           control->accessibleName().toStdString() + "\"";
}

// How much of a control shows: its rectangle in the window, cut by every view it lies in.
QRect shownPart(const QWidget& control, const QWidget& window) {
    QRect part = control.rect();
    for (const QWidget* inner = &control; inner != &window && inner->parentWidget() != nullptr;
         inner = inner->parentWidget()) {
        part = part.translated(inner->pos()) & inner->parentWidget()->rect();
    }
    return part;
}

// A control's place as a person reads the sheet: the places of the scrolled parts it lies in,
// the outermost first, each where it lies unscrolled in what holds it, and the control's own.
std::vector<QRect> readingPlace(const QWidget& control, const QWidget& content) {
    std::vector<QRect> place;
    QRect rect = control.rect();
    for (const QWidget* inner = &control; inner != &content && inner->parentWidget() != nullptr;) {
        const QWidget* holder = inner->parentWidget();
        const auto* area = qobject_cast<const QScrollArea*>(holder->parentWidget());
        if (area != nullptr && holder == area->viewport()) {
            place.insert(place.begin(), rect);
            rect = area->rect();
            inner = area;
        } else {
            rect.translate(inner->pos());
            inner = holder;
        }
    }
    place.insert(place.begin(), rect);
    return place;
}

// Whether `later` comes after `earlier` in reading order: further down, or further along the
// same line; inside a part, after the part itself.
bool readsAfter(const std::vector<QRect>& earlier, const std::vector<QRect>& later) {
    for (std::size_t i = 0; i < std::min(earlier.size(), later.size()); ++i) {
        const QRect& a = earlier[i];
        const QRect& b = later[i];
        if (a == b) continue;
        const bool sameLine = b.top() < a.bottom() && a.top() < b.bottom();
        return sameLine ? b.left() > a.left() : b.top() > a.top();
    }
    return earlier.size() < later.size();
}

// Tab from the focused control goes round the sheet and back: every stop lies in the sheet,
// comes after the one before in reading order, and shows whole in the window, scrolled into
// view if the window is too small for the sheet; the default button is one of the stops.
void expectTabGoesRoundInReadingOrderInView(kit::WindowSheet& sheet, QWidget& window, QAbstractButton* defaultButton) {
    QWidget* first = window.focusWidget();
    ASSERT_NE(first, nullptr);
    bool reachedDefault = false;
    int wraps = 0;  // from the last control back to the first
    QWidget* previous = nullptr;
    for (int stop = 0; stop < 64; ++stop) {
        QWidget* focused = window.focusWidget();
        ASSERT_TRUE(focused != nullptr && sheet.content()->isAncestorOf(focused)) << describe(focused);
        if (stop > 0 && focused == first) break;
        const QRect shown = shownPart(*focused, window);
        const bool whole = shown.size() == focused->size();
        EXPECT_TRUE(whole || (qobject_cast<QAbstractScrollArea*>(focused) != nullptr && !shown.isEmpty()))
            << describe(focused) << " shows only " << shown.height() << " of " << focused->height();
        if (previous != nullptr &&
            !readsAfter(readingPlace(*previous, *sheet.content()), readingPlace(*focused, *sheet.content()))) {
            EXPECT_EQ(++wraps, 1) << describe(focused) << " after " << describe(previous);
        }
        reachedDefault = reachedDefault || focused == defaultButton;
        previous = focused;
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    EXPECT_EQ(window.focusWidget(), first) << "Tab does not come round";
    EXPECT_TRUE(defaultButton == nullptr || !defaultButton->isEnabled() || reachedDefault)
        << "the default button is out of Tab's way";
}

void writeDotEnv(const std::string& folder) {
    std::FILE* file = std::fopen((folder + "/.env").c_str(), "w");
    std::fputs("IMPORTED_TOKEN=never-shown\n", file);
    std::fclose(file);
    std::filesystem::permissions(folder + "/.env", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The keyboard alone answers a sheet as a dialog: it opens with its first field focused,
// Return presses its default button and Escape acts as its Cancel.
TEST(VariablesSectionTest, SheetsOpenOnTheirFirstFieldAndAnswerReturnAndEscape) {
    AppModelWorld world;
    const auto model = listeningModel(world);
    addVariable(world, *model, "SHOWN", "visible-for-a-moment");
    WindowWithSection setup(*model, world);
    ASSERT_NE(setup.section, nullptr);
    setup.window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&setup.window));
    WardenTabPresenter& presenter = setup.section->page().presenter();

    // The command-line value sheet, answered by Return (its Continue) and by Escape (its Cancel).
    struct Prompt {
        Qt::Key key;
        ManagementResponseCode code;
    };
    for (const Prompt& c : {Prompt{Qt::Key_Return, ManagementResponseCode::ok},
                            Prompt{Qt::Key_Enter, ManagementResponseCode::ok},
                            Prompt{Qt::Key_Escape, ManagementResponseCode::cancelled}}) {
        SCOPED_TRACE(c.key);
        world.authenticator().willSucceed();
        bool answered = false;
        const std::string name = "CLI_KEY_" + std::to_string(c.key);
        const auto response = askManagement(
            world, ManagementOperation::add(name, ManagementRequestedScope::global()), [&] {
                ManagementMutationView* view = setup.section->page().managementMutationView();
                if (answered || view == nullptr || !view->isVisible()) return;
                answered = true;
                EXPECT_EQ(setup.window.focusWidget(), view->valueField());
                QTest::keyClicks(setup.window.focusWidget(), QStringLiteral("typed-only"));
                QTest::keyClick(setup.window.focusWidget(), c.key);
            });
        EXPECT_TRUE(answered);
        EXPECT_EQ(response.code, c.code);
        ASSERT_TRUE(spinUntil([&] { return !model->isUIOperationInProgress(); }));
        EXPECT_TRUE(spinUntil([&] { return kit::WindowSheet::topSheet(setup.window) == nullptr; }));
        EXPECT_EQ(named(*model, name).has_value(), c.code == ManagementResponseCode::ok);
    }

    // The page's own sheets, in a window of the size it opens at and in ones smaller than it
    // allows (a tiling desktop may make it so), the last smaller than some sheets can be. How each opens, where the keyboard is, the
    // key that answers it, and what that key must have done.
    const std::string folder = world.home() / "project";
    std::filesystem::create_directory(folder);
    presenter.setPlanBuilder([home = std::string(world.home().path())](const std::string& path) {
        return DotEnvImporter::plan(path, home);
    });
    int added = 0;
    const auto typeVariable = [&](AddSecretView& view) {
        QTest::keyClicks(find<QLineEdit>(view, "hushwarden.variable-editor.name"),
                         QStringLiteral("KEYED_%1").arg(++added));
        QTest::keyClicks(find<SecretValueField>(view, "hushwarden.variable-editor.value"), QStringLiteral("typed"));
        world.authenticator().willSucceed();
    };
    const auto keyed = [&] { return named(*model, "KEYED_" + std::to_string(added)).has_value(); };
    // The view of the top sheet (one closed a moment ago may wait for its deletion still).
    const auto shown = [&]<class View>(View*) {
        kit::WindowSheet* top = kit::WindowSheet::topSheet(setup.window);
        return qobject_cast<View*>(top != nullptr ? top->content() : nullptr);
    };
    const auto editor = [&] { return shown(static_cast<AddSecretView*>(nullptr)); };
    const auto review = [&] { return shown(static_cast<DotEnvImportReviewView*>(nullptr)); };
    const auto revealed = [&] { return shown(static_cast<RevealedSecretValueView*>(nullptr)); };
    struct Case {
        const char* name;
        std::function<void()> open;
        std::function<QWidget*()> firstFocus;
        Qt::Key key;
        std::function<void()> beforeKey;  // what the default button needs filled in first
        std::function<bool()> answered;   // what the key must have done
        std::function<void()> after;      // what remains open after Return, ended
    };
    const std::vector<Case> cases{
        {"the editor, Return saves", [&] { QTest::keyClick(&setup.window, Qt::Key_N, Qt::ControlModifier); },
         [&] { return editor()->findChild<QLineEdit*>(QStringLiteral("hushwarden.variable-editor.name")); },
         Qt::Key_Return, [&] { typeVariable(*editor()); }, [&] { return spinUntil(keyed); }, {}},
        {"the editor, Escape cancels", [&] { QTest::keyClick(&setup.window, Qt::Key_N, Qt::ControlModifier); },
         [&] { return editor()->findChild<QLineEdit*>(QStringLiteral("hushwarden.variable-editor.name")); },
         Qt::Key_Escape, [&] { typeVariable(*editor()); }, [&] { return editor() == nullptr && !keyed(); }, {}},
        {"the folder setup, Return applies and then takes Done",
         [&] {
             QTest::keyClick(&setup.window, Qt::Key_N, Qt::ControlModifier);
             AddSecretView& view = *editor();
             typeVariable(view);
             view.presenter().setAvailability(Availability::selectedFolders);
             view.presenter().setPathText(0, folder);
             ASSERT_TRUE(spinUntil([&] { return !view.presenter().pathResolutionsPending(); }));
             QTest::mouseClick(find<QAbstractButton>(view, "hushwarden.variable-editor.save"), Qt::LeftButton);
             ASSERT_TRUE(spinUntil([&] { return view.folderSetup() != nullptr; }));
         },
         [&] { return editor()->findChild<QWidget*>(QStringLiteral("hushwarden.selector-assistance")); },
         Qt::Key_Return, {},
         [&] { return spinUntil([&] { return editor()->folderSetup()->showsDone(); }); },
         [&] {
             // The panel gives its new heading the keyboard again, for a screen reader to say it.
             ASSERT_TRUE(spinUntil([&] { return setup.window.focusWidget() != nullptr; }));
             QTest::keyClick(setup.window.focusWidget(), Qt::Key_Return);
         }},
        {"the folder setup, Escape is Not Now", {}, {}, Qt::Key_Escape, {},
         [&] { return editor() == nullptr; }, {}},
        {"the import review, Return imports",
         [&] {
             writeDotEnv(folder);
             presenter.importFolder(folder);
             ASSERT_TRUE(spinUntil([&] { return review() != nullptr; }));
         },
         [&] { return review()->confirmButton(); }, Qt::Key_Return, {},
         [&] { return review() == nullptr || review()->finalConfirmation() != nullptr; },
         [&] {
             if (review() != nullptr && review()->finalConfirmation() != nullptr) {
                 QTest::mouseClick(find<QAbstractButton>(*review()->finalConfirmation(),
                                                         "hushwarden.dotenv-import.destructive-cancel"),
                                   Qt::LeftButton);
                 presenter.cancelImportReview();
             }
             if (presenter.dotEnvImportResult()) presenter.clearImportResult();
             // The question's own window had the keyboard: the window takes it back.
             setup.window.activateWindow();
             ASSERT_TRUE(QTest::qWaitForWindowActive(&setup.window));
         }},
        {"the import review, Escape cancels", {}, {}, Qt::Key_Escape, {},
         [&] { return !presenter.dotEnvImportPlan().has_value(); }, {}},
        {"the revealed value, Return is Done",
         [&] {
             world.authenticator().willSucceed();
             presenter.revealValue(*named(*model, "SHOWN"));
             ASSERT_TRUE(spinUntil([&] { return setup.window.findChild<RevealedSecretValueView*>() != nullptr; }));
         },
         [&] { return revealed()->doneButton(); }, Qt::Key_Return, {},
         [&] { return !presenter.revealedSecretValue().has_value(); }, {}},
        {"the revealed value, Escape is Done", {}, {}, Qt::Key_Escape, {},
         [&] { return !presenter.revealedSecretValue().has_value(); }, {}},
    };
    for (const QSize size :
         {QSize(ManagementWindow::idealWidth, ManagementWindow::minimumHeight), QSize(760, 440), QSize(640, 360)}) {
        setup.window.setMinimumSize(size.boundedTo(setup.window.minimumSize()));
        setup.window.resize(size);
        const QPoint placed = setup.window.pos();
        const Case* opener = nullptr;
        for (const Case& c : cases) {
            if (c.open) opener = &c;  // a row without its own way in opens as the row before it
            SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(size.width()) + "x" + std::to_string(size.height()));
            opener->open();
            ASSERT_TRUE(spinUntil([&] { return kit::WindowSheet::topSheet(setup.window) != nullptr; }));
            kit::WindowSheet* sheet = kit::WindowSheet::topSheet(setup.window);
            EXPECT_EQ(setup.window.size(), size);
            EXPECT_EQ(setup.window.pos(), placed);
            QWidget* first = opener->firstFocus();
            ASSERT_NE(first, nullptr);
            EXPECT_TRUE(spinUntil([&] { return setup.window.focusWidget() == first; }))
                << describe(setup.window.focusWidget()) << " instead of " << describe(first);
            if (c.beforeKey) c.beforeKey();
            expectTabGoesRoundInReadingOrderInView(*sheet, setup.window, sheet->defaultButton());
            QTest::keyClick(setup.window.focusWidget(), c.key);
            EXPECT_TRUE(c.answered());
            if (c.after) c.after();
            EXPECT_TRUE(spinUntil([&] { return kit::WindowSheet::topSheet(setup.window) == nullptr; }));
            ASSERT_TRUE(spinUntil([&] { return !model->isUIOperationInProgress(); }));
            EXPECT_EQ(setup.window.size(), size);
            EXPECT_EQ(setup.window.pos(), placed);
        }
    }
}

// Ctrl+F goes to the list's search, Ctrl+N opens the add sheet, Ctrl+W closes the window,
// though not while a sheet is up.
TEST(VariablesSectionTest, TheWindowAnswersTheDesktopsShortcuts) {
    AppModelWorld world;
    const auto model = listeningModel(world);
    WindowWithSection setup(*model, world);
    ASSERT_NE(setup.section, nullptr);
    setup.window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&setup.window));
    auto* search = find<QLineEdit>(setup.window, "hushwarden.warden.search");
    setup.window.navigation().tab(AppSection::warden)->setFocus();

    QTest::keyClick(&setup.window, Qt::Key_F, Qt::ControlModifier);
    EXPECT_EQ(setup.window.focusWidget(), search);

    QTest::keyClick(&setup.window, Qt::Key_N, Qt::ControlModifier);
    ASSERT_TRUE(spinUntil([&] { return setup.section->editor() != nullptr; }));
    QTest::keyClick(setup.window.focusWidget(), Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(setup.window.isVisible());  // the sheet ends by its own buttons
    QTest::keyClick(setup.window.focusWidget(), Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return setup.section->editor() == nullptr; }));

    QTest::keyClick(&setup.window, Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(spinUntil([&] { return !setup.window.isVisible(); }));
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
        ASSERT_TRUE(QTest::qWaitFor([&] {
            const auto* detail = window.findChild<QWidget*>(QStringLiteral("hushwarden.variable-detail"));
            return detail != nullptr && !detail->visibleRegion().isEmpty() && atRest(window);
        }));
        save(window, "window-variables-" + suffix);
        section->page().presenter().clearSelection();
        section->page().presenter().setShowingAddSecret(true);
        ASSERT_NE(section->editor(), nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return atRest(window); }));  // the sheet's fades
        save(window, "window-variables-editor-" + suffix);
        // In the window at its smallest, and in ones smaller still: the editor gives way down
        // to what its layout needs, its form scrolling between its title and its buttons,
        // which show whole, as does its last note.
        kit::WindowSheet* sheet = kit::WindowSheet::topSheet(window);
        ASSERT_NE(sheet, nullptr);
        auto* saveButton = sheet->content()->findChild<QWidget*>(QStringLiteral("hushwarden.variable-editor.save"));
        for (const QSize size :
             {QSize(ManagementWindow::idealWidth, ManagementWindow::minimumHeight), QSize(760, 440), QSize(760, 300)}) {
            window.setMinimumSize(size.boundedTo(window.minimumSize()));
            window.resize(size);
            QScrollBar* down = sheet->scrollArea()->verticalScrollBar();
            ASSERT_TRUE(QTest::qWaitFor([&] { return atRest(window); }));
            const std::string shot = "window-variables-editor-" + std::to_string(size.width()) + "x" +
                                     std::to_string(size.height()) + "-";
            QScrollBar* across = sheet->scrollArea()->horizontalScrollBar();
            down->setValue(down->minimum());
            across->setValue(across->minimum());
            save(window, shot + "top-" + suffix);
            down->setValue(down->maximum());
            across->setValue(across->maximum());
            EXPECT_EQ(shownPart(*saveButton, window).size(), saveButton->size());
            // The form's own end, its note under the last group, shows whole too.
            auto* form = sheet->content()->findChild<QScrollArea*>();
            form->verticalScrollBar()->setValue(form->verticalScrollBar()->maximum());
            auto* note = sheet->content()->findChild<QWidget*>(QStringLiteral("hushwarden.variable-editor.value-notice"));
            EXPECT_EQ(shownPart(*note, window).size(), note->size());
            save(window, shot + "bottom-" + suffix);
            form->verticalScrollBar()->setValue(0);
            EXPECT_EQ(window.size(), size);
        }
    }
}

}  // namespace
}  // namespace hushwarden
