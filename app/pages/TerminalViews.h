#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QListView>
#include <QPointer>
#include <QWidget>

#include "app/pages/PageContext.h"
#include "app/pages/PageModels.h"
#include "app/pages/PageWidgets.h"
#include "app/pages/TerminalPresentation.h"

class QAbstractButton;
class QLabel;
class QMessageBox;
class QVBoxLayout;
class QStackedWidget;

namespace hushwarden {

class PageSheet;
class PlainLabel;
class TerminalListModel;
class TerminalRowDelegate;

// How a list of terminals lays out its rows; the defaults are the approved-terminals page's.
struct TerminalRowLayout {
    int marginX = 10;
    int marginY = 7;
    int symbolSide = 34;
    int height = 64;         // 0: as tall as the three lines need
    bool selectable = true;  // a click beside the switch chooses the row
    int dividerIndent = -1;  // a divider under every row but the last, from this x; none when negative
};

// A list of terminals over TerminalListModel, drawn by one delegate: the tiled symbol, the
// three identity lines and the approval switch of each row. It reports clicks and keys; its
// owner changes the model and has the rows follow.
class TerminalList final : public QListView {
public:
    explicit TerminalList(const TerminalRowLayout& layout, QWidget* parent = nullptr);
    [[nodiscard]] TerminalListModel& rows() const noexcept { return *rows_; }
    // Where a row draws its approval switch, in the viewport.
    [[nodiscard]] QRect switchRect(const QModelIndex& row) const;

    std::function<void(const ApprovedTerminal&)> onChosen;
    std::function<void(const ApprovedTerminal&, bool on)> onFlipped;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    TerminalRowLayout layout_;
    TerminalListModel* rows_;
    TerminalRowDelegate* delegate_;
};

// The review sheet shown before a terminal is approved. Reports the choice and nothing
// else: the presenter removes it.
class TerminalApprovalConfirmationView : public QWidget {
public:
    TerminalApprovalConfirmationView(const ApprovedTerminal& terminal, const PageContext& context,
                                     std::function<void()> onCancel, std::function<void()> onApprove,
                                     QWidget* parent = nullptr);
    static constexpr QSize size() { return {610, 520}; }
    [[nodiscard]] QAbstractButton* approveButton() const noexcept { return approve_; }

private:
    QAbstractButton* approve_ = nullptr;
};

// Opens the review of `terminal` as a sheet over `anchor`'s window: Return presses "Approve
// Terminal" and Escape cancels, as its Cancel does.
PageSheet* openTerminalApprovalSheet(QWidget& anchor, const ApprovedTerminal& terminal, const PageContext& context,
                                     std::function<void()> onCancel, std::function<void()> onApprove);

// Chooses a program file and hands the path on, or nothing when the user cancels. It
// returns at once: a nested event loop would let model changes delete the page under it.
using ProgramFilePicker =
    std::function<void(QWidget* parent, std::function<void(std::optional<std::string>)> chosen)>;
// The real picker: the toolkit's own window-modal dialog (not a portal's, whose paths are
// proxies of the real file), executable files only.
[[nodiscard]] ProgramFilePicker systemProgramFilePicker();

// The approved-terminals page.
class TerminalsTab : public QWidget {
public:
    TerminalsTab(TerminalPageModel& model, bool isEmbedded, PageContext context = PageContext::current(),
                 ProgramFilePicker picker = systemProgramFilePicker(), QWidget* parent = nullptr);
    ~TerminalsTab() override;

    [[nodiscard]] const TerminalsPagePresenter& presenter() const noexcept { return presenter_; }
    // Set when the page sits in a sheet: its Done button calls it.
    void setOnDone(std::function<void()> onDone) { onDone_ = std::move(onDone); }
    // The page's "Done", shown only when it is not embedded: its sheet's default button.
    [[nodiscard]] QAbstractButton* doneButton() const noexcept { return done_; }

protected:
    // The window keeps the page while another section is shown: coming back shows what
    // waits for it (an error message the page presents itself).
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    // The load-failure card, made anew only when whether it offers "Try Again" changes.
    void buildLoadFailure(bool offersRetry);
    void scheduleRebuild();
    void rebuildRows();
    void rowChosen(const Uuid& id);
    void switchFlipped(const Uuid& id, bool on);
    void showSheetsAndAlerts();
    void chooseProgram();
    void programChosen(const std::optional<std::string>& path);

    TerminalPageModel& model_;
    bool embedded_;
    PageContext context_;
    ProgramFilePicker picker_;
    TerminalsPagePresenter presenter_;
    std::function<void()> onDone_;
    CoalescedCall rebuildSoon_{*this, [this] { rebuild(); }};

    QWidget* previewNote_ = nullptr;
    QStackedWidget* body_ = nullptr;
    QVBoxLayout* failureColumn_ = nullptr;
    PageStatePanel* failurePanel_ = nullptr;
    QLabel* failureDescription_ = nullptr;
    kit::StyledButton* retry_ = nullptr;  // none while a reload could not help
    QStackedWidget* listOrEmpty_ = nullptr;
    TerminalList* list_ = nullptr;
    QWidget* add_ = nullptr;
    QWidget* remove_ = nullptr;
    QWidget* refresh_ = nullptr;
    PlainLabel* footer_ = nullptr;
    QAbstractButton* done_ = nullptr;
    QPointer<PageSheet> reviewSheet_;
    QPointer<QMessageBox> removalDialog_;
    QPointer<QMessageBox> importAlert_;
    QPointer<QMessageBox> errorAlert_;
};

}  // namespace hushwarden
