#include "app/shell/ShellIcons.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QStyle>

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

QImage padlockImage(int size, const QColor& color) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    const double unit = size / 16.0;
    const QRectF target = QRectF(0, 0, size, size).adjusted(0.5 * unit, 0.5 * unit, -0.5 * unit, -0.5 * unit);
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
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPath(transform.map(shackle));
    painter.drawPath(transform.map(body));
    return image;
}

QIcon padlockIcon(const QColor& color) {
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48}) icon.addPixmap(QPixmap::fromImage(padlockImage(size, color)));
    return icon;
}

QIcon symbolIcon(std::string_view symbol) {
    struct Mapping {
        std::string_view symbol;
        const char* theme;
        QStyle::StandardPixmap fallback;
    };
    static constexpr Mapping mappings[] = {
        {"exclamationmark.shield.fill", "security-low", QStyle::SP_MessageBoxWarning},
        {"lock.shield", "security-medium", QStyle::SP_MessageBoxInformation},
        {"lock.shield.fill", "security-high", QStyle::SP_DialogApplyButton},
        {"hammer.circle", "applications-development", QStyle::SP_FileDialogInfoView},
        {"exclamationmark.triangle.fill", "dialog-warning", QStyle::SP_MessageBoxWarning},
        {"clock.badge.exclamationmark", "appointment-soon", QStyle::SP_MessageBoxWarning},
        {"key.fill", "dialog-password", QStyle::SP_DirHomeIcon},
        {"plus", "list-add", QStyle::SP_FileDialogNewFolder},
        {"lock.doc.fill", "document-properties", QStyle::SP_FileDialogDetailedView},
        {"macwindow", "utilities-terminal", QStyle::SP_ComputerIcon},
        {"arrow.clockwise", "view-refresh", QStyle::SP_BrowserReload},
        {"terminal", "utilities-terminal", QStyle::SP_CommandLink},
        {"gearshape", "preferences-system", QStyle::SP_FileDialogContentsView},
    };
    for (const auto& mapping : mappings) {
        if (mapping.symbol != symbol) continue;
        const QIcon themed = QIcon::fromTheme(QString::fromLatin1(mapping.theme));
        if (!themed.isNull()) return themed;
        return QApplication::style()->standardIcon(mapping.fallback);
    }
    return {};
}

}  // namespace hushwarden
