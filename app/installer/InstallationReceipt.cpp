/*
 * Turns a Manifest into JSON text and back, and judges one that was read. decodeManifest settles
 * only the shape: the exact keys, the JSON types and which optional keys may stand together. The
 * versions, the build number and the roles are left to requireValidManifest, so a decoded manifest
 * needs that second call before its values can be relied on. Refusals while reading or judging are
 * invalidManagedInstallation; failures while encoding are invalidBundledResource.
 */
#include "app/installer/InstallationReceipt.h"

#include <set>

#include <nlohmann/json.hpp>

#include "app/installer/InstallationArtifacts.h"
#include "app/installer/ShellIntegrationError.h"

namespace hushwarden::installer {

namespace {

using Code = ShellIntegrationError::Code;
using Json = nlohmann::json;

// Being noreturn, it lets the readers below use a value right after its type check without an else
// branch.
[[noreturn]] void invalidReceipt() { throw ShellIntegrationError(Code::invalidManagedInstallation); }

// Keys in a parsed object are unique, so equal counts and no unknown key mean equal sets. With a
// and b expected, an object holding a and c has the right count but fails on c.
bool hasExactKeys(const Json& object, const std::set<std::string>& keys) {
    if (!object.is_object() || object.size() != keys.size()) return false;
    for (const auto& [key, value] : object.items()) {
        if (!keys.contains(key)) return false;
    }
    return true;
}

// The key must be present, since at throws the library's own exception otherwise; decodeManifest
// checks the keys first. The reference points into the document and is valid only as long as that
// lives.
const std::string& stringAt(const Json& object, const char* key) {
    const Json& value = object.at(key);
    if (!value.is_string()) invalidReceipt();
    return value.get_ref<const std::string&>();
}

// Plain JSON integers only: a fraction or an exponent is not a count.
std::uint64_t unsignedAt(const Json& object, const char* key) {
    const Json& value = object.at(key);
    // The parser stores an integer without a minus sign as unsigned, so 7 passes while -1 and 7.0
    // are refused.
    if (!value.is_number_unsigned()) invalidReceipt();
    return value.get<std::uint64_t>();
}

// Takes both integer forms of the parser: 5 is stored as unsigned, -5 as signed. An unsigned value
// above INT64_MAX, such as 9223372036854775808, is refused because the cast would turn it
// negative.
std::int64_t signedAt(const Json& object, const char* key) {
    const Json& value = object.at(key);
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(INT64_MAX)) invalidReceipt();
        return static_cast<std::int64_t>(number);
    }
    if (!value.is_number_integer()) invalidReceipt();
    return value.get<std::int64_t>();
}

// Parses while refusing an object that names one key twice: a generic parser keeps the
// last of them, so a receipt could show a reviewer one value and the refresh another.
Json parseWithoutDuplicateKeys(std::span<const unsigned char> bytes) {
    // One key set for each object still open, innermost last. applicationVersion may therefore
    // appear in the document and again in every artifact without counting as a duplicate.
    std::vector<std::set<std::string>> openObjects;
    bool duplicate = false;
    const Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
            openObjects.emplace_back();
            break;
        case Json::parse_event_t::key:
            // insert reports false for a key already seen in this object. Parsing goes on, and the
            // flag is judged once at the end.
            if (openObjects.empty() || !openObjects.back().insert(parsed.get<std::string>()).second) duplicate = true;
            break;
        case Json::parse_event_t::object_end:
            if (!openObjects.empty()) openObjects.pop_back();
            break;
        default:
            break;
        }
        // True keeps the value; the callback only watches and drops nothing from the result.
        return true;
    };
    // With exceptions off a syntax error gives a discarded value, so broken text and duplicate
    // keys end in the same refusal.
    Json parsed = Json::parse(bytes.begin(), bytes.end(), watch, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || duplicate) invalidReceipt();
    return parsed;
}

}  // namespace

// Writes the high half of each byte first: 0xA3 gives 10 and 3, hence "a3". The text is twice as
// long as the digest.
std::string lowerHex(const Sha256Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (const unsigned char byte : digest) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

// Judges the length in bytes only: 1 to 64 pass, an empty version or one of 65 does not.
bool isValidApplicationVersion(std::string_view version) noexcept {
    return !version.empty() && version.size() <= 64;
}

// Writes an optional value only where it is set, never as null, and in the combinations
// decodeManifest accepts.
std::vector<unsigned char> encodeManifest(const Manifest& manifest) {
    Json artifacts = Json::array();
    for (const Manifest::Artifact& artifact : manifest.artifacts) {
        Json entry = {{"role", artifact.role},
                      {"path", artifact.path},
                      {"applicationVersion", artifact.applicationVersion},
                      {"applicationBuildVersion", artifact.applicationBuildVersion},
                      {"sha256", artifact.sha256}};
        if (artifact.codeSigningIdentifier) entry["codeSigningIdentifier"] = *artifact.codeSigningIdentifier;
        artifacts.push_back(std::move(entry));
    }
    Json zsh = {{"zshrcPath", manifest.zshIntegration.zshrcPath},
                {"managedStanzaSHA256", manifest.zshIntegration.managedStanzaSHA256}};
    // The nesting mirrors the decoder's rules: a digest is written only beside its path, and the
    // ZDOTDIR pair only when the home's path is there. A value whose outer one is unset is left
    // out.
    if (manifest.zshIntegration.zshenvPath) {
        zsh["zshenvPath"] = *manifest.zshIntegration.zshenvPath;
        if (manifest.zshIntegration.environmentStanzaSHA256) {
            zsh["environmentStanzaSHA256"] = *manifest.zshIntegration.environmentStanzaSHA256;
        }
        if (manifest.zshIntegration.zdotdirZshenvPath) {
            zsh["zdotdirZshenvPath"] = *manifest.zshIntegration.zdotdirZshenvPath;
            if (manifest.zshIntegration.zdotdirEnvironmentStanzaSHA256) {
                zsh["zdotdirEnvironmentStanzaSHA256"] = *manifest.zshIntegration.zdotdirEnvironmentStanzaSHA256;
            }
        }
    }
    // Objects keep their keys sorted; "/" is never escaped.
    const Json document = {
        {"schemaVersion", manifest.schemaVersion},
        {"integrationProtocolVersion", manifest.integrationProtocolVersion},
        {"applicationVersion", manifest.applicationVersion},
        {"applicationBuildVersion", manifest.applicationBuildVersion},
        {"artifacts", std::move(artifacts)},
        {"zshIntegration", std::move(zsh)},
    };
    std::string text;
    try {
        // Strict: a path that is not UTF-8 cannot be written as JSON text.
        text = document.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        throw ShellIntegrationError(Code::invalidBundledResource);
    }
    text += '\n';
    // The closing newline counts towards the cap; a text of exactly kManifestCap bytes still
    // passes.
    if (text.size() > kManifestCap) throw ShellIntegrationError(Code::invalidBundledResource);
    return {text.begin(), text.end()};
}

Manifest decodeManifest(std::span<const unsigned char> bytes) {
    const Json document = parseWithoutDuplicateKeys(bytes);
    if (!hasExactKeys(document, {"schemaVersion", "integrationProtocolVersion", "applicationVersion",
                                 "applicationBuildVersion", "artifacts", "zshIntegration"})) {
        invalidReceipt();
    }
    const Json& artifacts = document.at("artifacts");
    if (!artifacts.is_array()) invalidReceipt();
    const std::set<std::string> artifactKeys = {"role", "path", "applicationVersion", "applicationBuildVersion",
                                                "sha256"};
    // An artifact must match one of two exact key sets, with or without the signing identifier.
    std::set<std::string> signedArtifactKeys = artifactKeys;
    signedArtifactKeys.insert("codeSigningIdentifier");
    const Json& zsh = document.at("zshIntegration");
    // The keys of the .zshenv files: each path with its block's digest, or alone where that
    // file was left alone; the ZDOTDIR folder's only beside the home's.
    if (!zsh.is_object()) invalidReceipt();
    std::set<std::string> zshKeys = {"zshrcPath", "managedStanzaSHA256"};
    // Optional keys that are present join the expected set, so the exact comparison below still
    // refuses any key not listed here.
    for (const char* optional : {"zshenvPath", "environmentStanzaSHA256", "zdotdirZshenvPath",
                                 "zdotdirEnvironmentStanzaSHA256"}) {
        if (zsh.contains(optional)) zshKeys.insert(optional);
    }
    // A path with its digest sets withEnvironment and a path alone sets leftAlone. A digest alone
    // sets withEnvironment too, and the next condition refuses it because the path is missing.
    const bool withEnvironment = zshKeys.contains("environmentStanzaSHA256");
    const bool leftAlone = zshKeys.contains("zshenvPath") && !withEnvironment;
    const bool withZdotdir = zshKeys.contains("zdotdirZshenvPath");
    if (!hasExactKeys(zsh, zshKeys) || (withEnvironment && !zshKeys.contains("zshenvPath")) ||
        (withZdotdir && !zshKeys.contains("zshenvPath")) ||
        (zshKeys.contains("zdotdirEnvironmentStanzaSHA256") && !withZdotdir)) {
        invalidReceipt();
    }

    Manifest manifest;
    manifest.schemaVersion = signedAt(document, "schemaVersion");
    manifest.integrationProtocolVersion = signedAt(document, "integrationProtocolVersion");
    manifest.applicationVersion = stringAt(document, "applicationVersion");
    manifest.applicationBuildVersion = unsignedAt(document, "applicationBuildVersion");
    for (const Json& element : artifacts) {
        if (!hasExactKeys(element, artifactKeys) && !hasExactKeys(element, signedArtifactKeys)) invalidReceipt();
        Manifest::Artifact artifact;
        artifact.role = stringAt(element, "role");
        artifact.path = stringAt(element, "path");
        artifact.applicationVersion = stringAt(element, "applicationVersion");
        artifact.applicationBuildVersion = unsignedAt(element, "applicationBuildVersion");
        artifact.sha256 = stringAt(element, "sha256");
        // An explicit null passes and is treated like a missing key; any other value that is not a
        // string is refused.
        if (const auto identifier = element.find("codeSigningIdentifier");
            identifier != element.end() && !identifier->is_null()) {
            if (!identifier->is_string()) invalidReceipt();
            artifact.codeSigningIdentifier = identifier->get<std::string>();
        }
        manifest.artifacts.push_back(std::move(artifact));
    }
    manifest.zshIntegration.zshrcPath = stringAt(zsh, "zshrcPath");
    manifest.zshIntegration.managedStanzaSHA256 = stringAt(zsh, "managedStanzaSHA256");
    // After the check above, either flag means that zshenvPath is present, so the lookup cannot
    // miss.
    if (withEnvironment || leftAlone) manifest.zshIntegration.zshenvPath = stringAt(zsh, "zshenvPath");
    if (withEnvironment) manifest.zshIntegration.environmentStanzaSHA256 = stringAt(zsh, "environmentStanzaSHA256");
    if (withZdotdir) manifest.zshIntegration.zdotdirZshenvPath = stringAt(zsh, "zdotdirZshenvPath");
    if (zshKeys.contains("zdotdirEnvironmentStanzaSHA256")) {
        manifest.zshIntegration.zdotdirEnvironmentStanzaSHA256 = stringAt(zsh, "zdotdirEnvironmentStanzaSHA256");
    }
    return manifest;
}

// The build number must lie between 1 and that of the bundle: with a bundle at 12, 12 passes and 0
// and 13 are refused. Schema and protocol versions must match exactly.
void requireValidManifest(const Manifest& manifest, std::uint64_t bundleBuildVersion, std::size_t specCount) {
    if (manifest.schemaVersion != kManifestSchemaVersion ||
        manifest.integrationProtocolVersion != kIntegrationProtocolVersion ||
        !isValidApplicationVersion(manifest.applicationVersion) || manifest.applicationBuildVersion == 0 ||
        manifest.applicationBuildVersion > bundleBuildVersion) {
        invalidReceipt();
    }
    std::set<std::string> roles;
    // Each role may occur once, and their number must equal specCount. With a count of 2, two
    // artifacts of one role fail at the second, and a single artifact fails at the count. The role
    // names themselves are not compared here.
    for (const Manifest::Artifact& artifact : manifest.artifacts) {
        if (!roles.insert(artifact.role).second) invalidReceipt();
    }
    if (roles.size() != specCount) invalidReceipt();
}

}  // namespace hushwarden::installer
