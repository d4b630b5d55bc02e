#include "app/components/KitShadow.h"

#include <QHash>
#include <QImage>
#include <QPaintDevice>
#include <QPainter>
#include <QPixmap>
#include <algorithm>
#include <cmath>
#include <list>
#include <unordered_map>

namespace hushwarden::kit {

namespace {

std::size_t blurCount = 0;

// Three box blurs approximate a Gaussian of deviation sigma; a shadow's radius is twice sigma,
// so the radii the looks name give the softness they were chosen for.
void boxBlurAlpha(QImage& image, int boxRadius) {
    if (boxRadius <= 0) return;
    const int w = image.width(), h = image.height();
    std::vector<int> line(static_cast<std::size_t>(std::max(w, h)));
    const int window = 2 * boxRadius + 1;
    const auto pass = [&](uchar* data, int count, int stride) {
        for (int i = 0; i < count; ++i) line[static_cast<std::size_t>(i)] = data[i * stride];
        int sum = 0;
        for (int i = -boxRadius; i <= boxRadius; ++i) sum += (i >= 0 && i < count) ? line[static_cast<std::size_t>(i)] : 0;
        for (int i = 0; i < count; ++i) {
            data[i * stride] = static_cast<uchar>(sum / window);
            const int out = i - boxRadius, in = i + boxRadius + 1;
            if (out >= 0) sum -= line[static_cast<std::size_t>(out)];
            if (in < count) sum += line[static_cast<std::size_t>(in)];
        }
    };
    for (int y = 0; y < h; ++y) pass(image.scanLine(y), w, 1);
    const qsizetype stride = image.bytesPerLine();
    for (int x = 0; x < w; ++x) pass(image.bits() + x, h, static_cast<int>(stride));
}

struct CacheKey {
    QByteArray shape;  // the path's elements relative to its bounds, and the device scale
    qreal radius;
    QPointF offset;
    QRgb color;
    bool operator==(const CacheKey& o) const {
        return shape == o.shape && radius == o.radius && offset == o.offset && color == o.color;
    }
};

struct CacheKeyHash {
    std::size_t operator()(const CacheKey& k) const {
        return qHashMulti(0, k.shape, k.radius, k.offset.x(), k.offset.y(), k.color);
    }
};

struct Cached {
    QImage image;   // tinted shadow with the shape cut out, at device scale
    QPointF origin; // where its top-left goes, relative to the shape's bounds
};

// A small cache in least-recently-used order: the kit has a few dozen distinct shadows on
// screen, and a resize makes new shapes that push the old ones out.
class ShadowCache {
public:
    const Cached* find(const CacheKey& key) {
        const auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return &it->second->second;
    }
    const Cached* insert(CacheKey key, Cached value) {
        order_.emplace_front(key, std::move(value));
        index_[std::move(key)] = order_.begin();
        while (order_.size() > kCapacity) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        return &order_.front().second;
    }

private:
    static constexpr std::size_t kCapacity = 96;
    using Entry = std::pair<CacheKey, Cached>;
    std::list<Entry> order_;
    std::unordered_map<CacheKey, std::list<Entry>::iterator, CacheKeyHash> index_;
};

ShadowCache& cache() {
    static ShadowCache shadows;
    return shadows;
}

QByteArray shapeKey(const QPainterPath& shape, qreal scale) {
    const QPointF origin = shape.boundingRect().topLeft();
    QByteArray key;
    key.reserve(shape.elementCount() * 20 + 8);
    const auto put = [&](qreal v) {
        const qint32 q = qRound(v * 64);
        key.append(reinterpret_cast<const char*>(&q), sizeof q);
    };
    put(scale);
    for (int i = 0; i < shape.elementCount(); ++i) {
        const QPainterPath::Element e = shape.elementAt(i);
        key.append(static_cast<char>(e.type));
        put(e.x - origin.x());
        put(e.y - origin.y());
    }
    return key;
}

Cached renderShadow(const QPainterPath& shape, const Shadow& shadow, qreal scale) {
    ++blurCount;
    const QRectF bounds = shape.boundingRect();
    const qreal sigma = shadow.radius / 2;
    const qreal pad = std::ceil(3 * sigma) + 2;
    const QRectF area = bounds.adjusted(-pad, -pad, pad, pad).translated(shadow.offset);
    const QSize pixels((area.size() * scale).toSize() + QSize(1, 1));

    QImage mask(pixels, QImage::Format_Alpha8);
    mask.fill(0);
    {
        QPainter p(&mask);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(scale, scale);
        p.translate(-area.topLeft() + shadow.offset);
        p.fillPath(shape, Qt::black);
    }
    const qreal s = sigma * scale;
    const int box = static_cast<int>(std::lround((std::sqrt(4 * s * s + 1) - 1) / 2));
    for (int i = 0; i < 3; ++i) boxBlurAlpha(mask, box);

    QImage tinted(pixels, QImage::Format_ARGB32_Premultiplied);
    tinted.fill(shadow.color);
    {
        QPainter p(&tinted);
        p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        p.drawImage(0, 0, mask);
        // The shadow shows only outside the shape.
        p.setRenderHint(QPainter::Antialiasing);
        p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
        p.scale(scale, scale);
        p.translate(-area.topLeft());
        p.fillPath(shape, Qt::black);
    }
    tinted.setDevicePixelRatio(scale);
    return {std::move(tinted), area.topLeft() - bounds.topLeft()};
}

}  // namespace

qreal shadowReach(const Shadow& shadow) {
    return std::ceil(1.5 * shadow.radius) + 2 + std::max(std::abs(shadow.offset.x()), std::abs(shadow.offset.y()));
}

std::size_t shadowBlurCount() { return blurCount; }

void paintShadow(QPainter& painter, const QPainterPath& shape, const Shadow& shadow) {
    if (shadow.color.alpha() == 0 || shape.isEmpty()) return;
    const qreal scale = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
    CacheKey key{shapeKey(shape, scale), shadow.radius, shadow.offset, shadow.color.rgba()};
    const Cached* entry = cache().find(key);
    if (entry == nullptr) entry = cache().insert(std::move(key), renderShadow(shape, shadow, scale));
    painter.drawImage(shape.boundingRect().topLeft() + entry->origin, entry->image);
}

FinishEffect::FinishEffect(std::function<Finish()> finish, qreal reach, QObject* parent)
    : QGraphicsEffect(parent), finish_(std::move(finish)), reach_(reach) {}

QRectF FinishEffect::boundingRectFor(const QRectF& rect) const {
    return rect.adjusted(-reach_, -reach_, reach_, reach_);
}

void FinishEffect::draw(QPainter* painter) {
    const Finish finish = finish_();

    QPoint offset;
    const QPixmap source = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
    if (source.isNull()) return;

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setOpacity(painter->opacity() * finish.opacity);
    if (finish.scale != 1) {
        const QPointF centre = sourceBoundingRect(Qt::LogicalCoordinates).center();
        painter->translate(centre);
        painter->scale(finish.scale, finish.scale);
        painter->translate(-centre);
    }
    for (const Shadow& shadow : finish.shadows) paintShadow(*painter, finish.shape, shadow);
    if (finish.clipToShape && !finish.shape.isEmpty()) {
        QImage clipped = source.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        // Keep only what lies inside the shape: a composition over the whole image, since
        // filling the path alone would leave the pixels outside it untouched.
        if (clipMask_.size() != clipped.size() || clipShape_ != finish.shape) {
            clipMask_ = QImage(clipped.size(), QImage::Format_ARGB32_Premultiplied);
            clipMask_.fill(Qt::transparent);
            QPainter p(&clipMask_);
            p.setRenderHint(QPainter::Antialiasing);
            p.scale(source.devicePixelRatioF(), source.devicePixelRatioF());
            p.translate(-QPointF(offset));
            p.fillPath(finish.shape, Qt::black);
            clipShape_ = finish.shape;
        }
        {
            QPainter p(&clipped);
            p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            p.drawImage(0, 0, clipMask_);
        }
        clipped.setDevicePixelRatio(source.devicePixelRatioF());
        painter->drawImage(offset, clipped);
    } else {
        painter->drawPixmap(offset, source);
    }
    painter->restore();
}

}  // namespace hushwarden::kit
