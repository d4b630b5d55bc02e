/*
 * Drives create and batchImport through a StoreWorld, whose authenticator, item storage and device
 * keys the tests can steer and inspect. A test prepares the store, queues prompt outcomes with
 * willSucceed, makes the call, then compares the returned metadata or error with what the world
 * recorded: prompt reasons, write counts, catalog generation and the listed records. Outcomes and
 * faults have to be set before the call they are meant for. Refusals are judged by what did not
 * happen, so an empty reasons list or an unchanged write count matters as much as the error code.
 * Import failures are also compared with the number of records really left in the store.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/testing/OperationTestSupport.h"
#include "tests/testkit/NamesReadAsCode.h"

namespace hushwarden {
namespace {

using namespace store_test;
using Code = HushwardenError::Code;
namespace Items = SecretStoreItems;

// Note, policy and expiry keep their defaults, so a test that needs one of them sets it on the
// result or builds the request itself.
SecretCreationRequest request(std::string name, std::string_view value) {
    SecretCreationRequest result;
    result.name = std::move(name);
    result.value = SecretBytes::copyOf(value);
    return result;
}

// Each value is derived from its name, such as "value of ZETA", so a value sealed into the wrong
// record shows up on reveal. Repeated names are passed through unchanged, which the batch shape
// cases rely on.
std::vector<SecretCreationRequest> requestsNamed(const std::vector<std::string>& names) {
    std::vector<SecretCreationRequest> requests;
    for (const auto& name : names) requests.push_back(request(name, "value of " + name));
    return requests;
}

TEST(Create, StoresAnActiveFirstRevisionUnderOnePromptAndOneCommit) {
    StoreWorld world;
    // Read before the call, because the test compares the difference and does not depend on where
    // a new world starts counting.
    const std::uint64_t generation = world.committedSnapshot().generation;
    const Date expiry = Date::fromSecondsSince1970(2000000000);
    world.authenticator.willSucceed();
    const SecretMetadata created =
        world.store.create({.name = "SERVICE_TOKEN",
                            .value = SecretBytes::copyOf("s3cr3t"),
                            .note = "CI token",
                            .accessPolicy = store_test::shellFolderPolicy(),
                            .expiresAt = expiry},
                           "add SERVICE_TOKEN", noCheck);

    EXPECT_EQ(created.name, "SERVICE_TOKEN");
    EXPECT_EQ(created.note, "CI token");
    EXPECT_EQ(created.expiresAt, expiry);
    EXPECT_EQ(created.accessPolicy, store_test::shellFolderPolicy());
    EXPECT_TRUE(created.isActive);
    EXPECT_EQ(created.recordRevision, 1U);
    EXPECT_FALSE(created.isLegacy);
    EXPECT_EQ(world.store.listSecrets(), std::vector<SecretMetadata>{created});
    // A step of exactly one means the record went in with a single catalog commit.
    EXPECT_EQ(world.committedSnapshot().generation, generation + 1);
    // The stored item is looked up by the record id as its account, and its label is the variable
    // name.
    EXPECT_EQ(world.items.rawLabel(Items::envelopeService, created.id.uuidString()), "SERVICE_TOKEN");
    EXPECT_EQ(world.reveal(created.id).exposeText(), "s3cr3t");
    // Just the first reason is compared, so a prompt raised by the reveal above would not disturb
    // the check.
    EXPECT_EQ(world.authenticator.reasons().front(), "add SERVICE_TOKEN");
}

// ---- Input checks, shared by create and update ----

struct InputCase {
    // Names the test instance through byLabel. The other fields start out acceptable, so a case
    // overrides what it is about and the expected error can have no other source.
    const char* label;
    // This default doubles as a marker: the update half of the test reads it as "keep the existing
    // name".
    std::string name = "API_TOKEN";
    std::string value = "value";
    std::optional<std::string> note = std::nullopt;
    std::optional<Date> expiresAt = std::nullopt;
    SecretAccessPolicy policy = SecretAccessPolicy::global();
    std::optional<Code> expected = std::nullopt;  // nothing: accepted
};

// One parameter list feeds both operations, so a limit changed in create but not in update fails
// here.
class CreateAndUpdateInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(CreateAndUpdateInput, IsCheckedBeforeTheLockAndThePrompt) {
    const InputCase& input = GetParam();
    StoreWorld world;
    const SecretMetadata existing = world.add("EXISTING", "old").envelope.metadata;
    // Taken after the setup record is stored, so its writes are not held against the refused
    // calls.
    const std::size_t writes = world.items.writeCount();
    const auto create = [&] {
        (void)world.store.create({.name = input.name,
                                  .value = SecretBytes::copyOf(input.value),
                                  .note = input.note,
                                  .accessPolicy = input.policy,
                                  .expiresAt = input.expiresAt},
                                 "add", noCheck);
    };
    const auto update = [&] {
        SecretMetadata target = existing;
        // In an accepted case create has already stored an active API_TOKEN by the time update
        // runs. Renaming EXISTING to that default would collide with it, so the rename happens
        // only for cases that bring their own name.
        target.name = input.name == "API_TOKEN" ? existing.name : input.name;
        (void)world.store.update({.edited = target,
                                  .value = SecretBytes::copyOf(input.value),
                                  .note = input.note,
                                  .accessPolicy = input.policy,
                                  .expiresAt = input.expiresAt},
                                 "update", noCheck);
    };
    if (input.expected) {
        EXPECT_EQ(hushwardenFailure(create), input.expected) << "create";
        EXPECT_EQ(hushwardenFailure(update), input.expected) << "update";
        // Checked after both calls, so neither create nor update may have prompted.
        EXPECT_TRUE(world.authenticator.reasons().empty());
        EXPECT_EQ(world.items.writeCount(), writes);
    } else {
        // One outcome for each call: create uses the first and update the second.
        world.authenticator.willSucceed(2);
        EXPECT_NO_THROW(create());
        EXPECT_NO_THROW(update());
    }
}

// One byte per letter, so the count is the length in bytes as well as in characters.
std::string letters(std::size_t count) { return std::string(count, 'x'); }

// Limits are tested from both sides: 65536 bytes pass and 65537 do not, 80 letters pass and 81 do
// not. LongValueWithNul is 70001 bytes and breaks two rules at once; it pins that the null byte is
// reported rather than the size. The explicit length 3 in NulByte is needed because a string built
// from the bare literal would end after "a". Second 1 after 1970 is long past yet accepted, while
// second -1 is refused.
INSTANTIATE_TEST_SUITE_P(
    Inputs, CreateAndUpdateInput,
    ::testing::Values(InputCase{.label = "ReservedName", .name = "PATH", .expected = Code::invalidEnvironmentName},
                      InputCase{.label = "OwnPrefix", .name = "_HUSH_WARDEN_X", .expected = Code::invalidEnvironmentName},
                      InputCase{.label = "Hyphen", .name = "API-TOKEN", .expected = Code::invalidEnvironmentName},
                      InputCase{.label = "NulByte", .value = std::string("a\0b", 3), .expected = Code::valueContainsNullByte},
                      InputCase{.label = "LongValueWithNul",
                                .value = std::string(1, '\0') + letters(70000),
                                .expected = Code::valueContainsNullByte},
                      InputCase{.label = "ValueOf65536Bytes", .value = letters(65536)},
                      InputCase{.label = "ValueOf65537Bytes", .value = letters(65537), .expected = Code::valueTooLarge},
                      InputCase{.label = "DescriptionOf80", .note = letters(80)},
                      InputCase{.label = "DescriptionOf81", .note = letters(81), .expected = Code::invalidVariableDescription},
                      InputCase{.label = "EmptyDescription", .note = "", .expected = Code::invalidVariableDescription},
                      InputCase{.label = "TwoLineDescription", .note = "a\nb", .expected = Code::invalidVariableDescription},
                      InputCase{.label = "ExpiryBefore1970",
                                .expiresAt = Date::fromSecondsSince1970(-1),
                                .expected = Code::malformedKeychainItem},
                      InputCase{.label = "PastExpiryIsTheCallersBusiness", .expiresAt = Date::fromSecondsSince1970(1)},
                      InputCase{.label = "RelativeFolder",
                                .policy = SecretAccessPolicy::exactDirectories({ScopedDirectory("work", 1, 2)}),
                                .expected = Code::invalidScopedDirectory}),
    byLabel);

TEST(Create, WithoutSecureKeyStorageNothingIsAsked) {
    StoreWorld world;
    // The request that follows has to be valid, since create checks name, value, note and expiry
    // before it looks at key storage and would report those first.
    world.deviceKeys.setAvailable(false);
    EXPECT_EQ(hushwardenFailure([&] { (void)createVariable(world, "API_TOKEN", "v"); }), Code::deviceKeyUnavailable);
    EXPECT_TRUE(world.items.items().empty());
}

TEST(Create, SameNameRules) {
    StoreWorld world;
    // The last argument stores the record as inactive, so it is no active conflict for the create
    // that follows.
    const SecretMetadata inactive = world.add("API_TOKEN", "old", false).envelope.metadata;
    // An inactive alternative does not stand in the way: the new record becomes the active one.
    const SecretMetadata created = createVariable(world, "API_TOKEN", "new");
    EXPECT_TRUE(created.isActive);
    // The inactive record is kept next to the new one, not replaced by it.
    EXPECT_EQ(world.store.listSecrets().size(), 2U);

    // An active one does, whatever its folders, and before anyone is asked.
    world.authenticator.willSucceed();
    // The request has a folder policy, unlike the stored record, and is still refused: the
    // conflict check is given the name and the active flag but no policy.
    EXPECT_EQ(hushwardenFailure([&] {
                  (void)world.store.create({.name = "API_TOKEN",
                                            .value = SecretBytes::copyOf("third"),
                                            .accessPolicy = store_test::shellFolderPolicy()},
                                           "add", noCheck);
              }),
              Code::conflictingSecretScope);
    // This reason comes from the earlier successful create. With the newly queued outcome still
    // unused below, the refused call cannot have reached the prompt.
    EXPECT_EQ(world.authenticator.reasons().size(), 1U);
    EXPECT_EQ(world.authenticator.remainingOutcomes(), 1U);
}

TEST(Create, NamesWithSeveralActiveRecordsBlockEveryAddition) {
    StoreWorld world;
    (void)store_test::plantActiveAlternatives(world, "LEGACY_URL");
    // With successes queued, a prompt would have gone through, so the empty reasons list at the
    // end shows that both refusals came earlier.
    world.authenticator.willSucceed(2);
    // UNRELATED has no conflict of its own. The refusal comes from requireNoConflictingNames,
    // which runs first in both operations and looks at the stored state, not at the request.
    EXPECT_EQ(hushwardenFailure([&] { (void)createVariable(world, "UNRELATED", "v"); }),
              Code::secretCatalogMigrationRequired);
    EXPECT_EQ(hushwardenFailure([&] { (void)world.store.batchImport(requestsNamed({"UNRELATED"}), "import", noCheck); }),
              Code::secretCatalogMigrationRequired);
    EXPECT_TRUE(world.authenticator.reasons().empty());
}

TEST(Create, TheLevelDecidesTheWhileUnlockedCopy) {
    for (const Level level : {Level::requireConfirmation, Level::whileUnlocked}) {
        SCOPED_TRACE(rawValue(level));
        StoreWorld world;
        // The level has to change before anything is created, because the copy is decided when a
        // record is sealed. The first round keeps the level a new world has.
        if (level == Level::whileUnlocked) store_test::changeLevel(world, level);
        const SecretMetadata single = createVariable(world, "SINGLE", "one");
        world.authenticator.willSucceed();
        // batchImport asks for the copy key once, using the first record's metadata, and seals the
        // whole batch with the answer. Checking SECOND as well shows that the answer reaches later
        // records.
        const auto batch = world.store.batchImport(requestsNamed({"FIRST", "SECOND"}), "import", noCheck);
        const VerifiedSecretState state = store_test::verifiedState(world);
        for (const Uuid& id : {single.id, batch[0].id, batch[1].id}) {
            const StoredSecretEnvelope* record = store_test::storedWithId(state, id);
            // Stops the test here if the record is missing, before the pointer is used.
            ASSERT_NE(record, nullptr);
            // Comparing with the level covers both directions: a copy must exist in one round and
            // must be absent in the other.
            EXPECT_EQ(record->envelope.hasUnlockedCopy(), level == Level::whileUnlocked);
        }
        EXPECT_NO_THROW((void)world.store.listSecrets());  // a fully prepared level
    }
}

// ---- Batch import ----

TEST(BatchImport, StoresEveryRecordInOrderUnderOnePromptWithOneDate) {
    StoreWorld world;
    const std::uint64_t generation = world.committedSnapshot().generation;
    world.authenticator.willSucceed();
    // The names are out of alphabetical order, so a result taken from the sorted set used for
    // finding duplicates would fail the checks below.
    const auto created = world.store.batchImport(requestsNamed({"ZETA", "ALPHA", "MU"}), "import 3", noCheck);

    ASSERT_EQ(created.size(), 3U);
    EXPECT_EQ(created[0].name, "ZETA");
    EXPECT_EQ(created[1].name, "ALPHA");
    EXPECT_EQ(created[2].name, "MU");
    // The date is taken once before the records are built, so the first and last must match
    // exactly, not just closely.
    EXPECT_EQ(created[0].createdAt, created[2].createdAt);
    // The whole list is compared here, before the reveals below can add prompts of their own.
    EXPECT_EQ(world.authenticator.reasons(), std::vector<std::string>{"import 3"});
    EXPECT_EQ(world.committedSnapshot().generation, generation + 3);  // one commit per record
    for (const auto& metadata : created) {
        EXPECT_EQ(world.reveal(metadata.id).exposeText(), "value of " + metadata.name);
    }
}

struct BatchShapeCase {
    const char* label;
    // A plain function pointer, so the lambdas below may capture nothing and each list is built
    // when its test runs.
    std::vector<SecretCreationRequest> (*requests)();
    Code expected;
};

class BatchShape : public ::testing::TestWithParam<BatchShapeCase> {};

// The cases fix the order of the checks: size first, then repeated names, then each request in
// turn. A change in that order alters which error a caller sees.
TEST_P(BatchShape, IsRefusedBeforeTheLockWithNothingStored) {
    StoreWorld world;
    EXPECT_EQ(hushwardenFailure([&] { (void)world.store.batchImport(GetParam().requests(), "import", noCheck); }),
              GetParam().expected);
    EXPECT_TRUE(world.items.items().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BatchShape,
    ::testing::Values(
        BatchShapeCase{"Empty", [] { return std::vector<SecretCreationRequest>{}; }, Code::malformedRequest},
        BatchShapeCase{"TooMany",
                       [] {
                           std::vector<std::string> names;
                           // 0 to 256 gives 257 different names, one above the limit, so the count
                           // alone is at fault and not a repetition.
                           for (int i = 0; i < 257; ++i) names.push_back("NAME_" + std::to_string(i));
                           return requestsNamed(names);
                       },
                       Code::malformedRequest},
        // The repeated name is found before the invalid value of the first request.
        BatchShapeCase{"RepeatedNameBeforeValueChecks",
                       [] {
                           auto requests = requestsNamed({"TOKEN", "OTHER", "TOKEN"});
                           requests[0].value = SecretBytes::copyOf(std::string(1, '\0'));
                           return requests;
                       },
                       Code::malformedRequest},
        BatchShapeCase{"FirstBadRequestDecides",
                       [] {
                           // Two requests are bad in different ways. Each request is checked
                           // completely before the next, so the empty note of OTHER is reported
                           // before the reserved name PATH is reached. Checking all names first
                           // would give invalidEnvironmentName instead.
                           auto requests = requestsNamed({"TOKEN", "OTHER", "PATH"});
                           requests[1].note = "";
                           return requests;
                       },
                       Code::invalidVariableDescription}),
    byLabel);

// A single add and an import (one good name first) both stop before the prompt.
TEST(Create, RefusesEveryNameReadAsCodeBeforeThePrompt) {
    StoreWorld world;
    const std::size_t writes = world.items.writeCount();
    for (const std::string& name : testing::namesReadAsCode()) {
        EXPECT_EQ(hushwardenFailure([&] {
                      (void)world.store.create({.name = name,
                                                .value = SecretBytes::copyOf("$(touch /tmp/created)")},
                                               "add", noCheck);
                  }),
                  Code::invalidEnvironmentName)
            << name;
        // The valid API_TOKEN passes its checks before the bad name stops the batch. The write
        // count and the empty list below show that it was not stored on its own.
        EXPECT_EQ(hushwardenFailure([&] { (void)world.store.batchImport(requestsNamed({"API_TOKEN", name}), "i", noCheck); }),
                  Code::invalidEnvironmentName)
            << name;
    }
    EXPECT_TRUE(world.authenticator.reasons().empty());
    EXPECT_EQ(world.items.writeCount(), writes);
    EXPECT_TRUE(world.store.listSecrets().empty());
}

TEST(BatchImport, ConflictsAreJudgedAgainstTheStoreAndTheRequestsBefore) {
    StoreWorld world;
    world.add("TAKEN", "v");
    world.authenticator.willSucceed();
    // FREE passes and is added to the working list, then TAKEN meets the stored record. Conflicts
    // are settled for the whole batch before the prompt, so FREE must not be stored either.
    EXPECT_EQ(hushwardenFailure([&] { (void)world.store.batchImport(requestsNamed({"FREE", "TAKEN"}), "i", noCheck); }),
              Code::conflictingSecretScope);
    EXPECT_TRUE(world.authenticator.reasons().empty());
    EXPECT_EQ(world.store.listSecrets().size(), 1U);
}

TEST(BatchImport, TheStoreHoldsAtMost256Records) {
    StoreWorld world;
    {
        // 250 records in one go, cheaper than 250 commits.
        const SecretStoreLock lock = lockOf(world.store);
        // Loading, sealing and committing share one lock, so the commit starts from the state just
        // read. The lock ends with this block, before the store is called again.
        const VerifiedSecretState state = world.parts.loader.load(lock);
        const auto master = world.parts.keys.loadOrCreateMaster(lock)->publicKey();
        std::vector<StoredSecretEnvelope> records;
        for (int i = 0; i < 250; ++i) {
            records.push_back(sealFor(world.parts, lock, metadataNamed("STORED_" + std::to_string(i)),
                                      SecretBytes::copyOf("v"), master, std::nullopt));
        }
        // The callback writes all 250 items inside a single commit, which moves the store from
        // empty to 250 records in one step.
        world.parts.loader.commit(lock, state, records, [&] {
            for (const auto& record : records) world.parts.envelopes.write(lock, record, false);
        });
    }
    // One outcome serves both imports below. The refused one must leave it unused, or the second
    // would have none.
    world.authenticator.willSucceed();
    // 250 + 7 = 257 is one too many, while 250 + 6 = 256 fits exactly. The limit applies to stored
    // and new records together, although each batch is small enough alone.
    EXPECT_EQ(hushwardenFailure([&] {
                  (void)world.store.batchImport(requestsNamed({"A1", "A2", "A3", "A4", "A5", "A6", "A7"}), "i", noCheck);
              }),
              Code::valueTooLarge);
    EXPECT_TRUE(world.authenticator.reasons().empty());
    EXPECT_EQ(world.store.batchImport(requestsNamed({"A1", "A2", "A3", "A4", "A5", "A6"}), "i", noCheck).size(), 6U);
    EXPECT_EQ(world.store.listSecrets().size(), 256U);
}

TEST(BatchImport, AnImportStoppedByTheCheckSaysHowManyWereSaved) {
    struct Case {
        // Run 1 follows the prompt and run n, from 2 on, comes before commit n - 1. A failure on
        // run n therefore leaves n - 2 records: run 3 saves A alone, run 6 saves A to D.
        std::size_t failOn;
        std::optional<std::size_t> partial;  // nothing: the check's own error
    };
    // One run after the prompt, then one before each of the five commits.
    for (const Case c : {Case{1, std::nullopt}, Case{2, std::nullopt}, Case{3, 1}, Case{4, 2}, Case{6, 4}}) {
        SCOPED_TRACE(::testing::Message() << "check fails on run " << c.failOn);
        StoreWorld world;
        ScriptedCheck check(world.items, c.failOn);
        world.authenticator.willSucceed();
        try {
            (void)world.store.batchImport(requestsNamed({"A", "B", "C", "D", "E"}), "import", check.check());
            ADD_FAILURE() << "no error";
        } catch (const CheckFailed&) {
            // With nothing stored, batchImport passes the original error on, so this type is right
            // only for the cases without a count.
            EXPECT_FALSE(c.partial);
        } catch (const SecretBatchCreationError& error) {
            // Has to hold before the count is read on the next line.
            ASSERT_TRUE(c.partial);
            EXPECT_EQ(error, SecretBatchCreationError::partialCompletion(*c.partial));
        }
        // The reported number must match the store, and an import that passed on the check's own
        // error must have left nothing.
        EXPECT_EQ(world.store.listSecrets().size(), c.partial.value_or(0));
    }
}

// Each commit of an import reads back only its own item, and the whole store is read once
// when the last record is in: items changed behind the import's back are found there,
// and nobody can say what the import left.
TEST(BatchImport, ItemsChangedBehindAnImportAreFound) {
    StoreWorld world;
    std::size_t runs = 0;
    const SecureSecretStore::RevalidationCheck check = [&] {
        // Before the third commit: both records stored so far lose their meaning.
        if (++runs != 4) return;
        for (const auto& key : world.items.items()) {
            if (key.service == SecretStoreItems::envelopeService) {
                // The items stay where they were and just their bytes change, so nothing is
                // missing until a load decodes them. That load fails at the end of the import, and
                // so does the one that tries to count what was saved.
                world.items.setRawData(key.service, key.account, std::vector<unsigned char>{'{', '}'});
            }
        }
    };
    world.authenticator.willSucceed();
    try {
        (void)world.store.batchImport(requestsNamed({"A", "B", "C", "D", "E"}), "import", check);
        ADD_FAILURE() << "no error";
    } catch (const SecretBatchCreationError& error) {
        EXPECT_EQ(error, SecretBatchCreationError::indeterminate());
    }
    // One run after the prompt and five before commits: the import went through all its commits,
    // and the damage stopped it only at the final load.
    EXPECT_EQ(runs, 6U);
}

TEST(BatchImport, AFailedWriteIsCountedFromTheStoreItself) {
    // Three writes per commit: prepared catalog, item, committed catalog. The master key
    // exists already, so the third record's item add is write 8.
    StoreWorld world;
    // Stored before the write limit is set, so the writes for the seed and the master key do not
    // use up the seven allowed below.
    world.add("SEED", "v");
    {
        // Writes 1 to 3 complete A, 4 to 6 complete B, and 7 is the prepared catalog for C. Write
        // 8, the item for C, is the first one refused, and D is never started.
        world.items.stopAfterWrites(7);
        world.authenticator.willSucceed();
        try {
            (void)world.store.batchImport(requestsNamed({"A", "B", "C", "D"}), "import", noCheck);
            ADD_FAILURE() << "no error";
        } catch (const SecretBatchCreationError& error) {
            // The prepared catalog of the third commit cannot be resolved while the store
            // refuses writes, so nobody can say how far it got.
            EXPECT_EQ(error, SecretBatchCreationError::indeterminate());
        }
        // Loading can settle the pending catalog once writes are accepted again. The item for C
        // never arrived, so C is not among the listed records.
        world.items.reopen();
        EXPECT_EQ(world.store.listSecrets().size(), 3U);  // the seed and two records
    }
}

TEST(BatchCreationError, CountsAndSentences) {
    EXPECT_EQ(SecretBatchCreationError::partialCompletion(2), SecretBatchCreationError::partialCompletion(2));
    EXPECT_FALSE(SecretBatchCreationError::partialCompletion(2) == SecretBatchCreationError::partialCompletion(3));
    // Zero saved is a known count and indeterminate is not, so the two must stay distinct.
    // batchImport itself rethrows the original error when it finds none stored.
    EXPECT_FALSE(SecretBatchCreationError::partialCompletion(0) == SecretBatchCreationError::indeterminate());
    EXPECT_STREQ(SecretBatchCreationError::partialCompletion(2).what(),
                 "2 protected variables were saved before the import stopped. The source files were not deleted. "
                 "Review the protected list and the selected folder before continuing.");
    // This sentence carries no number, since no count could be established.
    EXPECT_STREQ(SecretBatchCreationError::indeterminate().what(),
                 "The protected import stopped in an indeterminate state. The source files were not deleted. Review "
                 "the protected list and the selected folder before continuing.");
}

}  // namespace
}  // namespace hushwarden
