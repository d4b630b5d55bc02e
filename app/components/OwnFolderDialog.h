#pragma once

#include <functional>

#include <QFileDialog>
#include <QString>

class QLineEdit;

namespace hushwarden {

// Qt's folder dialog as the copy OwnFolderChooser starts shows it. A path typed into its name
// field is completed from `/`, from the home (`~` alone and `~/`) and from the folder the dialog
// shows (any other path but `~name`, another account's home, which Qt reads as such), and the
// folder chosen is the one that reading names: what the completion offered is what is handed
// back, whatever the dialog's list shows selected. Qt's own completion asks the dialog's file
// list, whose thread waits behind a share that stopped answering. A choice Qt reads as several
// folders is refused in place, never handed back as none.
class OwnFolderDialog final : public QFileDialog {
    Q_OBJECT

public:
    OwnFolderDialog(const QString& title, const QString& acceptLabel, const QString& startFolder);

    // The folder chosen, absolute; empty until the dialog is accepted.
    [[nodiscard]] QString chosenFolder() const;

    // Completes folder paths typed into `edit`, a relative one from `shownFolder()`. The folder
    // typed so far is listed on a thread of its own, which one inside a share that stopped
    // answering holds without holding the window, by its entries alone: a look into each would
    // reach into a share mounted among them.
    static void completeTypedFolders(QLineEdit& edit, std::function<QString()> shownFolder);

    void accept() override;

    // Stops Qt's dialog selecting in its list what a path typed into `edit`, its name field,
    // names (the dialog then writes the names selected over the field); false, said in the
    // log, where this Qt has no such connection to stop.
    static bool stopQtsSelectionByTypedPath(QFileDialog& dialog, QLineEdit& edit);

private:
    QString chosen_;
};

}  // namespace hushwarden
