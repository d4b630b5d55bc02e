/*
 * Holds the state of the sheet that adds or edits an environment variable and decides when it may
 * be saved. Setters change a field and emit stateChanged; the checks and texts are worked out from
 * the fields again when asked for. Folder texts are looked into in the background, each answer is
 * matched to its row by id and generation, and requestedAccessPolicy turns the resolved rows into
 * the policy that the checks and the save share. requestSave may first put a question to the
 * person; save then hands a request to the model, and finishSave either ends the sheet or first
 * looks into the saved folders for setup to offer.
 */
#include "app/editor/AddSecretPresenter.h"

#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QTextBoundaryFinder>

#include <algorithm>

#include "app/folders/FolderCheckWork.h"
#include "app/translations/Translate.h"
#include "app/work/WorkerPool.h"
#include "core/ipc/ChosenFolders.h"
#include "core/ipc/FolderWorker.h"
#include "core/model/ActivationRules.h"
#include "core/model/EnvironmentVariableName.h"
#include "core/model/HushwardenError.h"
#include "core/model/MetadataRules.h"
#include "core/model/NameRefusalReason.h"

namespace hushwarden {

namespace {

// Typed paths are resolved once typing pauses, not for every keystroke.
constexpr int typingPauseMilliseconds = 150;

// In a folder worker where a worker program is set (FolderWorkers), else here. A folder that
// has not answered within the bound: the row says so, and the file pool's thread is free.
FolderCheckWork::Resolution resolveQuietly(const std::string& text, const std::string& home) {
    return FolderCheckWork::resolve(text, home, FolderWorkers::answerBound);
}

// Why a folder was not looked into, with its path as the person knows it; nothing for an
// outcome that is no such refusal.
std::optional<std::string> lookRefusal(FolderCheckWork::Resolution::Outcome outcome, const std::string& folder) {
    using Outcome = FolderCheckWork::Resolution::Outcome;
    // Without a default case a compiler can warn when an outcome is added and not handled here.
    // The last three outcomes give nothing, and the caller then picks its own words.
    switch (outcome) {
    case Outcome::lookNotStarted:
        return fill(QCoreApplication::translate("hushwarden::AddSecretView",
                                                "Hushwarden could not start a process to look into %1. Close some "
                                                "programs, then choose the folder again."),
                    folder);
    case Outcome::lookBroken:
        return fill(QCoreApplication::translate("hushwarden::AddSecretView",
                                                "The process that looked into %1 ended without a usable answer. "
                                                "Choose the folder again."),
                    folder);
    case Outcome::tooManyLooksWaiting:
        return fill(QCoreApplication::translate("hushwarden::AddSecretView",
                                                "Too many looks into folders on shares that stopped answering are "
                                                "still waiting, so %1 was not looked into. Choose it again once "
                                                "they end."),
                    folder);
    case Outcome::resolved:
    case Outcome::failed:
    case Outcome::notAnswering: break;
    }
    return std::nullopt;
}

// Adds a calendar year, not a fixed number of days: from 29 February 2024 Qt gives 28 February
// 2025. Only when Qt cannot form that date does the fallback add 365 days of 86,400 seconds, which
// is 31,536,000.
Date oneYearFrom(Date now) {
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(now.secondsSince1970() * 1000.0));
    const QDateTime later = start.addYears(1);
    if (!later.isValid()) return now.addingSeconds(31'536'000);
    return Date::fromSecondsSince1970(static_cast<double>(later.toMSecsSinceEpoch()) / 1000.0);
}

// The first `limit` user-perceived characters.
std::string firstCharacters(const std::string& text, std::size_t limit) {
    const QString string = QString::fromStdString(text);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, string);
    std::size_t count = 0;
    qsizetype boundary = 0;
    // The finder steps from one grapheme boundary to the next, so a letter and its combining
    // accent stay together. With a limit of 2, an e, a combining accent, x and y have boundaries
    // at 2 and 3, and the first three code units are kept. A text that runs out before the limit
    // comes back unchanged.
    while (count < limit) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0) return text;
        boundary = next;
        ++count;
    }
    return string.left(boundary).toStdString();
}

// A folder chosen again where the variable already had one: at the same path (the folder
// made again there, which the details advise choosing again), or the same folder at another
// path (moved). The variable is then offered to no place it was not chosen for.
bool choosesAgain(const ScopedDirectory& stored, const ScopedDirectory& wanted) {
    return ChosenFolders::likeness(stored, wanted) != ChosenFolders::Likeness::unrelated;
}

}  // namespace

// The editor's texts are looked up under the editor view's context: one sheet, one context.
std::string title(Availability availability) {
    switch (availability) {
    case Availability::global: break;
    case Availability::selectedFolders: return translate("hushwarden::AddSecretView", "Selected folders");
    }
    return translate("hushwarden::AddSecretView", "Global");
}

// The line shown under a folder row, or nothing while there is no answer to tell. The three
// outcomes where the look itself did not work share their sentences with handleFolderChosen
// through lookRefusal.
std::optional<std::string> FolderPathRow::resolutionLine(const std::string& homeDirectory) const {
    switch (resolution) {
    case Resolution::empty:
    case Resolution::pending: return std::nullopt;
    case Resolution::failed:
        return translate("hushwarden::AddSecretView", "Choose an existing folder using an absolute path or ~/ path.");
    case Resolution::notResponding:
        return fill(QCoreApplication::translate("hushwarden::AddSecretView",
                                                "%1 is not responding. A network share or drive there may have been "
                                                "disconnected."),
                    UserPathPresentation::abbreviatedPath(text, homeDirectory));
    case Resolution::lookNotStarted:
        return lookRefusal(FolderCheckWork::Resolution::Outcome::lookNotStarted,
                           UserPathPresentation::abbreviatedPath(text, homeDirectory));
    case Resolution::lookBroken:
        return lookRefusal(FolderCheckWork::Resolution::Outcome::lookBroken,
                           UserPathPresentation::abbreviatedPath(text, homeDirectory));
    case Resolution::tooManyLooksWaiting:
        return lookRefusal(FolderCheckWork::Resolution::Outcome::tooManyLooksWaiting,
                           UserPathPresentation::abbreviatedPath(text, homeDirectory));
    // A row may be marked resolved only together with its directory, because the directory is read
    // here without a check.
    case Resolution::resolved:
        return fill(QCoreApplication::translate("hushwarden::AddSecretView", "Resolves to %1"),
                    UserPathPresentation::abbreviatedPath(directory->canonicalPath, homeDirectory));
    }
    return std::nullopt;
}

// True once a look has ended without a folder; an empty or pending row is not refused yet. A value
// outside the listed ones counts as refused.
bool FolderPathRow::refused() const noexcept {
    switch (resolution) {
    case Resolution::empty:
    case Resolution::pending:
    case Resolution::resolved: return false;
    case Resolution::failed:
    case Resolution::notResponding:
    case Resolution::lookNotStarted:
    case Resolution::lookBroken:
    case Resolution::tooManyLooksWaiting: return true;
    }
    return true;
}

AddSecretPresenter::AddSecretPresenter(VariableEditorModel& model, std::optional<SecretMetadata> secret,
                                       EditorEnvironment environment, QObject* parent)
    : QObject(parent), model_(model), secret_(std::move(secret)), environment_(std::move(environment)) {
    // Single shot, and started again by each setPathText, so it fires once after the last edit:
    // edits at 0, 100 and 200 ms lead to one timeout at about 350 ms.
    typingPause_.setSingleShot(true);
    typingPause_.setInterval(typingPauseMilliseconds);
    connect(&typingPause_, &QTimer::timeout, this, &AddSecretPresenter::startPendingResolutions);
    // Set only when adding, and only while the model is not team signed. The value then starts as
    // the policy's placeholder, and save offers no folder setup afterwards.
    developmentPreviewAddition_ = !secret_ && !model_.isTeamSigned();
    if (secret_) {
        name_ = secret_->name;
        note_ = secret_->note.value_or(std::string());
    }
    if (developmentPreviewAddition_) value_.append(DevelopmentPreviewSecretPolicy::placeholderValue);
    hasExpiration_ = secret_ && secret_->expiresAt.has_value();
    // The date is filled in even when expiration is off, so that switching it on starts from a
    // usable date a year ahead.
    expirationDate_ = hasExpiration_ ? *secret_->expiresAt : oneYearFrom(environment_.now());
    if (secret_ && !secret_->accessPolicy.isGlobal()) {
        availability_ = Availability::selectedFolders;
        for (const ScopedDirectory& directory : secret_->accessPolicy.directories()) {
            FolderPathRow row;
            row.id = nextRowID_++;
            row.text = directory.canonicalPath;
            rows_.push_back(std::move(row));
        }
        // Stored folders are looked into again at once, without the typing pause. Until every one
        // has resolved, requestedAccessPolicy gives nothing for selected folders and the sheet
        // cannot be saved.
        for (FolderPathRow& row : rows_) startResolution(row);
    } else {
        // A new or global variable starts with one blank row, so that there is a row to type in
        // when the person switches to selected folders.
        FolderPathRow row;
        row.id = nextRowID_++;
        rows_.push_back(std::move(row));
    }
}

AddSecretPresenter::~AddSecretPresenter() { value_.clear(); }

// The pool given by the environment wins over the shared file pool, so whoever builds the
// presenter can decide where the folder work runs.
WorkerPool& AddSecretPresenter::pool() const {
    return environment_.fileWork != nullptr ? *environment_.fileWork : fileWorkPool();
}

void AddSecretPresenter::changed() { emit stateChanged(); }

// The name is fixed while editing. A different name also drops an earlier confirmation, since that
// was given for the old spelling alone.
void AddSecretPresenter::setName(const std::string& name) {
    if (isEditing() || name == name_) return;
    name_ = name;
    hasConfirmedUnusualName_ = false;
    changed();
}

// The note is cut before it is compared, so typing past the limit gives the same kept text and
// emits nothing.
void AddSecretPresenter::setNote(const std::string& note) {
    std::string kept = firstCharacters(note, SecretNotePolicy::maximumLength);
    if (kept == note_) return;
    note_ = std::move(kept);
    changed();
}

// Takes no value: it only emits stateChanged, so that whatever depends on value_, such as canSave,
// is asked for again.
void AddSecretPresenter::valueEdited() { changed(); }

void AddSecretPresenter::setAvailability(Availability availability) {
    if (availability == availability_) return;
    availability_ = availability;
    changed();
}

// The new generation makes any look still running for the old text stale, and dropping the
// directory keeps the old folder from being saved under the new text. Blank text becomes empty,
// not pending, so no look is started for it.
void AddSecretPresenter::markForResolution(FolderPathRow& row) {
    row.generation = nextGeneration_++;
    row.directory.reset();
    row.resolution = row.text.empty() ? FolderPathRow::Resolution::empty : FolderPathRow::Resolution::pending;
}

// One timeout serves all rows. Comparing startedGeneration with generation leaves out rows whose
// present text is already being looked into, so an edit in one row does not start a second look
// for another.
void AddSecretPresenter::startPendingResolutions() {
    for (FolderPathRow& row : rows_) {
        if (row.resolution == FolderPathRow::Resolution::pending && row.startedGeneration != row.generation) {
            startResolution(row);
        }
    }
}

void AddSecretPresenter::startResolution(FolderPathRow& row) {
    // Generation 0 counts as not marked yet, so such a row gets its generation and its pending or
    // empty state here before anything starts.
    if (row.generation == 0) markForResolution(row);
    if (row.resolution != FolderPathRow::Resolution::pending) return;
    row.startedGeneration = row.generation;
    // The answer comes back later, when rows may have been added, removed or moved in the vector,
    // so the id and generation are copied and no reference to the row is kept.
    const std::uint64_t id = row.id;
    const std::uint64_t generation = row.generation;
    background_.run<FolderCheckWork::Resolution>(
        pool(), [text = row.text, home = environment_.homeDirectory] { return resolveQuietly(text, home); },
        [this, id, generation](FolderCheckWork::Resolution resolved) {
            const auto found = std::find_if(rows_.begin(), rows_.end(),
                                            [&](const FolderPathRow& r) { return r.id == id; });
            // The row is gone or its text has changed since. If a look started at generation 5 and
            // an edit raised the row to 6, the answer for 5 is dropped here and the one for 6 is
            // used.
            if (found == rows_.end() || found->generation != generation) return;
            found->directory = std::move(resolved.directory);
            switch (resolved.outcome) {
            case FolderCheckWork::Resolution::Outcome::resolved:
                found->resolution = FolderPathRow::Resolution::resolved;
                break;
            case FolderCheckWork::Resolution::Outcome::failed: found->resolution = FolderPathRow::Resolution::failed; break;
            case FolderCheckWork::Resolution::Outcome::notAnswering:
                found->resolution = FolderPathRow::Resolution::notResponding;
                break;
            case FolderCheckWork::Resolution::Outcome::lookNotStarted:
                found->resolution = FolderPathRow::Resolution::lookNotStarted;
                break;
            case FolderCheckWork::Resolution::Outcome::lookBroken:
                found->resolution = FolderPathRow::Resolution::lookBroken;
                break;
            case FolderCheckWork::Resolution::Outcome::tooManyLooksWaiting:
                found->resolution = FolderPathRow::Resolution::tooManyLooksWaiting;
                break;
            }
            changed();
        });
}

void AddSecretPresenter::setPathText(std::size_t index, const std::string& text) {
    if (index >= rows_.size() || rows_[index].text == text) return;
    rows_[index].text = text;
    // The row turns pending at once although the look waits for the typing pause. This way canSave
    // is already false in between, and the folder of the previous text cannot be saved.
    markForResolution(rows_[index]);
    typingPause_.start();
    changed();
}

void AddSecretPresenter::addPathRow() {
    if (rows_.size() >= maximumFolderRows) return;
    FolderPathRow row;
    row.id = nextRowID_++;
    rows_.push_back(std::move(row));
    changed();
}

// At least one row is kept: removing the last one puts a blank row with a new id in its place. A
// look still running for the removed row finds no such id and its answer is dropped.
void AddSecretPresenter::removePathRow(std::size_t index) {
    if (index >= rows_.size()) return;
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
    if (rows_.empty()) {
        FolderPathRow row;
        row.id = nextRowID_++;
        rows_.push_back(std::move(row));
    }
    changed();
}

void AddSecretPresenter::setHasExpiration(bool on) {
    if (on == hasExpiration_) return;
    hasExpiration_ = on;
    changed();
}

void AddSecretPresenter::setExpirationDate(Date date) {
    if (date == expirationDate_) return;
    expirationDate_ = date;
    changed();
}

// At the row limit a folder can still be chosen as long as a blank row is there to take it.
bool AddSecretPresenter::canChooseFolder() const noexcept {
    return rows_.size() < maximumFolderRows ||
           std::any_of(rows_.begin(), rows_.end(), [](const FolderPathRow& r) { return r.text.empty(); });
}

// No path means that nothing was chosen. The folder is looked into first and gets a row only if it
// resolves, unlike typed text, which has its row from the start.
void AddSecretPresenter::handleFolderChosen(const std::optional<std::string>& path) {
    if (!path || !canChooseFolder()) return;
    // This counter is separate from the row generations: it marks the latest choice, so when a
    // second folder is chosen before the first has answered, only the second is used.
    const std::uint64_t generation = ++folderChoiceGeneration_;
    background_.run<FolderCheckWork::Resolution>(
        pool(), [text = *path, home = environment_.homeDirectory] { return resolveQuietly(text, home); },
        [this, generation, chosenPath = *path](FolderCheckWork::Resolution resolution) {
            // The room for a folder is checked again, because rows may have been added or filled
            // while the look was running.
            if (generation != folderChoiceGeneration_ || !canChooseFolder()) return;
            const std::optional<ScopedDirectory>& resolved = resolution.directory;
            // The outcomes failed and notAnswering both end in the general sentence below, as
            // lookRefusal has no words for them.
            if (!resolved) {
                // A folder not looked into at all is said with why, not as one that cannot be read.
                folderImportError_ =
                    lookRefusal(resolution.outcome, UserPathPresentation::abbreviatedPath(chosenPath, environment_.homeDirectory))
                        .value_or(translate("hushwarden::AddSecretView",
                                            "Choose an existing folder that Hushwarden can read."));
                changed();
                return;
            }
            const std::string& chosen = resolved->canonicalPath;
            auto empty = std::find_if(rows_.begin(), rows_.end(), [](const FolderPathRow& r) { return r.text.empty(); });
            // A blank row is used before a new one is added, so the number of rows grows only when
            // none is blank. The row takes over the finished look and is never pending, so
            // startPendingResolutions does not look into the folder again.
            if (empty != rows_.end()) {
                empty->text = chosen;
                empty->directory = resolved;
                empty->resolution = FolderPathRow::Resolution::resolved;
                empty->generation = nextGeneration_++;
            } else if (std::none_of(rows_.begin(), rows_.end(), [&](const FolderPathRow& r) { return r.text == chosen; })) {
                FolderPathRow row;
                row.id = nextRowID_++;
                row.text = chosen;
                row.directory = resolved;
                row.resolution = FolderPathRow::Resolution::resolved;
                row.generation = nextGeneration_++;
                rows_.push_back(std::move(row));
            } else {
                // The folder already has a row, so nothing has changed and no signal is sent.
                return;
            }
            changed();
        });
}

void AddSecretPresenter::dismissFolderImportError() {
    if (!folderImportError_) return;
    folderImportError_.reset();
    changed();
}

// The policy the sheet stands for now, or nothing while it cannot be formed. Under global
// availability the rows are ignored; otherwise one row that is blank, pending or refused is enough
// to give nothing.
std::optional<SecretAccessPolicy> AddSecretPresenter::requestedAccessPolicy() const {
    if (availability_ == Availability::global) return SecretAccessPolicy::global();
    std::vector<ScopedDirectory> directories;
    for (const FolderPathRow& row : rows_) {
        if (row.resolution != FolderPathRow::Resolution::resolved) return std::nullopt;
        directories.push_back(*row.directory);
    }
    // The policy type refuses some lists of folders by throwing. That becomes no policy here, so
    // canSave turns false instead of the error reaching the view.
    try {
        return SecretAccessPolicy::exactDirectories(SecretAccessPolicy::canonicalDirectories(std::move(directories)));
    } catch (const HushwardenError&) {
        return std::nullopt;
    }
}

std::optional<std::string> AddSecretPresenter::savedNote() const { return SecretNotePolicy::normalizedNote(note_); }

// The date stays in expirationDate_ while expiration is off and comes back when it is switched on
// again.
std::optional<Date> AddSecretPresenter::requestedExpiration() const {
    return hasExpiration_ ? std::optional<Date>(expirationDate_) : std::nullopt;
}

// False here does not mean that the name may be used: an invalid name or a missing policy also
// gives false, and canSave refuses those by itself. The edited variable is left out, or it would
// conflict with its own record.
bool AddSecretPresenter::hasActiveNameConflict() const {
    if (!EnvironmentVariableName::isValid(name_) || !requestedAccessPolicy()) return false;
    std::optional<Uuid> excluding;
    if (secret_) excluding = secret_->id;
    return SecretScopeConflictPolicy::hasActiveConflict(name_, true, excluding, model_.secrets());
}

// The edited variable is skipped, so its own name does not count as taken when the advisor looks
// for a recommendation.
std::vector<std::string> AddSecretPresenter::namesActiveElsewhere() const {
    std::vector<std::string> names;
    for (const SecretMetadata& record : model_.secrets()) {
        if (record.isActive && !(secret_ && record.id == secret_->id)) names.push_back(record.name);
    }
    return names;
}

bool AddSecretPresenter::hasEditChanges() const {
    if (!secret_) return false;
    const std::optional<SecretAccessPolicy> policy = requestedAccessPolicy();
    if (!policy) return false;
    // Any typed value counts as a change, since the stored value is not compared with it. The note
    // is compared in its normalized form, so an edit that normalizes away does not count.
    if (!value_.empty()) return true;
    if (savedNote() != secret_->note) return true;
    if (!(*policy == secret_->accessPolicy)) return true;
    return requestedExpiration() != secret_->expiresAt;
}

// A date equal to the present moment already counts as past.
bool AddSecretPresenter::expirationIsInPast() const { return !(expirationDate_ > environment_.now()); }

// The one gate for requestSave. Adding needs a value, while editing needs some difference from the
// stored variable, with the value left blank if it is to stay as it is.
bool AddSecretPresenter::canSave() const {
    if (!EnvironmentVariableName::isValid(name_) || isSaving_) return false;
    if (!requestedAccessPolicy()) return false;
    const std::optional<std::string> note = savedNote();
    // The view points into the local note, which has to live until isValid returns; a view of a
    // temporary savedNote() would dangle.
    if (!SecretNotePolicy::isValid(note ? std::optional<std::string_view>(*note) : std::nullopt)) return false;
    // This holds for an unchanged date as well: an expired variable can be saved only with a later
    // date or with expiration switched off.
    if (hasExpiration_ && expirationIsInPast()) return false;
    if (hasActiveNameConflict()) return false;
    return isEditing() ? hasEditChanges() : !value_.empty();
}

bool AddSecretPresenter::needsUnusualNameConfirmation() const {
    return !isEditing() && !hasConfirmedUnusualName_ &&
           EnvironmentVariableNameAdvisor::guidance(name_).kind == EnvironmentVariableNameGuidance::Kind::unusual;
}

// True when the variable would reach places it does not reach now. With unrelated folders A, B and
// C, going from A and B to A alone asks nothing, while going from A to A and C does. A variable
// that is already global cannot be widened.
bool AddSecretPresenter::needsBroadeningConfirmation() const {
    if (!secret_ || secret_->accessPolicy.isGlobal()) return false;
    const std::optional<SecretAccessPolicy> policy = requestedAccessPolicy();
    if (!policy) return false;
    if (policy->isGlobal()) return true;
    const std::vector<ScopedDirectory>& stored = secret_->accessPolicy.directories();
    return std::any_of(policy->directories().begin(), policy->directories().end(), [&](const ScopedDirectory& wanted) {
        return std::none_of(stored.begin(), stored.end(),
                            [&](const ScopedDirectory& s) { return choosesAgain(s, wanted); });
    });
}

bool AddSecretPresenter::pathResolutionsPending() const {
    return std::any_of(rows_.begin(), rows_.end(),
                       [](const FolderPathRow& r) { return r.resolution == FolderPathRow::Resolution::pending; });
}

NameGuidanceRow AddSecretPresenter::nameGuidance() const {
    NameGuidanceRow row;
    if (isEditing() || name_.empty()) return row;
    const std::vector<std::string> taken = namesActiveElsewhere();
    const EnvironmentVariableNameGuidance guidance = EnvironmentVariableNameAdvisor::guidance(name_, taken);
    switch (guidance.kind) {
    // A conventional name needs no row, so the blank one is returned without a recommendation.
    case EnvironmentVariableNameGuidance::Kind::conventional: return row;
    case EnvironmentVariableNameGuidance::Kind::unusual:
        row.tone = NameGuidanceRow::Tone::unusual;
        row.text = translate("hushwarden::AddSecretView",
                             "This spelling works, but uppercase names with underscores are the usual shell convention.");
        break;
    case EnvironmentVariableNameGuidance::Kind::invalid:
        row.tone = NameGuidanceRow::Tone::invalid;
        // Syntax is checked first, so the names that get past this are well formed but reserved.
        // The example declared in the next condition is also in scope in the last branch, which
        // uses it for names with the reservation ours, where no reason is given.
        if (!EnvironmentVariableName::matchesSyntax(name_)) {
            row.text = translate("hushwarden::AddSecretView",
                                 "This cannot be exported as a normal zsh variable. Begin with a letter or underscore, "
                                 "then use only letters, numbers, or underscores.");
        } else if (const std::optional<std::string> example = nameRenameExample(name_, taken);
                   ZshParameterNamePolicy::reservation(name_) != NameReservation::ours) {
            // What zsh does with it, so that a name a project uses is not taken for a mistake;
            // and a name that works, as the import and the command-line tool offer one.
            const std::string reason = nameRefusalReasonText(name_, modelSentence);
            row.text = example ? fill(QCoreApplication::translate("hushwarden::AddSecretView",
                                                                  "This name is reserved by zsh or Hushwarden: %1. "
                                                                  "Choose a different name, for example %2."),
                                      reason, *example)
                               : fill(QCoreApplication::translate("hushwarden::AddSecretView",
                                                                  "This name is reserved by zsh or Hushwarden: %1. "
                                                                  "Choose a different name."),
                                      reason);
        } else {
            row.text = example ? fill(QCoreApplication::translate("hushwarden::AddSecretView",
                                                                  "This name is reserved by zsh or Hushwarden. "
                                                                  "Choose a different name, for example %1."),
                                      *example)
                               : translate("hushwarden::AddSecretView",
                                           "This name is reserved by zsh or Hushwarden. Choose a different name.");
        }
        break;
    }
    row.recommendedName = guidance.recommendedName;
    return row;
}

std::string AddSecretPresenter::titleText() const {
    return isEditing() ? translate("hushwarden::AddSecretView", "Edit environment variable")
                       : translate("hushwarden::AddSecretView", "Add environment variable");
}

std::string AddSecretPresenter::valueLabel() const {
    if (developmentPreviewAddition_) return translate("hushwarden::AddSecretView", "Preview value");
    return isEditing() ? translate("hushwarden::AddSecretView", "Replacement secret value (optional)")
                       : translate("hushwarden::AddSecretView", "Secret value");
}

// Only availability is looked at, so the text fits only while needsBroadeningConfirmation is true.
std::string AddSecretPresenter::broadeningMessage() const {
    return availability_ == Availability::global
               ? translate("hushwarden::AddSecretView",
                           "This makes the variable available to every approved top-level local shell.")
               : translate("hushwarden::AddSecretView",
                           "This adds one or more exact folders that may request the variable.");
}

// Nothing when the name is not unusual or the advisor has no other spelling to offer, so there is
// no button without a name on it.
std::optional<std::string> AddSecretPresenter::unusualNameUseButton() const {
    const EnvironmentVariableNameGuidance guidance =
        EnvironmentVariableNameAdvisor::guidance(name_, namesActiveElsewhere());
    if (guidance.kind != EnvironmentVariableNameGuidance::Kind::unusual || !guidance.recommendedName) return std::nullopt;
    return fill(QCoreApplication::translate("hushwarden::AddSecretView", "Use %1"), *guidance.recommendedName);
}

std::string AddSecretPresenter::unusualNameKeepButton() const {
    return fill(QCoreApplication::translate("hushwarden::AddSecretView", "Keep %1"), name_);
}

std::string AddSecretPresenter::folderLimitCaption() const {
    const int limit = static_cast<int>(maximumFolderRows);
    return folderLimitReached()
               ? translate("hushwarden::AddSecretView", "Maximum reached: a variable can use at most %n exact folders.",
                           nullptr, limit)
               : translate("hushwarden::AddSecretView", "Add up to %n exact folders.", nullptr, limit);
}

// At most one question is put at a time, the one about the name first; confirmUnusualName then
// goes on to the one about folders. With nothing to ask, save emits the change itself.
void AddSecretPresenter::requestSave() {
    if (!canSave()) return;
    if (needsUnusualNameConfirmation()) {
        showingUnusualName_ = true;
    } else if (needsBroadeningConfirmation()) {
        showingBroadening_ = true;
    } else {
        save();
        return;
    }
    changed();
}

void AddSecretPresenter::confirmUnusualName() {
    showingUnusualName_ = false;
    hasConfirmedUnusualName_ = true;
    if (needsBroadeningConfirmation()) {
        showingBroadening_ = true;
        changed();
    } else {
        save();
    }
}

void AddSecretPresenter::cancelUnusualName() {
    showingUnusualName_ = false;
    changed();
}

// Goes back to the form with the new name and does not save, so the person can check it first. The
// new name has to pass the checks of requestSave like a typed one.
void AddSecretPresenter::useRecommendedName(const std::string& recommendation) {
    showingUnusualName_ = false;
    if (isEditing()) return;
    name_ = recommendation;
    hasConfirmedUnusualName_ = false;
    changed();
}

void AddSecretPresenter::cancelBroadening() {
    showingBroadening_ = false;
    changed();
}

// Asks no questions and does not call canSave, so callers have to go through requestSave or a
// confirmation first.
void AddSecretPresenter::save() {
    std::optional<SecretAccessPolicy> policy = requestedAccessPolicy();
    // Checked again because a row may have changed while a question was open. The signal lets the
    // view catch up although nothing is saved.
    if (!policy || isSaving_) {
        changed();
        return;
    }
    // Settled now and passed on with the policy, so finishSave works with what was sent to the
    // model even if the rows change in the meantime.
    const bool offersFolderSetup = !isEditing() && !policy->isGlobal() && !developmentPreviewAddition_;
    isSaving_ = true;
    changed();

    // The model may answer after the sheet is gone; the guarded pointer is then null and the
    // answer is ignored.
    QPointer<AddSecretPresenter> self(this);
    auto done = [self, policy, offersFolderSetup](bool saved) {
        if (self) self->finishSave(saved, policy, offersFolderSetup);
    };
    if (secret_) {
        VariableEditorModel::ReplaceRequest request;
        request.edited = *secret_;
        // With nothing typed the request carries no value. Otherwise a copy goes out and value_
        // keeps its content, so that a failed save can be tried again without typing it once more.
        if (!value_.empty()) request.value = value_.copy();
        request.note = savedNote();
        request.accessPolicy = *policy;
        request.expiresAt = requestedExpiration();
        model_.replaceSecret(std::move(request), std::move(done));
    } else {
        VariableEditorModel::AddRequest request;
        request.name = name_;
        request.value = value_.copy();
        request.note = savedNote();
        request.accessPolicy = *policy;
        request.expiresAt = requestedExpiration();
        model_.addSecret(std::move(request), std::move(done));
    }
}

// A failed save only ends the saving state and leaves the fields as they were. After a good one
// the value is cleared first, whichever way the sheet goes on.
void AddSecretPresenter::finishSave(bool saved, std::optional<SecretAccessPolicy> policy, bool offersFolderSetup) {
    if (!saved) {
        isSaving_ = false;
        changed();
        return;
    }
    value_.clear();
    if (!offersFolderSetup || !policy || policy->directories().empty()) {
        isSaving_ = false;
        changed();
        emit dismissRequested();
        return;
    }
    // isSaving_ stays true while the folders are looked into, so canSave refuses and the variable
    // just added cannot be added a second time.
    changed();
    background_.run<std::vector<SelectorAssistanceItem>>(
        pool(),
        [name = name_, directories = policy->directories()] { return SelectorFolderWork::inspect(name, directories); },
        [this](std::vector<SelectorAssistanceItem> items) {
            isSaving_ = false;
            // With no setup to offer the sheet is dismissed as after a plain save. Otherwise the
            // items are stored before the signals, so that a receiver finds them in place.
            if (!SelectorFolderWork::offersSetup(items)) {
                changed();
                emit dismissRequested();
                return;
            }
            selectorAssistance_ = std::move(items);
            changed();
            emit selectorAssistanceStarted();
        });
}

}  // namespace hushwarden
