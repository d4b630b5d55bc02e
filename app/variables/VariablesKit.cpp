/*
 * Builds the visual pieces of a page: alerts, plain-text labels, status capsules, status strips
 * and scrollable state panels. Colours depend on the kit environment of a widget, so painting and
 * restyling look that environment up again instead of relying on an earlier answer. The capsule's
 * measuring and painting are free functions sharing one font and one set of insets, so a caller
 * with a bare painter gets the same picture as the StatusCapsule widget. Labels coloured through
 * style sheets are refreshed by StatusTintKeeper or by StatusStrip itself when a palette or parent
 * changes.
 */
#include "app/variables/VariablesKit.h"

#include <functional>

#include <QApplication>
#include <QFontDatabase>
#include <QEvent>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPalette>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include "app/components/KitColor.h"
#include "app/components/KitStyle.h"
#include "app/components/KitSymbols.h"
#include "app/components/Panels.h"
#include "app/components/Surfaces.h"
#include "app/components/WholePaths.h"
#include "app/variables/WardenTabPresenter.h"

namespace hushwarden::variableskit {

// Passes the byte count along, so a NUL byte inside the text does not cut it short.
QString qs(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QMessageBox* makeAlert(QWidget* parent, const AlertTexts& texts, QMessageBox::Icon icon) {
    auto* box = new QMessageBox(icon, QStringLiteral("Hushwarden"), qs(texts.title), QMessageBox::NoButton, parent);
    box->setTextFormat(Qt::PlainText);
    // A folder it names ("~/shop") moves to the next line whole rather than breaking after "~/".
    box->setInformativeText(kit::keepingPathsWhole(qs(texts.message)));
    // The message may quote a variable's description: never read it as markup.
    if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        // Qt creates this label when the informative text is set, so the lookup has to come after
        // that call. The object name is internal to Qt, hence the null check: without the label
        // the alert still works, with Qt's own format and width.
        informative->setTextFormat(Qt::PlainText);
        // The box takes the width of its short title: a long message would stand in a narrow
        // column of many lines. It reads as a paragraph instead.
        constexpr int kMessageWidth = 380;
        // The smaller of 380 and the message's one-line width plus 2 spare pixels: a message 150
        // wide asks for 152, one 900 wide asks for 380 and wraps.
        informative->setMinimumWidth(
            std::min(kMessageWidth, informative->fontMetrics().horizontalAdvance(qs(texts.message)) + 2));
    }
    // The box frees itself once closed, so a caller must not use the returned pointer after that.
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Set before the text, so the label never has to guess whether the data is markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QColor statusTextColor(StatusTint tint, const QWidget* widget) {
    const kit::KitEnvironment env = kit::kitEnvironment(widget);
    switch (tint) {
    case StatusTint::green: return kit::statusText(kit::SystemColors::green(env), env);
    case StatusTint::orange: return kit::statusText(kit::SystemColors::orange(env), env);
    case StatusTint::red: return kit::statusText(kit::SystemColors::red(env), env);
    }
    // Reached when the value matches no enumerator. The switch has no default, which lets a
    // compiler point out a colour added later but not handled.
    return kit::SystemColors::primaryText(env);
}

// name() writes the colour as #rrggbb, so any alpha is dropped here; keepSecondary spells out the
// alpha instead.
QString statusTextStyle(StatusTint tint, const QWidget* widget) {
    return QStringLiteral("color:%1;").arg(statusTextColor(tint, widget).name());
}

namespace {
// Inside the capsule: 8 across, 4 down; the dot is 6 across and 6 from the word.
constexpr qreal kCapsuleInsetH = 8;
constexpr qreal kCapsuleInsetV = 4;
constexpr qreal kCapsuleDot = 6;
constexpr qreal kCapsuleGap = 6;
}  // namespace

QFont statusCapsuleFont() { return kit::kitFont(kit::TextStyle::caption, QFont::DemiBold); }

QString statusCapsuleText(ReleaseState state) { return qs(releaseStateText(state)); }

// Across, the fixed parts add up to 28: two insets of 8, the dot's 6 and the gap's 6. Down, the
// two insets add 8 to the taller of text and dot. Changing a constant changes both this size and
// the painting.
QSize statusCapsuleSize(const QString& text) {
    const QFontMetricsF metrics(statusCapsuleFont());
    const qreal width = 2 * kCapsuleInsetH + kCapsuleDot + kCapsuleGap + metrics.horizontalAdvance(text);
    const qreal height = 2 * kCapsuleInsetV + std::max(metrics.height(), kCapsuleDot);
    // toSize() rounds to the nearest pixel and may round down, so one pixel is added across to
    // keep the last letter from being clipped: a word 40.4 wide gives 68.4, rounded to 68, then
    // 69.
    return QSizeF(width, height).toSize() + QSize(1, 0);
}

namespace {
// The states that concern a missing listing or a changed folder share red; the word in the capsule
// tells them apart.
QColor capsuleTint(ReleaseState state, const kit::KitEnvironment& env) {
    switch (state) {
        case ReleaseState::active: return kit::SystemColors::green(env);
        case ReleaseState::inactive: return kit::SystemColors::orange(env);
        case ReleaseState::notListed:
        case ReleaseState::folderReplaced:
        case ReleaseState::folderMoved:
        case ReleaseState::folderGone: return kit::SystemColors::red(env);
    }
    return kit::SystemColors::orange(env);
}
}  // namespace

// Measures the given text itself, so a caller passes only the top left corner and should reserve
// statusCapsuleSize() of the same text. The painter's state is saved and restored, since it may go
// on to draw other things.
void paintStatusCapsule(QPainter& painter, const QPointF& topLeft, ReleaseState state, const QString& text,
                        const kit::KitEnvironment& env) {
    const QColor tint = capsuleTint(state, env);
    const QRectF bounds(topLeft, QSizeF(statusCapsuleSize(text)));
    const qreal radius = bounds.height() / 2;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath capsule;
    // A 1-point pen straddles its path, so the path is pulled in by half a point on each side to
    // keep the outline inside the bounds. The radius shrinks by the same half to keep the ends
    // round.
    capsule.addRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
    painter.fillPath(capsule, kit::at(tint, 0.14));
    painter.setPen(QPen(kit::at(tint, 0.34), 1));
    painter.drawPath(capsule);
    const QRectF dot(bounds.left() + kCapsuleInsetH, bounds.center().y() - kCapsuleDot / 2, kCapsuleDot, kCapsuleDot);
    // The outline pen is still set from the capsule; left on, it would draw a ring around the dot
    // and enlarge it.
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint);
    painter.drawEllipse(dot);
    painter.setFont(statusCapsuleFont());
    painter.setPen(kit::statusText(tint, env));
    // In a capsule 69 wide at x 0, the dot spans 8 to 14 and the words run from 20 to the right
    // edge. The right inset is thus part of the text rectangle and gives the word some slack.
    const QRectF words(dot.right() + kCapsuleGap, bounds.top(), bounds.right() - dot.right() - kCapsuleGap, bounds.height());
    painter.drawText(words, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    painter.restore();
}

// The state is fixed for the widget's life, so the accessible name is set once here; a new state
// needs a new capsule.
StatusCapsule::StatusCapsule(ReleaseState state, QWidget* parent) : QWidget(parent), state_(state) {
    setObjectName(QStringLiteral("hushwarden.variable-detail.status"));
    setAccessibleName(statusCapsuleText(state));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize StatusCapsule::sizeHint() const { return statusCapsuleSize(statusCapsuleText(state_)); }

void StatusCapsule::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Centres the capsule when the widget is taller than its hint: 30 high with a hint of 22
    // starts at 4. Dividing by 2.0 keeps the half pixel of an odd difference.
    paintStatusCapsule(painter, QPointF(0, (height() - sizeHint().height()) / 2.0), state_,
                       statusCapsuleText(state_), kit::kitEnvironment(this));
}

// Sets the colour once and does not follow later scheme changes; keepSecondary does. The context
// is separate from the label because the label may not yet be inside the window whose scheme
// counts.
void makeSecondary(QLabel* label, const QWidget* context) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, kit::SystemColors::secondaryText(kit::kitEnvironment(context)));
    label->setPalette(palette);
}

QFont variableNameFont(int pixelSize) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(pixelSize);
    font.setWeight(QFont::Medium);
    return font;
}

namespace {
// Keeps a label's text in the colour `style` gives for the scheme the label is in now.
class StatusTintKeeper final : public QObject {
public:
    using Style = std::function<QString(const QWidget*)>;
    // The label is the parent, so the keeper is deleted with it and label_ cannot outlive its
    // target. The first apply() colours the label at once, before any event arrives.
    StatusTintKeeper(QLabel* label, Style style) : QObject(label), label_(label), style_(std::move(style)) { apply(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (watched == label_ && (type == QEvent::Show || type == QEvent::PaletteChange || type == QEvent::ParentChange)) {
            apply();
        }
        // The event is only observed: returning false lets the label handle it as usual.
        return false;
    }

private:
    void apply() {
        const QString style = style_(label_);
        // Setting a style sheet can itself raise a palette change, which comes back through the
        // filter. The comparison ends that round trip and spares a needless restyle.
        if (label_->styleSheet() != style) label_->setStyleSheet(style);
    }
    QLabel* label_;
    Style style_;
};
}  // namespace

// Each call adds a keeper that replaces the label's whole style sheet, so a label should get one
// call, either of this or of keepSecondary.
void tintWithStatus(QLabel* label, StatusTint tint) {
    label->installEventFilter(
        new StatusTintKeeper(label, [tint](const QWidget* widget) { return statusTextStyle(tint, widget); }));
}

void keepSecondary(QLabel* label) {
    label->installEventFilter(new StatusTintKeeper(label, [](const QWidget* widget) {
        const QColor color = kit::SystemColors::secondaryText(kit::kitEnvironment(widget));
        return QStringLiteral("color:rgba(%1,%2,%3,%4);")
            .arg(color.red())
            .arg(color.green())
            .arg(color.blue())
            .arg(color.alpha());
    }));
}

// Starts from the window's current environment and replaces just the scheme, so its other settings
// carry over.
void applyScheme(QWidget* window, bool dark) {
    kit::KitEnvironment env = kit::kitEnvironment(window);
    env.scheme = dark ? kit::Scheme::dark : kit::Scheme::light;
    window->setPalette(kit::kitPalette(env));
    window->setAutoFillBackground(true);
    kit::setKitEnvironment(window, env);
}

StatusStrip::StatusStrip(const std::string& symbol, const QString& text, QColor tint, double opacity, QWidget* parent,
                         TextKind textKind)
    : QFrame(parent), tint_(tint), opacity_(opacity) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(18, 10, 18, 10);
    row->setSpacing(8);
    glyph_ = new kit::SymbolMark(symbol, fontMetrics().height(), this);
    row->addWidget(glyph_);
    // Both kinds are QLabels, so the rest of the strip handles them alike through text_.
    text_ = textKind == TextKind::selectable ? new kit::SelectableText(text, this) : plainLabel(text, this);
    text_->setWordWrap(true);
    QFont caption = text_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.9);
    text_->setFont(caption);
    // The stretch of 1 gives the text the spare width, which pushes buttons added later to the
    // right edge.
    row->addWidget(text_, 1);
    // Comes last because it uses glyph_ and text_.
    recolour();
}

void StatusStrip::recolour() {
    // With reduce transparency or increased contrast the plate turns opaque and the tint
    // would no longer read as text on it: the kit gives the colour to use.
    const kit::KitEnvironment env = kit::kitEnvironment(this);
    const QColor foreground = kit::adaptiveStatusForeground(env, tint_);
    const QString tinted = QStringLiteral("color:%1;").arg(foreground.name());
    // Read from the strip's own palette, since the labels' colours are governed by the style
    // sheets set here.
    const QString primary = QStringLiteral("color:%1;").arg(palette().color(QPalette::WindowText).name());
    auto restyle = [](QLabel* label, const QString& style) {
        // The detail label is null until setDetail() has run.
        if (label != nullptr && label->styleSheet() != style) label->setStyleSheet(style);
    };
    glyph_->setColor(foreground);
    restyle(text_, plainTitle_ ? primary : tinted);
    restyle(detail_, primary);
}

void StatusStrip::setPlainTitle() {
    // Kept as a flag so that recolouring after a later palette change still leaves the title
    // untinted.
    plainTitle_ = true;
    recolour();
}

void StatusStrip::changeEvent(QEvent* event) {
    QFrame::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) recolour();
}

void StatusStrip::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    kit::paintAdaptiveStatusSurface(painter, QRectF(rect()), kit::kitEnvironment(this), tint_, opacity_, 0);
    QFrame::paintEvent(event);
}

// Moves the existing text into a new column and puts the detail below it. Meant to be called once:
// afterwards text_ lies in the column, so the row's indexOf() would no longer find it.
void StatusStrip::setDetail(const QString& detail) {
    QFont bold = text_->font();
    bold.setBold(true);
    text_->setFont(bold);
    detail_ = plainLabel(detail, this);
    detail_->setWordWrap(true);
    QFont caption = detail_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.9);
    detail_->setFont(caption);
    auto* row = static_cast<QHBoxLayout*>(layout());
    // Taken before the removal, so the column lands where the text was. With symbol, text and
    // button at 0, 1 and 2, it goes in at 1 and the button stays on the right.
    const int at = row->indexOf(text_);
    row->removeWidget(text_);
    auto* column = new QVBoxLayout();
    column->setSpacing(2);
    column->addWidget(text_);
    column->addWidget(detail_);
    row->insertLayout(at, column, 1);
    recolour();
}

kit::StyledButton* StatusStrip::addButton(const QString& title, kit::ButtonRole role) {
    auto* button = kit::makeButton(title, role, true, this);
    // The cast holds because the constructor installs a QHBoxLayout; replacing that layout would
    // break this and setDetail().
    static_cast<QHBoxLayout*>(layout())->addWidget(button);
    return button;
}

QWidget* statePanel(const std::string& symbol, const QString& title, const QString& description,
                    kit::StatePresentationTone tone, QWidget* actions, QWidget* parent, bool selectableDescription) {
    auto* area = new QScrollArea(parent);
    // The content follows the width of the area, so with the horizontal bar off, text wraps and
    // overflow scrolls vertically.
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The page's canvas shows through, as around a card that fits.
    area->setAutoFillBackground(false);
    area->viewport()->setAutoFillBackground(false);
    auto* holder = new QWidget;
    holder->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(32, 32, 32, 32);
    // Equal stretches above and below the card centre it when there is height to spare and shrink
    // to nothing when there is not.
    column->addStretch(1);
    QLabel* body = selectableDescription ? new kit::SelectableText(description) : plainLabel(description);
    body->setWordWrap(true);
    auto* card = new kit::StatePresentation(title, QString::fromStdString(symbol), tone,
                                            kit::StatePresentationStyle::standalone, body, actions, holder);
    // Centred at its full width: squeezed to its size hint, the wrapped title and description
    // were cut off.
    card->setMinimumWidth(440);
    auto* centred = new QHBoxLayout();
    centred->addStretch(1);
    // Stretches of 1, 100 and 1 give the card nearly the whole row: of 1020 spare pixels about
    // 1000, as far as its own size limits allow.
    centred->addWidget(card, 100);
    centred->addStretch(1);
    column->addLayout(centred);
    column->addStretch(1);
    // Takes ownership of the holder, which was created without a parent. Its layout is filled
    // first, as QScrollArea expects.
    area->setWidget(holder);
    return area;
}

}  // namespace hushwarden::variableskit
