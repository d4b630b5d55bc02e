#include "app/shell/ShellIcons.h"

#include <QBuffer>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <cmath>

#include "app/components/KitColor.h"
#include "app/components/KitEnvironment.h"
#include "app/components/KitShapes.h"
#include "app/components/KitSymbols.h"

namespace hushwarden {

QPainterPath padlockShackle() {
    QPainterPath path;
    path.setFillRule(Qt::OddEvenFill);
    path.moveTo(3, 7);
    path.lineTo(3, 3.5);
    path.lineTo(4, 3.5);
    path.lineTo(4, 2);
    path.lineTo(10, 2);
    path.lineTo(10, 3.5);
    path.lineTo(11, 3.5);
    path.lineTo(11, 7);
    path.closeSubpath();
    path.moveTo(5, 7);
    path.lineTo(5, 3.5);
    path.lineTo(9, 3.5);
    path.lineTo(9, 7);
    path.closeSubpath();
    return path;
}

QPainterPath padlockBody() {
    QPainterPath path;
    path.setFillRule(Qt::OddEvenFill);
    path.moveTo(2, 6.5);
    path.lineTo(12, 6.5);
    path.lineTo(12, 8);
    path.lineTo(13, 8);
    path.lineTo(13, 12);
    path.cubicTo(13, 14, 11.8, 15, 10.5, 15);
    path.lineTo(3.5, 15);
    path.cubicTo(2.2, 15, 1, 14, 1, 12);
    path.lineTo(1, 8);
    path.lineTo(2, 8);
    path.closeSubpath();
    path.addRoundedRect(QRectF(4, 9, 6, 3.5), 0.75, 0.75);
    return path;
}

QImage padlockImage(int size, const QColor& color, const QColor& outline) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    const double unit = size / 16.0;
    // The outline lies outside the shape, so the shape is drawn smaller to keep it whole.
    const double inset = (outline.isValid() ? 0.5 + kPadlockOutlineWidth : 0.5) * unit;
    const QRectF target = QRectF(0, 0, size, size).adjusted(inset, inset, -inset, -inset);
    const QPainterPath shackle = padlockShackle();
    const QPainterPath body = padlockBody();
    const QRectF bounds = shackle.boundingRect().united(body.boundingRect());
    const double scale = std::min(target.height() / bounds.height(), target.width() / bounds.width());
    QTransform transform;
    transform.translate(target.center().x() - bounds.center().x() * scale,
                        target.center().y() - bounds.center().y() * scale);
    transform.scale(scale, scale);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath glyph = transform.map(shackle);
    glyph.addPath(transform.map(body));
    if (outline.isValid()) {
        // Twice the width, half of it then covered by the fill: the outline rings the shape
        // and its holes without eating into the glyph.
        painter.strokePath(glyph, QPen(outline, 2 * kPadlockOutlineWidth * unit, Qt::SolidLine, Qt::RoundCap,
                                       Qt::RoundJoin));
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPath(transform.map(shackle));
    painter.drawPath(transform.map(body));
    return image;
}

QIcon trayPadlockIcon() {
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48}) {
        icon.addPixmap(QPixmap::fromImage(padlockImage(size, kTrayGlyph, kTrayOutline)));
    }
    return icon;
}

namespace {

// An icon drawn by its paint() alone: a pixmap of any size is that painting.
class PaintedIconEngine : public QIconEngine {
public:
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap image(size);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        paint(&painter, QRect(QPoint(), size), mode, state);
        return image;
    }
};

// A symbol on a tray panel of unknown colour: the light or orange symbol over a dark rim
// reads on light, grey and dark panels.
class PanelSymbolIconEngine final : public PaintedIconEngine {
public:
    PanelSymbolIconEngine(std::string name, bool warning) : name_(std::move(name)), warning_(warning) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
        const kit::KitEnvironment env = kit::kitEnvironment(nullptr);
        // Thinner than the padlock's rim: the symbols' strokes lie closer together, and a
        // wider rim would fill the room between them.
        const qreal outline = 0.65 * kPadlockOutlineWidth * rect.width() / 16.0;
        const QRectF box = QRectF(rect).adjusted(outline, outline, -outline, -outline);
        // The rim is the symbol's own shape pushed out in every direction.
        for (int step = 0; step < 16; ++step) {
            const qreal angle = step * 3.14159265358979 / 8;
            kit::paintSymbol(*painter, name_, box.translated(outline * std::cos(angle), outline * std::sin(angle)),
                             kTrayOutline);
        }
        kit::paintSymbol(*painter, name_, box, warning_ ? kit::SystemColors::orange(env) : kTrayGlyph);
    }

    QIconEngine* clone() const override { return new PanelSymbolIconEngine(name_, warning_); }

private:
    std::string name_;
    bool warning_;
};

// The application's own picture: the white padlock on a tile of the default accent, darker
// towards the foot, drawn at the size asked so it stays sharp in a task switcher and on the
// welcome step alike. The tile is the same in either scheme, as a desktop shows app icons.
class ApplicationIconEngine final : public PaintedIconEngine {
public:
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        const qreal side = std::min(rect.width(), rect.height());
        if (side <= 0) return;
        const QRectF tile(rect.x() + (rect.width() - side) / 2.0, rect.y() + (rect.height() - side) / 2.0, side, side);
        const QColor accent = kit::KitEnvironment::defaultAccent();
        QLinearGradient wash(tile.topLeft(), tile.bottomLeft());
        wash.setColorAt(0, kit::mix(accent, kit::white(), 0.12));
        wash.setColorAt(1, kit::mix(accent, kit::black(), 0.22));
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (mode == QIcon::Disabled) painter->setOpacity(painter->opacity() * 0.5);
        painter->fillPath(kit::continuousRoundedRect(tile, side * 0.225), wash);
        const qreal inset = side * 0.2;
        const QRectF glyph = tile.adjusted(inset, inset, -inset, -inset);
        const QPainterPath shackle = padlockShackle();
        const QPainterPath body = padlockBody();
        const QRectF bounds = shackle.boundingRect().united(body.boundingRect());
        const qreal scale = std::min(glyph.width() / bounds.width(), glyph.height() / bounds.height());
        QTransform place;
        place.translate(glyph.center().x() - bounds.center().x() * scale, glyph.center().y() - bounds.center().y() * scale);
        place.scale(scale, scale);
        painter->fillPath(place.map(shackle), kit::white());
        painter->fillPath(place.map(body), kit::white());
        painter->restore();
    }

    QIconEngine* clone() const override { return new ApplicationIconEngine; }
};

bool isWarningSymbol(std::string_view symbol) { return symbol.find("exclamationmark") != std::string_view::npos; }

}  // namespace

QIcon traySymbolIcon(std::string_view symbol) {
    if (symbol.empty()) return {};
    // The outline form: thin strokes on a dark rim read on any panel, where a solid orange
    // shape would melt into a mid-grey one.
    std::string outline(symbol);
    if (outline.ends_with(".fill")) outline.resize(outline.size() - std::string_view(".fill").size());
    return QIcon(new PanelSymbolIconEngine(std::move(outline), isWarningSymbol(symbol)));
}

QIcon applicationIcon() { return QIcon(new ApplicationIconEngine); }

std::string applicationIconPng(int side) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        ApplicationIconEngine().paint(&painter, image.rect(), QIcon::Normal, QIcon::Off);
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png.toStdString();
}

// Drawn in the colours of the application's scheme at the time it is drawn: the menu follows
// a change of appearance.
QIcon symbolIcon(std::string_view symbol) {
    if (symbol.empty()) return {};
    const bool warning = isWarningSymbol(symbol);
    return kit::symbolIcon(symbol, [warning](QIcon::Mode mode) {
        const kit::KitEnvironment env = kit::kitEnvironment(nullptr);
        if (mode == QIcon::Selected || mode == QIcon::Active) return kit::white();
        if (mode == QIcon::Disabled) return kit::SystemColors::secondaryText(env);
        return warning ? kit::SystemColors::orange(env) : kit::SystemColors::primaryText(env);
    });
}

}  // namespace hushwarden
