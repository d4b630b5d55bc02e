#include "app/variables/VariablesKit.h"

#include <map>

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPalette>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleFactory>
#include <QVBoxLayout>

namespace hushwarden::variableskit {

QString qs(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

namespace {

// Colours are taken from the palette when the style is made, so a change of scheme
// re-makes it (see ActionButton::changeEvent).
QString roleStyle(ActionRole role, bool compact, const QPalette& palette) {
    const QString padding = compact ? QStringLiteral("3px 10px") : QStringLiteral("6px 14px");
    const QString highlight = palette.color(QPalette::Highlight).name();
    QString colours;
    switch (role) {
        case ActionRole::primary:
            colours = QStringLiteral("background:%1; color:%2; border:none;")
                          .arg(highlight, palette.color(QPalette::HighlightedText).name());
            break;
        case ActionRole::accented:
            colours = QStringLiteral("background:transparent; color:%1; border:1px solid %1;").arg(highlight);
            break;
        case ActionRole::secondary:
            colours = QStringLiteral("background:%1; color:%2; border:1px solid %3;")
                          .arg(palette.color(QPalette::Button).name(), palette.color(QPalette::ButtonText).name(),
                               palette.color(QPalette::Mid).name());
            break;
        case ActionRole::destructive:
            colours = QStringLiteral("background:#C62828; color:white; border:none;");
            break;
    }
    return QStringLiteral("QPushButton{%1 padding:%2; border-radius:6px;} QPushButton:disabled{color:%3; "
                          "background:transparent; border:1px solid %3;}")
        .arg(colours, padding, palette.color(QPalette::Mid).name());
}

}  // namespace

ActionButton::ActionButton(const QString& title, ActionRole role, bool compact, QWidget* parent)
    : QPushButton(title, parent), role_(role), compact_(compact) {
    restyle();
    setCursor(Qt::PointingHandCursor);
}

void ActionButton::restyle() {
    const QPalette source = parentWidget() ? parentWidget()->palette() : QApplication::palette();
    const QString style = roleStyle(role_, compact_, source);
    if (style != styleSheet()) setStyleSheet(style);
}

void ActionButton::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) restyle();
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
}

StatusStrip::StatusStrip(const std::string& symbol, const QString& text, QColor tint, double opacity, QWidget* parent)
    : QFrame(parent) {
    // Painted, not set by a style sheet: a sheet's background would also become the
    // palette of the strip's buttons.
    surface_ = tint;
    surface_.setAlphaF(opacity);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(18, 10, 18, 10);
    row->setSpacing(8);
    auto* glyph = plainLabel(symbolGlyph(symbol), this);
    glyph->setStyleSheet(QStringLiteral("color:%1;").arg(tint.name()));
    glyph->setAccessibleName(QString());
    row->addWidget(glyph);
    text_ = plainLabel(text, this);
    text_->setWordWrap(true);
    QFont caption = text_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.9);
    text_->setFont(caption);
    text_->setStyleSheet(QStringLiteral("color:%1;").arg(tint.name()));
    row->addWidget(text_, 1);
}

void StatusStrip::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.fillRect(rect(), surface_);
    QFrame::paintEvent(event);
}

void StatusStrip::setDetail(const QString& detail) {
    QFont bold = text_->font();
    bold.setBold(true);
    text_->setFont(bold);
    auto* line = plainLabel(detail, this);
    line->setWordWrap(true);
    QFont caption = line->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.9);
    line->setFont(caption);
    auto* row = static_cast<QHBoxLayout*>(layout());
    const int at = row->indexOf(text_);
    row->removeWidget(text_);
    auto* column = new QVBoxLayout();
    column->setSpacing(2);
    column->addWidget(text_);
    column->addWidget(line);
    row->insertLayout(at, column, 1);
}

ActionButton* StatusStrip::addButton(const QString& title, ActionRole role) {
    auto* button = new ActionButton(title, role, true, this);
    static_cast<QHBoxLayout*>(layout())->addWidget(button);
    return button;
}

StatePanel::StatePanel(const std::string& symbol, const QString& title, const QString& description, QColor tint,
                       QWidget* parent)
    : QFrame(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(10);
    column->addStretch(1);
    auto* glyph = plainLabel(symbolGlyph(symbol), this);
    QFont big = glyph->font();
    big.setPointSizeF(big.pointSizeF() * 2.6);
    glyph->setFont(big);
    glyph->setStyleSheet(QStringLiteral("color:%1;").arg(tint.name()));
    glyph->setAlignment(Qt::AlignCenter);
    column->addWidget(glyph);
    auto* heading = plainLabel(title, this);
    QFont headingFont = heading->font();
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.3);
    headingFont.setBold(true);
    heading->setFont(headingFont);
    heading->setAlignment(Qt::AlignCenter);
    column->addWidget(heading);
    auto* body = plainLabel(description, this);
    body->setWordWrap(true);
    body->setAlignment(Qt::AlignCenter);
    body->setMaximumWidth(520);
    column->addWidget(body, 0, Qt::AlignHCenter);
    actions_ = new QWidget(this);
    auto* actionRow = new QHBoxLayout(actions_);
    actionRow->setContentsMargins(0, 8, 0, 0);
    column->addWidget(actions_, 0, Qt::AlignHCenter);
    column->addStretch(1);
}

ActionButton* StatePanel::addButton(const QString& title, ActionRole role) {
    auto* button = new ActionButton(title, role, false, actions_);
    actions_->layout()->addWidget(button);
    return button;
}

SheetOverlay::SheetOverlay(QWidget* host, QWidget* content, QSize minimumSize) : QWidget(host), content_(content) {
    setAttribute(Qt::WA_NoSystemBackground);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("sheetCard"));
    card->setAutoFillBackground(true);
    card->setFrameShape(QFrame::StyledPanel);
    card->setMinimumSize(minimumSize);
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    content->setParent(card);
    cardLayout->addWidget(content);
    outer->addWidget(card, 0, Qt::AlignCenter);
    setGeometry(host->rect());
    host->installEventFilter(this);
    setFocusPolicy(Qt::StrongFocus);
    show();
    raise();
    content->setFocus();
}

bool SheetOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void SheetOverlay::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        emit dismissRequested();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SheetOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 90));
}

}  // namespace hushwarden::variableskit
