/*
 * Builds and paints three surfaces: a glass panel, a sheet frame of header, content and footer,
 * and a card that states a condition. Free look functions turn a KitEnvironment into colours,
 * outlines and shadows, and the widgets ask for that environment again at each paint. The only
 * colours kept between paints are the label palettes, which StatePresentation::restyle() rewrites
 * when the palette, the parent or the visibility changes. Outer shadows come from a FinishEffect
 * whose callback returns the current shape and shadows, so that shape has to agree with the one
 * paintEvent fills. The scaffold's outline and the card's actions lie outside the layouts and are
 * placed by hand after each resize.
 */
#include "app/components/Panels.h"

#include <QBoxLayout>
#include <QEvent>
#include <QPainter>

#include "app/components/KitAccessibility.h"
#include "app/components/KitShapes.h"
#include "app/components/KitSymbols.h"
#include "app/components/Surfaces.h"

namespace hushwarden::kit {

namespace {

// Room around a card's actions for the shadows of its buttons (at most 7 points of blur, 4 down).
constexpr int kActionsShadowRoom = 14;

// A band or divider of the scaffold, painted by the look of the scaffold's environment.
class ScaffoldBand final : public QWidget {
public:
    explicit ScaffoldBand(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        const ModalScaffoldLook look = modalScaffoldLook(kitEnvironment(this));
        QPainter p(this);
        p.fillRect(rect(), look.band);
        // The look leaves the tint unset under reduced transparency. An unset QColor reads as
        // black, so filling with it would not be harmless.
        if (look.bandTint.isValid()) p.fillRect(rect(), look.bandTint);
    }
};

// A line one point high. The scaffold's column has neither margins nor spacing, so it runs from
// edge to edge.
class ScaffoldDivider final : public QWidget {
public:
    explicit ScaffoldDivider(QWidget* parent) : QWidget(parent) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFocusPolicy(Qt::NoFocus);
        markDecorative(this);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), modalScaffoldLook(kitEnvironment(this)).divider);
    }
};

// The panel's outline, drawn by a layer over the bands and the content so that the bands do
// not hide it at the sides; it takes no mouse events.
class ScaffoldOutline final : public QWidget {
public:
    explicit ScaffoldOutline(QWidget* scaffold) : QWidget(scaffold) {
        // The layer covers the whole scaffold and lies on top, so without this it would take the
        // clicks meant for the header, the content and the footer.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        markDecorative(this);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const QRectF bounds(rect());
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        strokeOutline(p, continuousRoundedRect(bounds, ModalScaffold::kCornerRadius),
                      modalScaffoldLook(kitEnvironment(this)).outline.gradient(bounds));
    }
};

// A fixed tile that layers the thin material, a wash of the tone, an outline of the tone and the
// symbol in the full tone. The wash and the outline are stronger in the dark.
class StateBadge final : public QWidget {
public:
    StateBadge(QString symbol, StatePresentationTone tone, QWidget* parent)
        : QWidget(parent), symbol_(std::move(symbol)), tone_(tone) {
        setFixedSize(46, 46);
        setFocusPolicy(Qt::NoFocus);
        markDecorative(this);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const KitEnvironment env = kitEnvironment(this);
        const QColor tone = statePresentationToneColor(tone_, env);
        const QPainterPath shape = continuousRoundedRect(QRectF(rect()), 13);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(shape, materialColor(Material::thin, env));
        p.fillPath(shape, at(tone, env.dark() ? 0.18 : 0.10));
        strokeOutline(p, shape, at(tone, env.dark() ? 0.48 : 0.30));
        // An inset of 12 on each side leaves the symbol 22 by 22 of the tile's 46 by 46.
        paintSymbol(p, symbol_, QRectF(rect()).adjusted(12, 12, -12, -12), tone);
    }

private:
    QString symbol_;
    StatePresentationTone tone_;
};

}  // namespace

BottomSlideUpPanelLook bottomSlideUpPanelLook(const KitEnvironment& env) {
    const QColor accent = env.accent;
    BottomSlideUpPanelLook look;
    look.material = materialColor(Material::ultraThin, env);
    look.tint = env.dark() ? Stops{at(mix(accent, black(), 0.56), 0.34), QColor::fromRgbF(0.08f, 0.10f, 0.17f, 0.62f), {}}
                           : Stops{at(white(), 0.52), at(mix(accent, white(), 0.68), 0.34), {}};
    look.outline = {at(white(), 0.42), at(mix(accent, white(), 0.18), 0.58), at(accent, 0.20)};
    look.glow = {at(mix(accent, black(), 0.44), 0.24), 28, {0, 0}};
    look.drop = {at(black(), env.dark() ? 0.42 : 0.16), 24, {0, 12}};
    return look;
}

BottomSlideUpPanel::BottomSlideUpPanel(QWidget* content, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kHorizontalSpace, kVerticalSpace, kHorizontalSpace, kVerticalSpace);
    layout->setSpacing(0);
    if (content != nullptr) layout->addWidget(content);
    // The widget owns its graphics effect, so the captured `this` outlives the callback. The reach
    // is fixed here while the shadows are computed later: it joins the larger blur (28, the
    // glow's) with the larger offset (12 down, the drop's) to cover both, and has to grow with
    // either.
    setGraphicsEffect(new FinishEffect(
        [this] {
            const BottomSlideUpPanelLook look = bottomSlideUpPanelLook(kitEnvironment(this));
            return Finish{shape(), {look.glow, look.drop}, 1, 1, true};
        },
        shadowReach({{}, 28, {0, 12}}), this));
}

QPainterPath BottomSlideUpPanel::shape() const { return continuousRoundedRect(QRectF(rect()), 22, 22, 14, 14); }

void BottomSlideUpPanel::paintEvent(QPaintEvent*) {
    const BottomSlideUpPanelLook look = bottomSlideUpPanelLook(kitEnvironment(this));
    const QRectF bounds(rect());
    const QPainterPath panel = shape();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(panel, look.material);
    p.fillPath(panel, look.tint.gradient(bounds));
    strokeOutline(p, panel, look.outline.gradient(bounds));
}

// Reduced transparency swaps the materials for system backgrounds and leaves bandTint and
// panelGradient unset, so painting code has to check isValid() or `opaque` before using them. The
// divider, the outline and the shadow are set in both modes.
ModalScaffoldLook modalScaffoldLook(const KitEnvironment& env) {
    const bool dark = env.dark();
    ModalScaffoldLook look;
    look.opaque = env.reduceTransparency;
    if (env.reduceTransparency) {
        look.band = SystemColors::controlBackground(env);
        look.panelFill = SystemColors::windowBackground(env);
    } else {
        look.band = materialColor(Material::thin, env);
        look.bandTint = at(env.accent, dark ? 0.035 : 0.025);
        look.panelFill = materialColor(Material::ultraThin, env);
        look.panelGradient = {at(white(), dark ? 0.035 : 0.16), at(env.accent, dark ? 0.045 : 0.035), {}};
    }
    look.divider = at(SystemColors::primaryText(env), dark ? 0.12 : 0.09);
    look.outline = {at(white(), dark ? 0.30 : 0.70), at(mix(env.accent, white(), 0.18), 0.38), {}};
    look.shadow = {at(black(), dark ? 0.34 : 0.14), 24, {0, 12}};
    return look;
}

ModalScaffold::ModalScaffold(QWidget* header, QWidget* content, QWidget* footer, QWidget* parent)
    : QWidget(parent), headerBand_(new ScaffoldBand(this)), footerBand_(new ScaffoldBand(this)) {
    auto* headerLayout = new QHBoxLayout(headerBand_);
    headerLayout->setContentsMargins(24, 20, 24, 20);
    if (header != nullptr) headerLayout->addWidget(header);
    // The stretch after the header holds it at the leading edge; the one before the footer pushes
    // that to the trailing edge.
    headerLayout->addStretch(1);

    auto* footerLayout = new QHBoxLayout(footerBand_);
    footerLayout->setContentsMargins(20, 16, 20, 16);
    footerLayout->addStretch(1);
    if (footer != nullptr) footerLayout->addWidget(footer);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(headerBand_);
    layout->addWidget(new ScaffoldDivider(this));
    if (content != nullptr) {
        layout->addWidget(content, 1);
    } else {
        // Without content the stretch takes its place, which keeps the footer band at the bottom.
        layout->addStretch(1);
    }
    layout->addWidget(new ScaffoldDivider(this));
    layout->addWidget(footerBand_);
    // Created last, so it starts above its siblings. It is in no layout: resizeEvent() gives it
    // its size.
    outline_ = new ScaffoldOutline(this);

    setGraphicsEffect(new FinishEffect(
        [this] {
            // A scaffold that fills the view holding it would have its shadow cut off square at
            // that view's edges: the sheet around the view draws the shadow instead.
            const bool fillsItsParent = !isWindow() && parentWidget() != nullptr && geometry() == parentWidget()->rect();
            std::vector<Shadow> shadows;
            // geometry() is in the parent's coordinates, so the two match only when the scaffold
            // starts at 0,0 and has the parent's full size. In a parent of 640 by 480, a scaffold
            // of that size drops its shadow, while one of 600 by 440 at 20,20 keeps it.
            if (!fillsItsParent) shadows.push_back(modalScaffoldLook(kitEnvironment(this)).shadow);
            return Finish{shape(), shadows, 1, 1, true};
        },
        shadowReach({{}, 24, {0, 12}}), this));
}

QPainterPath ModalScaffold::shape() const { return continuousRoundedRect(QRectF(rect()), kCornerRadius); }

void ModalScaffold::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    outline_->setGeometry(rect());
    // A child added since the last resize would otherwise lie over the outline.
    outline_->raise();
}

// Paints only what lies under the children: the canvas over the whole rectangle, then the panel's
// fills within its shape. Qt paints the bands, the dividers and the content afterwards.
void ModalScaffold::paintEvent(QPaintEvent*) {
    const KitEnvironment env = kitEnvironment(this);
    const ModalScaffoldLook look = modalScaffoldLook(env);
    const QRectF bounds(rect());
    const QPainterPath panel = shape();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintCanvas(p, bounds, env, env.accent);
    p.fillPath(panel, look.panelFill);
    if (!look.opaque) p.fillPath(panel, look.panelGradient.gradient(bounds));
}

QColor statePresentationToneColor(StatePresentationTone tone, const KitEnvironment& env) {
    switch (tone) {
    case StatePresentationTone::accent: return env.readable();
    case StatePresentationTone::warning: return SystemColors::orange(env);
    case StatePresentationTone::neutral: return SystemColors::secondaryText(env);
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // that checks enum switches can point out a new tone without a colour.
    return env.readable();
}

StatePresentation::StatePresentation(const QString& title, const QString& systemImage, StatePresentationTone tone,
                                     StatePresentationStyle style, QWidget* description, QWidget* actions,
                                     QWidget* parent)
    : QWidget(parent), style_(style), badge_(new StateBadge(systemImage, tone, this)), title_(new QLabel(this)),
      description_(description) {
    const bool standalone = style == StatePresentationStyle::standalone;
    // Left to itself, QLabel guesses the format, and a title holding tags would be shown as
    // markup.
    title_->setTextFormat(Qt::PlainText);
    title_->setWordWrap(true);
    title_->setText(title);
    title_->setFont(kitFont(TextStyle::title3, QFont::DemiBold));

    auto* column = new QVBoxLayout;
    column->setSpacing(6);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(title_);
    if (description_ != nullptr) {
        description_->setFont(kitFont(TextStyle::callout, QFont::Normal));
        column->addWidget(description_);
    }
    if (actions != nullptr) {
        column->addSpacing(8);
        actionsFrame_ = new QWidget(this);
        auto* frame = new QHBoxLayout(actionsFrame_);
        frame->setContentsMargins(kActionsShadowRoom, kActionsShadowRoom, kActionsShadowRoom, kActionsShadowRoom);
        frame->addWidget(actions);
        frame->addStretch(1);
        // The size hint is read once, here, and the place's height is fixed to it, so the actions
        // should be complete when handed over.
        const QSize natural = actions->sizeHint();
        actionsPlace_ = new QSpacerItem(natural.width(), natural.height(), QSizePolicy::Minimum, QSizePolicy::Fixed);
        // The column owns the spacer; actionsPlace_ only points to it, so that placeActions() can
        // read where the layout put it.
        column->addItem(actionsPlace_);
    }
    column->addStretch(1);

    auto* row = new QHBoxLayout(this);
    const int space = standalone ? 20 : 16;
    row->setContentsMargins(space, space, space, space);
    row->setSpacing(16);
    row->addWidget(badge_, 0, Qt::AlignTop);
    row->addLayout(column, 1);

    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Only a standalone card has a width limit, a shadow and, in paintEvent(), a plate. The shadow
    // comes from glassListLook() but its reach is written out here, so the two have to be kept in
    // step.
    if (standalone) {
        setMaximumWidth(kStandaloneMaximumWidth);
        setGraphicsEffect(new FinishEffect(
            [this] {
                return Finish{continuousRoundedRect(QRectF(rect()), kGlassListRadius),
                              {glassListLook(kitEnvironment(this)).shadow}, 1, 1, true};
            },
            shadowReach({{}, 18, {0, 8}}), this));
    }
    restyle();
}

// Starts from each widget's present palette, so its other roles stay. Setting a child's palette
// sends the change event to that child and not to the card, so changeEvent() does not call this in
// a loop.
void StatePresentation::restyle() {
    const KitEnvironment env = kitEnvironment(this);
    QPalette titlePalette = title_->palette();
    titlePalette.setColor(QPalette::WindowText, SystemColors::primaryText(env));
    title_->setPalette(titlePalette);
    if (description_ != nullptr) {
        QPalette palette = description_->palette();
        palette.setColor(QPalette::WindowText, SystemColors::secondaryText(env));
        // The description may be any widget: labels draw with WindowText, text views with Text.
        palette.setColor(QPalette::Text, SystemColors::secondaryText(env));
        description_->setPalette(palette);
    }
}

void StatePresentation::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // ParentChange reaches only the widget that is moved itself. A card whose ancestor joins
    // another window is restyled in showEvent().
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) restyle();
}

// Lays the frame over the spacer's place, widened by the shadow room that its own margins take up
// again, so the actions land on the place itself. A place of 120 by 30 at 82,60 gives a frame of
// 148 by 58 at 68,46.
void StatePresentation::placeActions() {
    if (actionsFrame_ == nullptr) return;
    const QRect place = actionsPlace_->geometry();
    actionsFrame_->setGeometry(place.adjusted(-kActionsShadowRoom, -kActionsShadowRoom, kActionsShadowRoom,
                                              kActionsShadowRoom));
    actionsFrame_->raise();
}

void StatePresentation::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeActions();
}

bool StatePresentation::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // A change in the title or the description can move the spacer without resizing the card. Qt
    // passes the event to the layout before the widget, so the spacer's geometry is already the
    // new one.
    if (event->type() == QEvent::LayoutRequest) placeActions();
    return handled;
}

// The card may have been built before it joined the window whose environment it draws in.
void StatePresentation::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    restyle();
}

void StatePresentation::paintEvent(QPaintEvent*) {
    // An inset card draws no plate, so what lies behind it shows through.
    if (style_ != StatePresentationStyle::standalone) return;
    QPainter p(this);
    paintGlassListPlate(p, continuousRoundedRect(QRectF(rect()), kGlassListRadius), QRectF(rect()), kitEnvironment(this));
}

}  // namespace hushwarden::kit
