#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/ChosenFolders.h"
#include "core/model/VariableRecords.h"
#include "platform/base/SecretBytes.h"
#include "platform/files/FolderEntryWatch.h"
#include "platform/process/StuckWorkers.h"
#include "platform/process/WorkerProcess.h"

namespace hushwarden {

// The looks into a person's folders that a worker process takes over (WorkerProcess), so that
// a share that stops answering holds that process and never ours. Requests and answers as
// bytes, a kind byte first; numbers least significant byte first, texts as a four-byte length
// and that many bytes.
class FolderWorker final {
public:
    FolderWorker() = delete;

    // The argv[0] a program that doubles as the worker is started with: seeing it (and a
    // socket at the channel), its main serves requests and does nothing else.
    static constexpr std::string_view programName = "hush-warden-folder-worker";
    // The longest a text in a request or an answer may be.
    static constexpr std::size_t maximumText = 64U * 1024U;

    enum class Kind : std::uint8_t { judgeChosenFolder = 1, followChosenFolder = 2 };

    // How one folder chosen for `name` stands (ChosenFolders::read on that folder alone).
    struct JudgeRequest {
        std::string name;
        ScopedDirectory folder;
    };
    [[nodiscard]] static std::vector<unsigned char> encode(const JudgeRequest& request);
    // Nothing for bytes that are not such a request, whole.
    [[nodiscard]] static std::optional<JudgeRequest> decode(std::span<const unsigned char> bytes);
    // What the worker found: nothing when the folder may release it or could not be looked at.
    [[nodiscard]] static std::vector<unsigned char> encodeJudgement(const std::optional<ChosenFolders::Finding>& found);
    // Nothing when the bytes are not a judgement (its path is not the folder's own).
    [[nodiscard]] static std::optional<std::optional<ChosenFolders::Finding>> decodeJudgement(
        std::span<const unsigned char> bytes, const std::string& chosenPath);

    // The shown page's look at one chosen folder. First, when `watch`, the watches for
    // `entryName` there (FolderEntryWatch::addTo, at most `watchLimit`), added to the kernel
    // instance handed over with the request: the look-ups of the folder's path are the
    // worker's, the instance stays the asker's, and the worker lets go of it before it reads
    // further. Then, so that no change falls between the two, how the folder stands for each
    // name, as a JudgeRequest each.
    struct FollowRequest {
        ScopedDirectory folder;
        std::vector<std::string> names;
        std::string entryName;
        bool watch = false;
        std::uint64_t watchLimit = UINT64_MAX;
    };
    struct Followed {
        // Empty when not asked to watch.
        FolderEntryWatch::Added watches;
        // A judgement for each name, in the request's order.
        std::vector<std::optional<ChosenFolders::Finding>> findings;
    };
    [[nodiscard]] static std::vector<unsigned char> encode(const FollowRequest& request);
    [[nodiscard]] static std::optional<FollowRequest> decodeFollowRequest(std::span<const unsigned char> bytes);
    [[nodiscard]] static std::vector<unsigned char> encodeFollowed(const Followed& followed);
    // Nothing when the bytes are not such an answer for the folder chosen at `chosenPath`.
    [[nodiscard]] static std::optional<Followed> decodeFollowed(std::span<const unsigned char> bytes,
                                                                const std::string& chosenPath);
    [[nodiscard]] static std::vector<unsigned char> encodeWatches(const FolderEntryWatch::Added& added);
    [[nodiscard]] static std::optional<FolderEntryWatch::Added> decodeWatches(std::span<const unsigned char> bytes);

    // The worker's answer to one request, with the descriptor handed over with it (invalid:
    // none); nothing for bytes that are no request it knows.
    [[nodiscard]] static std::optional<SecretBytes> answer(std::span<const unsigned char> request,
                                                           UniqueFd handed = UniqueFd());
    // What a program adds to the requests above: its answer, or nothing for bytes it does
    // not know either.
    using MoreRequests = std::function<std::optional<SecretBytes>(std::span<const unsigned char>)>;
    // The worker's whole life, from its main: its exit status.
    [[nodiscard]] static int serve(const MoreRequests& more = {}) noexcept;
};

// The looks of this process's workers as other processes of the account see them (the tool's
// runs, each a process of its own): each look noted before its worker is sent the request and
// struck off once it answers, so that a worker left stuck is known to later runs however this
// one ends. For a process that looks into one folder at a time.
class SharedLooks {
public:
    virtual ~SharedLooks() = default;
    enum class Turn {
        go,
        // A worker is stuck in that folder, or another process's look there did not end by
        // this one's deadline (or its cancel).
        stuck,
        // As many workers are stuck where the folder is as StuckWorkers allows, so that one
        // more left there would pass the limit (or looks of other processes under way would
        // make it so when this one's deadline came): no worker, new or kept, is sent.
        full,
        // The worker could not be started.
        notStarted,
    };
    // Before a look into `folder` (StuckWorkers' key): whether it may go, decided and noted
    // as one step against every other process's. `worker` is called once the look may go,
    // before it is noted: the pid of the worker that looks (a new one, started then, when
    // `fresh`), or nothing when none could be started.
    virtual Turn begin(const std::string& folder, bool fresh, std::chrono::steady_clock::time_point deadline,
                       int cancel, const std::function<std::optional<pid_t>()>& worker) = 0;
    // The look begun last answered, or its worker ended: struck off.
    virtual void answered() noexcept = 0;
    // The look begun last did not answer: its worker is left stuck there.
    virtual void leftStuck() noexcept = 0;
};

// A worker kept for a run of requests, and started again after one that did not answer (that
// one is left behind, held by StuckWorkers until it ends), so that a folder that does not
// answer holds up no other.
class FolderWorkerClient final {
public:
    // `program`: a program whose main serves as the worker (FolderWorker::programName).
    // With `serve` (a process of one thread, such as a test), a copy of this process that
    // runs it is the worker instead, and the program only where no copy can be made.
    explicit FolderWorkerClient(std::string program, WorkerProcess::Serve serve = nullptr)
        : program_(std::move(program)), serve_(serve) {}

    // Starts the worker now, without waiting for it: its start (most of a request's cost to a
    // new worker) then runs beside whatever this process does before its first request.
    void startEarly();

    enum class Outcome {
        answered,
        // Nothing by the deadline, or a worker is still stuck in that folder.
        notAnswering,
        // No worker could be started (no process left to the account, no program).
        notStarted,
        // The worker ended, or sent what is not an answer.
        broken,
        // As many workers are stuck as StuckWorkers allows where the folder is: none, new or
        // kept, was sent.
        tooManyStuck,
    };
    struct Answer {
        Outcome outcome = Outcome::notStarted;
        SecretBytes bytes = {};
    };
    // One request into `folder` (StuckWorkers' key), answered by `deadline` or not at all; a
    // wait `cancel` ends (-1: none) is one not answered.
    Answer ask(std::span<const unsigned char> request, const std::string& folder,
               std::chrono::steady_clock::time_point deadline, int cancel = -1);

    // How a chosen folder stands, or nothing when the worker did not answer by the deadline
    // or could not be started (its `outcome`).
    struct Judged {
        Outcome outcome = Outcome::notStarted;
        std::optional<ChosenFolders::Finding> finding = {};
    };
    Judged judge(const std::string& name, const ScopedDirectory& folder, std::chrono::steady_clock::time_point deadline);

    // Every look from now on noted in `looks` (not owned; null: none), which then decides
    // whether a worker, new or kept, may be sent.
    void shareLooks(SharedLooks* looks) noexcept { looks_ = looks; }

private:
    void start();

    std::string program_;
    WorkerProcess::Serve serve_;
    std::unique_ptr<WorkerProcess> worker_;
    SharedLooks* looks_ = nullptr;
};

// The workers of a process with many threads (the application's file pool): each request
// goes to an idle worker or to one started for it, so that one waiting in a share that
// stopped answering holds up no other request; a worker that answered is kept for the next.
class FolderWorkers final {
public:
    FolderWorkers() = delete;

    // The program whose main serves as the worker; set once at the start, which opens it then
    // (every worker runs that file, this build's, whatever is put at its path later) and sets a
    // thread to reap the workers left behind the moment they end (StuckWorkers). Without one
    // no worker starts: a request is answered notStarted, never in this process. The callers'
    // own reading in this process is for tests of other parts only, where none was set.
    static void setProgram(std::string program);
    [[nodiscard]] static bool inUse();
    // Whether the callers read in this process instead: only in a test program (one that
    // links tests/testkit's FolderLooksHere) where no worker program is set; never in a
    // shipped program, which does not hold that code.
    [[nodiscard]] static bool looksHere();

    // One request into `folder` (StuckWorkers' key: one look there at a time, none while a
    // worker is stuck there), answered by `deadline` (moved on by WorkerProcess's start
    // allowance when a new worker takes it) or until `cancel` (may be null); the answer's
    // outcome says which.
    static FolderWorkerClient::Answer ask(std::span<const unsigned char> request, const std::string& folder,
                                          std::chrono::steady_clock::time_point deadline,
                                          const Cancellation* cancel = nullptr, int handed = -1);
    // No deadline: as long as the share takes, until cancelled.
    static FolderWorkerClient::Answer ask(std::span<const unsigned char> request, const std::string& folder,
                                          const Cancellation* cancel = nullptr);
    // How many workers a reading of many folders asks side by side (askEach's lanes), and
    // how many answered workers are kept waiting for the next request: a reading then starts
    // none while every folder answers.
    static constexpr std::size_t sideBySide = 8;
    // How long a look into a folder may take before the folder is said not to answer, as one
    // on a share whose server went away may never again; the same for every look, so that
    // the page, the editor, the import and the tool say the same of one folder.
    static constexpr std::chrono::milliseconds answerBound{3000};
    // Well beyond a new worker's start and a healthy folder's answer (a few milliseconds), far
    // below the bound.
    static constexpr std::chrono::milliseconds laneSpread{50};
    // Several requests side by side, over up to `lanes` workers at once (threads of the
    // caller's own, each asking one at a time), each answered within `bound` of its being
    // asked or not at all: a folder that does not answer holds one lane for the bound and the
    // others serve the rest meanwhile. A lane is added only after `laneSpread` without an
    // answer, so that a reading whose folders all answer starts one worker at most. Once
    // `wanted` is false, what is not yet asked is not asked (its outcome notStarted). Answers
    // in the requests' order. `handed` (-1: none) goes with every request. `folders`: each
    // request's folder (as ask's).
    static std::vector<FolderWorkerClient::Answer> askEach(const std::vector<std::vector<unsigned char>>& requests,
                                                           const std::vector<std::string>& folders,
                                                           std::chrono::milliseconds bound, std::size_t lanes,
                                                           const std::atomic<bool>* wanted = nullptr, int handed = -1);
};

}  // namespace hushwarden
