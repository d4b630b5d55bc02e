#pragma once

#include <string>
#include <string_view>

#include <QColor>
#include <QIcon>
#include <QPainterPath>

namespace hushwarden {

// The drawn padlock of the tray, in its own 14 x 16 coordinates (y downwards): shackle and
// body, each with its even-odd hole.
QPainterPath padlockShackle();
QPainterPath padlockBody();
// The tray's colours: a light glyph inside a dark outline reads on a light panel, a dark
// panel and the grey between, whatever colour the panel has (the tray does not say).
inline const QColor kTrayGlyph{0xF4, 0xF4, 0xF6};
inline const QColor kTrayOutline{0x1C, 0x1C, 0x1E};
// The outline's width outside the shape, in units of a sixteenth of the icon.
inline constexpr double kPadlockOutlineWidth = 1.0;

// The padlock filled in `color`, scaled uniformly and centred in a size x size image with
// 0.5 / 16 of the image kept free on the tighter axis; with `outline`, the shape and its
// holes are ringed in that colour outside the fill, and the shape shrinks to keep it whole.
QImage padlockImage(int size, const QColor& color, const QColor& outline = QColor());
// The application's icon (the window's, and the one the welcome step shows): the padlock on
// an accent tile, drawn at any size when first asked for, so setting it costs the start nothing.
QIcon applicationIcon();
// The application's icon drawn side x side as a PNG file's bytes, for the desktop's icon theme.
std::string applicationIconPng(int side);
// The tray's padlock at the tray's usual sizes, light inside a dark outline.
QIcon trayPadlockIcon();
// A status symbol for the tray, in the same light-over-dark strokes (warnings in orange).
QIcon traySymbolIcon(std::string_view symbol);
// A symbol name of the interface drawn by the kit in the menu's colours: the text colour of
// the application's scheme, white on the selected entry, orange for warnings; null for none.
QIcon symbolIcon(std::string_view symbol);

}  // namespace hushwarden
