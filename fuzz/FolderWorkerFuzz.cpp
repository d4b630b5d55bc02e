// Feeds arbitrary bytes to the readers of the folder worker's channel: the worker's readers
// of requests and the readers of its answers, the management tool's included. Whatever any of
// them accepts is written back to the very same bytes, so no two readings of one message
// differ; a folder the tool reads as resolved is an absolute path.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/ipc/FolderWorker.h"
#include "core/ipc/ToolFolderWork.h"

namespace {

using namespace hushwarden;

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const unsigned char> bytes(data, size);
    if (const auto request = FolderWorker::decode(bytes)) {
        require(request->name.size() <= FolderWorker::maximumText);
        const std::vector<unsigned char> again = FolderWorker::encode(*request);
        require(std::vector<unsigned char>(bytes.begin(), bytes.end()) == again);
    }
    if (const auto judgement = FolderWorker::decodeJudgement(bytes, "/chosen")) {
        if (*judgement) require((*judgement)->canonicalPath == "/chosen");
        const std::vector<unsigned char> again = FolderWorker::encodeJudgement(*judgement);
        require(std::vector<unsigned char>(bytes.begin(), bytes.end()) == again);
    }
    if (const auto follow = FolderWorker::decodeFollowRequest(bytes)) {
        const std::vector<unsigned char> again = FolderWorker::encode(*follow);
        require(std::vector<unsigned char>(bytes.begin(), bytes.end()) == again);
    }
    if (const auto followed = FolderWorker::decodeFollowed(bytes, "/chosen")) {
        for (const auto& finding : followed->findings) {
            if (finding) require(finding->canonicalPath == "/chosen");
        }
        const std::vector<unsigned char> again = FolderWorker::encodeFollowed(*followed);
        require(std::vector<unsigned char>(bytes.begin(), bytes.end()) == again);
    }
    if (const auto watches = FolderWorker::decodeWatches(bytes)) {
        for (const auto& [wd, names] : watches->names) require(wd > 0);
        const std::vector<unsigned char> again = FolderWorker::encodeWatches(*watches);
        require(std::vector<unsigned char>(bytes.begin(), bytes.end()) == again);
    }
    if (const auto resolved = ToolFolderWork::readResolveAnswer(bytes); resolved && resolved->folder) {
        require(resolved->folder->canonicalPath.starts_with('/'));
    }
    (void)ToolFolderWork::readListsAnswer(bytes);
    return 0;
}
