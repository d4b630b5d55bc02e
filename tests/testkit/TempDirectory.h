#pragma once

#include <string>
#include <vector>

namespace hushwarden::testing {

// A private folder under $TMPDIR (or /tmp) removed with everything in it when the object
// ends. Tests build homes, stores and planted attacks inside it.
class TempDirectory {
public:
    // Who may pass through the folder on the way to what a test puts in it.
    enum class Reach {
        // Its owner only.
        owner,
        // Every account, for a test that runs a peer as another one: made under /tmp, which
        // every account may pass through, and not under $TMPDIR, which may be the login's own
        // private folder (libpam-tmpdir gives every login one); mode 0711, so the others may
        // pass through it but not list it.
        everyAccount,
    };
    explicit TempDirectory(Reach reach = Reach::owner);
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    [[nodiscard]] const std::string& path() const noexcept { return path_; }
    [[nodiscard]] std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
};

// Creates a folder with the given mode (umask ignored); fails the test on error.
void makeDirectory(const std::string& path, unsigned mode = 0700);
// Writes a file with the given mode (umask ignored); fails the test on error.
void writeFile(const std::string& path, const std::string& contents, unsigned mode = 0600);
std::string readFile(const std::string& path);
// Waits until the kernel's coarse clock, which stamps every change of a file, has moved
// well past the last change of each path (over 2 s where the file system keeps whole
// seconds): from then on any change shows in a path's status, its change time included.
void waitUntilChangesShowInStatus(const std::vector<std::string>& paths);

}  // namespace hushwarden::testing

namespace hushwarden::testing {
// Names in a folder, "." and ".." left out; empty when it cannot be read.
std::vector<std::string> entriesOf(const std::string& path);
// Permission bits (07777) of what lies at path, without following a final link.
unsigned modeOf(const std::string& path);
}  // namespace hushwarden::testing
