#pragma once

#include <string_view>

#include <QColor>
#include <QIcon>
#include <QPainterPath>

namespace hushwarden {

// The drawn padlock of the tray, in its own 14 x 16 coordinates (y downwards): shackle and
// body, each with its even-odd hole.
QPainterPath padlockShackle();
QPainterPath padlockBody();
// The padlock filled in `color`, scaled uniformly and centred in a size x size image with
// 0.5 / 16 of the image kept free on the tighter axis.
QImage padlockImage(int size, const QColor& color);
// The padlock at the tray's usual sizes, in the colour of the palette's window text
// (there is no template tint on this desktop).
QIcon padlockIcon(const QColor& color);
// A symbol name of the interface mapped to a themed or built-in icon; null for none.
QIcon symbolIcon(std::string_view symbol);

}  // namespace hushwarden
