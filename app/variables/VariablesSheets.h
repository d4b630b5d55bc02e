#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QFileDialog>
#include <QPointer>
#include <QWidget>

#include "app/folders/DotEnvImporter.h"
#include "app/modelrules/AppModelState.h"
#include "app/variables/SheetPresenters.h"
#include "app/variables/VariablesKit.h"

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

// The folder chooser of the import. One dialog at a time; a folder the importer refuses
// cannot be confirmed, and the importer's sentence is shown while the dialog stays open.
class DotEnvFolderPicker final : public QObject {
    Q_OBJECT
public:
    using Validator = std::function<void(const std::string& folderPath)>;
    explicit DotEnvFolderPicker(QObject* parent = nullptr);

    // Calls `completion` only when the user confirms a folder; does nothing while a
    // dialog is already open.
    void present(QWidget* parent, std::function<void(std::string)> completion);
    [[nodiscard]] bool isPresenting() const noexcept { return !dialog_.isNull(); }
    [[nodiscard]] QFileDialog* dialog() const { return dialog_.data(); }
    void setValidator(Validator validator) { validator_ = std::move(validator); }

private:
    QPointer<QFileDialog> dialog_;
    std::function<void(std::string)> completion_;
    Validator validator_;
};

}  // namespace hushwarden
