// Alignment rules of the raw and aggregated reads, checked on rows built in
// memory; the database reads themselves are in test_seriesQuery_db.cpp.
#include "journal_setup.h"
#include "seriesQuery.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cmath>

namespace {

// Stands for "no value" on both sides of these tests: in an input row it plays a NULL from the
// database, in an expected column it marks a cell nothing was placed in.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// The quality a row gets when a case does not name one, so short rows such as {10, 1, 1.0} count
// as good samples.
constexpr int GOOD = histlink::Quality::HIGH_GOOD;

// Leaving the quality out means good; an explicit std::nullopt means a NULL quality, which the
// alignment accepts like a good one.
struct Row {
    qint64 ts;
    int tag;
    double value;
    std::optional<int> quality = GOOD;
};

// Turns the row list into the column-wise form the alignment takes; index i names the same sample
// in all four arrays. The list order is kept because it decides which of two samples in one second
// wins.
RawRows raw(const std::vector<Row> &list) {
    RawRows rows;
    rows.resize(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        rows.ts_sec[i] = list[i].ts;
        rows.tag_id[i] = list[i].tag;
        rows.value[i] = list[i].value;
        rows.value_quality[i] = list[i].quality;
    }
    return rows;
}

// One column of the result as doubles; NaN compares through the helper below.
std::vector<double> column(const AlignedSeries &s, std::size_t c) {
    // The cells are floats widened to double, so expected values must be exact in a float, such as
    // 1.0 or 0.5. A value like 0.1 would not compare equal here, and is checked against 0.1f in
    // tests of its own.
    std::vector<double> out;
    for (std::size_t r = 0; r < s.values.rows; ++r)
        out.push_back(s.values.at(r, c));
    return out;
}

// NaN is unequal to itself, so an expected NaN is tested with isnan instead of EXPECT_EQ. The size
// check must stop the helper, since the loop indexes both vectors by the length of the first.
void expect_same(const std::vector<double> &got, const std::vector<double> &want, const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i]))
            EXPECT_TRUE(std::isnan(got[i])) << what << " row " << i << " = " << got[i];
        else
            EXPECT_EQ(got[i], want[i]) << what << " row " << i;
    }
}

// Collects the module's log lines for one test.
class LogCapture {
public:
    // The pattern keeps only level and text, with no time stamp, so that lines can be compared
    // whole. The buffer holds the last 32 lines, and anything below info is not captured.
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32)) {
        sink_->set_pattern("%l|%v");
        set_module_sinks({sink_}, spdlog::level::info);
    }
    std::vector<std::string> lines() const {
        // The formatter ends each line with the platform's line ending; stripping it lets expected
        // lines be written without one.
        auto lines = sink_->last_formatted();
        for (auto &l : lines)
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
                l.pop_back();
        return lines;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// The offset does not move the instant: epoch_us comes from sec and micro alone, and the offset
// matters only where a time is printed as local time.
histlink::AwareTime at(qint64 sec, int offset_sec = 8 * 3600, qint64 micro = 0) {
    histlink::AwareTime t;
    t.epoch_us = sec * 1000000 + micro;
    t.utc_offset_sec = offset_sec;
    return t;
}

} // namespace

TEST(AlignRaw, GridCoversBothEndsAndOnlyTheRange) {
    struct Case {
        qint64 start, end;
        std::vector<qint64> times;
    };
    const std::vector<Case> cases = {
        {100, 104, {100, 101, 102, 103, 104}},
        {100, 100, {100}}, // one second: a one-row grid
        {101, 100, {}},    // start after end: no grid, no rows
    };
    for (const auto &c : cases) {
        // The only sample sits at the end second and belongs to tag 1. For the reversed range
        // 101..100 it has no row to land in, yet the result still has one column for each of the
        // two tags.
        const auto s = align_raw_rows(raw({{c.end, 1, 5.0}}), {1, 2}, c.start, c.end);
        EXPECT_EQ(s.times, c.times) << c.start << ".." << c.end;
        EXPECT_EQ(s.values.rows, c.times.size());
        EXPECT_EQ(s.values.cols, 2u);
        EXPECT_EQ(s.values.ndim, 2);
        if (!c.times.empty()) {
            // A sample exactly at the end lands in the last row.
            EXPECT_EQ(s.values.at(c.times.size() - 1, 0), 5.0f);
        }
    }
}

TEST(AlignRaw, PlacementRules) {
    struct Case {
        const char *what;
        std::vector<int> tags;
        std::vector<Row> rows;
        std::vector<std::vector<double>> columns; // expected, over the grid 10..13
    };
    // The row is the second minus 10, so the sample at 13 lands in row 3. Among the rows off the
    // grid, second -5 checks that a negative distance is dropped and not turned into an index.
    const std::vector<Case> cases = {
        {"later sample in a second wins", {1}, {{10, 1, 1.0}, {11, 1, 2.0}, {11, 1, 3.0}}, {{1.0, 3.0, NaN, NaN}}},
        {"tag listed twice fills only its last column",
         {1, 2, 1},
         {{10, 1, 1.0}, {12, 2, 7.0}},
         {{NaN, NaN, NaN, NaN}, {NaN, NaN, 7.0, NaN}, {1.0, NaN, NaN, NaN}}},
        {"quality mask: bits outside the mask do not matter, a missing high bit is bad",
         {1},
         {{10, 1, 1.0, GOOD | 0x3F}, {11, 1, 2.0, GOOD & 0x80}, {12, 1, 3.0, 0}, {13, 1, 4.0, std::nullopt}},
         {{1.0, NaN, NaN, 4.0}}},
        {"a bad sample never overwrites a good one, before or after it",
         {1},
         {{10, 1, 1.0}, {10, 1, 9.0, 0}, {11, 1, 9.0, 0}, {11, 1, 2.0}},
         {{1.0, 2.0, NaN, NaN}}},
        {"rows off the grid are dropped, the rest of the block is placed",
         {1, 2},
         {{9, 1, 9.0}, {10, 1, 1.0}, {14, 1, 9.0}, {-5, 2, 9.0}, {13, 2, 2.0}, {100, 2, 9.0}},
         {{1.0, NaN, NaN, NaN}, {NaN, NaN, NaN, 2.0}}},
        {"rows of unrequested tags are skipped",
         {2},
         {{10, 1, 9.0}, {11, 2, 2.0}, {12, 3, 9.0}},
         {{NaN, 2.0, NaN, NaN}}},
        {"a NULL value is a missing sample and blanks nothing",
         {1},
         {{10, 1, NaN}, {11, 1, 2.0}, {11, 1, NaN}},
         {{NaN, 2.0, NaN, NaN}}},
        {"every row bad: full grid, all NaN",
         {1, 2},
         {{10, 1, 1.0, 0}, {11, 2, 2.0, 0x40}},
         {{NaN, NaN, NaN, NaN}, {NaN, NaN, NaN, NaN}}},
        {"a tag without rows keeps an all-NaN column",
         {1, 5},
         {{10, 1, 1.0}},
         {{1.0, NaN, NaN, NaN}, {NaN, NaN, NaN, NaN}}},
    };
    for (const auto &c : cases) {
        const auto s = align_raw_rows(raw(c.rows), c.tags, 10, 13);
        EXPECT_EQ(s.times, (std::vector<qint64>{10, 11, 12, 13})) << c.what;
        // One column per list entry, duplicates included: tags {1, 2, 1} give three. This has to
        // stop the test on a mismatch, because the loop below reads columns by index.
        ASSERT_EQ(s.values.cols, c.tags.size()) << c.what;
        for (std::size_t col = 0; col < c.columns.size(); ++col)
            expect_same(column(s, col), c.columns[col], std::string(c.what) + ", column " + std::to_string(col));
    }
}

TEST(AlignRaw, ValueIsTheNearestFloat) {
    const auto s = align_raw_rows(raw({{0, 1, 0.1}}), {1}, 0, 0);
    EXPECT_EQ(s.values.at(0, 0), 0.1f);
}

TEST(AlignAggregated, StepOfTable) {
    // An unknown or empty name falls back to the minute step instead of failing, and a repeated
    // "public." prefix does not hide the table name.
    const std::vector<std::pair<std::string, int>> cases = {
        {"tsdata_minutely", 60},
        {"tsdata_hourly", 3600},
        {"tsdata_daily", 86400},
        {"public.tsdata_hourly", 3600},
        {"public.public.tsdata_daily", 86400},
        {"tsdata_weekly", 60},
        {"", 60},
    };
    for (const auto &[table, step] : cases)
        EXPECT_EQ(aggregate_step(table), step) << table;
}

TEST(AlignAggregated, PlacementRules) {
    using R = histlink::AggRow;
    // Grid 600, 660, 720 (three minutes).
    struct Case {
        const char *what;
        std::vector<int> tags;
        std::vector<R> rows;
        std::vector<std::vector<double>> columns;
    };
    // The row is the whole number of 60-second steps after 600: 719 is 119 seconds in, so row 1,
    // and 779 is row 2, while 780 would be row 3 and is dropped. Second 599 needs a check of its
    // own, because integer division of -1 by 60 gives 0 and would put it in the first row.
    const std::vector<Case> cases = {
        {"a row between grid points belongs to the earlier one",
         {1},
         {{630, 1, 1.0}, {719, 1, 2.0}, {720, 1, 3.0}},
         {{1.0, 2.0, 3.0}}},
        {"rows before the first point or past the last slot are dropped",
         {1},
         {{599, 1, 9.0}, {780, 1, 9.0}, {100000, 1, 9.0}, {779, 1, 3.0}},
         {{NaN, NaN, 3.0}}},
        {"tag listed twice fills only its last column", {4, 4}, {{600, 4, 1.0}}, {{NaN, NaN, NaN}, {1.0, NaN, NaN}}},
        {"of two rows for one point the later stays", {1}, {{600, 1, 1.0}, {610, 1, 2.0}}, {{2.0, NaN, NaN}}},
        {"a NULL aggregate is missing and blanks nothing",
         {1},
         {{600, 1, 1.0}, {600, 1, NaN}, {660, 1, NaN}},
         {{1.0, NaN, NaN}}},
        {"an unrequested tag off the grid is ignored", {1}, {{540, 7, 9.0}, {600, 1, 1.0}}, {{1.0, NaN, NaN}}},
    };
    for (const auto &c : cases) {
        const auto s = align_aggregated_rows(c.rows, c.tags, 600, 720, 60);
        EXPECT_EQ(s.times, (std::vector<qint64>{600, 660, 720})) << c.what;
        for (std::size_t col = 0; col < c.columns.size(); ++col)
            expect_same(column(s, col), c.columns[col], std::string(c.what) + ", column " + std::to_string(col));
    }
}

TEST(AlignAggregated, GridAndFailures) {
    // The grid stops at the last point not after the end.
    auto s = align_aggregated_rows({}, {1, 2}, 0, 7199, 3600);
    // The next point would be 7200, one second past the end.
    EXPECT_EQ(s.times, (std::vector<qint64>{0, 3600}));
    EXPECT_EQ(s.values.rows, 2u);
    EXPECT_EQ(s.values.cols, 2u);
    EXPECT_TRUE(std::isnan(s.values.at(1, 1)));

    // With start equal to end the grid still has its one point, however long the step is.
    s = align_aggregated_rows({{0, 1, 0.1}}, {1}, 0, 0, 86400);
    EXPECT_EQ(s.values.at(0, 0), 0.1f);

    // A row of an unrequested tag on the grid is an error naming the tag.
    try {
        // Tag 42 sits on grid point 60, which makes it an error. The same kind of row off the grid
        // is ignored, and the raw alignment skips unrequested tags everywhere.
        align_aggregated_rows({{0, 1, 1.0}, {60, 42, 1.0}}, {1}, 0, 120, 60);
        FAIL() << "no error for an unrequested tag";
    } catch (const histlink::Error &e) {
        EXPECT_NE(std::string(e.what()).find("42"), std::string::npos) << e.what();
    }
}

TEST(AggregatedRead, EmptyTagsAndReversedRangeAreLoggedWithoutARead) {
    // Must exist before the first call, since the lines of both calls are compared together at the
    // end.
    LogCapture log;
    // A null connection proves that no read is attempted.
    auto s = fetch_aggregated_tsdata_aligned_arrays(nullptr, "tsdata_minutely", "avg_value", {}, at(0), at(60));
    EXPECT_TRUE(s.times.empty());
    EXPECT_EQ(s.values.rows, 0u);
    EXPECT_EQ(s.values.cols, 0u);

    // The start is 1.25 seconds after the end as an instant. Two different offsets and a fraction
    // on one side only also fix how the times are printed.
    s = fetch_aggregated_tsdata_aligned_arrays(nullptr, "tsdata_minutely", "avg_value", {1, 2},
                                               at(1766016001, 8 * 3600, 250000), at(1766016000, -(5 * 3600 + 1800)));
    EXPECT_TRUE(s.times.empty());
    // Unlike align_raw_rows on a reversed range, this result has no columns either, although two
    // tags were asked for.
    EXPECT_EQ(s.values.rows, 0u);
    EXPECT_EQ(s.values.cols, 0u);

    // Each time is shown in its own offset, and the fraction appears only when it is not zero.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "warning|tag_ids 为空",
                               "error|start(2025-12-18 08:00:01.250000+08:00) > end(2025-12-17 18:30:00-05:30)",
                           }));
}

TEST(RawRead, EmptyTagsNeedNoReadAndLogNothing) {
    LogCapture log;
    // The null connection shows that the empty tag list is handled before any read; the aggregated
    // read warns in this case, the raw one stays silent.
    const auto s = fetch_tsdata_aligned_arrays(nullptr, {}, at(0), at(100));
    EXPECT_TRUE(s.times.empty());
    EXPECT_EQ(s.values.rows, 0u);
    EXPECT_EQ(s.values.cols, 0u);
    EXPECT_TRUE(log.lines().empty());
}

TEST(SeriesQuery, TimingLineText) {
    // Points is the grid size, tags times seconds: 16 * 43211 = 691376, not a count of samples
    // found. Times are rounded to one decimal.
    EXPECT_EQ(read_timing_line("fetch_tsdata_aligned_arrays", 1234.56, 1000.04, 234.55, 16, "seconds", 43211),
              "[fetch_tsdata_aligned_arrays] | total: 1234.6 ms | SQL: 1000.0 ms | align: 234.6 ms | tags: 16 | "
              "seconds: 43211 | points: 691376");
}

namespace {
std::string be16(int v) {
    return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}
std::string be32(std::int32_t v) {
    // Going through unsigned keeps the shifts free of sign extension; -1 becomes four 0xFF bytes,
    // the length that marks a NULL field.
    const auto u = static_cast<std::uint32_t>(v);
    return {static_cast<char>(u >> 24), static_cast<char>((u >> 16) & 0xFF), static_cast<char>((u >> 8) & 0xFF),
            static_cast<char>(u & 0xFF)};
}
// The length 11 is needed because the signature ends in a zero byte, where a plain C string would
// stop. The flags and the extension length follow, four bytes each, so the header is 19 bytes
// long.
const std::string kCopyHeader = std::string("PGCOPY\n\377\r\n\0", 11) + be32(0) + be32(0);
// One row: an int4 of 7 and a NULL.
const std::string kCopyRow = be16(2) + be32(4) + be32(7) + be32(-1);
// A field count of -1 in place of a row ends the stream.
const std::string kCopyEnd = be16(-1);
} // namespace

TEST(BinaryCopy, ReadsRowsAndRefusesMalformedStreams) {
    struct Case {
        const char *what;
        std::vector<std::string> messages;
        int rows; // -1: the stream is refused
    };
    // The extension case keeps the first 15 bytes, signature and flags, and replaces the length
    // with 3 and three bytes to skip. Of the negative lengths only -1 is legal, so -2 is refused.
    const std::vector<Case> cases = {
        {"header with the first row, then the end", {kCopyHeader + kCopyRow, kCopyRow, kCopyEnd}, 2},
        {"no rows", {kCopyHeader + kCopyEnd}, 0},
        {"header extension skipped", {kCopyHeader.substr(0, 15) + be32(3) + "abc" + kCopyRow + kCopyEnd}, 1},
        {"bad signature", {"PGCOPZ" + kCopyHeader.substr(6) + kCopyRow}, -1},
        {"row cut short", {kCopyHeader + kCopyRow.substr(0, kCopyRow.size() - 1)}, -1},
        {"field longer than the message", {kCopyHeader + be16(1) + be32(100) + "xy"}, -1},
        {"negative field length", {kCopyHeader + be16(1) + be32(-2)}, -1},
        {"bytes after the end", {kCopyHeader + kCopyEnd + kCopyRow}, -1},
    };
    for (const auto &c : cases) {
        int rows = 0;
        // A new reader for each case, because it carries its place in the stream from one message
        // to the next. The two malformed one-field rows must be refused before they get here, or
        // the count check fails.
        histlink::BinaryCopyReader reader([&](const histlink::BinaryCopyReader::Field *f, int count) {
            ASSERT_EQ(count, 2);
            EXPECT_EQ(histlink::copy_field_int32(f[0], "x"), 7);
            EXPECT_EQ(f[1].size, -1);
            ++rows;
        });
        try {
            for (const auto &m : c.messages)
                reader.feed(m.data(), m.size());
            // Also catches a malformed stream that was accepted: rows is never negative, so it
            // cannot equal -1.
            EXPECT_EQ(rows, c.rows) << c.what;
        } catch (const histlink::Error &e) {
            EXPECT_EQ(c.rows, -1) << c.what << ": " << e.what();
        }
    }
}
