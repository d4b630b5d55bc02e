#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/ChosenFolders.h"
#include "core/model/Unicode.h"
#include "core/model/VariableRecords.h"

// The rules that shape the variable list before it is drawn: the search filter, the
// grouping into sections and the order of the rows. No widgets and no Qt: the input is
// the published list, the search text and the two preferences; the output is sections.
namespace hushwarden {

enum class VariableGrouping { directory, name, none };
enum class VariableSorting { name, dateAdded };
// Whether shells receive a variable: an inactive one never; an active folder variable only in a
// folder whose .env.warden lists its name, so one that none of its folders lists is received
// nowhere. The window's Status and the tool's STATUS say the same.
using ReleaseState = ChosenFolders::ReleaseState;

namespace VariableListTexts {
std::string_view rawValue(VariableGrouping grouping);
std::string_view rawValue(VariableSorting sorting);
std::string_view title(VariableGrouping grouping);  // "Directory", "Name", "None"
std::string_view title(VariableSorting sorting);    // "Name", "Date Added"
// A stored raw value; anything else reads as the default (directory, name).
VariableGrouping groupingFromRaw(const std::optional<std::string>& raw);
VariableSorting sortingFromRaw(const std::optional<std::string>& raw);
inline constexpr VariableGrouping allGroupings[] = {VariableGrouping::directory, VariableGrouping::name,
                                                    VariableGrouping::none};
inline constexpr VariableSorting allSortings[] = {VariableSorting::name, VariableSorting::dateAdded};
}  // namespace VariableListTexts

// One section of the list, identified by `id` across redraws.
struct VariableGroup {
    std::string id;
    std::optional<std::string> title;        // absent only for the one group of grouping none
    std::optional<std::string> systemImage;  // likewise
    std::vector<SecretMetadata> secrets;     // in display order
};

// Where a variable is available, in one line: "Global", the one folder home-abbreviated,
// or "N exact folders".
std::string availabilitySummary(const SecretAccessPolicy& policy, std::string_view homeDirectory);
// The same with the current user's home folder, read on every call.
std::string availabilitySummary(const SecretAccessPolicy& policy);

// The search text with white space and line breaks trimmed from both ends.
std::string trimmedSearchText(std::string_view text);

// A search key: the text decomposed, case-folded and stripped of combining marks, so that
// containment ignores letter case and diacritics.
std::u16string searchKey(std::string_view text);
// Whether `text` contains `needle` ignoring case and diacritics; an empty needle is
// contained everywhere.
bool localizedStandardContains(std::string_view text, std::string_view needle);

// The rules of one drawing: the home folder and the collation are fixed for its life.
class VariableListRules {
public:
    VariableListRules(std::string homeDirectory, const unicode::LocalizedCollator& collator)
        : home_(std::move(homeDirectory)), collator_(collator) {}

    [[nodiscard]] std::vector<SecretMetadata> filteredSecrets(const std::vector<SecretMetadata>& secrets,
                                                              std::string_view searchText) const;
    [[nodiscard]] std::vector<VariableGroup> variableGroups(const std::vector<SecretMetadata>& secrets,
                                                            std::string_view searchText, VariableGrouping grouping,
                                                            VariableSorting sorting) const;
    [[nodiscard]] bool sortsBefore(const SecretMetadata& a, const SecretMetadata& b, VariableSorting sorting) const;
    [[nodiscard]] bool directorySortsBefore(const ScopedDirectory& a, const ScopedDirectory& b) const;
    [[nodiscard]] const std::string& homeDirectory() const noexcept { return home_; }

private:
    std::string home_;
    const unicode::LocalizedCollator& collator_;
};

}  // namespace hushwarden
