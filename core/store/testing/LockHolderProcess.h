#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/store/SecureSecretStore.h"
#include "core/store/internal/StoreParts.h"
#include "platform/base/UniqueFd.h"

// Another process that holds the store lock: the store's operations must refuse at once
// while it does, and succeed again once it lets go.
namespace hushwarden::store_test {

class LockHolderProcess {
public:
    // Returns once a forked child holds the store's lock (holds()), or once it has failed
    // to take it.
    explicit LockHolderProcess(SecureSecretStore& store) {
        int ready[2];
        int done[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        readyRead_.reset(ready[0]);
        UniqueFd readyWrite(ready[1]);
        if (::pipe2(done, O_CLOEXEC) != 0) return;
        UniqueFd doneRead(done[0]);
        doneWrite_.reset(done[1]);
        child_ = ::fork();
        if (child_ == 0) {
            int status = 1;
            try {
                const SecretStoreLock held = SecureSecretStoreLocking::acquire(store);
                char byte = 'r';
                if (::write(readyWrite.get(), &byte, 1) == 1 && ::read(doneRead.get(), &byte, 1) == 1) status = 0;
            } catch (...) {
            }
            ::_exit(status);
        }
        // The parent keeps only its own ends, so a child that dies closes the pipe for good.
        readyWrite.reset();
        doneRead.reset();
        char byte = 0;
        holding_ = child_ > 0 && ::read(readyRead_.get(), &byte, 1) == 1;
    }

    LockHolderProcess(const LockHolderProcess&) = delete;
    LockHolderProcess& operator=(const LockHolderProcess&) = delete;
    ~LockHolderProcess() { (void)release(); }

    [[nodiscard]] bool holds() const noexcept { return holding_; }

    // Lets the child drop the lock and waits for it; true when it held the lock and exited
    // cleanly.
    [[nodiscard]] bool release() {
        if (child_ <= 0) return false;
        char byte = 'd';
        const bool told = ::write(doneWrite_.get(), &byte, 1) == 1;
        doneWrite_.reset();
        int status = 0;
        const bool reaped = ::waitpid(child_, &status, 0) == child_;
        child_ = -1;
        return told && reaped && holding_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    UniqueFd readyRead_;
    UniqueFd doneWrite_;
    pid_t child_ = -1;
    bool holding_ = false;
};

}  // namespace hushwarden::store_test
