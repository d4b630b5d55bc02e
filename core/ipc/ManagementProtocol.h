#pragma once

// The values and messages of the management socket, shared by the application and the
// hush-warden tool. No message ever carries a variable's value: add and update only name
// what the application's own value-entry sheet asks for.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/Uuid.h"
#include "platform/base/FixedMessageError.h"

namespace hushwarden {

// The one error of the management protocol and of the tool's command line. The payload
// (a key, an option, a missing argument's name, an errno) serves equality and inspection
// only; the message is always the case's fixed sentence.
class ManagementProtocolError final : public FixedMessageError {
public:
    enum class Code {
        invalidJSON,
        duplicateJSONKey,
        unknownJSONKey,
        invalidVersion,
        invalidMessage,
        limitExceeded,
        invalidCommand,
        unknownOption,
        duplicateOption,
        conflictingOptions,
        missingArgument,
        invalidRecordReference,
        frameTooLarge,
        connectionClosed,
        timedOut,
        ioFailure,
        challengeUnknown,
        challengeExpired,
        challengeMismatch,
        challengeAlreadyPending,
        tooManyChallenges,
    };

    explicit ManagementProtocolError(Code code);
    // duplicateJSONKey, unknownJSONKey, unknownOption, duplicateOption, missingArgument.
    ManagementProtocolError(Code code, std::string text);
    static ManagementProtocolError ioFailure(std::int32_t status);

    [[nodiscard]] Code code() const noexcept { return code_; }
    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    [[nodiscard]] std::int32_t status() const noexcept { return status_; }

    friend bool operator==(const ManagementProtocolError& a, const ManagementProtocolError& b) noexcept {
        return a.code_ == b.code_ && a.text_ == b.text_ && a.status_ == b.status_;
    }

private:
    Code code_;
    std::string text_;
    std::int32_t status_ = 0;
};

[[nodiscard]] const char* sentence(ManagementProtocolError::Code code) noexcept;

// How the tool names a stored variable: 1 to 128 of [A-Za-z0-9_-], kept exactly as typed.
// The application forms it from the variable's identifier in lower case.
class ManagementRecordReference {
public:
    static constexpr std::size_t maximumBytes = 128;

    // Throws invalidRecordReference.
    explicit ManagementRecordReference(std::string rawValue);

    [[nodiscard]] const std::string& rawValue() const noexcept { return rawValue_; }
    friend bool operator==(const ManagementRecordReference&, const ManagementRecordReference&) = default;

private:
    std::string rawValue_;
};

// One folder as the tool found it in its own process: the canonical path it resolved the
// typed text to, and the device and inode of the folder it opened there. The application
// takes the folder only if it opens the same one under that path, so a text that means
// something else in another process ("/proc/self/cwd") cannot move the variable.
struct ManagementResolvedFolder {
    std::string path;
    std::uint64_t deviceID = 0;
    std::uint64_t inode = 0;

    friend bool operator==(const ManagementResolvedFolder&, const ManagementResolvedFolder&) = default;
};

// The availability the tool asks for a new variable (paths as typed, absolute or
// home-relative, not resolved here, and from a current tool the folders it resolved them
// to, one for each path in the same order), or that a list answer reports (canonical
// paths, nothing resolved).
class ManagementRequestedScope {
public:
    enum class Kind { global, exactFolders };

    static constexpr std::size_t maximumFolderCount = 32;
    static constexpr std::size_t maximumPathBytes = 4096;
    static constexpr std::size_t maximumAggregatePathBytes = 16384;

    [[nodiscard]] static ManagementRequestedScope global() { return ManagementRequestedScope(Kind::global, {}); }
    // Throws what validateFolderPaths throws.
    [[nodiscard]] static ManagementRequestedScope exactFolders(std::vector<std::string> paths);
    // With the folders the paths resolved to; throws what validateFolderPaths and
    // validateResolvedFolders throw.
    [[nodiscard]] static ManagementRequestedScope exactFolders(std::vector<std::string> paths,
                                                               std::vector<ManagementResolvedFolder> resolved);
    // invalidMessage unless there is one folder per path, each path absolute, at most 4096
    // bytes and free of control characters; limitExceeded past 16384 bytes in all (the
    // limit a list answer puts on the same canonical paths). None at all is valid: a tool
    // from before resolved folders were sent.
    static void validateResolvedFolders(const std::vector<std::string>& paths,
                                        const std::vector<ManagementResolvedFolder>& resolved);
    // limitExceeded for the count, repeats (canonically equivalent texts count as equal)
    // and the total size, all judged before any single path; invalidMessage for an
    // empty or oversized path, a control character, or a path that is neither absolute
    // nor "~" nor "~/...".
    static void validateFolderPaths(const std::vector<std::string>& paths);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::vector<std::string>& folderPaths() const noexcept { return folderPaths_; }
    // Empty, or one for each folder path in the same order.
    [[nodiscard]] const std::vector<ManagementResolvedFolder>& resolvedFolders() const noexcept {
        return resolvedFolders_;
    }
    friend bool operator==(const ManagementRequestedScope&, const ManagementRequestedScope&) = default;

private:
    ManagementRequestedScope(Kind kind, std::vector<std::string> paths) : kind_(kind), folderPaths_(std::move(paths)) {}

    Kind kind_;
    std::vector<std::string> folderPaths_;
    std::vector<ManagementResolvedFolder> resolvedFolders_;
};

enum class ManagementResponseCode {
    ok,
    denied,
    invalidRequest,
    notReady,
    notFound,
    conflict,
    stale,
    authenticationFailed,
    cancelled,
    busy,
    integrityFailure,
    internalError,
};

[[nodiscard]] std::string_view rawValue(ManagementResponseCode code) noexcept;
[[nodiscard]] std::optional<ManagementResponseCode> managementResponseCode(std::string_view rawValue) noexcept;

// What one exchange asks for. Only the three mutations are challenged.
class ManagementOperation {
public:
    enum class Kind { status, list, add, update, remove };

    [[nodiscard]] static ManagementOperation status() { return ManagementOperation(Kind::status); }
    [[nodiscard]] static ManagementOperation list() { return ManagementOperation(Kind::list); }
    // Unchecked here: the preflight's constructor and the encoder apply the name rule.
    [[nodiscard]] static ManagementOperation add(std::string name, ManagementRequestedScope scope);
    [[nodiscard]] static ManagementOperation update(ManagementRecordReference reference);
    [[nodiscard]] static ManagementOperation remove(ManagementRecordReference reference);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] bool requiresCommit() const noexcept {
        return kind_ == Kind::add || kind_ == Kind::update || kind_ == Kind::remove;
    }
    // Set for add only.
    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    [[nodiscard]] const std::optional<ManagementRequestedScope>& scope() const noexcept { return scope_; }
    // Set for update and delete only.
    [[nodiscard]] const std::optional<ManagementRecordReference>& reference() const noexcept { return reference_; }

    friend bool operator==(const ManagementOperation&, const ManagementOperation&) = default;

private:
    explicit ManagementOperation(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string name_;
    std::optional<ManagementRequestedScope> scope_;
    std::optional<ManagementRecordReference> reference_;
};

// The fields are open so that a received message can be inspected and a test can alter
// one; the factories enforce the rules, and the encoder checks them again before any
// byte leaves.
struct ManagementPreflightRequest {
    static constexpr std::int64_t currentVersion = 1;

    std::int64_t version = currentVersion;
    Uuid requestID;
    ManagementOperation operation = ManagementOperation::status();

    // An add's name must be a valid variable name and its folders pass validation
    // (invalidMessage, limitExceeded).
    [[nodiscard]] static ManagementPreflightRequest make(Uuid requestID, ManagementOperation operation);
    // The constructor's check, run again by the encoder and the decoder.
    void validate() const;

    friend bool operator==(const ManagementPreflightRequest&, const ManagementPreflightRequest&) = default;
};

struct ManagementChallengeMessage {
    static constexpr std::size_t nonceBytes = 32;
    static constexpr std::size_t digestBytes = 32;

    std::int64_t version = ManagementPreflightRequest::currentVersion;
    Uuid requestID;
    Uuid challengeID;
    std::vector<unsigned char> nonce;
    std::vector<unsigned char> operationDigest;
    std::int64_t expiresAtUnixMilliseconds = 0;

    // invalidMessage unless the nonce and digest are 32 bytes and the expiry positive.
    [[nodiscard]] static ManagementChallengeMessage make(Uuid requestID, Uuid challengeID,
                                                         std::vector<unsigned char> nonce,
                                                         std::vector<unsigned char> operationDigest,
                                                         std::int64_t expiresAtUnixMilliseconds);

    friend bool operator==(const ManagementChallengeMessage&, const ManagementChallengeMessage&) = default;
};

struct ManagementCommitRequest {
    std::int64_t version = ManagementPreflightRequest::currentVersion;
    Uuid requestID;
    Uuid challengeID;
    std::vector<unsigned char> nonce;
    std::vector<unsigned char> operationDigest;

    // The tool's echo; the expiry stays with the application.
    [[nodiscard]] static ManagementCommitRequest echoing(const ManagementChallengeMessage& challenge);

    friend bool operator==(const ManagementCommitRequest&, const ManagementCommitRequest&) = default;
};

struct ManagementStatusMetadata {
    static constexpr std::int64_t maximumRecordCount = 256;

    bool protectionReady = false;
    std::int64_t recordCount = 0;

    // limitExceeded outside 0 to 256.
    [[nodiscard]] static ManagementStatusMetadata make(bool protectionReady, std::int64_t recordCount);

    friend bool operator==(const ManagementStatusMetadata&, const ManagementStatusMetadata&) = default;
};

struct ManagementRecordMetadata {
    ManagementRecordReference reference;
    std::string name;
    ManagementRequestedScope scope;
    std::uint64_t recordRevision = 1;
    std::int64_t createdAtUnixMilliseconds = 0;
    // Whether shells may receive it: of the records of one name, at most one is active.
    bool isActive = true;

    // invalidMessage for a name that fails the syntax rule (a stored name may have been
    // reserved since), revision 0 or a negative time; then the folder validation.
    [[nodiscard]] static ManagementRecordMetadata make(ManagementRecordReference reference, std::string name,
                                                       ManagementRequestedScope scope, std::uint64_t recordRevision,
                                                       std::int64_t createdAtUnixMilliseconds, bool isActive = true);

    friend bool operator==(const ManagementRecordMetadata&, const ManagementRecordMetadata&) = default;
};

class ManagementFinishedPayload {
public:
    enum class Kind { none, status, list };
    static constexpr std::size_t maximumRecords = 256;

    [[nodiscard]] static ManagementFinishedPayload none() { return ManagementFinishedPayload(Kind::none); }
    [[nodiscard]] static ManagementFinishedPayload status(ManagementStatusMetadata status);
    // Unchecked here: the encoder and the decoder refuse more than 256 records.
    [[nodiscard]] static ManagementFinishedPayload list(std::vector<ManagementRecordMetadata> records);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::optional<ManagementStatusMetadata>& statusValue() const noexcept { return status_; }
    [[nodiscard]] const std::vector<ManagementRecordMetadata>& records() const noexcept { return records_; }

    friend bool operator==(const ManagementFinishedPayload&, const ManagementFinishedPayload&) = default;

private:
    explicit ManagementFinishedPayload(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::optional<ManagementStatusMetadata> status_;
    std::vector<ManagementRecordMetadata> records_;
};

struct ManagementFinishedResponse {
    std::int64_t version = ManagementPreflightRequest::currentVersion;
    Uuid requestID;
    ManagementResponseCode code = ManagementResponseCode::internalError;
    ManagementFinishedPayload payload = ManagementFinishedPayload::none();

    // invalidMessage for a status or list payload under any code but ok.
    [[nodiscard]] static ManagementFinishedResponse make(Uuid requestID, ManagementResponseCode code,
                                                         ManagementFinishedPayload payload);

    friend bool operator==(const ManagementFinishedResponse&, const ManagementFinishedResponse&) = default;
};

}  // namespace hushwarden
