/*
 * Opens the system's libcrypto at run time, looks up the needed functions by name and uses them to
 * hash memory, hash the start of a file and check P-256 signatures. load() gives out an object
 * only when the whole table is filled, so the other methods call through it without null checks.
 * verifyP256 hashes the message with sha256, then wraps the raw key and signature in the DER forms
 * libcrypto reads. Each call makes and frees its own contexts, and the methods share only the
 * handle and the table.
 */
#include "tools/client/LoadedCrypto.h"

#include <algorithm>
#include <cerrno>
#include <dlfcn.h>
#include <unistd.h>
#include <vector>

namespace hushwarden {

// The few libcrypto 3 entry points used, with their C signatures; the library's opaque
// types are void here.
struct LoadedCrypto::Functions {
    void* (*mdCtxNew)();
    void (*mdCtxFree)(void*);
    const void* (*sha256)();
    int (*digestInit)(void*, const void*, void*);
    int (*digestUpdate)(void*, const void*, std::size_t);
    int (*digestFinal)(void*, unsigned char*, unsigned int*);
    void* (*d2iPubkey)(void**, const unsigned char**, long);
    void (*pkeyFree)(void*);
    void* (*pkeyCtxNew)(void*, void*);
    void (*pkeyCtxFree)(void*);
    int (*verifyInit)(void*);
    int (*verify)(void*, const unsigned char*, std::size_t, const unsigned char*, std::size_t);
};

namespace {

constexpr const char* kLibraryName = "libcrypto.so.3";
constexpr std::size_t kChunkSize = 256 * 1024;

// F is deduced from the table field passed as out, so the field's declared type decides the cast;
// dlsym returns a bare address and nothing checks the two against each other.
template <class F>
bool resolve(void* handle, const char* name, F& out) {
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr) return false;
    out = reinterpret_cast<F>(symbol);
    return true;
}

// The DER SubjectPublicKeyInfo of a P-256 key is this fixed header and the 65 key bytes.
constexpr unsigned char kP256KeyInfoHeader[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                                0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                                0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

// One unsigned big-endian integer as a DER INTEGER.
void appendDerInteger(std::vector<unsigned char>& out, std::span<const unsigned char> value) {
    // DER wants the shortest form, so leading zeros go, but the last byte stays and zero becomes
    // 02 01 00. The value must not be empty, since value[start] is read without a test.
    std::size_t start = 0;
    while (start + 1 < value.size() && value[start] == 0) ++start;
    // A DER INTEGER is signed: a first byte of 0x80 or more would read as negative without a zero
    // before it. 32 bytes starting with 0x80 thus get length 33.
    const bool pad = (value[start] & 0x80) != 0;
    out.push_back(0x02);
    out.push_back(static_cast<unsigned char>(value.size() - start + (pad ? 1 : 0)));
    if (pad) out.push_back(0x00);
    out.insert(out.end(), value.begin() + static_cast<std::ptrdiff_t>(start), value.end());
}

bool preadExactly(const UniqueFd& file, unsigned char* out, std::size_t size, std::int64_t offset) noexcept {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(file.get(), out + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended early; it fails here because retrying would loop forever.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::unique_ptr<LoadedCrypto> LoadedCrypto::load() {
    void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto f = std::make_unique<Functions>();
    const bool complete = resolve(handle, "EVP_MD_CTX_new", f->mdCtxNew) &&
                          resolve(handle, "EVP_MD_CTX_free", f->mdCtxFree) && resolve(handle, "EVP_sha256", f->sha256) &&
                          resolve(handle, "EVP_DigestInit_ex", f->digestInit) &&
                          resolve(handle, "EVP_DigestUpdate", f->digestUpdate) &&
                          resolve(handle, "EVP_DigestFinal_ex", f->digestFinal) &&
                          resolve(handle, "d2i_PUBKEY", f->d2iPubkey) && resolve(handle, "EVP_PKEY_free", f->pkeyFree) &&
                          resolve(handle, "EVP_PKEY_CTX_new", f->pkeyCtxNew) &&
                          resolve(handle, "EVP_PKEY_CTX_free", f->pkeyCtxFree) &&
                          resolve(handle, "EVP_PKEY_verify_init", f->verifyInit) &&
                          resolve(handle, "EVP_PKEY_verify", f->verify);
    // One missing name gives up the whole library, and no object owns the handle yet, so it is
    // closed here.
    if (!complete) {
        ::dlclose(handle);
        return nullptr;
    }
    return std::unique_ptr<LoadedCrypto>(new LoadedCrypto(handle, std::move(f)));
}

LoadedCrypto::LoadedCrypto(void* handle, std::unique_ptr<Functions> functions) noexcept
    : handle_(handle), functions_(std::move(functions)) {}

LoadedCrypto::~LoadedCrypto() {
    functions_.reset();
    ::dlclose(handle_);
}

std::optional<LoadedCrypto::Digest> LoadedCrypto::sha256(std::span<const unsigned char> bytes) const {
    void* context = functions_->mdCtxNew();
    if (context == nullptr) return std::nullopt;
    Digest digest{};
    unsigned int length = 0;
    // libcrypto answers 1 for success; the first failure skips the rest, and the context is freed
    // below either way.
    const bool ok = functions_->digestInit(context, functions_->sha256(), nullptr) == 1 &&
                    functions_->digestUpdate(context, bytes.data(), bytes.size()) == 1 &&
                    functions_->digestFinal(context, digest.data(), &length) == 1 && length == digest.size();
    functions_->mdCtxFree(context);
    if (!ok) return std::nullopt;
    return digest;
}

std::optional<LoadedCrypto::Digest> LoadedCrypto::sha256OfPrefix(const UniqueFd& file, std::int64_t length) const {
    if (length < 0) return std::nullopt;
    void* context = functions_->mdCtxNew();
    if (context == nullptr) return std::nullopt;
    bool ok = functions_->digestInit(context, functions_->sha256(), nullptr) == 1;
    std::vector<unsigned char> chunk(kChunkSize);
    std::int64_t offset = 0;
    // A length of 0 skips the loop and gives the digest of no bytes. A length of 600000 is read as
    // 262144, 262144 and 75712 bytes, so memory stays at one chunk.
    while (ok && offset < length) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length - offset, kChunkSize));
        ok = preadExactly(file, chunk.data(), want, offset) &&
             functions_->digestUpdate(context, chunk.data(), want) == 1;
        offset += static_cast<std::int64_t>(want);
    }
    Digest digest{};
    unsigned int size = 0;
    ok = ok && functions_->digestFinal(context, digest.data(), &size) == 1 && size == digest.size();
    functions_->mdCtxFree(context);
    if (!ok) return std::nullopt;
    return digest;
}

bool LoadedCrypto::verifyP256(std::span<const unsigned char, publicKeySize> publicKey,
                              std::span<const unsigned char> message,
                              std::span<const unsigned char, signatureSize> signature) const {
    // EVP_PKEY_verify takes a digest, not the message.
    const std::optional<Digest> digest = sha256(message);
    if (!digest) return false;

    std::vector<unsigned char> keyInfo(std::begin(kP256KeyInfoHeader), std::end(kP256KeyInfoHeader));
    keyInfo.insert(keyInfo.end(), publicKey.begin(), publicKey.end());
    // d2i_PUBKEY moves the pointer it is given past the bytes it read, so it needs a variable of
    // its own.
    const unsigned char* cursor = keyInfo.data();
    void* key = functions_->d2iPubkey(nullptr, &cursor, static_cast<long>(keyInfo.size()));
    if (key == nullptr) return false;

    std::vector<unsigned char> body;
    appendDerInteger(body, signature.first<32>());
    appendDerInteger(body, signature.last<32>());
    // Each INTEGER takes at most 2 + 33 bytes, so the body is at most 70 and its length fits DER's
    // one-byte form, which ends at 127.
    std::vector<unsigned char> der{0x30, static_cast<unsigned char>(body.size())};
    der.insert(der.end(), body.begin(), body.end());

    bool valid = false;
    if (void* context = functions_->pkeyCtxNew(key, nullptr)) {
        // A wrong signature gives 0 and an error can give a negative number, which would count as
        // true without the comparison with 1.
        valid = functions_->verifyInit(context) == 1 &&
                functions_->verify(context, der.data(), der.size(), digest->data(), digest->size()) == 1;
        functions_->pkeyCtxFree(context);
    }
    functions_->pkeyFree(key);
    return valid;
}

}  // namespace hushwarden
