// The shipped folder worker's work (hush-warden-folder-worker), for the refusal tests.
// HUSHWARDEN_TEST_WORKER_MODE makes it a worker that
// breaks: "end" ends at once, "garbage" answers with what is not a frame, "notAPlan" with a
// frame that is no answer the asker knows, "neverReady" never says it is ready (as one whose
// start hangs) and waits for its asker's end of the channel to close; "environment" answers
// every request with the environment it was started with, each entry followed by a NUL;
// "gate" is the shipped worker once it has left a file named by its pid in the folder
// HUSHWARDEN_TEST_WORKER_GATE and that folder holds "open", so that a test can have several
// started before any is ready.
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

extern char** environ;

#include "app/folders/ImportFolderWork.h"
#include "core/ipc/FolderWorker.h"
#include "platform/base/UniqueFd.h"
#include "platform/process/WorkerProcess.h"

int main() {
    using namespace hushwarden;
    const char* mode = std::getenv("HUSHWARDEN_TEST_WORKER_MODE");
    const std::string_view broken = mode != nullptr ? mode : "";
    if (broken == "end") return 0;
    if (broken == "neverReady") {
        while (readWorkerFrame(WorkerProcess::channel)) {
        }
        return 0;
    }
    if (broken == "garbage" || broken == "notAPlan") {
        if (!prepareWorkerProcess() || !writeWorkerFrame(WorkerProcess::channel, {})) return 64;
        if (!readWorkerFrame(WorkerProcess::channel)) return 0;
        // A length beyond any frame, or a frame of bytes no answer starts with.
        const unsigned char tooLong[] = {0xff, 0xff, 0xff, 0xff, 1, 2, 3};
        const unsigned char junk[] = {0xee, 0xee, 0xee};
        if (broken == "garbage") return ::write(WorkerProcess::channel, tooLong, sizeof tooLong) > 0 ? 0 : 1;
        (void)writeWorkerFrame(WorkerProcess::channel, junk);
        // Waits for the asker's end of the channel to close, as a worker kept for more does.
        (void)readWorkerFrame(WorkerProcess::channel);
        return 0;
    }
    if (broken == "environment") {
        std::string entries;
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            entries += *entry;
            entries += '\0';
        }
        const std::vector<unsigned char> bytes(entries.begin(), entries.end());
        return FolderWorker::serve([&](std::span<const unsigned char>) { return std::optional(SecretBytes::copyOf(bytes)); });
    }
    if (broken == "gate") {
        const char* gate = std::getenv("HUSHWARDEN_TEST_WORKER_GATE");
        if (gate == nullptr) return 64;
        const std::string folder = gate;
        const std::string arrived = folder + "/" + std::to_string(::getpid());
        if (!UniqueFd(::open(arrived.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)).valid()) return 64;
        const std::string open = folder + "/open";
        while (::access(open.c_str(), F_OK) != 0) {
            // The test gone without opening it: nothing to serve.
            if (::access(folder.c_str(), F_OK) != 0) return 0;
            ::usleep(10'000);
        }
    }
    return FolderWorker::serve(ImportFolderWork::answer);
}
