// The desktop entry and the D-Bus service file that let the desktop and the bus start this
// copy by its identifier.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/shell/ApplicationBus.h"
#include "platform/desktop/DesktopKeyFile.h"
#include "tests/testkit/TempHome.h"

namespace hushwarden {
namespace {

std::string read(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(DesktopRegistrationTest, WritesBothEntriesOnceAndReplacesOnesNamingAnotherProgram) {
    testing::TempHome home;
    const std::string data = home.path() + "/.local/share";
    const std::string program = "/opt/Hushwarden.app/Contents/bin/Hushwarden";
    const std::string service = data + "/dbus-1/services/com.hushwarden.app.service";
    const std::string desktop = data + "/applications/com.hushwarden.app.desktop";

    EXPECT_EQ(DesktopRegistration::registerApplication(program, data), DesktopRegistration::Result::written);
    EXPECT_EQ(read(service), "[D-BUS Service]\nName=com.hushwarden.app\nExec=\"" + program + "\" --background\n");
    EXPECT_NE(read(desktop).find("Exec=\"" + program + "\" --background"), std::string::npos) << read(desktop);
    EXPECT_EQ(DesktopRegistration::registerApplication(program, data), DesktopRegistration::Result::unchanged);

    const std::string moved = "/home/someone/Applications/Hushwarden.app/Contents/bin/Hushwarden";
    EXPECT_EQ(DesktopRegistration::registerApplication(moved, data), DesktopRegistration::Result::written);
    EXPECT_NE(read(service).find("Exec=\"" + moved + "\" --background"), std::string::npos);
}

// Both entries name the program as one quoted argument, so an awkward path reads back
// whole; the desktop and the bus split them by these rules (checked against both in the
// key file's own tests).
TEST(DesktopRegistrationTest, EveryPathTheDesktopCanStartReadsBackWhole) {
    using Rules = DesktopKeyFile::ExecRules;
    testing::TempHome home;
    const std::string data = home.path() + "/.local/share";
    for (const std::string path : {"/opt/My Apps/Hushwarden", "/opt/$HOME/Hushwarden", "/opt/a\"b/Hushwarden",
                                   "/opt/`id`/Hushwarden", "/opt/a\\b/Hushwarden", "/opt/José/Hushwarden"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(DesktopRegistration::registerApplication(path, data), DesktopRegistration::Result::written);
        const std::vector<std::string> expected{path, "--background"};
        const auto service = DesktopKeyFile::parse(read(data + "/dbus-1/services/com.hushwarden.app.service"));
        ASSERT_TRUE(service);
        EXPECT_EQ(service->exec(DesktopKeyFile::dbusServiceGroup, Rules::dbusService), expected);
        const auto desktop = DesktopKeyFile::parse(read(data + "/applications/com.hushwarden.app.desktop"));
        ASSERT_TRUE(desktop);
        EXPECT_EQ(desktop->exec(DesktopKeyFile::desktopEntryGroup, Rules::desktopEntry), expected);
    }
}

TEST(DesktopRegistrationTest, RefusesProgramPathsNoEntryCanStart) {
    testing::TempHome home;
    const std::string data = home.path() + "/.local/share";
    for (const char* path : {"relative/Hushwarden", "/opt/x\nExec=/bin/sh", "/opt/100%/Hushwarden"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(DesktopRegistration::registerApplication(path, data), DesktopRegistration::Result::refused);
    }
    EXPECT_FALSE(std::filesystem::exists(data + "/dbus-1/services/com.hushwarden.app.service"));
}

}  // namespace
}  // namespace hushwarden
