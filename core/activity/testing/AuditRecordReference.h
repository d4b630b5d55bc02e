#pragma once

// The reference writing of the record structures for the tests and the fuzzer: each
// structure as a JSON tree, written by the one canonical encoder. The format writes its
// records straight into bytes (AuditRecordFormat::canonicalBytes); these spell every member
// name again, apart from the format's own list, so the tests compare the two writings and
// a name or an order changed on one side shows.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/activity/AuditRecordFormat.h"
#include "core/model/CanonicalJson.h"

namespace hushwarden::AuditRecordReference {

inline nlohmann::json toJson(const AuditRecordHeader& header) {
    nlohmann::json json = nlohmann::json::object();
    json["chainID"] = JsonWrite::uuid(header.chainID);
    json["ephemeralPublicKey"] = JsonWrite::base64(header.ephemeralPublicKey);
    json["eventID"] = JsonWrite::uuid(header.eventID);
    json["previousRecordDigest"] = JsonWrite::base64(header.previousRecordDigest);
    json["sequence"] = header.sequence;
    json["version"] = header.version;
    return json;
}

inline nlohmann::json toJson(const AuditSignedContent& content) {
    nlohmann::json json = nlohmann::json::object();
    json["header"] = toJson(content.header);
    json["sealedPayload"] = JsonWrite::base64(content.sealedPayload);
    return json;
}

inline nlohmann::json toJson(const AuditDiskRecord& record) {
    nlohmann::json json = nlohmann::json::object();
    json["signature"] = JsonWrite::base64(record.signature);
    json["signedContent"] = JsonWrite::base64(record.signedContent);
    return json;
}

// Members sorted, Base64 byte strings, upper-case UUIDs, "/" unescaped.
inline std::vector<unsigned char> canonicalJson(const nlohmann::json& json) {
    const std::string text = CanonicalJson::encode(json);
    return {text.begin(), text.end()};
}

}  // namespace hushwarden::AuditRecordReference
