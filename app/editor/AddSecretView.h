#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QDBusConnection>
#include <QPointer>
#include <QWidget>

#include "app/editor/AddSecretPresenter.h"
#include "app/editor/EditorControls.h"
#include "app/editor/FolderSetupPresenter.h"
#include "app/components/OwnFolderChooser.h"
#include "platform/desktop/DesktopFolderChooser.h"

class QButtonGroup;
class QDateTimeEdit;
class QFileDialog;
class QFormLayout;
class QLabel;
class QMessageBox;
class QRadioButton;
class QStackedWidget;
class QVBoxLayout;

namespace hushwarden::kit {
class WindowSheet;
}

namespace hushwarden {

class EditorCaption;
class FolderSetupPanel;
class SecretValueField;

// The add and edit sheet: a thin view over AddSecretPresenter that turns into the
// folder-setup panel after a new folder-limited variable is saved. The host shows it as a
// sheet over its window (showAsSheet) and removes it on closeRequested().
class AddSecretView final : public QWidget {
    Q_OBJECT
public:
    AddSecretView(VariableEditorModel& model, std::optional<SecretMetadata> secret, EditorEnvironment environment,
                  QWidget* parent = nullptr);
    ~AddSecretView() override;

    [[nodiscard]] AddSecretPresenter& presenter() noexcept { return *presenter_; }
    [[nodiscard]] FolderSetupPresenter* folderSetup() noexcept { return folderSetup_.get(); }
    // False while a save, an apply or a check runs: the sheet must stay.
    [[nodiscard]] bool canClose() const;
    // The shown page's button that Return presses: Save, or the folder setup's Done or apply.
    [[nodiscard]] QAbstractButton* defaultButton() const;
    // What the shown page's Cancel does (Escape): the form closes unless a save runs; the
    // folder setup takes Not Now, or Done once it has run.
    void cancel();
    // Shows the view as a sheet over the window of `anchor`, which answers Return with the
    // shown page's default button and Escape with its Cancel.
    kit::WindowSheet* showAsSheet(QWidget& anchor);
    // The bus "Choose Folder…" asks the desktop's chooser on (the session bus unless set);
    // nothing: Qt's dialog only.
    void setDesktopBus(std::optional<QDBusConnection> bus) { desktopBus_ = std::move(bus); }

signals:
    void closeRequested();
    void defaultButtonChanged(QAbstractButton* button);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    [[nodiscard]] QWidget* buildForm();
    void restyleOptions();
    void refresh();
    void refreshRows();
    void addPathRow();
    void removePathRow(std::size_t index);
    void refreshDialogs();
    void showFolderSetup();
    void chooseFolder();
    void openFolderDialog();

    std::unique_ptr<AddSecretPresenter> presenter_;
    std::unique_ptr<FolderSetupPresenter> folderSetup_;
    QStackedWidget* stack_ = nullptr;
    FolderSetupPanel* panel_ = nullptr;

    QFormLayout* variableForm_ = nullptr;
    QWidget* guidanceRow_ = nullptr;
    EditorTextInput* name_ = nullptr;
    EditorCaption* guidance_ = nullptr;
    kit::StyledButton* useName_ = nullptr;
    EditorTextInput* note_ = nullptr;
    SecretValueField* value_ = nullptr;
    EditorCaption* valueRefusal_ = nullptr;
    EditorCaption* conflict_ = nullptr;
    QLabel* valueLabel_ = nullptr;
    QRadioButton* global_ = nullptr;
    QRadioButton* folders_ = nullptr;
    QWidget* folderColumn_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    std::vector<QWidget*> rowWidgets_;
    kit::StyledButton* addPath_ = nullptr;
    kit::StyledButton* chooseFolder_ = nullptr;
    EditorCaption* limitCaption_ = nullptr;
    EditorCaption* globalCaption_ = nullptr;
    EditorToggle* hasExpiration_ = nullptr;
    QWidget* expirationDetails_ = nullptr;
    QDateTimeEdit* expiresAt_ = nullptr;
    EditorCaption* pastWarning_ = nullptr;
    kit::StyledButton* cancel_ = nullptr;
    kit::StyledButton* save_ = nullptr;

    QPointer<QMessageBox> unusualNameDialog_;
    QPointer<QMessageBox> broadeningDialog_;
    QPointer<QMessageBox> folderAlert_;
    QPointer<QFileDialog> folderChooser_;
    QPointer<DesktopFolderChooser> folderPortal_;
    // Qt's dialog in a process of its own, where the program sets one.
    QPointer<OwnFolderChooser> ownFolderChooser_;
    std::optional<QDBusConnection> desktopBus_;
};

}  // namespace hushwarden
