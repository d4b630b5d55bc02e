#include "platform/devicekeys/TpmSealedDeviceKey.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tctildr.h>

#include "platform/base/SecretMemory.h"
#include "platform/devicekeys/DeviceKeyError.h"

namespace hushwarden {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void unavailable() { throw DeviceKeyError(DeviceKeyError::Code::unavailable); }
[[noreturn]] void damaged() { throw DeviceKeyError(DeviceKeyError::Code::deviceKeyDamaged); }

// The TSS library writes its own diagnostics to standard error (a TPM that refuses a
// connection, an object it does not load), which would land on the user's terminal
// beside our own words. Its modules read the level once, when each first logs, so it is
// set before the first call into the library.
void keepLibraryLogsQuiet() {
    static std::once_flag once;
    std::call_once(once, [] { (void)::setenv("TSS2_LOG", "all+NONE", 1); });
}

// One operation at a time on each TPM from this process, so the objects each one loads
// stay few, also on a TPM reached without a resource manager. Not a mutex: the operation
// runs on a thread of its own that its caller may stop waiting for, and that thread gives
// the gate back whenever the TPM answers at last.
class TpmGate {
public:
    [[nodiscard]] bool enterBefore(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!freed_.wait_until(lock, deadline, [this] { return !busy_; })) return false;
        busy_ = true;
        return true;
    }
    void leave() noexcept {
        {
            const std::lock_guard lock(mutex_);
            busy_ = false;
        }
        freed_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    bool busy_ = false;
};

// The gate of the TPM a TCTI configuration reaches. Gates are never dropped: a thread
// that still waits on a silent TPM holds on to its own.
std::shared_ptr<TpmGate> gateOf(const std::string& tctiConfiguration) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<TpmGate>> gates;
    const std::lock_guard lock(mutex);
    std::shared_ptr<TpmGate>& gate = gates[tctiConfiguration];
    if (!gate) gate = std::make_shared<TpmGate>();
    return gate;
}

// Runs one operation on the TPM, answered before the deadline or counted as not
// available. Neither the TCTI nor the ESAPI keeps a bound of its own: the device TCTI
// polls without end once a command is sent, and the swtpm TCTI blocks already while it
// connects. So the operation (its connection included) runs on a thread of its own, which
// a caller that stops waiting leaves behind: it ends, wipes what it got and lets the next
// operation onto this TPM when the TPM answers, or when its connection breaks. Only one
// such thread per TPM can be waiting, as it holds the TPM's gate. The operation owns
// everything it uses, since its caller may be gone by the time it runs.
template <class Operation>
auto answeredBefore(const TpmAccess& tpm, Clock::time_point deadline, Operation operation) -> decltype(operation()) {
    using Result = decltype(operation());
    keepLibraryLogsQuiet();
    std::shared_ptr<TpmGate> gate = gateOf(tpm.tctiConfiguration);
    if (!gate->enterBefore(deadline)) unavailable();
    std::promise<Result> promise;
    std::future<Result> answer = promise.get_future();
    try {
        std::thread([gate, promise = std::move(promise), operation = std::move(operation)]() mutable {
            std::optional<Result> result;
            std::exception_ptr failure;
            try {
                result.emplace(operation());
            } catch (...) {
                failure = std::current_exception();
            }
            gate->leave();
            if (failure) {
                promise.set_exception(failure);
            } else {
                promise.set_value(std::move(*result));
            }
        }).detach();
    } catch (const std::system_error&) {
        gate->leave();
        unavailable();
    }
    if (answer.wait_until(deadline) != std::future_status::ready) unavailable();
    return answer.get();
}

template <class T>
struct EsysDeleter {
    void operator()(T* p) const noexcept { Esys_Free(p); }
};
template <class T>
using EsysPtr = std::unique_ptr<T, EsysDeleter<T>>;

// The TCTI and the ESAPI context over it, closed in reverse order.
class TpmConnection {
public:
    explicit TpmConnection(const TpmAccess& tpm) {
        if (Tss2_TctiLdr_Initialize(tpm.tctiConfiguration.c_str(), &tcti_) != TSS2_RC_SUCCESS) unavailable();
        if (Esys_Initialize(&esys_, tcti_, nullptr) != TSS2_RC_SUCCESS) unavailable();
    }
    ~TpmConnection() {
        if (esys_) Esys_Finalize(&esys_);
        if (tcti_) Tss2_TctiLdr_Finalize(&tcti_);
    }
    TpmConnection(const TpmConnection&) = delete;
    TpmConnection& operator=(const TpmConnection&) = delete;

    [[nodiscard]] ESYS_CONTEXT* get() const noexcept { return esys_; }

private:
    TSS2_TCTI_CONTEXT* tcti_ = nullptr;
    ESYS_CONTEXT* esys_ = nullptr;
};

// The TPM ran out of room for objects or sessions: others hold theirs for the moment (a
// TPM reached without the kernel's resource manager, as a software TPM is, serves several
// processes from one set of slots). Or it did not start the command, set it aside, or is
// still testing itself: each of these asks to send the command again. Tried again; it is
// never the object's fault.
struct TpmBusy {};

bool busy(TSS2_RC rc) noexcept {
    const TSS2_RC code = rc & ~TSS2_RC_LAYER_MASK;
    return (rc & TSS2_RC_LAYER_MASK) == TSS2_TPM_RC_LAYER &&
           (code == TPM2_RC_OBJECT_MEMORY || code == TPM2_RC_SESSION_MEMORY || code == TPM2_RC_MEMORY ||
            code == TPM2_RC_RETRY || code == TPM2_RC_YIELDED || code == TPM2_RC_TESTING);
}

// A transient object, flushed from the TPM when it goes.
class LoadedObject {
public:
    LoadedObject(ESYS_CONTEXT* esys, ESYS_TR handle) noexcept : esys_(esys), handle_(handle) {}
    ~LoadedObject() { (void)Esys_FlushContext(esys_, handle_); }
    LoadedObject(const LoadedObject&) = delete;
    LoadedObject& operator=(const LoadedObject&) = delete;
    [[nodiscard]] ESYS_TR get() const noexcept { return handle_; }

private:
    ESYS_CONTEXT* esys_;
    ESYS_TR handle_;
};

// The TPM answered and refused this very object (a parameter or handle error of the
// command): the blob was made under another primary, so by another TPM or before a clear.
// Warnings, an uninitialised TPM and every error of the TSS itself or its transport are
// not about the object: the busy ones are tried again, the rest (a lockout, say) say the
// TPM cannot be used now.
bool refusedByTpm(TSS2_RC rc) noexcept {
    return (rc & TSS2_RC_LAYER_MASK) == TSS2_TPM_RC_LAYER && (rc & TPM2_RC_FMT1) != 0;
}

// What a failed command means: the TPM busy, the object refused (only where the command
// judges the sealed object), or else the TPM not usable now.
enum class OnRefusal { unavailable, foreign };

void check(TSS2_RC rc, OnRefusal onRefusal) {
    if (rc == TSS2_RC_SUCCESS) return;
    if (busy(rc)) throw TpmBusy{};
    if (onRefusal == OnRefusal::foreign && refusedByTpm(rc)) {
        throw DeviceKeyError(DeviceKeyError::Code::invalidRepresentation);
    }
    unavailable();
}

// One operation on its own connection, tried again while the TPM is busy, all of it within
// the TPM's answer bound. The budget is time, not a count of attempts: several processes
// sharing a TPM without a resource manager take its few slots in turn, and on a loaded
// machine each turn is slow, so a count ran out while the others were still about to let
// go. The pause is drawn at random so that processes which collided do not come back in
// step and collide again.
template <class Operation>
auto withRoomInTheTpm(const TpmAccess& tpm, const Operation& operation) -> decltype(operation()) {
    const Clock::time_point deadline = Clock::now() + tpm.answerBound;
    thread_local std::minstd_rand pauses(std::random_device{}());
    for (int attempt = 1;; ++attempt) {
        try {
            return answeredBefore(tpm, deadline, operation);
        } catch (const TpmBusy&) {
            std::uniform_int_distribution<int> milliseconds(1, std::min(5 * attempt, 100));
            const Clock::time_point again = Clock::now() + std::chrono::milliseconds(milliseconds(pauses));
            if (again >= deadline) unavailable();
            std::this_thread::sleep_until(again);
        }
    }
}

// The primary storage key of the owner hierarchy, from the fixed template: ECC P-256
// with AES-128-CFB for its children, as the TCG's storage root key. Recreated from the
// owner seed at every use, so nothing of it is stored.
LoadedObject createPrimary(ESYS_CONTEXT* esys) {
    TPM2B_PUBLIC inPublic{};
    TPMT_PUBLIC& area = inPublic.publicArea;
    area.type = TPM2_ALG_ECC;
    area.nameAlg = TPM2_ALG_SHA256;
    area.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                            TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED |
                            TPMA_OBJECT_DECRYPT;
    area.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_AES;
    area.parameters.eccDetail.symmetric.keyBits.aes = 128;
    area.parameters.eccDetail.symmetric.mode.aes = TPM2_ALG_CFB;
    area.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
    area.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
    area.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
    const TPM2B_SENSITIVE_CREATE inSensitive{};
    const TPM2B_DATA outsideInfo{};
    const TPML_PCR_SELECTION creationPcr{};
    ESYS_TR handle = ESYS_TR_NONE;
    const TSS2_RC rc = Esys_CreatePrimary(esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                          &inSensitive, &inPublic, &outsideInfo, &creationPcr, &handle, nullptr,
                                          nullptr, nullptr, nullptr);
    // The owner hierarchy with a password set, disabled, or a TPM that does not answer:
    // either way it cannot hold the device key now.
    check(rc, OnRefusal::unavailable);
    return LoadedObject(esys, handle);
}

// The sealed object's template: a keyed-hash object holding data, with the guard
// described in the header (empty authorization, no policy, fixed to this TPM).
TPM2B_PUBLIC sealedObjectTemplate() {
    TPM2B_PUBLIC inPublic{};
    TPMT_PUBLIC& area = inPublic.publicArea;
    area.type = TPM2_ALG_KEYEDHASH;
    area.nameAlg = TPM2_ALG_SHA256;
    area.objectAttributes =
        TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA;
    area.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_NULL;
    return inPublic;
}

struct SealedParts {
    TPM2B_PUBLIC publicArea{};
    TPM2B_PRIVATE privateBlob{};
};

// The parts of a file, or nothing when it is not one whole, well-formed sealed key.
std::optional<SealedParts> parse(std::span<const unsigned char> sealed) {
    if (!TpmSealedDeviceKey::isSealed(sealed)) return std::nullopt;
    SealedParts parts;
    std::size_t offset = TpmSealedDeviceKey::kMagic.size();
    if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(sealed.data(), sealed.size(), &offset, &parts.publicArea) != TSS2_RC_SUCCESS ||
        Tss2_MU_TPM2B_PRIVATE_Unmarshal(sealed.data(), sealed.size(), &offset, &parts.privateBlob) !=
            TSS2_RC_SUCCESS ||
        offset != sealed.size() || parts.publicArea.publicArea.type != TPM2_ALG_KEYEDHASH) {
        return std::nullopt;
    }
    return parts;
}

}  // namespace

bool TpmSealedDeviceKey::isSealed(std::span<const unsigned char> bytes) noexcept {
    return bytes.size() > kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), bytes.begin());
}

std::vector<unsigned char> TpmSealedDeviceKey::seal(const TpmAccess& tpm, const SecretBytes& deviceKey) {
    // The key to seal in the TPM's own form, owned by the operation (which may outlive this
    // call) and wiped when the last holder lets go.
    struct Sensitive {
        TPM2B_SENSITIVE_CREATE value{};
        Sensitive() = default;
        Sensitive(const Sensitive&) = delete;
        Sensitive& operator=(const Sensitive&) = delete;
        ~Sensitive() { wipeSecretMemory(&value, sizeof value); }
    };
    auto inSensitive = std::make_shared<Sensitive>();
    if (deviceKey.size() > sizeof inSensitive->value.sensitive.data.buffer) unavailable();
    inSensitive->value.sensitive.data.size = static_cast<UINT16>(deviceKey.size());
    std::memcpy(inSensitive->value.sensitive.data.buffer, deviceKey.expose().data(), deviceKey.size());

    return withRoomInTheTpm(tpm, [tpm, inSensitive] {
        const TpmConnection connection(tpm);
        const LoadedObject primary = createPrimary(connection.get());
        const TPM2B_PUBLIC inPublic = sealedObjectTemplate();
        const TPM2B_DATA outsideInfo{};
        const TPML_PCR_SELECTION creationPcr{};
        TPM2B_PRIVATE* outPrivate = nullptr;
        TPM2B_PUBLIC* outPublic = nullptr;
        const TSS2_RC rc = Esys_Create(connection.get(), primary.get(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                       &inSensitive->value, &inPublic, &outsideInfo, &creationPcr, &outPrivate,
                                       &outPublic, nullptr, nullptr, nullptr);
        const EsysPtr<TPM2B_PRIVATE> privateBlob(outPrivate);
        const EsysPtr<TPM2B_PUBLIC> publicArea(outPublic);
        check(rc, OnRefusal::unavailable);

        std::vector<unsigned char> sealed(kMaxSealedSize);
        std::copy(kMagic.begin(), kMagic.end(), sealed.begin());
        std::size_t offset = kMagic.size();
        if (Tss2_MU_TPM2B_PUBLIC_Marshal(publicArea.get(), sealed.data(), sealed.size(), &offset) != TSS2_RC_SUCCESS ||
            Tss2_MU_TPM2B_PRIVATE_Marshal(privateBlob.get(), sealed.data(), sealed.size(), &offset) !=
                TSS2_RC_SUCCESS) {
            unavailable();
        }
        sealed.resize(offset);
        return sealed;
    });
}

SecretBytes TpmSealedDeviceKey::unseal(const TpmAccess& tpm, std::span<const unsigned char> sealed,
                                       std::size_t keySize) {
    std::optional<SealedParts> parsed = parse(sealed);
    if (!parsed) damaged();

    return withRoomInTheTpm(tpm, [tpm, parts = std::move(*parsed), keySize] {
        const TpmConnection connection(tpm);
        const LoadedObject primary = createPrimary(connection.get());
        ESYS_TR handle = ESYS_TR_NONE;
        check(Esys_Load(connection.get(), primary.get(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                        &parts.privateBlob, &parts.publicArea, &handle),
              OnRefusal::foreign);
        const LoadedObject object(connection.get(), handle);
        TPM2B_SENSITIVE_DATA* outData = nullptr;
        const TSS2_RC rc =
            Esys_Unseal(connection.get(), object.get(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &outData);
        const std::unique_ptr<TPM2B_SENSITIVE_DATA, void (*)(TPM2B_SENSITIVE_DATA*)> data(
            outData, [](TPM2B_SENSITIVE_DATA* p) {
                wipeSecretMemory(p, sizeof *p);
                Esys_Free(p);
            });
        check(rc, OnRefusal::foreign);
        // This TPM sealed it, but not a device key: a plant, or damage from before the seal.
        if (data->size != keySize) damaged();
        return SecretBytes::copyOf(std::span<const unsigned char>(data->buffer, data->size));
    });
}

}  // namespace hushwarden
