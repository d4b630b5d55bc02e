/*
 * Turns the published variables into the sections that are drawn. The main path is variableGroups:
 * it filters by the search text, wraps each survivor in a Row with its texts prepared, sorts the
 * rows once, then deals them out in that order, so rows inside a section need no second sort. The
 * free functions supply the summaries, search keys and stored preference values used along the
 * way. Rows and buckets hold pointers into the filtered copy, which must stay unchanged until the
 * secrets are copied into the finished groups.
 */
#include "app/variables/VariableList.h"

#include <algorithm>
#include <unordered_map>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "app/translations/Translate.h"
#include "core/model/HushwardenPaths.h"

namespace hushwarden {

namespace VariableListTexts {

// groupingFromRaw compares against these strings, so after a change here a value stored in the old
// spelling reads as directory.
std::string_view rawValue(VariableGrouping grouping) {
    switch (grouping) {
        case VariableGrouping::directory: return "directory";
        case VariableGrouping::name: return "name";
        case VariableGrouping::none: return "none";
    }
    // Reached only by a value outside the three enumerators; it gives the same default as
    // groupingFromRaw.
    return "directory";
}

std::string_view rawValue(VariableSorting sorting) {
    return sorting == VariableSorting::dateAdded ? "dateAdded" : "name";
}

// In English; the page's menus show them translated under the list's context.
std::string_view title(VariableGrouping grouping) {
    switch (grouping) {
        case VariableGrouping::directory: return QT_TRANSLATE_NOOP("VariableList", "Directory");
        case VariableGrouping::name: return QT_TRANSLATE_NOOP("VariableList", "Name");
        case VariableGrouping::none: return QT_TRANSLATE_NOOP("VariableList", "None");
    }
    return "Directory";
}

std::string_view title(VariableSorting sorting) {
    return sorting == VariableSorting::dateAdded ? QT_TRANSLATE_NOOP("VariableList", "Date Added")
                                                 : QT_TRANSLATE_NOOP("VariableList", "Name");
}

VariableGrouping groupingFromRaw(const std::optional<std::string>& raw) {
    if (raw) {
        for (const auto grouping : allGroupings) {
            // The match is exact, so "Name" with a capital is not "name" and falls back to
            // directory.
            if (*raw == rawValue(grouping)) return grouping;
        }
    }
    return VariableGrouping::directory;
}

VariableSorting sortingFromRaw(const std::optional<std::string>& raw) {
    // Only dateAdded needs a test: an absent value, an unknown one and "name" itself all end at
    // name.
    if (raw && *raw == rawValue(VariableSorting::dateAdded)) return VariableSorting::dateAdded;
    return VariableSorting::name;
}

}  // namespace VariableListTexts

std::string availabilitySummary(const SecretAccessPolicy& policy, std::string_view homeDirectory) {
    if (policy.isGlobal()) return translate("VariableList", "Global");
    const auto& folders = policy.directories();
    if (folders.size() == 1) return UserPathPresentation::abbreviatedPath(folders.front().canonicalPath, homeDirectory);
    // Any folder count other than one ends here, so a policy that is neither global nor bound to a
    // folder is summarized with a count of 0.
    const int count = static_cast<int>(folders.size());
    return translate("VariableList", "%n exact folders", nullptr, count);
}

// VariableListRules uses the other overload with its own home_, so all paths of one drawing are
// abbreviated against the same folder.
std::string availabilitySummary(const SecretAccessPolicy& policy) {
    std::string home;
    try {
        home = HushwardenPaths::homeDirectory();
    } catch (...) {
        home = "/";  // no home to abbreviate against: every path shows whole
    }
    return availabilitySummary(policy, home);
}

// For " a b " the first loop moves begin to 1; the second sets lastKept to 2 after "a" and to 4
// after "b", and the last space leaves it there, so substr(1, 3) gives "a b". Text that is all
// white space leaves begin at the end and yields an empty string.
std::string trimmedSearchText(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        const auto decoded = unicode::decodeScalar(text, begin);
        // A malformed byte counts as text: it stops the trimming and stays in the result.
        if (!decoded.valid || !unicode::isWhiteSpaceOrNewline(decoded.scalar)) break;
        begin += decoded.length;
    }
    // Walk forward to find the last scalar that is not white space; UTF-8 cannot be
    // decoded backwards safely without resynchronizing.
    std::size_t lastKept = begin;
    for (std::size_t offset = begin; offset < end;) {
        const auto decoded = unicode::decodeScalar(text, offset);
        // Advances for malformed input too, so the loop relies on decodeScalar giving a length
        // above zero for it.
        offset += decoded.length;
        if (!decoded.valid || !unicode::isWhiteSpaceOrNewline(decoded.scalar)) lastKept = offset;
    }
    return std::string(text.substr(begin, lastKept - begin));
}

// "É" folds to "é", decomposes to "e" plus U+0301, and loses the mark, so "CAFÉ" and "cafe" share
// the key "cafe". Keys are only comparable with other keys: both sides of a search must pass
// through here.
std::u16string searchKey(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    source.foldCase();
    icu::UnicodeString decomposed;
    if (U_SUCCESS(status)) nfd->normalize(source, decomposed, status);
    // Without a normalizer the key is the folded text alone: letter case is still ignored, but a
    // precomposed "é" is a letter, not a mark, and keeps its accent.
    if (U_FAILURE(status)) decomposed = source;
    std::u16string key;
    key.reserve(static_cast<std::size_t>(decomposed.length()));
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 scalar = decomposed.char32At(i);
        // A scalar above U+FFFF takes two UTF-16 units; stepping by its length keeps a surrogate
        // pair together.
        const int32_t length = U16_LENGTH(scalar);
        if (u_charType(scalar) != U_NON_SPACING_MARK) {
            for (int32_t k = 0; k < length; ++k) key.push_back(static_cast<char16_t>(decomposed.charAt(i + k)));
        }
        i += length;
    }
    return key;
}

bool localizedStandardContains(std::string_view text, std::string_view needle) {
    const auto key = searchKey(needle);
    // A needle that is not empty can still have an empty key: a lone U+0301 is stripped to nothing
    // and then matches any text.
    if (key.empty()) return true;
    return searchKey(text).find(key) != std::u16string::npos;
}

namespace {

// A row with the texts its comparisons need, computed once per drawing.
struct Row {
    const SecretMetadata* secret;
    std::string summary;
    std::string idText;
};

int collate(const unicode::LocalizedCollator& collator, std::string_view a, std::string_view b) {
    return collator.compare(a, b);
}

// By date the newest comes first and equal dates skip the name; by name, ties go to the
// availability summary. Both orders then put active before inactive and end at the id text, so
// rows with different ids have a fixed order whatever the input order was.
bool rowSortsBefore(const unicode::LocalizedCollator& collator, const Row& a, const Row& b, VariableSorting sorting) {
    if (sorting == VariableSorting::dateAdded) {
        const double left = a.secret->createdAt.secondsSince2001();
        const double right = b.secret->createdAt.secondsSince2001();
        if (left != right) return left > right;
    } else {
        if (const int byName = collate(collator, a.secret->name, b.secret->name); byName != 0) return byName < 0;
        if (const int bySummary = collate(collator, a.summary, b.summary); bySummary != 0) return bySummary < 0;
    }
    if (a.secret->isActive != b.secret->isActive) return a.secret->isActive;
    return a.idText < b.idText;
}

bool sameFolder(const ScopedDirectory& a, const ScopedDirectory& b) {
    return a.canonicalPath == b.canonicalPath && a.deviceID == b.deviceID && a.inode == b.inode;
}

}  // namespace

bool VariableListRules::directorySortsBefore(const ScopedDirectory& a, const ScopedDirectory& b) const {
    if (const int byPath = collator_.compare(a.canonicalPath, b.canonicalPath); byPath != 0) return byPath < 0;
    // Two folders can share a path and differ in device or inode; the id then decides, which gives
    // the unstable std::sort in variableGroups a repeatable result.
    return a.id() < b.id();
}

// Builds both rows anew for each comparison. The order is that of variableGroups, which prepares
// its rows once and is the cheaper way to sort a whole list.
bool VariableListRules::sortsBefore(const SecretMetadata& a, const SecretMetadata& b, VariableSorting sorting) const {
    const Row left{&a, availabilitySummary(a.accessPolicy, home_), a.id.uuidString()};
    const Row right{&b, availabilitySummary(b.accessPolicy, home_), b.id.uuidString()};
    return rowSortsBefore(collator_, left, right, sorting);
}

std::vector<SecretMetadata> VariableListRules::filteredSecrets(const std::vector<SecretMetadata>& secrets,
                                                               std::string_view searchText) const {
    const std::string trimmed = trimmedSearchText(searchText);
    // A search of nothing but white space filters nothing and keeps the input order.
    if (trimmed.empty()) return secrets;
    const std::u16string needle = searchKey(trimmed);
    std::vector<SecretMetadata> kept;
    for (const auto& secret : secrets) {
        // The summary is searched as it is shown: a folder in its abbreviated form, "Global" in
        // its translation.
        if (searchKey(secret.name).find(needle) != std::u16string::npos ||
            searchKey(availabilitySummary(secret.accessPolicy, home_)).find(needle) != std::u16string::npos) {
            kept.push_back(secret);
        }
    }
    return kept;
}

std::vector<VariableGroup> VariableListRules::variableGroups(const std::vector<SecretMetadata>& secrets,
                                                             std::string_view searchText, VariableGrouping grouping,
                                                             VariableSorting sorting) const {
    // The rows below point at elements of this vector, so nothing may be added to or removed from
    // it while they are in use.
    const std::vector<SecretMetadata> filtered = filteredSecrets(secrets, searchText);
    std::vector<Row> rows;
    rows.reserve(filtered.size());
    for (const auto& secret : filtered) {
        rows.push_back({&secret, availabilitySummary(secret.accessPolicy, home_), secret.id.uuidString()});
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const Row& a, const Row& b) { return rowSortsBefore(collator_, a, b, sorting); });

    std::vector<VariableGroup> groups;
    if (grouping == VariableGrouping::none) {
        // This group is returned even when no variable matches. Having no title, it is what
        // VariableListModel recognizes as the plain list.
        VariableGroup all{"none", std::nullopt, std::nullopt, {}};
        for (const auto& row : rows) all.secrets.push_back(*row.secret);
        groups.push_back(std::move(all));
        return groups;
    }

    if (grouping == VariableGrouping::name) {
        std::unordered_map<std::string, std::size_t> indexByName;
        std::vector<std::string> names;
        std::vector<std::vector<const SecretMetadata*>> members;
        for (const auto& row : rows) {
            // For rows A, B, A the first two get indexes 0 and 1; the third finds A present,
            // emplace leaves its 0 alone, and the row joins members[0]. Names are compared byte
            // for byte, so "Path" and "PATH" form two groups.
            const auto [found, inserted] = indexByName.emplace(row.secret->name, names.size());
            if (inserted) {
                names.push_back(row.secret->name);
                members.emplace_back();
            }
            members[found->second].push_back(row.secret);
        }
        // Indexes are sorted instead of the names, so that names and members stay parallel.
        // Sections follow the name even when the rows inside them are sorted by date.
        std::vector<std::size_t> order(names.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return collator_.compare(names[a], names[b]) < 0; });
        for (const std::size_t index : order) {
            VariableGroup group{"name:" + names[index], names[index], std::string("key.fill"), {}};
            for (const auto* secret : members[index]) group.secrets.push_back(*secret);
            groups.push_back(std::move(group));
        }
        return groups;
    }

    VariableGroup global{"global", translate("VariableList", "Global"), std::string("globe"), {}};
    VariableGroup several{"multiple-directories", translate("VariableList", "Multiple folders"),
                          std::string("folder.badge.plus"), {}};
    std::unordered_map<std::string, std::size_t> folderIndex;  // keyed by the whole identity
    std::vector<ScopedDirectory> folders;
    std::vector<std::vector<const SecretMetadata*>> folderMembers;
    for (const auto& row : rows) {
        const auto& policy = row.secret->accessPolicy;
        if (policy.isGlobal()) {
            global.secrets.push_back(*row.secret);
        } else if (policy.directories().size() == 1) {
            const auto& folder = policy.directories().front();
            const std::string key = folder.id() + ":" + folder.canonicalPath;
            const auto [found, inserted] = folderIndex.emplace(key, folders.size());
            if (inserted) {
                folders.push_back(folder);
                folderMembers.emplace_back();
            } else if (!sameFolder(folders[found->second], folder)) {
                continue;  // cannot happen: the key holds every field
            }
            folderMembers[found->second].push_back(row.secret);
        } else {
            // Takes policies with several folders, and also one that is not global yet has none.
            several.secrets.push_back(*row.secret);
        }
    }
    // Global comes first, then the single folders, then the shared section; empty ones are left
    // out. With no match the result is therefore an empty vector, unlike under grouping none.
    if (!global.secrets.empty()) groups.push_back(std::move(global));
    std::vector<std::size_t> order(folders.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return directorySortsBefore(folders[a], folders[b]); });
    for (const std::size_t index : order) {
        const auto& folder = folders[index];
        // Built from the same parts as the bucket key, so two folders with equal paths but
        // different ids remain separate sections though their titles read alike.
        VariableGroup group{"directory:" + folder.id() + ":" + folder.canonicalPath,
                            UserPathPresentation::abbreviatedPath(folder.canonicalPath, home_), std::string("folder"),
                            {}};
        for (const auto* secret : folderMembers[index]) group.secrets.push_back(*secret);
        groups.push_back(std::move(group));
    }
    if (!several.secrets.empty()) groups.push_back(std::move(several));
    return groups;
}

}  // namespace hushwarden
