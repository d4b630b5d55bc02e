// The cost of one full shell-release authorization on a real process tree (a team-signed
// terminal, the system's zsh, the signed helper): the helper's code identity, then the
// ancestry with the code identity of every ancestor. With a warm verification cache no
// program is hashed; with a cold one the helper and the terminal are hashed every time.
// A release's second look in the same request takes up the code identities of its first.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "core/authorization/ApplicationSigningPolicy.h"
#include "core/authorization/CanonicalTerminalCodeRequirement.h"
#include "core/authorization/testing/ProcessTree.h"

namespace hushwarden {
namespace {

// Sets up one live process tree and keeps it for all runs: a helper, a terminal and an application
// are installed from the same probe program and signed with one team key, and the helper connects
// to the listener from a shell under that terminal. Each authorization then examines this same
// connected helper.
class BenchWorld {
public:
    BenchWorld() {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/hushwarden-bench-XXXXXX";
        // mkdtemp writes the final name into the pattern itself, so the pattern is the directory's
        // path afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        directory_ = pattern;
        const std::string probe = testing::probeProgramPath();
        helperPath_ = directory_ + "/hush-warden-shell-helper";
        const std::string terminal = directory_ + "/test-terminal";
        testing::installProgram(probe, helperPath_, std::string(ApplicationSigningPolicy::shellHelperIdentifier), &team_);
        testing::installProgram(probe, terminal, "org.hushwarden.test-terminal", &team_);
        testing::installProgram(probe, directory_ + "/Hushwarden", "com.hushwarden.app", &team_);
        anchors_ = testing::anchorsOf({&team_});
        // Read once with no cache, as the fixed application identity that later authorizations are
        // given.
        application_ = *CodeSignatureVerifier(anchors_, nullptr).identity(directory_ + "/Hushwarden");
        const auto text = CanonicalTerminalCodeRequirement::requirementText(
            "org.hushwarden.test-terminal", teamIdentifierOf(team_.publicKey()), ApprovedTerminalSignerKind::developer);
        approved_ = {RequirementData(text->begin(), text->end())};

        // The cache keeps only files that have not changed for a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        // Has to exist before the session, whose shell line connects to its path.
        listener_ = std::make_unique<testing::AgentListener>(directory_ + "/agent.sock");
        testing::ShellSessionOptions options;
        options.terminalPrefix = {terminal, "terminal", "/usr/bin/zsh", "-c"};
        // The trailing `true` keeps the helper from being the last command. zsh may replace itself
        // with the last command of a -c line, and the shell would then be missing from the
        // helper's ancestry.
        options.shellLine = testing::shellQuoted(helperPath_) + " connect " + testing::shellQuoted(listener_->path()) + "; true";
        options.workingDirectory = directory_;
        options.home = directory_;
        session_ = std::make_unique<testing::ShellSession>(*listener_, options);
        struct stat status{};
        // Used for the byte counter alone, so a failed stat gives zero there and doesn't stop the
        // run.
        helperBytes_ = ::stat(helperPath_.c_str(), &status) == 0 ? status.st_size : 0;
    }
    ~BenchWorld() {
        // Taken down in reverse: the session was built on the listener, and the directory holding
        // the socket and programs goes last.
        session_.reset();
        listener_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    [[nodiscard]] bool ready() const { return session_ && session_->connected(); }

    [[nodiscard]] testing::ReleaseAuthorization authorize(const CodeSignatureVerifier& verifier,
                                                          std::shared_ptr<JudgedRunningCode> judged = nullptr) const {
        // Passes on the caller's `judged` object; null, the default, means no findings are shared
        // between calls.
        return testing::authorizeShellRelease(verifier, application_, policy_, session_->helper(), ::geteuid(), helperPath_,
                                              approved_, std::move(judged));
    }

    [[nodiscard]] const TrustAnchors& anchors() const { return anchors_; }
    [[nodiscard]] std::int64_t helperBytes() const { return helperBytes_; }

private:
    std::string directory_;
    std::string helperPath_;
    const P256PrivateKey team_ = P256PrivateKey::generate();
    TrustAnchors anchors_;
    CodeSignatureIdentity application_;
    std::set<RequirementData> approved_;
    const ShellAuthorizationPolicy policy_;
    std::unique_ptr<testing::AgentListener> listener_;
    std::unique_ptr<testing::ShellSession> session_;
    std::int64_t helperBytes_ = 0;
};

// Built on the first call, which comes before the timing loop, so the signing and the pause of
// over a second aren't measured.
BenchWorld& world() {
    static BenchWorld instance;
    return instance;
}

enum class Look { warmCache, coldCache, secondInRequest };

void runAuthorization(benchmark::State& state, Look look) {
    // The second look counts as warm too: it differs from the plain warm run just by the shared
    // `judged` object, so the gap between those two results is what taking up the first look
    // saves.
    const bool warm = look != Look::coldCache;
    BenchWorld& w = world();
    if (!w.ready()) {
        state.SkipWithError("the helper did not connect");
        return;
    }
    // Filled by one untimed authorization before the loop, so that the first measured pass already
    // finds its entries.
    const auto warmCache = std::make_shared<VerificationCache>();
    const CodeSignatureVerifier warmVerifier(w.anchors(), warmCache);
    // A release's second look takes up what its first look established.
    const auto judged = look == Look::secondInRequest ? std::make_shared<JudgedRunningCode>() : nullptr;
    (void)w.authorize(warmVerifier, judged);
    for (auto _ : state) {
        // The cold case gets an empty cache on each pass; one kept across passes would be warm
        // from the second on.
        const CodeSignatureVerifier verifier =
            warm ? warmVerifier : CodeSignatureVerifier(w.anchors(), std::make_shared<VerificationCache>());
        const testing::ReleaseAuthorization result = w.authorize(verifier, judged);
        // A refusal may end early and would look like a fast run, so it stops the benchmark with
        // an error.
        if (!result.helperIdentityMatches || !result.outcome.isAuthorized()) {
            state.SkipWithError("the authorization was refused");
            return;
        }
        benchmark::DoNotOptimize(result.outcome.context().processInstances.data());
    }
    // Worked out, not measured: zero when warm, otherwise twice the helper's size, for the helper
    // and the terminal made from the same probe. A helper of 1,000,000 bytes gives 2,000,000.
    state.counters["programBytesHashedPerRun"] = static_cast<double>(warm ? 0 : 2 * w.helperBytes());
}

void BM_FullAuthorizationWarmCache(benchmark::State& state) { runAuthorization(state, Look::warmCache); }
void BM_FullAuthorizationColdCache(benchmark::State& state) { runAuthorization(state, Look::coldCache); }
void BM_SecondAuthorizationInARequest(benchmark::State& state) { runAuthorization(state, Look::secondInRequest); }

BENCHMARK(BM_FullAuthorizationWarmCache)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullAuthorizationColdCache)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SecondAuthorizationInARequest)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace hushwarden
