/*
 * Checks that preferences written to an INI file through one QSettings object come back through a
 * second one, and that a missing key or a value of another type reads as empty.
 */
#include <gtest/gtest.h>

#include <QSettings>

#include "app/model/QSettingsPreferences.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

TEST(QSettingsPreferencesTest, ValuesSurviveAReopenAndAnotherTypeReadsAsAbsent) {
    testing::TempDirectory folder;
    const QString file = QString::fromStdString(folder / "preferences.ini");
    {
        QSettings settings(file, QSettings::IniFormat);
        QSettingsPreferences preferences(settings);
        preferences.setInteger("firstLaunchOnboarding.completedVersion", 1);
        preferences.setBoolean("launchAtLogin.choiceRecorded", true);
        preferences.setString("appearance.accent", "7D6EF5");
        // QSettings separates the items of a list with commas in INI files, so this text checks
        // that a comma inside a string leaves it one string.
        preferences.setString("appearance.note", "a, b");
        settings.sync();
    }
    QSettings settings(file, QSettings::IniFormat);
    const QSettingsPreferences preferences(settings);
    EXPECT_EQ(preferences.integer("firstLaunchOnboarding.completedVersion"), std::optional<long long>(1));
    EXPECT_EQ(preferences.boolean("launchAtLogin.choiceRecorded"), std::optional<bool>(true));
    EXPECT_EQ(preferences.string("appearance.accent"), std::optional<std::string>("7D6EF5"));
    EXPECT_EQ(preferences.string("appearance.note"), std::optional<std::string>("a, b"));
    // The text starts with a digit but is no whole number: it must read as empty, not as 7 or 0.
    EXPECT_FALSE(preferences.integer("appearance.accent").has_value());
    EXPECT_FALSE(preferences.boolean("appearance.accent").has_value());
    EXPECT_FALSE(preferences.string("missing").has_value());
}

}  // namespace
}  // namespace hushwarden
