/*
 * Turns a symbol name into a tinted picture: the name is resolved to a table row, the row to the
 * desktop theme's symbolic icon or else to a shipped SVG, and the result is filled with one colour
 * and cached. Icons, plain images and widgets all end in symbolPixmap, so one name looks the same
 * wherever it is drawn. The widgets keep just the name and a colour and look the picture up as
 * they paint. A label's leading symbol is a child widget that an event filter keeps in place.
 */
#include "app/components/KitSymbols.h"

#include <QEvent>
#include <QIconEngine>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>
#include <algorithm>
#include <cmath>

#include "app/components/KitAccessibility.h"

// The shapes lie in a static library, whose static initialisers the linker may drop; the
// resource is registered by name, which Qt only allows outside a namespace.
static bool registerSymbolShapes() {
    Q_INIT_RESOURCE(symbols);
    // The value exists so that a function-local static can be initialised with it, which makes the
    // registration run once.
    return true;
}

namespace hushwarden::kit {

namespace {

// The symbols' names are the application's own; the theme names are the freedesktop standard
// icon names where there is one and the names the common themes use where there is none.
// A ".fill" name has a solid shape of its own where the solid one reads better (the status
// badges, the tray); other ".fill" names draw their outline.
constexpr SymbolIconName kSymbols[] = {
    {"exclamationmark.triangle", "dialog-warning", "triangle-exclamation"},
    {"exclamationmark.circle", "emblem-important", "circle-exclamation"},
    {"exclamationmark.shield", "security-low", "shield-exclamation"},
    {"exclamationmark.lock", "channel-insecure", "lock-exclamation"},
    {"exclamationmark", "dialog-warning", "triangle-exclamation"},
    {"exclamationmark.triangle.fill", "dialog-warning", "triangle-exclamation-fill"},
    {"exclamationmark.shield.fill", "security-low", "shield-exclamation-fill"},
    {"checkmark.shield.fill", "security-high", "shield-check-fill"},
    {"checkmark.circle.fill", "emblem-ok", "circle-checkmark-fill"},
    {"checkmark.seal.fill", "emblem-ok", "circle-checkmark-fill"},
    {"xmark.circle.fill", "dialog-error", "circle-xmark-fill"},
    {"ellipsis.circle.fill", "content-loading", "circle-ellipsis-fill"},
    {"lock.fill", "changes-prevent", "lock-fill"},
    {"square.stack.3d.up.trianglebadge.exclamationmark", "dialog-warning", "stack-exclamation"},
    {"checkmark", "object-select", "checkmark"},
    {"checkmark.circle", "emblem-ok", "circle-checkmark"},
    {"checkmark.seal", "emblem-ok", "circle-checkmark"},
    {"checkmark.shield", "security-high", "shield-check"},
    {"xmark", "window-close", "xmark"},
    {"xmark.circle", "dialog-error", "circle-xmark"},
    {"ellipsis", "view-more-horizontal", "ellipsis"},
    {"ellipsis.circle", "content-loading", "circle-ellipsis"},
    {"lock", "changes-prevent", "lock"},
    {"lock.shield", "security-medium", "shield-lock"},
    {"lock.slash", "changes-allow", "lock-open"},
    {"lock.doc", "document-encrypted", "doc-lock"},
    {"key", "dialog-password", "key"},
    {"person.badge.key", "avatar-default", "person-key"},
    {"person", "avatar-default", "person-key"},
    {"clock", "alarm", "clock"},
    {"clock.badge.exclamationmark", "appointment-missed", "clock-exclamation"},
    {"clock.arrow.circlepath", "document-open-recent", "clock-arrow"},
    {"calendar", "x-office-calendar", "calendar"},
    {"hourglass", "content-loading", "hourglass"},
    {"terminal", "utilities-terminal", "terminal"},
    {"hammer", "applications-engineering", "hammer"},
    {"hammer.circle", "applications-engineering", "circle-hammer"},
    {"eye", "view-reveal", "eye"},
    {"eye.slash", "view-conceal", "eye-slash"},
    {"info", "dialog-information", "circle-info"},
    {"info.circle", "dialog-information", "circle-info"},
    {"questionmark", "dialog-question", "circle-question"},
    {"questionmark.circle", "dialog-question", "circle-question"},
    {"tray", "mail-inbox", "tray-arrow-down"},
    {"tray.and.arrow.down", "document-import", "tray-arrow-down"},
    {"menubar.rectangle", "", "menubar"},
    {"macwindow", "preferences-system-windows", "window"},
    {"macwindow.badge.plus", "window-new", "window-plus"},
    {"macwindow.badge.checkmark", "preferences-system-windows", "window-checkmark"},
    {"list.bullet.rectangle", "view-list", "list"},
    {"doc", "text-x-generic", "doc"},
    {"doc.text", "text-x-generic", "doc"},
    {"doc.on.doc", "edit-copy", "doc-copy"},
    {"doc.text.magnifyingglass", "document-print-preview", "doc-magnifier"},
    {"doc.badge.plus", "document-new", "doc-plus"},
    {"doc.badge.minus", "edit-delete", "doc-minus"},
    {"doc.badge.ellipsis", "text-x-generic", "doc-ellipsis"},
    {"folder", "folder", "folder"},
    {"folder.badge.plus", "folder-new", "folder-plus"},
    {"pencil", "document-edit", "circle-pencil"},
    {"pencil.circle", "document-edit", "circle-pencil"},
    {"plus", "list-add", "plus"},
    {"minus", "list-remove", "minus"},
    {"minus.circle", "list-remove", "circle-minus"},
    {"magnifyingglass", "edit-find", "magnifier"},
    {"arrow.clockwise", "view-refresh", "arrow-clockwise"},
    {"arrow.up.arrow.down.circle", "view-sort-ascending", "circle-arrows-updown"},
    {"chevron.right", "go-next", "chevron-right"},
    {"gearshape", "emblem-system", "gear"},
    {"globe", "web-browser", "globe"},
    {"network.slash", "network-offline", "network-slash"},
};

// The room between a leading symbol and its label's text.
constexpr int kLeadingSpacing = 6;

// What an unknown name draws: a ring, never nothing.
constexpr SymbolIconName kUnknown{"", "", "circle"};

// Compares whole names, so "xmark" does not match "xmark.circle". The pointer leads into the
// static table and stays valid; null tells symbolIconName to try its next, looser form of the
// name.
const SymbolIconName* exactRow(std::string_view symbol) {
    const auto* found = std::find_if(std::begin(kSymbols), std::end(kSymbols),
                                     [&](const SymbolIconName& row) { return row.symbol == symbol; });
    return found == std::end(kSymbols) ? nullptr : found;
}

// Theme names are stored without the suffix, so "dialog-warning" is asked for as
// "dialog-warning-symbolic". The length is passed because a view need not end in a null character.
QString themeIconName(const SymbolIconName& row) {
    return QString::fromLatin1(row.themeName.data(), static_cast<qsizetype>(row.themeName.size())) +
           QStringLiteral("-symbolic");
}

// The theme's symbolic icon when the theme has that very name. Qt falls back along the
// dashes of a missing name ("dialog-warning-symbolic" to "dialog-warning"), which would hand
// back the full-colour icon; the name the icon was found under tells the two apart.
QIcon themeIcon(const SymbolIconName& row) {
    // A row without a theme name, such as "menubar.rectangle", would otherwise ask for the bare
    // "-symbolic". The null icon returned here is what sends the caller to the shipped shape.
    if (row.themeName.empty() || QIcon::themeName().isEmpty()) return {};
    const QString name = themeIconName(row);
    QIcon icon = QIcon::fromTheme(name);
    if (icon.isNull() || icon.name() != name) return {};
    return icon;
}

// Draws the row's SVG over the full size given, in device pixels. The shape is stretched to that
// size, so it keeps its proportions when the size is square, as it is from paintSymbol.
QImage shippedShape(const SymbolIconName& row, QSize size) {
    // Must come before the renderer opens the path, since the resource can't be found until it is
    // registered. Later calls skip it.
    static const bool registered = registerSymbolShapes();
    (void)registered;
    const QString path = QStringLiteral(":/hushwarden/symbols/") +
                         QString::fromLatin1(row.shape.data(), static_cast<qsizetype>(row.shape.size())) +
                         QStringLiteral(".svg");
    QSvgRenderer renderer(path);
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory. Without the clearing, leftover alpha would count as
    // coverage and tint would colour it.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter, QRectF(QPointF(), QSizeF(size)));
    return image;
}

// The shape's coverage, in one colour: the theme's symbolic icons are drawn in the theme's
// own foreground and the shipped ones in black, and either takes the colour asked for.
void tint(QImage& image, const QColor& color) {
    QPainter painter(&image);
    // SourceIn keeps the image's alpha and replaces its colour, multiplied by the new colour's own
    // alpha: a pixel of alpha 128 stays at 128 under an opaque colour and drops to about 64 under
    // one of alpha 128. The image needs an alpha channel for this.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
}

// The tinted shape, kept in Qt's pixmap cache: a list repaints the same few symbols often.
QPixmap symbolPixmap(std::string_view symbol, QSize size, const QColor& color) {
    const SymbolIconName& row = symbolIconName(symbol);
    // Looked up before the cache is asked, because the key depends on whether the theme has the
    // icon. After a change of theme the key differs, so a picture from the former theme is not
    // returned.
    const QIcon theme = themeIcon(row);
    // Keyed by shape instead of symbol, so names that share a row's shape and theme icon, such as
    // "info" and "info.circle", share one picture. A shipped "info" at 32 by 32 in opaque black
    // gives "hushwarden-symbol:circle-info::32x32:ff000000"; the colour includes its alpha.
    const QString key = QStringLiteral("hushwarden-symbol:%1:%2:%3x%4:%5")
                            .arg(QString::fromUtf8(row.shape.data(), static_cast<qsizetype>(row.shape.size())),
                                 theme.isNull() ? QString() : QIcon::themeName() + QLatin1Char('/') + theme.name())
                            .arg(size.width())
                            .arg(size.height())
                            .arg(color.rgba(), 8, 16);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached)) return cached;
    QImage image;
    if (!theme.isNull()) {
        // The ratio of 1.0 makes the size count as device pixels, since callers have already
        // scaled it. The conversion gives tint the alpha format it works on.
        image = theme.pixmap(size, 1.0).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        // A theme may hold only smaller pictures; the shape is centred at the size asked.
        if (image.size() != size) {
            QImage centred(size, QImage::Format_ARGB32_Premultiplied);
            centred.fill(Qt::transparent);
            // A 16 pixel picture in a 24 pixel square starts at (24 - 16) / 2 = 4 on both axes. It
            // is not enlarged, which would blur it.
            QPainter(&centred).drawImage((size.width() - image.width()) / 2, (size.height() - image.height()) / 2, image);
            image = centred;
        }
    } else {
        image = shippedShape(row, size);
    }
    tint(image, color);
    cached = QPixmap::fromImage(image);
    QPixmapCache::insert(key, cached);
    return cached;
}

// Lets a QIcon draw a symbol at whatever size and mode it is asked for. The colour function is
// called at each drawing, so an icon made once can follow a changed palette if the function reads
// the current one. The function must not be empty, as calling an empty std::function throws.
class SymbolIconEngine final : public QIconEngine {
public:
    SymbolIconEngine(std::string symbol, std::function<QColor(QIcon::Mode)> color)
        : symbol_(std::move(symbol)), color_(std::move(color)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        paintSymbol(*painter, symbol_, QRectF(rect), color_(mode));
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
        return symbolPixmap(symbol_, size, color_(mode));
    }

    // The copy gets its own name and colour function; whatever the function captured by reference
    // must outlive the copies too.
    QIconEngine* clone() const override { return new SymbolIconEngine(symbol_, color_); }

private:
    std::string symbol_;
    std::function<QColor(QIcon::Mode)> color_;
};

}  // namespace

std::span<const SymbolIconName> symbolIconNames() { return kSymbols; }

// Tries ever looser forms of the name: the exact one, the one without ".fill", then the part
// before the first dot. "doc.badge.plus.fill" finds "doc.badge.plus", where going straight to the
// first part would give the plain "doc". "person.crop" ends at "person", and "bell.fill" matches
// nothing and gets the ring. The reference is to static data, so callers may keep it.
const SymbolIconName& symbolIconName(std::string_view symbol) {
    if (const auto* row = exactRow(symbol)) return *row;
    constexpr std::string_view fill = ".fill";
    if (symbol.ends_with(fill)) {
        if (const auto* row = exactRow(symbol.substr(0, symbol.size() - fill.size()))) return *row;
    }
    // Without a dot, find gives npos and substr returns the whole name, which merely repeats the
    // failed exact search.
    if (const auto* row = exactRow(symbol.substr(0, symbol.find('.')))) return *row;
    return kUnknown;
}

// Makes the same theme lookup as symbolPixmap, so the answer holds for the current theme and may
// change with it.
SymbolSource symbolSource(std::string_view symbol) {
    return themeIcon(symbolIconName(symbol)).isNull() ? SymbolSource::shipped : SymbolSource::theme;
}

// The size is in pixels and is not scaled for any screen.
QImage symbolImage(std::string_view symbol, QSize size, const QColor& color) {
    return symbolPixmap(symbol, size, color).toImage();
}

// Draws the symbol in the largest square centred in the box. The picture is made at the device's
// resolution: a 20 by 16 box at ratio 1.5 gives a side of 16 and a picture of 24 pixels. An empty
// box draws nothing.
void paintSymbol(QPainter& painter, std::string_view symbol, const QRectF& box, const QColor& color) {
    const qreal side = std::min(box.width(), box.height());
    if (side <= 0) return;
    const QRectF square(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
    const qreal ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
    // Rounding can miss the exact size, as with 13 * 1.25 = 16.25, which becomes 16; the smooth
    // transform below covers the difference. At least one pixel is kept so that a tiny box does
    // not ask for an empty picture.
    const int pixels = std::max(1, int(std::lround(side * ratio)));
    QPixmap pixmap = symbolPixmap(symbol, QSize(pixels, pixels), color);
    // Pixmaps are implicitly shared, so setting the ratio detaches this copy and leaves the cached
    // one as it was.
    pixmap.setDevicePixelRatio(ratio);
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The source rectangle is in the pixmap's own pixels and names the whole picture, so the
    // target square alone decides the drawn size.
    painter.drawPixmap(square, pixmap, QRectF(pixmap.rect()));
    painter.restore();
}

// The QIcon takes ownership of the engine. The name is copied, so the view need not outlive the
// call.
QIcon symbolIcon(std::string_view symbol, std::function<QColor(QIcon::Mode)> color) {
    return QIcon(new SymbolIconEngine(std::string(symbol), std::move(color)));
}

SymbolMark::SymbolMark(std::string symbol, int side, QWidget* parent) : QWidget(parent), symbol_(std::move(symbol)) {
    setFixedSize(side, side);
    // The mark lies on top of its parent, so clicks and hovering must pass through to the widget
    // beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    markDecorative(this);
}

void SymbolMark::setSymbol(std::string symbol) {
    symbol_ = std::move(symbol);
    update();
}

void SymbolMark::setColor(const QColor& color) {
    if (color_ == color) return;
    color_ = color;
    update();
}

void SymbolMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Until a valid colour is set, the mark takes its parent's text colour. It is read at each
    // paint, so a new palette needs no call to setColor.
    const QWidget* owner = parentWidget() != nullptr ? parentWidget() : this;
    const QColor color = color_.isValid() ? color_ : owner->palette().color(owner->foregroundRole());
    // One pixel is left free on each side, so a mark of side 16 draws its symbol in 14 by 14.
    paintSymbol(painter, symbol_, QRectF(rect()).adjusted(1, 1, -1, -1), color);
}

namespace {

// Keeps a label's leading symbol just before its first line, wherever the label's alignment
// puts that line.
class LeadingSymbol final : public QObject {
public:
    // The label is the parent of this filter, which is therefore deleted with it. The mark must be
    // a child of the same label, as its position is set in the label's coordinates.
    LeadingSymbol(QLabel& label, SymbolMark& mark) : QObject(&label), label_(label), mark_(mark) {
        label.installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override {
        // Paint is watched as well as Resize because a new text or alignment can shift the line
        // without changing the label's size. The event is passed on, so the label still handles
        // it.
        if (event->type() == QEvent::Resize || event->type() == QEvent::Paint) place();
        return false;
    }

private:
    void place() {
        const QRect area = label_.contentsRect();
        // Contents start after the margin that setLeadingSymbol reserved. With a side of 16 and no
        // earlier margin they start at 22, and 22 - 16 - 6 puts the mark at 0.
        int left = area.left() - mark_.width() - kLeadingSpacing;
        const Qt::Alignment horizontal = label_.alignment() & Qt::AlignHorizontal_Mask;
        if (!label_.wordWrap() && !(horizontal & (Qt::AlignLeft | Qt::AlignJustify))) {
            // A line narrower than the contents leaves slack that the alignment puts before it: in
            // a width of 200, a text of 80 leaves 120, so the mark moves by 60 when centred and
            // 120 when right-aligned. The min keeps the slack from going negative for a text that
            // is too long.
            const int text = std::min(area.width(), label_.fontMetrics().horizontalAdvance(label_.text()));
            const int slack = area.width() - text;
            left += (horizontal & Qt::AlignRight) ? slack : (horizontal & Qt::AlignHCenter) ? slack / 2 : 0;
        }
        const QPoint corner(std::max(0, left), area.top());
        // Moving a child causes a repaint, and this runs during paint events; without the check
        // each paint could bring on the next.
        if (mark_.pos() != corner) mark_.move(corner);
    }

    QLabel& label_;
    SymbolMark& mark_;
};

}  // namespace

void setLeadingSymbol(QLabel& label, std::string symbol) {
    // A label that already has its mark just gets the new symbol. Going on would add a second mark
    // and widen the margin again.
    if (auto* mark = label.findChild<SymbolMark*>(QString(), Qt::FindDirectChildrenOnly)) {
        mark->setSymbol(std::move(symbol));
        return;
    }
    const int side = label.fontMetrics().height();
    auto* mark = new SymbolMark(std::move(symbol), side, &label);
    // Not leaked: the constructor makes the label its parent.
    new LeadingSymbol(label, *mark);
    const QMargins margins = label.contentsMargins();
    // Adds to the margins the label already has. A font height of 16 widens the left one by 16 + 6
    // = 22.
    label.setContentsMargins(margins.left() + side + kLeadingSpacing, margins.top(), margins.right(), margins.bottom());
    // The mark is placed at the top of the contents, so the text must start there too for the mark
    // to stand beside its first line. The horizontal alignment is kept, and place follows it.
    label.setAlignment((label.alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignTop);
}

}  // namespace hushwarden::kit
