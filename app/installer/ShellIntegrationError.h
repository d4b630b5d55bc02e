#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/model/DisplayedPath.h"
#include "platform/base/FixedMessageError.h"

namespace hushwarden {

// The one error of the shell integration installer: every refusal and every failure it
// detects itself. Failed system calls it merely passes on stay std::system_error.
//
// Six cases concern one folder or file of the user's home and carry its path. The path
// never enters what(), which reads the same for every path (logs and crash reports see
// no file names); the one place that shows the user which file stopped the installation
// asks for messageForDisplay(). The texts are fixed English; the window shows them in the
// user's language, each sentence being marked for translation.
class ShellIntegrationError final : public FixedMessageError {
public:
    enum class Code {
        unsafeDirectory,
        unsafeFile,
        fileChanged,
        fileChangedBeforeWrite,
        fileChangedAfterWrite,
        pathReplacedAfterWrite,
        invalidBundledSignature,
        invalidBundledResource,
        invalidApplicationVersion,
        invalidManagedInstallation,
        unmanagedSourceLine,
        rollbackFailed,
        // zsh's environment file moves its startup files elsewhere (ZDOTDIR), so the
        // startup file the installer would change is one zsh never reads.
        startupFileNotRead,
        // The same, by a line whose folder its text does not show, where zsh did not say
        // either: only a start with that ZDOTDIR settles it.
        startupFolderNotSaid,
        // A link of the user's the installer does not follow (out of the home, to another
        // link, or under one it followed already) stands where it would write.
        folderLinkNotFollowed,
        // A line sets ZDOTDIR to one folder, while zsh, asked without a terminal, ends with
        // .zshrc in another (a condition only a terminal meets, or a line undone later).
        startupFolderOnlyForTerminals,
    };

    // A case without a path. Passing a path case here is a programming error and gives
    // that case with an empty path.
    explicit ShellIntegrationError(Code code);
    // A case about one folder or file.
    ShellIntegrationError(Code code, std::string path);
    // startupFileNotRead, startupFolderNotSaid: the file and the line in it that sets ZDOTDIR.
    ShellIntegrationError(Code code, std::string path, std::size_t line);
    // startupFolderOnlyForTerminals: besides, the folder the line names and the one zsh said.
    ShellIntegrationError(Code code, std::string path, std::size_t line, std::string lineFolder, std::string zshFolder);

    [[nodiscard]] static bool carriesPath(Code code) noexcept;
    // The cases whose sentence also names a line ("%2").
    [[nodiscard]] static bool carriesLine(Code code) noexcept;

    [[nodiscard]] Code code() const noexcept { return code_; }
    // The folder or file concerned, exactly as reported; empty for the cases without one.
    [[nodiscard]] const std::string& path() const noexcept { return path_; }
    // The line of the file that sets ZDOTDIR (from 1), where the case carries one; 0 otherwise.
    [[nodiscard]] std::size_t line() const noexcept { return line_; }
    // The folder the line names ("%3") and the one zsh said ("%4"), where the case carries them.
    [[nodiscard]] const std::string& lineFolder() const noexcept { return lineFolder_; }
    [[nodiscard]] const std::string& zshFolder() const noexcept { return zshFolder_; }

    // The sentence of a path case in English, "%1" standing for the path (and "%2" for the
    // line, where the case carries one); null for the others. Translated, it is the sentence the window shows.
    [[nodiscard]] static const char* pathSentence(Code code) noexcept;
    // For a path case its sentence with the path unchanged in place of "%1"; otherwise what().
    [[nodiscard]] std::string messageWithPath() const;
    // The same sentence as the user sees it on screen: the path as displayedPath() shows it.
    [[nodiscard]] std::string messageForDisplay(std::string_view home) const;

    friend bool operator==(const ShellIntegrationError& a, const ShellIntegrationError& b) noexcept {
        return a.code_ == b.code_ && a.path_ == b.path_ && a.line_ == b.line_ && a.lineFolder_ == b.lineFolder_ &&
               a.zshFolder_ == b.zshFolder_;
    }

private:
    Code code_;
    std::string path_;
    std::size_t line_ = 0;
    std::string lineFolder_;
    std::string zshFolder_;
};

const char* sentence(ShellIntegrationError::Code code) noexcept;

}  // namespace hushwarden
