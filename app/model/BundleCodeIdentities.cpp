/*
 * Finds the bundle around the running program and collects the code identities of the application,
 * its helper and its tool, either directly or ahead of time on a separate thread. The read-ahead
 * passes its result through a future that the first take() uses up; later calls run the read again
 * on the caller's thread.
 */
#include "app/model/BundleCodeIdentities.h"

#include <climits>
#include <filesystem>
#include <unistd.h>

#include "core/authorization/ApplicationSigningPolicy.h"

namespace hushwarden {

std::optional<std::string> BundleCodeIdentities::runningBundlePath() {
    char buffer[PATH_MAX];
    // readlink adds no terminating zero, so the path is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return std::nullopt;
    const std::filesystem::path program(std::string(buffer, static_cast<std::size_t>(length)));
    const auto bin = program.parent_path();
    const auto contents = bin.parent_path();
    // For example, /opt/Hushwarden.app/Contents/bin/Hushwarden gives /opt/Hushwarden.app; a
    // different folder name at either level gives nothing.
    if (bin.filename() != "bin" || contents.filename() != "Contents") return std::nullopt;
    const auto bundle = contents.parent_path();
    if (bundle.extension() != ".app") return std::nullopt;
    return bundle.string();
}

ApplicationCodeIdentities BundleCodeIdentities::read(const CodeSignatureVerifier& verifier) {
    const auto bundle = runningBundlePath();
    if (!bundle) return {};
    return readFor(verifier, *bundle, static_cast<std::int32_t>(::getpid()));
}

ApplicationCodeIdentities BundleCodeIdentities::readFor(const CodeSignatureVerifier& verifier,
                                                        const std::string& bundle, std::int32_t pid) {
    ApplicationCodeIdentities identities;
    identities.hasSealedManifest = ApplicationSigningPolicy::hasSafeBundleManifestFile(bundle);
    identities.application = verifier.runningIdentityRequiringSealedManifest(pid, bundle);
    identities.shellHelper = verifier.identity(bundle + "/" + shellHelperRelativePath);
    identities.command = verifier.identity(bundle + "/" + commandRelativePath);
    return identities;
}

BundleCodeIdentitiesReadAhead::BundleCodeIdentitiesReadAhead(Read read) : read_(std::move(read)) {
    // The task gets a copy of read_, which keeps the original usable for later take() calls.
    std::packaged_task<ApplicationCodeIdentities()> task(read_);
    ahead_ = task.get_future();
    thread_ = std::thread(std::move(task));
}

BundleCodeIdentitiesReadAhead::~BundleCodeIdentitiesReadAhead() {
    // Destroying a std::thread that is still joinable ends the program. After a completed first
    // take() there is nothing left to join.
    if (thread_.joinable()) thread_.join();
}

ApplicationCodeIdentities BundleCodeIdentitiesReadAhead::take() {
    // get() leaves the future invalid, which is how later calls are recognised. If the read threw,
    // get() rethrows here and the destructor does the join.
    if (!ahead_.valid()) return read_();
    ApplicationCodeIdentities identities = ahead_.get();
    thread_.join();
    return identities;
}

}  // namespace hushwarden
