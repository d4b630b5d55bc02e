/*
 * Appends a signature block to a program's bytes and swaps the result in for the original file.
 * signFile splits the path, opens the file relative to its folder, checks it, reads it whole and
 * passes the bytes through signedBytes. writeFileAtomically then gets the same folder descriptor,
 * so reading and replacing happen in one folder even if its path is renamed meanwhile.
 */
#include "platform/codesign/CodeSigner.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "platform/base/SystemCalls.h"
#include "platform/codesign/CodeSigningError.h"
#include "platform/codesign/SignatureBlock.h"
#include "platform/crypto/SecureRandom.h"

namespace hushwarden {

namespace {

using C = CodeSigningError::Code;

// Eight random bytes become sixteen hex digits, high half first: 0xA3 gives "a3".
std::string randomSuffix() {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string suffix;
    for (unsigned char b : secureRandomBytes(8)) {
        suffix.push_back(kDigits[b >> 4]);
        suffix.push_back(kDigits[b & 0x0F]);
    }
    return suffix;
}

std::vector<unsigned char> readWholeFile(const UniqueFd& file, std::size_t size) {
    std::vector<unsigned char> bytes(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(file.get(), bytes.data() + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw CodeSigningError(C::ioFailure);
        }
        // End of file before size bytes means the file shrank after it was measured; a partial
        // program must not be signed.
        if (n == 0) throw CodeSigningError(C::ioFailure);
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

}  // namespace

std::vector<unsigned char> CodeSigner::signedBytes(std::span<const unsigned char> program, std::string_view identifier,
                                                   const P256PrivateKey& key) {
    if (program.empty() || program.size() > kMaximumProgramSize) throw CodeSigningError(C::notAProgram);
    // Without this check a second block would be computed over the first as if it were program
    // bytes.
    if (endsWithSignatureTrailer(program)) throw CodeSigningError(C::alreadySigned);
    std::vector<unsigned char> out(program.begin(), program.end());
    const std::vector<unsigned char> block = makeSignatureBlock(program, identifier, key);
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

void CodeSigner::signFile(std::string_view path, std::string_view identifier, const P256PrivateKey& key) {
    if (!isValidSigningIdentifier(identifier)) throw CodeSigningError(C::invalidIdentifier);
    const std::size_t slash = path.rfind('/');
    // "build/bin/tool" splits into "build/bin" and "tool", "/tool" into "/" and "tool", and a bare
    // "tool" into "." and "tool". "build/" leaves an empty name and is refused below.
    const std::string folderPath = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(path.substr(0, slash));
    const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    if (name.empty()) throw CodeSigningError(C::notAProgram);

    const UniqueFd folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) throw CodeSigningError(C::ioFailure);
    // O_NOFOLLOW makes a link fail with ELOOP, reported as notAProgram. O_NONBLOCK keeps a FIFO
    // from blocking the open until a writer appears; fstat then rejects it.
    const UniqueFd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) throw CodeSigningError(errno == ELOOP ? C::notAProgram : C::ioFailure);
    struct stat status{};
    if (::fstat(file.get(), &status) != 0) throw CodeSigningError(C::ioFailure);
    if (!S_ISREG(status.st_mode) || status.st_size <= 0 ||
        static_cast<std::uint64_t>(status.st_size) > kMaximumProgramSize) {
        throw CodeSigningError(C::notAProgram);
    }
    const std::vector<unsigned char> program = readWholeFile(file, static_cast<std::size_t>(status.st_size));
    // The mask keeps permission, set-id and sticky bits and drops the file type bits.
    writeFileAtomically(folder, name, signedBytes(program, identifier, key), status.st_mode & 07777);
}

// If the final folder fsync fails, the exception comes after the rename, so the target already
// holds the new bytes.
void CodeSigner::writeFileAtomically(const UniqueFd& dir, std::string_view name, std::span<const unsigned char> bytes,
                                     mode_t mode) {
    const std::string target(name);
    // The temporary sits in the target's folder because a rename cannot cross file systems.
    const std::string temporary = "." + target + ".hwsig-" + randomSuffix();
    UniqueFd out(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) throw CodeSigningError(C::ioFailure);
    try {
        writeAll(out, bytes);
        // Set after writing, since a write can clear set-id bits; until then the file stays at
        // 0600.
        if (::fchmod(out.get(), mode) != 0) throwErrno("fchmod");
        // The data must reach the disk before the rename, or a crash could leave the target name
        // on an incomplete file.
        fsyncOrThrow(out);
        out.reset();
        if (::renameat(dir.get(), temporary.c_str(), dir.get(), target.c_str()) != 0) throwErrno("renameat");
    } catch (const std::system_error&) {
        ::unlinkat(dir.get(), temporary.c_str(), 0);
        throw CodeSigningError(C::ioFailure);
    }
    // The rename is what a later build step sees; make it survive a crash too.
    if (::fsync(dir.get()) != 0 && errno != EINVAL) throw CodeSigningError(C::ioFailure);
}

}  // namespace hushwarden
