// The protected store end to end, on real files and the device keys of this computer's
// backend, the device key in a plain file or sealed by a TPM (swtpm, started here): a shell
// release (prepare plus the last check before delivery) for a number of global variables at
// either level and with either kind of device key, what opening the device key costs (the
// one moment the TPM is used), and a batch import of the largest store.
//
// Put TMPDIR on the disk the store will live on: releases are reads and signatures, but the
// import is mostly that disk's fsync.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Hkdf.h"
#include "platform/crypto/P256.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/files/SafeFiles.h"
#include "core/store/SecureSecretStore.h"
#include "core/model/DeviceKeyItemServices.h"
#include "platform/devicekeys/WrappedDeviceKeyBackend.h"
#include "platform/devicekeys/testing/SoftwareTpm.h"
#include "platform/keychain/FileItemStore.h"

namespace hushwarden {
namespace {

using Level = SecretReleaseProtectionLevel;

// The session stays unlocked for the whole run; logind is not what is measured.
class UnlockedSession final : public SessionLockState {
public:
    [[nodiscard]] bool isLocked() const noexcept override { return false; }
};

// Approves every request at once, so the figure is the store's own work.
class ApprovingAuthenticator final : public DeviceOwnerAuthenticator {
protected:
    void evaluate(const AuthenticationPrompt&) override {}
};

// How the bench's device key is kept: 0 a plain file, 1 sealed by the bench's software TPM.
enum class Sealing { file = 0, tpm = 1 };

const char* nameOf(Sealing sealing) { return sealing == Sealing::tpm ? "tpm" : "file"; }

// The TPM for the sealed kind (one swtpm for the whole run), or none at all for the file
// kind, so the figures do not depend on the TPM of the computer they run on.
TpmAccess tpmFor(Sealing sealing) {
    return sealing == Sealing::tpm ? testing::SoftwareTpm::shared().access() : testing::noTpm();
}

// A scratch home with its support root, and a store over it; removed afterwards.
class ScratchStore {
public:
    explicit ScratchStore(Sealing sealing = Sealing::file) : tpm_(tpmFor(sealing)) {
        const char* base = std::getenv("TMPDIR");
        home_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/hushwarden-store-bench-XXXXXX";
        if (::mkdtemp(home_.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        home_ = std::filesystem::canonical(home_).string();
        const HushwardenPaths::Layout layout(home_);
        std::filesystem::create_directories(layout.supportRootDirectory());
        std::filesystem::permissions(home_ + "/.local", std::filesystem::perms::owner_all);
        std::filesystem::permissions(home_ + "/.local/share", std::filesystem::perms::owner_all);
        std::filesystem::permissions(layout.supportRootDirectory(), std::filesystem::perms::owner_all);
        items_ = std::make_unique<FileItemStore>(SafeFiles::openAbsoluteDirectory(layout.supportRootDirectory()));
        reopen();
    }
    ~ScratchStore() {
        store_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }
    ScratchStore(const ScratchStore&) = delete;
    ScratchStore& operator=(const ScratchStore&) = delete;

    [[nodiscard]] SecureSecretStore& store() { return *store_; }

    // A new process's view of the same home: a backend that has not read the device key
    // yet, and a store over it.
    void reopen() {
        const HushwardenPaths::Layout layout(home_);
        store_.reset();
        deviceKeys_ = std::make_unique<WrappedDeviceKeyBackend>(
            SafeFiles::openAbsoluteDirectory(layout.supportRootDirectory()), session_,
            wrappedKeysIn(*items_, deviceKeyItemServices), tpm_);
        store_ = std::make_unique<SecureSecretStore>(*items_, *deviceKeys_, authenticator_,
                                                     SafeFiles::openAbsoluteDirectory(layout.supportRootDirectory()));
    }

private:
    TpmAccess tpm_;
    std::string home_;
    UnlockedSession session_;
    ApprovingAuthenticator authenticator_;
    std::unique_ptr<FileItemStore> items_;
    std::unique_ptr<WrappedDeviceKeyBackend> deviceKeys_;
    std::unique_ptr<SecureSecretStore> store_;
};

std::vector<SecretCreationRequest> requests(std::size_t count) {
    std::vector<SecretCreationRequest> result(count);
    for (std::size_t i = 0; i < count; ++i) {
        result[i].name = "BENCH_VARIABLE_" + std::to_string(i);
        // A typical token: 48 characters.
        result[i].value = SecretBytes::copyOf(std::string(48, static_cast<char>('a' + i % 26)));
    }
    return result;
}

const ScopedDirectory kFolder("/bench/project", 1, 2);
const SecureSecretStore::RevalidationCheck kNoCheck = [] {};

// One release of every global variable at a shell's start, with the store's last check
// before delivery; false (and the benchmark skipped) when it did not release them all.
bool releaseOnce(SecureSecretStore& store, std::size_t count, benchmark::State& state) {
    const auto release = store.prepareShellRelease(ShellReleasePhase::startup, {}, kFolder, "bench", [] {},
                                                   [] { return kFolder; });
    if (!release || release->records.size() != count) {
        state.SkipWithError("wrong release");
        return false;
    }
    store.revalidateShellRelease(release->authorization);
    benchmark::DoNotOptimize(release->records.data());
    return true;
}

// Arguments: the number of global variables; 0 for requireConfirmation, 1 for whileUnlocked;
// the kind of device key (Sealing).
void BM_ShellRelease(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const Level level = state.range(1) == 0 ? Level::requireConfirmation : Level::whileUnlocked;
    const auto sealing = static_cast<Sealing>(state.range(2));
    ScratchStore scratch(sealing);
    SecureSecretStore& store = scratch.store();
    if (level == Level::whileUnlocked) store.setReleaseProtection(level, "bench");
    (void)store.batchImport(requests(count), "bench", kNoCheck);

    for (auto _ : state) {
        if (!releaseOnce(store, count, state)) break;
    }
    state.SetLabel(std::string(rawValue(level)) + ", device key " + nameOf(sealing));
    state.counters["records"] = static_cast<double>(count);
}
BENCHMARK(BM_ShellRelease)
    ->ArgsProduct({{1, 16, 20, 64, 256}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

// Opening the device key of an existing store, as each new process does once: reading the
// file, or for the sealed kind the TPM's work (connect, recreate the primary key, load and
// unseal the sealed object). Argument: the kind of device key (Sealing).
void BM_DeviceKeyOpen(benchmark::State& state) {
    const auto sealing = static_cast<Sealing>(state.range(0));
    ScratchStore scratch(sealing);
    (void)scratch.store().batchImport(requests(1), "bench", kNoCheck);
    for (auto _ : state) {
        scratch.reopen();
        if (!scratch.store().isDeviceKeyStorageAvailable()) {
            state.SkipWithError("device key not available");
            break;
        }
    }
    state.SetLabel(std::string("device key ") + nameOf(sealing));
}
BENCHMARK(BM_DeviceKeyOpen)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// A new process's first release of 20 variables at the while-unlocked level: the device key
// opened, then the release. Argument: the kind of device key (Sealing).
void BM_FirstShellRelease(benchmark::State& state) {
    const auto sealing = static_cast<Sealing>(state.range(0));
    ScratchStore scratch(sealing);
    scratch.store().setReleaseProtection(Level::whileUnlocked, "bench");
    (void)scratch.store().batchImport(requests(20), "bench", kNoCheck);
    for (auto _ : state) {
        scratch.reopen();
        const auto release = scratch.store().prepareShellRelease(
            ShellReleasePhase::startup, {}, kFolder, "bench", [] {}, [] { return kFolder; });
        if (!release || release->records.size() != 20) {
            state.SkipWithError("wrong release");
            break;
        }
        scratch.store().revalidateShellRelease(release->authorization);
    }
    state.SetLabel(std::string("device key ") + nameOf(sealing));
}
BENCHMARK(BM_FirstShellRelease)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// The floor of a release: only the cryptography the design cannot do without, for the
// same number of values. One catalog signature checked, one device key unwrapped (its
// scalar opened and its public point computed), and per value a one-time public key
// decoded, one key agreement, HKDF and an AES-GCM open of a 48-byte token. Files, items,
// JSON and every check are left out: what BM_ShellRelease costs above this is overhead.
class ReleaseFloor {
public:
    explicit ReleaseFloor(std::size_t count) : catalog_(2048 + 120 * count, 'c') {
        catalogSignature_ = signer_.sign(catalog_);
        wrappedScalar_ = AesGcm::seal(wrappingKey_, recipient_.exportScalar().expose(), {});
        for (std::size_t i = 0; i < count; ++i) {
            const P256PrivateKey ephemeral = P256PrivateKey::generate();
            const SecretBytes key = hkdfSha256(bytes("bench envelope"), ephemeral.sharedSecret(recipient_.publicKey()),
                                               bytes(kInfo), AesGcm::kKeySize);
            const SecretBytes value = SecretBytes::copyOf(std::string(48, 'v'));
            values_.push_back(Sealed{ephemeral.publicKey().x963(), AesGcm::seal(key, value.expose(), bytes(kInfo))});
        }
    }

    // One release's worth of that cryptography; false if anything failed.
    bool run() const {
        if (!signerPublic_.verify(catalog_, catalogSignature_)) return false;
        const P256PrivateKey restored = P256PrivateKey::fromScalar(AesGcm::open(wrappingKey_, wrappedScalar_, {}));
        benchmark::DoNotOptimize(restored.publicKey().x963());
        for (const Sealed& sealed : values_) {
            const P256PublicKey peer = P256PublicKey::fromX963(sealed.ephemeral);
            const SecretBytes key =
                hkdfSha256(bytes("bench envelope"), restored.sharedSecret(peer), bytes(kInfo), AesGcm::kKeySize);
            const SecretBytes opened = AesGcm::open(key, sealed.box, bytes(kInfo));
            benchmark::DoNotOptimize(opened.expose().data());
        }
        return true;
    }

private:
    static std::span<const unsigned char> bytes(std::string_view text) {
        return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
    }
    static constexpr std::string_view kInfo = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    struct Sealed {
        P256PublicKeyBytes ephemeral;
        std::vector<unsigned char> box;
    };

    const P256PrivateKey signer_ = P256PrivateKey::generate();
    const P256PublicKey signerPublic_ = signer_.publicKey();
    std::vector<unsigned char> catalog_;
    P256Signature catalogSignature_{};
    const SecretBytes wrappingKey_ = secureRandomSecret(AesGcm::kKeySize);
    const P256PrivateKey recipient_ = P256PrivateKey::generate();
    std::vector<unsigned char> wrappedScalar_;
    std::vector<Sealed> values_;
};

void BM_ReleaseFloor(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const ReleaseFloor floor(count);
    for (auto _ : state) {
        if (!floor.run()) {
            state.SkipWithError("catalog signature");
            break;
        }
    }
    state.counters["records"] = static_cast<double>(count);
}
BENCHMARK(BM_ReleaseFloor)->Arg(1)->Arg(16)->Arg(20)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// A release of 20 global variables (prepare and the last check, as BM_ShellRelease) and
// the floor of the same release, in turn in every iteration, each timed on its own: the
// counters give both per release and their ratio, so load that comes and goes falls on
// both alike (aim: at most 1.3x). Argument: 0 for requireConfirmation, 1 for whileUnlocked.
void BM_ReleaseAgainstFloor(benchmark::State& state) {
    constexpr std::size_t count = 20;
    const Level level = state.range(0) == 0 ? Level::requireConfirmation : Level::whileUnlocked;
    ScratchStore scratch;
    SecureSecretStore& store = scratch.store();
    if (level == Level::whileUnlocked) store.setReleaseProtection(level, "bench");
    (void)store.batchImport(requests(count), "bench", kNoCheck);
    const ReleaseFloor floor(count);
    using Clock = std::chrono::steady_clock;
    Clock::duration released{};
    Clock::duration floored{};
    std::int64_t rounds = 0;

    for (auto _ : state) {
        const auto start = Clock::now();
        if (!releaseOnce(store, count, state)) break;
        const auto between = Clock::now();
        if (!floor.run()) {
            state.SkipWithError("catalog signature");
            break;
        }
        released += between - start;
        floored += Clock::now() - between;
        ++rounds;
    }
    if (rounds > 0) {
        const auto ms = [rounds](Clock::duration d) {
            return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(rounds);
        };
        state.counters["release_ms"] = ms(released);
        state.counters["floor_ms"] = ms(floored);
        state.counters["ratio"] = ms(released) / ms(floored);
    }
    state.SetLabel(std::string(rawValue(level)) + ", release / floor");
}
BENCHMARK(BM_ReleaseAgainstFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2);

// One import of 256 records into an empty store: 256 commits, each writing the catalog
// twice and the item once (five fsyncs: the committed catalog is made durable by the next
// record's prepared one), and the whole store read back once at the end.
void BM_BatchImport256(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto scratch = std::make_unique<ScratchStore>();
        (void)scratch->store().listSecrets();  // the new store's keys and first catalog
        std::vector<SecretCreationRequest> batch = requests(256);
        state.ResumeTiming();

        const auto created = scratch->store().batchImport(batch, "bench", kNoCheck);
        benchmark::DoNotOptimize(created.data());

        state.PauseTiming();
        scratch.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BatchImport256)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace hushwarden
