/*
 * Builds and checks the values that cross the management socket, and gives each error code its
 * fixed sentence. The checking factories take raw parts, apply the limits and throw
 * ManagementProtocolError at the first rule broken. The fields of the message structs stay open,
 * so the folder checks are static and a preflight's validate() is public: the same rules can run
 * again on a value that was received or altered later. A challenged exchange goes from preflight
 * to challenge to commit, the commit copying the challenge's identifiers and bytes, and ends in a
 * finished response. Nothing here keeps state between calls; the one table is constant.
 */
#include "core/ipc/ManagementProtocol.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/ipc/ManagementText.h"
#include "core/model/EnvironmentVariableName.h"

namespace hushwarden {

using Code = ManagementProtocolError::Code;

// The switch has no default, so a compiler that warns about unhandled enumerators points at a code
// added without a sentence. The return after it serves only a value cast from outside the enum.
// The results are string literals, so the pointer stays valid for the whole run.
const char* sentence(ManagementProtocolError::Code code) noexcept {
    switch (code) {
    case Code::invalidJSON: return "The management message was not valid JSON.";
    case Code::duplicateJSONKey: return "The management message repeated a JSON field.";
    case Code::unknownJSONKey: return "The management message contained an unknown JSON field.";
    case Code::invalidVersion: return "The management protocol version is not supported.";
    case Code::invalidMessage: return "The management message was malformed.";
    case Code::limitExceeded: return "The management message exceeded a safety limit.";
    case Code::invalidCommand: return "The management command is not supported.";
    case Code::unknownOption: return "The management command contained an unknown option.";
    case Code::duplicateOption: return "The management command repeated an option.";
    case Code::conflictingOptions: return "The management command combined conflicting options.";
    case Code::missingArgument: return "The management command is missing an argument.";
    case Code::invalidRecordReference: return "The protected-variable reference is malformed.";
    case Code::frameTooLarge: return "The management message exceeded the frame limit.";
    case Code::connectionClosed: return "The management connection closed before the message completed.";
    case Code::timedOut: return "The management connection timed out.";
    case Code::ioFailure: return "The management connection failed.";
    case Code::challengeUnknown: return "The management challenge is no longer available.";
    case Code::challengeExpired: return "The management challenge expired.";
    case Code::challengeMismatch: return "The management challenge did not match the request.";
    case Code::challengeAlreadyPending: return "That management request already has a challenge.";
    case Code::tooManyChallenges: return "Too many management requests are pending.";
    }
    return "Unexpected error.";
}

// Leaves text_ empty and status_ at 0, so two errors built this way are equal exactly when their
// codes are.
ManagementProtocolError::ManagementProtocolError(Code code) : FixedMessageError(sentence(code)), code_(code) {}

// Only the sentence goes to the base class. The text is stored beside it and never joined to it,
// so what the user typed stays out of the message.
ManagementProtocolError::ManagementProtocolError(Code code, std::string text)
    : FixedMessageError(sentence(code)), code_(code), text_(std::move(text)) {}

// No constructor takes a number, so status_ is set afterwards. ioFailure(32) and ioFailure(4)
// share one sentence but compare unequal.
ManagementProtocolError ManagementProtocolError::ioFailure(std::int32_t status) {
    ManagementProtocolError error(Code::ioFailure);
    error.status_ = status;
    return error;
}

// ---- Reference ----------------------------------------------------------------------

ManagementRecordReference::ManagementRecordReference(std::string rawValue) : rawValue_(std::move(rawValue)) {
    // Only ASCII is let through, so a reference cannot smuggle look-alike letters or
    // control bytes into what the application shows or logs.
    const auto allowed = [](char c) {
        // Plain ranges rather than isalnum: the answer does not depend on the locale, and a byte
        // above 127, negative where char is signed, matches no range and needs no cast.
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    };
    // all_of is true for an empty text, so emptiness needs its own test. The size comes before the
    // scan: 128 bytes pass, 129 are refused unread. The member is tested because the parameter has
    // already been moved from.
    if (rawValue_.empty() || rawValue_.size() > maximumBytes || !std::all_of(rawValue_.begin(), rawValue_.end(), allowed)) {
        throw ManagementProtocolError(Code::invalidRecordReference);
    }
}

// ---- Scope --------------------------------------------------------------------------

ManagementRequestedScope ManagementRequestedScope::exactFolders(std::vector<std::string> paths) {
    // Must come before the move, which leaves nothing dependable in paths to check.
    validateFolderPaths(paths);
    return ManagementRequestedScope(Kind::exactFolders, std::move(paths));
}

ManagementRequestedScope ManagementRequestedScope::exactFolders(std::vector<std::string> paths,
                                                                std::vector<ManagementResolvedFolder> resolved) {
    // The typed paths are judged first, so a fault in them is reported ahead of one in the
    // resolved folders, whose number is then compared with a list already known to be valid.
    validateFolderPaths(paths);
    validateResolvedFolders(paths, resolved);
    ManagementRequestedScope scope(Kind::exactFolders, std::move(paths));
    scope.resolvedFolders_ = std::move(resolved);
    return scope;
}

// Uses paths only for its size. The device and inode are taken as they come, and repeats are not
// looked for: two typed paths may resolve to one folder.
void ManagementRequestedScope::validateResolvedFolders(const std::vector<std::string>& paths,
                                                       const std::vector<ManagementResolvedFolder>& resolved) {
    // Has to precede the size comparison, which an empty list would fail against one or more
    // paths.
    if (resolved.empty()) return;
    if (resolved.size() != paths.size()) throw ManagementProtocolError(Code::invalidMessage);
    std::size_t total = 0;
    for (const ManagementResolvedFolder& folder : resolved) total += folder.path.size();
    if (total > maximumAggregatePathBytes) throw ManagementProtocolError(Code::limitExceeded);
    // The emptiness test stands first in the condition because front() is undefined on an empty
    // string.
    for (const ManagementResolvedFolder& folder : resolved) {
        // What a process found is an absolute path: nothing is left to resolve against.
        if (folder.path.empty() || folder.path.size() > maximumPathBytes || folder.path.front() != '/' ||
            containsControlCharacter(folder.path)) {
            throw ManagementProtocolError(Code::invalidMessage);
        }
    }
}

// Three passes, from the whole list to the single path, and their order decides the code. A list
// holding just an empty path passes the count and the total of 0 bytes, and then gives
// invalidMessage.
void ManagementRequestedScope::validateFolderPaths(const std::vector<std::string>& paths) {
    // Bounding the count first also bounds the pairwise loop below: 32 paths need at most 32 * 31
    // / 2 = 496 comparisons.
    if (paths.empty() || paths.size() > maximumFolderCount) throw ManagementProtocolError(Code::limitExceeded);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        for (std::size_t j = i + 1; j < paths.size(); ++j) {
            // Starting at i + 1 keeps a path from being compared with itself. Only the texts are
            // compared, so "/a" and "/a/" count as two folders.
            if (managementTextEqual(paths[i], paths[j])) throw ManagementProtocolError(Code::limitExceeded);
        }
    }
    // Paths that each fit can still be too long together: five of 4000 bytes make 20000, over
    // 16384. One path of 17000 bytes also stops here, with limitExceeded, and never reaches the
    // check of its own length.
    std::size_t total = 0;
    for (const std::string& path : paths) total += path.size();
    if (total > maximumAggregatePathBytes) throw ManagementProtocolError(Code::limitExceeded);
    for (const std::string& path : paths) {
        // An empty path must be refused before front() is called on it below.
        if (path.empty() || path.size() > maximumPathBytes) throw ManagementProtocolError(Code::invalidMessage);
        if (containsControlCharacter(path)) throw ManagementProtocolError(Code::invalidMessage);
        // A relative path would be resolved against whatever folder the application
        // happens to run in, not the one the user stood in when typing it.
        const bool absolute = path.front() == '/';
        // "~" and "~/src" pass, while "~alice/src" matches neither form and is refused. Nothing is
        // expanded here.
        const bool home = path == "~" || path.starts_with("~/");
        if (!absolute && !home) throw ManagementProtocolError(Code::invalidMessage);
    }
}

// ---- Response codes -------------------------------------------------------------------

namespace {

// Both conversions read this table, so a code's text is written once. A new code needs a row and a
// larger size: a size without its row would leave a value-initialised pair, and an empty text
// would then read back as ok.
constexpr std::array<std::pair<ManagementResponseCode, std::string_view>, 12> kResponseCodes{{
    {ManagementResponseCode::ok, "ok"},
    {ManagementResponseCode::denied, "denied"},
    {ManagementResponseCode::invalidRequest, "invalidRequest"},
    {ManagementResponseCode::notReady, "notReady"},
    {ManagementResponseCode::notFound, "notFound"},
    {ManagementResponseCode::conflict, "conflict"},
    {ManagementResponseCode::stale, "stale"},
    {ManagementResponseCode::authenticationFailed, "authenticationFailed"},
    {ManagementResponseCode::cancelled, "cancelled"},
    {ManagementResponseCode::busy, "busy"},
    {ManagementResponseCode::integrityFailure, "integrityFailure"},
    {ManagementResponseCode::internalError, "internalError"},
}};

}  // namespace

// Searches the table by value. A value outside the enum becomes "internalError", so the answer is
// never empty and can be read back by managementResponseCode.
std::string_view rawValue(ManagementResponseCode code) noexcept {
    for (const auto& [value, raw] : kResponseCodes) {
        if (value == code) return raw;
    }
    return "internalError";
}

// The match is exact, so "OK" finds nothing. Unlike rawValue, an unknown text is not turned into
// internalError; the caller decides what it means.
std::optional<ManagementResponseCode> managementResponseCode(std::string_view raw) noexcept {
    for (const auto& [value, text] : kResponseCodes) {
        if (text == raw) return value;
    }
    return std::nullopt;
}

// ---- Operation ------------------------------------------------------------------------

ManagementOperation ManagementOperation::add(std::string name, ManagementRequestedScope scope) {
    // reference_ stays empty. A name such as "9LIVES" is accepted here and fails only when a
    // preflight is made from the operation.
    ManagementOperation operation(Kind::add);
    operation.name_ = std::move(name);
    operation.scope_ = std::move(scope);
    return operation;
}

ManagementOperation ManagementOperation::update(ManagementRecordReference reference) {
    ManagementOperation operation(Kind::update);
    // name_ stays empty and scope_ unset, so readers go by kind() before they use a part.
    operation.reference_ = std::move(reference);
    return operation;
}

ManagementOperation ManagementOperation::remove(ManagementRecordReference reference) {
    ManagementOperation operation(Kind::remove);
    operation.reference_ = std::move(reference);
    return operation;
}

// ---- Messages -------------------------------------------------------------------------

ManagementPreflightRequest ManagementPreflightRequest::make(Uuid requestID, ManagementOperation operation) {
    // The finished struct is what gets checked, since the operation has been moved into it.
    ManagementPreflightRequest request{.version = currentVersion, .requestID = requestID, .operation = std::move(operation)};
    request.validate();
    return request;
}

void ManagementPreflightRequest::validate() const {
    // Status and list carry no parts, and a reference was checked by its own constructor, which
    // leaves only an add to judge. The version is not looked at here.
    if (operation.kind() != ManagementOperation::Kind::add) return;
    // isValid is stricter than the matchesSyntax used for stored records: it also refuses reserved
    // names, which a new variable must not take.
    if (!EnvironmentVariableName::isValid(operation.name())) throw ManagementProtocolError(Code::invalidMessage);
    // Guards the dereferences of the optional below.
    if (!operation.scope()) throw ManagementProtocolError(Code::invalidMessage);
    if (operation.scope()->kind() == ManagementRequestedScope::Kind::exactFolders) {
        ManagementRequestedScope::validateFolderPaths(operation.scope()->folderPaths());
        ManagementRequestedScope::validateResolvedFolders(operation.scope()->folderPaths(),
                                                          operation.scope()->resolvedFolders());
    }
}

ManagementChallengeMessage ManagementChallengeMessage::make(Uuid requestID, Uuid challengeID,
                                                            std::vector<unsigned char> nonce,
                                                            std::vector<unsigned char> operationDigest,
                                                            std::int64_t expiresAtUnixMilliseconds) {
    // The two lengths must match exactly, so 31 and 33 bytes both fail. The expiry is only
    // required to be positive; it is not compared with a clock.
    if (nonce.size() != nonceBytes || operationDigest.size() != digestBytes || expiresAtUnixMilliseconds <= 0) {
        throw ManagementProtocolError(Code::invalidMessage);
    }
    return {.version = ManagementPreflightRequest::currentVersion,
            .requestID = requestID,
            .challengeID = challengeID,
            .nonce = std::move(nonce),
            .operationDigest = std::move(operationDigest),
            .expiresAtUnixMilliseconds = expiresAtUnixMilliseconds};
}

// Copies without checking, the version included. A nonce shortened after the challenge was made
// goes into the commit as it is.
ManagementCommitRequest ManagementCommitRequest::echoing(const ManagementChallengeMessage& challenge) {
    return {.version = challenge.version,
            .requestID = challenge.requestID,
            .challengeID = challenge.challengeID,
            .nonce = challenge.nonce,
            .operationDigest = challenge.operationDigest};
}

ManagementStatusMetadata ManagementStatusMetadata::make(bool protectionReady, std::int64_t recordCount) {
    // The count is signed so that a negative one can be recognised: 0 and 256 pass, -1 and 257 do
    // not.
    if (recordCount < 0 || recordCount > maximumRecordCount) throw ManagementProtocolError(Code::limitExceeded);
    return {.protectionReady = protectionReady, .recordCount = recordCount};
}

ManagementRecordMetadata ManagementRecordMetadata::make(ManagementRecordReference reference, std::string name,
                                                        ManagementRequestedScope scope, std::uint64_t recordRevision,
                                                        std::int64_t createdAtUnixMilliseconds, bool isActive) {
    // A stored name read back, so only its syntax: a variable stored before a later rule
    // reserved its name must still be listed, or it could not be deleted from here.
    if (!EnvironmentVariableName::matchesSyntax(name) || recordRevision == 0 || createdAtUnixMilliseconds < 0) {
        throw ManagementProtocolError(Code::invalidMessage);
    }
    // A global scope has no paths and would fail the empty-list rule, hence the test of the kind.
    // The scope must still be whole here; it is moved only in the return.
    if (scope.kind() == ManagementRequestedScope::Kind::exactFolders) {
        ManagementRequestedScope::validateFolderPaths(scope.folderPaths());
    }
    return {.reference = std::move(reference),
            .name = std::move(name),
            .scope = std::move(scope),
            .recordRevision = recordRevision,
            .createdAtUnixMilliseconds = createdAtUnixMilliseconds,
            .isActive = isActive};
}

ManagementFinishedPayload ManagementFinishedPayload::status(ManagementStatusMetadata status) {
    ManagementFinishedPayload payload(Kind::status);
    payload.status_ = status;
    return payload;
}

ManagementFinishedPayload ManagementFinishedPayload::list(std::vector<ManagementRecordMetadata> records) {
    // An empty list is still of kind list and so differs from none().
    ManagementFinishedPayload payload(Kind::list);
    payload.records_ = std::move(records);
    return payload;
}

ManagementFinishedResponse ManagementFinishedResponse::make(Uuid requestID, ManagementResponseCode code,
                                                            ManagementFinishedPayload payload) {
    // The rule runs one way: any code but ok needs an empty payload, while ok may also come with
    // none.
    if (code != ManagementResponseCode::ok && payload.kind() != ManagementFinishedPayload::Kind::none) {
        throw ManagementProtocolError(ManagementProtocolError::Code::invalidMessage);
    }
    return {.version = ManagementPreflightRequest::currentVersion,
            .requestID = requestID,
            .code = code,
            .payload = std::move(payload)};
}

}  // namespace hushwarden
