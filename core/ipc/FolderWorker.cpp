#include "core/ipc/FolderWorker.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>

#include "core/ipc/ToolFolderWork.h"
#include "core/ipc/WorkerFields.h"

namespace hushwarden {

namespace {

constexpr std::uint8_t releases = 0;
constexpr std::uint8_t found = 1;

}  // namespace

std::vector<unsigned char> FolderWorker::encode(const JudgeRequest& request) {
    return WorkerFieldWriter{static_cast<unsigned char>(Kind::judgeChosenFolder)}
        .text(request.name)
        .directory(request.folder)
        .plain();
}

std::vector<unsigned char> FolderWorker::encodeJudgement(const std::optional<ChosenFolders::Finding>& finding) {
    if (!finding) return {releases};
    return WorkerFieldWriter{found, static_cast<unsigned char>(finding->standing)}.text(finding->nowAt).plain();
}

std::optional<std::optional<ChosenFolders::Finding>> FolderWorker::decodeJudgement(std::span<const unsigned char> bytes,
                                                                                   const std::string& chosenPath) {
    WorkerFieldReader fields(bytes, FolderWorker::maximumText);
    const std::uint64_t tag = fields.number(1);
    if (tag == releases) {
        if (!fields.whole()) return std::nullopt;
        return std::optional<ChosenFolders::Finding>();
    }
    if (tag != found) return std::nullopt;
    const std::uint64_t standing = fields.number(1);
    std::string nowAt = fields.text();
    if (!fields.whole() || standing > static_cast<std::uint64_t>(ChosenFolders::Standing::gone)) return std::nullopt;
    const auto kind = static_cast<ChosenFolders::Standing>(standing);
    // Only a moved folder is somewhere else now.
    if ((kind == ChosenFolders::Standing::moved) == nowAt.empty()) return std::nullopt;
    return std::optional<ChosenFolders::Finding>(ChosenFolders::Finding{chosenPath, kind, std::move(nowAt)});
}

std::optional<FolderWorker::JudgeRequest> FolderWorker::decode(std::span<const unsigned char> bytes) {
    WorkerFieldReader fields(bytes, FolderWorker::maximumText);
    if (fields.number(1) != static_cast<std::uint64_t>(Kind::judgeChosenFolder)) return std::nullopt;
    JudgeRequest judge;
    judge.name = fields.text();
    judge.folder = fields.directory();
    if (!fields.whole()) return std::nullopt;
    return judge;
}

std::vector<unsigned char> FolderWorker::encode(const FollowRequest& request) {
    WorkerFieldWriter fields{static_cast<unsigned char>(Kind::followChosenFolder)};
    fields.directory(request.folder).text(request.entryName);
    fields.number(request.watch ? 1 : 0, 1).number(request.watchLimit, 8).number(request.names.size(), 4);
    for (const std::string& name : request.names) fields.text(name);
    return fields.plain();
}

std::optional<FolderWorker::FollowRequest> FolderWorker::decodeFollowRequest(std::span<const unsigned char> bytes) {
    WorkerFieldReader fields(bytes, FolderWorker::maximumText);
    if (fields.number(1) != static_cast<std::uint64_t>(Kind::followChosenFolder)) return std::nullopt;
    FollowRequest request;
    request.folder = fields.directory();
    request.entryName = fields.text();
    const std::uint64_t watch = fields.number(1);
    request.watchLimit = fields.number(8);
    const std::uint64_t count = fields.number(4);
    // Each name takes at least its length's four bytes: a count beyond that is no request.
    if (fields.failed() || watch > 1 || count > bytes.size() / 4) return std::nullopt;
    request.watch = watch == 1;
    for (std::uint64_t i = 0; i < count && !fields.failed(); ++i) request.names.push_back(fields.text());
    if (!fields.whole() || !FolderEntryWatch::isEntryName(request.entryName)) return std::nullopt;
    return request;
}

std::vector<unsigned char> FolderWorker::encodeFollowed(const Followed& followed) {
    WorkerFieldWriter fields;
    fields.field(encodeWatches(followed.watches)).number(followed.findings.size(), 4);
    for (const auto& finding : followed.findings) fields.field(encodeJudgement(finding));
    return fields.plain();
}

std::optional<FolderWorker::Followed> FolderWorker::decodeFollowed(std::span<const unsigned char> bytes,
                                                                   const std::string& chosenPath) {
    WorkerFieldReader fields(bytes, WorkerProcess::maximumFrame);
    Followed followed;
    std::optional<FolderEntryWatch::Added> watches = decodeWatches(fields.field());
    const std::uint64_t count = fields.number(4);
    if (fields.failed() || !watches || count > bytes.size() / 4) return std::nullopt;
    followed.watches = std::move(*watches);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::span<const unsigned char> judgement = fields.field();
        if (fields.failed()) return std::nullopt;
        auto finding = decodeJudgement(judgement, chosenPath);
        if (!finding) return std::nullopt;
        followed.findings.push_back(std::move(*finding));
    }
    if (!fields.whole()) return std::nullopt;
    return followed;
}

std::vector<unsigned char> FolderWorker::encodeWatches(const FolderEntryWatch::Added& added) {
    WorkerFieldWriter fields{static_cast<unsigned char>(added.limited ? 1 : 0)};
    fields.number(added.names.size(), 4);
    for (const auto& [wd, names] : added.names) {
        fields.number(static_cast<std::uint32_t>(wd), 4).number(names.size(), 4);
        for (const std::string& name : names) fields.text(name);
    }
    return fields.plain();
}

std::optional<FolderEntryWatch::Added> FolderWorker::decodeWatches(std::span<const unsigned char> bytes) {
    WorkerFieldReader fields(bytes, FolderWorker::maximumText);
    FolderEntryWatch::Added added;
    const std::uint64_t limited = fields.number(1);
    const std::uint64_t watches = fields.number(4);
    if (fields.failed() || limited > 1 || watches > bytes.size() / 8) return std::nullopt;
    added.limited = limited == 1;
    for (std::uint64_t i = 0; i < watches && !fields.failed(); ++i) {
        const std::uint64_t wd = fields.number(4);
        const std::uint64_t count = fields.number(4);
        // The kernel numbers watches from one up, as an int; each is said once, in order.
        if (fields.failed() || wd == 0 || wd > INT32_MAX || count > bytes.size() / 4) return std::nullopt;
        if (!added.names.empty() && static_cast<int>(wd) <= added.names.rbegin()->first) return std::nullopt;
        std::vector<std::string>& names = added.names[static_cast<int>(wd)];
        for (std::uint64_t n = 0; n < count && !fields.failed(); ++n) {
            std::string name = fields.text();
            if (!FolderEntryWatch::isEntryName(name)) return std::nullopt;
            names.push_back(std::move(name));
        }
    }
    if (!fields.whole()) return std::nullopt;
    return added;
}

std::optional<SecretBytes> FolderWorker::answer(std::span<const unsigned char> request, UniqueFd handed) {
    if (const std::optional<FollowRequest> follow = decodeFollowRequest(request)) {
        Followed followed;
        if (follow->watch) {
            // Without an instance nothing is watched: the asker looks again by itself.
            followed.watches.limited = !handed.valid();
            if (handed.valid()) {
                followed.watches = FolderEntryWatch::addTo(
                    handed.get(), {follow->folder.canonicalPath}, follow->entryName,
                    follow->watchLimit > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(follow->watchLimit));
            }
        }
        // Not held while the folder is read: a worker left waiting there keeps none of the
        // asker's instances, of which an account has few.
        handed.reset();
        for (const std::string& name : follow->names) {
            const std::vector<ChosenFolders::Finding> findings = ChosenFolders::read(name, {follow->folder});
            followed.findings.push_back(findings.empty() ? std::nullopt
                                                         : std::optional<ChosenFolders::Finding>(findings.front()));
        }
        return SecretBytes::copyOf(encodeFollowed(followed));
    }
    const std::optional<JudgeRequest> judge = decode(request);
    if (!judge) return ToolFolderWork::answer(request);
    const std::vector<ChosenFolders::Finding> findings = ChosenFolders::read(judge->name, {judge->folder});
    const std::vector<unsigned char> bytes =
        encodeJudgement(findings.empty() ? std::nullopt : std::optional<ChosenFolders::Finding>(findings.front()));
    return SecretBytes::copyOf(bytes);
}

int FolderWorker::serve(const MoreRequests& more) noexcept {
    if (!prepareWorkerProcess()) return 64;
    // Ready: the starter's deadlines count from here.
    if (!writeWorkerFrame(WorkerProcess::channel, {})) return 0;
    try {
        for (;;) {
            // A descriptor handed over with a request is that request's only: closed with it.
            UniqueFd handed;
            std::optional<SecretBytes> request = readWorkerFrame(WorkerProcess::channel, &handed);
            // The other end closed: nothing more to do.
            if (!request) return 0;
            std::optional<SecretBytes> reply = answer(request->expose(), std::move(handed));
            if (!reply && more) reply = more(request->expose());
            if (!reply) return 65;
            if (!writeWorkerFrame(WorkerProcess::channel, reply->expose())) return 0;
        }
    } catch (const std::exception&) {
        return 70;
    }
}

void FolderWorkerClient::start() {
    worker_.reset();
    if (serve_ != nullptr) worker_ = WorkerProcess::startCopy(serve_);
    if (!worker_ && !program_.empty()) worker_ = WorkerProcess::start(program_, std::string(FolderWorker::programName));
}

void FolderWorkerClient::startEarly() {
    if (!worker_ || !worker_->usable()) start();
}

FolderWorkerClient::Answer FolderWorkerClient::ask(std::span<const unsigned char> request, const std::string& folder,
                                                   std::chrono::steady_clock::time_point deadline, int cancel) {
    StuckWorkers::Look look(folder, deadline, cancel);
    if (look.admission() == StuckWorkers::Look::Admission::stuck) return {.outcome = Outcome::notAnswering};
    // One that ended between two requests (an idle worker killed by the system) is replaced
    // once and the same request sent to the new one; a new one that ends or sends what is
    // not a frame is not asked again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool fresh = !worker_ || !worker_->usable();
        if (looks_ != nullptr) {
            const SharedLooks::Turn turn =
                looks_->begin(folder, fresh, deadline, cancel, [&]() -> std::optional<pid_t> {
                    if (fresh) start();
                    if (!worker_) return std::nullopt;
                    return worker_->pid();
                });
            switch (turn) {
            case SharedLooks::Turn::go: break;
            case SharedLooks::Turn::stuck: return {.outcome = Outcome::notAnswering};
            case SharedLooks::Turn::full: return {.outcome = Outcome::tooManyStuck};
            case SharedLooks::Turn::notStarted: return {};
            }
        } else {
            // A kept worker too: left in a share that does not answer, it is one more stuck there.
            if (!look.roomForWorker(deadline, cancel)) return {.outcome = Outcome::tooManyStuck};
            if (fresh) start();
            if (!worker_) return {};
        }
        worker_->lookInto(folder);
        Answer answer;
        switch (worker_->exchange(request, answer.bytes, deadline, cancel)) {
        case WorkerProcess::Outcome::answered:
            if (looks_ != nullptr) looks_->answered();
            answer.outcome = Outcome::answered;
            return answer;
        case WorkerProcess::Outcome::silent:
            // Left to StuckWorkers before the look is let go: the folder reads stuck at once.
            worker_.reset();
            if (looks_ != nullptr) looks_->leftStuck();
            return {.outcome = Outcome::notAnswering};
        case WorkerProcess::Outcome::broken:
            // Killed, and not in a share's hands: it ends.
            worker_.reset();
            if (looks_ != nullptr) looks_->answered();
            if (fresh) return {.outcome = Outcome::broken};
            break;
        }
    }
    return {.outcome = Outcome::broken};
}

FolderWorkerClient::Judged FolderWorkerClient::judge(const std::string& name, const ScopedDirectory& folder,
                                                     std::chrono::steady_clock::time_point deadline) {
    const Answer reply = ask(FolderWorker::encode({name, folder}), folder.canonicalPath, deadline);
    if (reply.outcome != Outcome::answered) return {.outcome = reply.outcome};
    const auto judgement = FolderWorker::decodeJudgement(reply.bytes.expose(), folder.canonicalPath);
    // An answer that is no judgement says nothing either way, as a folder that cannot be
    // looked at.
    if (!judgement) return {.outcome = Outcome::broken};
    return {.outcome = Outcome::answered, .finding = *judgement};
}

}  // namespace hushwarden

namespace hushwarden {

namespace {

struct SharedWorkers {
    std::mutex mutex;
    std::string program;
    // The program opened when it was set: each worker runs that file, this build's, even
    // once another build has been put at its path.
    std::shared_ptr<const UniqueFd> programFile;
    std::vector<std::unique_ptr<WorkerProcess>> idle;
};

SharedWorkers& shared() {
    static SharedWorkers* workers = new SharedWorkers();  // never destroyed: threads may ask at the end
    return *workers;
}

constexpr std::size_t keptIdle = FolderWorkers::sideBySide;

}  // namespace

void FolderWorkers::setProgram(std::string program) {
    if (!program.empty()) StuckWorkers::watchInBackground();
    std::vector<std::unique_ptr<WorkerProcess>> dropped;
    auto file = std::make_shared<const UniqueFd>(program.empty() ? UniqueFd() : WorkerProcess::openProgram(program));
    const std::lock_guard lock(shared().mutex);
    shared().program = std::move(program);
    shared().programFile = std::move(file);
    // Workers of another program are not asked again.
    dropped.swap(shared().idle);
}

bool FolderWorkers::inUse() {
    const std::lock_guard lock(shared().mutex);
    return !shared().program.empty();
}

// Defined by the tests alone (tests/testkit/FolderLooksHere.cpp); absent from a shipped
// program, where its address is null.
bool folderLooksHereForTests() noexcept __attribute__((weak));

bool FolderWorkers::looksHere() {
    if (folderLooksHereForTests == nullptr || !folderLooksHereForTests()) return false;
    const std::lock_guard lock(shared().mutex);
    return shared().program.empty();
}

FolderWorkerClient::Answer FolderWorkers::ask(std::span<const unsigned char> request, const std::string& folder,
                                              const Cancellation* cancel) {
    // A year: no share comes back later than that and still counts.
    return ask(request, folder, std::chrono::steady_clock::now() + std::chrono::hours(24 * 365), cancel);
}

FolderWorkerClient::Answer FolderWorkers::ask(std::span<const unsigned char> request, const std::string& folder,
                                              std::chrono::steady_clock::time_point deadline,
                                              const Cancellation* cancel, int handed) {
    using Outcome = FolderWorkerClient::Outcome;
    SharedWorkers& workers = shared();
    const int cancelled = cancel != nullptr ? cancel->descriptor() : -1;
    // Before any worker: while one is stuck in that folder, none is asked.
    StuckWorkers::Look look(folder, deadline, cancelled);
    if (look.admission() == StuckWorkers::Look::Admission::stuck) return {.outcome = Outcome::notAnswering};
    // An idle worker may have ended meanwhile: then one new one is asked.
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            const std::lock_guard lock(workers.mutex);
            if (workers.program.empty() && workers.idle.empty()) return {};
        }
        // A kept worker counts as a new one: left in a share that does not answer, it is one
        // more stuck there. Judged before one is taken, so that a look kept waiting here holds
        // no idle worker another folder could use.
        if (!look.roomForWorker(deadline, cancelled)) return {.outcome = Outcome::tooManyStuck};
        // Inside the look's scope: a worker left behind is StuckWorkers' before the look ends.
        std::unique_ptr<WorkerProcess> worker;
        {
            const std::lock_guard lock(workers.mutex);
            if (!workers.idle.empty()) {
                worker = std::move(workers.idle.back());
                workers.idle.pop_back();
            }
        }
        const bool fresh = worker == nullptr;
        if (fresh) {
            std::string program;
            std::shared_ptr<const UniqueFd> programFile;
            {
                const std::lock_guard lock(workers.mutex);
                program = workers.program;
                programFile = workers.programFile;
            }
            if (program.empty()) return {};
            worker = WorkerProcess::start(*programFile, std::string(FolderWorker::programName));
            if (!worker) return {};
        }
        worker->lookInto(folder);
        FolderWorkerClient::Answer answer;
        switch (worker->exchange(request, answer.bytes, deadline, cancelled, handed)) {
        case WorkerProcess::Outcome::answered: {
            answer.outcome = Outcome::answered;
            const std::lock_guard lock(workers.mutex);
            if (workers.idle.size() < keptIdle) workers.idle.push_back(std::move(worker));
            return answer;
        }
        case WorkerProcess::Outcome::silent: return {.outcome = Outcome::notAnswering};
        case WorkerProcess::Outcome::broken:
            if (fresh) return {.outcome = Outcome::broken};
            break;
        }
    }
    return {.outcome = Outcome::broken};
}

std::vector<FolderWorkerClient::Answer> FolderWorkers::askEach(const std::vector<std::vector<unsigned char>>& requests,
                                                               const std::vector<std::string>& folders,
                                                               std::chrono::milliseconds bound, std::size_t lanes,
                                                               const std::atomic<bool>* wanted, int handed) {
    std::vector<FolderWorkerClient::Answer> answers(requests.size());
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t done = 0;
    const auto lane = [&]() noexcept {
        for (;;) {
            const std::size_t at = next.fetch_add(1);
            if (at >= requests.size()) return;
            if (wanted == nullptr || wanted->load()) {
                try {
                    const std::string& folder = at < folders.size() ? folders[at] : std::string();
                    answers[at] = ask(requests[at], folder, std::chrono::steady_clock::now() + bound, nullptr, handed);
                } catch (const std::exception&) {
                    // No worker could be asked (no memory, no processes left): said as not started.
                    answers[at] = {};
                }
            }
            {
                const std::lock_guard lock(mutex);
                ++done;
            }
            changed.notify_all();
        }
    };
    // One lane first, and another only while no request has been answered for a while (one
    // waits in a share, most likely): folders that answer are all read by one worker, which a
    // reading of many folders would otherwise start as many of as it has lanes.
    const std::size_t wantedLanes = std::min(std::max<std::size_t>(lanes, 1), requests.size());
    std::vector<std::thread> running;
    running.reserve(wantedLanes);
    const auto addLane = [&] {
        try {
            running.emplace_back(lane);
        } catch (const std::system_error&) {
            // No thread left: fewer lanes.
        }
    };
    if (wantedLanes > 0) addLane();
    if (running.empty()) {
        lane();
        return answers;
    }
    std::unique_lock lock(mutex);
    std::size_t seen = 0;
    while (done < requests.size()) {
        const bool moved =
            changed.wait_for(lock, laneSpread, [&] { return done == requests.size() || done != seen; });
        seen = done;
        if (moved || running.size() >= wantedLanes || next.load() >= requests.size()) continue;
        lock.unlock();
        addLane();
        lock.lock();
    }
    lock.unlock();
    for (std::thread& each : running) each.join();
    return answers;
}

}  // namespace hushwarden
