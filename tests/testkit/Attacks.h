#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hushwarden::testing {

// Attacks planted for real on the file system, so what is refused is the kernel's view,
// not a model of it. Each fails the test (a fatal failure inside the helper) when it cannot
// be planted; wrap it in ASSERT_NO_FATAL_FAILURE when the rest of the test depends on it.

// Runs setfacl with these arguments, e.g. {"-d", "-m", "u:65534:rwx", folder} or {"-b", path}.
void setfacl(const std::vector<std::string>& arguments);
// Adds one ACL entry (setfacl -m entry path), e.g. "u:65534:r,m::---": a mask of --- hides
// the entry from the mode bits, so only an ACL check can see it.
void plantAcl(const std::string& path, const std::string& entry);
// A symbolic link at linkPath that points to target (taken as written, may be relative).
void plantSymlink(const std::string& target, const std::string& linkPath);
// A second name, newPath, for the file at existing.
void plantHardLink(const std::string& existing, const std::string& newPath);
// Writes tail over the last bytes of the file at path, through its own inode: no new
// name, no rename, the size kept.
void rewriteInPlace(const std::string& path, std::string_view tail);
// Rewrites the last byte of the file at path in place with another value (its bits
// inverted), so that the file changes whatever that byte was: a fixed byte written over
// bytes that end in it (a key item's random last byte, one time in 256) changes nothing.
void changeLastByteInPlace(const std::string& path);

}  // namespace hushwarden::testing
