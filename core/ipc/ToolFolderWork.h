#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/VariableRecords.h"
#include "platform/base/SecretBytes.h"

namespace hushwarden {

// The looks of `hush-warden add NAME --folder DIR` into the folders given, as requests to the
// tool's folder worker (FolderWorker), so that a share that stopped answering holds that
// process and never the terminal: each typed folder resolved before the application is asked,
// and, once it has stored the variable, whether each folder's .env.warden lists the name.
// Names and paths only: nothing here is a secret.
class ToolFolderWork final {
public:
    ToolFolderWork() = delete;

    enum class Kind : std::uint8_t { resolveFolder = 48, selectorLists = 49 };

    // What one typed folder is: the folder found there, or none; and whether the path leads
    // into what each process sees of itself (/proc, /dev/fd), which has its own sentence.
    struct Resolved {
        std::optional<ScopedDirectory> folder;
        bool processOwnView = false;
        friend bool operator==(const Resolved&, const Resolved&) = default;
    };
    [[nodiscard]] static std::vector<unsigned char> resolveRequest(std::string_view typed,
                                                                   std::string_view homeDirectory);
    // Nothing for bytes that are no such answer.
    [[nodiscard]] static std::optional<Resolved> readResolveAnswer(std::span<const unsigned char> bytes);

    // Whether the .env.warden of the folder chosen (still that folder at that path) lists
    // `name`, as the shell's helper reads it (SelectorFile::folderLists).
    [[nodiscard]] static std::vector<unsigned char> listsRequest(std::string_view name, const ScopedDirectory& folder);
    enum class Listing : std::uint8_t {
        // The path no longer leads to that folder, or its .env.warden could not be read.
        unknown,
        lists,
        lacks,
    };
    // The answer; nothing for bytes that are no such answer.
    [[nodiscard]] static std::optional<Listing> readListsAnswer(std::span<const unsigned char> bytes);

    // The worker's answer to one of these requests; nothing for bytes that are none.
    [[nodiscard]] static std::optional<SecretBytes> answer(std::span<const unsigned char> request);

    // Whether a typed folder leads into what each process sees of itself, by its text or by
    // where its links lead.
    [[nodiscard]] static bool leadsIntoProcessOwnView(std::string_view typed, std::string_view homeDirectory);
};

}  // namespace hushwarden
