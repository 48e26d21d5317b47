// The trend graph's rules that need no widget: curve mapping, ticks, value
// label texts, wheel steps, hover distance, the per-pixel trace and the screen CSV.
#include "trendCanvas.h"

#include <QImage>
#include <QPainter>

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

// A curve holds the cache's own blocks: sixteen curves over a large cache cost no copies of it.
TEST(TrendMapping, SamplesShareTheCacheArrays) {
    const GraphData cache = cache_of(seconds(100, 3), {{1, {1, 2, 3}}, {2, {4, 5, 6}}});
    const CurveSamples samples(cache, 2, 0, 10);
    EXPECT_TRUE(samples.time_array().same_block(cache.time_array));
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples.time(2), 102);
    EXPECT_DOUBLE_EQ(samples.y(1), 50.0);
    EXPECT_TRUE(CurveSamples(cache, 9, 0, 10).empty());
}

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
    PixelTrace trace = trace_pixel_columns(samples_of(seconds(0, 200), values), TraceGeometry{0.1, 0, 0, 1});
    EXPECT_TRUE(trace.polylines.empty());
    ASSERT_FALSE(trace.spans.empty());
    for (const PixelTrace::Span &s : trace.spans) {
        EXPECT_EQ(s.top, 10.0);
        EXPECT_EQ(s.bottom, 20.0);
        EXPECT_TRUE(s.column < 9 || s.column > 10) << "a span inside the gap at column " << s.column;
    }
    EXPECT_EQ(trace.spans.size(), 20u - 2u); // every column but the two wholly inside the gap

    // Sparse samples stay a polyline through every sample, broken by the NaN.
    trace = trace_pixel_columns(samples_of(seconds(0, 6), {1, 2, NAN, 4, 5, 6}), TraceGeometry{10, 0, 0, 1});
    EXPECT_TRUE(trace.spans.empty());
    ASSERT_EQ(trace.polylines.size(), 2u);
    EXPECT_EQ(trace.polylines[0], QPolygonF(QVector<QPointF>{QPointF(0, 1), QPointF(10, 2)}));
    EXPECT_EQ(trace.polylines[1], QPolygonF(QVector<QPointF>{QPointF(30, 4), QPointF(40, 5), QPointF(50, 6)}));
}

TEST(TrendDashes, PeriodTilesAsTheStraightLine) {
    // The columns the period covers from an origin are those of a straight
    // line of the pen that starts there: the standard styles, and patterns whose
    // period is no whole number of pixels, with and without a dash offset.
    struct Case {
        Qt::PenStyle style;
        QVector<qreal> pattern;
        double width, offset;
    };
    for (const Case &c :
         {Case{Qt::DashLine, {}, 1, 0}, Case{Qt::DashDotDotLine, {}, 3, 0}, Case{Qt::DotLine, {}, 2, 0.5},
          Case{Qt::CustomDashLine, {1.5, 1}, 1, 0}, Case{Qt::CustomDashLine, {0.75, 1.5}, 2, 0.6}}) {
        QPen pen(Qt::black, c.width, c.style);
        pen.setCosmetic(true);
        if (!c.pattern.isEmpty())
            pen.setDashPattern(c.pattern);
        pen.setDashOffset(c.offset);
        const DashPeriod period(pen);
        ASSERT_FALSE(period.solid());
        QImage line(300, 20, QImage::Format_ARGB32_Premultiplied);
        line.fill(Qt::transparent);
        QPainter painter(&line);
        painter.setPen(pen);
        painter.drawLine(QPointF(0, 10), QPointF(300, 10));
        painter.end();
        for (int x = 20; x < 280; ++x) {
            bool drawn = false;
            for (int y = 0; y < line.height(); ++y)
                drawn = drawn || qAlpha(line.pixel(x, y)) != 0;
            EXPECT_EQ(period.covers(x + 7, 7), drawn)
                << "style " << c.style << " width " << c.width << " at column " << x;
        }
    }
    EXPECT_TRUE(DashPeriod(QPen(Qt::black, 2, Qt::SolidLine)).solid());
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

// The same number text as the export file: the shortest that reads back the same float.
TEST(ScreenCsv, ValuesInShortestSinglePrecisionText) {
    use_utc();
    TableData table;
    table.tableData[0].DBID = 1;
    table.tableData[0].TagName = "A";
    const GraphData cache = cache_of({1700000000, 1700000001}, {{1, {1234.56789f, 123456789.0f}}});
    const std::string path = (std::filesystem::temp_directory_path() / "selvane_screen_csv_digits.csv").string();
    write_screen_csv(path, collect_screen_csv(table, cache));
    EXPECT_EQ(read_bytes(path), "\xEF\xBB\xBFTimestamp,A\r\n"
                                "2023-11-14 22:13:20,1234.5679\r\n"
                                "2023-11-14 22:13:21,123456790.0\r\n");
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
