#include "app/pages/PageWidgets.h"

#include <QApplication>
#include <QButtonGroup>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace hushwarden {

void setIdentifier(QWidget& widget, const std::string& identifier) {
    widget.setObjectName(QString::fromStdString(identifier));
}

PlainLabel::PlainLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setText(text);
    setWordWrap(true);
}

void PlainLabel::setSecondary(bool secondary) {
    setForegroundRole(secondary ? QPalette::PlaceholderText : QPalette::WindowText);
}

void PlainLabel::setPointSizeDelta(int delta, bool bold) {
    QFont f = font();
    f.setPointSizeF(f.pointSizeF() + delta);
    f.setBold(bold);
    setFont(f);
}

void PlainLabel::setMonospaced() {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPointSizeF(font().pointSizeF());
    setFont(f);
}

ElidedLabel::ElidedLabel(const QString& text, Qt::TextElideMode mode, QWidget* parent)
    : PlainLabel(text, parent), mode_(mode) {
    setWordWrap(false);
    setToolTip(text);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

QSize ElidedLabel::minimumSizeHint() const { return {fontMetrics().horizontalAdvance(QStringLiteral("……")), sizeHint().height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(palette().color(foregroundRole()));
    const QRect area = contentsRect();
    p.drawText(area, Qt::AlignVCenter | (alignment() & Qt::AlignHorizontal_Mask),
               fontMetrics().elidedText(text(), mode_, area.width()));
}

void PlainLabel::setSelectable() { setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard); }

PageButton::PageButton(const QString& title, ButtonRole role, bool compact, QWidget* parent) : QPushButton(title, parent) {
    setMinimumHeight(compact ? 28 : 32);
    setAutoDefault(false);
    setCursor(Qt::PointingHandCursor);
    setRole(role);
}

void PageButton::setRole(ButtonRole role) {
    QFont f = font();
    f.setBold(role == ButtonRole::primary || role == ButtonRole::accented);
    setFont(f);
    if (role == ButtonRole::primary) {
        setStyleSheet(QStringLiteral("QPushButton { background: palette(highlight); color: palette(highlighted-text); "
                                     "border-radius: 8px; padding: 4px 14px; } QPushButton:disabled { color: "
                                     "rgba(255,255,255,120); background: rgba(125,110,245,90); }"));
    } else {
        // No style sheet here: it would freeze the palette the button was first drawn
        // with, and the button must follow a change of appearance.
        setStyleSheet(QString());
        QPalette pal = QApplication::palette(this);
        if (role == ButtonRole::destructive) pal.setColor(QPalette::ButtonText, QColor(0xD9, 0x36, 0x3E));
        setPalette(role == ButtonRole::destructive ? pal : QPalette());
        setMinimumWidth(std::max(minimumWidth(), sizeHint().width() + 12));
    }
}

PageSwitch::PageSwitch(const QString& accessibleLabel, QWidget* parent) : QWidget(parent) {
    setAccessibleName(accessibleLabel);
    setToolTip(QString());
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(39, 22);
}

void PageSwitch::setOn(bool on) {
    if (on_ == on) return;
    on_ = on;
    update();
}

bool PageSwitch::isOn() const { return on_; }

void PageSwitch::click() {
    if (isEnabled()) emit toggledByUser(!on_);
}

void PageSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(0.46);
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(Qt::NoPen);
    p.setBrush(on_ ? palette().color(QPalette::Highlight) : palette().color(QPalette::Button).darker(120));
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal knob = 17;
    const qreal x = on_ ? width() - 2.5 - knob : 2.5;
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(x, (height() - knob) / 2, knob, knob));
}

void PageSwitch::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) click();
}

void PageSwitch::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space) {
        click();
        return;
    }
    QWidget::keyPressEvent(event);
}

PageSegmentedControl::PageSegmentedControl(const QString& groupLabel, bool wide, QWidget* parent)
    : QFrame(parent), wide_(wide), row_(new QHBoxLayout(this)) {
    setAccessibleName(groupLabel);
    row_->setContentsMargins(3, 3, 3, 3);
    row_->setSpacing(4);
    setFrameShape(QFrame::StyledPanel);
}

void PageSegmentedControl::setSegments(const std::vector<SegmentPresentation>& segments) {
    if (buttons_.size() != segments.size()) {
        for (QPushButton* b : buttons_) delete b;
        buttons_.clear();
        for (std::size_t i = 0; i < segments.size(); ++i) {
            auto* button = new QPushButton(this);
            button->setCheckable(true);
            button->setAutoDefault(false);
            button->setMinimumWidth(wide_ ? 146 : 66);
            button->setFixedHeight(wide_ ? 30 : 28);
            button->setCursor(Qt::PointingHandCursor);
            // The highlight is the owner's: a tap reports the option and puts the
            // checked state back as it was passed.
            connect(button, &QPushButton::clicked, this, [this, button, i] {
                button->setChecked(!button->isChecked());
                emit segmentTapped(static_cast<int>(i));
            });
            row_->addWidget(button);
            buttons_.push_back(button);
        }
    }
    for (std::size_t i = 0; i < segments.size(); ++i) {
        QPushButton* b = buttons_[i];
        const SegmentPresentation& s = segments[i];
        b->setText(s.title);
        b->setAccessibleName(s.title);
        b->setAccessibleDescription(s.hint);
        b->setToolTip(s.hint);
        setIdentifier(*b, s.identifier);
        b->setChecked(s.isSelected);
        b->setEnabled(s.isEnabled);
        QFont f = b->font();
        f.setBold(s.isSelected);
        b->setFont(f);
    }
}

QPushButton* PageSegmentedControl::segment(int index) const {
    return index >= 0 && static_cast<std::size_t>(index) < buttons_.size() ? buttons_[static_cast<std::size_t>(index)]
                                                                           : nullptr;
}

PageStatePanel::PageStatePanel(const QString& title, const std::string& systemImage, StateTone tone,
                               const QString& description, QWidget* parent)
    : QFrame(parent), actions_(new QHBoxLayout) {
    setFrameShape(QFrame::StyledPanel);
    setMaximumWidth(620);
    setMinimumWidth(420);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 20, 20, 20);
    row->setSpacing(16);
    auto* badge = new PlainLabel(symbolGlyph(systemImage));
    badge->setFixedSize(46, 46);
    badge->setAlignment(Qt::AlignCenter);
    badge->setPointSizeDelta(6, true);
    QPalette badgePalette = badge->palette();
    badgePalette.setColor(QPalette::WindowText, toneColor(tone, palette()));
    badge->setPalette(badgePalette);
    badge->setStyleSheet(QStringLiteral("border-radius: 13px; border: 1px solid rgba(127,127,127,80);"));
    row->addWidget(badge, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(6);
    auto* titleLabel = new PlainLabel(title);
    titleLabel->setPointSizeDelta(4, true);
    auto* descriptionLabel = new PlainLabel(description);
    descriptionLabel->setSecondary(true);
    descriptionLabel->setObjectName(QStringLiteral("description"));
    column->addWidget(titleLabel);
    column->addWidget(descriptionLabel);
    actions_->setContentsMargins(0, 8, 0, 0);
    actions_->addStretch();
    column->addLayout(actions_);
    row->addLayout(column, 1);
}

void PageStatePanel::addAction(QWidget* action) { actions_->insertWidget(actions_->count() - 1, action); }

PageSheet::PageSheet(QWidget* content, QSize size, QWidget* parent) : QWidget(parent), content_(content), size_(size) {
    setAttribute(Qt::WA_NoMousePropagation);
    content_->setParent(this);
    content_->setAutoFillBackground(true);
    content_->setFixedSize(size_);
    parent->installEventFilter(this);
    setGeometry(parent->rect());
    content_->move((width() - size_.width()) / 2, std::max(0, (height() - size_.height()) / 2));
    raise();
    show();
    content_->setFocus();
}

bool PageSheet::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        content_->move((width() - size_.width()) / 2, std::max(0, (height() - size_.height()) / 2));
    }
    return false;
}

void PageSheet::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 90));
}

QString symbolGlyph(const std::string& name) {
    if (name.starts_with("checkmark")) return QStringLiteral("✓");
    if (name.starts_with("xmark")) return QStringLiteral("✕");
    if (name.starts_with("ellipsis")) return QStringLiteral("…");
    if (name.starts_with("lock")) return QStringLiteral("▣");
    if (name.starts_with("exclamationmark")) return QStringLiteral("!");
    if (name.starts_with("terminal")) return QStringLiteral(">_");
    if (name.starts_with("eye")) return QStringLiteral("◉");
    if (name.starts_with("clock")) return QStringLiteral("↻");
    if (name.starts_with("key") || name.starts_with("person")) return QStringLiteral("◆");
    if (name.starts_with("calendar")) return QStringLiteral("▦");
    if (name.starts_with("macwindow")) return QStringLiteral("▭");
    if (name.starts_with("list")) return QStringLiteral("☰");
    return QStringLiteral("•");
}

QColor tintColor(ActivityTint tint) {
    switch (tint) {
    case ActivityTint::green: return QColor(0x34, 0xA8, 0x53);
    case ActivityTint::orange: return QColor(0xF0, 0x8C, 0x00);
    case ActivityTint::red: return QColor(0xD9, 0x36, 0x3E);
    }
    return {};
}

QColor toneColor(StateTone tone, const QPalette& palette) {
    switch (tone) {
    case StateTone::accent: return palette.color(QPalette::Highlight);
    case StateTone::warning: return QColor(0xF0, 0x8C, 0x00);
    case StateTone::neutral: return palette.color(QPalette::PlaceholderText);
    }
    return {};
}

}  // namespace hushwarden
