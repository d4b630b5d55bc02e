/*
 * Builds a fixed list of variable records from two constant tables, first the global ones, then
 * those limited to a folder. A single counter runs through both loops, and each record's
 * identifier and creation time derive from it, so repeated calls give equal lists. The tables are
 * built on the first call and kept; the records are made anew each time.
 */
#include "app/model/DevelopmentPreviewSecrets.h"

#include <array>
#include <cstdio>
#include <string>

namespace hushwarden {
namespace {

// 2026-07-12 08:00:00 UTC: the newest sample; each later one is an hour older.
constexpr double newestCreationSince1970 = 1783843200.0;

struct GlobalSample {
    const char* name;
    const char* note;  // null: none
    bool isActive;
};

struct FolderGroup {
    const char* path;
    std::uint64_t inode;
    std::vector<const char*> names;
};

// The number is zero-padded to twelve decimal digits, so 7 ends in 000000000007. The text takes 36
// characters plus the terminator, which fits the buffer. The result is dereferenced unchecked, so
// the number must not be negative: a minus sign would spoil the format.
Uuid sampleID(int number) {
    char text[40];
    std::snprintf(text, sizeof text, "10000000-0000-0000-0000-%012d", number);
    return *Uuid::parse(text);
}

SecretMetadata sample(int number, std::string name, std::optional<std::string> note, SecretAccessPolicy policy,
                      bool isActive) {
    SecretMetadata record;
    record.id = sampleID(number);
    record.name = std::move(name);
    record.note = std::move(note);
    // Number 1 gets the newest time itself; number 7 lies 6 * 3600 = 21600 seconds before it.
    record.createdAt = Date::fromSecondsSince1970(newestCreationSince1970 - (number - 1) * 3600.0);
    record.expiresAt = std::nullopt;
    record.accessPolicy = std::move(policy);
    record.isActive = isActive;
    record.recordRevision = 1;
    record.isLegacy = false;
    return record;
}

}  // namespace

std::vector<SecretMetadata> developmentPreviewSecrets() {
    static const std::array<GlobalSample, 6> globals{{
        {"DATABASE_URL", "Production", true},
        {"DATABASE_URL", "Development", false},
        {"SENTRY_DSN", "Shared error reporting", true},
        {"RELEASE_AUTOMATION_TOKEN", "Release automation", true},
        {"PACKAGE_REGISTRY_TOKEN", nullptr, true},
        {"SIGNING_SERVICE_KEY", "Build service", true},
    }};
    static const std::vector<FolderGroup> groups{
        {"/Projects/Atlas", 40,
         {"ATLAS_API_TOKEN", "ATLAS_DATABASE_URL", "ATLAS_REDIS_URL", "ATLAS_WEBHOOK_SECRET", "ATLAS_STORAGE_KEY",
          "ATLAS_SEARCH_KEY", "ATLAS_EMAIL_TOKEN", "ATLAS_ANALYTICS_KEY", "ATLAS_MAPS_TOKEN", "ATLAS_SIGNING_KEY"}},
        {"/Projects/Mercury", 41,
         {"MERCURY_API_TOKEN", "MERCURY_DATABASE_URL", "MERCURY_QUEUE_URL", "MERCURY_WEBHOOK_SECRET",
          "MERCURY_STORAGE_KEY", "MERCURY_EMAIL_TOKEN"}},
        {"/Projects/Orchard", 42,
         {"ORCHARD_DATABASE_URL", "ORCHARD_CDN_TOKEN", "ORCHARD_IMAGE_KEY", "ORCHARD_SEARCH_KEY",
          "ORCHARD_SIGNING_KEY"}},
        {"/Projects/Beacon", 43,
         {"BEACON_API_TOKEN", "BEACON_DATABASE_URL", "BEACON_PUSH_KEY", "BEACON_MAPS_TOKEN", "BEACON_ANALYTICS_KEY"}},
        {"/Projects/LittleBear", 44, {"BEAR_API_TOKEN", "BEAR_DATABASE_URL", "BEAR_STORAGE_KEY", "BEAR_WEBHOOK_SECRET"}},
        {"/Projects/Studio", 45, {"STUDIO_CDN_TOKEN", "STUDIO_RENDER_KEY", "STUDIO_STORAGE_KEY", "STUDIO_FONT_TOKEN"}},
    };

    std::vector<SecretMetadata> records;
    records.reserve(40);
    // Inserting an entry in either table shifts the identifier and date of every record after it.
    int number = 1;
    for (const auto& global : globals) {
        std::optional<std::string> note;
        // A std::string must not be built from a null pointer, so a null note leaves the optional
        // empty.
        if (global.note != nullptr) note = global.note;
        records.push_back(sample(number++, global.name, std::move(note), SecretAccessPolicy::global(), global.isActive));
    }
    for (const auto& group : groups) {
        // Built once per group, so its records carry equal policies.
        const auto policy = SecretAccessPolicy::exactDirectories(
            SecretAccessPolicy::canonicalDirectories({ScopedDirectory(group.path, 7, group.inode)}));
        for (std::size_t index = 0; index < group.names.size(); ++index) {
            std::optional<std::string> note;
            if (index == 0) note = "Primary project credential";
            // The last name of each group is inactive: with ten names, index 9. A group of one
            // would be both noted and inactive.
            const bool isLast = index + 1 == group.names.size();
            records.push_back(sample(number++, group.names[index], std::move(note), policy, !isLast));
        }
    }
    return records;
}

}  // namespace hushwarden
