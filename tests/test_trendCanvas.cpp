// The trend graph's rules that need no widget: curve mapping, ticks, value
// label texts, wheel steps, hover distance, the per-pixel trace and the screen CSV.
#include "trendCanvas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

namespace {

void use_utc() {
    setenv("TZ", "UTC", 1);
    tzset();
}

std::string read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

GraphData cache_of(const std::vector<qint64> &times, const std::vector<std::pair<int, std::vector<float>>> &cols) {
    GraphData g;
    g.time_array = times;
    g.data_array = FloatMatrix::filled(times.size(), cols.size(), 0.0f);
    g.data_array.ndim = 2;
    for (std::size_t c = 0; c < cols.size(); ++c) {
        g.address[cols[c].first] = static_cast<int>(c);
        for (std::size_t i = 0; i < times.size(); ++i)
            g.data_array.at(i, c) = cols[c].second[i];
    }
    return g;
}

} // namespace

TEST(TrendMapping, DisplayScaleTable) {
    struct Case {
        double v, L, U, want;
    };
    const Case cases[] = {
        {50, 0, 100, 50}, {0, 0, 100, 0},     {100, 0, 100, 100}, {-0.1, 0, 100, -1}, {100.5, 0, 100, 101},
        {15, 10, 20, 50}, {12.5, 10, 20, 25}, {5, 5, 5, 100},     {4, 5, 5, -1},      {6, 5, 5, 101},
        {5, 20, 10, -1},  {10, 20, 10, -1},   {15, 20, 10, 101},  {25, 20, 10, 101},
    };
    for (const Case &c : cases)
        EXPECT_EQ(scale_to_display(c.v, c.L, c.U), c.want) << c.v << " in " << c.L << ".." << c.U;
    EXPECT_TRUE(std::isnan(scale_to_display(NAN, 0, 100)));
}

TEST(TrendTicks, SevenTicksOverTheCachedSpan) {
    const std::vector<double> pos = x_tick_positions(1000, 1600);
    ASSERT_EQ(pos.size(), 7u);
    for (int k = 0; k <= 6; ++k)
        EXPECT_EQ(pos[static_cast<std::size_t>(k)], 1000 + 100 * k);
}

TEST(TrendTicks, FallbackLabelsAtNoon) {
    use_utc();
    const double now = 1700049600; // 2023-11-15 12:00:00 UTC
    const std::vector<double> pos = x_tick_positions(now - 1000, now - 1);
    const char *want[] = {"11:43:20", "11:46:06", "11:48:53", "11:51:39", "11:54:26", "11:57:12", "11:59:59"};
    for (std::size_t k = 0; k < 7; ++k)
        EXPECT_EQ(x_tick_text(pos[k]), QString(want[k]) + "\n2023-11-15");
}

TEST(TrendValueLabels, DecimalsFollowTheSpan) {
    struct Case {
        double L, U;
        std::vector<const char *> want;
    };
    const Case cases[] = {
        {0, 100, {"0", "20", "40", "60", "80", "100"}},
        {0, 1, {"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}},
        {-0.5, 0.5, {"-0.5", "-0.3", "-0.1", "0.1", "0.3", "0.5"}},
        {0, 0.05, {"0.000", "0.010", "0.020", "0.030", "0.040", "0.050"}},
        {0, 0.005, {"0.0000", "0.0010", "0.0020", "0.0030", "0.0040", "0.0050"}},
        {0, 0.01, {"0.000", "0.002", "0.004", "0.006", "0.008", "0.010"}},
        {0, 10, {"0", "2", "4", "6", "8", "10"}},
        {5, 5, {"5.0000", "5.0000", "5.0000", "5.0000", "5.0000", "5.0000"}},
        {100, 0, {"100", "80", "60", "40", "20", "0"}},
        {NAN, 1, {"nan", "nan", "nan", "nan", "nan", "1"}},
    };
    for (const Case &c : cases) {
        const std::vector<QString> got = y_label_texts(c.L, c.U);
        ASSERT_EQ(got.size(), 6u);
        for (std::size_t i = 0; i < 6; ++i)
            EXPECT_EQ(got[i], QString(c.want[i])) << c.L << ".." << c.U << " label " << i;
    }
}

TEST(TrendWheel, StepFollowsTheSampleUnit) {
    EXPECT_EQ(scroll_step_for_unit("sec"), 1);
    EXPECT_EQ(scroll_step_for_unit("min"), 60);
    EXPECT_EQ(scroll_step_for_unit("MIN"), 60);
    EXPECT_EQ(scroll_step_for_unit("hour"), 3600);
    EXPECT_EQ(scroll_step_for_unit("day"), 86400);
    EXPECT_EQ(scroll_step_for_unit("fortnight"), 1);
}

namespace {

// Samples of tag 1 on the display range 0..100, where a value is its own display height.
CurveSamples samples_of(const std::vector<qint64> &times, const std::vector<float> &values) {
    static GraphData cache; // the samples hold the arrays, not the record
    cache = cache_of(times, {{1, values}});
    return CurveSamples(cache, 1, 0, 100);
}

std::vector<qint64> seconds(qint64 from, std::size_t n) {
    std::vector<qint64> t(n);
    for (std::size_t i = 0; i < n; ++i)
        t[i] = from + static_cast<qint64>(i);
    return t;
}

} // namespace

TEST(TrendHover, DistanceToTheNearestSample) {
    std::vector<float> flat(20, 50.0f);
    flat[7] = NAN;
    const CurveSamples data = samples_of(seconds(0, 20), flat);
    // One pixel per unit: the radius is inclusive, so 9.0 counts and 9.01 does not.
    EXPECT_EQ(nearest_sample_distance(data, 10, 41, 1, 1), 9.0);
    EXPECT_GT(nearest_sample_distance(data, 10, 40.99, 1, 1), 9.0);
    // Outside the curve's time span the curve is not considered, however close its end.
    EXPECT_TRUE(std::isnan(nearest_sample_distance(data, -0.01, 50, 1, 1)));
    EXPECT_TRUE(std::isnan(nearest_sample_distance(data, 19.01, 50, 1, 1)));
    // Only the samples idx-4..idx+4 are measured: a sample five away is not seen.
    std::vector<float> one(12, NAN);
    one[0] = 50.0f;
    const CurveSamples sparse = samples_of(seconds(0, 12), one);
    EXPECT_EQ(nearest_sample_distance(sparse, 4, 50, 1, 1), 4.0);
    EXPECT_TRUE(std::isnan(nearest_sample_distance(sparse, 5, 50, 1, 1)));
}

TEST(TrendTrace, DenseSamplesBecomeColumnSpansAndGapsStayGaps) {
    // 10 samples per pixel column over 20 columns, with a NaN run in columns 8..11.
    std::vector<float> values;
    for (int i = 0; i < 200; ++i)
        values.push_back((i >= 85 && i < 115) ? NAN : (i % 2 ? 10.0f : 20.0f));
    PixelTrace trace;
    trace_pixel_columns(samples_of(seconds(0, 200), values), TraceGeometry{0.1, 0, 0, 1}, trace);
    EXPECT_TRUE(trace.polylines.empty());
    ASSERT_FALSE(trace.spans.empty());
    for (const PixelTrace::Span &s : trace.spans) {
        EXPECT_EQ(s.top, 10.0);
        EXPECT_EQ(s.bottom, 20.0);
        EXPECT_TRUE(s.column < 9 || s.column > 10) << "a span inside the gap at column " << s.column;
    }
    EXPECT_EQ(trace.spans.size(), 20u - 2u); // every column but the two wholly inside the gap

    // Sparse samples stay a polyline through every sample, broken by the NaN.
    trace_pixel_columns(samples_of(seconds(0, 6), {1, 2, NAN, 4, 5, 6}), TraceGeometry{10, 0, 0, 1}, trace);
    EXPECT_TRUE(trace.spans.empty());
    ASSERT_EQ(trace.polylines.size(), 2u);
    EXPECT_EQ(trace.polylines[0], QPolygonF(QVector<QPointF>{QPointF(0, 1), QPointF(10, 2)}));
    EXPECT_EQ(trace.polylines[1], QPolygonF(QVector<QPointF>{QPointF(30, 4), QPointF(40, 5), QPointF(50, 6)}));
}

namespace {

// A live window moving on over a signal whose newest samples are provisional:
// they read as another value (or as a gap) until they are five seconds old.
struct LiveSource {
    qint64 gap_from, gap_to; // a stretch without samples
    float settled(int tag, qint64 t) const {
        if (t >= gap_from && t < gap_to)
            return NAN;
        const double phase = static_cast<double>(t % 9973) * 0.37 + tag;
        return static_cast<float>(50 + 40 * std::sin(phase) * std::cos(phase * 0.13));
    }
    GraphData window(qint64 end, qint64 length) const {
        std::vector<qint64> times = seconds(end - length, static_cast<std::size_t>(length + 1));
        std::vector<float> a, b;
        for (qint64 t : times) {
            const bool provisional = t > end - 5;
            a.push_back(provisional ? (t % 2 ? NAN : 3.0f) : settled(0, t));
            b.push_back(provisional ? 97.0f : settled(1, t));
        }
        return cache_of(times, {{1, a}, {2, b}});
    }
};

} // namespace

// Continuing a trace as the window moves on gives exactly the trace of all its
// samples, for dense and sparse curves and with a gap that crosses the right edge.
TEST(TrendTrace, ContinuedTraceEqualsAFullTrace) {
    struct Case {
        const char *name;
        double px_per_sec;
        qint64 length;
    };
    const Case cases[] = {{"dense", 0.37, 3600},
                          {"one column a second", 1.0, 600},
                          {"two columns a second", 2.0, 300},
                          {"sparse", 4.3, 300}};
    for (const Case &c : cases) {
        for (int tag : {1, 2}) {
            const qint64 end0 = 1700000000;
            // The gap enters at the right edge after a few steps and leaves at the left.
            const LiveSource source{end0 + 40, end0 + 40 + c.length / 4};
            const TraceGeometry geometry{c.px_per_sec, 400, 0, -3.7};
            GraphData before = source.window(end0, c.length);
            PixelTrace trace, continued;
            trace_pixel_columns(CurveSamples(before, tag, 0, 100), geometry, trace);
            int continuations = 0;
            qint64 end = end0;
            for (int step = 0; step < 60; ++step) {
                end += 1 + step % 7; // ticks of one to seven seconds
                const GraphData now = source.window(end, c.length);
                const CurveSamples samples(now, tag, 0, 100);
                const SampleShift shift =
                    match_cache_rows(before.time_array, before.data_array, now.time_array, now.data_array);
                ASSERT_TRUE(shift.known);
                ASSERT_EQ(shift.k, static_cast<std::size_t>(1 + step % 7));
                ASSERT_LT(shift.same, samples.size() - 4) << "the provisional tail counts as changed";
                PixelTrace full;
                trace_pixel_columns(samples, geometry, full);
                if (retrace_shifted(samples, geometry, trace, shift, continued)) {
                    ++continuations;
                    ASSERT_TRUE(continued == full) << c.name << " tag " << tag << " step " << step;
                    trace = continued;
                } else {
                    trace = full;
                }
                before = now;
            }
            // Only a sparse curve without a gap may lack a place to join at.
            if (c.px_per_sec < 2.0)
                EXPECT_EQ(continuations, 60) << c.name << " tag " << tag;
            else
                EXPECT_GT(continuations, 0) << c.name << " tag " << tag;
        }
    }
}

namespace {

// The trace as one step per sample makes it, plainly: the reference for the
// tracer, which takes a dense column at once.
PixelTrace reference_trace(const CurveSamples &s, const TraceGeometry &g) {
    PixelTrace out;
    bool connected = false, drawn = false;
    long long col = 0;
    double top = 0, bottom = 0;
    QPointF last;
    QPolygonF poly;
    const auto close_column = [&](qint64 at) {
        if (connected && drawn) {
            out.spans.push_back({col, top, bottom});
            out.span_closed.push_back(at);
        }
        drawn = false;
    };
    const auto close_polyline = [&](qint64 at) {
        if (poly.size() >= 2) {
            out.polylines.push_back(poly);
            out.polyline_closed.push_back(at);
        }
        poly.clear();
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        const qint64 t = s.time(i);
        const double px = static_cast<double>(t) * g.px_per_sec + g.phase;
        const double py = g.y0 + (s.y(i) - g.value0) * g.ky;
        if (!std::isfinite(px) || !std::isfinite(py)) {
            close_column(t);
            close_polyline(t);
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
            close_polyline(t);
        } else if (c == col + 1) {
            close_column(t);
            close_polyline(t);
            col = c;
            top = std::min(py, last.y());
            bottom = std::max(py, last.y());
            drawn = true;
        } else {
            close_column(t);
            if (poly.isEmpty())
                poly << last;
            poly << p;
            col = c;
            top = bottom = py;
            drawn = false;
        }
        last = p;
    }
    close_column(kTraceEnd);
    close_polyline(kTraceEnd);
    return out;
}

// The first difference between two traces, every coordinate compared exactly;
// empty when they are the same.
std::string trace_difference(const PixelTrace &a, const PixelTrace &b) {
    if (a.spans.size() != b.spans.size() || a.polylines.size() != b.polylines.size())
        return "spans " + std::to_string(a.spans.size()) + " / " + std::to_string(b.spans.size()) + ", polylines " +
               std::to_string(a.polylines.size()) + " / " + std::to_string(b.polylines.size());
    for (std::size_t k = 0; k < a.spans.size(); ++k) {
        const PixelTrace::Span &x = a.spans[k], &y = b.spans[k];
        if (x.column != y.column || x.top != y.top || x.bottom != y.bottom || a.span_closed[k] != b.span_closed[k])
            return "span " + std::to_string(k) + " in column " + std::to_string(x.column);
    }
    for (std::size_t k = 0; k < a.polylines.size(); ++k) {
        const QPolygonF &x = a.polylines[k], &y = b.polylines[k];
        bool same = x.size() == y.size() && a.polyline_closed[k] == b.polyline_closed[k];
        for (int j = 0; same && j < x.size(); ++j)
            same = x[j].x() == y[j].x() && x[j].y() == y[j].y();
        if (!same)
            return "polyline " + std::to_string(k);
    }
    return {};
}

// Random samples: stretches of one a second and of steps up to `long_step`
// seconds, runs of gaps, and values on, just below and beyond the limits
// [lower, upper]; with times out of order unless `in_order`.
GraphData random_cache(unsigned seed, std::size_t n, double lower, double upper, qint64 long_step, bool in_order) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<qint64> times;
    std::vector<float> values;
    qint64 t = 1700000000;
    double level = (lower + upper) / 2;
    const double span = std::isfinite(upper - lower) ? std::fabs(upper - lower) : 100.0;
    bool sparse = false, gap = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (unit(rng) < 0.002)
            sparse = !sparse;
        if (unit(rng) < (gap ? 0.05 : 0.003))
            gap = !gap;
        t += sparse ? 1 + static_cast<qint64>(unit(rng) * static_cast<double>(long_step)) : 1;
        times.push_back(t);
        level += (unit(rng) - 0.5) * span * 0.08;
        level = std::clamp(level, lower - span * 0.3, upper + span * 0.3);
        float v = static_cast<float>(level);
        const double r = unit(rng);
        if (gap || r < 0.004)
            v = NAN;
        else if (r < 0.02)
            v = static_cast<float>(upper);
        else if (r < 0.04)
            v = std::nextafter(static_cast<float>(upper), -INFINITY);
        else if (r < 0.05)
            v = static_cast<float>(lower);
        else if (r < 0.055)
            v = r < 0.0525 ? INFINITY : -INFINITY;
        values.push_back(v);
    }
    if (!in_order)
        for (std::size_t i = 0; i + 50 < n; i += 997)
            std::swap(times[i], times[i + 50]);
    // Seventeen tags as the cache holds them: tag 1 among the first sixteen, tag 2 past them.
    const std::vector<float> other(n, 1.0f);
    std::vector<std::pair<int, std::vector<float>>> columns{{7, other}, {1, values}};
    for (int tag = 8; tag < 22; ++tag)
        columns.emplace_back(tag, other);
    columns.emplace_back(2, values);
    return cache_of(times, columns);
}

} // namespace

// The tracer gives the plain walk's trace, to the bit, over random samples at
// several scales and phases, rows counted either way, limits that are reversed,
// missing, or met by many values, and rows too far apart to be finite.
TEST(TrendTrace, TraceEqualsThePlainWalk) {
    struct Case {
        const char *name;
        double px_per_sec, ky, lower, upper;
        qint64 long_step;
        bool spans, polylines; // pieces the samples make
        bool in_order = true;
    };
    // Few columns over many samples are taken from the columns' own extremes,
    // shared by the curves; many columns, or fewer samples, are not.
    const Case cases[] = {
        {"dense over many columns", 0.37, -3.7, 0, 100, 300, true, true},
        {"dense over few columns, rows upwards", 0.02, 2.9, -5, 5, 20, true, false},
        {"very dense", 0.003, -2.9, -5, 5, 300, true, false},
        {"one column a second", 1.0, -1.3, 0, 100, 300, true, true},
        {"sparse", 4.3, -2.2, 0, 100, 300, false, true},
        {"narrow limits, mostly beyond them", 0.02, -0.77, 0.1, 0.7, 20, true, false},
        {"reversed limits", 0.02, -3.7, 100, 0, 20, true, false},
        // The display scale puts the float just below the top limit above the limit itself.
        {"top limit rounded across", 0.02, -3.7, -1076076300, 1, 20, true, false},
        {"top limit rounded across, many columns", 0.37, -3.7, -1076076300, 1, 300, true, true},
        {"no upper limit", 0.05, -3.7, 0, INFINITY, 20, false, false},
        {"rows beyond the finite", 0.02, 1e307, 0, 100, 20, true, false},
        {"times out of order", 0.02, -3.7, 0, 100, 20, true, true, false},
    };
    for (const Case &c : cases) {
        for (unsigned seed : {1u, 2u}) {
            const GraphData cache = random_cache(seed, 20000, c.lower, c.upper, c.long_step, c.in_order);
            for (int tag : {1, 2}) {
                const CurveSamples samples(cache, tag, c.lower, c.upper);
                ASSERT_EQ(samples.size(), 20000u);
                for (double phase : {0.0, 0.31, 0.5, 0.99999}) {
                    const TraceGeometry geometry{c.px_per_sec, 410.5, 0, c.ky, phase};
                    PixelTrace trace;
                    trace_pixel_columns(samples, geometry, trace);
                    const PixelTrace want = reference_trace(samples, geometry);
                    EXPECT_EQ(trace_difference(trace, want), "")
                        << c.name << " seed " << seed << " tag " << tag << " phase " << phase;
                    EXPECT_EQ(!want.spans.empty(), c.spans) << c.name;
                    EXPECT_EQ(!want.polylines.empty(), c.polylines) << c.name;
                }
            }
        }
    }
}

// The cover of a wide pen's column rectangles holds the same pixels, each
// once: over smooth and jumping curves, gaps, pens of one to five pixels, and
// rectangles out of order, which come back as they are.
TEST(TrendTrace, ColumnCoverHoldsEachPixelOnce) {
    struct Case {
        const char *name;
        int width, jump; // pen width; how far a column's span may move from the last
        int gap_every;   // columns between gaps (0: none)
    };
    const Case cases[] = {
        {"thin smooth", 1, 3, 0},   {"pen 2, smooth", 2, 3, 0},           {"pen 4, smooth", 4, 2, 0},
        {"pen 4, jumps", 4, 60, 0}, {"pen 5, jumps and gaps", 5, 60, 17}, {"pen 3, gaps", 3, 5, 7},
    };
    constexpr int kWidth = 300, kHeight = 200;
    for (const Case &c : cases) {
        std::mt19937 rng(7);
        QVector<QRect> rects;
        int y = 100;
        for (int column = 0; column < 260; ++column) {
            if (c.gap_every && column % c.gap_every == 0)
                column += 1 + static_cast<int>(rng() % 4);
            y = std::clamp(y + static_cast<int>(rng() % (2 * c.jump + 1)) - c.jump, 10, 150);
            const int height = 1 + static_cast<int>(rng() % 30);
            rects.append(QRect(20 + column - (c.width - 1) / 2, y, c.width, height));
        }
        const QVector<QRect> cover = column_cover(rects);
        std::vector<int> want(kWidth * kHeight, 0), got(kWidth * kHeight, 0);
        const auto mark = [&](std::vector<int> &counts, const QRect &r, bool once) {
            for (int py = r.top(); py <= r.bottom(); ++py)
                for (int px = r.left(); px <= r.right(); ++px)
                    counts[static_cast<std::size_t>(py * kWidth + px)] = once ? 1 : counts[py * kWidth + px] + 1;
        };
        for (const QRect &r : rects)
            mark(want, r, true);
        for (const QRect &r : cover)
            mark(got, r, false);
        EXPECT_EQ(got, want) << c.name;
        EXPECT_LT(cover.size(), rects.size() * c.width + 1) << c.name;
    }
    const QVector<QRect> unordered{QRect(10, 0, 4, 5), QRect(5, 2, 4, 5)};
    EXPECT_EQ(column_cover(unordered), unordered);
    EXPECT_TRUE(column_cover({}).isEmpty());
}

TEST(TrendTrace, CacheRowsMatchOnlyWhatBothHold) {
    const GraphData a = cache_of({10, 11, 12, 13}, {{1, {1, 2, 3, 4}}, {2, {5, 6, 7, 8}}});
    const GraphData moved = cache_of({12, 13, 14}, {{1, {3, 4, 9}}, {2, {7, 0, 9}}});
    SampleShift m = match_cache_rows(a.time_array, a.data_array, moved.time_array, moved.data_array);
    EXPECT_TRUE(m.known);
    EXPECT_EQ(m.k, 2u);
    EXPECT_EQ(m.same, 1u); // row 13 changed in the second column
    const GraphData later = cache_of({13, 14, 15}, {{1, {4, 9, 9}}, {2, {0, 9, 9}}});
    const SampleShift next = match_cache_rows(moved.time_array, moved.data_array, later.time_array, later.data_array);
    EXPECT_EQ(next.k, 1u);
    EXPECT_EQ(next.same, 2u);
    const SampleShift both = m.then(next);
    EXPECT_EQ(both.k, 3u);
    EXPECT_EQ(both.same, 0u);
    // A cache that starts at a time the old one lacks, or has other columns, shares nothing.
    const GraphData elsewhere = cache_of({20, 21}, {{1, {1, 2}}, {2, {1, 2}}});
    EXPECT_EQ(match_cache_rows(a.time_array, a.data_array, elsewhere.time_array, elsewhere.data_array).same, 0u);
    const GraphData narrow = cache_of({10, 11}, {{1, {1, 2}}});
    EXPECT_FALSE(match_cache_rows(a.time_array, a.data_array, narrow.time_array, narrow.data_array).known);
    // The same arrays: everything kept, without comparing.
    const GraphData copy = a;
    m = match_cache_rows(a.time_array, a.data_array, copy.time_array, copy.data_array);
    EXPECT_EQ(m.k, 0u);
    EXPECT_EQ(m.same, 4u);
}

TEST(ScreenCsv, ColumnsAndGapFilling) {
    TableData table;
    auto &rows = table.tableData;
    rows[2].DBID = 1;
    rows[2].TagName = "A";
    rows[3].DBID = 2;
    rows[3].TagName = "B";
    rows[3].Show = false;
    rows[5].DBID = 3;
    rows[5].TagName = "A"; // same name: A's place, this row's data
    rows[6].DBID = 4;
    rows[6].TagName = "empty";
    const GraphData cache = cache_of(
        {10, 11, 12, 13}, {{1, {1, 1, 1, 1}}, {2, {NAN, 2, NAN, 3}}, {3, {7, NAN, NAN, 8}}, {4, {NAN, NAN, NAN, NAN}}});
    const ScreenCsv csv = collect_screen_csv(table, cache);
    ASSERT_EQ(csv.columns.size(), 3u);
    EXPECT_EQ(csv.columns[0].first, "A");
    EXPECT_EQ(csv.columns[0].second, (std::vector<float>{7, 7, 7, 8}));
    EXPECT_EQ(csv.columns[1].first, "B");
    EXPECT_EQ(csv.columns[1].second, (std::vector<float>{0, 2, 2, 3}));
    EXPECT_EQ(csv.columns[2].second, (std::vector<float>{0, 0, 0, 0}));
    // The cache itself is untouched.
    EXPECT_TRUE(std::isnan(cache.get_data(2)[0]));
}

// A tag just added in the table and not yet read must not cost the other columns their rows.
TEST(ScreenCsv, TagMissingFromTheCacheKeepsEveryRow) {
    use_utc();
    TableData table;
    table.tableData[0].DBID = 1;
    table.tableData[0].TagName = "A,1";
    table.tableData[1].DBID = 99;
    table.tableData[1].TagName = "new \"tag\"";
    const GraphData cache = cache_of({1700000000, 1700000001}, {{1, {23.4f, 1e-5f}}});
    const std::string path = (std::filesystem::temp_directory_path() / "selvane_screen_csv_test.csv").string();
    write_screen_csv(path, collect_screen_csv(table, cache));
    EXPECT_EQ(read_bytes(path), "\xEF\xBB\xBFTimestamp,\"A,1\",\"new \"\"tag\"\"\"\r\n"
                                "2023-11-14 22:13:20,23.4,0.0\r\n"
                                "2023-11-14 22:13:21,1e-05,0.0\r\n");
    std::filesystem::remove(path);
}

TEST(ScreenCsv, WriteErrorsAreReported) {
    ScreenCsv csv;
    csv.times = {1, 2};
    csv.columns.emplace_back("A", std::vector<float>{1, 2});
    EXPECT_THROW(write_screen_csv("/nonexistent-dir/x.csv", csv), std::system_error);
    if (std::filesystem::exists("/dev/full")) { // the disk fills up while writing
        EXPECT_THROW(write_screen_csv("/dev/full", csv), std::system_error);
    }
}

TEST(ScreenCsv, DefaultFileName) {
    use_utc();
    EXPECT_EQ(screen_csv_default_name(1700000000), "screen_export_2023_11_14_22_13_20.csv");
}
