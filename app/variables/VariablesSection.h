#pragma once

#include <functional>
#include <memory>

#include <QWidget>

#include "app/components/WindowSheet.h"
#include "app/editor/FolderSetupPresenter.h"
#include "app/variables/WardenTab.h"

namespace hushwarden {

class AppModel;
class AppModelVariableEditorModel;
class AppModelVariablesPageModel;
class FolderSetupPanel;
class UserPreferences;

// The Variables section of the management window over the real application model: the
// page, its adapter, and the variable editor, a sheet over the whole window. The window
// keeps the section for its own life; the sheets are window-modal, so nothing behind them
// (the section tabs included) can throw a half-typed variable away.
class VariablesSection final : public QWidget {
    Q_OBJECT

public:
    // `requestsAddVariable` is the window's flag: an add request opens the editor once.
    VariablesSection(AppModel& model, UserPreferences* preferences, bool& requestsAddVariable,
                     std::function<void(VariablesNavigation)> navigate, QWidget* parent = nullptr);
    ~VariablesSection() override;

    [[nodiscard]] WardenTab& page() const noexcept { return *page_; }
    // A later add request of the window: opens the editor once and sets the flag back.
    void answerAddRequest(bool& requestsAddVariable);
    [[nodiscard]] VariablesPageModel& pageModel() const noexcept;
    // The open editor, if any.
    [[nodiscard]] QWidget* editor() const;
    // The folder setup offered after a folder-limited add from the command line, if shown.
    [[nodiscard]] FolderSetupPanel* folderSetup() const;
    [[nodiscard]] const FolderSetupOffers& folderSetupOffers() const noexcept { return *folderSetupOffers_; }

private:
    void openEditor(QWidget* host, const std::optional<SecretMetadata>& editing, std::function<void()> closed);
    void expectFolderSetup();
    void takeFolderSetupOffer();
    void showFolderSetup(std::string name, std::vector<SelectorAssistanceItem> items);
    void closeFolderSetup();

    std::unique_ptr<AppModelVariablesPageModel> pageModel_;
    std::unique_ptr<AppModelVariableEditorModel> editorModel_;
    AppModel& model_;
    WardenTab* page_ = nullptr;
    QPointer<kit::WindowSheet> editorSheet_;
    QPointer<kit::WindowSheet> folderSetupSheet_;
    std::unique_ptr<FolderSetupOffers> folderSetupOffers_;
};

}  // namespace hushwarden
