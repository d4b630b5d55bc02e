/*
 * Turns management messages into canonical JSON and back, and carries them over a socket as
 * length-prefixed frames. Outbound, send() calls encode(), which picks the toJson() overload for
 * the type, checks the size, and leaves the bytes to writeAll(). Inbound, receive() bounds the
 * announced length, reads the body and gives it to decode(), which runs StrictScanner over the raw
 * text before a tree is built and then lets readAs() choose the typed reader. Readers check the
 * key set before the values and nest as the messages do: finished response, payload, record,
 * scope. No state is kept between calls, but a toJson() and its reader describe the same keys and
 * must change together.
 */
#include "core/ipc/ManagementCodec.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <sys/socket.h>
#include <unordered_set>

#include "core/model/CanonicalJson.h"
#include "core/model/EnvironmentVariableName.h"
#include "core/model/Unicode.h"

namespace hushwarden {

using json = nlohmann::json;
using Code = ManagementProtocolError::Code;

namespace {

// Marked noreturn so that functions such as scanString() and readOperation() may end in fail()
// without a return statement after it.
[[noreturn]] void fail(Code code) { throw ManagementProtocolError(code); }

// The cast matters where char is signed: there the byte 0xC3 is negative and would pass "< 0x80"
// without it.
bool isAscii(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ---- Strict pre-scan --------------------------------------------------------------------

class StrictScanner {
public:
    // Walks the text once by recursive descent without building values. It checks structure,
    // depth, value count and repeated keys; the spelling of numbers and literals is left to the
    // JSON reader that runs after it in decode().
    StrictScanner(std::string_view text, std::size_t maximumValues) : text_(text), valuesLeft_(maximumValues) {}

    void run() {
        skipWhitespace();
        scanValue(0);
        skipWhitespace();
        // One value must fill the whole text: "{} " passes, "{} {}" stops here with bytes left
        // over.
        if (position_ != text_.size()) fail(Code::invalidJSON);
    }

private:
    // The test is >= and not ==, because scanString() can step one past the end when the text
    // stops right after a backslash.
    [[nodiscard]] bool atEnd() const noexcept { return position_ >= text_.size(); }
    // Has no bounds check of its own, so callers test atEnd() first.
    [[nodiscard]] char peek() const noexcept { return text_[position_]; }

    void skipWhitespace() noexcept {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++position_;
    }

    // Containers nest at most 32 deep with content; the recursion is bounded with them.
    void scanValue(int depth) {
        // depth is the number of containers around this value. A value inside 32 containers is
        // accepted, one inside 33 is not. An empty text also ends here, as invalidJSON.
        if (atEnd() || depth > ManagementJSONCodec::maximumDepth) fail(Code::invalidJSON);
        // Tested before the decrement, since the unsigned counter would wrap at 0. With a limit of
        // 3, "[0,0]" just fits (the array and two numbers) and a third number is refused. Object
        // keys go through scanString() directly and are not counted.
        if (valuesLeft_ == 0) fail(Code::limitExceeded);
        --valuesLeft_;
        switch (peek()) {
        // The token is dropped: escapes inside string values are not examined here, while keys are
        // decoded by scanObject().
        case '"': (void)scanString(); return;
        case '[': scanArray(depth + 1); return;
        case '{': scanObject(depth + 1); return;
        default: scanScalar(); return;
        }
    }

    // Returns the token with both quotes, as decodeKey() needs a complete JSON string: for "id"
    // the view is four characters long. Expects position_ on the opening quote and leaves it after
    // the closing one.
    std::string_view scanString() {
        const std::size_t start = position_++;
        while (!atEnd()) {
            const char c = text_[position_++];
            if (c == '\\') {
                ++position_;
            } else if (c == '"') {
                return text_.substr(start, position_ - start);
            }
        }
        // Reached when the text ends before a closing quote, including when the last byte is a
        // backslash.
        fail(Code::invalidJSON);
    }

    // Takes the run of bytes up to whitespace, a comma or a closing bracket, whatever they spell:
    // "tru" passes here and is left to the JSON reader.
    void scanScalar() {
        const std::size_t start = position_;
        while (!atEnd()) {
            const char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ']' || c == '}') break;
            ++position_;
        }
        // An empty run means a value was expected and a delimiter stood there. This is what
        // refuses "[,1]" and the trailing comma of "[1,]".
        if (position_ == start) fail(Code::invalidJSON);
    }

    void scanArray(int depth) {
        ++position_;
        skipWhitespace();
        // Empty arrays return before the depth check below, so "[]" may stand inside 32 containers
        // although an array with content may not.
        if (!atEnd() && peek() == ']') {
            ++position_;
            return;
        }
        if (depth > ManagementJSONCodec::maximumDepth) fail(Code::invalidJSON);
        for (;;) {
            scanValue(depth);
            skipWhitespace();
            if (atEnd()) fail(Code::invalidJSON);
            // Takes the delimiter after a value: "]" ends the array, a comma asks for another
            // value, and anything else, as in "[1 2]", is refused.
            const char c = text_[position_++];
            if (c == ']') return;
            if (c != ',') fail(Code::invalidJSON);
            skipWhitespace();
        }
    }

    // depth counts this object too. There is no separate depth check as in scanArray(): an object
    // with content that lies too deep is refused when scanValue(depth) reaches its first value.
    void scanObject(int depth) {
        ++position_;
        skipWhitespace();
        if (!atEnd() && peek() == '}') {
            ++position_;
            return;
        }
        // Keys are compared in one canonical form, so an escaped or decomposed spelling
        // cannot hide a second "requestID" from this check while a lenient reader
        // elsewhere took the last one.
        std::unordered_set<std::string> seen;
        for (;;) {
            // Also refuses a trailing comma: after "{"a":1," the loop comes back here and finds
            // "}" where a quote is required.
            if (atEnd() || peek() != '"') fail(Code::invalidJSON);
            const std::string key = decodeKey(scanString());
            // NFC leaves ASCII text unchanged, so the usual keys skip the normalization. The set
            // is local to this call, so the same key may appear in two different objects.
            std::string form = isAscii(key) ? key : unicode::nfc(key);
            // form is moved into the set, but the error carries key, the decoded spelling from the
            // message rather than its normalized form.
            if (!seen.insert(std::move(form)).second) throw ManagementProtocolError(Code::duplicateJSONKey, key);
            skipWhitespace();
            if (atEnd() || peek() != ':') fail(Code::invalidJSON);
            ++position_;
            skipWhitespace();
            scanValue(depth);
            skipWhitespace();
            if (atEnd()) fail(Code::invalidJSON);
            const char c = text_[position_++];
            if (c == '}') return;
            if (c != ',') fail(Code::invalidJSON);
            skipWhitespace();
            if (atEnd()) fail(Code::invalidJSON);
        }
    }

    // Runs the real JSON reader on the one token, so that escapes are understood here as they will
    // be when the whole body is parsed. A malformed escape in a key therefore ends as invalidJSON
    // during the pre-scan.
    static std::string decodeKey(std::string_view token) {
        try {
            const json decoded = CanonicalJson::parse(token);
            if (!decoded.is_string()) fail(Code::invalidJSON);
            return decoded.get<std::string>();
        } catch (const JsonDecodeError&) {
            fail(Code::invalidJSON);
        }
    }

    // A view, not a copy: the bytes must outlive the scanner.
    std::string_view text_;
    std::size_t position_ = 0;
    // Values that may still be met, shared by the whole recursion and not reset per container.
    std::size_t valuesLeft_;
};

// ---- Typed reads and writes ---------------------------------------------------------

bool hasExactly(const std::vector<std::string>& keys, std::initializer_list<std::string_view> expected) {
    // Equal sizes plus every expected name present means the same set, given that neither side
    // repeats a name. The keys come from a JSON object and do not repeat.
    if (keys.size() != expected.size()) return false;
    return std::all_of(expected.begin(), expected.end(),
                       [&](std::string_view k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); });
}

// Gives a reference, so a caller that needs the text beyond the JSON value's life must copy it, as
// readOperation() does with the name.
const std::string& stringValue(const json& value) { return JsonRead::string(value); }

// Equality, not a minimum: older and newer versions are both refused. Readers run requireKeys()
// first, so a message of another version with a key unknown here is reported as unknownJSONKey and
// does not get this far.
void readVersion(const json& object) {
    if (JsonRead::signedInteger(JsonRead::member(object, "version")) != ManagementPreflightRequest::currentVersion) {
        fail(Code::invalidVersion);
    }
}

json toJson(const ManagementRequestedScope& scope) {
    if (scope.kind() == ManagementRequestedScope::Kind::global) return json{{"kind", "global"}};
    // No result is looked at, so a refusal can come only as an exception, which leaves before any
    // JSON for the folders is built. The resolved folders are checked against the paths they
    // belong to.
    ManagementRequestedScope::validateFolderPaths(scope.folderPaths());
    ManagementRequestedScope::validateResolvedFolders(scope.folderPaths(), scope.resolvedFolders());
    json out{{"kind", "exactFolders"}, {"folderPaths", scope.folderPaths()}};
    // Written only when there are some, so a scope without them keeps the bytes (and the
    // operation digest) it always had.
    if (!scope.resolvedFolders().empty()) {
        json resolved = json::array();
        for (const ManagementResolvedFolder& folder : scope.resolvedFolders()) {
            resolved.push_back(json{{"path", folder.path}, {"deviceID", folder.deviceID}, {"inode", folder.inode}});
        }
        out["resolvedFolders"] = std::move(resolved);
    }
    return out;
}

ManagementResolvedFolder readResolvedFolder(const json& object) {
    (void)ManagementJSONCodec::requireKeys(object, {"path", "deviceID", "inode"}, {"path", "deviceID", "inode"});
    return {.path = stringValue(object.at("path")),
            .deviceID = JsonRead::unsignedInteger(object.at("deviceID")),
            .inode = JsonRead::unsignedInteger(object.at("inode"))};
}

ManagementRequestedScope readScope(const json& object) {
    // The allowed keys are the union over both kinds; hasExactly() then narrows them to the kind
    // found. {"kind":"global","folderPaths":[]} passes this call and fails below with
    // invalidMessage.
    const auto keys = ManagementJSONCodec::requireKeys(object, {"kind", "folderPaths", "resolvedFolders"}, {"kind"});
    const std::string& kind = stringValue(object.at("kind"));
    if (kind == "global") {
        if (!hasExactly(keys, {"kind"})) fail(Code::invalidMessage);
        return ManagementRequestedScope::global();
    }
    // A kind that is not known is invalidJSON, while a known kind with the wrong set of keys is
    // invalidMessage. readOperation() and readPayload() draw the same line.
    if (kind != "exactFolders") fail(Code::invalidJSON);
    // The folders resolved by the tool are optional: a tool from before them sends none.
    const bool withResolved = hasExactly(keys, {"kind", "folderPaths", "resolvedFolders"});
    // Must come before the at() calls, as requireKeys() demanded only "kind".
    if (!withResolved && !hasExactly(keys, {"kind", "folderPaths"})) fail(Code::invalidMessage);
    const json& list = object.at("folderPaths");
    if (!list.is_array()) fail(Code::invalidJSON);
    // Refused before the paths are copied.
    if (list.size() > ManagementRequestedScope::maximumFolderCount) fail(Code::limitExceeded);
    std::vector<std::string> paths;
    paths.reserve(list.size());
    for (const json& path : list) paths.push_back(stringValue(path));
    std::vector<ManagementResolvedFolder> resolved;
    if (withResolved) {
        const json& folders = object.at("resolvedFolders");
        if (!folders.is_array()) fail(Code::invalidJSON);
        // Has its own count check, before the reserve, because the length of this list is not tied
        // to that of folderPaths until both are handed to exactFolders().
        if (folders.size() > ManagementRequestedScope::maximumFolderCount) fail(Code::limitExceeded);
        // An empty list would read as a tool that resolved nothing: never written, so refused.
        if (folders.empty()) fail(Code::invalidMessage);
        resolved.reserve(folders.size());
        for (const json& folder : folders) resolved.push_back(readResolvedFolder(folder));
    }
    return ManagementRequestedScope::exactFolders(std::move(paths), std::move(resolved));
}

// The wire names, which readOperation() matches as literals; a change here needs the same change
// there. Kind::remove travels as "delete".
constexpr std::string_view kindName(ManagementOperation::Kind kind) {
    switch (kind) {
    case ManagementOperation::Kind::status: return "status";
    case ManagementOperation::Kind::list: return "list";
    case ManagementOperation::Kind::add: return "add";
    case ManagementOperation::Kind::update: return "update";
    case ManagementOperation::Kind::remove: return "delete";
    }
    // Reached only by a value outside the enumerators; the function still has to return something
    // then.
    return "status";
}

// Writes just the keys that belong to the kind, since readOperation() refuses a known key that the
// kind does not use. For status and list that is "kind" alone.
json toJson(const ManagementOperation& operation) {
    json out{{"kind", kindName(operation.kind())}};
    switch (operation.kind()) {
    case ManagementOperation::Kind::status:
    case ManagementOperation::Kind::list: break;
    case ManagementOperation::Kind::add:
        // The scope is tested here because the next lines dereference it. The name passes the same
        // validity test as in readOperation(), so a bad one fails at the sender already.
        if (!EnvironmentVariableName::isValid(operation.name()) || !operation.scope()) fail(Code::invalidMessage);
        out["name"] = operation.name();
        out["scope"] = toJson(*operation.scope());
        break;
    case ManagementOperation::Kind::update:
    case ManagementOperation::Kind::remove:
        // Update and delete name their record by reference alone; neither a variable name nor a
        // scope is written for them.
        if (!operation.reference()) fail(Code::invalidMessage);
        out["reference"] = operation.reference()->rawValue();
        break;
    }
    return out;
}

ManagementOperation readOperation(const json& object) {
    const auto keys = ManagementJSONCodec::requireKeys(object, {"kind", "name", "scope", "reference"}, {"kind"});
    const std::string& kind = stringValue(object.at("kind"));
    if (kind == "status" || kind == "list") {
        // Refuses stray keys that are legal for another kind, such as a "name" sent along with
        // "list".
        if (!hasExactly(keys, {"kind"})) fail(Code::invalidMessage);
        return kind == "status" ? ManagementOperation::status() : ManagementOperation::list();
    }
    if (kind == "add") {
        if (!hasExactly(keys, {"kind", "name", "scope"})) fail(Code::invalidMessage);
        std::string name = stringValue(object.at("name"));
        if (!EnvironmentVariableName::isValid(name)) fail(Code::invalidMessage);
        return ManagementOperation::add(std::move(name), readScope(object.at("scope")));
    }
    if (kind == "update" || kind == "delete") {
        // With "name" or "scope" present this is invalidMessage, so a peer cannot send a change of
        // name or scope inside an update and have it silently dropped.
        if (!hasExactly(keys, {"kind", "reference"})) fail(Code::invalidMessage);
        ManagementRecordReference reference(stringValue(object.at("reference")));
        return kind == "update" ? ManagementOperation::update(std::move(reference))
                                : ManagementOperation::remove(std::move(reference));
    }
    fail(Code::invalidJSON);
}

json toJson(const ManagementPreflightRequest& request) {
    // Checked ahead of validate(), so a wrong version is reported as invalidVersion whatever else
    // the request holds.
    if (request.version != ManagementPreflightRequest::currentVersion) fail(Code::invalidVersion);
    request.validate();
    return json{{"version", request.version},
                {"requestID", JsonWrite::uuid(request.requestID)},
                {"operation", toJson(request.operation)}};
}

ManagementPreflightRequest readPreflight(const json& object) {
    (void)ManagementJSONCodec::requireKeys(object, {"version", "requestID", "operation"},
                                           {"version", "requestID", "operation"});
    readVersion(object);
    // Braced initializers are evaluated in order, so a bad requestID is reported before a bad
    // operation. The version is the constant, which readVersion() has just found equal to the one
    // sent.
    ManagementPreflightRequest request{.version = ManagementPreflightRequest::currentVersion,
                                       .requestID = JsonRead::uuid(object.at("requestID")),
                                       .operation = readOperation(object.at("operation"))};
    // The same validate() runs in the writer, so both ends apply one set of rules to the finished
    // request.
    request.validate();
    return request;
}

// Exact sizes, neither shorter nor longer. Shared by the writers and readers of the challenge and
// of the commit, so the four cannot drift apart.
bool hasChallengeSizes(const std::vector<unsigned char>& nonce, const std::vector<unsigned char>& digest) {
    return nonce.size() == ManagementChallengeMessage::nonceBytes &&
           digest.size() == ManagementChallengeMessage::digestBytes;
}

json toJson(const ManagementChallengeMessage& challenge) {
    // Unlike the preflight writer, a wrong version is reported here as invalidMessage, together
    // with the sizes and the expiry. An expiry of 0 is refused too, so a field left at zero does
    // not go out.
    if (challenge.version != ManagementPreflightRequest::currentVersion ||
        !hasChallengeSizes(challenge.nonce, challenge.operationDigest) || challenge.expiresAtUnixMilliseconds <= 0) {
        fail(Code::invalidMessage);
    }
    return json{{"version", challenge.version},
                {"requestID", JsonWrite::uuid(challenge.requestID)},
                {"challengeID", JsonWrite::uuid(challenge.challengeID)},
                {"nonce", JsonWrite::base64(challenge.nonce)},
                {"operationDigest", JsonWrite::base64(challenge.operationDigest)},
                {"expiresAtUnixMilliseconds", challenge.expiresAtUnixMilliseconds}};
}

ManagementChallengeMessage readChallenge(const json& object) {
    // One list serves as both allowed and required, which makes each of these keys mandatory and
    // others unknown. Its backing array lives as long as this named list, so passing it twice is
    // fine.
    const std::initializer_list<std::string_view> keys{"version",         "requestID",
                                                           "challengeID",     "nonce",
                                                           "operationDigest", "expiresAtUnixMilliseconds"};
    (void)ManagementJSONCodec::requireKeys(object, keys, keys);
    readVersion(object);
    ManagementChallengeMessage challenge{
        .version = ManagementPreflightRequest::currentVersion,
        .requestID = JsonRead::uuid(object.at("requestID")),
        .challengeID = JsonRead::uuid(object.at("challengeID")),
        .nonce = JsonRead::base64(object.at("nonce")),
        .operationDigest = JsonRead::base64(object.at("operationDigest")),
        .expiresAtUnixMilliseconds = JsonRead::signedInteger(object.at("expiresAtUnixMilliseconds"))};
    // The sizes can be judged only after base64 decoding, hence after the message is filled. The
    // expiry is tested for being positive, not compared with a clock.
    if (!hasChallengeSizes(challenge.nonce, challenge.operationDigest) || challenge.expiresAtUnixMilliseconds <= 0) {
        fail(Code::invalidMessage);
    }
    return challenge;
}

json toJson(const ManagementCommitRequest& commit) {
    // The commit has the challenge's keys except the expiry, so there is no time to check here.
    if (commit.version != ManagementPreflightRequest::currentVersion ||
        !hasChallengeSizes(commit.nonce, commit.operationDigest)) {
        fail(Code::invalidMessage);
    }
    return json{{"version", commit.version},
                {"requestID", JsonWrite::uuid(commit.requestID)},
                {"challengeID", JsonWrite::uuid(commit.challengeID)},
                {"nonce", JsonWrite::base64(commit.nonce)},
                {"operationDigest", JsonWrite::base64(commit.operationDigest)}};
}

ManagementCommitRequest readCommit(const json& object) {
    const std::initializer_list<std::string_view> keys{"version", "requestID", "challengeID", "nonce",
                                                           "operationDigest"};
    (void)ManagementJSONCodec::requireKeys(object, keys, keys);
    readVersion(object);
    ManagementCommitRequest commit{.version = ManagementPreflightRequest::currentVersion,
                                   .requestID = JsonRead::uuid(object.at("requestID")),
                                   .challengeID = JsonRead::uuid(object.at("challengeID")),
                                   .nonce = JsonRead::base64(object.at("nonce")),
                                   .operationDigest = JsonRead::base64(object.at("operationDigest"))};
    // Only the sizes are judged. Whether the nonce and digest belong to a given challenge is not
    // decided in this reader.
    if (!hasChallengeSizes(commit.nonce, commit.operationDigest)) fail(Code::invalidMessage);
    return commit;
}

json toJson(const ManagementStatusMetadata& status) {
    return json{{"protectionReady", status.protectionReady}, {"recordCount", status.recordCount}};
}

ManagementStatusMetadata readStatus(const json& object) {
    const std::initializer_list<std::string_view> keys{"protectionReady", "recordCount"};
    (void)ManagementJSONCodec::requireKeys(object, keys, keys);
    const bool ready = JsonRead::boolean(object.at("protectionReady"));
    // Goes through make() instead of filling the fields, so this reader has no rule of its own
    // about the count.
    return ManagementStatusMetadata::make(ready, JsonRead::signedInteger(object.at("recordCount")));
}

// An active record keeps the five keys it always had, and "isActive" appears only for an
// inactive one: a tool and an application of different builds read each other's list of
// active records, and a record without the key reads as active, as stored records do.
json toJson(const ManagementRecordMetadata& record) {
    // Starts with the keys that readRecord() requires; the scope is written by its own overload,
    // which also applies the folder checks to each record in a list.
    json object{{"reference", record.reference.rawValue()},
                {"name", record.name},
                {"scope", toJson(record.scope)},
                {"recordRevision", record.recordRevision},
                {"createdAtUnixMilliseconds", record.createdAtUnixMilliseconds}};
    if (!record.isActive) object["isActive"] = false;
    return object;
}

ManagementRecordMetadata readRecord(const json& object) {
    (void)ManagementJSONCodec::requireKeys(
        object, {"reference", "name", "scope", "recordRevision", "createdAtUnixMilliseconds", "isActive"},
        {"reference", "name", "scope", "recordRevision", "createdAtUnixMilliseconds"});
    // Each field is read into a local first. Function arguments have no fixed order of evaluation,
    // so reading them inside the make() call would leave open which bad field is reported.
    ManagementRecordReference reference(stringValue(object.at("reference")));
    std::string name = stringValue(object.at("name"));
    ManagementRequestedScope scope = readScope(object.at("scope"));
    const std::uint64_t revision = JsonRead::unsignedInteger(object.at("recordRevision"));
    const std::int64_t created = JsonRead::signedInteger(object.at("createdAtUnixMilliseconds"));
    const json* state = JsonRead::optionalMember(object, "isActive");
    // An absent key means active. An explicit "isActive": true is accepted as well, although the
    // writer above does not produce it.
    const bool active = state == nullptr || JsonRead::boolean(*state);
    return ManagementRecordMetadata::make(std::move(reference), std::move(name), std::move(scope), revision, created,
                                          active);
}

json toJson(const ManagementFinishedPayload& payload) {
    switch (payload.kind()) {
    case ManagementFinishedPayload::Kind::none: return json{{"kind", "none"}};
    case ManagementFinishedPayload::Kind::status:
        // The kind and the stored value are separate, so the value is tested before it is
        // dereferenced.
        if (!payload.statusValue()) fail(Code::invalidMessage);
        return json{{"kind", "status"}, {"status", toJson(*payload.statusValue())}};
    case ManagementFinishedPayload::Kind::list: {
        // Refused before the first record is converted, with the same limit and error that
        // readPayload() applies.
        if (payload.records().size() > ManagementFinishedPayload::maximumRecords) fail(Code::limitExceeded);
        json records = json::array();
        for (const ManagementRecordMetadata& record : payload.records()) records.push_back(toJson(record));
        return json{{"kind", "list"}, {"records", std::move(records)}};
    }
    }
    // Reached only by a kind outside the enumerators, as each case above returns or throws.
    fail(Code::invalidMessage);
}

ManagementFinishedPayload readPayload(const json& object) {
    const auto keys = ManagementJSONCodec::requireKeys(object, {"kind", "status", "records"}, {"kind"});
    const std::string& kind = stringValue(object.at("kind"));
    if (kind == "none") {
        if (!hasExactly(keys, {"kind"})) fail(Code::invalidMessage);
        return ManagementFinishedPayload::none();
    }
    if (kind == "status") {
        if (!hasExactly(keys, {"kind", "status"})) fail(Code::invalidMessage);
        return ManagementFinishedPayload::status(readStatus(object.at("status")));
    }
    if (kind != "list") fail(Code::invalidJSON);
    // Also guarantees that "records" is there for the at() below, since requireKeys() demanded
    // "kind" alone.
    if (!hasExactly(keys, {"kind", "records"})) fail(Code::invalidMessage);
    const json& list = object.at("records");
    if (!list.is_array()) fail(Code::invalidJSON);
    // Comes before the reserve and the per-record reads, so both are bounded by maximumRecords.
    if (list.size() > ManagementFinishedPayload::maximumRecords) fail(Code::limitExceeded);
    std::vector<ManagementRecordMetadata> records;
    records.reserve(list.size());
    for (const json& record : list) records.push_back(readRecord(record));
    return ManagementFinishedPayload::list(std::move(records));
}

// The code travels as the text rawValue() gives, and readFinished() turns it back with
// managementResponseCode().
json toJson(const ManagementFinishedResponse& response) {
    return json{{"version", response.version},
                {"requestID", JsonWrite::uuid(response.requestID)},
                {"code", rawValue(response.code)},
                {"payload", toJson(response.payload)}};
}

ManagementFinishedResponse readFinished(const json& object) {
    const std::initializer_list<std::string_view> keys{"version", "requestID", "code", "payload"};
    (void)ManagementJSONCodec::requireKeys(object, keys, keys);
    readVersion(object);
    const Uuid requestID = JsonRead::uuid(object.at("requestID"));
    const std::optional<ManagementResponseCode> code = managementResponseCode(stringValue(object.at("code")));
    // A code this build does not know refuses the whole response; it is not mapped to a general
    // failure. Adding a code therefore affects how older readers treat the message.
    if (!code) fail(Code::invalidJSON);
    ManagementFinishedPayload payload = readPayload(object.at("payload"));
    // A code other than ok must come with the "none" payload. The reverse is open: ok with "none"
    // is accepted.
    if (*code != ManagementResponseCode::ok && payload.kind() != ManagementFinishedPayload::Kind::none) {
        fail(Code::invalidMessage);
    }
    return {.version = ManagementPreflightRequest::currentVersion,
            .requestID = requestID,
            .code = *code,
            .payload = std::move(payload)};
}

// Maps the type to its reader at compile time. The if constexpr is needed because the branches
// return different types, and the discarded ones are not instantiated. The last branch takes
// whatever is left, so a new type needs its own branch before it.
template <class T>
T readAs(const json& value) {
    if constexpr (std::is_same_v<T, ManagementRequestedScope>) return readScope(value);
    else if constexpr (std::is_same_v<T, ManagementOperation>) return readOperation(value);
    else if constexpr (std::is_same_v<T, ManagementPreflightRequest>) return readPreflight(value);
    else if constexpr (std::is_same_v<T, ManagementChallengeMessage>) return readChallenge(value);
    else if constexpr (std::is_same_v<T, ManagementCommitRequest>) return readCommit(value);
    else if constexpr (std::is_same_v<T, ManagementStatusMetadata>) return readStatus(value);
    else if constexpr (std::is_same_v<T, ManagementRecordMetadata>) return readRecord(value);
    else if constexpr (std::is_same_v<T, ManagementFinishedPayload>) return readPayload(value);
    else return readFinished(value);
}

}  // namespace

// ---- Codec ------------------------------------------------------------------------------

std::vector<std::string> ManagementJSONCodec::requireKeys(const json& object,
                                                          std::initializer_list<std::string_view> allowed,
                                                          std::initializer_list<std::string_view> required) {
    if (!object.is_object()) fail(Code::invalidJSON);
    std::vector<std::string> keys;
    keys.reserve(object.size());
    for (const auto& [key, value] : object.items()) {
        // Unknown keys are looked for before missing ones, so an object with both faults reports
        // unknownJSONKey.
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
            throw ManagementProtocolError(Code::unknownJSONKey, key);
        }
        keys.push_back(key);
    }
    for (const std::string_view name : required) {
        if (std::find(keys.begin(), keys.end(), name) == keys.end()) fail(Code::invalidMessage);
    }
    // Callers whose keys depend on "kind" pass this list to hasExactly(); the others discard it.
    return keys;
}

void ManagementJSONCodec::validateStrictJson(std::span<const unsigned char> body, std::size_t maximumValues) {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    // Must precede the scan, which works byte by byte: in valid UTF-8 the bytes of a longer
    // character are 0x80 or above, so none can be mistaken for a quote, a backslash or a bracket.
    if (!unicode::isValidUtf8(text)) fail(Code::invalidJSON);
    StrictScanner(text, maximumValues).run();
}

template <class T>
std::string ManagementJSONCodec::encode(const T& value) {
    std::string out;
    try {
        out = CanonicalJson::encode(toJson(value));
    } catch (const JsonEncodeError&) {
        // Text that is not UTF-8 has no JSON form.
        fail(Code::invalidMessage);
    }
    // The size is known only once the text is written, so it is checked on the finished bytes.
    // Errors thrown by toJson() itself pass through the catch above unchanged.
    if (out.empty() || out.size() > maximumBodyBytes<T>()) fail(Code::frameTooLarge);
    return out;
}

template <class T>
T ManagementJSONCodec::decode(std::span<const unsigned char> body) {
    // The cheapest test comes first, so an over-limit body is not even scanned.
    if (body.empty() || body.size() > maximumBodyBytes<T>()) fail(Code::frameTooLarge);
    // Before the tree is built: past the count, nothing is.
    validateStrictJson(body, maximumValues<T>());
    try {
        const json value = CanonicalJson::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        return readAs<T>(value);
    } catch (const ManagementProtocolError&) {
        // Passed on as it is, so the caller sees the code a typed reader chose and not a general
        // invalidJSON.
        throw;
    } catch (const JsonDecodeError&) {
        // Never the reader's own description: it may quote the peer's bytes.
        fail(Code::invalidJSON);
    } catch (const nlohmann::json::exception&) {
        // Covers what the JSON library itself throws while the readers access the tree, such as a
        // failed at(), so its exception types do not leave the codec.
        fail(Code::invalidJSON);
    }
}

// ---- Frames -------------------------------------------------------------------------------

void ManagementWireProtocol::writeAll(std::span<const unsigned char> bytes, const UniqueFd& socket) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send() may take fewer bytes than offered. If 4 of 10 are taken, done becomes 4 and the
        // next call offers the remaining 6 from there.
        const ssize_t n = ::send(socket.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            // Interrupted before sending, so the same range is offered again with done unchanged.
            if (errno == EINTR) continue;
            // A blocking socket gives this when its send time-out runs out. Part of the bytes may
            // already have gone, so the call cannot simply be repeated on the same stream.
            if (errno == EAGAIN || errno == EWOULDBLOCK) fail(Code::timedOut);
            throw ManagementProtocolError::ioFailure(errno);
        }
        if (n == 0) throw ManagementProtocolError::ioFailure(errno);
        done += static_cast<std::size_t>(n);
    }
}

void ManagementWireProtocol::readExactly(std::span<unsigned char> buffer, const UniqueFd& socket) {
    std::size_t done = 0;
    // An empty buffer returns without a recv() call, so a result of 0 below cannot stem from
    // asking for 0 bytes.
    while (done < buffer.size()) {
        const ssize_t n = ::recv(socket.get(), buffer.data() + done, buffer.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) fail(Code::timedOut);
            throw ManagementProtocolError::ioFailure(errno);
        }
        // End of stream, at whatever point it comes: a peer that closes between two frames is
        // reported the same way as one that leaves in the middle of a body.
        if (n == 0) fail(Code::connectionClosed);
        done += static_cast<std::size_t>(n);
    }
}

// Most significant byte first: 300 is 0x012C and gives 00 00 01 2C. The cast keeps the low 32
// bits, so the length must fit them; bodies from encode() do, as its largest limit is 16 MiB.
std::array<unsigned char, 4> ManagementWireProtocol::headerFor(std::size_t bodyBytes) noexcept {
    const auto length = static_cast<std::uint32_t>(bodyBytes);
    return {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
            static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
}

template <class T>
void ManagementWireProtocol::send(const T& message, const UniqueFd& socket) {
    // Encoded in full before the first write, so a message that is refused leaves the stream
    // untouched and the socket still usable.
    const std::string body = ManagementJSONCodec::encode(message);
    writeAll(headerFor(body.size()), socket);
    writeAll({reinterpret_cast<const unsigned char*>(body.data()), body.size()}, socket);
}

template <class T>
T ManagementWireProtocol::receive(const UniqueFd& socket) {
    unsigned char header[4] = {};
    readExactly(header, socket);
    // Widened before shifting, because an unsigned char would be promoted to int, where a first
    // byte of 0x80 or more shifted by 24 does not fit. 00 01 00 00 gives 65536, which still passes
    // a limit of 65536.
    const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                               (std::size_t{header[2]} << 8) | std::size_t{header[3]};
    if (length == 0) fail(Code::invalidMessage);
    // Judged before anything is allocated: a peer can make us hold at most the limit.
    if (length > ManagementJSONCodec::maximumBodyBytes<T>()) fail(Code::frameTooLarge);
    std::vector<unsigned char> body(length);
    readExactly(body, socket);
    // decode() repeats the length checks, which it needs for bodies that do not come through this
    // function.
    return ManagementJSONCodec::decode<T>(body);
}

// The templates are defined in this source file, so other files can link only against the types
// instantiated here.
#define HUSHWARDEN_MANAGEMENT_CODEC(T)                                                  \
    template std::string ManagementJSONCodec::encode<T>(const T&);                      \
    template T ManagementJSONCodec::decode<T>(std::span<const unsigned char>);          \
    template void ManagementWireProtocol::send<T>(const T&, const UniqueFd&);           \
    template T ManagementWireProtocol::receive<T>(const UniqueFd&);

// A new message type needs a line here, a toJson() overload and a branch in readAs(). Parts such
// as the scope and the operation are listed too, so they can be encoded and decoded on their own.
HUSHWARDEN_MANAGEMENT_CODEC(ManagementRequestedScope)
HUSHWARDEN_MANAGEMENT_CODEC(ManagementOperation)
HUSHWARDEN_MANAGEMENT_CODEC(ManagementPreflightRequest)
HUSHWARDEN_MANAGEMENT_CODEC(ManagementChallengeMessage)
HUSHWARDEN_MANAGEMENT_CODEC(ManagementCommitRequest)
HUSHWARDEN_MANAGEMENT_CODEC(ManagementStatusMetadata)
HUSHWARDEN_MANAGEMENT_CODEC(ManagementRecordMetadata)
HUSHWARDEN_MANAGEMENT_CODEC(ManagementFinishedPayload)
HUSHWARDEN_MANAGEMENT_CODEC(ManagementFinishedResponse)

#undef HUSHWARDEN_MANAGEMENT_CODEC

}  // namespace hushwarden
