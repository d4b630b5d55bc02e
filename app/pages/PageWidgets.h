#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QWidget>

#include "app/components/ActionButton.h"
#include "app/components/GlassSegmentedControl.h"
#include "app/components/KitEnvironment.h"
#include "app/components/Panels.h"
#include "app/components/KitAccessibility.h"
#include "app/components/StyledToggle.h"
#include "app/components/WindowSheet.h"
#include "app/pages/ActivityPresentation.h"
#include "app/pages/SettingsPresentation.h"
#include "app/services/AppAppearance.h"

class QAbstractScrollArea;
class QHBoxLayout;
class QPainter;

// The pages' building blocks: the kit's controls and surfaces, plus the few small pieces
// the pages need that the kit does not draw (plain text labels that follow the kit's
// colours, a symbol view, a selectable row, a sheet over its window).
namespace hushwarden {

// Names a widget for tests and assistive technology alike.
void setIdentifier(QWidget& widget, const std::string& identifier);

// One redraw after a burst of model changes: every request made before the event loop runs
// again ends in a single call, made on the loop (never inside the signal that asked).
class CoalescedCall {
public:
    CoalescedCall(QObject& context, std::function<void()> call) : context_(context), call_(std::move(call)) {}
    void request();

private:
    QObject& context_;
    std::function<void()> call_;
    bool pending_ = false;
};

// A page's one error alert: plain text (the message may quote outside input), window-modal,
// opened without a nested event loop, deleted when closed; `finished` runs when the person
// closes it. A page off screen opens none (null).
QMessageBox* openErrorAlert(QWidget& parent, const QString& text, std::function<void()> finished);

// The kit environment of an appearance: its scheme, the accent and the accent made
// readable on that scheme. The application attaches it where it applies the appearance.
[[nodiscard]] kit::KitEnvironment pageKitEnvironment(ColorScheme scheme, const SrgbColor& accent);

// The colours the pages draw text and symbols in, from the kit environment.
enum class TextTone { primary, secondary, readableAccent, green, orange, red };
[[nodiscard]] QColor textColor(TextTone tone, const kit::KitEnvironment& env);
// The status colours as fills and symbols (text in them uses textColor, darker in light mode).
[[nodiscard]] QColor statusColor(TextTone tone, const kit::KitEnvironment& env);

// A label that never reads its text as markup: data from outside shows as it is. Its colour
// follows the kit environment at every change of appearance.
class PlainLabel : public QLabel {
public:
    explicit PlainLabel(const QString& text = QString(), QWidget* parent = nullptr);
    void setSecondary(bool secondary);
    void setTone(TextTone tone);
    void setPointSizeDelta(int delta, bool bold = false);
    void setMonospaced();
    void setSelectable();

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void restyle();
    TextTone tone_ = TextTone::primary;
};

// One line of outside text cut to the width it is given, at the end or in the middle
// (a path keeps its start and its file name); the full text stays its tooltip.
class ElidedLabel : public PlainLabel {
public:
    explicit ElidedLabel(const QString& text, Qt::TextElideMode mode, QWidget* parent = nullptr);
    [[nodiscard]] QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Qt::TextElideMode mode_;
};

// The symbol on a rounded tile of its tone, filling `box`.
void paintTiledSymbol(QPainter& painter, const std::string& systemImage, const QRectF& box, TextTone tone,
                      const kit::KitEnvironment& env);

// A symbol of the kit in a tone of the page.
class SymbolView : public QWidget {
public:
    // The symbol is drawn glyphSide wide in the middle of a frame side wide (the whole frame
    // when glyphSide is 0).
    SymbolView(const std::string& systemImage, TextTone tone, int side, QWidget* parent = nullptr, int glyphSide = 0);
    void setSymbol(const std::string& systemImage, TextTone tone);
    // Draws a rounded tile behind the symbol, as an application icon stands.
    void setTiled(bool tiled);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
    TextTone tone_;
    int glyphSide_;
    bool tiled_ = false;
};

// The kit's switch, without a label of its own (the row around it shows one). The value
// is the owner's: a click reports the flip and the switch keeps showing what it was last
// told until its owner says otherwise.
using PageSwitch = kit::StyledToggle;
[[nodiscard]] PageSwitch* makeSwitch(const QString& accessibleLabel);
void onUserFlip(PageSwitch* toggle, QObject* context, std::function<void(bool on)> flipped);

// The kit's segmented control over the presenters' segments: the highlight follows what
// the owner passes; a tap only reports the option.
class PageSegmentedControl : public QWidget {
    Q_OBJECT
public:
    PageSegmentedControl(const QString& groupLabel, bool wide, QWidget* parent = nullptr);
    void setSegments(const std::vector<SegmentPresentation>& segments);
    [[nodiscard]] kit::GlassSegmentButton* segment(int index) const;

signals:
    void segmentTapped(int index);

private:
    QString groupLabel_;
    bool wide_;
    QHBoxLayout* row_;
    kit::GlassSegmentedControl* control_ = nullptr;
    std::vector<SegmentPresentation> segments_;
};

// The kit's state presentation: symbol badge, title, description (a label named
// "description") and the actions in a row. A selectable description is the kit's
// SelectableText, for words a person copies (a failure's, a folder, a command).
using PageStatePanel = kit::StatePresentation;
[[nodiscard]] PageStatePanel* makeStatePanel(const QString& title, const std::string& systemImage, StateTone tone,
                                             const QString& description, const std::vector<QWidget*>& actions = {},
                                             bool inset = false, bool selectableDescription = false);

// A band tinted by a status colour on the kit's adaptive status surface (opaque with an
// outline when transparency is reduced or contrast increased).
class StatusBand : public QWidget {
public:
    explicit StatusBand(QWidget* parent = nullptr);
    void setTone(TextTone tone);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TextTone tone_ = TextTone::green;
};

// A scrolling view drawn over the page's canvas: a clear viewport and a slim bar in the
// text colour, so neither stands out darker or lighter than the page in either scheme.
void blendScrolling(QAbstractScrollArea* area);
// Tab and Shift+Tab go through `widgets` in this order, the order a person reads them in;
// all must be in one window. Hidden or disabled ones are skipped as usual.
void setReadingOrder(const std::vector<QWidget*>& widgets);
// Draws the kit's accent canvas behind a page while the page is a window of its own;
// inside another window that window's canvas shows through.
void installPageCanvas(QWidget* page);
// Attaches to a page the environment around it with the readable accent as its accent, so
// the page's controls and symbols are tinted legibly; follows every change of appearance.
void tintWithReadableAccent(QWidget* page);
// A hairline divider in the kit's divider colour.
[[nodiscard]] QFrame* pageDivider();

// A sheet over the whole window (the kit's window sheet): the window behind it is dimmed
// and takes no input, and the content lies on the kit's modal panel (accent canvas, glass,
// outline, rounded corners) unless it brings its own modal scaffold. Closing it is its owner's.
class PageSheet : public kit::WindowSheet {
public:
    PageSheet(QWidget* content, QSize size, QWidget* parent);
};

[[nodiscard]] TextTone tintTone(ActivityTint tint);

}  // namespace hushwarden
