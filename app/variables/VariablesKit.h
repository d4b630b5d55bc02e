#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>

// The few controls the page draws, as small classes of its own: plain Qt widgets today,
// replaced by the component kit's controls once it is in.
namespace hushwarden::variableskit {

enum class ActionRole { primary, accented, secondary, destructive };

QString qs(const std::string& text);

// A push button in one of the kit's roles; compact buttons are smaller.
class ActionButton final : public QPushButton {
    Q_OBJECT
public:
    ActionButton(const QString& title, ActionRole role, bool compact, QWidget* parent = nullptr);
    [[nodiscard]] ActionRole role() const noexcept { return role_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void restyle();
    ActionRole role_;
    bool compact_;
};

// A label for data: always plain text, never markup.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);

// A stand-in glyph for a symbol name of the design.
QString symbolGlyph(const std::string& symbolName);

// The accent colour: the stored text when it is six hexadecimal digits, else the default,
// made readable on the scheme in effect.
QColor readableAccent(const std::string& storedHex, bool dark);
bool isDarkScheme(const QWidget* widget);
// Applies a light or dark palette to a window for both schemes' screenshots and tests.
void applyScheme(QWidget* window, bool dark);

// A status strip: glyph, sentence, spacer, at most one compact button; square corners on
// a tinted surface.
class StatusStrip final : public QFrame {
    Q_OBJECT
public:
    StatusStrip(const std::string& symbol, const QString& text, QColor tint, double opacity, QWidget* parent = nullptr);
    ActionButton* addButton(const QString& title, ActionRole role);
    // Makes the text a bold title with this line under it.
    void setDetail(const QString& detail);
    [[nodiscard]] QLabel* textLabel() const noexcept { return text_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* text_;
    QColor surface_;
};

// A centred state panel: glyph, title, description and optional actions.
class StatePanel final : public QFrame {
    Q_OBJECT
public:
    StatePanel(const std::string& symbol, const QString& title, const QString& description, QColor tint,
               QWidget* parent = nullptr);
    ActionButton* addButton(const QString& title, ActionRole role);

private:
    QWidget* actions_;
};

// A sheet over the page: dims the page and shows `content` in a framed card in the
// middle. Escape asks to close it; the owner decides.
class SheetOverlay final : public QWidget {
    Q_OBJECT
public:
    SheetOverlay(QWidget* host, QWidget* content, QSize minimumSize);
    [[nodiscard]] QWidget* content() const noexcept { return content_; }

signals:
    void dismissRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* content_;
};

}  // namespace hushwarden::variableskit
