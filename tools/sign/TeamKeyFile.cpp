#include "tools/sign/TeamKeyFile.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include "platform/base/SecretBytes.h"
#include "platform/base/SystemCalls.h"
#include "platform/codesign/CodeSigningError.h"
#include "platform/crypto/OpenSslHandles.h"

namespace hushwarden {

namespace {

using C = CodeSigningError::Code;
using Bio = std::unique_ptr<BIO, SslDeleter<BIO, BIO_free_all>>;

constexpr std::size_t kMaximumKeyFileSize = 64 * 1024;

SecretBytes readKeyFile(const std::string& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) throw CodeSigningError(C::ioFailure);
    struct stat status{};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) throw CodeSigningError(C::invalidKey);
    if (static_cast<std::uint64_t>(status.st_size) > kMaximumKeyFileSize) throw CodeSigningError(C::invalidKey);
    SecretBytes bytes(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(file.get(), bytes.mutableBytes().data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw CodeSigningError(C::ioFailure);
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

}  // namespace

P256PrivateKey TeamKeyFile::read(std::string_view path) {
    const SecretBytes pem = readKeyFile(std::string(path));
    Bio bio(BIO_new_mem_buf(pem.expose().data(), static_cast<int>(pem.size())));
    if (!bio) throw CodeSigningError(C::invalidKey);
    const EvpPkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key || !EVP_PKEY_is_a(key.get(), "EC")) throw CodeSigningError(C::invalidKey);
    char group[64] = {};
    std::size_t groupLength = 0;
    if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLength) != 1 ||
        std::string_view(group, groupLength) != "prime256v1") {
        throw CodeSigningError(C::invalidKey);
    }
    BIGNUM* rawScalar = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &rawScalar) != 1) throw CodeSigningError(C::invalidKey);
    const SecretBigNum scalar(rawScalar);
    SecretBytes bytes(kP256PrivateKeySize);
    if (BN_bn2binpad(scalar.get(), bytes.mutableBytes().data(), static_cast<int>(bytes.size())) !=
        static_cast<int>(bytes.size())) {
        throw CodeSigningError(C::invalidKey);
    }
    try {
        return P256PrivateKey::fromScalar(bytes);
    } catch (const CryptoError&) {
        throw CodeSigningError(C::invalidKey);
    }
}

bool TeamKeyFile::generateIfMissing(std::string_view path) {
    const std::string text(path);
    struct stat existing{};
    if (::lstat(text.c_str(), &existing) == 0) {
        (void)read(path);  // an existing file must hold a usable key, never be replaced
        return false;
    }
    const std::size_t slash = text.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string folder = text.substr(0, slash);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw CodeSigningError(C::ioFailure);
    }

    const EvpPkey key(EVP_EC_gen("P-256"));
    if (!key) throw CodeSigningError(C::invalidKey);
    Bio memory(BIO_new(BIO_s_secmem()));
    if (!memory || PEM_write_bio_PrivateKey(memory.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw CodeSigningError(C::invalidKey);
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(memory.get(), &data);
    if (length <= 0 || data == nullptr) throw CodeSigningError(C::invalidKey);

    const UniqueFd file(::open(text.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) throw CodeSigningError(C::ioFailure);
    try {
        writeAll(file, std::string_view(data, static_cast<std::size_t>(length)));
        fsyncOrThrow(file);
    } catch (const std::system_error&) {
        ::unlink(text.c_str());
        throw CodeSigningError(C::ioFailure);
    }
    return true;
}

}  // namespace hushwarden
