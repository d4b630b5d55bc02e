#include "app/components/OwnFolderDialog.h"

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QAbstractItemView>
#include <QCompleter>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QStringListModel>

#include "core/model/DisplayedPath.h"

namespace hushwarden {

namespace {

// The names of the folders in `folder`, from its entries alone: no look at each entry, which
// would reach into a share mounted there. Hidden ones are left out, as the dialog's list does.
std::vector<std::string> folderNames(const std::string& folder) {
    std::vector<std::string> names;
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return names;
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        if (entry->d_type != DT_DIR && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

// The folder a typed path is completed in, and how the names in it are offered: after what was
// typed up to the last slash, so that the completion reads as the person wrote it.
struct TypedFolder {
    QString written;
    QString folder;
    bool operator==(const TypedFolder&) const = default;
};

// `~` alone asks for the home as `~/` does. A relative path is read lexically from the shown
// folder, `..` included, as the choice reads it; an absolute one is listed as typed, as it
// always was.
std::optional<TypedFolder> typedFolder(const QString& typed, const QString& shown, const QString& home) {
    if (typed.isEmpty()) return std::nullopt;
    if (typed == QLatin1String("~")) return TypedFolder{QStringLiteral("~/"), home};
    const QString written = typed.left(typed.lastIndexOf(QLatin1Char('/')) + 1);
    if (typed.startsWith(QLatin1Char('/'))) return TypedFolder{written, written};
    if (typed.startsWith(QLatin1String("~/"))) return TypedFolder{written, QDir::cleanPath(home + written.mid(1))};
    // Another account's home: Qt's dialog reads `~name` as that, and no completion offers it.
    if (typed.startsWith(QLatin1Char('~'))) return std::nullopt;
    return TypedFolder{written, QDir::cleanPath(shown + QLatin1Char('/') + written)};
}

// The folder a typed path names, read as its completion reads it; none where Qt's own reading
// is kept: another account's home, `..` (which Qt takes as a step up to the parent folder, not
// a choice) and a quoted list of names, which Qt writes for a selection.
std::optional<QString> typedChoice(const QString& typed, const QString& shown, const QString& home) {
    if (typed.isEmpty() || typed == QLatin1String("..") || typed.contains(QLatin1Char('"'))) return std::nullopt;
    if (typed.startsWith(QLatin1Char('/'))) return QDir::cleanPath(typed);
    if (typed == QLatin1String("~")) return home;
    if (typed.startsWith(QLatin1String("~/"))) return QDir::cleanPath(home + typed.mid(1));
    if (typed.startsWith(QLatin1Char('~'))) return std::nullopt;
    return QDir::cleanPath(shown + QLatin1Char('/') + typed);
}

// Completion of a typed path, in place of Qt's, which asks the dialog's file list and so
// waits with it behind a share that stopped answering.
class FolderNameCompleter final : public QCompleter {
public:
    FolderNameCompleter(QLineEdit& edit, std::function<QString()> shownFolder)
        : QCompleter(&edit), edit_(&edit), shownFolder_(std::move(shownFolder)) {
        setModel(&names_);
        setCompletionMode(QCompleter::PopupCompletion);
        setCaseSensitivity(Qt::CaseSensitive);
        edit.setCompleter(this);
        connect(&edit, &QLineEdit::textEdited, this, &FolderNameCompleter::follow);
    }

private:
    [[nodiscard]] std::optional<TypedFolder> placeOf(const QString& text) const {
        return typedFolder(text, shownFolder_(), QDir::homePath());
    }

    void follow(const QString& text) {
        const std::optional<TypedFolder> place = placeOf(text);
        if (!place || place == listed_) return;
        listed_ = place;
        names_.setStringList({});
        const std::uint64_t generation = ++generation_;
        QPointer<FolderNameCompleter> self(this);
        std::thread([self, generation, at = *place, path = QFile::encodeName(place->folder).toStdString()] {
            std::vector<std::string> found = folderNames(path);
            QMetaObject::invokeMethod(qApp, [self, generation, at, found = std::move(found)] {
                if (!self || self->generation_ != generation) return;
                self->show(at, found);
            });
        }).detach();
    }

    void show(const TypedFolder& place, const std::vector<std::string>& found) {
        QStringList paths;
        for (const std::string& name : found) {
            paths.push_back(place.written + QFile::decodeName(QByteArray::fromStdString(name)));
        }
        names_.setStringList(paths);
        // Offered at once for what is typed by now, as Qt's completion offers it, once a name is
        // begun or the home asked for (`~` alone or `~/`): not for another bare folder just typed.
        const QString typed = edit_ ? edit_->text() : QString();
        const bool bareFolder = typed == place.written && typed != QLatin1String("~/");
        if (!edit_ || !edit_->hasFocus() || bareFolder || placeOf(typed) != place) return;
        setCompletionPrefix(typed);
        if (completionCount() > 0) complete();
    }

    QPointer<QLineEdit> edit_;
    std::function<QString()> shownFolder_;
    QStringListModel names_;
    std::optional<TypedFolder> listed_;
    std::uint64_t generation_ = 0;
};

}  // namespace

void OwnFolderDialog::completeTypedFolders(QLineEdit& edit, std::function<QString()> shownFolder) {
    new FolderNameCompleter(edit, std::move(shownFolder));
}

bool OwnFolderDialog::stopQtsSelectionByTypedPath(QFileDialog& dialog, QLineEdit& edit) {
    // By name: the slot is private to Qt's dialog, and a Qt that names it otherwise or connects
    // it another way keeps it. Said, since the fault it brings back shows only on a busy machine.
    if (QObject::disconnect(&edit, SIGNAL(textChanged(QString)), &dialog, SLOT(_q_autoCompleteFileName(QString)))) {
        return true;
    }
    qWarning("Hushwarden's folder dialog could not stop Qt's dialog selecting the folders a typed path names "
             "(QFileDialog's _q_autoCompleteFileName is not connected as Qt 6.4 connects it): a path typed while "
             "the dialog lost the keyboard may be read as the folders selected in its list.");
    return false;
}

OwnFolderDialog::OwnFolderDialog(const QString& title, const QString& acceptLabel, const QString& startFolder)
    : QFileDialog(nullptr, title) {
    setLabelText(QFileDialog::Accept, acceptLabel);
    setFileMode(QFileDialog::Directory);
    setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks | QFileDialog::DontUseNativeDialog);
    setDirectory(startFolder);
    if (auto* edit = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
        completeTypedFolders(*edit, [this] { return directory().absolutePath(); });
        // Qt's dialog selects in its list the folder each typed prefix names, lets go of the one
        // selected before only while the field has the keyboard, and writes the names selected,
        // quoted, over the field whenever the selection changes while it has not. The field loses
        // the keyboard each time the completion list goes: the list's grab let go deactivates the
        // window until the display's focus event brings it back, and the keys typed meanwhile
        // still reach the field. A busy machine brings it back late, and a path typed whole,
        // ".../share/half/", became `"share" "half"/`, which chooses no folder. What is typed is
        // read by accept() alone.
        (void)stopQtsSelectionByTypedPath(*this, *edit);
        // A folder picked in the list and then typed over: what is typed is the choice.
        if (auto* list = findChild<QAbstractItemView*>(QStringLiteral("listView"))) {
            connect(edit, &QLineEdit::textEdited, list, [list] {
                if (list->selectionModel() != nullptr) list->selectionModel()->clearSelection();
            });
        }
    }
}

QString OwnFolderDialog::chosenFolder() const {
    if (result() != QDialog::Accepted) return {};
    if (!chosen_.isEmpty()) return chosen_;
    const QStringList chosen = selectedFiles();
    return chosen.size() == 1 ? chosen.front() : QString();
}

void OwnFolderDialog::accept() {
    const auto* edit = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    const std::optional<QString> folder =
        edit ? typedChoice(edit->text(), directory().absolutePath(), QDir::homePath()) : std::nullopt;
    if (!folder) {
        // Qt's reading of several folders ends the dialog with none chosen, as a cancel would.
        if (selectedFiles().size() != 1) {
            auto* box =
                new QMessageBox(QMessageBox::Warning, windowTitle(), tr("Choose one folder."), QMessageBox::Ok, this);
            box->setObjectName(QStringLiteral("hushwarden.folder-chooser.not-one"));
            box->setTextFormat(Qt::PlainText);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->open();
            return;
        }
        QFileDialog::accept();
        return;
    }
    // Not through Qt's accept, which reads the typed path its own way: `~/x` as a name in the
    // shown folder where that folder holds a `~`, and `../x` as two folders, the one it selected
    // for the `..` typed on the way among them, which hands back no single folder at all.
    if (!QFileInfo(*folder).isDir()) {
        const std::string path = QFile::encodeName(*folder).toStdString();
        const std::string home = QFile::encodeName(QDir::homePath()).toStdString();
        auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(),
                                    tr("There is no folder %1.").arg(QString::fromStdString(displayedPath(path, home))),
                                    QMessageBox::Ok, this);
        box->setObjectName(QStringLiteral("hushwarden.folder-chooser.no-folder"));
        box->setTextFormat(Qt::PlainText);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        return;
    }
    chosen_ = *folder;
    QDialog::accept();
}

}  // namespace hushwarden
