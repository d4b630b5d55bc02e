#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QKeySequence>
#include <QWidget>

#include "app/components/ActionButton.h"
#include "app/components/WindowSheet.h"
#include "app/variables/VariablesSheets.h"
#include "app/variables/WardenTabPresenter.h"

class QLineEdit;
class QMessageBox;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
class QLabel;

namespace hushwarden {

class VariableListModel;
class VariableTable;

// The variables page: toolbar, status banners, the open-at-login offer, the list or its
// state, the detail panel and the footer, with the page's sheets over its whole window and
// its alerts. It draws what its presenter says after every change and forwards every choice
// to it; the list follows the presenter through its item model, row by row.
class WardenTab final : public QWidget {
    Q_OBJECT

public:
    // Opens the variable editor: none to add, a record to edit. `closed` must be called
    // when the editor goes, so the page's state follows.
    using EditorOpener =
        std::function<void(QWidget* host, const std::optional<SecretMetadata>& editing, std::function<void()> closed)>;

    WardenTab(VariablesPageModel& model, UserPreferences* preferences, QWidget* parent = nullptr);
    ~WardenTab() override;

    [[nodiscard]] WardenTabPresenter& presenter() noexcept { return presenter_; }
    // Offers the folder setup of the variable under the keyboard (Ctrl+E).
    [[nodiscard]] static QKeySequence folderSetupKey();
    void setEditorOpener(EditorOpener opener) { editorOpener_ = std::move(opener); }
    // The window's add requests: opens the add sheet once and sets the flag back.
    void answerAddRequest(bool& requestsAddVariable) { presenter_.answerAddRequest(requestsAddVariable); }
    [[nodiscard]] DotEnvFolderPicker& folderPicker() noexcept { return folderPicker_; }
    // Ctrl+F: the list's search takes the keyboard, its text selected to be typed over.
    void focusSearch();
    // The command-line request sheet while one is shown.
    [[nodiscard]] ManagementMutationView* managementMutationView() const;
    // Redraws now (the page also redraws on every change by itself).
    void redraw();
    [[nodiscard]] VariableListModel& listModel() const noexcept { return *listModel_; }

signals:
    void navigate(VariablesNavigation section);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QWidget* buildToolbar();
    // The list, the toolbar and the detail panel, after a change of the list.
    void redrawList();
    void updateToolbar();
    void rebuildBanners();
    void rebuildContent();
    // Only when the shown variable changed, unless `always`.
    void rebuildDetail(bool always);
    void syncPresentations();
    // Puts the keyboard on Import .env, or holds its place there while the button waits out an
    // operation, so the import's alert hands it back there when it closes.
    void keyboardToImport();
    void showRowMenu(const QPoint& position);

    WardenTabPresenter presenter_;
    DotEnvFolderPicker folderPicker_;
    EditorOpener editorOpener_;
    bool editorOpen_ = false;

    QWidget* toolbar_ = nullptr;
    QLineEdit* search_ = nullptr;
    QToolButton* organize_ = nullptr;
    kit::StyledButton* import_ = nullptr;
    kit::StyledButton* add_ = nullptr;
    QWidget* bannerArea_ = nullptr;
    QVBoxLayout* bannerLayout_ = nullptr;
    QStackedWidget* content_ = nullptr;
    QWidget* tablePage_ = nullptr;
    VariableTable* table_ = nullptr;
    VariableListModel* listModel_ = nullptr;
    // What the detail panel shows: it is rebuilt only when this changes.
    std::optional<SecretMetadata> shownDetail_;
    // What the shown details say of its folders, so that they follow the row as they change.
    WardenTabPresenter::FolderFacts shownFolderFacts_;
    // The state the content area shows, drawn anew only when it changes, so the keyboard and a
    // selection in its text stay while something else redraws.
    // With whether its first-run button was enabled.
    std::optional<std::pair<ListContent, bool>> shownState_;
    std::optional<Uuid> scrolledTo_;
    QWidget* statePage_ = nullptr;
    QWidget* detailArea_ = nullptr;
    QWidget* footerDivider_ = nullptr;
    QLabel* footer_ = nullptr;
    QVBoxLayout* detailLayout_ = nullptr;

    // The page's sheets cover the whole window (they are children of the window, not of the
    // page) and go with the page.
    QPointer<kit::WindowSheet> reviewSheet_;
    QPointer<kit::WindowSheet> revealSheet_;
    QPointer<kit::WindowSheet> promptSheet_;
    std::optional<Uuid> promptShown_;
    QPointer<QMessageBox> deleteDialog_;
    QPointer<QMessageBox> importWaitAlert_;
    QPointer<QMessageBox> replacementAlert_;
    QPointer<QMessageBox> importErrorAlert_;
    QPointer<QMessageBox> importResultAlert_;
};

}  // namespace hushwarden
