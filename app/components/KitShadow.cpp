#include "app/components/KitShadow.h"

#include <QHash>
#include <QImage>
#include <QPaintDevice>
#include <QPainter>
#include <QPixmap>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hushwarden::kit {

namespace {

std::size_t blurCount = 0;

// floor(sum / window) for every sum a box of that window can hold (0 .. 255 * window), as
// ((sum * factor) >> 16) >> post: no division per pixel, and 16-bit lanes in the vector code.
// With shift = 16 + post, factor = ceil(2^shift / window) and excess = factor * window -
// 2^shift, sum * factor / 2^shift overshoots sum / window by sum * excess / (window * 2^shift).
// While sum * excess < 2^shift that is under 1 / window, too little to reach the next whole
// number from any sum / window, so the floor is exact; the factor is chosen by that test over
// the largest sum. Windows for which no 16-bit factor passes (none below 203) divide plainly.
struct Reciprocal {
    std::uint32_t factor = 0;
    int post = 0;
    std::uint32_t operator()(std::uint32_t sum) const { return ((sum * factor) >> 16) >> post; }
};

struct PlainDivision {
    std::uint32_t window = 1;
    std::uint32_t operator()(std::uint32_t sum) const { return sum / window; }
};

std::optional<Reciprocal> exactReciprocal(int window) {
    const std::uint64_t largest = 255 * static_cast<std::uint64_t>(window);
    if (largest > 0xFFFF) return std::nullopt;
    for (int shift = 16; shift < 32; ++shift) {
        const std::uint64_t power = std::uint64_t{1} << shift;
        const std::uint64_t factor = (power + static_cast<std::uint64_t>(window) - 1) / static_cast<std::uint64_t>(window);
        if (factor > 0xFFFF) break;
        if (largest * (factor * static_cast<std::uint64_t>(window) - power) < power)
            return Reciprocal{static_cast<std::uint32_t>(factor), shift - 16};
    }
    return std::nullopt;
}

constexpr int kBlock = 16;

int roundUp(int n, int block) { return (n + block - 1) / block * block; }

#if defined(__SSE2__)
// Eight 16-bit sums divided at once, as the scalar Reciprocal does.
inline __m128i divideLanes(__m128i sums, const Reciprocal& r) {
    return _mm_srl_epi16(_mm_mulhi_epu16(sums, _mm_set1_epi16(static_cast<short>(r.factor))), _mm_cvtsi32_si128(r.post));
}
#endif

// prefix[i] = in[0] + ... + in[i - 1] for i up to count, a multiple of the block; the sums
// may wrap around their width, since only differences of at most 255 * window are used.
template <typename Sum>
void prefixSums(const uchar* in, Sum* prefix, int count) {
#if defined(__SSE2__)
    if constexpr (std::is_same_v<Sum, std::uint16_t>) {
        // Within each eight lanes the sum is built in three shifted adds; the running total
        // of the blocks before is then added to every lane.
        const __m128i zero = _mm_setzero_si128();
        __m128i carry = zero;
        prefix[0] = 0;
        for (int i = 0; i < count; i += kBlock) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
            const __m128i halves[2] = {_mm_unpacklo_epi8(bytes, zero), _mm_unpackhi_epi8(bytes, zero)};
            for (int h = 0; h < 2; ++h) {
                __m128i v = halves[h];
                v = _mm_add_epi16(v, _mm_slli_si128(v, 2));
                v = _mm_add_epi16(v, _mm_slli_si128(v, 4));
                v = _mm_add_epi16(v, _mm_slli_si128(v, 8));
                v = _mm_add_epi16(v, carry);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(prefix + i + 8 * h + 1), v);
                carry = _mm_shufflehi_epi16(v, 0xFF);
                carry = _mm_unpackhi_epi64(carry, carry);
            }
        }
        return;
    }
#endif
    Sum running = 0;
    prefix[0] = 0;
    for (int i = 0; i < count; ++i) {
        running = static_cast<Sum>(running + in[i]);
        prefix[i + 1] = running;
    }
}

// out[x] = (prefix[x + span] - prefix[x]) / window, for x up to width, a multiple of the block.
template <typename Sum, typename Divide>
void boxRow(const Sum* __restrict prefix, uchar* __restrict out, int span, int width, const Divide& divide) {
#if defined(__SSE2__)
    if constexpr (std::is_same_v<Sum, std::uint16_t> && std::is_same_v<Divide, Reciprocal>) {
        for (int x = 0; x < width; x += kBlock) {
            __m128i q[2];
            for (int h = 0; h < 2; ++h) {
                const Sum* at = prefix + x + 8 * h;
                const __m128i sums = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + span)),
                                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
                q[h] = divideLanes(sums, divide);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(q[0], q[1]));
        }
        return;
    }
#endif
    for (int x = 0; x < width; ++x) out[x] = static_cast<uchar>(divide(static_cast<Sum>(prefix[x + span] - prefix[x])));
}

// One row of the column pass: the sums gain the row entering the box, give out the row's
// result, and lose the row leaving it.
template <typename Sum, typename Divide>
void columnStep(Sum* __restrict columns, const uchar* __restrict add, const uchar* __restrict remove,
                uchar* __restrict out, int width, const Divide& divide) {
#if defined(__SSE2__)
    if constexpr (std::is_same_v<Sum, std::uint16_t> && std::is_same_v<Divide, Reciprocal>) {
        const __m128i zero = _mm_setzero_si128();
        for (int x = 0; x < width; x += kBlock) {
            const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(add + x));
            const __m128i gone = _mm_loadu_si128(reinterpret_cast<const __m128i*>(remove + x));
            auto* sums = reinterpret_cast<__m128i*>(columns + x);
            const __m128i low = _mm_add_epi16(_mm_loadu_si128(sums), _mm_unpacklo_epi8(in, zero));
            const __m128i high = _mm_add_epi16(_mm_loadu_si128(sums + 1), _mm_unpackhi_epi8(in, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                             _mm_packus_epi16(divideLanes(low, divide), divideLanes(high, divide)));
            _mm_storeu_si128(sums, _mm_sub_epi16(low, _mm_unpacklo_epi8(gone, zero)));
            _mm_storeu_si128(sums + 1, _mm_sub_epi16(high, _mm_unpackhi_epi8(gone, zero)));
        }
        return;
    }
#endif
    for (int x = 0; x < width; ++x) {
        const Sum sum = static_cast<Sum>(columns[x] + add[x]);
        out[x] = static_cast<uchar>(divide(sum));
        columns[x] = static_cast<Sum>(sum - remove[x]);
    }
}

// The mask while it is blurred. Its rows carry zeros on both sides, at least a box wide and
// a block more on the right, so the row pass reads past the edges without a test and in
// whole blocks; the intermediate plane and the column sums are as wide as whole blocks,
// their extra columns staying zero, so the column pass writes only zeros into the margin.
class MaskBlur {
public:
    MaskBlur(QSize size, int box)
        : width_(size.width()), height_(size.height()), box_(std::max(box, 0)),
          left_(roundUp(box_, kBlock)), blockWidth_(roundUp(width_, kBlock)),
          stride_(roundUp(left_ + blockWidth_ + box_ + kBlock, kBlock)),
          mask_(static_cast<std::size_t>(stride_) * static_cast<std::size_t>(height_)) {}

    // The mask as an image to draw the shape into; it shares the blur's memory.
    QImage canvas() {
        return QImage(mask_.data() + left_, width_, height_, stride_, QImage::Format_Alpha8);
    }

    // Three passes, each the rows then the columns, with the same floor division after every
    // one as a plain box blur: the bytes do not depend on how the sums are kept.
    void blur() {
        if (box_ == 0) return;
        const int window = 2 * box_ + 1;
        // Every row pass writes the whole plane, padding included, so it starts uncleared.
        rows_ = std::make_unique_for_overwrite<uchar[]>(static_cast<std::size_t>(blockWidth_) * static_cast<std::size_t>(height_));
        zeros_.assign(static_cast<std::size_t>(blockWidth_), 0);
        if (const std::optional<Reciprocal> reciprocal = exactReciprocal(window)) {
            for (int i = 0; i < 3; ++i) pass<std::uint16_t>(*reciprocal);
        } else {
            for (int i = 0; i < 3; ++i) pass<std::uint32_t>(PlainDivision{static_cast<std::uint32_t>(window)});
        }
    }

    [[nodiscard]] const uchar* row(int y) const {
        return mask_.data() + static_cast<std::ptrdiff_t>(y) * stride_ + left_;
    }

private:
    template <typename Sum, typename Divide>
    void pass(const Divide& divide) {
        const int span = 2 * box_ + 1;
        // Rows: each box is the difference of two prefix sums, so only the prefix is a chain.
        const int prefixed = roundUp(blockWidth_ + span - 1, kBlock);
        std::vector<Sum> prefix(static_cast<std::size_t>(prefixed) + 1);
        for (int y = 0; y < height_; ++y) {
            prefixSums(row(y) - box_, prefix.data(), prefixed);
            uchar* out = rows_.get() + static_cast<std::ptrdiff_t>(y) * blockWidth_;
            boxRow(prefix.data(), out, span, blockWidth_, divide);
            // The blocks' extra columns must stay zero for the column pass.
            std::fill(out + width_, out + blockWidth_, uchar{0});
        }
        // Columns: a sum per column carried down the rows, so every step walks memory in
        // order; back into the mask.
        std::vector<Sum> columns(static_cast<std::size_t>(blockWidth_), 0);
        const auto plane = [&](int y) -> const uchar* {
            if (y < 0 || y >= height_) return zeros_.data();
            return rows_.get() + static_cast<std::ptrdiff_t>(y) * blockWidth_;
        };
        for (int y = 0; y < box_; ++y) {
            const uchar* add = plane(y);
            for (int x = 0; x < blockWidth_; ++x) columns[static_cast<std::size_t>(x)] = static_cast<Sum>(columns[static_cast<std::size_t>(x)] + add[x]);
        }
        for (int y = 0; y < height_; ++y)
            columnStep(columns.data(), plane(y + box_), plane(y - box_),
                       mask_.data() + static_cast<std::ptrdiff_t>(y) * stride_ + left_, blockWidth_, divide);
    }

    int width_, height_, box_, left_, blockWidth_, stride_;
    std::vector<uchar> mask_;
    std::unique_ptr<uchar[]> rows_;
    std::vector<uchar> zeros_;
};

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
    ShadowImage shadow;
    // A rectangle of the image, in its pixels, where every pixel is transparent: the shape
    // cut out of its own shadow. Drawing it over anything changes nothing, so it is skipped.
    QRect hole;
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

// The tinted pixel for every mask value, made by Qt's own composition of a filled row with
// an alpha ramp: each entry is the byte that drawing a mask of that value over the filled
// colour with DestinationIn gives, however Qt rounds, so tinting by lookup changes nothing.
std::array<QRgb, 256> tints(const QColor& color) {
    QImage ramp(256, 1, QImage::Format_Alpha8);
    for (int a = 0; a < 256; ++a) ramp.scanLine(0)[a] = static_cast<uchar>(a);
    QImage filled(256, 1, QImage::Format_ARGB32_Premultiplied);
    filled.fill(color);
    {
        QPainter p(&filled);
        p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        p.drawImage(0, 0, ramp);
    }
    std::array<QRgb, 256> table{};
    const auto* pixels = reinterpret_cast<const QRgb*>(filled.constScanLine(0));
    std::copy(pixels, pixels + 256, table.begin());
    return table;
}

// The block of pixels equal to `value` around `centre` (in image pixels): the run through the
// centre's row, grown up and down while whole rows of that run match; empty if the centre
// itself differs. For the shapes the kit draws this is nearly all of the inside.
template <typename Pixel>
QRect uniformBlock(const QImage& image, QPointF centre, Pixel value) {
    const int cx = static_cast<int>(centre.x()), cy = static_cast<int>(centre.y());
    if (!image.rect().contains(cx, cy)) return {};
    const auto pixels = [&](int y) { return reinterpret_cast<const Pixel*>(image.constScanLine(y)); };
    const Pixel* middle = pixels(cy);
    if (middle[cx] != value) return {};
    int left = cx, right = cx;
    while (left > 0 && middle[left - 1] == value) --left;
    while (right + 1 < image.width() && middle[right + 1] == value) ++right;
    const auto uniform = [&](int y) {
        const Pixel* row = pixels(y);
        return std::all_of(row + left, row + right + 1, [value](Pixel p) { return p == value; });
    };
    int top = cy, bottom = cy;
    while (top > 0 && uniform(top - 1)) --top;
    while (bottom + 1 < image.height() && uniform(bottom + 1)) ++bottom;
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

// Whether an image of that device pixel ratio drawn at `at` lands one for one on whole device
// pixels: no scaling beyond the ratio and a whole-pixel position. Only then is each pixel
// composed alone, so drawing the image in pieces gives the bytes drawing it whole gives;
// otherwise sampling could reach across the pieces' edges.
bool landsOneForOne(const QPainter& painter, QPointF at, qreal ratio) {
    const QTransform device = painter.deviceTransform();
    const QPointF corner = device.map(at);
    return device.type() <= QTransform::TxScale && device.m11() == ratio && device.m22() == ratio &&
           corner.x() == std::round(corner.x()) && corner.y() == std::round(corner.y());
}

// The parts of `whole` around `block`: the rows above and below it, and the two sides.
std::array<QRect, 4> around(const QRect& whole, const QRect& block) {
    return {QRect(QPoint(whole.left(), whole.top()), QPoint(whole.right(), block.top() - 1)),
            QRect(QPoint(whole.left(), block.top()), QPoint(block.left() - 1, block.bottom())),
            QRect(QPoint(block.right() + 1, block.top()), QPoint(whole.right(), block.bottom())),
            QRect(QPoint(whole.left(), block.bottom() + 1), whole.bottomRight())};
}

// Where part of an image of that ratio drawn at `at` lands, in logical coordinates.
QRectF placed(QPointF at, const QRect& part, qreal ratio) {
    return QRectF(at + QPointF(part.topLeft()) / ratio, QSizeF(part.size()) / ratio);
}

ShadowImage renderShadowImage(const QPainterPath& shape, const Shadow& shadow, qreal scale) {
    ++blurCount;
    const QRectF bounds = shape.boundingRect();
    const qreal sigma = shadow.radius / 2;
    const qreal pad = std::ceil(3 * sigma) + 2;
    const QRectF area = bounds.adjusted(-pad, -pad, pad, pad).translated(shadow.offset);
    const QSize pixels((area.size() * scale).toSize() + QSize(1, 1));
    const qreal s = sigma * scale;
    const int box = static_cast<int>(std::lround((std::sqrt(4 * s * s + 1) - 1) / 2));

    MaskBlur mask(pixels, box);
    {
        QImage canvas = mask.canvas();
        QPainter p(&canvas);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(scale, scale);
        p.translate(-area.topLeft() + shadow.offset);
        p.fillPath(shape, Qt::black);
    }
    mask.blur();

    QImage tinted(pixels, QImage::Format_ARGB32_Premultiplied);
    const std::array<QRgb, 256> table = tints(shadow.color);
    for (int y = 0; y < pixels.height(); ++y) {
        const uchar* in = mask.row(y);
        auto* out = reinterpret_cast<QRgb*>(tinted.scanLine(y));
        for (int x = 0; x < pixels.width(); ++x) out[x] = table[in[x]];
    }
    {
        // The shadow shows only outside the shape.
        QPainter p(&tinted);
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

ShadowImage renderShadowImageForTesting(const QPainterPath& shape, const Shadow& shadow, qreal scale) {
    return renderShadowImage(shape, shadow, scale);
}

std::size_t shadowBlurCountForTesting() { return blurCount; }

void paintShadow(QPainter& painter, const QPainterPath& shape, const Shadow& shadow) {
    if (shadow.color.alpha() == 0 || shape.isEmpty()) return;
    const qreal scale = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
    CacheKey key{shapeKey(shape, scale), shadow.radius, shadow.offset, shadow.color.rgba()};
    const Cached* entry = cache().find(key);
    if (entry == nullptr) {
        ShadowImage image = renderShadowImage(shape, shadow, scale);
        const QPointF centre = (shape.boundingRect().center() - shape.boundingRect().topLeft() - image.origin) * scale;
        const QRect hole = uniformBlock<QRgb>(image.image, centre, 0);
        entry = cache().insert(std::move(key), Cached{std::move(image), hole});
    }
    const QImage& image = entry->shadow.image;
    const QPointF at = shape.boundingRect().topLeft() + entry->shadow.origin;
    // Transparent pixels leave what is below them untouched only when composed over it.
    if (entry->hole.isEmpty() || painter.compositionMode() != QPainter::CompositionMode_SourceOver ||
        !landsOneForOne(painter, at, scale)) {
        painter.drawImage(at, image);
        return;
    }
    for (const QRect& piece : around(image.rect(), entry->hole)) {
        if (!piece.isEmpty()) painter.drawImage(placed(at, piece, scale), image, QRectF(piece));
    }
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
        const qreal ratio = source.devicePixelRatioF();
        QImage clipped = source.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        // Keep only what lies inside the shape: a composition over the image, since filling
        // the path alone would leave the pixels outside it untouched. The composition reads
        // only the mask's alpha, so the mask keeps a byte a pixel: a resize clears and fills
        // a quarter of the memory a colour mask would take.
        if (clipMask_.size() != clipped.size() || clipShape_ != finish.shape) {
            clipMask_ = QImage(clipped.size(), QImage::Format_Alpha8);
            clipMask_.fill(0);
            {
                QPainter p(&clipMask_);
                p.setRenderHint(QPainter::Antialiasing);
                p.scale(ratio, ratio);
                p.translate(-QPointF(offset));
                p.fillPath(finish.shape, Qt::black);
            }
            // Device pixels of the source, one for one: at a ratio of 1 on the mask, the
            // painter of a high-density source would stretch it by the ratio and leave the
            // lower and right corners unclipped.
            clipMask_.setDevicePixelRatio(ratio);
            clipShape_ = finish.shape;
            const QPointF centre = (finish.shape.boundingRect().center() - QPointF(offset)) * ratio;
            clipSolid_ = uniformBlock<uchar>(clipMask_, centre, 255);
        }
        const auto keepInside = [&](QImage& part, QPoint from) {
            QPainter p(&part);
            p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            p.drawImage(0, 0, clipMask_, from.x(), from.y(), part.width(), part.height());
        };
        // The block is drawn straight only where it lands one for one at a ratio of 1.
        if (clipSolid_.isEmpty() || ratio != 1 || !landsOneForOne(*painter, offset, ratio)) {
            keepInside(clipped, {0, 0});
            clipped.setDevicePixelRatio(ratio);
            painter->drawImage(offset, clipped);
        } else {
            // Where the mask is fully opaque the composition keeps every byte, so that block
            // is drawn straight from the source; only the parts around it are copied and
            // composed, rather than the whole image.
            painter->drawImage(placed(offset, clipSolid_, ratio), clipped, QRectF(clipSolid_));
            for (const QRect& piece : around(clipped.rect(), clipSolid_)) {
                if (piece.isEmpty()) continue;
                QImage part = clipped.copy(piece);
                keepInside(part, piece.topLeft());
                painter->drawImage(placed(offset, piece, ratio), part, QRectF(part.rect()));
            }
        }
    } else {
        painter->drawPixmap(offset, source);
    }
    painter->restore();
}

}  // namespace hushwarden::kit
