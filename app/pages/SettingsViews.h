#pragma once

#include <functional>

#include <QPointer>
#include <QWidget>

#include "app/components/SelectableText.h"
#include "app/pages/PageModels.h"
#include "app/pages/SettingsPresentation.h"
#include "app/pages/PageWidgets.h"
#include "app/services/AppAppearance.h"

class QMessageBox;
class QAbstractButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace hushwarden {

class PageSegmentedControl;
class PlainLabel;

// Chooses the application's appearance and applies it at once, also when the option
// tapped is the one selected.
class AppearanceControl : public QWidget {
public:
    AppearanceControl(AppearancePreferences& preferences, std::function<void(AppAppearance)> apply,
                      QWidget* parent = nullptr);
    [[nodiscard]] AppAppearance selection() const;
    [[nodiscard]] PageSegmentedControl* control() const noexcept { return control_; }

private:
    void refresh();
    AppearancePreferences& preferences_;
    std::function<void(AppAppearance)> apply_;
    PageSegmentedControl* control_;
};

// Shows the level in force and reports the level tapped; never moves its own highlight.
class ProtectionLevelControl : public QWidget {
public:
    ProtectionLevelControl(std::function<void(SecretReleaseProtectionLevel)> onSelect, QWidget* parent = nullptr);
    void setState(SecretReleaseProtectionLevel selection, std::array<bool, 2> isEnabled);
    [[nodiscard]] PageSegmentedControl* control() const noexcept { return control_; }

private:
    PageSegmentedControl* control_;
};

// The settings page: appearance, release protection, startup and the zsh integration.
class SettingsTab : public QWidget {
public:
    SettingsTab(SettingsPageModel& model, AppearancePreferences& preferences, bool tracksSettingsWindow,
                std::function<void(AppAppearance)> applyAppearance, QWidget* parent = nullptr);
    ~SettingsTab() override;

    // Brings the Shell Integration section into view with the keyboard on its install button
    // (the tray's zsh set-up), now or, for a page not yet on screen, once it is shown.
    void showShellIntegration();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void revealShellIntegration();
    void rebuild();
    void chooseAccent();
    void showErrorAlert();

    SettingsPageModel& model_;
    SettingsPagePresenter presenter_;

    QScrollArea* scroll_ = nullptr;
    QWidget* shellSection_ = nullptr;
    bool revealsShellIntegration_ = false;

    AppearanceControl* appearance_ = nullptr;
    QAbstractButton* accentWell_ = nullptr;
    ProtectionLevelControl* level_ = nullptr;
    PlainLabel* levelSummary_ = nullptr;
    PlainLabel* compatibility_ = nullptr;
    QWidget* deviceKeyRow_ = nullptr;
    PlainLabel* deviceKey_ = nullptr;
    PlainLabel* deviceKeyHint_ = nullptr;
    PageSwitch* openAtLogin_ = nullptr;
    QWidget* statusRow_ = nullptr;
    PlainLabel* statusValue_ = nullptr;
    QWidget* relocationRow_ = nullptr;
    kit::StyledButton* relocationButton_ = nullptr;
    QWidget* relocationProgress_ = nullptr;
    PlainLabel* relocationError_ = nullptr;
    QWidget* approvalRows_ = nullptr;
    QWidget* loginErrorRows_ = nullptr;
    PlainLabel* loginError_ = nullptr;
    PlainLabel* zshrcPath_ = nullptr;
    PlainLabel* installed_ = nullptr;
    kit::SelectableText* openDataFolder_ = nullptr;
    kit::StyledButton* install_ = nullptr;
    QPointer<QMessageBox> errorAlert_;
};

}  // namespace hushwarden
