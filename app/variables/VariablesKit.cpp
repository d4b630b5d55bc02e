#include "app/variables/VariablesKit.h"

#include <map>

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPalette>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleFactory>
#include <QVBoxLayout>

#include "app/components/Panels.h"
#include "app/components/Surfaces.h"

namespace hushwarden::variableskit {

QString qs(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

ActionButton* actionButton(const QString& title, ActionRole role, bool compact, QWidget* parent) {
    auto* button = new kit::StyledButton(role, compact, kit::ActionButtonStyle::Form::roundedRectangle, title, parent);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QString symbolGlyph(const std::string& symbolName) {
    static const std::map<std::string, QString> glyphs{
        {"exclamationmark.shield.fill", QStringLiteral("⚠")},
        {"exclamationmark.triangle.fill", QStringLiteral("⚠")},
        {"square.stack.3d.up.trianglebadge.exclamationmark", QStringLiteral("⚠")},
        {"globe", QStringLiteral("◍")},
        {"folder", QStringLiteral("▦")},
        {"folder.badge.plus", QStringLiteral("▣")},
        {"key.fill", QStringLiteral("◆")},
        {"hammer.fill", QStringLiteral("⚒")},
        {"lock.slash.fill", QStringLiteral("✕")},
        {"exclamationmark.lock.fill", QStringLiteral("!")},
        {"lock.shield.fill", QStringLiteral("◈")},
        {"menubar.rectangle", QStringLiteral("▔")},
        {"eye.fill", QStringLiteral("◉")},
        {"terminal.fill", QStringLiteral("▶")},
        {"doc.badge.minus", QStringLiteral("▤")},
        {"doc.text.magnifyingglass", QStringLiteral("▤")},
        {"tray.and.arrow.down.fill", QStringLiteral("⇩")},
        {"clock", QStringLiteral("◷")},
    };
    const auto found = glyphs.find(symbolName);
    return found == glyphs.end() ? QStringLiteral("•") : found->second;
}

QColor readableAccent(const std::string& storedHex, bool dark) {
    QColor colour(0x2F, 0x6F, 0xDE);
    static const QRegularExpression sixHex(QStringLiteral("^[0-9A-Fa-f]{6}$"));
    const QString text = qs(storedHex);
    if (sixHex.match(text).hasMatch()) colour = QColor(QStringLiteral("#") + text);
    // Lighten on dark backgrounds and darken on light ones until the contrast is usable.
    if (dark && colour.lightness() < 140) colour = colour.lighter(150);
    if (!dark && colour.lightness() > 150) colour = colour.darker(150);
    return colour;
}

bool isDarkScheme(const QWidget* widget) { return widget->palette().color(QPalette::Window).lightness() < 128; }

void applyScheme(QWidget* window, bool dark) {
    // QWidget::setStyle does not take the style: the window owns it.
    QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"));
    style->setParent(window);
    window->setStyle(style);
    QPalette palette;
    if (dark) {
        palette.setColor(QPalette::Window, QColor(0x1E, 0x1F, 0x22));
        palette.setColor(QPalette::WindowText, QColor(0xE8, 0xE8, 0xEA));
        palette.setColor(QPalette::Base, QColor(0x26, 0x27, 0x2B));
        palette.setColor(QPalette::AlternateBase, QColor(0x2C, 0x2D, 0x31));
        palette.setColor(QPalette::Text, QColor(0xE8, 0xE8, 0xEA));
        palette.setColor(QPalette::Button, QColor(0x33, 0x34, 0x38));
        palette.setColor(QPalette::ButtonText, QColor(0xE8, 0xE8, 0xEA));
        palette.setColor(QPalette::Mid, QColor(0x55, 0x56, 0x5B));
        palette.setColor(QPalette::Midlight, QColor(0x3A, 0x3B, 0x40));
        palette.setColor(QPalette::PlaceholderText, QColor(0x8A, 0x8B, 0x90));
        palette.setColor(QPalette::Highlight, QColor(0x4C, 0x8D, 0xF6));
        palette.setColor(QPalette::HighlightedText, Qt::white);
        palette.setColor(QPalette::ToolTipBase, QColor(0x33, 0x34, 0x38));
        palette.setColor(QPalette::ToolTipText, QColor(0xE8, 0xE8, 0xEA));
    } else {
        palette = style->standardPalette();
        palette.setColor(QPalette::Window, QColor(0xF5, 0xF5, 0xF7));
        palette.setColor(QPalette::Base, Qt::white);
        palette.setColor(QPalette::Highlight, QColor(0x2F, 0x6F, 0xDE));
    }
    window->setPalette(palette);
    window->setAutoFillBackground(true);
    kit::KitEnvironment env = kit::kitEnvironment(window);
    env.scheme = dark ? kit::Scheme::dark : kit::Scheme::light;
    kit::setKitEnvironment(window, env);
}

StatusStrip::StatusStrip(const std::string& symbol, const QString& text, QColor tint, double opacity, QWidget* parent)
    : QFrame(parent), tint_(tint), opacity_(opacity) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(18, 10, 18, 10);
    row->setSpacing(8);
    glyph_ = plainLabel(symbolGlyph(symbol), this);
    glyph_->setAccessibleName(QString());
    row->addWidget(glyph_);
    text_ = plainLabel(text, this);
    text_->setWordWrap(true);
    QFont caption = text_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.9);
    text_->setFont(caption);
    row->addWidget(text_, 1);
    recolour();
}

void StatusStrip::recolour() {
    // With reduce transparency or increased contrast the plate turns opaque and the tint
    // would no longer read as text on it: the kit gives the colour to use.
    const kit::KitEnvironment env = kit::kitEnvironment(this);
    const QColor foreground = kit::adaptiveStatusForeground(env, tint_);
    const QString tinted = QStringLiteral("color:%1;").arg(foreground.name());
    const QString primary = QStringLiteral("color:%1;").arg(palette().color(QPalette::WindowText).name());
    auto restyle = [](QLabel* label, const QString& style) {
        if (label != nullptr && label->styleSheet() != style) label->setStyleSheet(style);
    };
    restyle(glyph_, tinted);
    restyle(text_, plainTitle_ ? primary : tinted);
    restyle(detail_, primary);
}

void StatusStrip::setPlainTitle() {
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
    const int at = row->indexOf(text_);
    row->removeWidget(text_);
    auto* column = new QVBoxLayout();
    column->setSpacing(2);
    column->addWidget(text_);
    column->addWidget(detail_);
    row->insertLayout(at, column, 1);
    recolour();
}

ActionButton* StatusStrip::addButton(const QString& title, ActionRole role) {
    auto* button = actionButton(title, role, true, this);
    static_cast<QHBoxLayout*>(layout())->addWidget(button);
    return button;
}

QWidget* statePanel(const std::string& symbol, const QString& title, const QString& description,
                    kit::StatePresentationTone tone, QWidget* actions, QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(32, 32, 32, 32);
    column->addStretch(1);
    auto* body = plainLabel(description);
    body->setWordWrap(true);
    auto* card = new kit::StatePresentation(title, QString::fromStdString(symbol), tone,
                                            kit::StatePresentationStyle::standalone, body, actions, holder);
    // Centred at its full width: squeezed to its size hint, the wrapped title and description
    // were cut off.
    card->setMinimumWidth(440);
    auto* centred = new QHBoxLayout();
    centred->addStretch(1);
    centred->addWidget(card, 100);
    centred->addStretch(1);
    column->addLayout(centred);
    column->addStretch(1);
    return holder;
}

}  // namespace hushwarden::variableskit
