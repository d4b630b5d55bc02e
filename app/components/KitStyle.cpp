/*
 * Draws the stock Qt widgets in the kit's look through a proxy style over Fusion: the overrides
 * paint or measure the elements they know, and what they break out of or do not list goes on to
 * Fusion. The painting is done by free helpers, with colours taken from the KitEnvironment looked
 * up for the widget in hand. Painting and measuring share the constants at the top and a few
 * literal margins, so a change to a helper's layout has to be matched in sizeFromContents.
 * applyKitAppearance installs the style first, then the palettes and the effects switch, and
 * registers the environment last. A deferred icon lets a costly picture wait until something first
 * asks for it.
 */
#include "app/components/KitStyle.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHeaderView>
#include <QIconEngine>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOption>
#include <QToolTip>
#include <algorithm>
#include <memory>
#include <optional>

#include "app/components/ActionButton.h"
#include "app/components/KitColor.h"
#include "app/components/KitFocus.h"
#include "app/components/KitLook.h"
#include "app/components/KitSymbols.h"
#include "app/components/StyledInput.h"

namespace hushwarden::kit {

namespace {

// The whole bar's thickness, not the thumb's: paintScrollBar insets the thumb by 3.5 on each side,
// or 2.5 while hovered or pressed, so it shows 5 or 7 pixels thick.
constexpr int kScrollBarExtent = 12;
// Reported as a pixel metric and also used by scrollBarPart, so that what Qt is told and what is
// drawn agree.
constexpr int kScrollBarSliderMinimum = 28;
constexpr int kIndicatorSide = 16;
constexpr int kMenuMargin = 4;
constexpr int kMenuItemHeight = 26;
// An odd height leaves a middle row for the line: of 9 rows, row 4 has four above it and four
// below.
constexpr int kMenuSeparatorHeight = 9;
// Space above a section's heading: more than a separator's, which it stands for.
constexpr int kMenuSectionTopSpace = 6;
// One function for both paintMenuItem and sizeFromContents, so a heading is measured in the same
// font it is drawn in.
QFont menuSectionFont() { return kitFont(TextStyle::caption, QFont::DemiBold); }
constexpr qreal kMenuSelectionRadius = 5;
// Used for the plate's shape and for its focus ring, which must follow the same curve.
constexpr qreal kFieldRadius = 7;
constexpr int kFieldTextInset = 5;
// Shared by line edits and combo boxes, so the two have the same least height when they stand side
// by side.
constexpr int kFieldMinimumHeight = 28;

// Hairlines between parts of a control: the text colour, faint.
QColor hairline(const KitEnvironment& env, double strength = 1) {
    // The strength scales the opacity: 2.2, as an unchecked box's outline uses, gives 0.13 * 2.2 =
    // 0.286 in light mode and 0.16 * 2.2 = 0.352 in dark.
    return at(SystemColors::primaryText(env), (env.dark() ? 0.16 : 0.13) * strength);
}

// A one-pixel line just inside a rectangle's edge (menus and tool tips are square: rounded
// corners would need a translucent window, which a desktop without compositing shows black).
void strokeEdge(QPainter* painter, const QRect& rect, const QColor& color) {
    painter->save();
    painter->setPen(QPen(color, 1));
    painter->setBrush(Qt::NoBrush);
    // A one-pixel pen is centred on its path, so half a pixel inwards puts the line squarely on
    // the outermost pixels: for a rectangle from 0 to 10 the path runs from 0.5 to 9.5 and the ink
    // from 0 to 10, with nothing outside.
    painter->drawRect(QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5));
    painter->restore();
}

// Both corner radii are the same number of pixels, so the corners are quarter circles, and a
// radius of half the shorter side gives a fully rounded end, as the scroll bar's thumb relies on.
QPainterPath roundedPath(const QRectF& rect, qreal radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

// Paints with antialiasing and leaves the painter as it found it.
class SmoothPainting {
public:
    // Keeps a plain pointer, so the painter must outlive this object. Pen, brush and opacity
    // changes made after this point are undone too, which is why callers set them without
    // restoring anything themselves.
    explicit SmoothPainting(QPainter* painter) : painter_(painter) {
        painter_->save();
        painter_->setRenderHint(QPainter::Antialiasing);
    }
    // Runs on each way out of the scope, including the early returns in paintIndicator and
    // paintScrollBar, so every save has its restore.
    ~SmoothPainting() { painter_->restore(); }
    // A copy would restore the painter a second time and unbalance its stack of saved states.
    SmoothPainting(const SmoothPainting&) = delete;
    SmoothPainting& operator=(const SmoothPainting&) = delete;

private:
    QPainter* painter_;
};

bool enabled(const QStyleOption* option) { return option->state.testFlag(QStyle::State_Enabled); }
// A disabled control never counts as hovered, even when Qt reports the pointer over it.
bool hovered(const QStyleOption* option) { return enabled(option) && option->state.testFlag(QStyle::State_MouseOver); }

// The stock push button in the kit's action-button look: the default button of a dialog is
// the primary one, every other the secondary one.
ActionButtonStyle pushButtonStyle(const QStyleOption* option) {
    // The cast gives null for an option that is not a button's, and that case takes the secondary
    // role. The plate a combo box builds has no features set, so it comes out secondary as well.
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    const bool primary = button != nullptr && button->features.testFlag(QStyleOptionButton::DefaultButton);
    return {primary ? ButtonRole::primary : ButtonRole::secondary, false, ActionButtonStyle::Form::roundedRectangle};
}

ActionButtonLook pushButtonLook(const QStyleOption* option, const QWidget* widget) {
    // A checked button (State_On) passes the same flag as one held down, so a toggle keeps its
    // pressed look for as long as it is on. The label and the plate both ask here, which keeps
    // their colours in step.
    return pushButtonStyle(option).look(kitEnvironment(widget), enabled(option), hovered(option),
                                        option->state.testFlag(QStyle::State_Sunken) ||
                                            option->state.testFlag(QStyle::State_On));
}

void paintPushButtonPlate(const QStyleOption* option, QPainter* painter, const QWidget* widget) {
    const ActionButtonLook look = pushButtonLook(option, widget);
    SmoothPainting smooth(painter);
    // Fades the plate only. The label is drawn in a separate call and brings the same opacity in
    // through its text colour.
    painter->setOpacity(look.opacity);
    paintActionButtonPlate(*painter, pushButtonStyle(option), look, QRectF(option->rect));
}

// A text field's plate: the control background inside the kit input's gradient border, with
// an accent ring while focused.
void paintFieldPlate(const QRectF& rect, bool focused, bool isEnabled, const KitEnvironment& env, QPainter* painter) {
    // The order below matters: the fill comes first, the outlines lie over its edge, and the ring
    // goes on last so that neither covers it. The opacity for a disabled field applies to all of
    // them.
    SmoothPainting smooth(painter);
    if (!isEnabled) painter->setOpacity(kDisabledOpacity);
    const QPainterPath shape = roundedPath(rect, kFieldRadius);
    painter->fillPath(shape, SystemColors::controlBackground(env));
    const StyledInputLook look = styledInputLook(env, focused);
    // The gradient is built for this rectangle, so its stops span the field whatever its size.
    strokeOutline(*painter, shape, look.border.gradient(rect));
    // The border's white first stop vanishes on a white field in light mode; a faint line
    // under it keeps the edge.
    if (!env.dark() && !focused) strokeOutline(*painter, shape, hairline(env, 0.9));
    if (focused) paintFocusRing(*painter, rect, kFieldRadius, env.accent);
}

void paintIndicator(QStyle::PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                    const KitEnvironment& env) {
    SmoothPainting smooth(painter);
    if (!enabled(option)) painter->setOpacity(kDisabledOpacity);
    const bool radio = element == QStyle::PE_IndicatorRadioButton;
    const bool on = option->state.testFlag(QStyle::State_On);
    const bool partial = option->state.testFlag(QStyle::State_NoChange);
    // Half a pixel in on each side centres the one-pixel outline on whole pixels. An indicator of
    // 16 by 16 leaves a shape of 15 by 15.
    const QRectF box = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal side = std::min(box.width(), box.height());
    // Centred on the shorter side, so an option rectangle that is not square still gives a round
    // radio button or a square box.
    const QRectF square(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
    const QPainterPath shape = radio ? [&] {
        QPainterPath p;
        p.addEllipse(square);
        return p;
    }()
                                     : roundedPath(square, 4);
    // Checked and partly checked boxes share the accent fill and differ only in the mark. This
    // branch returns before the hover colour below, so hovering changes the outline of empty
    // indicators only.
    if (on || partial) {
        painter->fillPath(shape, env.accent);
        painter->setPen(QPen(mix(env.accent, black(), 0.18), 1));
        painter->drawPath(shape);
        if (radio) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(white());
            // The last two arguments are radii: with a side of 15 the dot is 3 in radius, 6
            // across.
            painter->drawEllipse(square.center(), side * 0.2, side * 0.2);
        } else if (partial) {
            // Tested before the check mark, so a box that is both on and partial gets the dash.
            // With a side of 15 the dash runs from 4.2 to 10.8, and its round caps add 0.9 at
            // either end.
            painter->setPen(QPen(white(), 1.8, Qt::SolidLine, Qt::RoundCap));
            painter->drawLine(QPointF(square.left() + side * 0.28, square.center().y()),
                              QPointF(square.right() - side * 0.28, square.center().y()));
        } else {
            paintSymbol(*painter, "checkmark", square.adjusted(1, 1, -1, -1), white());
        }
        return;
    }
    painter->fillPath(shape, SystemColors::controlBackground(env));
    painter->setPen(QPen(hovered(option) ? at(env.accent, 0.7) : hairline(env, 2.2), 1));
    painter->drawPath(shape);
}

// A chevron pointing down (or up, right), centred in `box`.
void paintChevron(QPainter* painter, const QRectF& box, Qt::ArrowType direction, const QColor& color) {
    SmoothPainting smooth(painter);
    // The chevron is as wide as half the box's shorter side and half as high as it is wide. In a
    // box of 16 by 16, s is 8 and the down arrow goes through (-4, -2), (0, 2) and (4, -2) from
    // the centre.
    const qreal s = std::min(box.width(), box.height()) * 0.5;
    const QPointF c = box.center();
    const auto point = [&](qreal x, qreal y) { return QPointF(c.x() + x * s, c.y() + y * s); };
    QList<QPointF> points;
    switch (direction) {
    case Qt::UpArrow: points = {point(-0.5, 0.25), point(0, -0.25), point(0.5, 0.25)}; break;
    case Qt::RightArrow: points = {point(-0.25, -0.5), point(0.25, 0), point(-0.25, 0.5)}; break;
    // Also serves Qt::DownArrow; directions other than up and right point down.
    default: points = {point(-0.5, -0.25), point(0, 0.25), point(0.5, -0.25)}; break;
    }
    painter->setPen(QPen(color, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter->drawPolyline(points);
}

// The column of icons and check marks at the start of a menu entry: none when no entry has
// either; in a combo box's list, only the check mark's width, as its list is as wide as the box.
int menuIconColumn(const QStyleOptionMenuItem* item, const QWidget* widget) {
    const bool checkable = item->checkType != QStyleOptionMenuItem::NotCheckable;
    // Tells a combo box's list from an ordinary menu by the widget handed in, so callers must pass
    // on the widget they were given.
    if (qobject_cast<const QComboBox*>(widget) != nullptr) return checkable ? 20 : 0;
    // Icons narrower than 16 still get 16, plus 8 before the words: a widest icon of 20 gives a
    // column of 28, and a checkable entry in a menu without icons gets 24.
    return (item->maxIconWidth > 0 || checkable) ? std::max(item->maxIconWidth, 16) + 8 : 0;
}

void paintMenuItem(const QStyleOptionMenuItem* item, QPainter* painter, const QStyle* style, const QWidget* widget) {
    const KitEnvironment env = kitEnvironment(widget);
    const QRect r = item->rect;
    // A separator that carries text is a section heading. This has to come before the plain
    // separator below, which matches on the type alone and would draw a line instead.
    if (item->menuItemType == QStyleOptionMenuItem::Separator && !item->text.isEmpty()) {
        // A section's heading: its title in small semibold secondary words, no line, so that
        // "Group By" and "Sort By" tell apart the entries that follow them.
        painter->save();
        painter->setFont(menuSectionFont());
        painter->setPen(SystemColors::secondaryText(env));
        // The 12 on each side is the 24 that sizeFromContents adds to the width. The words are
        // centred in what is left under the top space, which holds them closer to the entries they
        // head than to those above.
        const QRect words = r.adjusted(12, kMenuSectionTopSpace, -12, 0);
        painter->drawText(words, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextHideMnemonic,
                          painter->fontMetrics().elidedText(item->text, Qt::ElideRight, words.width()));
        painter->restore();
        return;
    }
    if (item->menuItemType == QStyleOptionMenuItem::Separator) {
        SmoothPainting smooth(painter);
        painter->setPen(QPen(hairline(env), 1));
        // QRect's centre is a whole pixel, and the half moves the line to the middle of that row:
        // a separator at 0 with height 9 has its centre at 4, so the line lies at 4.5 and fills
        // row 4 alone instead of blurring over two.
        const qreal y = r.center().y() + 0.5;
        painter->drawLine(QPointF(r.left() + 8, y), QPointF(r.right() - 8, y));
        return;
    }
    const bool isEnabled = item->state.testFlag(QStyle::State_Enabled);
    // A disabled entry is not highlighted even when the keyboard stands on it, so its text keeps
    // the disabled colour instead of turning white.
    const bool selected = isEnabled && item->state.testFlag(QStyle::State_Selected);
    QColor text = isEnabled ? SystemColors::primaryText(env) : item->palette.color(QPalette::Disabled, QPalette::Text);
    if (selected) {
        SmoothPainting smooth(painter);
        // One pixel is left free above and below, so the highlight does not touch the edges of the
        // neighbouring entries.
        painter->fillPath(roundedPath(QRectF(r).adjusted(0, 1, 0, -1), kMenuSelectionRadius), env.accent);
        text = white();
    }
    const bool checkable = item->checkType != QStyleOptionMenuItem::NotCheckable;
    const int iconColumn = menuIconColumn(item, widget);
    // The column ends with the 8 pixels of space before the words, so a column of 24 leaves a box
    // 16 wide. Without a column the width stops at 0 instead of going negative.
    const QRect iconBox(r.left() + 8, r.top(), std::max(iconColumn - 8, 0), r.height());
    // Check mark and icon share one place and the mark wins: a checked entry does not show its
    // icon, while an unchecked one does.
    if (checkable && item->checked) {
        paintSymbol(*painter, "checkmark", QRectF(iconBox).adjusted(1, 5, -1, -5), text);
    } else if (!item->icon.isNull()) {
        const int side = style->pixelMetric(QStyle::PM_SmallIconSize, item, widget);
        const QIcon::Mode mode = !isEnabled ? QIcon::Disabled : selected ? QIcon::Selected : QIcon::Normal;
        // The pixmap is fetched at the screen's pixel ratio but drawn into a target measured in
        // logical pixels, so it stays sharp on a dense screen without growing.
        const QPixmap pixmap = item->icon.pixmap(QSize(side, side), painter->device()->devicePixelRatioF(), mode);
        const QRect target(iconBox.left() + (iconBox.width() - side) / 2, iconBox.top() + (iconBox.height() - side) / 2,
                           side, side);
        painter->drawPixmap(target, pixmap);
    }
    int textFlags = Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextShowMnemonic;
    // The ampersand of a mnemonic is taken out of the text in either case; this flag only drops
    // the underline where the style hint asks for none.
    if (!style->styleHint(QStyle::SH_UnderlineShortcut, item, widget)) textFlags |= Qt::TextHideMnemonic;
    const int arrowRoom = item->menuItemType == QStyleOptionMenuItem::SubMenu ? 18 : 0;
    // With an entry 200 wide and a column of 24, the words start at 32 and have 156, which leaves
    // 12 free at the right; a submenu's arrow takes 18 more. Without a column, 4 extra pixels keep
    // the words off the edge.
    const QRect textRect(r.left() + 8 + iconColumn + (iconColumn > 0 ? 0 : 4), r.top(),
                         r.width() - 8 - iconColumn - 12 - arrowRoom, r.height());
    // Qt puts an entry's shortcut after a tab in its text. For "Open\tCtrl+O" the tab is at 4, so
    // the left 4 characters are the label and those from 5 on the shortcut; with no tab the whole
    // text is the label.
    const qsizetype tab = item->text.indexOf(QLatin1Char('\t'));
    painter->save();
    painter->setFont(item->font);
    painter->setPen(text);
    painter->drawText(textRect, textFlags | Qt::AlignLeft, tab < 0 ? item->text : item->text.left(tab));
    if (tab >= 0) {
        painter->setPen(selected ? at(white(), 0.85) : SystemColors::secondaryText(env));
        // Label and shortcut are drawn into the same rectangle from opposite sides, and neither is
        // elided. They stay apart because sizeFromContents reserved room for both.
        painter->drawText(textRect, textFlags | Qt::AlignRight, item->text.mid(tab + 1));
    }
    painter->restore();
    if (arrowRoom > 0) {
        paintChevron(painter, QRectF(r.right() - arrowRoom, r.top(), arrowRoom - 6, r.height()), Qt::RightArrow, text);
    }
}

// The scroll bar's parts without arrow buttons: the groove is the whole bar, the slider a
// share of it in proportion to the page.
QRect scrollBarPart(const QStyleOptionSlider* bar, QStyle::SubControl sub) {
    const QRect whole = bar->rect;
    const bool horizontal = bar->orientation == Qt::Horizontal;
    const int length = horizontal ? whole.width() : whole.height();
    const int range = bar->maximum - bar->minimum;
    int sliderLength = length;
    // With nothing to scroll, the slider keeps the full length. The check also keeps the division
    // below from meeting a zero when the page step is 0 as well.
    if (range > 0) {
        // Worked out in 64 bits because length times page step, or range plus page step, can
        // exceed an int in a very long document.
        const qint64 scaled = qint64(length) * bar->pageStep / (qint64(range) + bar->pageStep);
        // With a length of 200, a range of 900 and a page step of 100, the share is 200 * 100 /
        // 1000 = 20, which is raised to 28. The inner minimum keeps the bounds in order on a bar
        // shorter than 28, where the slider fills the bar.
        sliderLength = std::clamp(int(scaled), std::min(kScrollBarSliderMinimum, length), length);
    }
    // The slider travels only over what its own length leaves free. With a length of 200 and a
    // slider of 28 that is 172, so position 450 of 0 to 900 starts it at 86.
    const int start = QStyle::sliderPositionFromValue(bar->minimum, bar->maximum, bar->sliderPosition,
                                                      length - sliderLength, bar->upsideDown);
    const auto span = [&](int from, int size) {
        return horizontal ? QRect(whole.left() + from, whole.top(), size, whole.height())
                          : QRect(whole.left(), whole.top() + from, whole.width(), size);
    };
    switch (sub) {
    case QStyle::SC_ScrollBarGroove: return whole;
    case QStyle::SC_ScrollBarSlider: return span(start, sliderLength);
    // Together with the slider and the add page below, this covers the whole length without gap or
    // overlap: 86 before, 28 for the slider and 200 - 86 - 28 = 86 after.
    case QStyle::SC_ScrollBarSubPage: return span(0, start);
    case QStyle::SC_ScrollBarAddPage: return span(start + sliderLength, length - start - sliderLength);
    // The arrow buttons end up here with an empty rectangle, so there is no place where a click
    // could hit them.
    default: return {};
    }
}

void paintScrollBar(const QStyleOptionSlider* bar, QPainter* painter, const QWidget* widget) {
    const KitEnvironment env = kitEnvironment(widget);
    SmoothPainting smooth(painter);
    const bool horizontal = bar->orientation == Qt::Horizontal;
    const bool active = bar->activeSubControls.testFlag(QStyle::SC_ScrollBarSlider);
    // Held down counts only when the slider itself is the active part, so a press on the groove
    // does not darken the thumb.
    const bool pressed = active && bar->state.testFlag(QStyle::State_Sunken);
    const bool over = bar->state.testFlag(QStyle::State_MouseOver);
    // A faint track only while the pointer is over the bar, as overlay bars show theirs.
    if (over) {
        painter->fillRect(bar->rect, at(SystemColors::primaryText(env), env.dark() ? 0.05 : 0.035));
    }
    // Returns after the track has been drawn but before the thumb, which would otherwise fill the
    // entire bar when there is nothing to scroll.
    if (bar->maximum == bar->minimum) return;
    const QRectF slider = QRectF(scrollBarPart(bar, QStyle::SC_ScrollBarSlider));
    // The thumb widens under the pointer. Testing for the press as well keeps it wide while a drag
    // has carried the pointer off the bar.
    const qreal inset = over || pressed ? 2.5 : 3.5;
    const QRectF thumb = horizontal ? slider.adjusted(2, inset, -2, -inset) : slider.adjusted(inset, 2, -inset, -2);
    const double strength = pressed ? 0.5 : active || over ? 0.38 : 0.26;
    // Half of the thumb's thickness, which rounds its ends fully: 2.5 at rest and 3.5 when
    // widened.
    const qreal radius = (horizontal ? thumb.height() : thumb.width()) / 2;
    painter->fillPath(roundedPath(thumb, radius), at(SystemColors::primaryText(env), strength));
}

void paintHeaderSection(const QStyleOption* option, QPainter* painter, const QWidget* widget) {
    const KitEnvironment env = kitEnvironment(widget);
    painter->fillRect(option->rect, option->palette.brush(QPalette::Base));
    painter->save();
    painter->setPen(QPen(hairline(env), 1));
    const QRect r = option->rect;
    painter->drawLine(r.bottomLeft(), r.bottomRight());
    // The area past the last section is painted here too. If the option is not a header's, the
    // cast gives null and only the fill and the bottom line are drawn.
    const auto* header = qstyleoption_cast<const QStyleOptionHeader*>(option);
    const bool last = header != nullptr && (header->position == QStyleOptionHeader::End ||
                                            header->position == QStyleOptionHeader::OnlyOneSection);
    // The dividers separate columns, so the last one has none after it and vertical headers have
    // none at all.
    if (header != nullptr && header->orientation == Qt::Horizontal && !last) {
        painter->setPen(QPen(hairline(env, 0.7), 1));
        painter->drawLine(QPoint(r.right(), r.top() + 6), QPoint(r.right(), r.bottom() - 6));
    }
    painter->restore();
}

// An icon engine that holds a function in place of a picture. The first call that needs the
// picture runs the function, and from then on the calls are handed to the icon it returned.
class DeferredIconEngine final : public QIconEngine {
public:
    // Shared by an engine and its clones. Until the first use icon is empty and resolve is set;
    // afterwards icon holds the result and resolve is cleared.
    struct Picture {
        std::function<QIcon()> resolve;
        std::optional<QIcon> icon;
    };

    explicit DeferredIconEngine(std::shared_ptr<Picture> picture) : picture_(std::move(picture)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        icon().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return icon().actualSize(size, mode, state);
    }
    // At the size asked, in device pixels: the icon that asks sets the pixel ratio itself.
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        // The size arrives already multiplied: 16 logical pixels on a screen of ratio 2 come as
        // 32. Passing 2 here instead of 1.0 would produce 64.
        return icon().pixmap(size, 1.0, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return icon().availableSizes(mode, state);
    }
    QString iconName() override { return icon().name(); }
    QString key() const override { return QStringLiteral("hushwarden-deferred"); }
    // The clone points at the same picture, so whichever copy is painted first does the lookup for
    // all of them.
    QIconEngine* clone() const override { return new DeferredIconEngine(picture_); }

private:
    QIcon& icon() {
        if (!picture_->icon) {
            // A missing function gives an empty icon, which is stored like any other result, so
            // the lookup is not tried again.
            picture_->icon = picture_->resolve ? picture_->resolve() : QIcon();
            // Dropping the function also frees what it captured, which is not needed once the icon
            // is there.
            picture_->resolve = nullptr;
        }
        return *picture_->icon;
    }

    std::shared_ptr<Picture> picture_;
};

QIcon messageIcon(std::string_view symbol, const QColor& color) {
    // The mode is ignored on purpose: a message's icon keeps its colour whether normal, disabled
    // or selected.
    return symbolIcon(symbol, [color](QIcon::Mode) { return color; });
}

bool takesPointingHand(const QWidget* widget) {
    // Both polish and unpolish decide by this list, so a kind of widget added here gets its filter
    // installed and removed alike.
    return qobject_cast<const QPushButton*>(widget) != nullptr || qobject_cast<const QCheckBox*>(widget) != nullptr ||
           qobject_cast<const QRadioButton*>(widget) != nullptr || qobject_cast<const QComboBox*>(widget) != nullptr;
}

// Keeps the pointing hand of the stock buttons in step with their enabled state.
class CursorFollower final : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Qt sends this event once the enabled state has changed, so the cursor is worked out from
        // the new state.
        if (event->type() == QEvent::EnabledChange) {
            if (auto* widget = qobject_cast<QWidget*>(watched)) updatePointingHandCursor(widget);
        }
        // Never swallows the event: the widget still has to handle the change and repaint itself.
        return false;
    }
};

// Owned by the application object, so it ends with it; a later application gets a new one.
CursorFollower& cursorFollower() {
    static QPointer<CursorFollower> follower;
    // The QPointer turns null when the application deletes the follower, and that is what makes
    // the next call create a new one. An application object must exist by then, as it becomes the
    // parent.
    if (follower.isNull()) follower = new CursorFollower(qApp);
    return *follower;
}

}  // namespace

QPalette kitPalette(const KitEnvironment& env) {
    const QColor text = SystemColors::primaryText(env);
    const QColor window = SystemColors::windowBackground(env);
    const QColor control = SystemColors::controlBackground(env);
    // A small step from the control background towards the text colour, so alternate rows and
    // buttons turn lighter in dark mode and darker in light mode.
    const QColor alternate = mix(control, text, env.dark() ? 0.05 : 0.04);
    const QColor disabled = env.dark() ? QColor(0x7A, 0x7A, 0x80) : QColor(0x9A, 0x9A, 0xA0);
    QPalette palette(text, window);
    const std::pair<QPalette::ColorRole, QColor> roles[] = {
        {QPalette::Window, window},
        {QPalette::WindowText, text},
        {QPalette::Base, control},
        {QPalette::AlternateBase, alternate},
        {QPalette::Text, text},
        {QPalette::Button, alternate},
        {QPalette::ButtonText, text},
        {QPalette::BrightText, white()},
        {QPalette::PlaceholderText, disabled},
        {QPalette::Highlight, env.accent},
        {QPalette::HighlightedText, white()},
        {QPalette::Link, env.readable()},
        {QPalette::LinkVisited, env.readable()},
        {QPalette::ToolTipBase, control},
        {QPalette::ToolTipText, text},
        {QPalette::Light, mix(control, white(), 0.3)},
        {QPalette::Midlight, mix(control, text, 0.12)},
        {QPalette::Mid, mix(control, text, 0.3)},
        {QPalette::Dark, mix(control, text, 0.45)},
        {QPalette::Shadow, black()},
    };
    for (const auto& [role, color] : roles) palette.setColor(role, color);
    // Must come after the loop above: setColor without a group writes the active, inactive and
    // disabled groups alike and would overwrite these greys.
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, disabled);
    }
    return palette;
}

// Fusion is the base that receives each call the overrides do not answer themselves.
KitStyle::KitStyle() : QProxyStyle(QStringLiteral("Fusion")) { setObjectName(QStringLiteral("hushwarden-kit")); }

// QApplication falls back on this palette when the style is set, using the environment that holds
// without a widget.
QPalette KitStyle::standardPalette() const { return kitPalette(kitEnvironment(nullptr)); }

void KitStyle::polish(QWidget* widget) {
    QProxyStyle::polish(widget);
    if (qobject_cast<QAbstractButton*>(widget) != nullptr || qobject_cast<QComboBox*>(widget) != nullptr ||
        qobject_cast<QScrollBar*>(widget) != nullptr || qobject_cast<QHeaderView*>(widget) != nullptr ||
        qobject_cast<QMenu*>(widget) != nullptr) {
        // With this attribute Qt repaints the widget as the pointer enters and leaves. Without it
        // the hover looks drawn from State_MouseOver could appear late or stay behind.
        widget->setAttribute(Qt::WA_Hover);
    }
    // A widget that already has a cursor of its own keeps it, and gets no filter either, so a
    // later change of its enabled state does not replace that cursor.
    if (takesPointingHand(widget) && !widget->testAttribute(Qt::WA_SetCursor)) {
        updatePointingHandCursor(widget);
        widget->installEventFilter(&cursorFollower());
    }
}

void KitStyle::unpolish(QWidget* widget) {
    // Qt ignores the removal of a filter that was not installed, so widgets that polish passed
    // over need no separate test.
    if (takesPointingHand(widget)) widget->removeEventFilter(&cursorFollower());
    QProxyStyle::unpolish(widget);
}

void KitStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const {
    const KitEnvironment env = kitEnvironment(widget);
    // A return means the element is done, even if nothing was drawn; a break hands it to Fusion
    // after the switch.
    switch (element) {
    case PE_PanelButtonCommand:
        paintPushButtonPlate(option, painter, widget);
        return;
    case PE_FrameDefaultButton:
        // Draws nothing, because the default button is already set apart by the primary role of
        // its plate.
        return;
    case PE_PanelLineEdit: {
        const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
        // A line width of 0 marks a line edit without a frame. It gets no plate from the kit, so
        // one that sits inside another control does not show a second border.
        if (frame == nullptr || frame->lineWidth <= 0) break;
        paintFieldPlate(QRectF(option->rect), option->state.testFlag(State_HasFocus), enabled(option), env, painter);
        return;
    }
    case PE_FrameLineEdit:
        return;  // the panel draws the frame
    case PE_IndicatorCheckBox:
    case PE_IndicatorRadioButton:
        paintIndicator(element, option, painter, env);
        return;
    case PE_FrameFocusRect: {
        // The kit's ring, only when focus came by the keyboard, around the rectangle the widget
        // gives (check boxes, list rows). Push buttons and fields ring their own plates.
        if (!showsKeyboardFocus(option) || qobject_cast<const QPushButton*>(widget) != nullptr) return;
        paintFocusRing(*painter, QRectF(option->rect), 4, env.accent);
        return;
    }
    case PE_PanelMenu:
    case PE_FrameMenu:
        painter->fillRect(option->rect, SystemColors::controlBackground(env));
        // The outline lies on the outermost pixel, for which PM_MenuPanelWidth reserves 1.
        strokeEdge(painter, option->rect, hairline(env, 1.6));
        return;
    case PE_PanelTipLabel:
        painter->fillRect(option->rect, option->palette.brush(QPalette::ToolTipBase));
        strokeEdge(painter, option->rect, hairline(env, 1.6));
        return;
    case PE_Frame:
        // The frame of lists and text areas: one hairline, no sunken bevel.
        strokeEdge(painter, option->rect, hairline(env, 1.3));
        return;
    case PE_PanelScrollAreaCorner:
        painter->fillRect(option->rect, option->palette.brush(QPalette::Base));
        return;
    case PE_IndicatorHeaderArrow: {
        const auto* header = qstyleoption_cast<const QStyleOptionHeader*>(option);
        if (header == nullptr) break;
        paintChevron(painter, QRectF(option->rect),
                     header->sortIndicator == QStyleOptionHeader::SortUp ? Qt::UpArrow : Qt::DownArrow,
                     SystemColors::secondaryText(env));
        return;
    }
    case PE_IndicatorArrowDown:
    case PE_IndicatorArrowUp:
    case PE_IndicatorArrowRight: {
        const Qt::ArrowType direction = element == PE_IndicatorArrowUp     ? Qt::UpArrow
                                        : element == PE_IndicatorArrowDown ? Qt::DownArrow
                                                                           : Qt::RightArrow;
        paintChevron(painter, QRectF(option->rect), direction,
                     enabled(option) ? SystemColors::secondaryText(env)
                                     : option->palette.color(QPalette::Disabled, QPalette::Text));
        return;
    }
    default: break;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void KitStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                           const QWidget* widget) const {
    const KitEnvironment env = kitEnvironment(widget);
    switch (element) {
    case CE_PushButtonBevel:
        paintPushButtonPlate(option, painter, widget);
        if (showsKeyboardFocus(option)) {
            // Drawn after the plate and with the radius of the same button style, so the ring
            // follows the plate's corners.
            paintFocusRing(*painter, QRectF(option->rect), pushButtonStyle(option).cornerRadius(), env.accent);
        }
        return;
    case CE_PushButtonLabel: {
        const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
        if (button == nullptr) break;
        const ActionButtonLook look = pushButtonLook(option, widget);
        // A copy, since the option belongs to the caller and is const; only the text colour in it
        // changes.
        QStyleOptionButton label = *button;
        // The whole disabled button fades, its words with it.
        label.palette.setColor(QPalette::ButtonText, at(look.label, look.label.alphaF() * look.opacity));
        painter->save();
        // Only the weight comes from the look. Family and size stay those the painter already has,
        // and the restore below undoes the change for whatever is painted next.
        QFont font = painter->font();
        font.setWeight(look.weight);
        painter->setFont(font);
        QProxyStyle::drawControl(element, &label, painter, widget);
        painter->restore();
        return;
    }
    case CE_MenuItem:
        if (const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option)) {
            paintMenuItem(item, painter, this, widget);
            return;
        }
        break;
    case CE_MenuEmptyArea:
        // Nothing to do: the menu's panel has already filled the background under its entries.
        return;
    case CE_ShapedFrame:
        QProxyStyle::drawControl(element, option, painter, widget);
        // A scroll area takes the keyboard to scroll by it: it shows when it has it, as every
        // other stop of Tab does, inside its edges (a panel's outline or band may lie on them).
        if (qobject_cast<const QScrollArea*>(widget) != nullptr && showsKeyboardFocus(option)) {
            paintFocusRing(*painter, QRectF(option->rect).adjusted(4, 4, -4, -4), 6, env.accent);
        }
        return;
    case CE_HeaderSection:
        paintHeaderSection(option, painter, widget);
        return;
    case CE_HeaderEmptyArea:
        paintHeaderSection(option, painter, widget);
        return;
    case CE_HeaderLabel: {
        const auto* header = qstyleoption_cast<const QStyleOptionHeader*>(option);
        if (header == nullptr) break;
        painter->save();
        painter->setFont(kitFont(TextStyle::callout, QFont::DemiBold));
        painter->setPen(SystemColors::secondaryText(env));
        const QRect r = option->rect.adjusted(4, 0, -4, 0);
        painter->drawText(r, int(header->textAlignment | Qt::AlignVCenter) | Qt::TextSingleLine,
                          painter->fontMetrics().elidedText(header->text, Qt::ElideRight, r.width()));
        painter->restore();
        return;
    }
    default: break;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

void KitStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                                  const QWidget* widget) const {
    switch (control) {
    case CC_ScrollBar:
        if (const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option)) {
            paintScrollBar(bar, painter, widget);
            return;
        }
        break;
    case CC_ComboBox:
        if (const auto* combo = qstyleoption_cast<const QStyleOptionComboBox*>(option)) {
            const KitEnvironment env = kitEnvironment(widget);
            if (combo->editable) {
                paintFieldPlate(QRectF(option->rect), option->state.testFlag(State_HasFocus), enabled(option), env,
                                painter);
            } else {
                QStyleOptionButton plate;
                plate.rect = option->rect;
                // Without the sunken flag the box does not take on the pressed look while it is
                // held or its list is open; hover and disabled states carry over.
                plate.state = option->state & ~State_Sunken;
                plate.palette = option->palette;
                plate.direction = option->direction;
                paintPushButtonPlate(&plate, painter, widget);
                if (showsKeyboardFocus(option)) {
                    paintFocusRing(*painter, QRectF(option->rect), pushButtonStyle(&plate).cornerRadius(), env.accent);
                }
            }
            // The place comes from Fusion's layout through subControlRect, so the chevron sits
            // where the box keeps room for its arrow.
            const QRect arrow = subControlRect(CC_ComboBox, option, SC_ComboBoxArrow, widget);
            paintChevron(painter, QRectF(arrow).adjusted(2, 0, -4, 0), Qt::DownArrow,
                         enabled(option) ? SystemColors::secondaryText(env)
                                         : option->palette.color(QPalette::Disabled, QPalette::Text));
            return;
        }
        break;
    default: break;
    }
    QProxyStyle::drawComplexControl(control, option, painter, widget);
}

QRect KitStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                               const QWidget* widget) const {
    // Qt uses these rectangles to find which part was clicked and to follow a drag, so the kit's
    // slider has to be reported here as well as painted. Fusion's own layout would leave room for
    // arrow buttons.
    if (control == CC_ScrollBar) {
        if (const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option)) {
            return visualRect(bar->direction, bar->rect, scrollBarPart(bar, sub));
        }
    }
    return QProxyStyle::subControlRect(control, option, sub, widget);
}

QRect KitStyle::subElementRect(SubElement element, const QStyleOption* option, const QWidget* widget) const {
    const QRect rect = QProxyStyle::subElementRect(element, option, widget);
    if (element == SE_LineEditContents) {
        // Words keep clear of the field's rounded ends.
        const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
        // The same test as for the plate in drawPrimitive: only a field with a frame gets the
        // inset. Contents 100 wide shrink to 90.
        if (frame != nullptr && frame->lineWidth > 0) return rect.adjusted(kFieldTextInset, 0, -kFieldTextInset, 0);
    }
    return rect;
}

int KitStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
    switch (metric) {
    case PM_ScrollBarExtent: return kScrollBarExtent;
    case PM_ScrollBarSliderMin: return kScrollBarSliderMinimum;
    case PM_IndicatorWidth:
    case PM_IndicatorHeight:
    case PM_ExclusiveIndicatorWidth:
    case PM_ExclusiveIndicatorHeight: return kIndicatorSide;
    case PM_MenuHMargin:
    case PM_MenuVMargin: return kMenuMargin;
    case PM_MenuPanelWidth: return 1;
    case PM_ToolTipLabelFrameWidth: return 6;
    case PM_MessageBoxIconSize: return 40;
    case PM_ButtonShiftHorizontal:
    // The label stays in place while the button is pressed; only its look changes.
    case PM_ButtonShiftVertical: return 0;
    default: return QProxyStyle::pixelMetric(metric, option, widget);
    }
}

QSize KitStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                 const QWidget* widget) const {
    // Fusion's answer is the starting point, and apart from section headings and separators the
    // cases below only enlarge it.
    QSize result = QProxyStyle::sizeFromContents(type, option, size, widget);
    switch (type) {
    case CT_PushButton: {
        const ActionButtonStyle style = pushButtonStyle(option);
        // The size passed in is that of the contents alone, so the padding is added on both sides.
        // Whichever is wider wins, which keeps any extra room Fusion asked for.
        result.setWidth(std::max(result.width(), size.width() + int(2 * style.horizontalPadding())));
        result.setHeight(std::max(result.height(), int(style.minimumHeight())));
        break;
    }
    case CT_MenuItem:
        if (const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option)) {
            if (item->menuItemType == QStyleOptionMenuItem::Separator && !item->text.isEmpty()) {
                const QFontMetrics metrics(menuSectionFont());
                result.setWidth(std::max(result.width(), 24 + metrics.horizontalAdvance(item->text)));
                // Set outright instead of as a minimum, because Fusion measures this item as a
                // separator. A font 14 high gives 6 + 14 + 6 = 26.
                result.setHeight(kMenuSectionTopSpace + metrics.height() + 6);
                break;
            }
            if (item->menuItemType == QStyleOptionMenuItem::Separator) {
                result.setHeight(kMenuSeparatorHeight);
                break;
            }
            // The room paintMenuItem lays out: margins, the icon or check column, the words,
            // the shortcut (QMenu reserves its width apart) and a submenu's chevron.
            const int iconColumn = std::max(menuIconColumn(item, widget), 4);
            const int shortcut = item->reservedShortcutWidth > 0 ? item->reservedShortcutWidth + 16 : 0;
            const int arrow = item->menuItemType == QStyleOptionMenuItem::SubMenu ? 18 : 0;
            // For words 80 wide with no column and a shortcut of 40, this is 8 + 4 + 80 + 56 + 12
            // = 160. The 56 includes 16 of space, so label and shortcut do not run together.
            result.setWidth(std::max(result.width(), 8 + iconColumn + size.width() + shortcut + 12 + arrow));
            result.setHeight(std::max(result.height(), kMenuItemHeight));
        }
        break;
    case CT_ComboBox:
        // Room for the list's check mark: the list is as wide as the box.
        result.setWidth(result.width() + 16);
        result.setHeight(std::max(result.height(), kFieldMinimumHeight));
        break;
    case CT_LineEdit: result.setHeight(std::max(result.height(), kFieldMinimumHeight)); break;
    default: break;
    }
    return result;
}

int KitStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                        QStyleHintReturn* returnData) const {
    switch (hint) {
    // The kit's buttons carry words, not stock pictures.
    case SH_DialogButtonBox_ButtonsHaveIcons: return 0;
    // Disabled text is greyed or faded by the kit's own colours, with no etched shadow or dither
    // pattern on top.
    case SH_EtchDisabledText:
    case SH_DitherDisabledText: return 0;
    // The scale runs from 0 to 255, so tool tips are fully opaque.
    case SH_ToolTipLabel_Opacity: return 255;
    // Makes QMenu render separators with a title as sections; the heading branches in
    // paintMenuItem and sizeFromContents depend on it.
    case SH_Menu_SupportsSections: return 1;
    // Qt's own widget animations (scroll bars, tab moves) keep still when motion is reduced.
    case SH_Widget_Animation_Duration:
        return kitEnvironment(widget).reduceMotion ? 0
                                                   : QProxyStyle::styleHint(hint, option, widget, returnData);
    default: return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
}

QIcon KitStyle::standardIcon(StandardPixmap pixmap, const QStyleOption* option, const QWidget* widget) const {
    const KitEnvironment env = kitEnvironment(widget);
    switch (pixmap) {
    case SP_MessageBoxInformation: return messageIcon("info.circle", env.readable());
    case SP_MessageBoxQuestion: return messageIcon("questionmark.circle", env.readable());
    case SP_MessageBoxWarning:
        return messageIcon("exclamationmark.triangle", SystemColors::orange(env));
    case SP_MessageBoxCritical: return messageIcon("xmark.circle", SystemColors::red(env));
    case SP_LineEditClearButton: {
        // A line edit asks for its clear button's icon as the button is made, and Fusion's
        // answer (a search through the desktop's icon theme, then the image plugins for its
        // own picture) costs more than the rest of the window the search field sits in.
        // The button shows only once there is text: the same icon is looked up then.
        std::optional<QStyleOption> asked;
        // The option is copied because the caller's may be gone by the time the icon is first
        // painted. The style and the widget are held by QPointer for the same reason.
        if (option != nullptr) asked = *option;
        return deferredIcon([style = QPointer<const KitStyle>(this), asked, from = QPointer<const QWidget>(widget)] {
            if (!style) return QIcon();
            // The class name in the call goes past this override to the proxy's own version. A
            // plain standardIcon call would come back here and return another deferred icon, which
            // would again need resolving, without end.
            return style->QProxyStyle::standardIcon(SP_LineEditClearButton, asked ? &*asked : nullptr, from.data());
        });
    }
    default: return QProxyStyle::standardIcon(pixmap, option, widget);
    }
}

QIcon deferredIcon(std::function<QIcon()> resolve) {
    auto picture = std::make_shared<DeferredIconEngine::Picture>();
    picture->resolve = std::move(resolve);
    // QIcon takes ownership of the engine. The picture behind it is counted by shared_ptr and
    // lives as long as the last engine that refers to it.
    return QIcon(new DeferredIconEngine(std::move(picture)));
}

namespace {

// The platform's own choice of effects stands when motion is not reduced; reduced motion
// turns off the general switch, which silences every single effect.
void applyQtEffects(bool reduceMotion) {
    // Read once, on the first call and before the line below writes the same switch. Reading it on
    // later calls would return the value set here in place of the platform's.
    static const bool platformEffects = QApplication::isEffectEnabled(Qt::UI_General);
    // A platform with effects on gets them switched off by reduced motion and back on afterwards;
    // one with effects off stays off either way.
    QApplication::setEffectEnabled(Qt::UI_General, platformEffects && !reduceMotion);
}

}  // namespace

void applyKitAppearance(const KitEnvironment& env) {
    // The style first: setting a style puts the palette back to the style's own.
    if (!kitStyleInstalled()) QApplication::setStyle(new KitStyle);
    hideFocusRingsOnClick();
    returnFocusAfterDialogs();
    openMenuOnShiftF10();
    const QPalette palette = kitPalette(env);
    // Needed even right after the style was installed: env is registered only at the end of this
    // function, so the style's own palette could not yet be based on it.
    QApplication::setPalette(palette);
    // Tool tips keep a palette of their own, which the application's palette does not replace.
    QToolTip::setPalette(palette);
    applyQtEffects(env.reduceMotion);
    setApplicationKitEnvironment(env);
}

void applyKitReduceMotion(bool reduceMotion) {
    KitEnvironment env = kitEnvironment(nullptr);
    // Done before the comparison, so the switch is set even if the environment already holds this
    // value; the early return only spares registering an unchanged environment.
    applyQtEffects(reduceMotion);
    if (env.reduceMotion == reduceMotion) return;
    env.reduceMotion = reduceMotion;
    setApplicationKitEnvironment(env);
}

// Asks by type, so a KitStyle set elsewhere counts too, and applyKitAppearance can be called again
// for a new environment without building a second style.
bool kitStyleInstalled() { return qobject_cast<KitStyle*>(QApplication::style()) != nullptr; }

}  // namespace hushwarden::kit
