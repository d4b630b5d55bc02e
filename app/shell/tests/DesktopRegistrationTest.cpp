// The desktop entry and the D-Bus service file that let the desktop and the bus start this
// copy by its identifier.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <QImage>

#include "app/shell/ApplicationBus.h"
#include "app/shell/ShellIcons.h"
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

// What desktop-file-validate says of a file (errors, warnings and hints alike), and its status.
std::pair<int, std::string> validated(const std::string& path) {
    const std::string command = "desktop-file-validate '" + path + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, "could not run desktop-file-validate"};
    std::string said;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) said += buffer;
    return {::pclose(pipe), said};
}

bool exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

// The installed copy puts an entry in the desktop's application list, apart from the entry the
// bus and the login start use: a valid desktop entry with a name, an icon and categories that
// starts the program itself, not in the background. Other copies leave it while the installed
// program is there and take it away, with its icon, once the program is gone.
TEST(DesktopRegistrationTest, TheInstalledCopysMenuEntryComesAndGoesWithIt) {
    using Result = DesktopRegistration::Result;
    testing::TempHome home;
    const std::string data = home.path() + "/.local/share";
    const std::string installed = home.path() + "/Applications/Hushwarden.app/Contents/bin/Hushwarden";
    const std::string elsewhere = home.path() + "/src/build/Hushwarden.app/Contents/bin/Hushwarden";
    for (const std::string& program : {installed, elsewhere}) {
        std::filesystem::create_directories(std::filesystem::path(program).parent_path());
        std::ofstream(program) << "#!/bin/sh\n";
    }
    const std::string entry = data + "/applications/com.hushwarden.app.menu.desktop";
    const std::string icon = data + "/icons/hicolor/256x256/apps/com.hushwarden.app.png";
    // The build's icon, and another one as a later build would draw it.
    const DesktopRegistration::MenuIcon built = DesktopRegistration::builtMenuIcon();
    const std::string redrawn = applicationIconPng(128);
    const DesktopRegistration::MenuIcon later{redrawn, "0123456789abcdef"};
    const auto iconBytes = [&] { return read(icon); };

    struct Case {
        const char* label;
        std::function<void()> before;
        const std::string& running;
        const DesktopRegistration::MenuIcon& icon;
        Result result;
        bool entryAfter;
    };
    const std::vector<Case> cases{
        {"the installed copy writes its entry and icon", [] {}, installed, built, Result::written, true},
        {"and leaves them as they are at its next start", [] {}, installed, built, Result::unchanged, true},
        {"a copy elsewhere leaves the installed copy's entry", [] {}, elsewhere, built, Result::unchanged, true},
        {"an entry changed by hand is written again, its icon with it",
         [&] {
             std::ofstream(entry) << "[Desktop Entry]\nName=Other\n";
             std::ofstream(icon) << "not a picture";
         },
         installed, built, Result::written, true},
        {"an icon that is gone is written again", [&] { std::filesystem::remove(icon); }, installed, built,
         Result::written, true},
        {"a new icon writes the entry and the icon again", [] {}, installed, later, Result::written, true},
        {"and the build's icon once more", [] {}, installed, built, Result::written, true},
        {"once the installed copy is gone, a copy elsewhere takes its entry and icon away",
         [&] { std::filesystem::remove_all(home.path() + "/Applications"); }, elsewhere, built, Result::written, false},
        {"and there is nothing left to take at its next start", [] {}, elsewhere, built, Result::unchanged, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.before();
        EXPECT_EQ(DesktopRegistration::placeMenuEntry(c.running, installed, data, c.icon), c.result);
        EXPECT_EQ(exists(entry), c.entryAfter);
        EXPECT_EQ(exists(icon), c.entryAfter);
        if (!c.entryAfter) continue;
        EXPECT_TRUE(iconBytes() == c.icon.png) << "the icon on disk is the one the entry names";
        const auto parsed = DesktopKeyFile::parse(read(entry));
        ASSERT_TRUE(parsed);
        constexpr std::string_view group = DesktopKeyFile::desktopEntryGroup;
        EXPECT_EQ(parsed->exec(group, DesktopKeyFile::ExecRules::desktopEntry), std::vector<std::string>{installed});
        EXPECT_EQ(parsed->string(group, "TryExec"), installed);
        EXPECT_EQ(parsed->string(group, "Name"), "Hushwarden");
        EXPECT_EQ(parsed->string(group, "Icon"), "com.hushwarden.app");
        EXPECT_EQ(parsed->string(group, "Categories"), "System;Security;");
        EXPECT_EQ(parsed->string(group, "X-Hushwarden-Icon-Stamp"), c.icon.stamp);
        EXPECT_EQ(parsed->boolean(group, "NoDisplay"), std::nullopt);
        const auto [status, said] = validated(entry);
        EXPECT_EQ(status, 0) << said;
        EXPECT_EQ(said, "") << "desktop-file-validate has remarks";
        QImage picture;
        EXPECT_TRUE(picture.load(QString::fromStdString(icon), "PNG"));
        EXPECT_EQ(picture.size(), &c.icon == &built ? QSize(256, 256) : QSize(128, 128));
    }
    // The build drew the icon the application paints, and stamped those bytes.
    EXPECT_TRUE(built.png == applicationIconPng(256));
    EXPECT_EQ(built.stamp.size(), 16u);

    // The bus's entry stays its own: shown in no menu, starting the program in the background.
    EXPECT_EQ(DesktopRegistration::registerApplication(elsewhere, data), Result::written);
    const auto bus = DesktopKeyFile::parse(read(data + "/applications/com.hushwarden.app.desktop"));
    ASSERT_TRUE(bus);
    EXPECT_EQ(bus->boolean(DesktopKeyFile::desktopEntryGroup, "NoDisplay"), true);
    EXPECT_EQ(bus->exec(DesktopKeyFile::desktopEntryGroup, DesktopKeyFile::ExecRules::desktopEntry),
              (std::vector<std::string>{elsewhere, "--background"}));
}

}  // namespace
}  // namespace hushwarden
