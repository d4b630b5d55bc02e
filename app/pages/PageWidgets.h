#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "app/pages/ActivityPresentation.h"
#include "app/pages/SettingsPresentation.h"

class QHBoxLayout;
class QVBoxLayout;
class QButtonGroup;
class QCheckBox;

// Plain Qt stand-ins for the visual kit's controls, each a small class of its own so the
// kit's components can take their place without touching the pages.
namespace hushwarden {

// Names a widget for tests and assistive technology alike.
void setIdentifier(QWidget& widget, const std::string& identifier);

// A label that never reads its text as markup: data from outside shows as it is.
class PlainLabel : public QLabel {
public:
    explicit PlainLabel(const QString& text = QString(), QWidget* parent = nullptr);
    void setSecondary(bool secondary);
    void setPointSizeDelta(int delta, bool bold = false);
    void setMonospaced();
    void setSelectable();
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

enum class ButtonRole { primary, accented, secondary, destructive };

class PageButton : public QPushButton {
public:
    PageButton(const QString& title, ButtonRole role, bool compact = false, QWidget* parent = nullptr);
    void setRole(ButtonRole role);
};

// The kit's styled switch: shows what it is told and reports flips.
class PageSwitch : public QWidget {
    Q_OBJECT
public:
    explicit PageSwitch(const QString& accessibleLabel, QWidget* parent = nullptr);
    void setOn(bool on);
    [[nodiscard]] bool isOn() const;
    // A click as the user makes it: reports the flip without changing what is shown.
    void click();

signals:
    void toggledByUser(bool on);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    [[nodiscard]] QSize sizeHint() const override { return {39, 22}; }

private:
    bool on_ = false;
};

// The kit's segmented control: the highlight follows what the owner passes; a tap only
// reports the option.
class PageSegmentedControl : public QFrame {
    Q_OBJECT
public:
    PageSegmentedControl(const QString& groupLabel, bool wide, QWidget* parent = nullptr);
    void setSegments(const std::vector<SegmentPresentation>& segments);
    [[nodiscard]] QPushButton* segment(int index) const;

signals:
    void segmentTapped(int index);

private:
    bool wide_;
    QHBoxLayout* row_;
    std::vector<QPushButton*> buttons_;
};

// The kit's state presentation: symbol badge, title, description and actions.
class PageStatePanel : public QFrame {
public:
    PageStatePanel(const QString& title, const std::string& systemImage, StateTone tone, const QString& description,
                   QWidget* parent = nullptr);
    void addAction(QWidget* action);

private:
    QHBoxLayout* actions_;
};

// A sheet drawn inside its window: a dimmed backdrop over the parent and the content
// centred at a fixed size. Closing it is its owner's.
class PageSheet : public QWidget {
public:
    PageSheet(QWidget* content, QSize size, QWidget* parent);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* content_;
    QSize size_;
};

// A symbol name shown as a small glyph: the kit's symbol set is not here yet.
[[nodiscard]] QString symbolGlyph(const std::string& systemImage);
[[nodiscard]] QColor tintColor(ActivityTint tint);
[[nodiscard]] QColor toneColor(StateTone tone, const QPalette& palette);

}  // namespace hushwarden
