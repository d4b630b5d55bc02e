#include "core/model/DataFolderText.h"

#include <algorithm>
#include <sys/stat.h>

#include "core/model/HomePath.h"
#include "core/model/ShellWord.h"
#include "platform/devicekeys/WrappedDeviceKeyBackend.h"
#include "platform/keychain/FileItemStore.h"

namespace hushwarden {

namespace {

// The Keychain's folder of one service: its name in lower-case hex.
bool isServiceFolder(std::string_view name) {
    return !name.empty() && name.size() % 2 == 0 &&
           std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Named before they are translated: lupdate reads a call of translate() as Qt's own. Said
// of what the bits allow: a folder's entries are added, removed or renamed only by one who
// may both write and search it, so write alone is said as what it waits for.
const char* whatOthersMayDo(mode_t mode) {
    const bool groupChanges = (mode & S_IWGRP) != 0 && (mode & S_IXGRP) != 0;
    const bool othersChange = (mode & S_IWOTH) != 0 && (mode & S_IXOTH) != 0;
    if (groupChanges || othersChange) {
        //: Ends "other accounts can …" about one of Hushwarden's data folders whose mode gives them write.
        return translatable("AppModel", "add, remove or rename what is in it");
    }
    if ((mode & (S_IRGRP | S_IROTH)) != 0) {
        //: Ends "other accounts can …" about one of Hushwarden's data folders whose mode gives them read.
        return translatable("AppModel", "list what is in it");
    }
    if ((mode & (S_IXGRP | S_IXOTH)) != 0) {
        //: Ends "other accounts can …" about one of Hushwarden's data folders whose mode gives them only search.
        return translatable("AppModel", "open what is in it by name");
    }
    //: Ends "other accounts can …" about one of Hushwarden's data folders whose mode gives them write but not search (0720).
    return translatable("AppModel", "change what is in it once they may also search it");
}

}  // namespace

std::vector<FolderPermissions::OpenFolder> DataFolderText::openFolders(const std::string& supportRoot) {
    const std::string application(HushwardenPaths::applicationSupportName);
    const std::string audit = application + "/" + std::string(HushwardenPaths::auditDirectoryName);
    const std::string installation = application + "/" + std::string(HushwardenPaths::installationDirectoryName);
    const FolderPermissions::Read read[] = {
        {""},
        {application},
        {audit},
        {installation},
        {FileItemStore::folderName, isServiceFolder},
        {WrappedDeviceKeyBackend::folderName},
    };
    return FolderPermissions::foldersOpenToOthers(supportRoot, read);
}

std::vector<DataFolderText::ShownFolder> DataFolderText::shown(const std::vector<FolderPermissions::OpenFolder>& folders,
                                                               std::string_view homeDirectory) {
    std::vector<ShownFolder> out;
    for (const FolderPermissions::OpenFolder& folder : folders) {
        out.push_back({HomePath::abbreviated(folder.path, homeDirectory), folder.mode});
    }
    return out;
}

std::string DataFolderText::openToOthers(std::span<const ShownFolder> folders, Translator translate, Then then) {
    std::string command = "chmod 700";
    for (const ShownFolder& folder : folders) command += " " + shellWord(folder.shown);
    const bool restart = then == Then::restart;
    if (folders.size() == 1) {
        //: Sentence: %1 is one of Hushwarden's data folders, %2 what other accounts can do in it, %3 the shell command that puts it right.
        const char* const running = translatable("AppModel",
                                                 "The permissions of Hushwarden's data folder %1 are unsafe: other "
                                                 "accounts can %2, so Hushwarden does not use it. Run %3, then quit "
                                                 "and open Hushwarden again.");
        //: Sentence, Hushwarden not started: %1 is one of Hushwarden's data folders, %2 what other accounts can do in it, %3 the shell command that puts it right.
        const char* const stopped = translatable("AppModel",
                                                 "The permissions of Hushwarden's data folder %1 are unsafe: other "
                                                 "accounts can %2. Run %3, then open Hushwarden again.");
        return filled(translate(restart ? running : stopped),
                      {shellWord(folders.front().shown), translate(whatOthersMayDo(folders.front().mode)), command});
    }
    //: One of several data folders: %1 is the folder, %2 what other accounts can do in it.
    const char* const each = translatable("AppModel", "%1 (other accounts can %2)");
    //: Joins two of several data folders named one after the other.
    const char* const separator = translatable("AppModel", "; ");
    std::string list;
    for (const ShownFolder& folder : folders) {
        if (!list.empty()) list += translate(separator);
        list += filled(translate(each), {shellWord(folder.shown), translate(whatOthersMayDo(folder.mode))});
    }
    //: Sentence: %1 names Hushwarden's data folders and what other accounts can do in each, %2 the shell command that puts them right.
    const char* const running = translatable("AppModel",
                                             "The permissions of Hushwarden's data folders are unsafe, so Hushwarden "
                                             "does not use them: %1. Run %2, then quit and open Hushwarden again.");
    //: Sentence, Hushwarden not started: %1 names Hushwarden's data folders and what other accounts can do in each, %2 the shell command that puts them right.
    const char* const stopped = translatable("AppModel",
                                             "The permissions of Hushwarden's data folders are unsafe: %1. Run %2, "
                                             "then open Hushwarden again.");
    return filled(translate(restart ? running : stopped), {list, command});
}

std::string DataFolderText::privateSinceStart(Translator translate) {
    //: Sentence: Hushwarden's data folders were open to other accounts when it read them and are private now.
    return translate(translatable("AppModel",
                                  "The permissions of Hushwarden's data folders are safe now, but Hushwarden reads "
                                  "them again only when it starts: quit and open Hushwarden again."));
}

std::string DataFolderText::notOfThisAccount(std::string_view shown, Translator translate) {
    //: Sentence: %1 is one of Hushwarden's data folders, owned by another account, a link or not a folder.
    return filled(translate(translatable("AppModel",
                                         "%1 is not a private folder of your account, so Hushwarden does not use it. "
                                         "Move it away so that Hushwarden can make its own, then quit and open "
                                         "Hushwarden again.")),
                  {shellWord(std::string(shown))});
}

}  // namespace hushwarden
