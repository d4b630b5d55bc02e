// Stands in for the application when the launcher's tests start it: writes what it was
// started with (arguments, environment, folder, open descriptors, ignored and blocked
// signals, session) into "launched.txt" beside its own file, then ends.
#include <dirent.h>
#include <fstream>
#include <string>
#include <unistd.h>

extern char** environ;

namespace {

std::string statusLine(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) return line;
    }
    return key + ": ?";
}

}  // namespace

int main(int argc, char** argv) {
    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 1;
    std::string folder(self, static_cast<std::size_t>(length));
    folder = folder.substr(0, folder.rfind('/'));
    // Listed before anything is opened here, so only what the program was given shows.
    std::string descriptors;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(fds)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || std::stoi(name) == ::dirfd(fds)) continue;
            descriptors += "fd " + name + "\n";
        }
        ::closedir(fds);
    }
    const std::string temporary = folder + "/launched.tmp";
    {
        std::ofstream out(temporary);
        for (int i = 1; i < argc; ++i) out << "arg " << argv[i] << "\n";
        for (char** entry = environ; *entry != nullptr; ++entry) out << "env " << *entry << "\n";
        char cwd[4096] = {};
        out << "cwd " << (::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") << "\n";
        out << descriptors;
        out << statusLine("SigIgn") << "\n" << statusLine("SigBlk") << "\n";
        out << "sid " << ::getsid(0) << "\n";
    }
    // Whole or not at all: the test waits for the name.
    return std::rename(temporary.c_str(), (folder + "/launched.txt").c_str()) == 0 ? 0 : 1;
}
