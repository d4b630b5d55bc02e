#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/base/SecretBytes.h"
#include "platform/base/UniqueFd.h"

namespace hushwarden {

// A program started to do work that may wait in the kernel for good (a look into a folder on
// a share that stopped answering), so that the process waiting there holds nothing of ours.
// It starts with one end of a socket pair as descriptor 3, standard input and output and
// error on /dev/null, every other descriptor closed, every signal at its default and none
// blocked, in a session of its own (no terminal's Ctrl-C reaches it). Asked one frame at a
// time, each answer waited for up to a deadline and never longer: a worker that does not
// answer in time is killed (SIGKILL) and left behind, never waited for, with StuckWorkers,
// which reaps it once it ends. One stuck in a share cannot die until the share answers, and
// holds nothing meanwhile.
//
// A frame is a four-byte length, least significant byte first, then that many bytes.
class WorkerProcess final {
public:
    // The largest frame either side sends or accepts.
    static constexpr std::size_t maximumFrame = 16U * 1024U * 1024U;
    // The worker's end of the socket pair.
    static constexpr int channel = 3;
    // The most a new worker's first request adds to its deadline for the worker's start
    // (until it says it is ready, an empty frame). Its start reads no folder of the person's.
    // Three times the longest start seen on a loaded machine: a sanitized build's runtime
    // takes seconds to make ready there, a plain build's a small part of one.
    static const std::chrono::milliseconds startAllowance;
    // A start up to this long is the look's own time, as any step of the look is: only what
    // a start takes beyond it moves the deadline on, so that a folder that does not answer
    // is named within the bound of its request whenever the worker was ready in time.
    static constexpr std::chrono::milliseconds quickStart{250};

    // Started from `program` with `name` as its argv[0]; nothing when it cannot be started.
    // It gets none of this process's environment (a shell's, whose released values a worker
    // left waiting in a share would hold until the share answers), but for the names
    // passOnToWorkers gives and, in a sanitized build, the sanitizers' options.
    [[nodiscard]] static std::unique_ptr<WorkerProcess> start(const std::string& program, const std::string& name);
    // The same, from a program file opened earlier (openProgram): that very file runs,
    // whatever has been put at its path since (a build replaced on disk while this one runs),
    // so that this build's requests go to this build's worker.
    [[nodiscard]] static std::unique_ptr<WorkerProcess> start(const UniqueFd& program, const std::string& name);
    // The program at `path`, opened now for the starts above; invalid when it cannot be.
    [[nodiscard]] static UniqueFd openProgram(const std::string& path);
    // Names of this process's environment that workers started from now on get as well (a
    // test's mode for its worker); none otherwise.
    static void passOnToWorkers(std::vector<std::string> names);
    // The same worker as a copy of this process that runs `serve` and ends with its status,
    // set up as above (descriptors, signals, session, working folder) without loading a
    // program: a tenth of a start's cost for a small program. A copy holds this process's
    // memory as it is, its environment included: for tests, never a shipped program. Only
    // while this process has one thread (a copy of a process with others may find their
    // locks taken for good); nothing otherwise, or when it cannot be made.
    using Serve = int (*)() noexcept;
    [[nodiscard]] static std::unique_ptr<WorkerProcess> startCopy(Serve serve);
    ~WorkerProcess();
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    enum class Outcome {
        answered,
        // Nothing by the deadline, or the wait was cancelled: the worker is killed and may
        // be asked nothing more.
        silent,
        // It ended, or sent what is not a frame: nothing more may be asked of it either.
        broken,
    };
    // Sends `request` and waits for one frame back until `deadline` (moved on, for a new
    // worker's first request, by what its start took beyond quickStart, at most the start
    // allowance), or until `cancel`
    // (a descriptor, -1 for none) becomes readable. The answer is kept as a secret: what a
    // worker reads of a folder may hold values. `handed` (-1 for none): a descriptor the
    // worker gets with the request, for that request's work only.
    Outcome exchange(std::span<const unsigned char> request, SecretBytes& answer,
                     std::chrono::steady_clock::time_point deadline, int cancel = -1, int handed = -1);
    // Whether it may still be asked.
    [[nodiscard]] bool usable() const noexcept { return socket_.valid(); }
    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    // The folder the next requests look into (a key of the asker's, StuckWorkers): killed for
    // one that did not answer, the worker holds it until it ends.
    void lookInto(std::string folder) { folder_ = std::move(folder); }

    WorkerProcess(pid_t pid, UniqueFd socket) noexcept : pid_(pid), socket_(std::move(socket)) {}
    // The extra time a start that took `took` is given: none up to quickStart, what it took
    // beyond that up to the start allowance.
    [[nodiscard]] static std::chrono::steady_clock::duration allowanceFor(std::chrono::steady_clock::duration took) noexcept;

private:
    void abandon() noexcept;

    pid_t pid_;
    UniqueFd socket_;
    bool ready_ = false;
    bool stuck_ = false;
    std::string folder_;
};

// A wait for a worker that another thread may end early (a Cancel): its descriptor becomes
// readable once cancel() is called, and stays so.
class Cancellation final {
public:
    Cancellation();
    void cancel() noexcept;
    [[nodiscard]] int descriptor() const noexcept { return signal_.get(); }

private:
    UniqueFd signal_;
};

// The worker's side, at its start: no core file, not dumpable (no other process of the
// account reads its memory through /proc), every descriptor but the channel and the three
// standard ones closed. It is not tied to its starter's life (the kernel would tie it to the
// starting thread, which a pool lets go): it ends when the channel's other end closes, and
// one left behind is killed by the starter. False when
// descriptor 3 is not a socket, as when the program is run by hand.
[[nodiscard]] bool prepareWorkerProcess() noexcept;
// One frame from the channel; nothing at its end or on what is not a frame. A descriptor
// handed over with it goes to `handed`, or is closed when the caller takes none.
[[nodiscard]] std::optional<SecretBytes> readWorkerFrame(int fd, UniqueFd* handed = nullptr);
// One frame to the channel; false when it cannot be written whole.
bool writeWorkerFrame(int fd, std::span<const unsigned char> payload) noexcept;

}  // namespace hushwarden
