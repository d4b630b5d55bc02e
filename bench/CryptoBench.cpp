#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Hkdf.h"
#include "platform/crypto/P256.h"
#include "platform/crypto/SecureRandom.h"

namespace hushwarden {
namespace {

std::span<const unsigned char> ascii(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

constexpr std::string_view kSalt = "hushwarden benchmark envelope label.";
constexpr std::string_view kInfo = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
constexpr std::size_t kValueSize = 64 * 1024;

// Opening one sealed value the way the store does: read the one-time public key,
// agree with the recipient key, derive the AES key, open and authenticate 64 KiB.
void BM_OpenSealedValue64KiB(benchmark::State& state) {
    const P256PrivateKey recipient = P256PrivateKey::generate();
    const P256PrivateKey ephemeral = P256PrivateKey::generate();
    const P256PublicKeyBytes ephemeralPublic = ephemeral.publicKey().x963();
    const std::vector<unsigned char> aad(400, 'a');
    const SecretBytes sealingKey = hkdfSha256(ascii(kSalt), ephemeral.sharedSecret(recipient.publicKey()),
                                              ascii(kInfo), AesGcm::kKeySize);
    const SecretBytes value = secureRandomSecret(kValueSize);
    const std::vector<unsigned char> sealed = AesGcm::seal(sealingKey, value.expose(), aad);

    for (auto _ : state) {
        const P256PublicKey peer = P256PublicKey::fromX963(ephemeralPublic);
        const SecretBytes key = hkdfSha256(ascii(kSalt), recipient.sharedSecret(peer), ascii(kInfo), AesGcm::kKeySize);
        const SecretBytes opened = AesGcm::open(key, sealed, aad);
        benchmark::DoNotOptimize(opened.expose().data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kValueSize));
}
BENCHMARK(BM_OpenSealedValue64KiB);

void BM_EcdsaSign(benchmark::State& state) {
    const P256PrivateKey key = P256PrivateKey::generate();
    const std::vector<unsigned char> content(2048, 'c');
    for (auto _ : state) {
        P256Signature signature = key.sign(content);
        benchmark::DoNotOptimize(signature.data());
    }
}
BENCHMARK(BM_EcdsaSign);

void BM_EcdsaVerify(benchmark::State& state) {
    const P256PrivateKey key = P256PrivateKey::generate();
    const P256PublicKey publicKey = key.publicKey();
    const std::vector<unsigned char> content(2048, 'c');
    const P256Signature signature = key.sign(content);
    for (auto _ : state) {
        bool valid = publicKey.verify(content, signature);
        benchmark::DoNotOptimize(valid);
    }
}
BENCHMARK(BM_EcdsaVerify);

}  // namespace
}  // namespace hushwarden

namespace hushwarden {
namespace {

// Decoding a one-time public key, as every record and every envelope opened does.
void BM_PublicKeyFromX963(benchmark::State& state) {
    const P256PublicKeyBytes encoded = P256PrivateKey::generate().publicKey().x963();
    for (auto _ : state) {
        const P256PublicKey key = P256PublicKey::fromX963(encoded);
        benchmark::DoNotOptimize(&key);
    }
}
BENCHMARK(BM_PublicKeyFromX963);

// One P-256 key agreement with an already decoded public key.
void BM_KeyAgreement(benchmark::State& state) {
    const P256PrivateKey key = P256PrivateKey::generate();
    const P256PublicKey peer = P256PrivateKey::generate().publicKey();
    for (auto _ : state) {
        const SecretBytes secret = key.sharedSecret(peer);
        benchmark::DoNotOptimize(secret.expose().data());
    }
}
BENCHMARK(BM_KeyAgreement);

// Restoring a private key from its scalar (the public point is computed).
void BM_PrivateKeyFromScalar(benchmark::State& state) {
    const SecretBytes scalar = P256PrivateKey::generate().exportScalar();
    for (auto _ : state) {
        const P256PrivateKey key = P256PrivateKey::fromScalar(scalar);
        benchmark::DoNotOptimize(&key);
    }
}
BENCHMARK(BM_PrivateKeyFromScalar);

}  // namespace
}  // namespace hushwarden

namespace hushwarden {
namespace {

// A fresh key, as every sealing does for its one-time key.
void BM_GenerateKey(benchmark::State& state) {
    for (auto _ : state) {
        const P256PrivateKey key = P256PrivateKey::generate();
        benchmark::DoNotOptimize(&key);
    }
}
BENCHMARK(BM_GenerateKey);

}  // namespace
}  // namespace hushwarden

namespace hushwarden {
namespace {

// The digest of one activity record of ordinary size, as every chain check takes it.
void BM_Sha256Record(benchmark::State& state) {
    const std::vector<unsigned char> record(1540, 'r');
    for (auto _ : state) {
        const Sha256Digest digest = Sha256::hash(record);
        benchmark::DoNotOptimize(digest.data());
    }
}
BENCHMARK(BM_Sha256Record);

}  // namespace
}  // namespace hushwarden
