/*
 * Presents a row of buttons as one choice. The control holds the selection, and the segments ask
 * it instead of keeping their own. A click or arrow key only calls onSelect; the choice moves when
 * the owner calls setSelection(), which starts the glide, moves the tab stop and tells screen
 * readers. The control paints the track and indicator underneath, while each segment paints its
 * hover highlight, label and focus ring on top. The accessibility factory here also serves the
 * busy indicator and widgets marked decorative.
 */
#include "app/components/GlassSegmentedControl.h"

#include <QAccessible>
#include <algorithm>
#include <cmath>
#include <utility>
#include <QAccessibleWidget>
#include <QBoxLayout>
#include <QCoreApplication>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>

#include "app/components/KitFocus.h"
#include "app/components/KitShapes.h"

namespace hushwarden::kit {

SegmentMetrics segmentMetrics(SegmentedControlSize size) {
    switch (size) {
    case SegmentedControlSize::compact: return {66, 28, 0.82};
    case SegmentedControlSize::wide: return {146, 30, 0.85};
    }
    // Reached only by a value outside the enumerators, which is treated as compact.
    return {66, 28, 0.82};
}

// Selection goes before hover, so the chosen segment looks the same under the pointer. Hover
// counts only while enabled.
SegmentLook segmentLook(const KitEnvironment& env, bool selected, bool enabled, bool hovering, bool pressed) {
    const bool hover = hovering && enabled;
    SegmentLook look;
    look.weight = selected ? QFont::DemiBold : (hover ? QFont::Medium : QFont::Normal);
    look.label = (selected || hover) ? SystemColors::primaryText(env) : SystemColors::secondaryText(env);
    if (selected) {
        look.background = SegmentLook::Background::indicator;
    } else if (hover) {
        look.background = SegmentLook::Background::hoverHighlight;
    }
    look.scale = (pressed && !env.reduceMotion) ? 0.98 : 1.0;
    look.opacity = enabled ? 1.0 : 0.5;
    return look;
}

// With reduced transparency the fill keeps its default, and paintEvent() does not draw it.
SegmentIndicatorLook segmentIndicatorLook(const KitEnvironment& env) {
    const bool dark = env.dark();
    SegmentIndicatorLook look;
    if (env.reduceTransparency) {
        look.base = SystemColors::controlBackground(env);
    } else {
        look.base = materialColor(Material::thin, env);
        look.fill = {at(white(), dark ? 0.16 : 0.52), at(env.accent, dark ? 0.24 : 0.18), {}};
    }
    look.outline = {at(white(), dark ? 0.42 : 0.82), at(mix(env.accent, white(), 0.18), dark ? 0.70 : 0.50), {}};
    look.shadow = {at(mix(env.accent, black(), 0.24), dark ? 0.24 : 0.12), 5, {0, 2}};
    return look;
}

// White lightens the segment in the dark scheme and black darkens it in the light one. These are
// the strengths of a finished fade; the segment's paintEvent() multiplies them by the fade's
// level.
SegmentHoverLook segmentHoverLook(const KitEnvironment& env) {
    const bool dark = env.dark();
    return {dark ? at(white(), 0.055) : at(black(), 0.035), at(env.accent, dark ? 0.07 : 0.045),
            at(mix(env.accent, white(), 0.18), dark ? 0.28 : 0.20)};
}

SegmentTrackLook segmentTrackLook(const KitEnvironment& env) {
    const bool dark = env.dark();
    SegmentTrackLook look;
    if (env.reduceTransparency) {
        look.base = SystemColors::controlBackground(env);
    } else {
        look.base = materialColor(Material::thin, env);
        look.fill = dark ? Stops{at(white(), 0.05), at(mix(env.accent, black(), 0.38), 0.12), at(black(), 0.08)}
                         : Stops{at(white(), 0.30), at(mix(env.accent, white(), 0.52), 0.11),
                                 at(mix(env.accent, black(), 0.16), 0.03)};
    }
    look.outline = dark ? Stops{at(white(), 0.24), at(mix(env.accent, white(), 0.18), 0.40), {}}
                        : Stops{at(white(), 0.78), at(env.accent, 0.30), {}};
    // The control's constructor passes the same radius 7 and offset 3 to shadowReach(), so the two
    // must change together.
    look.shadow = {at(black(), dark ? 0.20 : 0.08), 7, {0, 3}};
    return look;
}

// Reduced motion still moves the indicator, but with a short ease-out in place of the spring.
Motion segmentSelectionMotion(const KitEnvironment& env) {
    return env.reduceMotion ? Motion::easeOut(0.16) : Motion::springy(0.36, 0.78);
}

// Runs inside the control's constructor and already reads the segment size from it, so the
// control's configuration must be set before any segment is made.
GlassSegmentButton::GlassSegmentButton(GlassSegmentedControl* control, QString option, const QString& label)
    : QAbstractButton(control), control_(control), option_(std::move(option)),
      hoverFade_([this] { update(); }, this), pressFade_([this] {
          // The indicator under a pressed segment shrinks with it but is painted by the control,
          // so both need a new drawing at each step.
          update();
          control_->update();
      }, this) {
    const SegmentMetrics metrics = segmentMetrics(control->segmentSize());
    setText(label);
    // The width is provisional: the control widens the segments once it knows all the labels.
    setFixedSize(metrics.width, metrics.height);
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::TabFocus);
    pressOnReturn(this);
    updatePointingHandCursor(this);
    // Supplies only opacity and scale, with no shadow, since the shadow under the chosen segment
    // belongs to the indicator.
    setGraphicsEffect(new FinishEffect(
        [this] {
            return Finish{QPainterPath(), {}, look().opacity, shownScale(), false};
        },
        2, this));
    connect(this, &QAbstractButton::pressed, this, [this] { fadeTo(); });
    connect(this, &QAbstractButton::released, this, [this] { fadeTo(); });
}

// Works out both targets from the current flags, so callers update hovering_ before calling. A
// hidden segment, or one under reduced motion, goes to its target without a fade.
void GlassSegmentButton::fadeTo() {
    const KitEnvironment env = kitEnvironment(this);
    const bool animate = isVisible() && !env.reduceMotion;
    hoverFade_.setTarget(hovering_ && isEnabled() ? 1 : 0, Motion::easeOut(0.14), animate);
    pressFade_.setTarget(isDown() && !env.reduceMotion ? 1 : 0, Motion::easeOut(0.1), animate);
}

// Compared at each call, so a segment cannot disagree with the control about which option is
// chosen.
bool GlassSegmentButton::isSelected() const { return control_->selection() == option_; }

SegmentLook GlassSegmentButton::look() const {
    return segmentLook(kitEnvironment(this), isSelected(), isEnabled(), hovering_, isDown());
}

// The weight is the segment's own, but the size is the control's, so labels in a row shrink
// together.
QFont GlassSegmentButton::labelFont() const {
    QFont font = kitFont(TextStyle::caption, look().weight);
    font.setPixelSize(control_->labelPixelSize());
    return font;
}

// The room is the width less half the height, which keeps text off the rounded ends: 66 - 14 = 52
// for a compact segment. labelPixelSize() uses the same room, so a label is cut with an ellipsis
// only where the smallest scale is still too wide.
QString GlassSegmentButton::shownText() const {
    return QFontMetricsF(labelFont()).elidedText(text(), Qt::ElideRight, width() - height() / 2.0);
}

// Finds one size that suits the tightest label. Labels are measured in DemiBold, the weight of a
// chosen segment, so moving the choice does not change the size. In a compact segment with room
// for 52, a label 104 wide asks for 0.5, is held at 0.82, and a 12 pixel font becomes floor(9.84)
// = 9.
int GlassSegmentedControl::labelPixelSize() const {
    const QFont widest = kitFont(TextStyle::caption, QFont::DemiBold);
    double scale = 1;
    for (const GlassSegmentButton* segment : segments_) {
        const qreal available = segment->width() - segment->height() / 2.0;
        const qreal natural = QFontMetricsF(widest).horizontalAdvance(segment->text());
        if (natural > available && natural > 0) scale = std::min(scale, available / natural);
    }
    if (scale >= 1) return widest.pixelSize();
    scale = std::max(scale, segmentMetrics(configuration_.size).smallestTextScale);
    // Rounds down so the text does not grow past the room, and stays at 1 or more because Qt needs
    // a positive pixel size.
    return std::max(1, static_cast<int>(std::floor(widest.pixelSize() * scale)));
}

// The hit area is the capsule, tested at the pixel's centre, so clicks in the corners outside the
// round ends do nothing.
bool GlassSegmentButton::hitButton(const QPoint& pos) const {
    return capsule(QRectF(rect())).contains(QPointF(pos) + QPointF(0.5, 0.5));
}

void GlassSegmentButton::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    hovering_ = isEnabled();
    fadeTo();
    update();
}

void GlassSegmentButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    hovering_ = false;
    fadeTo();
    update();
}

void GlassSegmentButton::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) {
        if (!isEnabled()) hovering_ = false;
        // Sets the highlight without a fade, so a segment disabled under the pointer loses it at
        // once.
        hoverFade_.setTarget(hovering_ ? 1 : 0, Motion::immediate(), false);
        updatePointingHandCursor(this);
        // The indicator takes its opacity from the chosen segment's enabled state, so the control
        // has to be drawn again as well.
        control_->update();
        update();
    }
}

// The control sees the key first. Keys it does not use go on to QAbstractButton, which handles
// Space.
void GlassSegmentButton::keyPressEvent(QKeyEvent* event) {
    if (control_->chooseNeighbour(this, *event)) {
        event->accept();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

// Qt has already recorded the new focus widget when this arrives, so the tab stop moves to this
// segment.
void GlassSegmentButton::focusInEvent(QFocusEvent* event) {
    QAbstractButton::focusInEvent(event);
    control_->refreshTabStop();
}

void GlassSegmentButton::focusOutEvent(QFocusEvent* event) {
    QAbstractButton::focusOutEvent(event);
    control_->refreshTabStop();
}

void GlassSegmentButton::paintEvent(QPaintEvent*) {
    const KitEnvironment env = kitEnvironment(this);
    const SegmentLook l = look();
    const QRectF bounds(rect());
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The chosen segment gets no highlight, as it would lie over the indicator that the control
    // painted beneath it.
    const double level = isSelected() || !isEnabled() ? 0 : hoverFade_.value();
    if (level > 0) {
        const SegmentHoverLook hover = segmentHoverLook(env);
        const QPainterPath shape = capsule(bounds);
        p.fillPath(shape, at(hover.base, hover.base.alphaF() * level));
        p.fillPath(shape, at(hover.tint, hover.tint.alphaF() * level));
        strokeOutline(p, shape, at(hover.outline, hover.outline.alphaF() * level));
    }
    p.setFont(labelFont());
    // An unchosen label follows the fade's level, in step with the highlight. The look's own label
    // colour would switch at once.
    p.setPen(isSelected() ? l.label : lerp(SystemColors::secondaryText(env), SystemColors::primaryText(env), level));
    p.drawText(bounds, Qt::AlignCenter | Qt::TextSingleLine, shownText());
    if (showsKeyboardFocus(this)) paintFocusRing(p, bounds, bounds.height() / 2, env.accent);
}

GlassSegmentedControl::GlassSegmentedControl(Configuration configuration, QWidget* parent)
    : QWidget(parent), configuration_(std::move(configuration)), glide_([this] { update(); }, this) {
    // Done before the segments exist, so that an interface asked for later comes from the kit's
    // factory.
    installKitAccessibility();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    row->setSpacing(kSpacing);
    // The layout holds the control at the size its segments need, so a parent cannot stretch or
    // squeeze the row.
    row->setSizeConstraint(QLayout::SetFixedSize);
    setAccessibleName(configuration_.groupLabel);
    for (const QString& option : configuration_.options) {
        const QString label = configuration_.label ? configuration_.label(option) : option;
        auto* segment = new GlassSegmentButton(this, option, label);
        if (configuration_.accessibilityLabel) segment->setAccessibleName(configuration_.accessibilityLabel(option));
        if (configuration_.accessibilityHint) segment->setAccessibleDescription((*configuration_.accessibilityHint)(option));
        if (configuration_.accessibilityIdentifier) segment->setObjectName(configuration_.accessibilityIdentifier(option));
        // A disabled segment never reaches here: the button refuses clicks and keys itself.
        connect(segment, &QAbstractButton::clicked, this, [this, option] {
            // Reports the choice and leaves the selection alone. An owner that refuses it simply
            // does not call setSelection(). The option is captured by value because it must
            // outlast this loop.
            if (configuration_.onSelect) configuration_.onSelect(option);
        });
        // The vector only lists the segments. Qt deletes them as children of the control.
        segments_.push_back(segment);
        row->addWidget(segment);
    }
    // A second pass, because the common width depends on every label and the list is complete only
    // now.
    for (GlassSegmentButton* segment : segments_) segment->setFixedWidth(segmentWidth());
    refreshEnabled();
    setGraphicsEffect(new FinishEffect(
        [this] { return Finish{trackShape(), {segmentTrackLook(kitEnvironment(this)).shadow}, 1, 1, false}; },
        shadowReach({{}, 7, {0, 3}}), this));
}

// Null when no segment has the option, which happens when the selection names none of them. With
// duplicate options the first one is returned.
GlassSegmentButton* GlassSegmentedControl::segment(const QString& option) const {
    for (GlassSegmentButton* s : segments_) {
        if (s->option() == option) return s;
    }
    return nullptr;
}

// Without a callback every segment is enabled. The tab stop is worked out afterwards, since the
// segment that held it may just have been disabled.
void GlassSegmentedControl::refreshEnabled() {
    for (GlassSegmentButton* s : segments_) s->setEnabled(!configuration_.isEnabled || configuration_.isEnabled(s->option()));
    refreshTabStop();
}

// Returns true when the key is used up, even if no neighbour could be chosen. setFocus() works
// whatever the focus policy, so it reaches a neighbour that is not yet the tab stop; that
// segment's focusInEvent() then makes it the stop.
bool GlassSegmentedControl::chooseNeighbour(GlassSegmentButton* from, const QKeyEvent& key) {
    // Arrows on the keypad carry KeypadModifier and still count, while Shift+Left or Ctrl+Right is
    // left to others.
    if ((key.modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    int step = 0;
    switch (key.key()) {
    case Qt::Key_Left:
    case Qt::Key_Up: step = -1; break;
    case Qt::Key_Right:
    case Qt::Key_Down: step = 1; break;
    default: return false;
    }
    // The layout mirrors the row right to left: Left then points to the next option.
    if (layoutDirection() == Qt::RightToLeft && (key.key() == Qt::Key_Left || key.key() == Qt::Key_Right)) step = -step;
    const auto at = std::find(segments_.begin(), segments_.end(), from);
    if (at == segments_.end()) return false;
    const auto count = static_cast<std::ptrdiff_t>(segments_.size());
    // Steps past disabled and hidden segments and does not wrap. Of three segments with the middle
    // one disabled, Right on index 0 skips 1 and chooses 2; Right on index 2 makes i = 3 and ends
    // the loop.
    for (std::ptrdiff_t i = (at - segments_.begin()) + step; i >= 0 && i < count; i += step) {
        GlassSegmentButton* neighbour = segments_[static_cast<std::size_t>(i)];
        if (!neighbour->isEnabled() || neighbour->isHidden()) continue;
        // The keyboard first, as Qt's radio groups move it: the owner's answer to the choice
        // (an alert that asks first) then finds it on the segment chosen.
        neighbour->setFocus(step < 0 ? Qt::BacktabFocusReason : Qt::TabFocusReason);
        neighbour->click();
        break;
    }
    // At either end the arrow stays in the group: passed on to QAbstractButton, it would move
    // the keyboard as Tab does, out of the group to whatever widget comes before or after,
    // which may be one nobody sees.
    return true;
}

void GlassSegmentedControl::refreshTabStop() {
    // One stop, so that Tab passes the group in one step and lands on its choice: the segment
    // holding the keyboard while it is in the group (the owner may not have taken what the
    // arrows chose, or may be asking about it in an alert), else the chosen one, else the
    // first that can be chosen.
    const QWidget* focused = window()->focusWidget();
    GlassSegmentButton* stop = nullptr;
    for (GlassSegmentButton* s : segments_) {
        if (s == focused) stop = s;
    }
    if (GlassSegmentButton* chosen = segment(configuration_.selection); stop == nullptr && chosen != nullptr && chosen->isEnabled()) {
        stop = chosen;
    }
    for (GlassSegmentButton* s : segments_) {
        if (stop == nullptr && s->isEnabled()) stop = s;
    }
    // If no segment holds the keyboard and none is enabled, stop is null and Tab passes the whole
    // group by.
    for (GlassSegmentButton* s : segments_) s->setFocusPolicy(s == stop ? Qt::TabFocus : Qt::NoFocus);
}

// Gives one width for all segments. Without widensToFitLabels the width is fixed, and long labels
// shrink and then lose their end instead.
int GlassSegmentedControl::segmentWidth() const {
    const SegmentMetrics m = segmentMetrics(configuration_.size);
    if (!configuration_.widensToFitLabels) return m.width;
    // The room labelPixelSize() leaves a label, at the widest weight a label takes.
    const QFontMetricsF widest(kitFont(TextStyle::caption, QFont::DemiBold));
    int width = m.width;
    for (const GlassSegmentButton* segment : segments_) {
        // A label 80 wide in a compact segment gives 80 + 14 + 2 = 96. labelPixelSize() then finds
        // 96 - 14 = 82 of room, so the label keeps its full size.
        width = std::max(width, static_cast<int>(std::ceil(widest.horizontalAdvance(segment->text()) + m.height / 2.0)) + 2);
    }
    return width;
}

// Repeats the layout's sum: the segments, the gaps between them and the padding on both sides.
// std::max() keeps the gaps from going negative when there are no options.
QSize GlassSegmentedControl::sizeHint() const {
    const SegmentMetrics m = segmentMetrics(configuration_.size);
    const int n = static_cast<int>(configuration_.options.size());
    return {n * segmentWidth() + std::max(0, n - 1) * kSpacing + 2 * kPadding, m.height + 2 * kPadding};
}

// Taken from the laid-out segment. An empty rectangle means nothing is chosen, and paintEvent()
// then draws no indicator.
QRectF GlassSegmentedControl::targetIndicatorRect() const {
    const GlassSegmentButton* selected = segment(configuration_.selection);
    return selected != nullptr ? QRectF(selected->geometry()) : QRectF();
}

// At rest the place is read from the segment again, so the indicator follows a new layout without
// being told.
QRectF GlassSegmentedControl::indicatorRect() const {
    return glide_.running() ? glide_.current() : targetIndicatorRect();
}

// Does not call onSelect, so the owner can call this from inside its own answer to a click without
// starting a loop.
void GlassSegmentedControl::setSelection(const QString& selection) {
    if (configuration_.selection == selection) return;
    // Must be read before the selection changes, because at rest indicatorRect() finds its place
    // through the current selection. During a glide it is the place on screen, so a quick second
    // choice goes on from there.
    const QRectF from = indicatorRect();
    const QString previous = std::exchange(configuration_.selection, selection);
    const QRectF to = targetIndicatorRect();
    // The first call puts the glide at the starting place without motion, and the second moves it
    // on from there. In a hidden control the second one jumps as well.
    glide_.moveTo(from, Motion::immediate(), false);
    glide_.moveTo(to, segmentSelectionMotion(kitEnvironment(this)), isVisible());
    refreshTabStop();
    for (GlassSegmentButton* s : segments_) {
        s->update();
        // Only these two change between checked and not checked, so only they are announced.
        if (s->option() == previous || s->option() == selection) {
            // A screen reader says the new state of the radio button under the keyboard.
            QAccessible::State changed;
            // The event says which flags changed, not their new values. A reader asks state() for
            // those, so this must come after the new selection is stored.
            changed.checked = true;
            QAccessibleStateChangeEvent event(s, changed);
            QAccessible::updateAccessibility(&event);
        }
    }
    update();
}

QPainterPath GlassSegmentedControl::trackShape() const { return capsule(QRectF(rect())); }

// Qt paints the children after their parent, so the labels appear above the indicator drawn here.
void GlassSegmentedControl::paintEvent(QPaintEvent*) {
    const KitEnvironment env = kitEnvironment(this);
    const QRectF bounds(rect());
    const QPainterPath track = trackShape();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);

    const SegmentTrackLook trackLook = segmentTrackLook(env);
    p.fillPath(track, trackLook.base);
    if (!env.reduceTransparency) p.fillPath(track, trackLook.fill.gradient(bounds));
    strokeOutline(p, track, trackLook.outline.gradient(bounds));

    const QRectF indicator = indicatorRect();
    if (indicator.isEmpty()) return;
    const GlassSegmentButton* selected = segment(configuration_.selection);
    if (selected != nullptr) {
        // The segment's own effect fades and shrinks only what the segment paints. The indicator
        // belongs to the control, so the same opacity and scale are applied here to keep label and
        // indicator together.
        p.setOpacity(selected->look().opacity);
        const qreal scale = selected->shownScale();
        if (scale != 1) {
            // Moving the centre to the origin and back makes the indicator shrink around its
            // middle instead of towards the control's corner.
            p.translate(indicator.center());
            p.scale(scale, scale);
            p.translate(-indicator.center());
        }
    }
    const SegmentIndicatorLook look = segmentIndicatorLook(env);
    const QPainterPath shape = capsule(indicator);
    paintShadow(p, shape, look.shadow);
    p.fillPath(shape, look.base);
    if (!env.reduceTransparency) p.fillPath(shape, look.fill.gradient(indicator));
    strokeOutline(p, shape, look.outline.gradient(indicator));
}

namespace {

// Reads everything from the segment when asked, so it holds no state that could fall behind the
// control.
class SegmentAccessible final : public QAccessibleWidget {
public:
    // A radio button, as the keyboard meets it: one of a group, the chosen one checked.
    explicit SegmentAccessible(GlassSegmentButton* segment) : QAccessibleWidget(segment, QAccessible::RadioButton) {
        addControllingSignal(QStringLiteral("clicked(bool)"));
    }

    [[nodiscard]] GlassSegmentButton* segment() const { return static_cast<GlassSegmentButton*>(widget()); }

    QString text(QAccessible::Text t) const override {
        switch (t) {
        case QAccessible::Name: return segment()->accessibleName().isEmpty() ? segment()->text() : segment()->accessibleName();
        case QAccessible::Value:
            if (segment()->isSelected()) {
                //: Adjective: Accessibility value for the active segmented-control choice.
                return QCoreApplication::translate("GlassSegmentedControl", "Selected");
            }
            //: Adjective: Accessibility value for an inactive segmented-control choice.
            return QCoreApplication::translate("GlassSegmentedControl", "Not selected");
        case QAccessible::Description: return segment()->accessibleDescription();
        default: return QAccessibleWidget::text(t);
        }
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        // The buttons are not checkable in Qt's sense, so the base class cannot know the choice
        // and it is filled in here.
        s.checked = segment()->isSelected();
        return s;
    }

    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        // Takes the same route as a mouse click, through onSelect, so the owner may still refuse.
        if (name == pressAction() && segment()->isEnabled()) segment()->click();
    }
};

class ControlAccessible final : public QAccessibleWidget {
public:
    explicit ControlAccessible(QWidget* control) : QAccessibleWidget(control, QAccessible::Grouping) {}
};

// Written by markDecorative() and read by the factory, so both must use this one name.
constexpr const char* kDecorativeProperty = "hushwardenKitDecorative";

// The invisible state and the empty texts together leave a screen reader nothing to say about the
// widget.
class DecorationAccessible final : public QAccessibleWidget {
public:
    explicit DecorationAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::NoRole) {}
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.invisible = true;
        return s;
    }
    QString text(QAccessible::Text) const override { return {}; }
};

// A busy progress bar with no value: work runs, its end unknown.
class BusyAccessible final : public QAccessibleWidget {
public:
    explicit BusyAccessible(QWidget* indicator) : QAccessibleWidget(indicator, QAccessible::ProgressBar) {}
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.busy = true;
        return s;
    }
};

// Qt asks with the object's own class name and then with those of its base classes, so the names
// must match the full names with their namespaces. Null lets Qt go on to its other factories.
QAccessibleInterface* segmentedControlFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("hushwarden::kit::GlassSegmentButton")) {
        if (auto* segment = dynamic_cast<GlassSegmentButton*>(object)) return new SegmentAccessible(segment);
    }
    if (className == QLatin1String("hushwarden::kit::GlassSegmentedControl")) {
        if (auto* control = dynamic_cast<GlassSegmentedControl*>(object)) return new ControlAccessible(control);
    }
    if (className == QLatin1String("hushwarden::kit::BusyIndicator") && object->isWidgetType()) {
        return new BusyAccessible(static_cast<QWidget*>(object));
    }
    // Plain widgets have no class of their own to match, so the property picks out the decorative
    // ones.
    if (className == QLatin1String("QWidget") && object->property(kDecorativeProperty).toBool()) {
        return new DecorationAccessible(static_cast<QWidget*>(object));
    }
    return nullptr;
}

}  // namespace

// The static is initialised once, so the factory is added a single time however many controls and
// indicators call this.
void installKitAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(segmentedControlFactory);
        return true;
    }();
    (void)installed;
}

// Qt keeps the interface it has made for a widget, and the property is read only when that is
// made. Mark the widget before a screen reader first asks about it.
void markDecorative(QWidget* widget) {
    installKitAccessibility();
    widget->setProperty(kDecorativeProperty, true);
}

}  // namespace hushwarden::kit
