#include "trendCanvas_trace.h"

#include <QImage>
#include <QPaintEngine>
#include <QRegion>

#include <algorithm>
#include <cstdint>
#include <cstring>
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
    const SharedArray<qint64> &times = time_array_;
    const SharedArray<float> &values = data_array_.data;
    times_ = times.data();
    stride_ = column.stride;
    column_ = static_cast<std::size_t>(column.data - values.data());
    values_ = column.data;
    size_ = std::min(times.size(), column.size);
}

std::size_t CurveSamples::lower_bound(double x) const {
    const qint64 *at =
        std::lower_bound(times_, times_ + size_, x, [](qint64 t, double key) { return static_cast<double>(t) < key; });
    return static_cast<std::size_t>(at - times_);
}

SampleShift SampleShift::then(const SampleShift &next) const {
    SampleShift out;
    if (!known || !next.known)
        return out;
    out.known = true;
    out.k = k + next.k;
    out.same = next.k >= same ? 0 : std::min(next.same, same - next.k);
    return out;
}

SampleShift match_cache_rows(const SharedArray<qint64> &old_times, const FloatMatrix &old_values,
                             const SharedArray<qint64> &new_times, const FloatMatrix &new_values) {
    SampleShift out;
    out.from_times = old_times.data();
    out.from_values = old_values.data.data();
    if (old_values.ndim != 2 || new_values.ndim != 2 || old_values.cols != new_values.cols)
        return out;
    const std::size_t n_old = std::min(old_times.size(), old_values.rows);
    const std::size_t n_new = std::min(new_times.size(), new_values.rows);
    if (n_old == 0 || n_new == 0)
        return out;
    out.known = true;
    if (old_times.same_block(new_times) && old_values.data.same_block(new_values.data) && n_old == n_new) {
        out.same = n_new;
        return out;
    }
    const qint64 *t_old = old_times.data();
    const qint64 *t_new = new_times.data();
    const qint64 *first = std::lower_bound(t_old, t_old + n_old, t_new[0]);
    out.k = static_cast<std::size_t>(first - t_old);
    if (out.k == n_old || *first != t_new[0])
        return out; // the new samples start at a time the old ones do not hold: nothing in common
    const std::size_t overlap = std::min(n_old - out.k, n_new);
    const std::size_t same_times =
        static_cast<std::size_t>(std::mismatch(t_new, t_new + overlap, t_old + out.k).first - t_new);
    // Rows are contiguous: compare blocks of rows bytewise, then the rows of the block that differs.
    const std::size_t cols = new_values.cols;
    const std::size_t row_bytes = cols * sizeof(float);
    const float *v_old = old_values.data.data() + out.k * cols;
    const float *v_new = new_values.data.data();
    constexpr std::size_t kBlockRows = 256;
    std::size_t row = 0;
    while (row < same_times && row_bytes > 0) {
        const std::size_t n = std::min(kBlockRows, same_times - row);
        if (std::memcmp(v_old + row * cols, v_new + row * cols, n * row_bytes) == 0) {
            row += n;
            continue;
        }
        while (std::memcmp(v_old + row * cols, v_new + row * cols, row_bytes) == 0)
            ++row;
        break;
    }
    out.same = row_bytes > 0 ? row : same_times;
    return out;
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

void PixelTrace::clear() {
    spans.clear();
    span_closed.clear();
    polylines.clear();
    polyline_closed.clear();
}

namespace {

// The pixel x of time t, and its column: floor() without the library call it
// costs on every sample. Every part of the tracer computes them with these.
double trace_x(const TraceGeometry &g, qint64 t) {
    return static_cast<double>(t) * g.px_per_sec + g.phase;
}
long long trace_column(double px) {
    const double x = std::clamp(px, -4e18, 4e18);
    auto col = static_cast<long long>(x);
    if (static_cast<double>(col) > x)
        --col;
    return col;
}

// The first sample from i on, below `to`, whose time lies past column col
// (where every sample from i on lies in col or past it), for a geometry of
// positive and finite pixels per second. The first whole second past the
// column follows from the column's edge and is checked with the very
// computation the tracer makes; the times then give its sample, at once where
// they run a second apart.
std::size_t first_past_column(const CurveSamples &s, const TraceGeometry &g, std::size_t i, std::size_t to,
                              long long col) {
    if (i >= to)
        return i;
    const qint64 *times = s.time_block();
    const double edge = (static_cast<double>(col) + 1 - g.phase) / g.px_per_sec;
    if (std::fabs(edge) < 4e18) {
        auto t = static_cast<qint64>(edge);
        if (static_cast<double>(t) < edge)
            ++t;
        for (int k = 0; k < 4; ++k) {
            if (trace_column(trace_x(g, t)) <= col) {
                ++t;
            } else if (trace_column(trace_x(g, t - 1)) > col) {
                --t;
            } else {
                if (times[i] >= t)
                    return i;
                const auto ahead = static_cast<quint64>(t) - static_cast<quint64>(times[i]);
                const std::size_t guess = i + static_cast<std::size_t>(std::min<quint64>(ahead, to - i));
                if (times[guess - 1] < t && (guess == to || times[guess] >= t))
                    return guess;
                return static_cast<std::size_t>(std::lower_bound(times + i, times + to, t) - times);
            }
        }
    }
    // Far from the epoch whole seconds may share a pixel: search the samples.
    const auto past = [&](std::size_t j) { return trace_column(trace_x(g, times[j])) > col; };
    if (past(i))
        return i;
    std::size_t inside = i, step = 1;
    while (step < to - inside && !past(inside + step)) {
        inside += step;
        step *= 2;
    }
    std::size_t outside = std::min(to, inside + step); // past the column, or `to`
    while (outside - inside > 1) {
        const std::size_t mid = inside + (outside - inside) / 2;
        (past(mid) ? outside : inside) = mid;
    }
    return outside;
}

// Whether the samples' times never fall back, which finding a column's samples
// from their times takes for granted (the cache keeps them in order). Looked at
// once for the time array the curves share.
bool times_in_order(const CurveSamples &s) {
    thread_local SharedArray<qint64> looked_at; // holds the block whose address names it
    thread_local std::size_t size = 0;
    thread_local bool in_order = false;
    if (looked_at.same_block(s.time_array()) && size == s.size())
        return in_order;
    const qint64 *t = s.time_block();
    looked_at = s.time_array();
    size = s.size();
    in_order = std::is_sorted(t, t + size);
    return in_order;
}

// Where the columns begin among a curve's samples: starts[k] is the first
// sample whose time lies in column first + k or past it. The curves of a graph
// share their times and their geometry, so the last one made serves them all
// (the GUI thread draws them one after the other). Made only where the samples
// are at least two a column on average, which also bounds its size.
//
// With it, for every tag of the cache's value matrix at once, the least and
// greatest stored value of each column's samples and the sample before them,
// [starts[k] - 1, starts[k + 1]), and whether one of them is a gap: one walk
// along the matrix's rows instead of one walk down each column, which reads
// a whole row for every value it takes. Kept tag by tag ([tag * columns + k]).
struct ColumnStarts {
    SharedArray<qint64> times; // holds the block whose address names it
    std::size_t size = 0;
    double px_per_sec = 0, phase = 0;
    long long first = 0;
    std::vector<std::uint32_t> starts;

    SharedArray<float> values; // the matrix the extremes were made of; empty: not made
    std::size_t tags = 0;
    std::vector<float> low, high;
    std::vector<std::uint8_t> gap;

    std::size_t past(std::size_t k) const { return k < starts.size() ? starts[k] : size; }
};
thread_local ColumnStarts shared_columns;

const ColumnStarts *column_starts(const CurveSamples &s, const TraceGeometry &g) {
    ColumnStarts &made = shared_columns;
    const std::size_t n = s.size();
    if (n < 2 || n > std::numeric_limits<std::uint32_t>::max())
        return nullptr;
    if (made.size == n && made.times.same_block(s.time_array()) && made.px_per_sec == g.px_per_sec &&
        made.phase == g.phase)
        return &made;
    const long long first = trace_column(trace_x(g, s.time(0)));
    const long long last = trace_column(trace_x(g, s.time(n - 1)));
    if (last < first || static_cast<unsigned long long>(last - first) >= n / 2)
        return nullptr;
    made.times = s.time_array();
    made.size = n;
    made.px_per_sec = g.px_per_sec;
    made.phase = g.phase;
    made.first = first;
    made.starts.resize(static_cast<std::size_t>(last - first) + 1);
    std::size_t at = 0;
    made.starts[0] = 0;
    for (std::size_t k = 1; k < made.starts.size(); ++k) {
        at = first_past_column(s, g, at, n, first + static_cast<long long>(k) - 1);
        made.starts[k] = static_cast<std::uint32_t>(at);
    }
    made.values = SharedArray<float>();
    return &made;
}

// The extremes of `columns` for the value matrix of `s`; false where they
// would take more than an eighth of the matrix and a few thousand columns.
bool column_extremes(ColumnStarts &columns, const CurveSamples &s) {
    const FloatMatrix &m = s.value_matrix();
    const SharedArray<float> &values = m.data;
    if (!columns.values.empty() && columns.values.same_block(values) && columns.tags == m.cols)
        return true;
    const std::size_t n = columns.size, count = columns.starts.size(), tags = m.cols;
    if (m.rows < n || values.size() < n * tags || tags == 0 || (count > 4096 && count > n / 8))
        return false;
    columns.tags = tags;
    columns.low.resize(count * tags);
    columns.high.resize(count * tags);
    columns.gap.resize(count * tags);
    // Sixteen tags at a time, in values the compiler keeps in registers.
    constexpr std::size_t kWidth = 16;
    const float *rows = values.data();
    for (std::size_t c0 = 0; c0 < tags; c0 += kWidth) {
        const std::size_t width = std::min(kWidth, tags - c0);
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t from = columns.starts[k] > 0 ? columns.starts[k] - 1 : 0, end = columns.past(k + 1);
            float low[kWidth], high[kWidth];
            std::int32_t gap[kWidth];
            const float *row = rows + from * tags + c0;
            for (std::size_t c = 0; c < kWidth; ++c) {
                const float v = c < width ? row[c] : 0.0f;
                low[c] = high[c] = v;
                gap[c] = v != v;
            }
            if (width == kWidth) {
                // Four lanes of four: the compiler's vector types keep them in registers.
                using Floats = float __attribute__((vector_size(16)));
                using Mask = std::int32_t __attribute__((vector_size(16)));
                Floats lo[4], hi[4];
                Mask nan[4];
                std::memcpy(lo, low, sizeof lo);
                std::memcpy(hi, high, sizeof hi);
                std::memcpy(nan, gap, sizeof nan);
                for (std::size_t r = from + 1; r < end; ++r) {
                    row = rows + r * tags + c0;
#pragma GCC unroll 4
                    for (int q = 0; q < 4; ++q) {
                        Floats v;
                        std::memcpy(&v, row + 4 * q, sizeof v);
                        nan[q] |= v != v;
                        lo[q] = v < lo[q] ? v : lo[q]; // std::min(lo, v)
                        hi[q] = hi[q] < v ? v : hi[q]; // std::max(hi, v)
                    }
                }
                std::memcpy(low, lo, sizeof lo);
                std::memcpy(high, hi, sizeof hi);
                std::memcpy(gap, nan, sizeof nan);
            } else {
                for (std::size_t r = from + 1; r < end; ++r) {
                    row = rows + r * tags + c0;
                    for (std::size_t c = 0; c < width; ++c) {
                        const float v = row[c];
                        gap[c] |= v != v;
                        low[c] = std::min(low[c], v);
                        high[c] = std::max(high[c], v);
                    }
                }
            }
            for (std::size_t c = 0; c < width; ++c) {
                columns.low[(c0 + c) * count + k] = low[c];
                columns.high[(c0 + c) * count + k] = high[c];
                columns.gap[(c0 + c) * count + k] = static_cast<std::uint8_t>(gap[c]);
            }
        }
    }
    columns.values = values;
    return true;
}

// Walks the samples in time order and writes the trace's pieces. A piece is
// written as soon as a later sample shows it is complete, and a polyline ends
// at the first step that is not two or more columns long, so what the tracer
// holds after sample i depends on samples i - 1 and i alone wherever i is the
// first sample of a column next to the previous one, or a gap begins or ends:
// such a sample is a place where a trace can be cut and continued.
class Tracer {
public:
    Tracer(const CurveSamples &samples, const TraceGeometry &geometry, PixelTrace &out)
        : s_(samples), g_(geometry), out_(out),
          by_range_(samples.scaled() && geometry.px_per_sec > 0 && geometry.px_per_sec < 1e250 &&
                    std::isfinite(geometry.phase) && std::isfinite(geometry.y0) && std::isfinite(geometry.value0) &&
                    std::isfinite(geometry.ky) && geometry.ky != 0 &&
                    !(geometry.y0 == 0 && std::signbit(geometry.y0)) && times_in_order(samples)) {}

    void run(std::size_t from, std::size_t to) {
        std::size_t i = from;
        while (i < to) {
            step(i);
            i = widen_column(i + 1, to);
        }
    }

    void finish() {
        close_column(kTraceEnd);
        close_polyline(kTraceEnd);
    }

    // Takes the state the tracer has after sample a, when that is a place to
    // cut (see above); false otherwise.
    bool resume_after(std::size_t a) {
        long long col = 0;
        QPointF p;
        poly_.clear();
        drawn_ = false;
        if (!point(a, col, p)) {
            connected_ = false;
            return true;
        }
        long long prev_col = 0;
        QPointF prev;
        if (a == 0 || !point(a - 1, prev_col, prev)) {
            begin_after_gap(col, p);
            return true;
        }
        if (col != prev_col + 1)
            return false;
        col_ = col;
        top_ = std::min(p.y(), prev.y());
        bottom_ = std::max(p.y(), prev.y());
        drawn_ = true;
        last_ = p;
        connected_ = true;
        return true;
    }

    // Whether sample a is a place to cut, judged from samples a - 1 and a.
    bool cut_at(std::size_t a) const {
        long long col = 0, prev_col = 0;
        QPointF p, prev;
        if (!point(a, col, p) || a == 0 || !point(a - 1, prev_col, prev))
            return true;
        return col == prev_col + 1;
    }

private:
    double pixel_x(qint64 t) const { return trace_x(g_, t); }
    double pixel_y(double display) const { return g_.y0 + (display - g_.value0) * g_.ky; }

    bool point(std::size_t i, long long &col, QPointF &p) const {
        const double px = pixel_x(s_.time(i));
        const double py = pixel_y(s_.y(i));
        if (!std::isfinite(px) || !std::isfinite(py))
            return false;
        col = trace_column(px);
        p = QPointF(px, py);
        return true;
    }

    // The first sample from i on, below `to`, whose time lies past column col,
    // where every sample from i on lies in col or past it.
    std::size_t column_end(std::size_t i, std::size_t to, long long col) {
        if (!starts_looked_up_) {
            starts_ = column_starts(s_, g_);
            starts_looked_up_ = true;
            if (starts_ && column_extremes(shared_columns, s_))
                extremes_ = starts_;
        }
        if (!starts_)
            return first_past_column(s_, g_, i, to, col);
        const long long k = col + 1 - starts_->first;
        return std::clamp(k < 0 ? 0 : starts_->past(static_cast<std::size_t>(k)), i, to);
    }

    // Steps over the samples from i on that fall in the present column while
    // no polyline is open: each only widens the column's span, as step() would
    // have it, without step()'s bookkeeping (the common case of a dense curve).
    // Returns the first sample it did not take.
    std::size_t widen_column(std::size_t i, std::size_t to) {
        if (!connected_ || !poly_.isEmpty())
            return i;
        if (by_range_)
            return widen_by_range(i, to);
        return widen_each(i, to);
    }

    // widen_column sample by sample.
    std::size_t widen_each(std::size_t i, std::size_t to) {
        double top = top_, bottom = bottom_;
        bool drawn = drawn_;
        QPointF last = last_;
        for (; i < to; ++i) {
            long long c = 0;
            QPointF p;
            if (!point(i, c, p) || c != col_)
                break;
            top = std::min(top, p.y());
            bottom = std::max(bottom, p.y());
            drawn = true;
            last = p;
        }
        top_ = top;
        bottom_ = bottom;
        drawn_ = drawn;
        last_ = last;
        return i;
    }

    // widen_column for a dense curve, and on through the columns that follow
    // it one by one: the samples of a column, found from their times, widen
    // its span by the rows of their least and greatest stored value, mapped
    // once, and the sample after them opens the next column as step() would.
    // Mapping a value to its row only grows (or, with rows counted upwards,
    // only shrinks) with the value, except where the top limit itself and
    // values just below it meet, which the display scale rounds to either side
    // of each other; a column with such values, a gap or a row that is not
    // finite goes sample by sample. The pieces are the ones step() makes, to
    // the bit. Returns the first sample it did not take.
    std::size_t widen_by_range(std::size_t i, std::size_t to) {
        const qint64 *times = s_.time_block();
        // The rows of the least and greatest of the values `low`..`high`, or
        // false where they cannot stand for the rows of every value between.
        const auto rows = [&](float low, float high, bool gap, double &top, double &bottom) {
            if (gap || !(high < s_.upper() || low >= s_.upper()))
                return false;
            top = pixel_y(s_.display(low));
            bottom = pixel_y(s_.display(high));
            if (g_.ky < 0)
                std::swap(top, bottom);
            return std::isfinite(top) && std::isfinite(bottom);
        };
        // Those of samples [from, end).
        const auto sample_rows = [&](std::size_t from, std::size_t end, double &top, double &bottom) {
            float low = s_.stored(from), high = low;
            bool gap = false;
            for (std::size_t j = from; j < end; ++j) {
                const float v = s_.stored(j);
                gap |= std::isnan(v);
                low = std::min(low, v);
                high = std::max(high, v);
            }
            return rows(low, high, gap, top, bottom);
        };
        std::size_t end = column_end(i, to, col_);
        if (end > i) {
            double top = 0, bottom = 0;
            if (!sample_rows(i, end, top, bottom))
                return widen_each(i, to);
            top_ = std::min(top_, top);
            bottom_ = std::max(bottom_, bottom);
            drawn_ = true;
        }
        // The columns that follow one by one: each one's span reaches from the
        // last sample of the column before over all of its own, as step()
        // and widen_each make it.
        std::size_t last = end - 1; // the last sample taken; i - 1 when end == i
        // Closes the present column and opens the next, samples `end` up to `next`.
        const auto next_column = [&](std::size_t next, double top, double bottom) {
            close_column(times[end]);
            ++col_;
            top_ = top;
            bottom_ = bottom;
            drawn_ = true;
            last = next - 1;
            end = next;
        };
        if (extremes_) {
            // Sample `end` is the first past col_; it lies in the next column
            // when the first sample past that one comes after it.
            const std::size_t count = extremes_->starts.size();
            const float *low = extremes_->low.data() + s_.column() * count;
            const float *high = extremes_->high.data() + s_.column() * count;
            const std::uint8_t *gap = extremes_->gap.data() + s_.column() * count;
            for (;;) {
                const auto k = static_cast<std::size_t>(col_ + 1 - extremes_->first);
                const std::size_t next = extremes_->past(k + 1);
                double top = 0, bottom = 0;
                if (end >= to || next <= end || next > to || !rows(low[k], high[k], gap[k] != 0, top, bottom))
                    break;
                next_column(next, top, bottom);
            }
        }
        while (end < to && trace_column(pixel_x(times[end])) == col_ + 1) {
            const std::size_t next = column_end(end + 1, to, col_ + 1);
            double top = 0, bottom = 0;
            if (!sample_rows(end - 1, next, top, bottom))
                break;
            next_column(next, top, bottom);
        }
        if (last != i - 1)
            last_ = QPointF(pixel_x(times[last]), pixel_y(s_.y(last)));
        return end;
    }

    void begin_after_gap(long long col, const QPointF &p) {
        col_ = col;
        top_ = bottom_ = p.y();
        drawn_ = false;
        last_ = p;
        connected_ = true;
    }

    void close_column(qint64 at) {
        if (connected_ && drawn_) {
            // Written in place: a span built aside and copied in stalls on
            // its partly written bytes, on every column of a dense curve.
            PixelTrace::Span &span = out_.spans.emplace_back();
            span.column = col_;
            span.top = top_;
            span.bottom = bottom_;
            out_.span_closed.push_back(at);
        }
        drawn_ = false;
    }

    void close_polyline(qint64 at) {
        if (poly_.size() >= 2) {
            out_.polylines.push_back(poly_);
            out_.polyline_closed.push_back(at);
        }
        poly_.clear();
    }

    void step(std::size_t i) {
        const qint64 t = s_.time(i);
        long long c = 0;
        QPointF p;
        if (!point(i, c, p)) {
            close_column(t);
            close_polyline(t);
            connected_ = false;
            return;
        }
        if (!connected_) {
            begin_after_gap(c, p);
            return;
        }
        if (c == col_) {
            top_ = std::min(top_, p.y());
            bottom_ = std::max(bottom_, p.y());
            drawn_ = true;
            close_polyline(t);
        } else if (c == col_ + 1) {
            close_column(t);
            close_polyline(t);
            col_ = c;
            top_ = std::min(p.y(), last_.y());
            bottom_ = std::max(p.y(), last_.y());
            drawn_ = true;
        } else {
            close_column(t);
            if (poly_.isEmpty())
                poly_ << last_;
            poly_ << p;
            col_ = c;
            top_ = bottom_ = p.y();
            drawn_ = false;
        }
        last_ = p;
    }

    const CurveSamples &s_;
    const TraceGeometry &g_;
    PixelTrace &out_;
    const bool by_range_; // the geometry lets widen_by_range take a column at once
    const ColumnStarts *starts_ = nullptr;
    const ColumnStarts *extremes_ = nullptr; // starts_, with the extremes of the samples' matrix
    bool starts_looked_up_ = false;
    bool connected_ = false; // a finite sample came before, with no gap since
    long long col_ = 0;
    double top_ = 0, bottom_ = 0;
    bool drawn_ = false; // the column has a vertical extent worth a span
    QPointF last_;
    QPolygonF poly_;
};

// Appends the pieces of `from` closed after time `after` and up to time `upto`.
void copy_closed(const PixelTrace &from, qint64 after, qint64 upto, PixelTrace &out) {
    auto range = [&](const std::vector<qint64> &closed) {
        const auto lo = std::upper_bound(closed.begin(), closed.end(), after) - closed.begin();
        const auto hi = std::upper_bound(closed.begin(), closed.end(), upto) - closed.begin();
        return std::pair{lo, std::max(lo, hi)};
    };
    const auto [s0, s1] = range(from.span_closed);
    out.spans.insert(out.spans.end(), from.spans.begin() + s0, from.spans.begin() + s1);
    out.span_closed.insert(out.span_closed.end(), from.span_closed.begin() + s0, from.span_closed.begin() + s1);
    const auto [p0, p1] = range(from.polyline_closed);
    out.polylines.insert(out.polylines.end(), from.polylines.begin() + p0, from.polylines.begin() + p1);
    out.polyline_closed.insert(out.polyline_closed.end(), from.polyline_closed.begin() + p0,
                               from.polyline_closed.begin() + p1);
}

} // namespace

void trace_pixel_columns(const CurveSamples &samples, const TraceGeometry &geometry, PixelTrace &out) {
    out.clear();
    Tracer tracer(samples, geometry, out);
    tracer.run(0, samples.size());
    tracer.finish();
}

bool retrace_shifted(const CurveSamples &samples, const TraceGeometry &geometry, const PixelTrace &before,
                     const SampleShift &shift, PixelTrace &out) {
    const std::size_t same = std::min(shift.same, samples.size());
    if (!shift.known || same == 0)
        return false;
    out.clear();
    Tracer tracer(samples, geometry, out);
    // Samples dropped on the left: trace afresh up to the first place to cut,
    // where the old trace's state no longer depends on them. A first sample that
    // is a gap needs no predecessor; any other cut needs one the old trace shared.
    std::size_t left = 0;
    qint64 kept_after = std::numeric_limits<qint64>::min();
    if (shift.k > 0) {
        while (left < same && !(tracer.cut_at(left) && (left > 0 || std::isnan(samples.y(0)))))
            ++left;
        if (left == same)
            return false;
        tracer.run(0, left + 1);
        kept_after = samples.time(left);
    }
    // Samples changed or added on the right: keep the old pieces up to the last
    // place to cut among the unchanged samples, and trace on from there.
    std::size_t right = same - 1;
    while (right > left && !tracer.cut_at(right))
        --right;
    if (!tracer.cut_at(right))
        return false;
    copy_closed(before, kept_after, samples.time(right), out);
    tracer.resume_after(right);
    tracer.run(right + 1, samples.size());
    tracer.finish();
    return true;
}

// ---------------------------------------------------------------- TrendCurve

namespace {

// Whether each rectangle's left and right edges lie at or right of the one before's.
bool left_to_right(const QVector<QRect> &rects) {
    return std::adjacent_find(rects.begin(), rects.end(), [](const QRect &a, const QRect &b) {
               return b.left() < a.left() || b.right() < a.right();
           }) == rects.end();
}

} // namespace

// Fills whole-pixel rectangles of an opaque colour straight into the pixels of
// the 32-bit image the painter draws on, within its clip, when nothing scales
// the drawing and it moves it by whole pixels only. That image is the painter's
// own device, or, in a paint event, the window's backing store the widget is
// painted into (then within the paint event's region as well). The raster
// engine's work per rectangle (a curve has one per pixel column, mostly two
// pixels wide) costs far more than the pixels. The pixels are the ones
// drawRects gives; false where this does not apply.
bool fill_rects_in_place(QPainter *painter, const QVector<QRect> &rects, const QColor &colour, const QRect &within) {
    auto *image = dynamic_cast<QImage *>(painter->device());
    QRegion clip;
    if (!image) {
        QPaintEngine *engine = painter->paintEngine();
        image = engine ? dynamic_cast<QImage *>(engine->paintDevice()) : nullptr;
        if (!image || engine->systemClip().isEmpty())
            return false;
        clip = engine->systemClip(); // in the image's pixels
    }
    const QTransform move = painter->deviceTransform();
    if (colour.alpha() != 255 || image->devicePixelRatio() != 1.0 ||
        (image->format() != QImage::Format_RGB32 && image->format() != QImage::Format_ARGB32_Premultiplied) ||
        move.type() > QTransform::TxTranslate || move.dx() != std::trunc(move.dx()) ||
        move.dy() != std::trunc(move.dy()) || painter->compositionMode() != QPainter::CompositionMode_SourceOver ||
        painter->opacity() != 1.0)
        return false;
    const QPoint offset(static_cast<int>(move.dx()), static_cast<int>(move.dy()));
    clip = clip.isEmpty() ? QRegion(image->rect()) : clip & image->rect();
    if (painter->hasClipping())
        clip &= painter->clipRegion().translated(offset);
    if (!within.isNull())
        clip &= within.translated(offset);
    const quint32 pixel = colour.rgba();
    uchar *bits = image->bits(); // the painter draws into these same bits
    const auto stride = image->bytesPerLine();
    // A curve's rectangles usually stand side by side from left to right: then
    // each clip rectangle looks up the ones it meets instead of trying them all.
    const bool ordered = left_to_right(rects);
    for (const QRect &bounds : clip) {
        auto it = rects.begin();
        if (ordered)
            it = std::lower_bound(rects.begin(), rects.end(), bounds.left() - offset.x(),
                                  [](const QRect &r, int x) { return r.right() < x; });
        for (; it != rects.end(); ++it) {
            const QRect r = it->translated(offset);
            if (ordered && r.left() > bounds.right())
                break;
            // Most of the columns a clip rectangle spans run above or below it.
            if (r.bottom() < bounds.top() || r.top() > bounds.bottom())
                continue;
            const QRect part = r & bounds;
            if (part.isEmpty())
                continue;
            // Mostly narrow and tall: a row of one or two pixels is stored
            // as such, without a fill call per row.
            auto *line = reinterpret_cast<quint32 *>(bits + part.top() * stride) + part.left();
            const qsizetype step = stride / qsizetype(sizeof(quint32));
            const int width = part.width();
            if (width == 2) {
                for (int y = part.height(); y > 0; --y, line += step)
                    line[0] = line[1] = pixel;
            } else if (width == 1) {
                for (int y = part.height(); y > 0; --y, line += step)
                    line[0] = pixel;
            } else {
                for (int y = part.height(); y > 0; --y, line += step)
                    std::fill(line, line + width, pixel);
            }
        }
    }
    return true;
}

QVector<QRect> column_cover(const QVector<QRect> &rects) {
    if (!left_to_right(rects))
        return rects;
    QVector<QRect> out;
    out.reserve(rects.size());
    std::vector<std::pair<int, int>> runs; // top and bottom rows over one column, then merged
    int joinable = -1;                     // out's index of the last column's single run
    // Ordered by both edges, the rectangles over a column are the ones from
    // `first` on that have begun.
    int first = 0;
    const int n = rects.size();
    for (long long x = n ? rects.front().left() : 0; first < n; ++x) {
        while (first < n && (rects[first].right() < x || rects[first].isEmpty()))
            ++first;
        if (first == n)
            break;
        if (rects[first].left() > x) { // nothing lies between
            x = rects[first].left();
            joinable = -1;
        }
        runs.clear();
        for (int i = first; i < n && rects[i].left() <= x; ++i)
            if (!rects[i].isEmpty())
                runs.emplace_back(rects[i].top(), rects[i].bottom());
        std::sort(runs.begin(), runs.end());
        std::size_t merged = 0;
        for (std::size_t i = 1; i < runs.size(); ++i) {
            if (static_cast<long long>(runs[i].first) <= static_cast<long long>(runs[merged].second) + 1)
                runs[merged].second = std::max(runs[merged].second, runs[i].second);
            else
                runs[++merged] = runs[i];
        }
        runs.resize(merged + 1);
        const int column = static_cast<int>(x);
        if (runs.size() == 1 && joinable >= 0 && out[joinable].top() == runs[0].first &&
            out[joinable].bottom() == runs[0].second && out[joinable].right() == column - 1) {
            out[joinable].setRight(column);
            continue;
        }
        joinable = runs.size() == 1 ? out.size() : -1;
        for (const auto &[top, bottom] : runs)
            out.append(QRect(QPoint(column, top), QPoint(column, bottom)));
    }
    return out;
}

TrendCurve::TrendCurve(QCPAxis *keyAxis, QCPAxis *valueAxis) : QCPAbstractPlottable(keyAxis, valueAxis) {}

void TrendCurve::set_samples(CurveSamples samples, const SampleShift &shift) {
    drawn_ = false;
    const bool continues = shift.known && shift.from_times == samples_.time_block() &&
                           shift.from_values == samples_.value_block() && samples.column() == samples_.column() &&
                           samples.lower() == samples_.lower() && samples.upper() == samples_.upper();
    since_traced_ = continues ? since_traced_.then(shift) : SampleShift{};
    samples_ = std::move(samples);
}

void TrendCurve::clear_samples() {
    drawn_ = false;
    samples_ = CurveSamples();
    since_traced_ = SampleShift{};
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

void TrendCurve::update_trace(const TraceGeometry &view) {
    // Every trace has the view's own phase, so every sample stands within half
    // a pixel of its axis place, a live view included. A window that moved on by
    // whole pixels keeps its phase and continues its trace; one that moved by a
    // fraction of a pixel (most live ticks) is traced again in full, which the
    // column-at-once walk of dense curves keeps cheap.
    if (traced_ && view == traced_geometry_ && since_traced_.known) {
        const bool unchanged =
            since_traced_.k == 0 && since_traced_.same == traced_size_ && samples_.size() == traced_size_;
        if (unchanged)
            return;
        if (retrace_shifted(samples_, view, trace_, since_traced_, scratch_)) {
            std::swap(trace_, scratch_);
            ++continued_traces_;
            traced_size_ = samples_.size();
            since_traced_ = SampleShift{true, 0, traced_size_};
            return;
        }
    }
    trace_pixel_columns(samples_, view, trace_);
    ++full_traces_;
    traced_ = true;
    traced_geometry_ = view;
    traced_size_ = samples_.size();
    since_traced_ = SampleShift{true, 0, traced_size_};
}

bool TrendCurve::view_geometry(TraceGeometry &geometry, double &origin) const {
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
    geometry.y0 = vy0;
    geometry.value0 = vr.lower;
    geometry.ky = (v->coordToPixel(vr.upper) - vy0) / vr.size();
    // Where the view puts time 0: its fraction of a pixel is the phase the
    // columns are counted with.
    origin = kx0 - kr.lower * geometry.px_per_sec;
    if (!std::isfinite(origin) || std::fabs(origin) > 4e18)
        return false;
    geometry.phase = origin - std::floor(origin);
    return true;
}

void TrendCurve::draw(QCPPainter *painter) {
    drawn_ = false;
    if (samples_.empty() || mPen.style() == Qt::NoPen)
        return;
    TraceGeometry geometry;
    double origin = 0.0;
    if (!view_geometry(geometry, origin))
        return;
    update_trace(geometry);
    // The whole pixels that put the trace's columns onto the view (the trace
    // has the view's phase: origin less it is a whole number).
    const double shift = std::round(origin - traced_geometry_.phase);
    drawn_ = true;
    drawn_shift_ = shift;
    drawn_extent_ = trace_extent(trace_, shift);
    emphasis_blocks_.clear();
    rects_width_ = -1;          // the trace is new
    emphasis_image_ = QImage(); // drawn again from this trace when next asked for
    QPen pen(mPen);
    if (plain_width_ >= 0)
        pen.setWidthF(plain_width_);
    paint_trace(painter, pen, std::max(1.0, pen.widthF()));
}

void TrendCurve::set_plain_width(double width) {
    plain_width_ = width;
}

QRect TrendCurve::emphasis_rect() const {
    if (!drawn_ || drawn_extent_.isNull())
        return {};
    const int margin = static_cast<int>(std::ceil(std::max({1.0, mPen.widthF(), plain_width_}))) + 2;
    return drawn_extent_.adjusted(-margin, -margin, margin, margin) & clipRect();
}

const std::vector<std::pair<double, double>> &TrendCurve::emphasis_blocks() const {
    if (!emphasis_blocks_.empty() || drawn_extent_.isEmpty())
        return emphasis_blocks_;
    // The trace's top and bottom in each block of kBlock view columns from the
    // trace's left edge, found once per draw.
    const int left = drawn_extent_.left();
    const auto count = static_cast<std::size_t>(drawn_extent_.width() / kBlock + 1);
    emphasis_blocks_.assign(count, {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()});
    const auto block_of = [&](double x) {
        return static_cast<std::size_t>(std::clamp(std::floor((x - left) / kBlock), 0.0, count - 1.0));
    };
    const auto add = [&](double x0, double x1, double y0, double y1) {
        const std::size_t last = block_of(std::max(x0, x1));
        for (std::size_t b = block_of(std::min(x0, x1)); b <= last; ++b) {
            emphasis_blocks_[b].first = std::min({emphasis_blocks_[b].first, y0, y1});
            emphasis_blocks_[b].second = std::max({emphasis_blocks_[b].second, y0, y1});
        }
    };
    const double shift = drawn_shift_;
    for (const PixelTrace::Span &s : trace_.spans) {
        const double x = static_cast<double>(s.column) + shift;
        add(x, x + 1, s.top, s.bottom);
    }
    for (const QPolygonF &poly : trace_.polylines)
        for (int i = 1; i < poly.size(); ++i)
            add(poly[i - 1].x() + shift, poly[i].x() + shift, poly[i - 1].y(), poly[i].y());
    return emphasis_blocks_;
}

QRegion TrendCurve::emphasis_region() const {
    const QRect bounds = emphasis_rect();
    if (bounds.isEmpty())
        return {};
    // The curve's pixels, band of columns by band: a hover change repaints
    // these bands instead of the curve's whole bounding rectangle, which is
    // often most of the plot. Few bands: each band's own top and bottom add to
    // the region's cost in every later region operation of the repaint.
    constexpr int kBands = 8;
    const int band_width = std::max(4 * kBlock, (bounds.width() + kBands - 1) / kBands);
    const int margin = static_cast<int>(std::ceil(std::max({1.0, mPen.widthF(), plain_width_}))) + 2;
    const std::vector<std::pair<double, double>> &blocks = emphasis_blocks();
    const int left = drawn_extent_.left();
    const auto last_block = static_cast<double>(blocks.size()) - 1.0;
    const auto edge = [](double v) { return static_cast<int>(std::clamp(v, -1e6, 1e6)); };
    QRegion region;
    for (int x = bounds.left(); x <= bounds.right(); x += band_width) {
        // The blocks that reach within the pen's margin of the band.
        const double first = std::clamp(std::floor(double(x - margin - left) / kBlock), 0.0, last_block);
        const double last =
            std::clamp(std::floor(double(x + band_width - 1 + margin - left) / kBlock), 0.0, last_block);
        double top = std::numeric_limits<double>::infinity(), bottom = -top;
        for (auto b = static_cast<std::size_t>(first); b <= static_cast<std::size_t>(last); ++b) {
            top = std::min(top, blocks[b].first);
            bottom = std::max(bottom, blocks[b].second);
        }
        if (top <= bottom)
            region += QRect(QPoint(x, edge(std::floor(top)) - margin),
                            QPoint(x + band_width - 1, edge(std::ceil(bottom)) + margin)) &
                      bounds;
    }
    return region;
}

void TrendCurve::release_emphasis() {
    emphasis_image_ = QImage();
}

void TrendCurve::draw_emphasis(QCPPainter *painter) {
    if (!drawn_ || mPen.style() == Qt::NoPen)
        return;
    // A trace of column spans alone is filled straight into the window's
    // pixels within the paint's region, each clip rectangle finding the few
    // columns it meets: that writes only the emphasis's own pixels, where a
    // picture of it would be cleared, drawn and blended over all of its bands.
    if (trace_.polylines.empty()) {
        const QRect bounds = emphasis_rect() & clipRect().translated(0, -1); // the clip of the plot's layers
        if (!bounds.isEmpty())
            paint_spans(painter, mPen, bounds);
        return;
    }
    // Lines are drawn once into a picture (with the spans) and copied from
    // there by every paint: a paint event's region is often several
    // rectangles, under which the raster engine strokes lines pixel by pixel.
    const double ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    // Kept while the trace and the pens stay: a drag often goes back to the
    // curve it just left.
    if (emphasis_image_.isNull() || emphasis_ratio_ != ratio || emphasis_pen_ != mPen ||
        emphasis_plain_ != plain_width_) {
        emphasis_at_ = emphasis_rect();
        emphasis_ratio_ = ratio;
        emphasis_pen_ = mPen;
        emphasis_plain_ = plain_width_;
        if (emphasis_at_.isEmpty())
            return;
        // Only the bands along the curve are ever shown (every paint below is
        // clipped to them), so only they are cleared: most of the rectangle
        // lies away from the curve.
        emphasis_bands_ = emphasis_region();
        emphasis_image_ = QImage(emphasis_at_.size() * ratio, QImage::Format_ARGB32_Premultiplied);
        emphasis_image_.setDevicePixelRatio(ratio);
        if (ratio != 1.0) {
            emphasis_image_.fill(Qt::transparent);
        } else {
            for (const QRect &band : emphasis_bands_) {
                const QRect part = band.translated(-emphasis_at_.topLeft()) & emphasis_image_.rect();
                for (int y = part.top(); y <= part.bottom(); ++y) {
                    auto *line = reinterpret_cast<quint32 *>(emphasis_image_.scanLine(y));
                    std::fill(line + part.left(), line + part.left() + part.width(), 0u);
                }
            }
        }
        QCPPainter layer(&emphasis_image_);
        layer.translate(-emphasis_at_.topLeft());
        // The clip the plot's layers give every plottable.
        layer.setClipRect(clipRect().translated(0, -1));
        applyDefaultAntialiasingHint(&layer);
        const double plain = plain_width_ >= 0 ? plain_width_ : mPen.widthF();
        paint_trace(&layer, mPen, std::max(1.0, plain));
    }
    if (emphasis_at_.isEmpty())
        return;
    // Blending only where the curve runs: the rest of the picture is empty.
    painter->save();
    painter->setClipRegion(emphasis_bands_, Qt::IntersectClip);
    painter->drawImage(emphasis_at_.topLeft(), emphasis_image_);
    painter->restore();
}

QRect TrendCurve::trace_extent(const PixelTrace &trace, double shift) {
    double left = std::numeric_limits<double>::infinity(), right = -left, top = left, bottom = -left;
    for (const PixelTrace::Span &s : trace.spans) {
        left = std::min(left, static_cast<double>(s.column));
        right = std::max(right, static_cast<double>(s.column));
        top = std::min(top, s.top);
        bottom = std::max(bottom, s.bottom);
    }
    for (const QPolygonF &poly : trace.polylines) {
        const QRectF r = poly.boundingRect();
        left = std::min(left, r.left());
        right = std::max(right, r.right());
        top = std::min(top, r.top());
        bottom = std::max(bottom, r.bottom());
    }
    if (!(left <= right && top <= bottom))
        return {};
    const auto edge = [](double v) { return static_cast<int>(std::clamp(v, -1e6, 1e6)); };
    return QRect(QPoint(edge(std::floor(left + shift)), edge(std::floor(top))),
                 QPoint(edge(std::ceil(right + shift)), edge(std::ceil(bottom))));
}

void TrendCurve::paint_trace(QCPPainter *painter, const QPen &pen, double dash_unit) {
    paint_spans(painter, pen);
    paint_polylines(painter, pen, dash_unit);
}

void TrendCurve::paint_spans(QCPPainter *painter, const QPen &pen, const QRect &within) {
    if (trace_.spans.empty())
        return;
    const double width = std::max(1.0, pen.widthF());
    // Integer rectangles without antialiasing take the raster engine's fill
    // fast path. They are kept for the next paint with the same width: the
    // emphasis repaints the same rectangles at every step of a drag.
    if (rects_width_ != width || rects_shift_ != drawn_shift_ || rects_cover_ != !within.isNull()) {
        const auto dx = static_cast<long long>(std::clamp(drawn_shift_, -4e18, 4e18));
        const int w = std::max(1, static_cast<int>(std::lround(width)));
        rects_.clear();
        rects_.reserve(static_cast<int>(trace_.spans.size()));
        for (const PixelTrace::Span &s : trace_.spans) {
            const long long x = std::clamp(s.column + dx, -1000000LL, 1000000LL);
            const int y0 = static_cast<int>(std::floor(std::clamp(s.top - width / 2, -1e6, 1e6) + 0.5));
            const int y1 = static_cast<int>(std::floor(std::clamp(s.bottom + width / 2, -1e6, 1e6) + 0.5));
            rects_.append(QRect(static_cast<int>(x) - (w - 1) / 2, y0, w, std::max(1, y1 - y0)));
        }
        // The emphasis is filled into the window at every paint of a drag: there
        // each pixel is written once. The plot's own picture is drawn once.
        if (!within.isNull())
            rects_ = column_cover(rects_);
        rects_width_ = width;
        rects_cover_ = !within.isNull();
        rects_shift_ = drawn_shift_;
    }
    if (fill_rects_in_place(painter, rects_, pen.color(), within))
        return;
    painter->save();
    if (!within.isNull())
        painter->setClipRect(within, Qt::IntersectClip);
    painter->setAntialiasing(false);
    painter->setPen(Qt::NoPen);
    painter->setBrush(pen.color());
    painter->drawRects(rects_);
    painter->restore();
}

void TrendCurve::paint_polylines(QCPPainter *painter, const QPen &pen, double dash_unit) {
    const double shift = drawn_shift_;
    const double width = std::max(1.0, pen.widthF());
    if (trace_.polylines.empty())
        return;
    painter->setBrush(Qt::NoBrush);
    painter->translate(shift, 0);
    if (antialiased() || width <= 1) {
        applyDefaultAntialiasingHint(painter);
        painter->setPen(pen);
        for (const QPolygonF &poly : trace_.polylines)
            painter->drawPolyline(poly);
        painter->translate(-shift, 0);
        return;
    }
    // A wide pen goes through Qt's general stroker, which costs about as much as
    // the whole rest of the plot. Without antialiasing the same pixels come from
    // the one-pixel line drawer run a few times, one pixel apart in x and in y,
    // with the dash pattern scaled to `dash_unit` (the width, or the plain width
    // under an emphasis, so that its dashes cover the plain ones).
    const int w = std::max(1, static_cast<int>(std::lround(width)));
    QPen thin(pen);
    thin.setWidth(0);
    thin.setCosmetic(true);
    if (pen.style() != Qt::SolidLine && pen.style() != Qt::NoPen) {
        QVector<qreal> pattern = pen.dashPattern();
        const double unit = std::max(1.0, std::round(dash_unit));
        for (qreal &len : pattern)
            len *= unit;
        thin.setDashPattern(pattern);
    }
    painter->setAntialiasing(false);
    painter->setPen(thin);
    const double half = (w - 1) / 2.0;
    for (int j = 0; j < w; ++j) {
        for (const QPointF offset : {QPointF(j - half, -half), QPointF(-half, j - half)}) {
            if (j == 0 && offset.y() != -half)
                continue;
            painter->translate(offset);
            for (const QPolygonF &poly : trace_.polylines)
                painter->drawPolyline(poly);
            painter->translate(-offset);
        }
    }
    painter->translate(-shift, 0);
}
