#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QDBusConnection>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "app/components/OwnFolderChooser.h"
#include "app/folders/DotEnvImporter.h"
#include "app/modelrules/AppModelState.h"
#include "app/variables/SheetPresenters.h"
#include "app/variables/VariablesKit.h"
#include "app/work/BackgroundWork.h"
#include "platform/desktop/DesktopFolderChooser.h"
#include "platform/process/WorkerProcess.h"

class QAbstractButton;
class QLineEdit;
class QPlainTextEdit;
#include <QMessageBox>

// The page's sheets as widgets. Each draws what its presenter says; none runs a modal loop.
namespace hushwarden {

class VariablesPageModel;

// The review of a planned dotenv import. Shows file and variable names, never a value.
class DotEnvImportReviewView final : public QWidget {
    Q_OBJECT
public:
    // `existing`: the list as the page has it, for the names the import would stop on.
    DotEnvImportReviewView(const DotEnvImportPlan& plan, bool isDevelopmentPreview, std::string homeDirectory,
                           const std::vector<SecretMetadata>& existing = {}, QWidget* parent = nullptr);
    [[nodiscard]] QMessageBox* finalConfirmation() const { return finalConfirmation_; }
    // The import button: Return presses it.
    [[nodiscard]] QAbstractButton* confirmButton() const noexcept { return confirmButton_; }
    // Where the keyboard starts once the review is on screen; none where the sheet's own
    // choice stands (the import button).
    [[nodiscard]] QWidget* keyboardStart() const noexcept { return keyboardStart_; }

signals:
    // The user confirmed (the final question too, for a real import).
    void importConfirmed();
    void cancelled();

private:
    void confirm();
    DotEnvImportReviewTexts texts_;
    QAbstractButton* confirmButton_ = nullptr;
    QWidget* keyboardStart_ = nullptr;
    QPointer<QMessageBox> finalConfirmation_;
};

// One revealed value. The value is shown without mouse selection, so it never reaches the
// X11 primary selection; "Copy Value" puts it on the clipboard on request only. The
// widget's copy of the text is cleared when the view closes.
class RevealedSecretValueView final : public QWidget {
    Q_OBJECT
public:
    RevealedSecretValueView(const RevealedSecretValue& revealed, std::string homeDirectory, QWidget* parent = nullptr);
    ~RevealedSecretValueView() override;
    // Empties the text box: called when the sheet closes.
    void clearValue();
    [[nodiscard]] QPlainTextEdit* valueBox() const noexcept { return valueBox_; }
    // Done: Return presses it.
    [[nodiscard]] QAbstractButton* doneButton() const noexcept { return doneButton_; }

signals:
    void doneRequested();

private:
    void copyValue();
    QPlainTextEdit* valueBox_;
    QAbstractButton* doneButton_ = nullptr;
};

// The command-line request sheet. The terminal name is inserted as plain text.
class ManagementMutationView final : public QWidget {
    Q_OBJECT
public:
    ManagementMutationView(VariablesPageModel& model, ManagementMutationPrompt prompt, std::string homeDirectory,
                           QWidget* parent = nullptr);
    ~ManagementMutationView() override;

    void cancel();
    void confirm();
    [[nodiscard]] QLineEdit* valueField() const noexcept { return valueField_; }
    [[nodiscard]] kit::StyledButton* confirmButton() const noexcept { return confirmButton_; }

private:
    void refreshConfirm();
    void clearField();
    VariablesPageModel& model_;
    ManagementMutationPresenter presenter_;
    QLineEdit* valueField_ = nullptr;
    kit::StyledButton* confirmButton_ = nullptr;
    bool answered_ = false;
};

// The folder chooser of the import. One chooser at a time: the desktop's file chooser portal
// where it answers, which lists folders in a process of its own, else Qt's own dialog, in a
// process of its own as well where the program sets one (OwnFolderChooser). A
// portal that has not answered within WardenTabPresenter::folderAnswerLimit while the window
// still has the keyboard (its chooser would have it) is said so, with Qt's dialog offered; one
// that answers with no folder it can take opens Qt's dialog with a word on why. The
// chosen folder is checked on the file pool, never on the window's thread; one that does not
// answer within WardenTabPresenter::folderAnswerLimit is named in the page's wait alert, whose
// Cancel ends the choice. A folder the importer refuses cannot be confirmed: the importer's
// sentence is shown, over Qt's dialog while it stays open for another choice.
class DotEnvFolderPicker final : public QObject {
    Q_OBJECT
public:
    using Validator = std::function<void(const std::string& folderPath)>;
    explicit DotEnvFolderPicker(QObject* parent = nullptr);
    ~DotEnvFolderPicker() override;

    // Calls `completion` only when the user chooses a folder the validator takes; does
    // nothing while a folder is being chosen or checked.
    void present(QWidget* parent, std::function<void(std::string)> completion);
    [[nodiscard]] bool isPresenting() const noexcept {
        return !chooser_.isNull() || !dialog_.isNull() || !ownChooser_.isNull() || checking_;
    }
    // Qt's dialog in this process, where no portal answered and no chooser program is set.
    [[nodiscard]] QFileDialog* dialog() const { return dialog_.data(); }
    // Qt's dialog in a process of its own, where no portal answered, while it is open.
    [[nodiscard]] OwnFolderChooser* ownChooser() const { return ownChooser_.data(); }
    // A validator set here runs on the file pool; the picker's own asks a folder worker where
    // a worker program is set (FolderWorkers), and its wait ends at the alert's Cancel.
    void setValidator(Validator validator) {
        validator_ = std::move(validator);
        ownValidator_ = false;
    }
    // The bus the portal is asked on (the session bus unless set); nothing: Qt's dialog only.
    void setDesktopBus(std::optional<QDBusConnection> bus) { bus_ = std::move(bus); }
    // How long a check runs before the wait alert names its folder
    // (WardenTabPresenter::folderAnswerLimit unless set).
    void setWaitLimit(std::chrono::milliseconds limit) { waitCheck_.setInterval(limit); }
    // The home the wait alert shortens paths against.
    void setHomeDirectory(std::string home) { home_ = std::move(home); }
    // A chosen folder is being checked.
    [[nodiscard]] bool isChecking() const noexcept { return checking_; }
    [[nodiscard]] QMessageBox* waitAlert() const { return waitAlert_.data(); }
    // The desktop's chooser has not answered: the alert that says so, while it is up.
    [[nodiscard]] QMessageBox* portalWaitAlert() const { return portalAlert_.data(); }

    // Checks `folder` on the file pool, then completes with it or shows the refusal. Qt's
    // dialog calls it for Choose.
    void check(std::string folder);

private:
    struct Refusal {
        bool refused = false;
        std::string fixedSentence;  // the importer's own; empty: the picker's generic one
    };
    void openDialog();
    void openDialogHere();
    void openOwnChooser();
    // Qt's dialog where the portal answered with no folder it can take, and why.
    void openDialogAfterPortal();
    void showPortalWait();
    void endPortal();
    void checked(std::uint64_t generation, const std::string& folder, const Refusal& refusal);
    void showWait();
    void cancelCheck();
    void stopChecking();
    void end(std::optional<std::string> folder);

    QPointer<QWidget> parent_;
    QPointer<DesktopFolderChooser> chooser_;
    QPointer<QFileDialog> dialog_;
    QPointer<OwnFolderChooser> ownChooser_;
    std::function<void(std::string)> completion_;
    Validator validator_;
    bool ownValidator_ = true;
    // Ends the wait of the check running now, in its worker.
    std::shared_ptr<Cancellation> checkCancel_;
    std::optional<QDBusConnection> bus_;
    std::string home_;
    std::uint64_t generation_ = 0;
    bool checking_ = false;
    std::string checkingFolder_;
    std::optional<std::string> accepted_;  // Qt's dialog's folder, once checked
    QTimer waitCheck_;
    QPointer<QMessageBox> waitAlert_;
    // The last refusal shown, while it is up.
    QPointer<QMessageBox> refusalAlert_;
    QTimer portalWait_;
    bool portalWaitDue_ = false;
    QPointer<QMessageBox> portalAlert_;
    BackgroundWork background_;  // last: closed first, so a late check finds no half-gone picker
};

}  // namespace hushwarden
