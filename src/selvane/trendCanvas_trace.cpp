#include "trendCanvas_trace.h"

#include <QPainter>

#include <algorithm>
#include <utility>

// ---------------------------------------------------------------- display scale

double scale_to_display(double v, double L, double U) {
    return scale_with_slope(v, L, U, 100.0 / (U - L));
}

ColumnView cached_column(const GraphData &cache, int tag_id) {
    auto it = cache.address.find(tag_id);
    if (it == cache.address.end() || it->second < 0)
        return {};
    const FloatMatrix &m = cache.data_array;
    const auto c = static_cast<std::size_t>(it->second);
    if (m.ndim != 2 || c >= m.cols || m.rows == 0)
        return {};
    return ColumnView{m.data.data() + c, m.cols, m.rows};
}

// ---------------------------------------------------------------- curve samples

CurveSamples::CurveSamples(const GraphData &cache, int tag_id, double lower, double upper)
    : lower_(lower), upper_(upper), slope_(100.0 / (upper - lower)),
      scaled_(std::isfinite(lower) && std::isfinite(upper)) {
    const ColumnView column = cached_column(cache, tag_id);
    if (column.empty())
        return;
    // Copies of the cache's arrays share its blocks; only const reads touch them.
    time_array_ = cache.time_array;
    data_array_ = cache.data_array;
    times_ = std::as_const(time_array_).data(); // the non-const data() would copy the shared block
    stride_ = column.stride;
    values_ = column.data;
    size_ = std::min(time_array_.size(), column.size);
}

std::size_t CurveSamples::lower_bound(double x) const {
    const qint64 *at =
        std::lower_bound(times_, times_ + size_, x, [](qint64 t, double key) { return static_cast<double>(t) < key; });
    return static_cast<std::size_t>(at - times_);
}

double nearest_sample_distance(const CurveSamples &samples, double mx, double my, double sx, double sy) {
    if (samples.empty())
        return kNaN;
    const std::size_t n = samples.size();
    if (mx < samples.x(0) || mx > samples.x(n - 1))
        return kNaN;
    const std::size_t idx = samples.lower_bound(mx);
    const std::size_t lo = idx >= 4 ? idx - 4 : 0;
    const std::size_t hi = std::min(idx + 5, n);
    double best = kNaN;
    for (std::size_t j = lo; j < hi; ++j) {
        const double dx = (samples.x(j) - mx) * sx;
        const double dy = (samples.y(j) - my) * sy;
        const double dist = std::sqrt(dx * dx + dy * dy);
        if (!std::isnan(dist) && (std::isnan(best) || dist < best))
            best = dist;
    }
    return best;
}

// ---------------------------------------------------------------- pixel trace

PixelTrace trace_pixel_columns(const CurveSamples &s, const TraceGeometry &g) {
    PixelTrace out;
    bool connected = false; // a finite sample came before, with no gap since
    bool drawn = false;     // the present column has a vertical extent worth a span
    long long col = 0;
    double top = 0, bottom = 0;
    QPointF last;
    QPolygonF poly;
    const auto close_column = [&] {
        if (connected && drawn)
            out.spans.push_back({col, top, bottom});
        drawn = false;
    };
    const auto close_polyline = [&] {
        if (poly.size() >= 2)
            out.polylines.push_back(poly);
        poly.clear();
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double px = g.x0 + static_cast<double>(s.time(i)) * g.px_per_sec;
        const double py = g.y0 + (s.y(i) - g.value0) * g.ky;
        if (!std::isfinite(px) || !std::isfinite(py)) {
            close_column();
            close_polyline();
            connected = false;
            continue;
        }
        const auto c = static_cast<long long>(std::floor(std::clamp(px, -4e18, 4e18)));
        const QPointF p(px, py);
        if (!connected) {
            col = c;
            top = bottom = py;
            drawn = false;
            connected = true;
        } else if (c == col) {
            top = std::min(top, py);
            bottom = std::max(bottom, py);
            drawn = true;
            close_polyline();
        } else if (c == col + 1) {
            // The next column: its span reaches back to the last sample, which joins them.
            close_column();
            close_polyline();
            col = c;
            top = std::min(py, last.y());
            bottom = std::max(py, last.y());
            drawn = true;
        } else {
            close_column();
            if (poly.isEmpty())
                poly << last;
            poly << p;
            col = c;
            top = bottom = py;
            drawn = false;
        }
        last = p;
    }
    close_column();
    close_polyline();
    return out;
}

// ---------------------------------------------------------------- dashes

DashPeriod::DashPeriod(const QPen &pen) {
    if (pen.style() == Qt::SolidLine || pen.style() == Qt::NoPen)
        return;
    const QVector<qreal> pattern = pen.dashPattern();
    double period = 0.0;
    for (qreal length : pattern)
        period += length;
    unit_ = std::max(1.0, pen.widthF());
    const double pixels = period * unit_;
    if (pattern.size() < 2 || !(pixels >= 1.0) || !std::isfinite(pixels))
        return; // solid
    // A row that tiles holds whole periods: as many as bring a fractional
    // period to a whole number of pixels, within reason.
    int periods = 1;
    while (periods < 64 && std::abs(pixels * periods - std::round(pixels * periods)) > 1e-6)
        ++periods;
    const int tile = static_cast<int>(std::round(pixels * periods));
    if (tile < 1 || tile > 4096)
        return; // a period longer than any plot: drawn solid
    period_ = period;
    offset_ = pen.dashOffset();
    // Qt strokes a line long enough that the row copied from it lies clear of
    // the caps at its ends; the copy starts a whole number of periods into the line.
    const int margin = static_cast<int>(std::ceil(unit_)) + 2;
    const int skip = (margin + tile - 1) / tile * tile;
    const int height = 2 * margin + 1;
    QImage line(skip + tile + margin, height, QImage::Format_ARGB32_Premultiplied);
    line.fill(Qt::transparent);
    QPainter painter(&line);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(pen);
    painter.drawLine(QPointF(0, margin), QPointF(line.width(), margin));
    painter.end();
    drawn_.assign(static_cast<std::size_t>(tile), 0);
    for (int x = 0; x < tile; ++x)
        for (int y = 0; y < height && !drawn_[static_cast<std::size_t>(x)]; ++y)
            drawn_[static_cast<std::size_t>(x)] = qAlpha(line.pixel(skip + x, y)) != 0;
}

bool DashPeriod::covers(long long x, double origin) const {
    if (drawn_.empty())
        return true;
    const auto tile = static_cast<long long>(drawn_.size());
    const auto from = static_cast<long long>(std::floor(std::clamp(static_cast<double>(x) - origin, -4e18, 4e18)));
    const long long at = from % tile;
    return drawn_[static_cast<std::size_t>(at < 0 ? at + tile : at)] != 0;
}

double DashPeriod::offset_at(double x, double origin) const {
    if (!(period_ > 0.0))
        return offset_;
    // Qt's one-pixel stroker counts the pattern in whole pixels from the pixel
    // a line starts in; wider pens are dashed from the exact start.
    const double from = unit_ <= 1.0 ? std::floor(x) : x;
    const double at = std::fmod(offset_ + (from - origin) / unit_, period_);
    return at < 0 ? at + period_ : at;
}

// ---------------------------------------------------------------- TrendCurve

TrendCurve::TrendCurve(QCPAxis *keyAxis, QCPAxis *valueAxis) : QCPAbstractPlottable(keyAxis, valueAxis) {}

void TrendCurve::set_samples(CurveSamples samples) {
    samples_ = std::move(samples);
    traced_ = false;
}

void TrendCurve::clear_samples() {
    set_samples(CurveSamples());
}

double TrendCurve::selectTest(const QPointF &, bool, QVariant *) const {
    return -1; // never selectable: hover emphasis is the graph's own search
}

QCPRange TrendCurve::getKeyRange(bool &foundRange, QCP::SignDomain) const {
    foundRange = !samples_.empty();
    return foundRange ? QCPRange(samples_.x(0), samples_.x(samples_.size() - 1)) : QCPRange();
}

QCPRange TrendCurve::getValueRange(bool &foundRange, QCP::SignDomain, const QCPRange &) const {
    foundRange = !samples_.empty();
    return QCPRange(-1, 101); // every sample lies on the display scale or just beyond it
}

void TrendCurve::drawLegendIcon(QCPPainter *painter, const QRectF &rect) const {
    painter->setPen(mPen);
    painter->drawLine(QLineF(rect.left(), rect.center().y(), rect.right(), rect.center().y()));
}

bool TrendCurve::view_geometry(TraceGeometry &geometry) const {
    QCPAxis *k = mKeyAxis.data();
    QCPAxis *v = mValueAxis.data();
    if (!k || !v)
        return false;
    const QCPRange kr = k->range();
    const QCPRange vr = v->range();
    if (k->orientation() != Qt::Horizontal || k->scaleType() != QCPAxis::stLinear ||
        v->scaleType() != QCPAxis::stLinear || k->rangeReversed() || kr.size() <= 0 || vr.size() <= 0)
        return false; // the graph sets none of these
    const double kx0 = k->coordToPixel(kr.lower);
    const double vy0 = v->coordToPixel(vr.lower);
    geometry.px_per_sec = (k->coordToPixel(kr.upper) - kx0) / kr.size();
    geometry.x0 = kx0 - kr.lower * geometry.px_per_sec;
    geometry.y0 = vy0;
    geometry.value0 = vr.lower;
    geometry.ky = (v->coordToPixel(vr.upper) - vy0) / vr.size();
    return std::isfinite(geometry.x0);
}

void TrendCurve::draw(QCPPainter *painter) {
    if (samples_.empty() || mPen.style() == Qt::NoPen)
        return;
    TraceGeometry geometry;
    if (!view_geometry(geometry))
        return;
    // The trace is made in the device's pixels, where the cosmetic pen's width
    // is counted: on a screen of twice the density a curve has twice the columns.
    const double ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    geometry.px_per_sec *= ratio;
    geometry.x0 *= ratio;
    geometry.y0 *= ratio;
    geometry.ky *= ratio;
    if (!traced_ || geometry != traced_geometry_) {
        trace_ = trace_pixel_columns(samples_, geometry);
        traced_ = true;
        traced_geometry_ = geometry;
    }
    // A column's span is a rectangle the pen's width wide, filled without
    // antialiasing: each sample stays in the pixel column the axis gives it. A
    // dashed pen's pattern runs along the time axis from the plot's left edge:
    // a span keeps the columns the pattern draws, and each polyline takes up
    // the pattern where it starts.
    if (dashed_pen_ != mPen) {
        dashes_ = DashPeriod(mPen);
        dashed_pen_ = mPen;
    }
    const double origin = clipRect().left() * ratio;
    const double width = std::max(1.0, mPen.widthF());
    const int w = std::max(1, static_cast<int>(std::lround(width)));
    QVector<QRect> rects;
    rects.reserve(static_cast<int>(trace_.spans.size()));
    const auto row = [](double y) { return static_cast<int>(std::floor(std::clamp(y, -1e6, 1e6) + 0.5)); };
    // Columns [left, right] from row y0 to y1, those the pattern draws.
    const auto add = [&](int left, int right, int y0, int y1) {
        const int height = std::max(1, y1 - y0);
        for (int from = left; from <= right;) {
            int to = from;
            while (to <= right && dashes_.covers(to, origin))
                ++to;
            if (to > from)
                rects.append(QRect(from, y0, to - from, height));
            from = to + 1;
        }
    };
    for (const PixelTrace::Span &s : trace_.spans) {
        const int x = static_cast<int>(std::clamp(s.column, -1000000LL, 1000000LL));
        add(x - (w - 1) / 2, x + w / 2, row(s.top - width / 2), row(s.bottom + width / 2));
    }
    if (!dashes_.solid()) {
        // Where a polyline meets a span, the cap of a dash that starts between
        // them belongs to neither: the columns a cap at either end of a
        // polyline could reach are drawn as a span would draw them.
        for (const QPolygonF &poly : trace_.polylines) {
            for (const QPointF &p : {poly.first(), poly.last()}) {
                const double x = std::clamp(p.x(), -1e6, 1e6);
                // The columns whose middles lie in (x - width / 2, x + width / 2].
                add(static_cast<int>(std::floor(x - width / 2 - 0.5)) + 1,
                    static_cast<int>(std::floor(x + width / 2 - 0.5)), row(p.y() - width / 2), row(p.y() + width / 2));
            }
        }
    }
    painter->save();
    // The plot's paint buffers start their painters with the high-quality
    // antialiasing hint, which sends even fills without antialiasing down the
    // raster engine's slow path: the curve needs none of the hints.
    painter->setRenderHints(painter->renderHints(), false);
    painter->scale(1 / ratio, 1 / ratio);
    painter->setAntialiasing(false);
    painter->setPen(Qt::NoPen);
    painter->setBrush(mPen.color());
    painter->drawRects(rects);
    applyDefaultAntialiasingHint(painter);
    painter->setBrush(Qt::NoBrush);
    QPen pen = mPen;
    for (const QPolygonF &poly : trace_.polylines) {
        if (!dashes_.solid())
            pen.setDashOffset(dashes_.offset_at(poly.first().x(), origin));
        painter->setPen(pen);
        painter->drawPolyline(poly);
    }
    painter->restore();
}
