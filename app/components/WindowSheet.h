#pragma once

#include <cstdint>

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include "app/components/KitFocus.h"

class QScrollArea;

namespace hushwarden::kit {

// A sheet over a whole window, as a desktop shows a window-modal dialog: the window's content
// is dimmed and takes no input while the sheet is up, neither clicks nor keys, shortcuts or
// focus (the window's navigation included), so nothing behind it can be changed or thrown
// away under it. The window keeps its size and place: the content is centred at its size, with
// room around it; in a window too small for it, content that may shrink does so down to what
// its layout needs, and what still does not fit scrolls inside the window, never clipped.
// Keyboard focus moving in the sheet scrolls the focused control into view. The same holds
// when the content later changes its own size. Sheets opened over one another stack and only
// the top one takes input; when a sheet goes, the one under it (or the window) takes input
// again and focus returns to where it was.
//
// The keyboard works as in a dialog: when the sheet opens, its first text field has focus (else
// its default button, else its first focusable control), and focus never falls out of it while
// it is on top. Return or Enter presses the focused button, else the default button its owner
// names; a multi-line field keeps Return for itself. The sheet never closes itself: Escape only
// asks (`dismissRequested`), and its owner decides, as its Cancel would.
// A sheet is a child of its window, yet it goes with the widget that opened it, and with its
// content.
class WindowSheet : public QWidget {
    Q_OBJECT

public:
    // `anchor` is any widget of the window the sheet covers; the sheet takes the content.
    WindowSheet(QWidget& anchor, QWidget* content, QSize size);
    ~WindowSheet() override;

    [[nodiscard]] QWidget* content() const noexcept { return content_; }
    // What scrolls the content when the window is too small for it.
    [[nodiscard]] QScrollArea* scrollArea() const noexcept { return scroll_; }
    // The top sheet over a window, if any.
    [[nodiscard]] static WindowSheet* topSheet(const QWidget& window);

    // The button Return presses when focus is not on another button. A sheet without a text
    // field opens on it, also when it is named just after the sheet opened.
    void setDefaultButton(QAbstractButton* button);
    [[nodiscard]] QAbstractButton* defaultButton() const { return default_; }

    // Room kept between the content and the window's edges, also at the ends of a scrolled sheet.
    static constexpr int kMargin = 24;

signals:
    void dismissRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    static void restack(QWidget& window);
    void place();
    void takeFocus();
    void reveal(QWidget& focused);
    // Reveals the focused control again after the area that scrolls it changed its range.
    void keepFocusInView();

    QPointer<QWidget> content_;
    QScrollArea* scroll_;
    // The scrolled page: the content with room around it.
    QWidget* page_;
    QSize size_;
    std::uint64_t order_;
    bool closing_ = false;
    bool placing_ = false;
    FocusMark focusBefore_;
    // Where the sheet put the keyboard when it opened, until the person moves it.
    QPointer<QWidget> openedOn_;
    QPointer<QAbstractButton> default_;
};

}  // namespace hushwarden::kit
