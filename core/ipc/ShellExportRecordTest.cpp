/*
 * Checks the marker letters, the JSON form in both directions and the sort order, all in memory.
 * Records come from one small helper and are compared whole where the value matters, and as name
 * and marker pairs where only the order does.
 */
#include "core/ipc/ShellExportRecord.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace hushwarden {
namespace {

ShellExportRecord make(ShellExportLifetime lifetime, const char* name, const char* value = "v") {
    return ShellExportRecord(lifetime, name, SecretBytes::copyOf(std::string_view(value)));
}

TEST(ShellExportLifetime, RawValuesAreExactlyGAndS) {
    EXPECT_EQ(shellExportLifetimeFromRawValue("G"), ShellExportLifetime::global);
    EXPECT_EQ(shellExportLifetimeFromRawValue("S"), ShellExportLifetime::scoped);
    // "GS" shows that the whole string is compared and not just its first letter.
    for (const char* raw : {"g", "GS", "", "X"}) EXPECT_FALSE(shellExportLifetimeFromRawValue(raw)) << raw;
}

TEST(ShellExportRecord, JsonRoundTripAndRefusals) {
    const ShellExportRecord record = make(ShellExportLifetime::scoped, "DB_URL", "postgres://u:p@h/db");
    EXPECT_EQ(CanonicalJson::encode(toJson(record)),
              R"({"lifetime":"S","name":"DB_URL","value":"postgres://u:p@h/db"})");
    EXPECT_EQ(shellExportRecordFromJson(toJson(record)), record);

    auto parsed = [](const char* text) {
        // strlen leaves out the terminating NUL, so the parser is given the JSON text alone.
        return CanonicalJson::parseSecret(std::span(reinterpret_cast<const unsigned char*>(text), strlen(text)));
    };
    EXPECT_EQ(shellExportRecordFromJson(parsed(R"({"lifetime":"G","name":"A","value":"x","more":1})")),
              make(ShellExportLifetime::global, "A", "x"));
    // One case for each kind of refusal: an unknown marker, a missing member, and a number where a
    // string is required.
    for (const char* text : {R"({"lifetime":"X","name":"A","value":"x"})", R"({"lifetime":"G","name":"A"})",
                             R"({"lifetime":"G","name":"A","value":5})"}) {
        EXPECT_THROW((void)shellExportRecordFromJson(parsed(text)), JsonDecodeError) << text;
    }
}

TEST(ShellExportProtocol, OrdersByNameThenGlobalFirst) {
    // The scoped B goes in before the global one: a stable sort that compared names alone would
    // leave them that way round and fail the test. The other names check byte order, where Z
    // (0x5A) precedes _ (0x5F) and both precede a (0x61).
    std::vector<ShellExportRecord> records;
    records.push_back(make(ShellExportLifetime::scoped, "B"));
    records.push_back(make(ShellExportLifetime::global, "B"));
    records.push_back(make(ShellExportLifetime::global, "A"));
    records.push_back(make(ShellExportLifetime::global, "_A"));
    records.push_back(make(ShellExportLifetime::global, "a"));
    records.push_back(make(ShellExportLifetime::global, "Z"));
    std::stable_sort(records.begin(), records.end(), ShellExportProtocol::recordPrecedes);
    std::vector<std::pair<std::string, char>> order;
    for (const auto& r : records) order.emplace_back(r.name(), marker(r.lifetime()));
    EXPECT_EQ(order, (std::vector<std::pair<std::string, char>>{
                         {"A", 'G'}, {"B", 'G'}, {"B", 'S'}, {"Z", 'G'}, {"_A", 'G'}, {"a", 'G'}}));
}

}  // namespace
}  // namespace hushwarden
