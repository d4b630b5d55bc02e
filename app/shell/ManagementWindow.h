#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include "app/components/KitEnvironment.h"
#include "app/shell/ShellPresenters.h"

class QButtonGroup;
class QLabel;
#include <QMessageBox>
class QStackedWidget;
class QWindow;

class QShortcut;

namespace hushwarden {

namespace kit {
class NavigationTabBar;
class NavigationTabButton;
}  // namespace kit

class ShellModel;

// The strip over the window's page: the kit's glass tabs, one per section, whose selected
// pill glides to a clicked tab; a stretch; and the protection status as a one-line caption.
// It owns no selection: it shows the window's and reports a click, and selecting the tab
// already selected reports nothing. Its keyboard place is always the selected tab, whoever
// changed the section: a tab of a section not shown that is handed the keyboard (by a closing
// sheet, by Tab, by a control that went) passes it on to the selected one.
class TopNavigation final : public QWidget {
    Q_OBJECT

public:
    explicit TopNavigation(QWidget* parent = nullptr);

    void setSelection(AppSection section);
    void setStatusText(const std::string& text);
    [[nodiscard]] kit::NavigationTabButton* tab(AppSection section) const;
    [[nodiscard]] QLabel& caption() const noexcept { return *caption_; }

signals:
    void sectionSelected(hushwarden::AppSection section);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void elideCaption();

    kit::NavigationTabBar* bar_;
    // Keeps the checked state of the tabs, which assistive technology reads as the selection.
    QButtonGroup* group_;
    QLabel* caption_;
    QString statusText_;
};

class ManagementWindow;

// What the window shows for a section. The pages are built elsewhere; until one is
// plugged in, a placeholder names the section. `requestsAddVariable` is the window's flag
// the variables page clears once it opened its add sheet, also when the window later says
// `addVariableRequested`; `navigate` switches sections.
// (Named apart from the pages' own context of locale and zone, which a page file includes.)
struct SectionContext {
    ShellModel& model;
    bool& requestsAddVariable;
    std::function<void(AppSection)> navigate;
    ManagementWindow& window;
};
using PageFactory = std::function<std::unique_ptr<QWidget>(AppSection, SectionContext&)>;
std::unique_ptr<QWidget> placeholderPage(AppSection section, SectionContext& context);
// Builds the first-launch onboarding over the window it is given (a sheet parented to it).
using OnboardingFactory = std::function<std::unique_ptr<QWidget>(QWidget& window)>;

// The management window's root: the strip, a divider and the page of the selected section
// over the accent canvas, the content tinted with the accent made readable on the scheme.
// Each page is built the first time its section is shown and then kept, with its state and
// scroll position, for the life of the window (a page drops a revealed value itself when it
// leaves the screen). Sheets cover the whole window. The window obeys page requests (then
// acknowledges them by identifier), locks the activity history when the user leaves it or
// the window closes, and holds the one error presenter. Its close button while a sheet is up
// only hides it to the tray, so the sheet comes back as it was. Keys that reach the window
// once it is off the screen (typed right after a close, for the window that has the keyboard
// next) are dropped, never typed into a field of the hidden window.
class ManagementWindow final : public QWidget {
    Q_OBJECT

public:
    static constexpr int minimumWidth = 820;
    static constexpr int minimumHeight = 520;
    static constexpr int idealWidth = 900;

    explicit ManagementWindow(ShellModel& model, PageFactory pages = placeholderPage, QWidget* parent = nullptr);
    ~ManagementWindow() override;

    [[nodiscard]] AppSection selectedSection() const noexcept { return selectedSection_; }
    void selectSection(AppSection section);
    [[nodiscard]] bool requestsAddVariable() const noexcept { return requestsAddVariable_; }
    [[nodiscard]] TopNavigation& navigation() const noexcept { return *navigation_; }
    // The page of the selected section.
    [[nodiscard]] QWidget* page() const;
    // Shows the onboarding whenever the model asks for it, from now on.
    void setOnboardingFactory(OnboardingFactory onboarding);
    // The onboarding sheet while it is up.
    [[nodiscard]] QWidget* onboarding() const noexcept { return onboarding_.get(); }
    // The error alert while it is up.
    [[nodiscard]] QMessageBox* errorAlert() const noexcept { return errorAlert_; }
    void handleManagementRouteRequest();
    // Where the keyboard starts on the page shown when nothing has it: the page's tab in the
    // section strip, from which the arrows change the page and Tab goes into it.
    [[nodiscard]] QWidget* keyboardStart() const;

signals:
    // A page request asked for the add sheet: the variables page answers `requestsAddVariable`.
    void addVariableRequested();
    // A page request asked for the settings page's Shell Integration section, now shown.
    void shellIntegrationRequested();
    // Ctrl+F on a page without a search: the Variables page, now shown, puts the keyboard on its own.
    void searchRequested();

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void showPage();
    // Puts the keyboard on the page's start when the window is active and nothing in it has
    // the keyboard (after the onboarding, a page change, a sheet that closed over nothing).
    void keyboardToStartIfLost();
    void keyboardToStartLater();
    void refreshStatus();
    void presentErrorIfNeeded();
    void applicationStateChanged(Qt::ApplicationState state);
    void refreshOnboarding();

    ShellModel& model_;
    PageFactory pages_;
    AppSection selectedSection_ = AppSection::warden;
    bool requestsAddVariable_ = false;
    // Ctrl+F where the page shown has no search of its own.
    QShortcut* findKey_ = nullptr;
    TopNavigation* navigation_;
    QStackedWidget* stack_;
    // The canvas as last drawn, and the appearance it was drawn for.
    QPixmap canvas_;
    std::optional<kit::KitEnvironment> canvasEnvironment_;
    std::array<QWidget*, allAppSections.size()> builtPages_{};
    OnboardingFactory onboardingFactory_;
    std::unique_ptr<QWidget> onboarding_;
    QPointer<QMessageBox> errorAlert_;
    // An error came while the window was not on screen: its alert opens at the next paint.
    bool errorAlertAwaitsScreen_ = false;
    bool wasUnlocking_ = false;
    bool lockedOnClose_ = false;
    // The toolkit's window under this widget, whose keys are looked at before any widget's.
    QPointer<QWindow> keysFiltered_;
};

}  // namespace hushwarden
