#include "tests/testkit/TempHome.h"

#include <algorithm>
#include <stdexcept>
#include <sys/stat.h>

#include "core/model/HushwardenPaths.h"
#include "platform/files/SafeFiles.h"

namespace hushwarden::testing {
namespace {

void makePrivateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 || ::chmod(path.c_str(), 0700) != 0) {
        throw std::runtime_error("cannot make the folder " + path);
    }
}

}  // namespace

TempHome::TempHome() {
    // Built folder by folder from the one relative path production uses, so a change
    // of layout reaches every test.
    std::string path = directory_.path();
    const std::string_view relative = HushwardenPaths::supportRootRelativePath;
    std::size_t start = 0;
    while (start <= relative.size()) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        path += "/" + std::string(relative.substr(start, end - start));
        makePrivateFolder(path);
        start = end + 1;
    }
}

std::string TempHome::supportRoot() const {
    return directory_.path() + "/" + std::string(HushwardenPaths::supportRootRelativePath);
}

}  // namespace hushwarden::testing

namespace hushwarden::testing {

UniqueFd TempHome::openSupportRoot() const { return SafeFiles::openAbsoluteDirectory(supportRoot()); }

}  // namespace hushwarden::testing
