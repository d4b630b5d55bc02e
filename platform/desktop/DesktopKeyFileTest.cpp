// Desktop entries and D-Bus service files: read as the desktop reads them, written so that
// the desktop's launcher (GLib's, through `gio launch`) and a real session bus start
// exactly the program and arguments we meant.
#include "platform/desktop/DesktopKeyFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/testkit/Bytes.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using Rules = DesktopKeyFile::ExecRules;
using Arguments = std::vector<std::string>;

// ---- reading ----------------------------------------------------------------------------

struct ReadCase {
    // Labels are unique and hold only letters and digits, as googletest requires of the name of a
    // parameterized test.
    const char* label;
    std::string text;
    std::string key;
    std::optional<std::string> value;  // of key in [Desktop Entry], escapes undone
};

class DesktopKeyFileReading : public ::testing::TestWithParam<ReadCase> {};

// The text must parse in every case, so a case that expects nothing is about the one value: the
// key is absent from the group, or string() refuses its escapes or bytes while the file as a whole
// stays readable.
TEST_P(DesktopKeyFileReading, ValueOfTheKeyInTheMainGroup) {
    const std::optional<DesktopKeyFile> file = DesktopKeyFile::parse(GetParam().text);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->string(DesktopKeyFile::desktopEntryGroup, GetParam().key), GetParam().value);
}

// The texts are C++ literals, so "\\s" here is the two characters \s in the file. Of the byte
// cases, C3 announces a second byte that 28 cannot be, C0 AF spells "/" in two bytes instead of
// one, and ED A0 80 would be the surrogate U+D800.
INSTANTIATE_TEST_SUITE_P(
    Files, DesktopKeyFileReading,
    ::testing::Values(
        ReadCase{"CrAtLineEnds", "[Desktop Entry]\r\nName=Konsole\r\nType=Application\r\n", "Name", "Konsole"},
        ReadCase{"BlanksAroundTheEqualsSignAndBeforeTheLine", "[Desktop Entry]\n \tName \t= \tKonsole  \n", "Name",
                 "Konsole  "},
        ReadCase{"CommentsAndBlankLines", "# Name=A\n\n[Desktop Entry]\n  # Name=B\nName=C\n\n", "Name", "C"},
        ReadCase{"RepeatedKeyLastLineWins", "[Desktop Entry]\nName=A\nName=B\n", "Name", "B"},
        ReadCase{"RepeatedGroupContinuesTheFirst", "[Desktop Entry]\nName=A\n[Other]\nType=X\n[Desktop Entry]\nType=Y\n",
                 "Type", "Y"},
        ReadCase{"KeyOfAnotherGroupOnly", "[Desktop Entry]\nName=A\n[Desktop Action new]\nExec=/bin/x\n", "Exec",
                 std::nullopt},
        ReadCase{"LocalizedKeyIsAKeyOfItsOwn", "[Desktop Entry]\nName[de]=Terminal\nName=Console\n", "Name",
                 "Console"},
        ReadCase{"GroupHeaderWithTrailingBlanks", "[Desktop Entry]  \nName=A\n", "Name", "A"},
        ReadCase{"StringEscapes", "[Desktop Entry]\nName=\\sa\\tb\\nc\\\\d\\re\n", "Name", " a\tb\nc\\d\re"},
        ReadCase{"QuotesDollarBackquoteKeptAsTheyAre", "[Desktop Entry]\nName=\"a\" 'b' $c `d`\n", "Name",
                 "\"a\" 'b' $c `d`"},
        ReadCase{"NonAscii", "[Desktop Entry]\nName=Терминал ü 端末 🖥\n", "Name", "Терминал ü 端末 🖥"},
        ReadCase{"UnknownEscape", "[Desktop Entry]\nName=a\\qb\n", "Name", std::nullopt},
        ReadCase{"BackslashAtTheEnd", "[Desktop Entry]\nName=a\\\n", "Name", std::nullopt},
        ReadCase{"NotUtf8", "[Desktop Entry]\nName=\xC3\x28\n", "Name", std::nullopt},
        ReadCase{"OverlongUtf8", "[Desktop Entry]\nName=\xC0\xAF\n", "Name", std::nullopt},
        ReadCase{"Utf8Surrogate", "[Desktop Entry]\nName=\xED\xA0\x80\n", "Name", std::nullopt},
        ReadCase{"NoLineBreakAtTheEnd", "[Desktop Entry]\nName=A", "Name", "A"}),
    testing::byLabel);

TEST(DesktopKeyFileTest, AFileTheDesktopWouldRefuseReadsAsNothing) {
    // The last text has a NUL inside, so its length is passed: 15 characters of header, a line
    // break, 6 of "Name=A", the NUL, "B" and a line break make 25. Built from the literal alone,
    // the string would stop at the NUL and be a file that parses.
    for (const std::string& text : std::vector<std::string>{"Name=A\n[Desktop Entry]\n", "[Desktop Entry]\nName A\n", "[Desktop Entry\nName=A\n",
                                   "[]\nName=A\n", "[Desk]top]\n", "[Desktop Entry]\n=A\n",
                                   std::string("[Desktop Entry]\nName=A\0B\n", 25)}) {
        EXPECT_FALSE(DesktopKeyFile::parse(text)) << text;
    }
    // Empty text has no line to refuse, so the result is a file without groups, which is not the
    // same as nothing.
    EXPECT_TRUE(DesktopKeyFile::parse(""));
}

TEST(DesktopKeyFileTest, BooleansAsTheDesktopReadsThem) {
    const std::optional<DesktopKeyFile> file =
        DesktopKeyFile::parse("[Desktop Entry]\nA=true\nB=false \nC=1\nD=0\nE=True\nF=yes\nG=\n");
    ASSERT_TRUE(file);
    // Nothing stands for four different situations: a capital letter, an unknown word, an empty
    // value and a key that is not there. A caller that needs a default has to supply it for all of
    // them.
    const std::vector<std::pair<const char*, std::optional<bool>>> expected{
        {"A", true}, {"B", false}, {"C", true}, {"D", false}, {"E", std::nullopt}, {"F", std::nullopt},
        {"G", std::nullopt}, {"Missing", std::nullopt}};
    for (const auto& [key, value] : expected) EXPECT_EQ(file->boolean(DesktopKeyFile::desktopEntryGroup, key), value) << key;
}

// ---- writing ----------------------------------------------------------------------------

TEST(DesktopKeyFileTest, WritesGroupsAndKeysInOrderAndReadsThemBack) {
    DesktopKeyFile file;
    file.setString("Desktop Entry", "Type", "Application");
    file.setString("Desktop Entry", "Name", " lead\\ tab\t line\nend");
    file.setBoolean("Desktop Entry", "Hidden", false);
    file.setString("Desktop Action new", "Name", "New Window");
    file.setString("Desktop Entry", "Type", "Link");  // replaced in place
    // The leading blank has to become \s, because the reader drops blanks after "="; the blanks
    // further in stay as they are. Type keeps its first place although it was set again after the
    // second group was begun, and no blank line follows the last group.
    EXPECT_EQ(file.text(),
              "[Desktop Entry]\nType=Link\nName=\\slead\\\\ tab\\t line\\nend\nHidden=false\n\n"
              "[Desktop Action new]\nName=New Window\n");
    const std::optional<DesktopKeyFile> read = DesktopKeyFile::parse(file.text());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->string("Desktop Entry", "Name"), " lead\\ tab\t line\nend");
    EXPECT_EQ(read->boolean("Desktop Entry", "Hidden"), false);
    EXPECT_EQ(read->string("Desktop Action new", "Name"), "New Window");

    // Each of these names would read back as something else or not at all: "]" ends the header
    // early, "K=V" splits at its first "=", a line break cuts the line in two, and the blank
    // before "K" is dropped by the reader.
    for (const auto& [group, key] : std::vector<std::pair<std::string, std::string>>{
             {"A]B", "K"}, {"", "K"}, {"G", "K=V"}, {"G", ""}, {"G", "K\n"}, {"G", " K"}}) {
        EXPECT_THROW(file.setString(group, key, "v"), std::invalid_argument) << group << " / " << key;
    }
}

// ---- Exec -------------------------------------------------------------------------------

struct ExecCase {
    const char* label;
    Arguments arguments;
    std::string desktopLine;  // the command line, before the value's string escapes
    // Differs from desktopLine only where an argument holds "%".
    std::string busLine;
};

class ExecQuoting : public ::testing::TestWithParam<ExecCase> {};

TEST_P(ExecQuoting, CommandLineAndBackForBothFiles) {
    const ExecCase& c = GetParam();
    EXPECT_EQ(DesktopKeyFile::commandLine(c.arguments, Rules::desktopEntry), c.desktopLine);
    EXPECT_EQ(DesktopKeyFile::commandLine(c.arguments, Rules::dbusService), c.busLine);
    // The round trip goes through two layers, the quoting of the command line and the string
    // escapes of the value, and exec() must undo them in reverse order. A single backslash in
    // /o/a\b becomes two in the command line and four in the file.
    for (const Rules rules : {Rules::desktopEntry, Rules::dbusService}) {
        DesktopKeyFile written;
        written.setExec("G", c.arguments, rules);
        const std::optional<DesktopKeyFile> read = DesktopKeyFile::parse(written.text());
        ASSERT_TRUE(read);
        EXPECT_EQ(read->exec("G", rules), c.arguments) << written.text();
    }
}

// The program is quoted even when it is plain, other arguments only when they need it. An empty
// argument needs it, or it would vanish between the blanks. "%" does not call for quotes: "%u"
// becomes %%u in a desktop entry, which reads back as the two literal characters and not as a
// field code.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ExecQuoting,
    ::testing::Values(
        ExecCase{"Plain", {"/usr/bin/x", "--background"}, "\"/usr/bin/x\" --background", "\"/usr/bin/x\" --background"},
        ExecCase{"Space", {"/opt/My Apps/x", "a"}, "\"/opt/My Apps/x\" a", "\"/opt/My Apps/x\" a"},
        ExecCase{"DoubleQuote", {"/o/a\"b"}, "\"/o/a\\\"b\"", "\"/o/a\\\"b\""},
        ExecCase{"SingleQuote", {"/o/o'neil"}, "\"/o/o'neil\"", "\"/o/o'neil\""},
        ExecCase{"Dollar", {"/o/$HOME"}, "\"/o/\\$HOME\"", "\"/o/\\$HOME\""},
        ExecCase{"Backquote", {"/o/`id`"}, "\"/o/\\`id\\`\"", "\"/o/\\`id\\`\""},
        ExecCase{"Backslash", {"/o/a\\b"}, "\"/o/a\\\\b\"", "\"/o/a\\\\b\""},
        ExecCase{"PercentDoubledOnlyInADesktopEntry", {"/o/100%", "%u"}, "\"/o/100%%\" %%u", "\"/o/100%\" %u"},
        ExecCase{"PercentInsideQuotes", {"/o/a b%"}, "\"/o/a b%%\"", "\"/o/a b%\""},
        ExecCase{"NonAscii", {"/home/José/Приложения/x"}, "\"/home/José/Приложения/x\"", "\"/home/José/Приложения/x\""},
        ExecCase{"ShellCharacters", {"/o/x;rm -rf ~|&>(y)*?#"}, "\"/o/x;rm -rf ~|&>(y)*?#\"",
                 "\"/o/x;rm -rf ~|&>(y)*?#\""},
        ExecCase{"EmptyArgument", {"/o/x", ""}, "\"/o/x\" \"\"", "\"/o/x\" \"\""}),
    testing::byLabel);

TEST(DesktopKeyFileTest, CommandLinesWeWouldNotWriteAreNotRun) {
    // In turn: no program at all (twice), a quote never closed, a backslash before a character
    // that takes none, text right after a closing quote, and reserved characters outside quotes.
    for (const char* line : {"", "   ", "\"/a", "\"/a\\n\"", "\"/a\"b", "/a;b", "/a$b", "/a'b'", "/a\\ b", "/a `id`"}) {
        EXPECT_FALSE(DesktopKeyFile::arguments(line, Rules::desktopEntry)) << line;
        EXPECT_FALSE(DesktopKeyFile::arguments(line, Rules::dbusService)) << line;
    }
    // A field code is the desktop's to fill in: not ours to run. The bus knows none.
    for (const char* line : {"/a %f", "/a %", "\"/a%\"", "/a %U"}) {
        EXPECT_FALSE(DesktopKeyFile::arguments(line, Rules::desktopEntry)) << line;
        // To the bus "%" is an ordinary character, so the same lines split into arguments there.
        EXPECT_TRUE(DesktopKeyFile::arguments(line, Rules::dbusService)) << line;
    }
    // The reader is wider than the writer here: it takes a program without quotes. A run of blanks
    // and tabs separates once, and blanks at either end add no empty argument.
    EXPECT_EQ(DesktopKeyFile::arguments("  /usr/bin/x \t --y  ", Rules::desktopEntry), (Arguments{"/usr/bin/x", "--y"}));
    EXPECT_THROW((void)DesktopKeyFile::commandLine({"/a\nb"}, Rules::desktopEntry), std::invalid_argument);
}

TEST(DesktopKeyFileTest, LaunchableProgramPaths) {
    // Characters that need quoting do not matter to this check, since the quoting carries them
    // through.
    for (const char* path : {"/usr/bin/x", "/opt/My Apps/x", "/o/$HOME/`id`/\"q\"/a\\b", "/home/José/x"}) {
        EXPECT_TRUE(DesktopKeyFile::isLaunchableProgramPath(path)) << path;
    }
    // The last two fail for different reasons: 7F is a control character, while 8A is a
    // continuation byte with nothing before it and so not UTF-8.
    for (const char* path : {"", "x", "relative/x", "/o/100%/x", "/o/x\nExec=/bin/sh", "/o/\x7f", "/o/\x8a"}) {
        EXPECT_FALSE(DesktopKeyFile::isLaunchableProgramPath(path)) << path;
    }
}

// ---- the real readers: GLib's launcher and the session bus ------------------------------

// Folders whose names need every kind of quoting; each holds a script that reports the
// arguments it was started with.
const std::vector<const char*> kAwkwardFolders{"My Apps", "a\"b", "o'neil", "$HOME", "`id`", "a\\b",
                                               "x;y|z&(w)", "José Приложения"};

// A file that is missing or cannot be opened reads as an empty string, so a comparison with the
// expected report fails instead of the read.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    // The stream is a temporary, closed at the end of this statement. That matters for the
    // scripts: Linux refuses to execute a file that is still open for writing.
    std::ofstream(path, std::ios::binary) << text;
    // A fatal assertion leaves only this function, which must return void for it; the calling test
    // goes on.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A script that writes its arguments, one per line, to report, and ends with a failure:
// the bus then answers the start at once instead of waiting for the name to be taken.
std::string reportingScript(const std::string& folder, const std::string& report) {
    std::filesystem::create_directories(folder);
    const std::string program = folder + "/prog";
    // printf repeats its format for each argument, so the report is the path the script was
    // started by, then one argument per line. The report's path is pasted between single quotes
    // and must hold none itself; the folder's name is not pasted in, so it may hold anything.
    writeFile(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + report + "'\nexit 3\n", 0755);
    return program;
}

// Runs a program to its end with its output thrown away; its exit status.
std::optional<int> run(std::vector<std::string> command) {
    testing::ForkedChild child = testing::ForkedChild::start([&] {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // The pointers lead into the strings of command, which is this function's own copy and
        // outlives the call to execvp. The list must end with a null pointer.
        std::vector<char*> argv;
        for (std::string& word : command) argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        // Reached only when execvp fails, since it does not return otherwise; 127 is what a shell
        // gives for a command it cannot find.
        return 127;
    });
    return child.wait();
}

// Everything written into the FIFO by the first writer, once it closes; nothing when no
// writer came within the limit.
std::optional<std::string> readFifo(const std::string& path, std::chrono::seconds limit) {
    // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer with no limit. A
    // writer in turn waits in its own open until this one is made, so a script started earlier
    // loses nothing.
    const UniqueFd fifo(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fifo.valid()) return std::nullopt;
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Reading a FIFO without a writer gives 0, just as the end of the text does; only after some
    // bytes have come does 0 mean the writer is done.
    bool writerSeen = false;
    for (;;) {
        // Worked out anew on each pass, so the limit covers the whole wait and not each poll. Text
        // still incomplete when it runs out is dropped.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{fifo.get(), POLLIN, 0};
        // A timeout and an interrupted call both go back to the top, where the deadline decides.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[512];
        const ssize_t n = ::read(fifo.get(), buffer, sizeof buffer);
        if (n > 0) {
            writerSeen = true;
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 && writerSeen) {
            return text;
        }
    }
}

TEST(DesktopKeyFileTest, GLibsLauncherStartsTheProgramAndArgumentsWeWrote) {
    testing::TempDirectory temp;
    const std::string report = temp / "report";
    // The report is a FIFO here, so the test waits for the script itself and does not depend on
    // when gio returns.
    ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
    for (const char* name : kAwkwardFolders) {
        SCOPED_TRACE(name);
        const std::string program = reportingScript(temp / name, report);
        ASSERT_TRUE(DesktopKeyFile::isLaunchableProgramPath(program));
        DesktopKeyFile entry;
        entry.setString(DesktopKeyFile::desktopEntryGroup, "Type", "Application");
        entry.setString(DesktopKeyFile::desktopEntryGroup, "Name", "Report");
        // The entry holds 50%%, and the script must be given 50%.
        entry.setExec(DesktopKeyFile::desktopEntryGroup, {program, "--launched-at-login", "50%"}, Rules::desktopEntry);
        writeFile(temp / "report.desktop", entry.text());
        // The script ends with 3, so this 0 is gio's own status and says nothing of the script.
        // Stopping here on a failure spares the wait for a report that would not come.
        ASSERT_EQ(run({"gio", "launch", temp / "report.desktop"}), 0) << entry.text();
        EXPECT_EQ(readFifo(report, std::chrono::seconds(20)), program + "\n--launched-at-login\n50%\n");
    }
    // What the launcher refuses, we must not call launchable.
    const std::string percent = reportingScript(temp / "100%", report);
    EXPECT_FALSE(DesktopKeyFile::isLaunchableProgramPath(percent));
    DesktopKeyFile entry;
    entry.setString(DesktopKeyFile::desktopEntryGroup, "Type", "Application");
    entry.setString(DesktopKeyFile::desktopEntryGroup, "Name", "Report");
    // setExec takes this program and doubles its "%", so it is up to the caller to ask
    // isLaunchableProgramPath first.
    entry.setExec(DesktopKeyFile::desktopEntryGroup, {percent}, Rules::desktopEntry);
    writeFile(temp / "report.desktop", entry.text());
    EXPECT_NE(run({"gio", "launch", temp / "report.desktop"}), 0) << entry.text();
}

TEST(DesktopKeyFileTest, TheSessionBusStartsTheProgramAndArgumentsWeWrote) {
    testing::TempDirectory temp;
    const std::string services = temp / "services";
    std::filesystem::create_directories(services);
    const std::string config = temp / "bus.conf";
    // The configuration names one service folder only, so the services installed on the machine
    // play no part.
    writeFile(config,
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
              "<servicedir>" + services + "</servicedir>"
              "<policy context=\"default\"><allow send_destination=\"*\"/><allow own=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
    const std::string report = temp / "report";
    std::vector<const char*> folders = kAwkwardFolders;
    folders.push_back("100%");  // the bus gives "%" no meaning
    for (const char* name : folders) {
        SCOPED_TRACE(name);
        const std::string program = reportingScript(temp / name, report);
        DesktopKeyFile service;
        // The bus finds a service by this name, so it must be the one dbus-send asks for below.
        service.setString(DesktopKeyFile::dbusServiceGroup, "Name", "org.example.Report");
        service.setExec(DesktopKeyFile::dbusServiceGroup, {program, "--background", "50%"}, Rules::dbusService);
        writeFile(services + "/org.example.Report.service", service.text());
        // A script that was not started then leaves an empty report, not the one from the folder
        // before.
        std::filesystem::remove(report);
        // The bus answers once the started program has ended, so the report is complete
        // when the call returns.
        (void)run({"dbus-run-session", "--config-file=" + config, "--", "dbus-send", "--session", "--print-reply",
                   "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.StartServiceByName",
                   "string:org.example.Report", "uint32:0"});
        // The status of the command is dropped because the script never takes the name and the
        // start is answered with an error even when all went well. The report alone decides.
        EXPECT_EQ(readFile(report), program + "\n--background\n50%\n") << service.text();
    }
}

}  // namespace
}  // namespace hushwarden
