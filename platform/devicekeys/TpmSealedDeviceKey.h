#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/SecretBytes.h"
#include "platform/devicekeys/TpmAccess.h"

namespace hushwarden {

// The device key sealed by the TPM (tpm2-tss ESAPI through the TCTI loader).
//
// The key is sealed to a primary storage key of the owner hierarchy, made from the fixed
// template below each time it is needed and never stored: the same TPM gives the same
// primary, another TPM (or this one after a clear, which replaces the owner seed) gives
// another, and the sealed object no longer loads.
//
// The policy that guards the sealed object: none beyond the TPM itself. It has an empty
// authorization value, no authorization policy and no binding to boot measurements
// (PCRs); it is fixedTPM and fixedParent, so it opens only under this TPM's owner
// hierarchy. Binding it to PCRs would lock the user out after every firmware, boot
// loader or kernel update; a password would have to be kept somewhere this user's
// processes can read, which adds nothing. noDA keeps a TPM in dictionary-attack lockout
// (caused by other software) from refusing it. So any process of this user that can
// open the TPM on this computer can unseal it: what this protects is a copy of the files
// on another computer, or a disk taken out of this one.
//
// The file format, version 1: the magic "HWTPMDK1", then the sealed object's public area
// and private blob, each in the TPM's own marshalled TPM2B form and nothing after.
class TpmSealedDeviceKey final {
public:
    TpmSealedDeviceKey() = delete;

    static constexpr std::string_view kMagic = "HWTPMDK1";
    // Far above any marshalled public area and private blob.
    static constexpr std::size_t kMaxSealedSize = 4096;

    // Whether bytes claim to be a sealed device key (by their magic; a plain device key is
    // shorter than the magic and both blobs together).
    [[nodiscard]] static bool isSealed(std::span<const unsigned char> bytes) noexcept;

    // The key sealed by the TPM. Throws DeviceKeyError unavailable when the TPM cannot be
    // reached, does not seal, or does not answer within tpm.answerBound.
    [[nodiscard]] static std::vector<unsigned char> seal(const TpmAccess& tpm, const SecretBytes& deviceKey);

    // The key of a sealed file, of exactly keySize bytes. Throws DeviceKeyError
    // invalidRepresentation when the TPM refuses the sealed object (another computer's, or
    // this TPM was cleared), deviceKeyDamaged when the bytes are not a well-formed sealed
    // key or unseal to anything but keySize bytes, unavailable when the TPM cannot be
    // reached or does not answer within tpm.answerBound.
    //
    // Neither call waits longer than the bound (a busy TPM, one out of room say, is tried
    // again within it), and neither holds a lock of the caller's while it waits.
    [[nodiscard]] static SecretBytes unseal(const TpmAccess& tpm, std::span<const unsigned char> sealed,
                                            std::size_t keySize);
};

}  // namespace hushwarden
