/*
 * Finds out whether each chosen folder's selector file can be given a variable name, writes it
 * where that is possible, and words the outcome for a setup panel. inspect() makes one item per
 * folder, and a Ready item carries the proposal that a later apply() uses up. The item's state
 * then decides its label, icon, tint and repair command, while the panel's headings and summary
 * come from counts over the list. To check again, refusedDirectories() picks the folders to
 * inspect and merge() puts the new results back in place.
 */
#include "app/editor/SelectorAssistance.h"

#include <algorithm>
#include <map>

#include "app/translations/Translate.h"
#include "app/folders/SelectorEditorWork.h"
#include "core/ipc/FolderWorker.h"
#include "core/ipc/SelectorFile.h"
#include "core/model/Unicode.h"

namespace hushwarden {

namespace {

// Joins several lambdas into one visitor for std::visit. Because no generic fallback is passed,
// adding a state without a lambda for it stops the build at each visit.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Lets Overloaded{...} work out its base types from the lambdas in the braces.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

using Item = SelectorAssistanceItem;

// These are the two issues repairCommand() has a command for. The list and that method must change
// together, or an item could say "Fix permissions" and offer no way to do it.
bool isPermissionIssue(SelectorAssistanceIssue issue) noexcept {
    return issue == SelectorAssistanceIssue::unsafeDirectoryPermissions ||
           issue == SelectorAssistanceIssue::unsafeSelectorPermissions;
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points at a new
// issue here. An unknown issue, or a value outside the enumeration, gets the general sentence at
// the end.
std::string message(SelectorAssistanceIssue issue) {
    switch (issue) {
    case SelectorAssistanceIssue::unsafeDirectory:
        return translate("hushwarden::FolderSetupPanel",
                         "Hushwarden will not edit this folder because its identity, ownership, or access controls "
                         "are unsafe for an automatic change.");
    case SelectorAssistanceIssue::unsafeDirectoryPermissions:
        return translate("hushwarden::FolderSetupPanel",
                         "Hushwarden will not edit this folder while group or other users can write to it, or while "
                         "you lack write and search access. Another user could replace the selector during setup. Fix "
                         "the permissions, then check again.");
    case SelectorAssistanceIssue::unsafeSelector:
        return translate("hushwarden::FolderSetupPanel",
                         "The existing .env.warden is malformed, linked, or otherwise unsafe. Review it manually.");
    case SelectorAssistanceIssue::unsafeSelectorPermissions:
        return translate("hushwarden::FolderSetupPanel",
                         "Hushwarden will not update this selector while group or other users can write to it. They "
                         "could change which authorized variable names your shell requests. Remove that write access, "
                         "then check again.");
    case SelectorAssistanceIssue::unsupportedSelectorMetadata:
        return translate("hushwarden::FolderSetupPanel",
                         "This selector has extended attributes or file flags that an atomic update would not "
                         "preserve. Review and update it manually.");
    case SelectorAssistanceIssue::changed:
        return translate("hushwarden::FolderSetupPanel",
                         "The folder or .env.warden changed while Hushwarden checked it. Review it, then try again.");
    case SelectorAssistanceIssue::capacityExceeded:
        return translate("hushwarden::FolderSetupPanel",
                         "This .env.warden has reached its safe name or file-size limit. Review it manually.");
    case SelectorAssistanceIssue::cleanupFailed:
        return translate("hushwarden::FolderSetupPanel",
                         "The project file may have changed, but final verification or cleanup could not be "
                         "completed. This folder cannot be relied on until you inspect it.");
    case SelectorAssistanceIssue::notResponding:
        return translate("hushwarden::FolderSetupPanel",
                         "This folder is not responding. A network share or drive there may have been disconnected. "
                         "Check again once it answers.");
    case SelectorAssistanceIssue::lookNotStarted:
        return translate("hushwarden::FolderSetupPanel",
                         "Hushwarden could not start a process to look into this folder. Close some programs, then "
                         "check again.");
    case SelectorAssistanceIssue::tooManyLooksWaiting:
        return translate("hushwarden::FolderSetupPanel",
                         "Too many looks into folders on shares that stopped answering are still waiting, so this "
                         "folder was not looked into. Check again once they end.");
    case SelectorAssistanceIssue::lookBroken:
        return translate("hushwarden::FolderSetupPanel",
                         "The process that looked into this folder ended without a usable answer, so its "
                         ".env.warden may or may not list the name. Check it, then check again.");
    case SelectorAssistanceIssue::unknown: break;
    }
    return translate("hushwarden::FolderSetupPanel",
                     "Hushwarden could not verify a safe automatic change. Review the file manually.");
}

// Carries the editor's error codes over one to one. The return after the switch answers for a
// number outside the enumeration, which matters if a code was read from another process's reply.
SelectorAssistanceIssue issueFor(WardenSelectorEditorError::Code code) noexcept {
    using Code = WardenSelectorEditorError::Code;
    switch (code) {
    case Code::unsafeDirectory: return SelectorAssistanceIssue::unsafeDirectory;
    case Code::unsafeDirectoryPermissions: return SelectorAssistanceIssue::unsafeDirectoryPermissions;
    case Code::unsafeSelector: return SelectorAssistanceIssue::unsafeSelector;
    case Code::unsafeSelectorPermissions: return SelectorAssistanceIssue::unsafeSelectorPermissions;
    case Code::unsupportedSelectorMetadata: return SelectorAssistanceIssue::unsupportedSelectorMetadata;
    case Code::changed: return SelectorAssistanceIssue::changed;
    case Code::capacityExceeded: return SelectorAssistanceIssue::capacityExceeded;
    case Code::cleanupFailed: return SelectorAssistanceIssue::cleanupFailed;
    }
    return SelectorAssistanceIssue::unknown;
}

// Settled, needing attention and Ready divide the six states with no overlap. symbol(), tint() and
// counts() depend on that, so a new state has to join one of these groups.
bool Item::isSettled() const noexcept {
    return std::holds_alternative<AlreadyPresent>(state) || std::holds_alternative<Created>(state) ||
           std::holds_alternative<Updated>(state);
}

bool Item::needsAttention() const noexcept {
    return std::holds_alternative<Refused>(state) || std::holds_alternative<NeedsReview>(state);
}

// A refusal that a permission change can cure gets its own label, and other refusals share a
// general one. NeedsReview is worded apart because there the file may already have been written.
std::string Item::statusLabel() const {
    return std::visit(
        Overloaded{
            [](const Ready& r) {
                return r.action == WardenSelectorEditor::ProposedAction::create
                           ? translate("hushwarden::FolderSetupPanel", "Will create")
                           : translate("hushwarden::FolderSetupPanel", "Will add name");
            },
            [](const Refused& r) {
                return isPermissionIssue(r.issue) ? translate("hushwarden::FolderSetupPanel", "Fix permissions")
                                                  : translate("hushwarden::FolderSetupPanel", "Review needed");
            },
            [](const NeedsReview&) { return translate("hushwarden::FolderSetupPanel", "Check file"); },
            [](const AlreadyPresent&) { return translate("hushwarden::FolderSetupPanel", "Already listed"); },
            [](const Created&) { return translate("hushwarden::FolderSetupPanel", "Created"); },
            [](const Updated&) { return translate("hushwarden::FolderSetupPanel", "Updated"); },
        },
        state);
}

// For the two failing states the text depends on the issue alone, so the same issue reads the same
// whether the item is Refused or NeedsReview.
std::string Item::detail() const {
    return std::visit(
        Overloaded{
            [](const Ready& r) {
                return r.action == WardenSelectorEditor::ProposedAction::create
                           ? translate("hushwarden::FolderSetupPanel",
                                       "No .env.warden exists. Hushwarden can create an owner-only file containing "
                                       "variable names only.")
                           : translate("hushwarden::FolderSetupPanel",
                                       "The existing .env.warden is valid. Hushwarden will add this name without "
                                       "replacing existing names and will preserve its permissions.");
            },
            [](const Refused& r) { return message(r.issue); },
            [](const NeedsReview& r) { return message(r.issue); },
            [](const AlreadyPresent&) {
                return translate("hushwarden::FolderSetupPanel",
                                 "This variable name is already present; no change was made.");
            },
            [](const Created&) {
                return translate("hushwarden::FolderSetupPanel", ".env.warden was created with owner-only permissions.");
            },
            [](const Updated&) {
                return translate("hushwarden::FolderSetupPanel", "The variable name was added to .env.warden.");
            },
        },
        state);
}

const char* Item::symbol() const noexcept {
    if (needsAttention()) return "exclamationmark.triangle.fill";
    if (isSettled()) return "checkmark.circle.fill";
    // Reached only for Ready, since the two tests above take the other five states. A new state
    // left out of both would make std::get throw, and in a noexcept function that ends the
    // program.
    return std::get<Ready>(state).action == WardenSelectorEditor::ProposedAction::create ? "doc.badge.plus" : "pencil";
}

SelectorTint Item::tint() const noexcept {
    if (needsAttention()) return SelectorTint::warning;
    if (isSettled()) return SelectorTint::success;
    return SelectorTint::accent;
}

// Builds a command for the person to run; nothing is run here. There is a result only when the
// issue is one of the two about permissions and the path can be shown faithfully on one line.
std::optional<std::string> Item::repairCommand() const {
    // A state is one alternative at a time, so at most one of the two lookups below sets this.
    std::optional<SelectorAssistanceIssue> issue;
    if (const auto* refused = std::get_if<Refused>(&state)) issue = refused->issue;
    if (const auto* review = std::get_if<NeedsReview>(&state)) issue = review->issue;
    if (!issue) return std::nullopt;

    std::string prefix;
    std::string target;
    if (*issue == SelectorAssistanceIssue::unsafeDirectoryPermissions) {
        // Gives the owner write and search access and takes write access from group and others:
        // mode 0577 becomes 0755. Read access is left as it was.
        prefix = "/bin/chmod u+wx,go-w ";
        target = directory.canonicalPath;
    } else if (*issue == SelectorAssistanceIssue::unsafeSelectorPermissions) {
        // Touches nothing but write access for group and others, so 0664 becomes 0644.
        prefix = "/bin/chmod go-w ";
        target = directory.canonicalPath;
        // Avoids a double slash when the folder is the root: "/" gets no second one, while
        // "/srv/app" becomes "/srv/app/" before the file name is added.
        if (target.empty() || target.back() != '/') target += '/';
        target += SelectorFile::name;
    } else {
        return std::nullopt;
    }
    // Tested on the raw path, before quoting. Quotes keep the shell from interpreting a line break
    // or an invisible format character, but the command shown would still not look like the
    // command that runs.
    if (containsUnsafeCommandCharacter(target)) return std::nullopt;
    return prefix + shellSingleQuoted(target);
}

// Makes one shell word out of any text without a zero byte. An empty string becomes '' and still
// counts as an argument.
std::string shellSingleQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // is added and a new quote is opened: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

// Walks the text by scalar, not by byte, so that multi-byte format characters are recognised.
// Malformed UTF-8 counts as unsafe and returns before its length is used; an empty string passes.
bool containsUnsafeCommandCharacter(const std::string& text) {
    for (std::size_t offset = 0; offset < text.size();) {
        const unicode::DecodedScalar decoded = unicode::decodeScalar(text, offset);
        if (!decoded.valid || unicode::isControlOrFormat(decoded.scalar)) return true;
        offset += decoded.length;
    }
    return false;
}

namespace SelectorAssistanceText {

// Puts each item in exactly one of toCreate, toUpdate, settled and attention, so ready + settled +
// attention equals total. refused is a part of attention, not a further group: one Refused and one
// NeedsReview item give attention 2 and refused 1.
SelectorAssistanceCounts counts(const std::vector<Item>& items) {
    SelectorAssistanceCounts c;
    c.total = items.size();
    for (const Item& item : items) {
        if (const auto* ready = std::get_if<Item::Ready>(&item.state)) {
            (ready->action == WardenSelectorEditor::ProposedAction::create ? c.toCreate : c.toUpdate) += 1;
        } else if (item.isSettled()) {
            c.settled += 1;
        } else {
            c.attention += 1;
            if (item.isRefused()) c.refused += 1;
        }
    }
    c.ready = c.toCreate + c.toUpdate;
    return c;
}

// The first three tests deal with lists that have nothing ready, so the questions after them
// always concern work still to be done. Two settled folders and one refused give "partially
// complete". An empty list reads as a review.
std::string title(const std::vector<Item>& items) {
    const SelectorAssistanceCounts c = counts(items);
    if (c.ready == 0 && c.settled == 0) return translate("hushwarden::FolderSetupPanel", "Review folder setup");
    if (c.ready == 0 && c.attention == 0) return translate("hushwarden::FolderSetupPanel", "Folder setup complete");
    if (c.ready == 0) return translate("hushwarden::FolderSetupPanel", "Folder setup partially complete");
    if (c.toCreate > 0 && c.toUpdate > 0) {
        return translate("hushwarden::FolderSetupPanel", "Create and update .env.warden files?");
    }
    if (c.toCreate == 1) return translate("hushwarden::FolderSetupPanel", "Create .env.warden?");
    if (c.toCreate >= 2) return translate("hushwarden::FolderSetupPanel", "Create .env.warden files?");
    if (c.toUpdate == 1) return translate("hushwarden::FolderSetupPanel", "Update .env.warden?");
    // Left for two or more updates: something is ready and nothing is to be created.
    return translate("hushwarden::FolderSetupPanel", "Update .env.warden files?");
}

// One folder needing attention outweighs any number that are ready or done. An empty list passes
// all three tests and gets the last symbol.
const char* headingSymbol(const std::vector<Item>& items) {
    const SelectorAssistanceCounts c = counts(items);
    if (c.attention > 0) return "exclamationmark.triangle.fill";
    if (c.ready == 0 && c.settled > 0) return "checkmark.circle.fill";
    if (c.toUpdate > 0) return "pencil.circle.fill";
    return "doc.badge.plus";
}

// Tests attention and completion in the same order as headingSymbol(), so the warning and success
// colours match their icons. Change the two together.
SelectorTint headingTint(const std::vector<Item>& items) {
    const SelectorAssistanceCounts c = counts(items);
    if (c.attention > 0) return SelectorTint::warning;
    if (c.ready == 0 && c.settled > 0) return SelectorTint::success;
    return SelectorTint::accent;
}

// The counts as plain ints: lupdate reads no template argument list inside a call.
std::string summary(const std::vector<Item>& items) {
    const SelectorAssistanceCounts c = counts(items);
    const int total = static_cast<int>(c.total);
    // Has to come first: the later branches for ready folders say that all of them can be set up,
    // which holds only once attention is known to be 0. With 2 ready, 1 settled and 2 needing
    // attention, the text says 3 of 5 folders are ready and 2 need review.
    if (c.ready > 0 && c.attention > 0) {
        return fill(QCoreApplication::translate("hushwarden::FolderSetupPanel",
                                                "%1 of %n selected folders are ready or can be set up now; %2 need "
                                                "review. The variable is already saved.",
                                                nullptr, total),
                    c.settled + c.ready, c.attention);
    }
    // A single folder gets its own wording. The test on total keeps it from being used when one
    // ready folder stands beside others already settled.
    if (c.total == 1 && c.ready == 1) {
        return translate("hushwarden::FolderSetupPanel",
                         "The variable is saved. Hushwarden can set up this folder now so it can request the variable.");
    }
    if (c.ready > 0) {
        return translate("hushwarden::FolderSetupPanel",
                         "The variable is saved. Hushwarden can set up all selected folders now so they can request "
                         "the variable.");
    }
    if (c.attention == 0 && c.settled > 0) {
        return translate("hushwarden::FolderSetupPanel",
                         "The variable is saved and all selected folders are ready. Only its name was written; the "
                         "protected value was not.");
    }
    // Nothing is ready by now and at least one folder needs attention, so this is the mixed
    // result: 3 settled of 5 reads "3 of 5".
    if (c.settled > 0) {
        return fill(QCoreApplication::translate("hushwarden::FolderSetupPanel",
                                                "Ready folders: %1 of %n. The variable remains saved; folders needing "
                                                "attention cannot request it yet. The protected value was not written "
                                                "to any folder.",
                                                nullptr, total),
                    c.settled);
    }
    // Remains when no folder is ready or settled, which includes an empty list.
    return translate("hushwarden::FolderSetupPanel",
                     "The variable remains saved, but no selected folder is ready. Fix the issues below and check "
                     "again. The protected value was not written.");
}

// Names what the button will do with the ready folders alone. Settled and failing ones do not
// count, so with nothing ready it reads "Done" even if problems remain.
std::string applyTitle(const std::vector<Item>& items) {
    const SelectorAssistanceCounts c = counts(items);
    const int ready = static_cast<int>(c.ready);
    if (ready >= 2) return translate("hushwarden::FolderSetupPanel", "Set Up %n Folders", nullptr, ready);
    if (ready == 1) {
        // With exactly one folder ready, toUpdate and toCreate add up to 1, so testing one of them
        // settles which it is.
        return c.toUpdate == 1 ? translate("hushwarden::FolderSetupPanel", "Add Name")
                               : translate("hushwarden::FolderSetupPanel", "Create .env.warden");
    }
    return translate("hushwarden::FolderSetupPanel", "Done");
}

std::string nameNotice() {
    return translate("hushwarden::FolderSetupPanel",
                     "Only the variable name is written to .env.warden. The protected value is never written to the "
                     "project folder.");
}

std::string notNowHint() {
    return translate("hushwarden::FolderSetupPanel",
                     "Keeps the saved variable without changing project files. Folders not ready cannot request it "
                     "yet.");
}

// A row with a repair command is taller, 126 against 74. One plain row is raised to 78, two plain
// rows and one with a command take 274, and five plain rows are cut from 370 to 320.
int listHeight(const std::vector<Item>& items) {
    int height = 0;
    for (const Item& item : items) height += item.repairCommand() ? 126 : 74;
    return std::clamp(height, 78, 320);
}

// Allows 250 for what surrounds the list. A list of 78 gives 328 and is raised to 460, while one
// of 274 gives 524.
int panelHeight(const std::vector<Item>& items) { return std::min(640, std::max(460, listHeight(items) + 250)); }

}  // namespace SelectorAssistanceText

namespace SelectorFolderWork {

namespace {

// Why a look or a write came to nothing the panel can offer: unknown for an outcome that
// says no more.
SelectorAssistanceIssue lookIssue(const SelectorEditorWork::Answer& answer) noexcept {
    // inspect() also comes here with done when the answer holds no proposal; with nothing to
    // apply, that folder is refused as unknown instead of being shown as ready.
    switch (answer.outcome) {
    case SelectorEditorWork::Outcome::refused: return issueFor(answer.code);
    case SelectorEditorWork::Outcome::notAnswering: return SelectorAssistanceIssue::notResponding;
    case SelectorEditorWork::Outcome::lookNotStarted: return SelectorAssistanceIssue::lookNotStarted;
    case SelectorEditorWork::Outcome::tooManyLooksWaiting: return SelectorAssistanceIssue::tooManyLooksWaiting;
    case SelectorEditorWork::Outcome::lookBroken: return SelectorAssistanceIssue::lookBroken;
    case SelectorEditorWork::Outcome::done:
    case SelectorEditorWork::Outcome::nothingToDo:
    case SelectorEditorWork::Outcome::failed: break;
    }
    return SelectorAssistanceIssue::unknown;
}

// What one folder's look came to, as an item's state.
Item::State refusedState(const SelectorEditorWork::Answer& answer) { return Item::Refused{lookIssue(answer)}; }

}  // namespace

// Asks about each folder and gives back one item per directory in the same order. Answers and
// directories are paired by index alone, so both branches must keep that order. Nothing is written
// here; a possible change is kept in the item as a proposal.
std::vector<Item> inspect(const std::string& name, const std::vector<ScopedDirectory>& directories) {
    std::vector<SelectorEditorWork::Answer> answers(directories.size());
    if (!FolderWorkers::looksHere()) {
        // Side by side, each in a folder worker: a folder that does not answer holds up the
        // others for its bound at most.
        std::vector<std::vector<unsigned char>> requests;
        std::vector<std::string> folders;
        for (const ScopedDirectory& directory : directories) {
            // The request holds the folder and the variable's name, not its value, so copying it
            // into an ordinary vector exposes no secret.
            const SecretBytes request = SelectorEditorWork::proposalRequest(directory, {name});
            requests.emplace_back(request.expose().begin(), request.expose().end());
            folders.push_back(directory.canonicalPath);
        }
        // Relies on one reply per request, in request order, since reply i is stored as the answer
        // for directory i.
        const std::vector<FolderWorkerClient::Answer> replies =
            FolderWorkers::askEach(requests, folders, FolderWorkers::answerBound, FolderWorkers::sideBySide);
        for (std::size_t i = 0; i < replies.size(); ++i) answers[i] = SelectorEditorWork::proposalReply(replies[i]);
    } else {
        // Here the folders are looked at one after another, so a slow one delays those behind it.
        for (std::size_t i = 0; i < directories.size(); ++i) {
            answers[i] = SelectorEditorWork::proposal(directories[i], {name}, FolderWorkers::answerBound);
        }
    }
    std::vector<Item> items;
    items.reserve(directories.size());
    for (std::size_t i = 0; i < directories.size(); ++i) {
        Item item;
        item.directory = directories[i];
        if (answers[i].outcome == SelectorEditorWork::Outcome::done && answers[i].proposal) {
            // The action is read before the proposal is moved away on the next line; swapping the
            // two would read from a moved-from proposal.
            item.state = Item::Ready{answers[i].proposal->action};
            item.proposal = std::move(answers[i].proposal);
        } else if (answers[i].outcome == SelectorEditorWork::Outcome::nothingToDo) {
            item.state = Item::AlreadyPresent{};
        } else {
            item.state = refusedState(answers[i]);
        }
        items.push_back(std::move(item));
    }
    return items;
}

// A refused folder counts as well, since its problem has to be shown. The answer is false only if
// every folder already lists the name or the list is empty.
bool offersSetup(const std::vector<Item>& items) {
    return std::any_of(items.begin(), items.end(),
                       [](const Item& item) { return !std::holds_alternative<Item::AlreadyPresent>(item.state); });
}

namespace {

// Each ready item's proposal written by `write`, which says how the item then stands; an item
// whose proposal is gone is one whose folder changed.
template <class Write>
std::vector<Item> applyEach(std::vector<Item> items, const Write& write) {
    // Works on its own copy of the list and leaves items that are not Ready as they are, so
    // applying the result again does not repeat a write that was made.
    for (Item& item : items) {
        if (!item.isReady()) continue;
        // Takes the proposal out before writing, so that it is used once at most. Moving from an
        // optional leaves it holding an emptied value, which is why the reset follows.
        std::optional<WardenSelectorEditor::Proposal> proposal = std::move(item.proposal);
        item.proposal.reset();
        if (!proposal) {
            item.state = Item::Refused{SelectorAssistanceIssue::changed};
            continue;
        }
        write(*proposal, item);
    }
    return items;
}

// A write that was made, or found nothing to do.
void written(Item& item, std::optional<WardenSelectorEditor::ProposedAction> done) {
    // No action means the editor found the name already there, for example because it was added
    // between the check and the write.
    if (!done) {
        item.state = Item::AlreadyPresent{};
    } else if (*done == WardenSelectorEditor::ProposedAction::create) {
        item.state = Item::Created{};
    } else {
        item.state = Item::Updated{};
    }
}

// A write refused: one whose clean-up failed left something for the person to look at.
void refused(Item& item, SelectorAssistanceIssue issue) {
    if (issue == SelectorAssistanceIssue::cleanupFailed) {
        item.state = Item::NeedsReview{issue};
    } else {
        // Only a Refused item is picked up by refusedDirectories(), so this choice also decides
        // which folders are asked about again.
        item.state = Item::Refused{issue};
    }
}

}  // namespace

// Sends each proposal through the bounded folder work and reads the result from the outcome, not
// from an exception. What matters in sorting failures is whether the file could have been touched:
// if so the item becomes NeedsReview, otherwise Refused.
std::vector<Item> apply(std::vector<Item> items) {
    return applyEach(std::move(items), [](const WardenSelectorEditor::Proposal& proposal, Item& item) {
        const SelectorEditorWork::Answer done = SelectorEditorWork::apply(proposal, FolderWorkers::answerBound);
        switch (done.outcome) {
        case SelectorEditorWork::Outcome::done:
            // A completed write that does not say which action it took is shown as an update.
            // Passing the empty optional on would wrongly report that no change was made.
            written(item, done.action.value_or(WardenSelectorEditor::ProposedAction::update));
            break;
        case SelectorEditorWork::Outcome::nothingToDo: written(item, std::nullopt); break;
        case SelectorEditorWork::Outcome::refused: refused(item, issueFor(done.code)); break;
        // The write may have been made or not: the person looks.
        case SelectorEditorWork::Outcome::notAnswering:
        case SelectorEditorWork::Outcome::lookBroken: item.state = Item::NeedsReview{lookIssue(done)}; break;
        // Nothing was written: Check Again asks anew.
        case SelectorEditorWork::Outcome::lookNotStarted:
        case SelectorEditorWork::Outcome::tooManyLooksWaiting: item.state = Item::Refused{lookIssue(done)}; break;
        case SelectorEditorWork::Outcome::failed: item.state = Item::Refused{SelectorAssistanceIssue::unknown}; break;
        }
    });
}

// Calls the given editor directly, without the time limit of the overload above, and turns its
// exceptions into states.
std::vector<Item> apply(std::vector<Item> items, const WardenSelectorEditor& editor) {
    return applyEach(std::move(items), [&editor](const WardenSelectorEditor::Proposal& proposal, Item& item) {
        try {
            written(item, editor.apply(proposal));
        } catch (const WardenSelectorEditorError& error) {
            refused(item, issueFor(error.code()));
        } catch (...) {
            item.state = Item::Refused{SelectorAssistanceIssue::unknown};
        }
    });
}

// NeedsReview items are left out: their file may be half changed, and a fresh look could replace
// that warning with an ordinary state before anyone has inspected it.
std::vector<ScopedDirectory> refusedDirectories(const std::vector<Item>& items) {
    std::vector<ScopedDirectory> directories;
    for (const Item& item : items) {
        if (item.isRefused()) directories.push_back(item.directory);
    }
    return directories;
}

// Replaces items by path and keeps the order of the current list. If A is Ready and B Refused, and
// a new look finds B Ready, both can then be applied. Fresh items for paths not in the current
// list are dropped.
std::vector<Item> merge(std::vector<Item> current, const std::vector<Item>& fresh) {
    std::map<std::string, const Item*> byPath;
    // Stores pointers into fresh, which stays unchanged for the whole call. emplace keeps the
    // first item if a path appears twice.
    for (const Item& item : fresh) byPath.emplace(item.directory.canonicalPath, &item);
    for (Item& item : current) {
        // A Ready item still holds an unused proposal, so it is not overwritten even when fresh
        // has the same path.
        if (item.isReady()) continue;
        const auto found = byPath.find(item.directory.canonicalPath);
        // Copies the whole item, its proposal included, so a folder that has become Ready can be
        // applied at once.
        if (found != byPath.end()) item = *found->second;
    }
    return current;
}

}  // namespace SelectorFolderWork

}  // namespace hushwarden
