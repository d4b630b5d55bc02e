// The contract every backend keeps, run against the backend of this computer with the
// device key in a plain file and sealed by a TPM (real files in a temporary home, a
// software TPM) and the in-memory test backend alike.

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/auth/ScriptedDeviceOwnerAuthenticator.h"
#include "platform/devicekeys/DeviceKeyTestSupport.h"

namespace hushwarden {
namespace {

using namespace devicekeys_test;
using Code = DeviceKeyError::Code;
using Kinds = std::tuple<BackendKind, KeyKind>;

// Joins both names into the suffix of a test name, so the pair (tpm, signing) reads TpmSigning.
// GoogleTest accepts only letters, digits and underscores here and wants each name unique, so the
// name() functions must return distinct words.
std::string kindsName(const ::testing::TestParamInfo<Kinds>& info) {
    return std::string(name(std::get<0>(info.param))) + name(std::get<1>(info.param));
}

// Runs each test once per pair of backend and key kind. SetUp builds the computer under test; the
// tests then steer the session lock and the authentication and watch how the keys answer.
class DeviceKeyContract : public ::testing::TestWithParam<Kinds> {
protected:
    [[nodiscard]] BackendKind backendKind() const { return std::get<0>(GetParam()); }
    [[nodiscard]] KeyKind keyKind() const { return std::get<1>(GetParam()); }

    // Scripts a success just ahead of the request, so a test can authenticate more than once
    // without preparing each answer itself.
    AuthenticationContext authenticate(const AuthenticationRequest& request) {
        authenticator_.willSucceed();
        return authenticator_.authenticate(request);
    }
    AuthenticationContext authenticate() { return authenticate(AuthenticationRequest{"use the master key", "Deny", {}}); }

    // The skip comes before the Computer is built, because the TPM kind creates a SoftwareTpm in
    // its constructor. A skip in SetUp also keeps the test body from running, so backend() is not
    // reached while computer_ is empty.
    void SetUp() override {
        if (backendKind() == BackendKind::tpm && !softwareTpmRuns()) GTEST_SKIP() << "swtpm cannot be run here";
        computer_.emplace(backendKind(), lock_);
    }
    [[nodiscard]] DeviceKeyBackend& backend() { return computer_->backend(); }

    // Declared before computer_ so that it is destroyed after it: the Computer keeps a reference
    // to this lock state. It starts unlocked, so a test that leaves it alone meets no
    // sessionLocked refusal.
    testing::FakeSessionLockState lock_{false};
    std::optional<Computer> computer_;
    testing::ScriptedDeviceOwnerAuthenticator authenticator_;
};

TEST_P(DeviceKeyContract, CreatedKeyRestoresToTheSameKeyAndWorks) {
    ASSERT_TRUE(backend().isAvailable());
    const auto created = createKey(backend(), keyKind(), kUsage | kUnlocked);
    EXPECT_EQ(created->accessFlags(), kUsage | kUnlocked);
    EXPECT_EQ(created->publicKeyBytes().size(), kP256PublicKeySize);
    EXPECT_EQ(created->publicKeyBytes()[0], 0x04);
    useKey(*created, keyKind());

    // No context is needed, as this key lacks kPresence. The equal representations below also show
    // that a restore keeps the stored bytes instead of wrapping the key anew.
    const auto restored = restoreKey(backend(), keyKind(), created->dataRepresentation());
    EXPECT_EQ(restored->publicKeyBytes(), created->publicKeyBytes());
    EXPECT_EQ(restored->dataRepresentation(), created->dataRepresentation());
    EXPECT_EQ(restored->accessFlags(), created->accessFlags());
    useKey(*restored, keyKind());

    // Every creation is a new key, and its representation says nothing about the other.
    const auto other = createKey(backend(), keyKind(), kUsage | kUnlocked);
    EXPECT_NE(other->publicKeyBytes(), created->publicKeyBytes());
    EXPECT_NE(other->dataRepresentation(), created->dataRepresentation());
}

// A key is created without a context, as the store creates its master key; its public half
// serves sealing at once, its private half only after a restore with a fresh context.
TEST_P(DeviceKeyContract, UserPresenceKeyWorksOnlyAfterARestoreWithAValidContext) {
    const auto created = createKey(backend(), keyKind(), kUsage | kPresence | kUnlocked);
    // The session is unlocked, so the missing context is the only reason to refuse. Were it
    // locked, the answer would be sessionLocked, as the row BothWhileLockedWithoutContext in the
    // access table expects.
    EXPECT_EQ(deviceKeyFailure([&] { useKey(*created, keyKind()); }), Code::authenticationRequired);
    EXPECT_EQ(deviceKeyFailure([&] { (void)restoreKey(backend(), keyKind(), created->dataRepresentation()); }),
              std::nullopt)
        << "restoring without a context is allowed; using is not";

    // Kept by the test as well as the request, so that it can still cancel after the
    // authentication has succeeded.
    const auto cancellation = std::make_shared<AuthenticationCancellation>();
    AuthenticationContext context = authenticate(AuthenticationRequest{"reveal SERVICE_API_TOKEN", "Deny", cancellation});
    const auto key = restoreKey(backend(), keyKind(), created->dataRepresentation(), &context);
    useKey(*key, keyKind());
    // A second use passes too: the first does not consume the authentication.
    useKey(*key, keyKind());

    // The rules hold at each use, not once at restore.
    lock_.setLocked(true);
    EXPECT_EQ(deviceKeyFailure([&] { useKey(*key, keyKind()); }), Code::sessionLocked);
    lock_.setLocked(false);
    // Unlocking alone makes the key work again, so the lock suspends use without ending the
    // authentication.
    useKey(*key, keyKind());
    cancellation->cancel(AuthenticationCancellation::Source::application);
    EXPECT_EQ(deviceKeyFailure([&] { useKey(*key, keyKind()); }), Code::authenticationRequired);

    // A fresh context makes the same stored key usable once more. Its request carries no
    // cancellation, so this time invalidate() ends it, and the key restored earlier must notice.
    AuthenticationContext second = authenticate();
    const auto again = restoreKey(backend(), keyKind(), created->dataRepresentation(), &second);
    useKey(*again, keyKind());
    second.invalidate();
    EXPECT_EQ(deviceKeyFailure([&] { useKey(*again, keyKind()); }), Code::authenticationRequired);
}

TEST_P(DeviceKeyContract, RefusesAnAccessControlWithoutPrivateKeyUsageOrWithUnknownFlags) {
    // The first four leave out kUsage; the last two include it and add a bit the backend must not
    // know. Each half of the rule is thus tested on its own, and neither can hide a failure of the
    // other.
    const std::vector<DeviceKeyAccessFlags> refused{
        DeviceKeyAccessFlags::none, kPresence, kUnlocked, kPresence | kUnlocked,
        kUsage | static_cast<DeviceKeyAccessFlags>(0x08), kUsage | static_cast<DeviceKeyAccessFlags>(0x80)};
    for (const DeviceKeyAccessFlags access : refused) {
        SCOPED_TRACE(static_cast<int>(access));
        EXPECT_EQ(deviceKeyFailure([&] { (void)createKey(backend(), keyKind(), access); }),
                  Code::invalidAccessControl);
    }
}

TEST_P(DeviceKeyContract, RepresentationFromAnotherComputerDoesNotRestore) {
    Computer other(backendKind(), lock_);
    const auto foreign = createKey(other.backend(), keyKind(), kUsage | kUnlocked);
    // Each computer has a device key of its own (a computer without one never makes one
    // to restore a key: its own device key is what would be missing).
    const auto own = createKey(backend(), keyKind(), kUsage | kUnlocked);
    EXPECT_EQ(deviceKeyFailure([&] { (void)restoreKey(backend(), keyKind(), foreign->dataRepresentation()); }),
              Code::invalidRepresentation);
    // And the other way round.
    EXPECT_EQ(deviceKeyFailure([&] { (void)restoreKey(other.backend(), keyKind(), own->dataRepresentation()); }),
              Code::invalidRepresentation);
}

TEST_P(DeviceKeyContract, RepresentationOfTheOtherKindDoesNotRestore) {
    // Backend and device key stay the same, so only the kind is wrong: an agreement key's
    // representation goes to restoreSigningKey, and a signing key's to restoreKeyAgreementKey.
    const KeyKind other = keyKind() == KeyKind::agreement ? KeyKind::signing : KeyKind::agreement;
    const auto key = createKey(backend(), keyKind(), kUsage | kUnlocked);
    EXPECT_EQ(deviceKeyFailure([&] { (void)restoreKey(backend(), other, key->dataRepresentation()); }),
              Code::invalidRepresentation);
}

// Any change to any byte, truncation or extension is refused, so nobody without the
// device key can take user presence off the master key or swap in a key of their own.
TEST_P(DeviceKeyContract, EveryAlteredTruncatedOrExtendedRepresentationFails) {
    // Carries kPresence, the flag an edit could try to strip. Restoring without a context is
    // allowed even so, which means the refusals below cannot come from a missing authentication.
    const auto key = createKey(backend(), keyKind(), kUsage | kPresence | kUnlocked);
    const std::vector<unsigned char>& original = key->dataRepresentation();

    for (std::size_t position = 0; position < original.size(); ++position) {
        // Each mask flips one bit: the lowest, the next and the highest. XOR with a nonzero mask
        // changes any value, for example 0x00 to 0x80 and 0x80 to 0x00, so no altered copy can
        // equal the original and restore rightly.
        for (const unsigned char mask : {0x01, 0x02, 0x80}) {
            SCOPED_TRACE(::testing::Message() << "byte " << position << " ^ " << int(mask));
            std::vector<unsigned char> altered = original;
            altered[position] ^= mask;
            EXPECT_EQ(deviceKeyFailure([&] { (void)restoreKey(backend(), keyKind(), altered); }),
                      Code::invalidRepresentation);
        }
    }
    // Starts at 0 to include empty input and stops one short of the full size, since the whole
    // representation is valid. An original of three bytes would be tried at lengths 0, 1 and 2.
    for (std::size_t length = 0; length < original.size(); ++length) {
        SCOPED_TRACE(::testing::Message() << "first " << length << " bytes");
        const std::span<const unsigned char> truncated(original.data(), length);
        EXPECT_EQ(deviceKeyFailure([&] { (void)restoreKey(backend(), keyKind(), truncated); }),
                  Code::invalidRepresentation);
    }
    // One zero byte after intact content catches a reader that checks only the part it needs and
    // ignores what follows.
    std::vector<unsigned char> extended = original;
    extended.push_back(0);
    EXPECT_EQ(deviceKeyFailure([&] { (void)restoreKey(backend(), keyKind(), extended); }),
              Code::invalidRepresentation);

    // The untouched bytes still restore: the refusals above came from the edits.
    EXPECT_EQ(deviceKeyFailure([&] { (void)restoreKey(backend(), keyKind(), original); }), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Backends, DeviceKeyContract,
                         ::testing::Combine(::testing::Values(BackendKind::fake, BackendKind::software,
                                                              BackendKind::tpm),
                                            ::testing::Values(KeyKind::agreement, KeyKind::signing)),
                         kindsName);

// Every access flag against every state it depends on, for both kinds of key.
enum class ContextState { none, valid, invalidated };

// One row of the table: a key created with access is used while the lock and the context are in
// the given state. An empty expected means the use must succeed. The label ends the generated test
// name, so it must be unique among the rows.
struct AccessCase {
    const char* label;
    DeviceKeyAccessFlags access;
    bool locked;
    ContextState context;
    std::optional<Code> expected;
};

using AccessParam = std::tuple<BackendKind, KeyKind, AccessCase>;

class DeviceKeyAccessControl : public ::testing::TestWithParam<AccessParam> {};

// Creates and restores the key while the session is unlocked and only then applies the lock, so
// the refusal is pinned to the use. Neither call is wrapped in deviceKeyFailure: if one threw,
// even for an invalidated context, the test would fail.
TEST_P(DeviceKeyAccessControl, IsEnforcedAtUse) {
    const auto& [backendKind, keyKind, c] = GetParam();
    if (backendKind == BackendKind::tpm && !softwareTpmRuns()) GTEST_SKIP() << "swtpm cannot be run here";
    testing::FakeSessionLockState lock(false);
    Computer computer(backendKind, lock);
    testing::ScriptedDeviceOwnerAuthenticator authenticator;
    authenticator.willSucceed();
    AuthenticationContext context = authenticator.authenticate("use the key");
    if (c.context == ContextState::invalidated) context.invalidate();
    const AuthenticationContext* given = c.context == ContextState::none ? nullptr : &context;

    const auto created = createKey(computer.backend(), keyKind, c.access);
    const auto key = restoreKey(computer.backend(), keyKind, created->dataRepresentation(), given);
    lock.setLocked(c.locked);
    EXPECT_EQ(key->publicKeyBytes(), created->publicKeyBytes()) << "the public half is never refused";
    // Copied into the lambda: clang 14 cannot capture a structured binding.
    EXPECT_EQ(deviceKeyFailure([&key, kind = keyKind] { useKey(*key, kind); }), c.expected);
    // Asked without a use, the key answers exactly as a use would be answered.
    EXPECT_EQ(deviceKeyFailure([&] { key->requireUsableNow(); }), c.expected);
}

// The lock matters only with kUnlocked, the context only with kPresence. When both stand against a
// use, the lock is reported: BothWhileLockedWithoutContext expects sessionLocked, while the same
// key in an unlocked session gives authenticationRequired.
const AccessCase kAccessCases[] = {
    {"UsageOnly", kUsage, false, ContextState::none, std::nullopt},
    {"UsageOnlyIgnoresTheLock", kUsage, true, ContextState::none, std::nullopt},
    {"PresenceWithoutContext", kUsage | kPresence, false, ContextState::none, Code::authenticationRequired},
    {"PresenceWithInvalidatedContext", kUsage | kPresence, false, ContextState::invalidated,
     Code::authenticationRequired},
    {"PresenceWithValidContext", kUsage | kPresence, false, ContextState::valid, std::nullopt},
    {"PresenceIgnoresTheLock", kUsage | kPresence, true, ContextState::valid, std::nullopt},
    {"UnlockedWhileUnlocked", kUsage | kUnlocked, false, ContextState::none, std::nullopt},
    {"UnlockedWhileLocked", kUsage | kUnlocked, true, ContextState::none, Code::sessionLocked},
    {"UnlockedWhileLockedEvenWithContext", kUsage | kUnlocked, true, ContextState::valid, Code::sessionLocked},
    {"BothWithValidContext", kUsage | kPresence | kUnlocked, false, ContextState::valid, std::nullopt},
    {"BothWithoutContext", kUsage | kPresence | kUnlocked, false, ContextState::none, Code::authenticationRequired},
    {"BothWhileLocked", kUsage | kPresence | kUnlocked, true, ContextState::valid, Code::sessionLocked},
    {"BothWhileLockedWithoutContext", kUsage | kPresence | kUnlocked, true, ContextState::none, Code::sessionLocked},
};

// Each of the 13 rows runs on three backends with two key kinds, which makes 78 tests, the first
// row giving names such as FakeAgreementUsageOnly.
INSTANTIATE_TEST_SUITE_P(Flags, DeviceKeyAccessControl,
                         ::testing::Combine(::testing::Values(BackendKind::fake, BackendKind::software,
                                                              BackendKind::tpm),
                                            ::testing::Values(KeyKind::agreement, KeyKind::signing),
                                            ::testing::ValuesIn(kAccessCases)),
                         [](const ::testing::TestParamInfo<AccessParam>& access) {
                             return std::string(name(std::get<0>(access.param))) + name(std::get<1>(access.param)) +
                                    std::get<2>(access.param).label;
                         });

TEST(FakeDeviceKeyBackend, CanBeMadeUnavailable) {
    testing::FakeSessionLockState lock(false);
    testing::FakeDeviceKeyBackend backend(lock);
    const auto agreement = backend.createKeyAgreementKey(kUsage | kUnlocked);
    const auto signing = backend.createSigningKey(kUsage | kUnlocked);

    backend.setAvailable(false);
    EXPECT_FALSE(backend.isAvailable());
    // kUsage alone is a valid access control, so the refusal comes from availability. The flags
    // are checked first, and invalid ones would give invalidAccessControl even now.
    EXPECT_EQ(deviceKeyFailure([&] { (void)backend.createKeyAgreementKey(kUsage); }), Code::unavailable);
    EXPECT_EQ(deviceKeyFailure([&] { (void)backend.createSigningKey(kUsage); }), Code::unavailable);
    EXPECT_EQ(deviceKeyFailure([&] { (void)backend.restoreKeyAgreementKey(agreement->dataRepresentation(), nullptr); }),
              Code::unavailable);
    EXPECT_EQ(deviceKeyFailure([&] { (void)backend.restoreSigningKey(signing->dataRepresentation(), nullptr); }),
              Code::unavailable);
    useKey(*agreement, KeyKind::agreement);  // keys already handed out keep working

    backend.setAvailable(true);
    EXPECT_TRUE(backend.isAvailable());
    // Restoring the earlier representation shows that the device key outlived the time the backend
    // was unavailable.
    useKey(*backend.restoreKeyAgreementKey(agreement->dataRepresentation(), nullptr), KeyKind::agreement);
}

}  // namespace
}  // namespace hushwarden
