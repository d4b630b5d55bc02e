/*
 * Draws a line edit on a rounded plate and fades the plate between a resting and a focused look.
 * The look on screen is computed on demand by shownLook from the environment, focused_ and, while
 * the animator runs, the starting look in from_. Focus changes come from the line edit's events
 * through the event filter or from setFocused, and both end in setFocusedState, the one place that
 * flips focused_. Each animator step asks for a repaint; paintEvent draws the plate and border,
 * and the graphics effect takes its glow from the same look.
 */
#include "app/components/StyledInput.h"

#include <QBoxLayout>
#include <QFocusEvent>
#include <QMouseEvent>
#include <QPainter>

#include "app/components/KitFocus.h"
#include "app/components/KitShapes.h"
#include "app/components/KitSymbols.h"

namespace hushwarden::kit {

namespace {

// The leading symbol, painted in the secondary text colour at the size of the field's font.
class InputSymbol final : public QWidget {
public:
    InputSymbol(QString name, QWidget* parent) : QWidget(parent), name_(std::move(name)) {
        const int side = fontMetrics().height();
        setFixedSize(side, side);
        // Presses on the symbol pass through to the StyledInput under it, whose mousePressEvent
        // then focuses the field.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        paintSymbol(p, name_, QRectF(rect()).adjusted(1, 1, -1, -1), SystemColors::secondaryText(kitEnvironment(this)));
    }

private:
    QString name_;
};

}  // namespace

StyledInputLook styledInputLook(const KitEnvironment& env, bool focused) {
    StyledInputLook look;
    look.material = materialColor(Material::thin, env);
    if (focused) {
        look.border = {at(white(), 0.34), at(mix(env.accent, white(), 0.18), 0.72), {}};
        look.glow = {at(env.accent, 0.22), 14, {0, 0}};
    } else {
        look.border = env.dark() ? Stops{at(white(), 0.24), at(env.accent, 0.24), {}}
                                 : Stops{at(white(), 0.56), at(env.accent, 0.18), {}};
        // The glow at rest uses the same accent as the focused one, with zero strength and size,
        // so the fade changes how strong and wide it is but not its hue.
        look.glow = {at(env.accent, 0), 0, {0, 0}};
    }
    return look;
}

StyledInputLook lerp(const StyledInputLook& a, const StyledInputLook& b, double t) {
    return {lerp(a.material, b.material, t), lerp(a.border, b.border, t), lerp(a.glow, b.glow, t)};
}

StyledInput::StyledInput(const QString& prompt, const QString& systemImage, int width,
                         const QString& accessibilityLabel, const QString& accessibilityIdentifier, QWidget* parent)
    : QWidget(parent), systemImage_(systemImage), field_(new QLineEdit(this)), symbol_(new InputSymbol(systemImage, this)),
      animator_([this](double) { update(); }, this) {
    setFixedSize(width, kHeight);
    setCursor(Qt::IBeamCursor);
    // Only the line edit takes the keyboard, so Tab stops here once and its focus events alone
    // tell the plate when to light up.
    setFocusPolicy(Qt::NoFocus);

    field_->setFrame(false);
    field_->setPlaceholderText(prompt);
    field_->setAttribute(Qt::WA_MacShowFocusRect, false);
    field_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; padding: 0; }"));
    field_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    field_->setAccessibleName(accessibilityLabel);
    field_->setObjectName(accessibilityIdentifier);
    field_->installEventFilter(this);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kMargin, 0, kMargin, 0);
    row->setSpacing(8);
    row->addWidget(symbol_, 0, Qt::AlignVCenter);
    row->addWidget(field_, 1);

    restyleField();
    from_ = styledInputLook(kitEnvironment(this), false);
    // The reach is fixed once, here: its 14 is the focused glow's radius in styledInputLook, and
    // the two must change together.
    setGraphicsEffect(new FinishEffect([this] { return Finish{shape(), {shownLook().glow}, 1, 1, false}; },
                                       shadowReach({{}, 14, {0, 0}}), this));
}

QPainterPath StyledInput::shape() const { return continuousRoundedRect(QRectF(rect()), kCornerRadius); }

QRectF StyledInput::symbolRect() const { return QRectF(symbol_->geometry()); }

StyledInputLook StyledInput::shownLook() const {
    const StyledInputLook target = styledInputLook(kitEnvironment(this), focused_);
    return animator_.running() ? lerp(from_, target, animator_.value()) : target;
}

void StyledInput::setFocused(bool focused) {
    if (focused) {
        field_->setFocus(Qt::OtherFocusReason);
    } else if (field_->hasFocus()) {
        field_->clearFocus();
    }
    // If the line edit's focus changed at once, the event filter has already set the state and
    // this call returns early. In a window that is not active no focus event comes yet, so the
    // state is set here.
    setFocusedState(focused);
}

void StyledInput::setFocusedState(bool focused) {
    if (focused == focused_) return;
    // This must come before focused_ flips, while shownLook still gives the look on screen. A
    // change in the middle of a fade then starts from the blended look instead of jumping.
    from_ = shownLook();
    focused_ = focused;
    const KitEnvironment env = kitEnvironment(this);
    if (isVisible() && !env.reduceMotion) {
        animator_.start(Motion::easeOut(0.18));
    } else {
        animator_.finish();
    }
    update();
    // The signal goes out last, so a slot that calls focused() reads the new value.
    emit focusChanged(focused_);
}

bool StyledInput::eventFilter(QObject* watched, QEvent* event) {
    if (watched == field_) {
        if (event->type() == QEvent::FocusIn) setFocusedState(true);
        if (event->type() == QEvent::FocusOut) setFocusedState(false);
    }
    return QWidget::eventFilter(watched, event);
}

// The field's text follows the kit's scheme even where the application palette does not.
void StyledInput::restyleField() {
    const KitEnvironment env = kitEnvironment(this);
    QPalette palette = field_->palette();
    palette.setColor(QPalette::Text, SystemColors::primaryText(env));
    palette.setColor(QPalette::PlaceholderText, SystemColors::secondaryText(env));
    field_->setPalette(palette);
}

void StyledInput::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The new palette goes to field_ and not to this widget, so it does not return here as another
    // PaletteChange.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) restyleField();
}

void StyledInput::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    restyleField();
}

void StyledInput::mousePressEvent(QMouseEvent* event) {
    // The plate is the hit area: the margins and the symbol focus the field, the corners
    // outside the rounded edge let the click go on to what lies behind.
    if (event->button() == Qt::LeftButton && shape().contains(event->position() + QPointF(0.5, 0.5))) {
        setFocused(true);
        event->accept();
        return;
    }
    event->ignore();
}

void StyledInput::paintEvent(QPaintEvent*) {
    const StyledInputLook look = shownLook();
    const QPainterPath plate = shape();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(plate, look.material);
    strokeOutline(p, plate, look.border.gradient(QRectF(rect())));
    // Typing goes to a focused field however focus came, so its ring shows for a click too.
    if (focused_) paintFocusRing(p, QRectF(rect()), kCornerRadius, kitEnvironment(this).accent);
}

}  // namespace hushwarden::kit
