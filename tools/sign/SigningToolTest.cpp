#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/codesign/CodeSigningError.h"
#include "platform/codesign/SignatureBlock.h"
#include "tests/testkit/TempDirectory.h"
#include "tools/sign/TeamKeyFile.h"

extern char** environ;

namespace hushwarden {
namespace {

struct Outcome {
    int status = -1;
    std::string output;
    std::string errors;
};

// Runs the real signing program, as the build does.
Outcome runTool(std::vector<std::string> args, const testing::TempDirectory& scratch) {
    const std::string out = scratch / "stdout";
    const std::string err = scratch / "stderr";
    args.insert(args.begin(), HUSHWARDEN_SIGN_TOOL_PATH);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    Outcome outcome;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    outcome.output = testing::readFile(out);
    outcome.errors = testing::readFile(err);
    return outcome;
}

class SigningTool : public ::testing::Test {
protected:
    testing::TempDirectory scratch_;
    testing::TempDirectory work_;
    std::string key_ = work_ / "signing/team-key.pem";
};

TEST_F(SigningTool, GeneratesATeamKeyOnceAndKeepsIt) {
    ASSERT_EQ(runTool({"generate-key", key_}, scratch_).status, 0);
    struct stat status{};
    ASSERT_EQ(::stat(key_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((work_ / "signing").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    const std::string first = testing::readFile(key_);
    EXPECT_NE(first.find("BEGIN PRIVATE KEY"), std::string::npos);

    ASSERT_EQ(runTool({"generate-key", key_}, scratch_).status, 0);
    EXPECT_EQ(testing::readFile(key_), first) << "a build keeps its team";

    const Outcome team = runTool({"team", key_}, scratch_);
    ASSERT_EQ(team.status, 0);
    EXPECT_EQ(team.output, teamIdentifierOf(TeamKeyFile::read(key_).publicKey()) + "\n");
}

TEST_F(SigningTool, WritesTheAnchorSourceOnlyWhenItChanges) {
    ASSERT_EQ(runTool({"generate-key", key_}, scratch_).status, 0);
    const std::string source = work_ / "CompiledTeamKey.cpp";
    ASSERT_EQ(runTool({"anchor", key_, source}, scratch_).status, 0);
    const std::string text = testing::readFile(source);
    const P256PublicKeyBytes key = TeamKeyFile::read(key_).publicKey().x963();
    char firstBytes[32];
    std::snprintf(firstBytes, sizeof firstBytes, "{0x%02x, 0x%02x", key[0], key[1]);
    EXPECT_NE(text.find(firstBytes), std::string::npos) << text;
    EXPECT_EQ(text.find("PRIVATE"), std::string::npos);

    struct stat before{};
    ASSERT_EQ(::stat(source.c_str(), &before), 0);
    ASSERT_EQ(runTool({"anchor", key_, source}, scratch_).status, 0);
    struct stat after{};
    ASSERT_EQ(::stat(source.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged anchor is not rewritten";

    ASSERT_EQ(runTool({"anchor", "--none", source}, scratch_).status, 0);
    EXPECT_NE(testing::readFile(source).find("return {};"), std::string::npos);
}

TEST_F(SigningTool, SignsAProgramOnceAndVerifiesIt) {
    ASSERT_EQ(runTool({"generate-key", key_}, scratch_).status, 0);
    const std::string program = work_ / "program";
    testing::writeFile(program, std::string(1000, 'x'), 0750);
    ASSERT_EQ(runTool({"sign", key_, "com.example.signed", program}, scratch_).status, 0);
    struct stat status{};
    ASSERT_EQ(::stat(program.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0750u);

    const Outcome verified = runTool({"verify", key_, program}, scratch_);
    ASSERT_EQ(verified.status, 0) << verified.errors;
    EXPECT_TRUE(verified.output.starts_with("com.example.signed " +
                                            teamIdentifierOf(TeamKeyFile::read(key_).publicKey()) + " "))
        << verified.output;

    const std::string signedBytes = testing::readFile(program);
    const Outcome twice = runTool({"sign", key_, "com.example.signed", program}, scratch_);
    EXPECT_EQ(twice.status, 1);
    EXPECT_EQ(twice.errors, "hushwarden-sign: The file is already signed.\n");
    EXPECT_EQ(testing::readFile(program), signedBytes);

    const std::string otherKey = work_ / "other.pem";
    ASSERT_EQ(runTool({"generate-key", otherKey}, scratch_).status, 0);
    EXPECT_EQ(runTool({"verify", otherKey, program}, scratch_).status, 1) << "another team's key";
}

TEST_F(SigningTool, RefusesWhatItCannotUse) {
    const std::string notAKey = work_ / "not-a-key.pem";
    testing::writeFile(notAKey, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", 0600);
    const std::string program = work_ / "program";
    testing::writeFile(program, "x", 0755);

    const Outcome badKey = runTool({"sign", notAKey, "com.example", program}, scratch_);
    EXPECT_EQ(badKey.status, 1);
    EXPECT_EQ(badKey.errors, "hushwarden-sign: The signing key is not a P-256 private key.\n");
    EXPECT_EQ(runTool({"generate-key", notAKey}, scratch_).status, 1) << "never replaces an existing file";

    ASSERT_EQ(runTool({"generate-key", key_}, scratch_).status, 0);
    EXPECT_EQ(runTool({"sign", key_, "bad identifier", program}, scratch_).status, 1);
    EXPECT_EQ(runTool({"sign", key_, "com.example", work_.path()}, scratch_).status, 1) << "a folder";
    EXPECT_EQ(runTool({"frobnicate"}, scratch_).status, 64);
    EXPECT_EQ(runTool({}, scratch_).status, 64);
    EXPECT_EQ(testing::readFile(program), "x");
}

}  // namespace
}  // namespace hushwarden
