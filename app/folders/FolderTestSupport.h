#pragma once

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "core/model/VariableRecords.h"

namespace hushwarden::testing {

// The folder at path as a ScopedDirectory, the way the application records one.
inline ScopedDirectory scopedDirectoryAt(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return ScopedDirectory(path, static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino));
}

inline ino_t inodeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0);
    return status.st_ino;
}

}  // namespace hushwarden::testing
