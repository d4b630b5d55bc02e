#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <functional>
#include <span>
#include <string_view>

class QLabel;
class QPainter;

namespace hushwarden::kit {

// Every symbol the application names, the freedesktop icon a desktop theme may provide for it
// and the shape shipped with the application when the theme has none. Symbols are monochrome
// shapes: whichever source draws one, it takes the one colour its caller asks for.
struct SymbolIconName {
    std::string_view symbol;
    // Asked of the icon theme with "-symbolic" appended: only the monochrome variant can take
    // the kit's colours, so a theme's full-colour icon of the same name is never used. Empty
    // where no common name means the same thing (the shipped shape is drawn everywhere).
    std::string_view themeName;
    // The SVG file under :/hushwarden/symbols/ (without ".svg").
    std::string_view shape;
};

// The one table, in no particular order.
[[nodiscard]] std::span<const SymbolIconName> symbolIconNames();

// The table's row for a name: the exact one, else the row of the name without ".fill", else
// of its first word ("lock.doc" → "lock"). A name the table does not know draws a ring.
[[nodiscard]] const SymbolIconName& symbolIconName(std::string_view symbol);

enum class SymbolSource { theme, shipped };
// Where the symbol's shape comes from under the current icon theme.
[[nodiscard]] SymbolSource symbolSource(std::string_view symbol);

// The symbol's shape in `color` at `size` device pixels; never empty.
[[nodiscard]] QImage symbolImage(std::string_view symbol, QSize size, const QColor& color);
// Draws the symbol filling the square centred in `box`, in `color`.
void paintSymbol(QPainter& painter, std::string_view symbol, const QRectF& box, const QColor& color);
inline void paintSymbol(QPainter& painter, const char* symbol, const QRectF& box, const QColor& color) {
    paintSymbol(painter, std::string_view(symbol), box, color);
}
inline void paintSymbol(QPainter& painter, const QString& symbol, const QRectF& box, const QColor& color) {
    const QByteArray utf8 = symbol.toUtf8();
    paintSymbol(painter, std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())), box, color);
}
// The symbol as an icon (for buttons and menus), drawn at whatever size is asked in the colour
// `color` gives for the icon's mode at the time it is drawn, so it follows a change of scheme.
[[nodiscard]] QIcon symbolIcon(std::string_view symbol, std::function<QColor(QIcon::Mode)> color);

// A symbol standing on its own in a row, `side` pixels square, in the given colour or else
// the text colour of its palette. Decoration: screen readers skip it.
class SymbolMark final : public QWidget {
public:
    SymbolMark(std::string symbol, int side, QWidget* parent = nullptr);
    void setSymbol(std::string symbol);
    void setColor(const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
    QColor color_;
};

// Puts a symbol before a label's first line, in the label's text colour, the text kept clear
// of it; a wrapped label's lines then start at the top.
void setLeadingSymbol(QLabel& label, std::string symbol);

}  // namespace hushwarden::kit
