// The frame every protected operation shares: the lock held across the prompt, the
// reload after it, the caller's checks on the main actor and before every item change.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/store/testing/OperationTestSupport.h"

namespace hushwarden {
namespace {

using namespace store_test;
using Code = HushwardenError::Code;
using Check = SecureSecretStore::RevalidationCheck;
namespace Items = SecretStoreItems;

// A store with a few records every operation of the table can work on.
struct SeededWorld : StoreWorld {
    // Gives every operation a starting state in which it succeeds: an active record to edit,
    // reveal, deactivate or delete, an inactive one to activate, and a GAMMA pair with one active
    // record to switch.
    SeededWorld() {
        alpha = add("ALPHA", "alpha-value").envelope.metadata;
        beta = add("BETA", "beta-value", false).envelope.metadata;
        gammaActive = add("GAMMA", "gamma-one").envelope.metadata;
        gammaInactive = add("GAMMA", "gamma-two", false).envelope.metadata;
    }

    SecretMetadata alpha;
    SecretMetadata beta;
    SecretMetadata gammaActive;
    SecretMetadata gammaInactive;
};

// The names are absent from the seeded store, so an import fails only for the reason a test sets
// up.
std::vector<SecretCreationRequest> twoRequests() {
    std::vector<SecretCreationRequest> requests(2);
    requests[0].name = "DELTA";
    requests[0].value = SecretBytes::copyOf("delta-value");
    requests[1].name = "EPSILON";
    requests[1].value = SecretBytes::copyOf("epsilon-value");
    return requests;
}

// One row of the table that drives the parameterized suites. A new protected operation gets the
// whole set of frame tests by adding a row, provided it succeeds on a fresh SeededWorld with one
// successful prompt.
struct Operation {
    const char* label;
    // Runs the operation once; the world's authenticator is already scripted.
    std::function<void(SeededWorld&, const Check&)> run;
    // Whether it takes the caller's revalidation check.
    bool revalidates;
    // What it fails with when the catalog changed while its prompt was open.
    Code changedDuringPrompt;
};

// Built on the first call, so it is ready whenever test registration asks for it. Reveal and
// Release take no check and ignore that argument. Release also differs in its code for a catalog
// changed during the prompt: an integrity failure, where the others report stale state.
const std::vector<Operation>& operations() {
    static const std::vector<Operation> table{
        {"Create",
         [](SeededWorld& w, const Check& c) {
             (void)w.store.create({.name = "DELTA", .value = SecretBytes::copyOf("delta")}, "add", c);
         },
         true, Code::staleSecretState},
        {"BatchImport", [](SeededWorld& w, const Check& c) { (void)w.store.batchImport(twoRequests(), "import", c); },
         true, Code::staleSecretState},
        // The import's folder check runs on the operation's own thread, at the same points.
        {"BatchImportCheckedOnItsThread",
         [](SeededWorld& w, const Check& c) {
             (void)w.store.batchImport(twoRequests(), "import", SecureSecretStore::Revalidation(c, {}));
         },
         true, Code::staleSecretState},
        {"UpdateWithValue",
         [](SeededWorld& w, const Check& c) {
             (void)w.store.update({.edited = w.alpha,
                                   .value = SecretBytes::copyOf("alpha-2"),
                                   .note = "new note"},
                                  "update", c);
         },
         true, Code::staleSecretState},
        {"UpdateKeepingValue",
         [](SeededWorld& w, const Check& c) {
             (void)w.store.update({.edited = w.alpha, .accessPolicy = store_test::shellFolderPolicy()}, "update", c);
         },
         true, Code::staleSecretState},
        {"Activate", [](SeededWorld& w, const Check& c) { (void)w.store.setActive(w.beta, true, "activate", c); }, true,
         Code::staleSecretState},
        {"Deactivate", [](SeededWorld& w, const Check& c) { (void)w.store.setActive(w.alpha, false, "deactivate", c); },
         true, Code::staleSecretState},
        {"Switch",
         [](SeededWorld& w, const Check& c) {
             (void)w.store.switchActiveAlternative(w.gammaInactive, w.gammaActive, "switch", c);
         },
         true, Code::staleSecretState},
        {"Delete", [](SeededWorld& w, const Check& c) { w.store.deleteSecret(w.alpha, "delete", c); }, true,
         Code::staleSecretState},
        {"Reveal", [](SeededWorld& w, const Check&) { (void)w.store.reveal(w.alpha, "reveal"); }, false,
         Code::staleSecretState},
        {"Release",
         [](SeededWorld& w, const Check&) {
             (void)w.store.prepareShellRelease(
                 ShellReleasePhase::startup, {}, store_test::shellFolder(), "release", [] {},
                 [] { return store_test::shellFolder(); });
         },
         false, Code::secretCatalogIntegrityFailure},
    };
    return table;
}

class ProtectedOperation : public ::testing::TestWithParam<Operation> {
protected:
    // Everything the item store holds, to show an operation changed nothing.
    static std::vector<std::pair<std::string, std::string>> contents(const SeededWorld& world) {
        std::vector<std::pair<std::string, std::string>> result;
        for (const auto& key : world.items.items()) {
            // Service, account and raw bytes all go into the comparison, so a record sealed again
            // with the same value would still count as a change.
            result.emplace_back(key.service + "/" + key.account,
                                std::string(world.items.rawData(key.service, key.account)->exposeText()));
        }
        return result;
    }
};

TEST_P(ProtectedOperation, ACancelledPromptChangesNothingFreesTheLockAndPassesTheErrorOn) {
    SeededWorld world;
    const auto before = contents(world);
    world.authenticator.willFail(DeviceOwnerAuthenticationError::Code::userCancel);
    // Caught by its own type instead of through hushwardenFailure, because the prompt's error has
    // to arrive as it was thrown and not turned into a HushwardenError.
    try {
        GetParam().run(world, noCheck);
        ADD_FAILURE() << "no error";
    } catch (const DeviceOwnerAuthenticationError& error) {
        EXPECT_EQ(error.code(), DeviceOwnerAuthenticationError::Code::userCancel);
    }
    EXPECT_EQ(contents(world), before);
    EXPECT_NO_THROW((void)lockOf(world.store));
}

TEST_P(ProtectedOperation, AStoreChangedWhileThePromptIsOpenIsNotTouched) {
    SeededWorld world;
    // Something that ignores the lock (another home's store over the same items) commits
    // while the prompt is open.
    testing::TempHome otherHome;
    // The other home gives this store a lock of its own, so lockOf(intruder) succeeds although the
    // operation under test holds the world's lock. Items and device keys are shared, so its commit
    // lands in the same catalog.
    SecureSecretStore intruder(world.items, world.deviceKeys, world.authenticator, otherHome.openSupportRoot());
    std::optional<std::vector<std::pair<std::string, std::string>>> afterIntrusion;
    world.authenticator.whilePrompting([&](const AuthenticationPrompt&) {
        const SecretStoreLock lock = lockOf(intruder);
        const VerifiedSecretState state = world.parts.loader.load(lock);
        const StoredSecretEnvelope record =
            sealFor(world.parts, lock, metadataNamed("INTRUDER"), SecretBytes::copyOf("x"));
        std::vector<StoredSecretEnvelope> records = state.records();
        records.push_back(record);
        world.parts.loader.commit(lock, state, records, [&] { world.parts.envelopes.write(lock, record, false); });
        // Taken inside the prompt, right after the foreign commit. Whatever differs from it at the
        // end was written by the operation under test.
        afterIntrusion = contents(world);
    });
    world.authenticator.willSucceed();
    EXPECT_EQ(hushwardenFailure([&] { GetParam().run(world, noCheck); }), GetParam().changedDuringPrompt);
    ASSERT_TRUE(afterIntrusion);
    EXPECT_EQ(contents(world), *afterIntrusion);
}

TEST_P(ProtectedOperation, AnotherOperationDuringThePromptIsBusyAtOnce) {
    SeededWorld world;
    std::vector<std::optional<Code>> others;
    world.authenticator.whilePrompting([&](const AuthenticationPrompt&) {
        // From another thread, as the application's next request would come.
        std::thread([&] {
            // The operation's thread is held in its prompt until join returns, so these three
            // calls run entirely while the lock is taken. If one of them waited for the lock
            // instead of failing, neither side could go on.
            others.push_back(hushwardenFailure([&] { (void)world.store.listSecrets(); }));
            others.push_back(hushwardenFailure([&] { (void)store_test::createVariable(world, "OTHER", "v"); }));
            others.push_back(hushwardenFailure([&] { world.store.revalidateShellRelease({}); }));
        }).join();
    });
    world.authenticator.willSucceed();
    GetParam().run(world, noCheck);
    EXPECT_EQ(others, (std::vector<std::optional<Code>>{Code::protectedStoreBusy, Code::protectedStoreBusy,
                                                        Code::protectedStoreBusy}));
}

TEST_P(ProtectedOperation, IsBusyAtOnceWhileAnotherProcessHoldsTheLock) {
    SeededWorld world;
    {
        testing::LockHolder holder = holdStoreLockInChild(world);
        ASSERT_TRUE(holder.holding());
        // Scripted once for both runs. The busy attempt ends before any prompt and leaves the
        // answer unused, so the second run can take it.
        world.authenticator.willSucceed();
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(hushwardenFailure([&] { GetParam().run(world, noCheck); }), Code::protectedStoreBusy);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));  // never queued
        // The lock is taken before the prompt, so the user is not asked to confirm something that
        // cannot go ahead.
        EXPECT_TRUE(world.authenticator.reasons().empty());
        EXPECT_TRUE(holder.release());
    }

    // With the lock free again the same operation goes through.
    EXPECT_NO_THROW(GetParam().run(world, noCheck));
}

// Filters the table, so an operation joins the check tests through its revalidates flag alone.
std::vector<Operation> revalidatingOperations() {
    std::vector<Operation> result;
    for (const auto& operation : operations()) {
        if (operation.revalidates) result.push_back(operation);
    }
    return result;
}

class RevalidatingOperation : public ::testing::TestWithParam<Operation> {};

TEST_P(RevalidatingOperation, ACheckThatThrowsStopsItBeforeTheNextItemChange) {
    std::size_t runs = 0;
    {
        SeededWorld world;
        // A first run on a world of its own only counts how often the check is called. That number
        // sets how many failing runs follow, so an operation with more commits is covered without
        // a fixed count here.
        ScriptedCheck counting(world.items);
        world.authenticator.willSucceed();
        GetParam().run(world, counting.check());
        runs = counting.runs();
    }
    // After the prompt, and once more before every item change.
    ASSERT_GE(runs, 2U);
    // Each pass uses a fresh world and makes the check throw one call later. An import of two
    // requests has three calls: after the prompt, before the first commit and before the second.
    for (std::size_t failOn = 1; failOn <= runs; ++failOn) {
        SCOPED_TRACE(::testing::Message() << "check fails on run " << failOn);
        SeededWorld world;
        ScriptedCheck failing(world.items, failOn);
        world.authenticator.willSucceed();
        try {
            GetParam().run(world, failing.check());
            ADD_FAILURE() << "no error";
        } catch (const CheckFailed&) {
            // A batch reports a failure after its first commit as a partial completion.
            if (std::string_view(GetParam().label).starts_with("BatchImport")) {
                // On calls 1 and 2 nothing is committed yet, so the check's own error comes
                // through. From call 3 on, a batch has to report a partial completion instead.
                EXPECT_LE(failOn, 2U);
            }
        } catch (const SecretBatchCreationError& error) {
            // Two calls come before the first commit finishes, and each further call follows one
            // more commit. Failing on call 3 gives 3 - 2 = 1 record created.
            EXPECT_EQ(error, SecretBatchCreationError::partialCompletion(failOn - 2));
        }
        ASSERT_TRUE(failing.writesWhenFailed());
        // The write count noted when the check threw must still be the final one: no item was
        // changed after the failure.
        EXPECT_EQ(world.items.writeCount(), *failing.writesWhenFailed());
        // Wherever the operation stopped, what it left must still load and verify as a consistent
        // store.
        EXPECT_NO_THROW((void)store_test::verifiedState(world));
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, ProtectedOperation, ::testing::ValuesIn(operations()), byLabel);
INSTANTIATE_TEST_SUITE_P(Operations, RevalidatingOperation, ::testing::ValuesIn(revalidatingOperations()), byLabel);

// ---- The main actor ----

// A stand-in for the application's main thread: runs posted jobs one at a time.
class MainThread {
public:
    // The thread enters loop() at once, so the members it uses must already be constructed; see
    // their order below.
    MainThread() : thread_([this] { loop(); }) {}
    ~MainThread() {
        // An empty function is the signal to stop. Jobs run in the order they were posted, so
        // those already queued finish before the thread ends and join returns.
        post(nullptr);
        thread_.join();
    }

    [[nodiscard]] std::thread::id id() const { return thread_.get_id(); }

    // The executor the store is given: post, then wait until the job ran.
    SecureSecretStore::MainActorExecutor executor() {
        // The posted job refers to locals of this call, so the wait is what keeps them alive while
        // it runs. Calling this from the main thread itself would wait forever, because the loop
        // could not reach the job. A job must not throw: the exception would leave the thread's
        // function and end the process.
        return [this](const std::function<void()>& job) {
            std::promise<void> finished;
            post([&] {
                job();
                finished.set_value();
            });
            finished.get_future().wait();
        };
    }

private:
    void post(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        wake_.notify_one();
    }

    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                // The lock covers only taking the job out. It is released before the job runs, so
                // other threads can post meanwhile.
                std::unique_lock lock(mutex_);
                // The condition also covers a job posted before the wait began and a wake-up
                // without cause.
                wake_.wait(lock, [&] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            if (!job) return;
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    // Declared last, because members are constructed in this order and the new thread uses the
    // mutex, the condition and the queue immediately.
    std::thread thread_;
};

// The thread comes before the store that posts to it, so it is constructed first and destroyed
// last. The store onMain works on the same items and the same home as the inherited one, so
// records added through either are seen by both.
struct MainActorWorld : StoreWorld {
    MainThread mainThread;
    SecureSecretStore onMain{items, deviceKeys, authenticator, home.openSupportRoot(),
                             mainThread.executor()};
};

TEST(MainActor, ChecksAndTheActivationStepRunThereWhileTheShellCheckDoesNot) {
    MainActorWorld world;
    world.add("GLOBAL_TOKEN", "value");
    std::vector<std::string> events;
    // Written from two threads without a lock. That works because the store waits for each job on
    // the main thread before it goes on.
    std::vector<std::thread::id> threads;
    world.authenticator.whilePrompting([&](const AuthenticationPrompt&) { events.push_back("prompt"); });

    world.authenticator.willSucceed();
    const auto release = world.onMain.prepareShellRelease(
        ShellReleasePhase::startup, {}, store_test::shellFolder(), "release",
        [&] {
            events.push_back("bring forward");
            threads.push_back(std::this_thread::get_id());
        },
        [&] {
            events.push_back("reauthorize");
            threads.push_back(std::this_thread::get_id());
            return store_test::shellFolder();
        });
    ASSERT_TRUE(release);
    // The window is brought forward before the prompt appears, and the folder is authorized again
    // only after it, so a change made while the prompt was open is noticed.
    EXPECT_EQ(events, (std::vector<std::string>{"bring forward", "prompt", "reauthorize"}));
    // The first entry belongs to the activation step, on the main thread. The second belongs to
    // the reauthorization, which stays on the thread that called prepareShellRelease.
    EXPECT_EQ(threads, (std::vector<std::thread::id>{world.mainThread.id(), std::this_thread::get_id()}));

    std::vector<std::thread::id> checkThreads;
    world.authenticator.willSucceed();
    (void)world.onMain.create({.name = "SECOND_TOKEN",
                               .value = SecretBytes::copyOf("v")},
                              "add", [&] { checkThreads.push_back(std::this_thread::get_id()); });
    // Two calls, one after the prompt and one before the only commit. The round brackets matter:
    // they build a vector of two equal ids.
    EXPECT_EQ(checkThreads, (std::vector<std::thread::id>(2, world.mainThread.id())));
}

// An import's folder check may wait on a folder worker for its bound: it runs on the
// operation's thread, before the main actor's check at each point, and the main actor is never
// asked to run it.
TEST(MainActor, AnOperationThreadCheckRunsOnTheOperationsThreadBeforeTheMainActorsCheck) {
    MainActorWorld world;
    // The label and the thread are kept together, so one comparison covers the order of the checks
    // as well as where each of them ran.
    std::vector<std::pair<std::string, std::thread::id>> checks;
    world.authenticator.willSucceed();
    std::vector<SecretCreationRequest> requests(2);
    requests[0].name = "FIRST";
    requests[0].value = SecretBytes::copyOf("one");
    requests[1].name = "SECOND";
    requests[1].value = SecretBytes::copyOf("two");
    (void)world.onMain.batchImport(
        requests, "import",
        SecureSecretStore::Revalidation([&] { checks.emplace_back("folder", std::this_thread::get_id()); },
                                        [&] { checks.emplace_back("main", std::this_thread::get_id()); }));
    const auto here = std::this_thread::get_id();
    const auto main = world.mainThread.id();
    // After the prompt, then before each of the two commits.
    const std::vector<std::pair<std::string, std::thread::id>> expected{
        {"folder", here}, {"main", main}, {"folder", here}, {"main", main}, {"folder", here}, {"main", main}};
    EXPECT_EQ(checks, expected);
    // Read through the other store over the same items, which shows that both records were
    // committed.
    EXPECT_EQ(world.store.listSecrets().size(), 2U);
}

TEST(MainActor, ACheckErrorComesBackUnchangedAndACheckThatNeverRanDoesNotPass) {
    MainActorWorld world;
    world.authenticator.willSucceed();
    // The check throws inside a job on the main thread, yet the error must surface here, on the
    // calling thread, with its type kept. The store therefore has to carry it across itself, since
    // the executor does not.
    EXPECT_THROW((void)world.onMain.create({.name = "TOKEN",
                                            .value = SecretBytes::copyOf("v")},
                                           "add", [] { throw CheckFailed(); }),
                 CheckFailed);

    // This executor returns without running the job, as if the main thread had dropped it. The
    // store must notice that no check took place, because a normal return from the executor alone
    // does not mean the check passed.
    SecureSecretStore dropping(world.items, world.deviceKeys, world.authenticator,
                               world.home.openSupportRoot(), [](const std::function<void()>&) {});
    world.authenticator.willSucceed();
    EXPECT_EQ(hushwardenFailure([&] {
                  (void)dropping.create({.name = "TOKEN", .value = SecretBytes::copyOf("v")}, "add", noCheck);
              }),
              Code::staleSecretState);
    // Covers both attempts: the error on the first check and the dropped job each stopped the
    // creation before a record was committed.
    EXPECT_TRUE(world.store.listSecrets().empty());
}

}  // namespace
}  // namespace hushwarden
