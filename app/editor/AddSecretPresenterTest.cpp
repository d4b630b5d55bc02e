/*
 * Drives the add and edit editor the way its view would, through setters, folder choices and the
 * save calls, and checks the texts, enabled states and records that come out. The fixture holds a
 * temporary home, a recording model and a fixed clock; editors built in one test share them, so
 * records and stored variables carry over from one editor to the next unless a test clears them.
 * Folder rows are looked into in the background, so a test waits for them before it reads a policy
 * or saves. The tests at the end also change process-wide state, namely the folder worker program,
 * an environment variable and the stuck workers, and put it back through guards and waits.
 */
#include "app/editor/AddSecretPresenter.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QScopeGuard>

#include "app/editor/EditorTestSupport.h"
#include "app/work/WorkerPool.h"
#include "core/ipc/FolderWorker.h"
#include "platform/process/StuckWorkers.h"
#include "platform/process/WorkerProcess.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/StuckStandIns.h"
#include "tests/testkit/SilentFuseMount.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using testing::RecordingEditorModel;
using testing::settle;
using testing::storedVariable;

// Seconds in a day, since addingSeconds takes seconds: 364 * day is 31,449,600.
constexpr double day = 86400;

// Callers pass a path made by folder(), so the directory is on disk before it is resolved.
ScopedDirectory folderAt(const std::string& path) { return ScopedDirectory::resolvingUserPath(path, "/"); }

class AddSecretPresenterTest : public ::testing::Test {
protected:
    testing::TempDirectory home;
    RecordingEditorModel model;
    // A fixed instant instead of the real clock, so that checks at the exact edge of an expiration
    // give the same answer on each run.
    Date now = Date(800'000'000);

    // Builds an editor for adding when no record is given, for editing otherwise. fileWork stays
    // nullptr, so the look-ups run on the application's pool; that is why the tests that hold or
    // break workers wait for fileWorkPool() at their end.
    std::unique_ptr<AddSecretPresenter> editor(std::optional<SecretMetadata> secret = std::nullopt) {
        EditorEnvironment environment;
        environment.homeDirectory = home.path();
        // Captures the fixture, not a copy of the time, so an editor reads whatever now holds when
        // it asks and must not outlive the fixture.
        environment.now = [this] { return now; };
        return std::make_unique<AddSecretPresenter>(model, std::move(secret), environment);
    }
    std::string folder(const std::string& name) {
        testing::makeDirectory(home / name);
        return home / name;
    }
    // The buffer is edited directly, behind the presenter's back, so valueEdited() has to follow
    // for it to take note. The text is appended: a value already in the field stays in front of
    // it.
    static void typeValue(AddSecretPresenter& p, std::string_view text) {
        p.value().append(text);
        p.valueEdited();
    }
    // Waits until no row is pending. A true result does not mean the folders were accepted: a
    // refused row has been answered too, so tests that need a usable folder check the policy or
    // the row as well.
    static bool resolved(const AddSecretPresenter& p) { return settle([&] { return !p.pathResolutionsPending(); }); }
};

// Three editors are opened in turn: an empty one for adding, one on a stored record, and one for a
// preview addition.
TEST_F(AddSecretPresenterTest, StartsFromTheVariableOrEmpty) {
    auto adding = editor();
    EXPECT_EQ(adding->titleText(), "Add environment variable");
    EXPECT_EQ(adding->valueLabel(), "Secret value");
    EXPECT_EQ(adding->availability(), Availability::global);
    // A new editor already has one blank row, so that index 0 can be typed into without adding a
    // row first.
    ASSERT_EQ(adding->pathRows().size(), 1u);
    EXPECT_TRUE(adding->pathRows()[0].text.empty());
    EXPECT_FALSE(adding->hasExpiration());
    // The suggested date lies about a year ahead. The bounds of 364 and 367 days leave room for a
    // year of 365 or 366 days.
    EXPECT_GT(adding->expirationDate(), now.addingSeconds(364 * day));
    EXPECT_LT(adding->expirationDate(), now.addingSeconds(367 * day));
    EXPECT_EQ(adding->initialFocus(), FocusedField::name);
    EXPECT_FALSE(adding->isDevelopmentPreviewAddition());

    // The folders are given as b, then a, so that a row list sorted by name would show up as a
    // difference below.
    SecretMetadata record = storedVariable("API_TOKEN", SecretAccessPolicy::exactDirectories(
                                                            {folderAt(folder("b")), folderAt(folder("a"))}));
    record.note = "owner";
    // One minute before the fixed clock, so the record opens as already expired.
    record.expiresAt = now.addingSeconds(-60);
    auto editing = editor(record);
    EXPECT_EQ(editing->titleText(), "Edit environment variable");
    EXPECT_EQ(editing->valueLabel(), "Replacement secret value (optional)");
    EXPECT_EQ(editing->name(), "API_TOKEN");
    EXPECT_EQ(editing->note(), "owner");
    EXPECT_TRUE(editing->value().empty());
    EXPECT_EQ(editing->availability(), Availability::selectedFolders);
    ASSERT_EQ(editing->pathRows().size(), 2u);
    EXPECT_EQ(editing->pathRows()[0].text, home / "b");  // the stored order, unabbreviated
    EXPECT_TRUE(editing->hasExpiration());
    EXPECT_TRUE(editing->expirationIsInPast());
    EXPECT_EQ(editing->initialFocus(), FocusedField::value);
    // The name of a stored variable is fixed: setName() has no effect while editing.
    editing->setName("OTHER");
    EXPECT_EQ(editing->name(), "API_TOKEN");

    // Set before the editor is built, because the preview state and its ready-made value are
    // expected right from the start, with nothing typed.
    model.teamSigned = false;
    auto preview = editor();
    EXPECT_TRUE(preview->isDevelopmentPreviewAddition());
    EXPECT_EQ(preview->valueLabel(), "Preview value");
    EXPECT_EQ(preview->value().view(), "not-a-real-secret");
}

// Each name gets an editor of its own with a value typed in, so the name alone decides whether
// Save is enabled.
TEST_F(AddSecretPresenterTest, NameGuidanceAndSaveForTypedNames) {
    // An unusual name still has canSave true, because it is held back later by a question; an
    // invalid one disables Save outright.
    struct Case {
        const char* name;
        NameGuidanceRow::Tone tone;
        const char* text;
        std::optional<std::string> recommended;
        bool canSave;
    };
    // Two kinds of invalid name appear. A malformed one such as api-token has a usable form,
    // API_TOKEN, which is offered as a recommendation. A reserved one such as PATH has an example
    // in its sentence but no recommendation, unless its upper-case spelling is itself free to use.
    // The empty name gives no guidance, so a fresh form shows no complaint, yet it cannot be
    // saved.
    const Case cases[] = {
        {"API_TOKEN", NameGuidanceRow::Tone::none, "", std::nullopt, true},
        {"api_token", NameGuidanceRow::Tone::unusual,
         "This spelling works, but uppercase names with underscores are the usual shell convention.", "API_TOKEN", true},
        {"api-token", NameGuidanceRow::Tone::invalid,
         "This cannot be exported as a normal zsh variable. Begin with a letter or underscore, then use only letters, "
         "numbers, or underscores.",
         "API_TOKEN", false},
        {"_HUSH_WARDEN_X", NameGuidanceRow::Tone::invalid,
         "This name is reserved by zsh or Hushwarden. Choose a different name, for example HUSH_WARDEN_X.", std::nullopt,
         false},
        {"IFS", NameGuidanceRow::Tone::invalid,
         "This name is reserved by zsh or Hushwarden: zsh holds it as a special parameter of its own, and assigning "
         "it changes the shell. Choose a different name, for example APP_IFS.",
         std::nullopt, false},
        {"PWD", NameGuidanceRow::Tone::invalid,
         "This name is reserved by zsh or Hushwarden: zsh or a function it ships keeps it or reads it as a setting "
         "of its own. Choose a different name, for example APP_PWD.",
         std::nullopt, false},
        {"TMOUT", NameGuidanceRow::Tone::invalid,
         "This name is reserved by zsh or Hushwarden: zsh works it out as a number, and working out a number can run "
         "the commands written in it. Choose a different name, for example APP_TMOUT.",
         std::nullopt, false},
        {"PATH", NameGuidanceRow::Tone::invalid,
         "This name is reserved by zsh or Hushwarden: zsh looks up every program it runs in the folders it lists. "
         "Choose a different name, for example APP_PATH.",
         std::nullopt, false},
        {"USER", NameGuidanceRow::Tone::invalid,
         "This name is reserved by zsh or Hushwarden: zsh's completion for logger runs text taken from it. Choose a "
         "different name, for example APP_USER.",
         std::nullopt, false},
        {"LD_PRELOAD", NameGuidanceRow::Tone::invalid,
         "This name is reserved by zsh or Hushwarden: every program started from the shell loads code from the "
         "libraries or folders it names. Choose a different name, for example APP_LD_PRELOAD.",
         std::nullopt, false},
        // Its upper-case spelling is an ordinary name, which the sentence and the Use button offer.
        {"precmd_functions", NameGuidanceRow::Tone::invalid,
         "This name is reserved by zsh or Hushwarden: zsh or its completion runs each function it names. Choose a "
         "different name, for example PRECMD_FUNCTIONS.",
         "PRECMD_FUNCTIONS", false},
        {"", NameGuidanceRow::Tone::none, "", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = editor();
        p->setName(c.name);
        typeValue(*p, "v");
        const NameGuidanceRow row = p->nameGuidance();
        EXPECT_EQ(row.tone, c.tone);
        EXPECT_EQ(row.text, c.text);
        // For names without guidance the recommendation is left unchecked, so the presenter may
        // fill it or not.
        if (c.tone != NameGuidanceRow::Tone::none) {
            EXPECT_EQ(row.recommendedName, c.recommended);
        }
        EXPECT_EQ(p->canSave(), c.canSave);
    }
}

// Walks the three ways out of the question: taking the recommendation, cancelling, and keeping the
// name. The model must have received nothing until the last.
TEST_F(AddSecretPresenterTest, UnusualNameIsConfirmedOnceAndAskedAgainAfterAChange) {
    auto p = editor();
    p->setName("api_token");
    typeValue(*p, " ");  // one blank is a value
    ASSERT_TRUE(p->canSave());
    p->requestSave();
    EXPECT_TRUE(p->showingUnusualNameConfirmation());
    EXPECT_EQ(p->unusualNameUseButton(), "Use API_TOKEN");
    EXPECT_EQ(p->unusualNameKeepButton(), "Keep api_token");
    EXPECT_TRUE(model.added.empty());

    p->useRecommendedName("API_TOKEN");  // renames, closes, does not save
    EXPECT_FALSE(p->showingUnusualNameConfirmation());
    EXPECT_TRUE(model.added.empty());
    // A different unusual name raises the question anew, whatever was answered for api_token.
    p->setName("db_url");
    p->requestSave();
    EXPECT_TRUE(p->showingUnusualNameConfirmation());
    p->cancelUnusualName();
    EXPECT_TRUE(model.added.empty());

    // The spy counts only signals sent after it is created, so it has to exist before the save
    // that dismisses the sheet.
    QSignalSpy dismissed(p.get(), &AddSecretPresenter::dismissRequested);
    p->requestSave();
    // Keeping the name goes straight on to the save. The recording model answers at once here, so
    // the results can be read without waiting.
    p->confirmUnusualName();
    ASSERT_EQ(model.added.size(), 1u);
    EXPECT_EQ(model.added[0].name, "db_url");
    EXPECT_EQ(model.added[0].value.exposeText(), " ");
    EXPECT_TRUE(model.added[0].accessPolicy.isGlobal());
    EXPECT_EQ(dismissed.count(), 1);
    EXPECT_TRUE(p->value().empty()) << "the plaintext leaves the sheet after a save";
}

// The answer is held back so that the state during a save can be seen, then given as a refusal.
TEST_F(AddSecretPresenterTest, ARefusedSaveKeepsEveryEntryAndEnablesSaveAgain) {
    model.holdAnswer = true;
    auto p = editor();
    p->setName("API_TOKEN");
    p->setNote("  staging  ");
    typeValue(*p, "line one\r\nline two\n");
    p->requestSave();
    EXPECT_TRUE(p->isSaving());
    EXPECT_FALSE(p->canSave());
    // Save is disabled while one runs, so this request must end before it reaches the model.
    p->requestSave();
    EXPECT_EQ(model.added.size(), 1u) << "no second save while one runs";
    // The description is trimmed for saving: the two blanks on each side are gone.
    EXPECT_EQ(model.added[0].note, "staging");
    model.complete(false);
    EXPECT_FALSE(p->isSaving());
    EXPECT_TRUE(p->canSave());
    // The value, unlike the description, is kept byte for byte: the carriage return and the final
    // newline are still there, so the user can try again without retyping.
    EXPECT_EQ(p->value().view(), "line one\r\nline two\n");
}

// The limit of 80 counts what a reader sees as one character, not bytes or code points.
TEST_F(AddSecretPresenterTest, DescriptionKeepsEightyCharactersAndBlanksSaveAsNone) {
    auto p = editor();
    p->setNote(std::string(81, 'x'));
    EXPECT_EQ(p->note(), std::string(80, 'x'));
    std::string flags;
    for (int i = 0; i < 81; ++i) flags += "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // one flag: two scalars, one character
    p->setNote(flags);
    // One flag is two scalars of 4 bytes, so 8 bytes. The 81 flags are 648 bytes and the cut
    // leaves 80 * 8 = 640; a cut by scalars would have left 40 flags.
    EXPECT_EQ(p->note(), flags.substr(0, 80 * 8));
    p->setNote("   ");
    EXPECT_EQ(p->savedNote(), std::nullopt);
    p->setName("API_TOKEN");
    typeValue(*p, "v");
    // Name and value are already valid at this point, so the tab in the description is the one
    // thing that can disable Save.
    p->setNote("tab\there");
    EXPECT_FALSE(p->canSave()) << "a disallowed character keeps Save disabled";
}

// Applies one change to a freshly opened editor per case and checks two separate answers: whether
// there is something to save, and whether the change offers the variable in a place it was not
// offered before.
TEST_F(AddSecretPresenterTest, EditChangesEnableSaveAndReorderingDoesNot) {
    const std::string a = folder("a"), b = folder("b");
    // Stored in canonical order, so that typing the same two folders the other way round has to
    // compare equal to the record.
    SecretMetadata record =
        storedVariable("API_TOKEN", SecretAccessPolicy::exactDirectories(
                                        SecretAccessPolicy::canonicalDirectories({folderAt(a), folderAt(b)})));
    record.note = "owner";

    struct Case {
        const char* change;
        std::function<void(AddSecretPresenter&)> apply;
        bool canSave;
        bool asksToBroaden;
    };
    const std::string c = folder("c");
    // The cases share the folders on disk. The last two replace a and move b, so they have to stay
    // at the end: the record would no longer match the disk for a case placed after them. With the
    // same folder in both rows there is no valid policy, which is why that change cannot be saved.
    const Case cases[] = {
        {"nothing", [](AddSecretPresenter&) {}, false, false},
        {"reordered rows",
         [&](AddSecretPresenter& p) {
             p.setPathText(0, b);
             p.setPathText(1, a);
         },
         false, false},
        {"replacement value", [](AddSecretPresenter& p) { typeValue(p, "new"); }, true, false},
        {"description cleared", [](AddSecretPresenter& p) { p.setNote(""); }, true, false},
        {"expiration on", [](AddSecretPresenter& p) { p.setHasExpiration(true); }, true, false},
        {"folder removed", [](AddSecretPresenter& p) { p.removePathRow(1); }, true, false},
        {"folder added",
         [&](AddSecretPresenter& p) {
             // The new row gets index 2 after the two stored folders, so the request grows from
             // {a, b} to {a, b, c}, which is what needs approval.
             p.addPathRow();
             p.setPathText(2, c);
         },
         true, true},
        {"made global", [](AddSecretPresenter& p) { p.setAvailability(Availability::global); }, true, true},
        {"same folder twice", [&](AddSecretPresenter& p) { p.setPathText(1, a); }, false, false},
        // Chosen again as the details advise: the folder now at the path, or the same folder
        // at its new path. Neither offers the variable anywhere new.
        {"its folder made again, chosen again",
         [&](AddSecretPresenter& p) {
             // The replacement is made while the old folder still exists and is then renamed into
             // place. Removing first and creating afterwards could let the file system hand out
             // the same inode number again, and the new folder could pass for the old one.
             testing::makeDirectory(a + ".new");
             std::filesystem::remove_all(a);
             std::filesystem::rename(a + ".new", a);
             // Typing another folder first makes the row's text change, so that a is looked into
             // afresh when it is typed again.
             p.setPathText(0, c);
             // A fatal failure here leaves only this lambda; the checks in the loop still run
             // after it.
             ASSERT_TRUE(resolved(p));
             p.setPathText(0, a);
         },
         true, false},
        {"its folder moved, chosen again at its new path",
         [&](AddSecretPresenter& p) {
             // A rename keeps the directory itself and changes only its path, so this is the
             // stored folder under a new name.
             std::filesystem::rename(b, b + ".moved");
             p.setPathText(1, b + ".moved");
         },
         true, false},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.change);
        auto p = editor(record);
        // The stored folders are looked into when the editor opens. Without this wait a change
        // would be applied to rows that are still pending.
        ASSERT_TRUE(resolved(*p));
        testCase.apply(*p);
        ASSERT_TRUE(resolved(*p));
        EXPECT_EQ(p->canSave(), testCase.canSave);
        EXPECT_EQ(p->needsBroadeningConfirmation(), testCase.asksToBroaden);
        // Called even where Save is disabled, to show that the request is then ignored.
        p->requestSave();
        EXPECT_EQ(p->showingBroadeningConfirmation(), testCase.asksToBroaden);
        if (testCase.asksToBroaden) {
            EXPECT_EQ(p->broadeningMessage(),
                         p->availability() == Availability::global
                             ? "This makes the variable available to every approved top-level local shell."
                             : "This adds one or more exact folders that may request the variable.");
            // While the question is open nothing may have reached the model; the replacement is
            // recorded after the approval.
            EXPECT_TRUE(model.replaced.empty());
            p->approveBroadening();
        }
        if (testCase.canSave) {
            // Exactly one record, which also covers the cases before it: a save that slipped
            // through where none was allowed would still be in the list and make the count 2.
            ASSERT_EQ(model.replaced.size(), 1u);
            EXPECT_EQ(model.replaced[0].edited, record);
            model.replaced.clear();
        }
    }
}

// Going from everywhere to one folder narrows the release, so the save runs without a question.
TEST_F(AddSecretPresenterTest, EditingAGlobalVariableIntoFoldersDoesNotAsk) {
    auto p = editor(storedVariable("API_TOKEN"));
    p->setAvailability(Availability::selectedFolders);
    p->setPathText(0, folder("a"));
    ASSERT_TRUE(resolved(*p));
    EXPECT_FALSE(p->needsBroadeningConfirmation());
    p->requestSave();
    ASSERT_EQ(model.replaced.size(), 1u);
    EXPECT_FALSE(model.replaced[0].value.has_value()) << "an empty value keeps the stored one";
}

// A name may be held active by one variable at a time. Adding a second one conflicts, and so does
// editing an inactive variable whose name is active elsewhere; the active variable does not
// conflict with itself.
TEST_F(AddSecretPresenterTest, ActiveNameConflictBlocksSave) {
    SecretMetadata active = storedVariable("API_TOKEN", SecretAccessPolicy::exactDirectories({folderAt(folder("x"))}));
    SecretMetadata inactive = storedVariable("API_TOKEN", SecretAccessPolicy::global(), false);
    model.stored = {active, inactive};

    auto adding = editor();
    adding->setName("API_TOKEN");
    typeValue(*adding, "v");
    EXPECT_TRUE(adding->hasActiveNameConflict());
    EXPECT_FALSE(adding->canSave());

    auto editingInactive = editor(inactive);
    typeValue(*editingInactive, "v");
    EXPECT_TRUE(editingInactive->hasActiveNameConflict());
    EXPECT_FALSE(editingInactive->canSave());

    auto editingActive = editor(active);
    // Only this record is limited to a folder, so only this editor has a row to wait for before
    // Save can be enabled.
    ASSERT_TRUE(resolved(*editingActive));
    typeValue(*editingActive, "v");
    EXPECT_FALSE(editingActive->hasActiveNameConflict());
    EXPECT_TRUE(editingActive->canSave());
}

// A suggested name is one the editor would save: a name another variable holds active would
// only be refused, so the suggestion passes over it to its form after APP_, or offers none. A
// name held only by inactive variables is free.
TEST_F(AddSecretPresenterTest, SuggestsOnlyNamesNoActiveVariableHolds) {
    struct Case {
        const char* typed;
        std::vector<std::pair<const char*, bool>> stored;  // name, active
        std::optional<std::string> suggested;
    };
    // Traced for port: PORT is offered if it is free, APP_PORT if an active variable holds PORT,
    // and nothing once both are held.
    const std::vector<Case> cases{
        {"port", {}, "PORT"},
        {"port", {{"PORT", true}}, "APP_PORT"},
        {"port", {{"PORT", false}}, "PORT"},
        {"port", {{"PORT", true}, {"APP_PORT", true}}, std::nullopt},
        {"api-key", {{"API_KEY", true}}, "APP_API_KEY"},
        // Refused by the name rule: the example given in its words passes over them too.
        {"path", {{"APP_PATH", true}}, std::nullopt},
    };
    // The stored variables are limited to one folder while the new editor starts as global, so the
    // clash shows that names are compared without regard to where they are released.
    const SecretAccessPolicy web = SecretAccessPolicy::exactDirectories({folderAt(folder("web"))});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.typed) + " with " + std::to_string(c.stored.size()) + " stored");
        model.stored.clear();
        for (const auto& [name, active] : c.stored) model.stored.push_back(storedVariable(name, web, active));
        auto p = editor();
        p->setName(c.typed);
        const NameGuidanceRow row = p->nameGuidance();
        EXPECT_EQ(row.recommendedName, c.suggested);
        if (c.suggested) {
            // Takes the suggestion as the button would, then asks the editor itself whether the
            // name is free.
            p->useRecommendedName(*c.suggested);
            EXPECT_FALSE(p->hasActiveNameConflict()) << "the suggestion is refused";
        } else {
            // With no free name left, the sentence must not give an APP_ example either, since
            // that name would be refused as well.
            EXPECT_EQ(row.text.find("APP_"), std::string::npos) << row.text;
        }
    }
    // The confirmation of a spelling that works names the same free name.
    model.stored = {storedVariable("API_TOKEN", SecretAccessPolicy::global())};
    auto p = editor();
    p->setName("api_token");
    EXPECT_EQ(p->nameGuidance().recommendedName, "APP_API_TOKEN");
    EXPECT_EQ(p->unusualNameUseButton(), "Use APP_API_TOKEN");
}

// The edge belongs to the past: a date equal to the clock is refused, one 60 seconds later is
// accepted.
TEST_F(AddSecretPresenterTest, ExpirationMustLieAhead) {
    auto p = editor();
    p->setName("API_TOKEN");
    typeValue(*p, "v");
    p->setHasExpiration(true);
    p->setExpirationDate(now);
    EXPECT_TRUE(p->expirationIsInPast());
    EXPECT_FALSE(p->canSave());
    p->setExpirationDate(now.addingSeconds(60));
    EXPECT_TRUE(p->canSave());
    p->requestSave();
    ASSERT_EQ(model.added.size(), 1u);
    EXPECT_EQ(model.added[0].expiresAt, now.addingSeconds(60));
}

TEST_F(AddSecretPresenterTest, FolderRowsResolveOffTheUiThread) {
    const std::string real = folder("project");
    // The link is there to show that a row reports the folder it leads to, not the path that was
    // typed.
    ASSERT_EQ(::symlink(real.c_str(), (home / "link").c_str()), 0);
    testing::writeFile(home / "file", "x");

    struct Case {
        std::string typed;
        std::optional<std::string> line;
    };
    // A missing folder, a plain file and a relative path share one refusal, and an empty row says
    // nothing.
    const Case cases[] = {
        {"~", "Resolves to ~"},
        {"~/project", "Resolves to ~/project"},
        {home / "link", "Resolves to ~/project"},
        {"~/missing", "Choose an existing folder using an absolute path or ~/ path."},
        {home / "file", "Choose an existing folder using an absolute path or ~/ path."},
        {"project", "Choose an existing folder using an absolute path or ~/ path."},
        {"", std::nullopt},
    };
    auto p = editor();
    p->setAvailability(Availability::selectedFolders);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        p->setPathText(0, c.typed);
        ASSERT_TRUE(resolved(*p));
        EXPECT_EQ(p->pathRows()[0].resolutionLine(home.path()), c.line);
        // With a single row there is a policy exactly when that row resolved; a refused or empty
        // row leaves none.
        EXPECT_EQ(p->requestedAccessPolicy().has_value(), c.line && c.line->starts_with("Resolves"));
    }
    // Typing on: only the text that stays counts, whatever answer comes back first.
    p->setPathText(0, "~/missing");
    p->setPathText(0, "~/proj");
    // Neither ~/missing nor ~/proj exists, so a late answer for one of them would put a refusal on
    // the row and fail the check below.
    p->setPathText(0, "~/project");
    EXPECT_FALSE(p->requestedAccessPolicy()) << "pending rows keep Save disabled";
    ASSERT_TRUE(resolved(*p));
    EXPECT_EQ(p->pathRows()[0].resolutionLine(home.path()), "Resolves to ~/project");
}

// Follows one row list through choosing, filling to the limit and emptying, so each step depends
// on the rows the earlier ones left.
TEST_F(AddSecretPresenterTest, ThirtyTwoRowsAtMostAndChosenFoldersFillTheFirstEmptyRow) {
    const std::string chosen = folder("chosen");
    auto p = editor();
    p->setAvailability(Availability::selectedFolders);
    EXPECT_EQ(p->folderLimitCaption(), "Add up to 32 exact folders.");

    p->handleFolderChosen(home / "chosen");
    // The chosen path is looked into in the background before it enters a row, hence the wait on
    // the text.
    ASSERT_TRUE(settle([&] { return p->pathRows()[0].text == chosen; }));
    p->handleFolderChosen(std::nullopt);  // cancelled: nothing
    p->handleFolderChosen(home / "missing");
    ASSERT_TRUE(settle([&] { return p->folderImportError().has_value(); }));
    EXPECT_EQ(*p->folderImportError(), "Choose an existing folder that Hushwarden can read.");
    p->dismissFolderImportError();

    p->handleFolderChosen(chosen);  // already the exact text of a row, no empty row: no change
    p->addPathRow();
    p->setPathText(1, "~/chosen");
    ASSERT_TRUE(resolved(*p));
    EXPECT_FALSE(p->requestedAccessPolicy()) << "one folder named twice";
    p->removePathRow(1);
    // The row now names the folder as ~/chosen. Choices are compared with the rows by their text,
    // so the full path counts as new and gets a second row.
    p->setPathText(0, "~/chosen");
    p->handleFolderChosen(chosen);  // a row naming it in another spelling does not hold it
    ASSERT_TRUE(settle([&] { return p->pathRows().size() == 2; }));
    EXPECT_EQ(p->pathRows()[1].text, chosen);

    while (p->pathRows().size() < 32) p->addPathRow();
    // One more request at 32 rows must be ignored.
    p->addPathRow();
    EXPECT_EQ(p->pathRows().size(), 32u);
    EXPECT_EQ(p->folderLimitCaption(), "Maximum reached: a variable can use at most 32 exact folders.");
    // Rows 2 to 31 are still blank, so a chosen folder has a place to go even though no row can be
    // added.
    EXPECT_TRUE(p->canChooseFolder());
    // The text x names no valid folder but makes the row non-empty, and that is enough to leave no
    // place for a choice.
    for (std::size_t i = 2; i < 32; ++i) p->setPathText(i, "x");
    EXPECT_FALSE(p->canChooseFolder());
    while (p->pathRows().size() > 1) p->removePathRow(0);
    // Removing the last row leaves a blank one in its place, so the list is never empty.
    p->removePathRow(0);
    EXPECT_EQ(p->pathRows().size(), 1u);
    EXPECT_TRUE(p->pathRows()[0].text.empty());
}

// After a save the sheet either turns into the folder-setup panel or asks to be dismissed, never
// both.
TEST_F(AddSecretPresenterTest, FolderLimitedAddOffersFolderSetupOnlyWhenAFolderNeedsIt) {
    const std::string listed = folder("listed"), bare = folder("bare");
    // This folder already lists the variable's name in its .env.warden, while bare has no such
    // file.
    testing::writeFile(listed + "/.env.warden", "API_TOKEN\n");

    struct Case {
        const char* what;
        bool teamSigned;
        std::vector<std::string> folders;
        bool panel;
    };
    const Case cases[] = {
        {"one folder needs its selector", true, {listed, bare}, true},
        {"every folder lists the name", true, {listed}, false},
        {"development preview", false, {bare}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        model.teamSigned = c.teamSigned;
        auto p = editor();
        QSignalSpy dismissed(p.get(), &AddSecretPresenter::dismissRequested);
        p->setName("API_TOKEN");
        // A preview addition opens with its value filled in, so typing would append to that text.
        if (c.teamSigned) typeValue(*p, "v");
        p->setAvailability(Availability::selectedFolders);
        for (std::size_t i = 0; i < c.folders.size(); ++i) {
            if (i > 0) p->addPathRow();
            p->setPathText(i, c.folders[i]);
        }
        ASSERT_TRUE(resolved(*p));
        p->requestSave();
        // The panel is read as soon as saving ends, so the presenter has to know which folders
        // need setup before it clears that flag.
        ASSERT_TRUE(settle([&] { return !p->isSaving(); }));
        EXPECT_EQ(p->selectorAssistance().has_value(), c.panel);
        EXPECT_EQ(dismissed.count(), c.panel ? 0 : 1);
        if (c.panel) {
            // Both folders are in the panel once one of them needs setup, and bare comes first
            // although it was typed second.
            ASSERT_EQ(p->selectorAssistance()->size(), 2u);
            EXPECT_EQ((*p->selectorAssistance())[0].directory.canonicalPath, bare);  // canonical order
            EXPECT_TRUE((*p->selectorAssistance())[0].isReady());
        }
    }
}

// A path typed into a share whose server read each request and will never answer, edited five
// times as a person types: each resolution asks a folder worker, within its bound, the first
// four are left in the share, and the fifth, for which the share has no more room, is refused
// in words; a healthy row typed after it resolves. Before, each edit's resolution kept a
// thread of the file pool in the share for good, and after four the healthy row was never
// resolved.
TEST_F(AddSecretPresenterTest, APathTypedInAShareThatStoppedAnsweringHoldsUpNoHealthyRow) {
    testing::makeDirectory(home / "share");
    const std::string healthy = folder("work");
    std::string whyNot;
    std::unique_ptr<testing::SilentFuseMount> mount = testing::SilentFuseMount::mount(home / "share", whyNot);
    // Where the silent share cannot be mounted the test is skipped with the reason, not failed.
    if (!mount) GTEST_SKIP() << whyNot;
    FolderWorkers::setProgram(HUSHWARDEN_TEST_FOLDER_WORKER);
    const auto unset = qScopeGuard([] { FolderWorkers::setProgram({}); });
    testing::MountWatchdog watchdog(mount, std::chrono::seconds(180));
    {
        // The editor lives in an inner block so that it is destroyed while the share is still
        // silent. The watchdog is asked only afterwards, so a destructor that hangs in the share
        // is noticed too.
        auto p = editor();
        p->setAvailability(Availability::selectedFolders);
        for (int edit = 1; edit <= 5; ++edit) {
            p->setPathText(0, "~/share/project" + std::to_string(edit));
            // No request of the edit past the limit reaches the share, so waiting for one would
            // only run into the timeout.
            if (edit > static_cast<int>(StuckWorkers::limit)) break;
            // Waits until the share has read this edit's request, so that each look is truly held
            // there before the next text replaces it. The wait keeps the event loop running, which
            // the presenter's timer and results need.
            ASSERT_TRUE(QTest::qWaitFor([&] { return mount->waitForRequests(edit, std::chrono::milliseconds(1)); },
                                        30000))
                << "edit " << edit << " was never resolved";
        }
        p->addPathRow();
        p->setPathText(1, healthy);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return p->pathRows()[1].resolution == FolderPathRow::Resolution::resolved; }, 30000))
            << "the healthy row waited behind the share";
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return p->pathRows()[0].resolution == FolderPathRow::Resolution::tooManyLooksWaiting; }, 30000));
        EXPECT_EQ(p->pathRows()[0].resolutionLine(home.path()).value_or(""),
                  "Too many looks into folders on shares that stopped answering are still waiting, so "
                  "~/share/project5 was not looked into. Choose it again once they end.");
    }
    EXPECT_FALSE(watchdog.stop()) << "a resolution waited in the share";
    // The share goes first, so that work still held in it can end; waiting for the pool before
    // that could block.
    mount.reset();
    fileWorkPool().waitForDone();
}

// A typed or chosen folder that was not looked into at all says why, on its row and in the
// chooser's refusal: no process could be started, the one started broke, or as many looks wait
// in shares that stopped answering as the process keeps. Once the cause is gone the same path
// resolves. Before, each was said as a folder that does not exist or cannot be read.
TEST_F(AddSecretPresenterTest, AFolderNotLookedIntoSaysWhy) {
    struct Case {
        const char* label;
        std::string program;  // the folder worker
        const char* mode;     // HUSHWARDEN_TEST_WORKER_MODE
        bool stuckFull;       // as many workers stuck elsewhere as StuckWorkers keeps
        FolderPathRow::Resolution resolution;
        const char* line;
    };
    const Case cases[] = {
        {"notStarted", "/nonexistent/hush-warden-folder-worker", "", false, FolderPathRow::Resolution::lookNotStarted,
         "Hushwarden could not start a process to look into ~/work. Close some programs, then choose the folder "
         "again."},
        {"endsAtOnce", HUSHWARDEN_TEST_BREAKING_FOLDER_WORKER, "end", false, FolderPathRow::Resolution::lookBroken,
         "The process that looked into ~/work ended without a usable answer. Choose the folder again."},
        {"sendsGarbage", HUSHWARDEN_TEST_BREAKING_FOLDER_WORKER, "garbage", false,
         FolderPathRow::Resolution::lookBroken,
         "The process that looked into ~/work ended without a usable answer. Choose the folder again."},
        {"tooManyStuck", HUSHWARDEN_TEST_BREAKING_FOLDER_WORKER, "", true,
         FolderPathRow::Resolution::tooManyLooksWaiting,
         "Too many looks into folders on shares that stopped answering are still waiting, so ~/work was not looked "
         "into. Choose it again once they end."},
    };
    const std::string work = folder("work");
    // Worker program and environment variable belong to the whole process, so they are reset even
    // when an assertion leaves the test early.
    const auto unset = qScopeGuard([] {
        ::unsetenv("HUSHWARDEN_TEST_WORKER_MODE");
        FolderWorkers::setProgram({});
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(settle([] { return StuckWorkers::stuck().empty(); })) << "workers still stuck";
        std::vector<testing::ForkedChild> stuck =
            testing::adoptStuckStandIns(c.stuckFull ? StuckWorkers::limit : 0);
        ASSERT_EQ(stuck.size(), c.stuckFull ? StuckWorkers::limit : 0);
        ASSERT_EQ(StuckWorkers::full(), c.stuckFull);
        ASSERT_EQ(::setenv("HUSHWARDEN_TEST_WORKER_MODE", c.mode, 1), 0);
        // Setting the variable changes the test process only; it has to be named here to reach the
        // workers that are started later.
        WorkerProcess::passOnToWorkers({"HUSHWARDEN_TEST_WORKER_MODE"});
        FolderWorkers::setProgram(c.program);
        auto p = editor();
        p->setAvailability(Availability::selectedFolders);
        p->setPathText(0, "~/work");
        // Waits for the expected state and not just for an answer, so a wrong state ends in a
        // timeout whose message quotes the row.
        ASSERT_TRUE(settle([&] { return p->pathRows()[0].resolution == c.resolution; }))
            << "the row says " << p->pathRows()[0].resolutionLine(home.path()).value_or("nothing");
        EXPECT_EQ(p->pathRows()[0].resolutionLine(home.path()).value_or(""), c.line);
        EXPECT_TRUE(p->pathRows()[0].refused());
        EXPECT_FALSE(p->requestedAccessPolicy());
        // The chooser passes the full path, yet the refusal must match the row's line word for
        // word, with the home folder shortened to ~.
        p->handleFolderChosen(work);
        ASSERT_TRUE(settle([&] { return p->folderImportError().has_value(); }));
        EXPECT_EQ(*p->folderImportError(), c.line);
        p->dismissFolderImportError();

        // The cause gone: the same path resolves.
        stuck.clear();
        ASSERT_EQ(::setenv("HUSHWARDEN_TEST_WORKER_MODE", "", 1), 0);
        FolderWorkers::setProgram(HUSHWARDEN_TEST_BREAKING_FOLDER_WORKER);
        // The full path differs from the ~/work already in the row, so the text changes and the
        // folder is looked into again.
        p->setPathText(0, work);
        EXPECT_TRUE(settle([&] { return p->pathRows()[0].resolution == FolderPathRow::Resolution::resolved; }))
            << "the row says " << p->pathRows()[0].resolutionLine(home.path()).value_or("nothing");
    }
    // Lets remaining pool work end before the guard resets the worker program it may still be
    // using.
    fileWorkPool().waitForDone();
}

}  // namespace
}  // namespace hushwarden
