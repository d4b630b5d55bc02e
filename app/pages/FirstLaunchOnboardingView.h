#pragma once

#include <optional>

#include <QPointer>
#include <QWidget>

#include "app/pages/OnboardingPresentation.h"
#include "app/pages/PageContext.h"
#include "app/pages/PageModels.h"
#include "app/pages/PageWidgets.h"
#include "app/pages/TerminalViews.h"

class QLabel;
class QMessageBox;
class QScrollArea;
class QVBoxLayout;

namespace hushwarden {

class PageSheet;
class PlainLabel;

// The three-step first-launch sheet: welcome, connecting zsh, choosing terminals. It
// keeps only its step and its pending review; every change goes through the model.
class FirstLaunchOnboardingView : public QWidget {
public:
    FirstLaunchOnboardingView(OnboardingPageModel& model, PageContext context = PageContext::current(),
                              ProgramFilePicker picker = systemProgramFilePicker(), QWidget* parent = nullptr);
    ~FirstLaunchOnboardingView() override;

    static constexpr QSize size() { return {700, 520}; }
    [[nodiscard]] OnboardingStep step() const noexcept { return step_; }
    // What scrolls the step when the sheet is too short for it.
    [[nodiscard]] QScrollArea* stepScroll() const noexcept { return scroll_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void setStep(OnboardingStep step);
    void focusStep();
    void attachToSheet();
    void rebuild();
    void scheduleRebuild();
    void rebuildTerminalRows();
    void showSheetsAndAlerts();

    OnboardingPageModel& model_;
    PageContext context_;
    ProgramFilePicker picker_;
    OnboardingStep step_ = OnboardingStep::welcome;
    std::optional<ApprovedTerminal> pendingTerminalApproval_;
    CoalescedCall rebuildSoon_{*this, [this] { rebuild(); }};

    QPointer<kit::WindowSheet> sheet_;
    QWidget* indicator_ = nullptr;
    kit::StyledButton* later_ = nullptr;
    std::vector<QWidget*> pills_;
    QWidget* steps_ = nullptr;
    std::vector<QWidget*> stepPages_;
    QScrollArea* scroll_ = nullptr;
    PlainLabel* shellStatus_ = nullptr;
    kit::StyledButton* install_ = nullptr;
    QWidget* terminalList_ = nullptr;
    TerminalList* terminalRows_ = nullptr;
    QWidget* terminalBody_ = nullptr;
    PlainLabel* countLines_ = nullptr;
    kit::StyledButton* review_ = nullptr;
    kit::StyledButton* back_ = nullptr;
    kit::StyledButton* forward_ = nullptr;
    // The forward button in the other role; the one shown depends on the step.
    kit::StyledButton* forwardAlternate_ = nullptr;
    QPointer<PageSheet> reviewSheet_;
    QPointer<PageSheet> terminalsSheet_;
    QPointer<QMessageBox> errorAlert_;
};

}  // namespace hushwarden
