/*
 * Builds and paints the small widgets the pages share. Colour takes one path: a scheme and an
 * accent become a kit environment, a widget asks for the environment around it, and a tone is
 * mapped to a colour from that. Widgets that paint themselves look the colour up while painting,
 * whereas labels and scroll bars store it in a palette or style sheet and so must restyle on
 * change events. Switches and segments report what the person did and show what their owner sets
 * afterwards. Helper objects are children of the widget they serve and are deleted with it.
 */
#include "app/pages/PageWidgets.h"

#include <QAbstractScrollArea>
#include <QChildEvent>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <optional>

#include "app/components/KitColor.h"
#include "app/components/KitShapes.h"
#include "app/components/KitLook.h"
#include "app/components/KitShadow.h"
#include "app/components/KitSymbols.h"
#include "app/components/SelectableText.h"
#include "app/components/Surfaces.h"

namespace hushwarden {

namespace {

// Components are fractions from 0 to 1, not bytes; alpha is left at its default, so the result is
// opaque.
QColor qColorOf(const SrgbColor& c) { return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue)); }

// Sets one colour role of a widget only when it differs, so that restyling on a palette
// change does not start another one.
void setRoleColor(QWidget& widget, QPalette::ColorRole role, const QColor& color) {
    if (widget.palette().color(role) == color) return;
    // Starting from the widget's own palette keeps roles set earlier, and setting one role leaves
    // the unset ones following the parent.
    QPalette palette = widget.palette();
    palette.setColor(role, color);
    widget.setPalette(palette);
}

// The slim scroll bar: a clear groove and a handle in the text colour, regenerated when
// the appearance changes (a style sheet keeps the colours it was given).
class ScrollBarBlender final : public QObject {
public:
    // The bar is both parent and target, so it deletes this object and bar_ stays valid while
    // events arrive.
    explicit ScrollBarBlender(QScrollBar* bar) : QObject(bar), bar_(bar) {
        bar->installEventFilter(this);
        apply();
    }

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::Show) apply();
        // False lets the bar handle the event itself as well.
        return false;
    }

private:
    void apply() {
        const kit::KitEnvironment env = kit::kitEnvironment(bar_);
        const QColor handle = kit::at(kit::SystemColors::primaryText(env), env.dark() ? 0.30 : 0.26);
        // The handle colour is written as #AARRGGBB, because the plain name() would drop the alpha
        // and make the handle solid.
        const QString sheet =
            QStringLiteral("QScrollBar { background: transparent; border: none; margin: 2px; }"
                           "QScrollBar:vertical { width: 10px; } QScrollBar:horizontal { height: 10px; }"
                           "QScrollBar::handle { background: %1; border-radius: 3px; margin: 1px; }"
                           "QScrollBar::handle:vertical { min-height: 24px; }"
                           "QScrollBar::handle:horizontal { min-width: 24px; }"
                           "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; }"
                           "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }")
                .arg(handle.name(QColor::HexArgb));
        // A new style sheet can itself send the bar a palette change, which leads back here;
        // comparing first ends that loop.
        if (bar_->styleSheet() != sheet) bar_->setStyleSheet(sheet);
    }

    QScrollBar* bar_;
};

// An event filter sees the paint event before the page does, so the canvas goes down first and the
// page then draws over it. Whether the page is a window is asked at each paint, so moving it into
// another window needs no further call.
class PageCanvasPainter final : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            auto* page = static_cast<QWidget*>(watched);
            if (page->isWindow()) {
                // This painter ends with the block, before the page's own paintEvent opens one;
                // two painters cannot be active on one widget.
                QPainter p(page);
                // The canvas takes the plain accent, also under a page tinted otherwise.
                const kit::KitEnvironment env = kit::kitEnvironment(page->parentWidget());
                // The environment comes from around the page, not from the page, since
                // tintWithReadableAccent may have attached one there with another accent.
                kit::paintCanvas(p, QRectF(page->rect()), env, env.accent);
            }
        }
        return false;
    }
};

class DividerLine final : public QFrame {
public:
    DividerLine() {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    // QFrame's own painting is not called, so a frame shape set on the divider would not show.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), kit::modalScaffoldLook(kit::kitEnvironment(this)).divider);
    }
};

// The modal panel the sheet's content sits on, clipped to its rounded corners with smooth
// edges (a widget mask would cut them in steps), as the kit's modal scaffold is.
class SheetPanel final : public QWidget {
public:
    explicit SheetPanel(QWidget* parent) : QWidget(parent) {
        // The sheet around the panel draws its shadow.
        setGraphicsEffect(new kit::FinishEffect(
            [this] { return kit::Finish{shape(), {}, 1, 1, true}; }, 0, this));
        outline_ = new Outline(this);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const kit::KitEnvironment env = kit::kitEnvironment(this);
        const kit::ModalScaffoldLook look = kit::modalScaffoldLook(env);
        const QRectF bounds(rect());
        const QPainterPath panel = shape();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The canvas fills the whole rectangle, corners included. Nothing is clipped here: the
        // graphics effect from the constructor is given shape() for that, and asks for it through
        // a callback, so it follows the current size.
        kit::paintCanvas(p, bounds, env, env.accent);
        p.fillPath(panel, look.panelFill);
        if (!look.opaque) p.fillPath(panel, look.panelGradient.gradient(bounds));
    }

    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        // The outline is in no layout, so it has to be sized by hand to cover the panel.
        outline_->setGeometry(rect());
        outline_->raise();
    }

    // Adding a child puts it on top of its siblings, hence the raise. Creating the outline in the
    // constructor also delivers ChildAdded here, while outline_ is still null, which is why the
    // pointer is tested.
    void childEvent(QChildEvent* event) override {
        QWidget::childEvent(event);
        // The outline stays over the content added after it.
        if (event->type() == QEvent::ChildAdded && outline_ != nullptr) outline_->raise();
    }

private:
    // The fill, the effect and the outline must agree on this path; Outline repeats the same
    // radius over the same rectangle.
    [[nodiscard]] QPainterPath shape() const {
        return kit::continuousRoundedRect(QRectF(rect()), kit::ModalScaffold::kCornerRadius);
    }

    // The outline over the content, so that content reaching the edges does not hide it.
    class Outline final : public QWidget {
    public:
        explicit Outline(QWidget* parent) : QWidget(parent) {
            // The outline covers the whole panel and would otherwise take the clicks meant for the
            // content.
            setAttribute(Qt::WA_TransparentForMouseEvents);
            setFocusPolicy(Qt::NoFocus);
            kit::markDecorative(this);
        }

    protected:
        void paintEvent(QPaintEvent*) override {
            const QRectF bounds(rect());
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            kit::strokeOutline(p, kit::continuousRoundedRect(bounds, kit::ModalScaffold::kCornerRadius),
                               kit::modalScaffoldLook(kit::kitEnvironment(this)).outline.gradient(bounds));
        }
    };
    Outline* outline_ = nullptr;
};

}  // namespace

// The identifier becomes the object name, which findChild searches by; nothing here checks that it
// is unique.
void setIdentifier(QWidget& widget, const std::string& identifier) {
    widget.setObjectName(QString::fromStdString(identifier));
}

// The accent is stored twice, as chosen and as adjusted for this scheme, so a change of scheme
// needs a new environment and not just another scheme value. Fields not set here keep the kit's
// defaults.
kit::KitEnvironment pageKitEnvironment(ColorScheme scheme, const SrgbColor& accent) {
    kit::KitEnvironment env;
    env.scheme = scheme == ColorScheme::dark ? kit::Scheme::dark : kit::Scheme::light;
    env.accent = qColorOf(accent);
    env.readableAccent = qColorOf(AccentColor::readableAccent(accent, scheme));
    return env;
}

// This and textColor hand tones to each other: here green, orange and red are settled and the rest
// go to textColor, which sends only those three back. A new tone must be settled in one of the
// two, or the calls would never end or would yield no colour.
QColor statusColor(TextTone tone, const kit::KitEnvironment& env) {
    switch (tone) {
    case TextTone::green: return kit::SystemColors::green(env);
    case TextTone::orange: return kit::SystemColors::orange(env);
    case TextTone::red: return kit::SystemColors::red(env);
    default: return textColor(tone, env);
    }
}

QColor textColor(TextTone tone, const kit::KitEnvironment& env) {
    switch (tone) {
    case TextTone::primary: return kit::SystemColors::primaryText(env);
    // Stronger than the kit's own secondary colour in light mode: on the light canvas the
    // half-opaque grey reads as faded.
    case TextTone::secondary: return kit::at(kit::SystemColors::primaryText(env), env.dark() ? 0.62 : 0.68);
    case TextTone::readableAccent: return env.readable();
    case TextTone::green:
    case TextTone::orange:
    case TextTone::red: {
        return kit::statusText(statusColor(tone, env), env);
    }
    }
    // Reached only by a value outside the enum, which gets an invalid colour.
    return {};
}

PlainLabel::PlainLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    // The format is set before the text, so that QLabel never gets to guess markup from it.
    setTextFormat(Qt::PlainText);
    setText(text);
    setWordWrap(true);
    restyle();
}

void PlainLabel::setSecondary(bool secondary) { setTone(secondary ? TextTone::secondary : TextTone::primary); }

void PlainLabel::setTone(TextTone tone) {
    tone_ = tone;
    restyle();
}

// Both roles are set because a widget without a foreground role of its own picks one to suit its
// background: WindowText on Window, Text on Base.
void PlainLabel::restyle() {
    const QColor color = textColor(tone_, kit::kitEnvironment(this));
    setRoleColor(*this, QPalette::WindowText, color);
    setRoleColor(*this, QPalette::Text, color);
}

// The palette set by restyle() comes back here as another PaletteChange; that round finds the
// colours equal and stops. A new parent may bring another environment, so it restyles too.
void PlainLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) restyle();
}

// When an ancestor is moved, ParentChange goes to the ancestor and not to this label, so the
// colour is checked again on showing.
void PlainLabel::showEvent(QShowEvent* event) {
    QLabel::showEvent(event);
    restyle();
}

// The delta is added to the present size, so calls add up: 10 points with delta 2 gives 12, and a
// second call gives 14. The font must be sized in points, since pointSizeF() is -1 for one sized
// in pixels. Leaving out `bold` clears it.
void PlainLabel::setPointSizeDelta(int delta, bool bold) {
    QFont f = font();
    f.setPointSizeF(f.pointSizeF() + delta);
    f.setBold(bold);
    setFont(f);
}

// Only the point size is carried over from the old font. Bold is lost, so call this before
// setPointSizeDelta when both are wanted.
void PlainLabel::setMonospaced() {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPointSizeF(font().pointSizeF());
    setFont(f);
}

void PlainLabel::setSelectable() { setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard); }

ElidedLabel::ElidedLabel(const QString& text, Qt::TextElideMode mode, QWidget* parent)
    : PlainLabel(text, parent), mode_(mode) {
    // PlainLabel's constructor turned wrapping on; a single cut line needs it off.
    setWordWrap(false);
    setToolTip(text);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

// QLabel's own minimum is the full width of an unwrapped text, so a layout would never make the
// label narrow enough to cut. Room for two ellipses lets it shrink.
QSize ElidedLabel::minimumSizeHint() const { return {fontMetrics().horizontalAdvance(QStringLiteral("……")), sizeHint().height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(palette().color(foregroundRole()));
    const QRect area = contentsRect();
    // Only the drawing is cut; text() stays whole, so a wider label shows more again. The label's
    // horizontal alignment is kept, while vertically the line is always centred.
    p.drawText(area, Qt::AlignVCenter | (alignment() & Qt::AlignHorizontal_Mask),
               fontMetrics().elidedText(text(), mode_, area.width()));
}

SymbolView::SymbolView(const std::string& systemImage, TextTone tone, int side, QWidget* parent, int glyphSide)
    : QWidget(parent), symbol_(systemImage), tone_(tone), glyphSide_(glyphSide > 0 ? glyphSide : side) {
    setFixedSize(side, side);
    // Clicks pass through to the widget the symbol lies on, such as a row.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    kit::markDecorative(this);
}

void SymbolView::setSymbol(const std::string& systemImage, TextTone tone) {
    symbol_ = systemImage;
    tone_ = tone;
    update();
}

void SymbolView::setTiled(bool tiled) {
    tiled_ = tiled;
    update();
}

void paintTiledSymbol(QPainter& p, const std::string& systemImage, const QRectF& box, TextTone tone,
                      const kit::KitEnvironment& env) {
    const QColor color = statusColor(tone, env);
    // Pen, brush and render hint are put back before the symbol is drawn, so the tile's settings
    // reach neither it nor the caller.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(kit::at(color, 0.45), 1));
    p.setBrush(kit::at(color, env.dark() ? 0.16 : 0.10));
    // A one-pixel pen straddles its path, so half a pixel of inset keeps the border within the box
    // and on whole pixels: a box from 0 to 32 is stroked along 0.5 and 31.5.
    p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
    p.restore();
    // An inset of 22% on each side leaves 56% for the symbol: about 18 of 32 pixels.
    kit::paintSymbol(p, systemImage,
                     box.adjusted(box.width() * 0.22, box.height() * 0.22, -box.width() * 0.22, -box.height() * 0.22),
                     color);
}

void SymbolView::paintEvent(QPaintEvent*) {
    const kit::KitEnvironment env = kit::kitEnvironment(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF box = QRectF(rect());
    // The tile sets its own inset, so glyphSide_ has no effect on a tiled symbol.
    if (tiled_) {
        paintTiledSymbol(p, symbol_, box, tone_, env);
        return;
    }
    if (glyphSide_ < width()) {
        // A 16-pixel glyph in a 28-pixel frame gets (28 - 16) / 2 = 6 pixels on each side. A glyph
        // as large as the frame or larger is given the whole frame.
        const qreal inset = (width() - glyphSide_) / 2.0;
        box = box.adjusted(inset, inset, -inset, -inset);
    }
    kit::paintSymbol(p, symbol_, box, statusColor(tone_, env));
}

PageSwitch* makeSwitch(const QString& accessibleLabel) {
    auto* toggle = new kit::StyledToggle(QString());
    // The accessible name stands in for a label on the switch. The switch has no parent until the
    // caller places it.
    toggle->setAccessibleName(accessibleLabel);
    return toggle;
}

// Listens to clicked rather than toggled, because setChecked() emits only toggled: a value set by
// the owner is never reported back as a person's flip. The connection ends with `context`, so
// `flipped` may use what lives as long as that.
void onUserFlip(PageSwitch* toggle, QObject* context, std::function<void(bool)> flipped) {
    QPointer<PageSwitch> guard(toggle);
    QObject::connect(toggle, &QAbstractButton::clicked, context, [guard, flipped = std::move(flipped)](bool on) {
        // The click has already flipped the switch; it shows the owner's value, so it goes
        // back until the owner sets the new one.
        if (guard) {
            // Without the blocker, going back would emit toggled for a change nobody made.
            const QSignalBlocker block(guard.data());
            guard->setChecked(!on);
        }
        // Called after the switch has gone back, so a value the owner sets inside `flipped` stays.
        // Clicking a switch that is off gives on = true: it returns to off, then flipped(true)
        // runs.
        flipped(on);
    });
}

// The kit control is first made in setSegments(); until then there is only an empty row, and
// segment() returns null.
PageSegmentedControl::PageSegmentedControl(const QString& groupLabel, bool wide, QWidget* parent)
    : QWidget(parent), groupLabel_(groupLabel), wide_(wide), row_(new QHBoxLayout(this)) {
    setAccessibleName(groupLabel);
    row_->setContentsMargins(0, 0, 0, 0);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The number of segments alone decides between updating the buttons in place and building a new
// control. Updating keeps the buttons, and with them the keyboard focus.
void PageSegmentedControl::setSegments(const std::vector<SegmentPresentation>& segments) {
    const bool sameOptions = control_ != nullptr && segments_.size() == segments.size();
    // Stored before the control is touched, because its callbacks read segments_ whenever they are
    // called.
    segments_ = segments;
    QString selection;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        // Options are the positions "0", "1" and so on. With none marked the selection stays empty
        // and matches no option; with several the last wins.
        if (segments[i].isSelected) selection = QString::number(i);
    }
    if (sameOptions) {
        for (std::size_t i = 0; i < segments.size(); ++i) {
            kit::GlassSegmentButton* b = segment(static_cast<int>(i));
            b->setAccessibleDescription(segments[i].hint);
            b->setToolTip(segments[i].hint);
            setIdentifier(*b, segments[i].identifier);
        }
        control_->setSelection(selection);
        // The enabled state is pulled through a callback, so the control has to be told to ask
        // again.
        control_->refreshEnabled();
        return;
    }
    // Deleted at once, not later: the old callbacks index segments_, which already holds the new
    // list. After going from three segments to two, the old option "2" would read past the end.
    delete control_;
    kit::GlassSegmentedControl::Configuration config;
    // Positions serve as keys because titles might repeat.
    for (std::size_t i = 0; i < segments.size(); ++i) config.options << QString::number(i);
    config.selection = selection;
    config.size = wide_ ? kit::SegmentedControlSize::wide : kit::SegmentedControlSize::compact;
    config.groupLabel = groupLabel_;
    // A page's labels keep one text size from control to control: the segments widen instead.
    config.widensToFitLabels = true;
    auto at = [this](const QString& option) -> const SegmentPresentation& {
        return segments_[static_cast<std::size_t>(option.toInt())];
    };
    config.isEnabled = [at](const QString& option) { return at(option).isEnabled; };
    config.label = [at](const QString& option) { return at(option).title; };
    config.accessibilityLabel = [at](const QString& option) { return at(option).title; };
    config.accessibilityHint = [at](const QString& option) { return at(option).hint; };
    config.accessibilityIdentifier = [at](const QString& option) { return QString::fromStdString(at(option).identifier); };
    config.onSelect = [this](const QString& option) { emit segmentTapped(option.toInt()); };
    control_ = new kit::GlassSegmentedControl(std::move(config), this);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        kit::GlassSegmentButton* b = segment(static_cast<int>(i));
        b->setAccessibleDescription(segments[i].hint);
        b->setToolTip(segments[i].hint);
    }
    row_->addWidget(control_);
}

// Null before the first setSegments() and for an index outside the control's buttons, so callers
// with an unchecked index must test the result.
kit::GlassSegmentButton* PageSegmentedControl::segment(int index) const {
    if (control_ == nullptr || index < 0 || static_cast<std::size_t>(index) >= control_->segments().size()) return nullptr;
    return control_->segments()[static_cast<std::size_t>(index)];
}

PageStatePanel* makeStatePanel(const QString& title, const std::string& systemImage, StateTone tone,
                               const QString& description, const std::vector<QWidget*>& actions, bool inset,
                               bool selectableDescription) {
    QLabel* descriptionLabel = nullptr;
    if (selectableDescription) {
        // The card gives it the secondary colour, as to a plain description.
        descriptionLabel = new kit::SelectableText(description);
    } else {
        auto* plain = new PlainLabel(description);
        plain->setSecondary(true);
        descriptionLabel = plain;
    }
    descriptionLabel->setObjectName(QStringLiteral("description"));
    QWidget* actionRow = nullptr;
    if (!actions.empty()) {
        actionRow = new QWidget;
        auto* row = new QHBoxLayout(actionRow);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(10);
        // Adding an action makes the row its parent, so the row deletes it from then on.
        for (QWidget* action : actions) row->addWidget(action);
    }
    auto* panel = new kit::StatePresentation(title, QString::fromStdString(systemImage), tone,
                                             inset ? kit::StatePresentationStyle::inset
                                                   : kit::StatePresentationStyle::standalone,
                                             descriptionLabel, actionRow);
    if (!inset) panel->setMinimumWidth(420);
    return panel;
}

StatusBand::StatusBand(QWidget* parent) : QWidget(parent) {}

void StatusBand::setTone(TextTone tone) {
    tone_ = tone;
    update();
}

// Tone and environment are read at each paint, so setTone() needs no more than a repaint.
void StatusBand::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const kit::KitEnvironment env = kit::kitEnvironment(this);
    kit::paintAdaptiveStatusSurface(p, QRectF(rect()), env, statusColor(tone_, env), 0.10, 0);
}

void setReadingOrder(const std::vector<QWidget*>& widgets) {
    // Links neighbours pairwise from the front: A, B, C becomes A to B, then B to C. The pairs
    // must be set in this order to form one chain; an empty or single list changes nothing.
    for (std::size_t i = 1; i < widgets.size(); ++i) QWidget::setTabOrder(widgets[i - 1], widgets[i]);
}

void blendScrolling(QAbstractScrollArea* area) {
    area->setFrameShape(QFrame::NoFrame);
    area->viewport()->setAutoFillBackground(false);
    QPalette clear = area->viewport()->palette();
    // Item views fill their viewport with Base and plain scroll areas with Window, so both are
    // cleared.
    clear.setColor(QPalette::Base, Qt::transparent);
    clear.setColor(QPalette::Window, Qt::transparent);
    area->viewport()->setPalette(clear);
    area->setAutoFillBackground(false);
    // The filters attach to the bars the area has now, so replace a bar before this call, and call
    // it once per area, as each call adds another pair.
    new ScrollBarBlender(area->verticalScrollBar());
    new ScrollBarBlender(area->horizontalScrollBar());
}

void installPageCanvas(QWidget* page) {
    page->setAutoFillBackground(false);
    // The page owns the painter. Call this once per page, since a second filter would paint the
    // canvas again.
    page->installEventFilter(new PageCanvasPainter(page));
}

void tintWithReadableAccent(QWidget* page) { kit::followReadableAccent(page); }

QFrame* pageDivider() { return new DividerLine; }

namespace {

// Content that brings its own modal scaffold is shown as it is; other content lies on the
// kit's modal panel.
QWidget* onModalPanel(QWidget* content) {
    // The scaffold declares no meta-object of its own, so it is found by its C++ type.
    for (QObject* child : content->children()) {
        // Only direct children are looked at; content with a scaffold nested deeper gets the
        // panel.
        if (dynamic_cast<kit::ModalScaffold*>(child) != nullptr) return content;
    }
    auto* panel = new SheetPanel(nullptr);
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    // The panel draws the sheet's background; the content lies on it.
    content->setAutoFillBackground(false);
    // This reparents the content to the panel, whose childEvent then lifts the outline above it.
    column->addWidget(content);
    return panel;
}

}  // namespace

// `parent` is dereferenced and must not be null. The content is examined while the base's
// arguments are built, so a scaffold of its own must already be in it.
PageSheet::PageSheet(QWidget* content, QSize size, QWidget* parent)
    : kit::WindowSheet(*parent, onModalPanel(content), size) {}

TextTone tintTone(ActivityTint tint) {
    switch (tint) {
    case ActivityTint::green: return TextTone::green;
    case ActivityTint::orange: return TextTone::orange;
    case ActivityTint::red: return TextTone::red;
    }
    // A tint without a case above is shown in the primary tone.
    return TextTone::primary;
}

// Of three requests made in one turn, the first queues the call and the other two return at the
// flag.
void CoalescedCall::request() {
    if (pending_) return;
    pending_ = true;
    // With context_ as receiver, Qt drops the queued call if that object is destroyed first. The
    // lambda also holds `this`, so this object must last as long as its context, as a member of it
    // does.
    QMetaObject::invokeMethod(
        &context_,
        [this] {
            // Cleared before the call, so a request made from inside call_ queues another round
            // instead of being lost.
            pending_ = false;
            call_();
        },
        Qt::QueuedConnection);
}

// When null is returned `finished` never runs, so the caller still has the error to show once the
// page is visible.
QMessageBox* openErrorAlert(QWidget& parent, const QString& text, std::function<void()> finished) {
    // A page the window keeps off screen while another section is shown presents nothing.
    if (!parent.isVisible()) return nullptr;
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Hushwarden"), text, QMessageBox::Ok, &parent);
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    setIdentifier(*box, "hushwarden.error-alert");
    // `parent` is the connection's context, so `finished` is not called once the page is gone. The
    // signal comes however the box is closed, by OK or by Escape.
    QObject::connect(box, &QMessageBox::finished, &parent, [finished = std::move(finished)] {
        if (finished) finished();
    });
    // Returns at once. The box deletes itself on closing, so a caller must not keep the plain
    // pointer beyond that.
    box->open();
    return box;
}

}  // namespace hushwarden
