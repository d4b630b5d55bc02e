/*
 * Checks the activation rules on small hand-built lists of records, without a store. The helpers
 * make records that differ only in id, name, state and folders, and codeOf turns a thrown error
 * into a value, so that tables can list passing and failing cases side by side. Most tables change
 * one thing per case, which ties the expected code to a single rule and also pins the order in
 * which the rules are applied.
 */
#include "core/model/ActivationRules.h"

#include <functional>

#include <gtest/gtest.h>

#include "tests/testkit/Errors.h"

#include "core/model/HushwardenError.h"

namespace hushwarden {
namespace {

using Code = HushwardenError::Code;

// The case a call throws; nullopt when it returns normally.
template <class Action>
std::optional<Code> codeOf(Action&& action) {
    return testing::thrownCode<HushwardenError>(std::forward<Action>(action));
}

// Puts n in the last byte and leaves the others zero, so equal numbers give equal ids and
// different numbers different ones.
Uuid idNumber(std::uint8_t n) {
    Uuid::Bytes bytes{};
    bytes[15] = n;
    return Uuid(bytes);
}

// Leaves the revision and the legacy flag at their defaults. The tests below count on these being
// 1 and false: the first activation change is expected to give revision 2.
SecretMetadata record(std::uint8_t n, std::string name, bool active,
                      SecretAccessPolicy policy = SecretAccessPolicy::global()) {
    SecretMetadata r;
    r.id = idNumber(n);
    r.name = std::move(name);
    r.isActive = active;
    r.accessPolicy = std::move(policy);
    return r;
}

SecretAccessPolicy folders(std::vector<ScopedDirectory> list) { return SecretAccessPolicy::exactDirectories(std::move(list)); }

TEST(SecretScopeConflictPolicy, OnlyAnotherActiveRecordOfTheSameNameConflicts) {
    const std::vector<SecretMetadata> records = {record(1, "TOKEN", true), record(2, "TOKEN", false),
                                                 record(3, "OTHER", true)};
    EXPECT_TRUE(SecretScopeConflictPolicy::hasActiveConflict("TOKEN", true, std::nullopt, records));
    EXPECT_FALSE(SecretScopeConflictPolicy::hasActiveConflict("TOKEN", false, std::nullopt, records));
    // With record 1 excluded, what remains is an inactive TOKEN and an active OTHER, and neither
    // conflicts.
    EXPECT_FALSE(SecretScopeConflictPolicy::hasActiveConflict("TOKEN", true, idNumber(1), records));
    // Names differ by case, so "token" is a free name here.
    EXPECT_FALSE(SecretScopeConflictPolicy::hasActiveConflict("token", true, std::nullopt, records));
    EXPECT_FALSE(SecretScopeConflictPolicy::hasActiveConflict("NEW", true, std::nullopt, records));
    EXPECT_EQ(SecretScopeConflictPolicy::activeRecord("TOKEN", std::nullopt, records)->id, idNumber(1));
    EXPECT_FALSE(SecretScopeConflictPolicy::activeRecord("TOKEN", idNumber(1), records).has_value());
}

TEST(SecretScopeConflictPolicy, OlderActiveAlternativesMustBeFolderLimitedAndDisjoint) {
    // `a` and `aByOtherPath` are one folder under two paths, with device 1 and inode 1 in both.
    // `b` shares just the device with them, which must not count as an overlap.
    const ScopedDirectory a("/a", 1, 1), b("/b", 1, 2), aByOtherPath("/c", 1, 1);
    // SamePath repeats "/a" with another device and inode, and SameInode does the reverse, so each
    // half of the overlap test is hit alone. NonCanonicalList puts /b before /a and shares no
    // folder with the second record, so its error can come only from validating the policy.
    const struct {
        const char* label;
        std::vector<SecretMetadata> records;
        std::optional<Code> expected;  // nullopt = passes
    } cases[] = {
        {"DisjointPass", {record(1, "T", true, folders({a})), record(2, "T", true, folders({b}))}, std::nullopt},
        {"GlobalAndFolder", {record(1, "T", true), record(2, "T", true, folders({b}))}, Code::conflictingSecretScope},
        {"SamePath", {record(1, "T", true, folders({a})), record(2, "T", true, folders({ScopedDirectory("/a", 9, 9)}))},
         Code::conflictingSecretScope},
        {"SameInode", {record(1, "T", true, folders({a})), record(2, "T", true, folders({aByOtherPath}))},
         Code::conflictingSecretScope},
        {"NonCanonicalList", {record(1, "T", true, folders({b, a})), record(2, "T", true, folders({ScopedDirectory("/z", 2, 2)}))},
         Code::invalidScopedDirectory},
        {"OneActiveIsNeverExamined", {record(1, "T", true), record(2, "T", false), record(3, "T", false)}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codeOf([&] { (void)SecretScopeConflictPolicy::validateActiveScopes(c.records); }), c.expected) << c.label;
    }
    // U has a single active record with a global policy, which is allowed and leaves U out of the
    // result. Only T, active twice in disjoint folders, is reported.
    const auto names = SecretScopeConflictPolicy::validateActiveScopes(
        {record(1, "T", true, folders({a})), record(2, "T", true, folders({b})), record(3, "U", true)});
    EXPECT_EQ(names, (std::set<std::string>{"T"}));
}

TEST(SecretActivationPolicy, RevalidatedReturnsTheStoresCurrentCopy) {
    SecretMetadata held = record(1, "T", true);
    SecretMetadata current = held;
    current.note = "changed outside the revision";  // the store's copy wins
    // The matching record stands second in the list, so the lookup has to go by id and not by
    // position.
    EXPECT_EQ(SecretActivationPolicy::revalidated(held, {record(2, "T", false), current}).note, current.note);

    SecretMetadata moved = held;
    moved.recordRevision = 2;
    SecretMetadata renamed = held;
    renamed.name = "U";
    // The three lists stand for a record that is gone, one that moved on to revision 2 while the
    // caller holds 1, and one renamed under the same id and revision.
    for (const auto& records : {std::vector<SecretMetadata>{}, std::vector{moved}, std::vector{renamed}}) {
        EXPECT_EQ(codeOf([&] { (void)SecretActivationPolicy::revalidated(held, records); }), Code::staleSecretState);
    }
}

TEST(SecretActivationPolicy, ActivationChangeMovesToTheNextRevision) {
    const SecretMetadata inactive = record(1, "T", false);
    // The list contains the record itself, as a real catalogue would, and this must not stop its
    // activation.
    const SecretMetadata next = SecretActivationPolicy::validateActivationChange(inactive, true, {inactive});
    EXPECT_TRUE(next.isActive);
    EXPECT_EQ(next.recordRevision, 2u);

    SecretMetadata legacy = record(1, "T", false);
    legacy.isLegacy = true;
    SecretMetadata revisionZero = record(1, "T", false);
    revisionZero.recordRevision = 0;
    SecretMetadata atMaximum = record(1, "T", false);
    // Adding 1 to this value would wrap to 0, the revision that counts as stale.
    atMaximum.recordRevision = std::numeric_limits<std::uint64_t>::max();
    const SecretMetadata otherActive = record(2, "T", true);
    // Most cases pass an empty list, so their error depends on the subject alone. The two with
    // `otherActive` show the difference in direction: record 2 blocks the activation of record 1
    // but not its deactivation.
    const struct {
        const char* label;
        SecretMetadata subject;
        bool activate;
        std::vector<SecretMetadata> records;
        std::optional<Code> expected;
    } cases[] = {
        {"DeactivateInactive", inactive, false, {}, Code::staleSecretState},
        {"ActivateActive", record(1, "T", true), true, {}, Code::staleSecretState},
        {"Legacy", legacy, true, {}, Code::staleSecretState},
        {"RevisionZero", revisionZero, true, {}, Code::staleSecretState},
        {"OtherActive", inactive, true, {otherActive}, Code::conflictingSecretScope},
        {"NeverWraps", atMaximum, true, {}, Code::secretCatalogIntegrityFailure},
        {"DeactivationNeverConflicts", record(1, "T", true), false, {otherActive}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The returned record is dropped, since this table compares only the error code, with
        // nullopt for success.
        EXPECT_EQ(codeOf([&] { (void)SecretActivationPolicy::validateActivationChange(c.subject, c.activate, c.records); }),
                  c.expected)
            << c.label;
    }
}

TEST(SecretActivationPolicy, ReleaseNamesMustBeUnique) {
    EXPECT_NO_THROW(SecretActivationPolicy::requireUniqueNames({record(1, "A", true), record(2, "B", true)}));
    // The ids differ and the names match, so the name alone makes the duplicate.
    EXPECT_EQ(codeOf([] { SecretActivationPolicy::requireUniqueNames({record(1, "A", true), record(2, "A", true)}); }),
              Code::secretCatalogIntegrityFailure);
}

TEST(DevelopmentPreviewSecretPolicy, AcceptsOnlyThePlaceholder) {
    // Only the required fields are filled in. The request keeps its defaults of a global policy,
    // active state, no note and no expiry, and the conflict cases below need that active state.
    DevelopmentPreviewSecretPolicy::Request request;
    request.name = "DEMO_TOKEN";
    request.value = "not-a-real-secret";
    request.id = idNumber(7);
    request.createdAt = Date(0);
    // An empty list leaves nothing to conflict with, so this call shows that the base request is
    // valid in itself. The failures in the table then come from the one field each case changes or
    // from `existing`.
    const SecretMetadata made = DevelopmentPreviewSecretPolicy::previewRecord(request, {});
    EXPECT_EQ(made.recordRevision, 1u);
    EXPECT_EQ(made.id, idNumber(7));

    const std::vector<SecretMetadata> existing = {record(1, "DEMO_TOKEN", true)};
    // Works on a copy, so a change made for one case does not reach the next.
    auto variant = [&](auto change) {
        auto r = request;
        change(r);
        return r;
    };
    // The cases run against an active DEMO_TOKEN. RealValue, BadNote, BadPolicy and Before1970
    // keep that name and would conflict too, so their codes prove that the field checks come
    // before the conflict check. Conflict is the unchanged request, and the last case differs from
    // it only in being inactive.
    const struct {
        const char* label;
        DevelopmentPreviewSecretPolicy::Request request;
        std::optional<Code> expected;
    } cases[] = {
        {"RealValue", variant([](auto& r) { r.value = "hunter2"; }), Code::malformedRequest},
        {"ReservedName", variant([](auto& r) { r.name = "PATH"; }), Code::malformedRequest},
        {"BadNote", variant([](auto& r) { r.note = "two\nlines"; }), Code::malformedRequest},
        {"BadPolicy", variant([](auto& r) { r.accessPolicy = SecretAccessPolicy::exactDirectories({}); }),
         Code::invalidScopedDirectory},
        {"Before1970", variant([](auto& r) { r.createdAt = Date::fromSecondsSince1970(-1); }),
         Code::malformedKeychainItem},
        {"Conflict", request, Code::conflictingSecretScope},
        {"InactiveNeverConflicts", variant([](auto& r) { r.isActive = false; }), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codeOf([&] { (void)DevelopmentPreviewSecretPolicy::previewRecord(c.request, existing); }), c.expected)
            << c.label;
    }
}

}  // namespace
}  // namespace hushwarden
