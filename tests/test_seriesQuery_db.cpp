// The raw and aggregated reads against the throw-away PostgreSQL cluster, with
// autocommit on and off: what comes back, and that no read leaves its
// connection inside a transaction.
#include "seriesQuery.h"
#include "testdb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

// 2025-12-18 00:00:00 UTC.
constexpr qint64 T0 = 1766016000;
// 2040-01-01 00:00:00 UTC: past the end of 32-bit epoch seconds.
constexpr qint64 T2040 = 2208988800;

histlink::AwareTime at_us(qint64 sec, qint64 micro = 0) {
    histlink::AwareTime t;
    t.epoch_us = sec * 1000000 + micro;
    t.utc_offset_sec = 3600; // any offset: the instant is what counts
    return t;
}

// A raw sample; value and quality are SQL text ("NULL" allowed).
struct Sample {
    qint64 sec;
    qint64 micro;
    int tag;
    const char *value;
    const char *quality;
};

std::string insert_samples(const std::vector<Sample> &samples) {
    std::string sql = "INSERT INTO tsdata (time_stamp, tag_id, value, value_quality) VALUES ";
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Sample &x = samples[i];
        sql += (i ? ",(" : "(") + std::string("to_timestamp(") + std::to_string(x.sec) + ") + interval '" +
               std::to_string(x.micro) + " microseconds', " + std::to_string(x.tag) + ", " + x.value + ", " +
               x.quality + ")";
    }
    return sql;
}

class SeriesDb : public ::testing::TestWithParam<bool> {
protected:
    bool autocommit() const { return GetParam(); }
};

std::string mode_name(const ::testing::TestParamInfo<bool> &info) {
    return info.param ? "autocommit" : "transaction";
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Modes, SeriesDb, ::testing::Bool(), mode_name);

TEST_P(SeriesDb, RawReadReturnsTheRangeInTagAndTimeOrder) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    db.exec(insert_samples({
        {T0 - 1, 999999, 1, "9", "192"}, // a microsecond before the start
        {T0 + 10, 1, 1, "9", "192"},     // a microsecond after the end
        {T0 + 10, 0, 1, "4", "192"},     // exactly at the end
        {T0, 900000, 1, "3", "0"},
        {T0, 0, 1, "1", "192"}, // exactly at the start
        {T0, 500000, 1, "2", "NULL"},
        {T0 + 5, 0, 2, "NULL", "NULL"},
        {T0 + 5, 0, 3, "7", "192"}, // a tag not asked for
    }));
    auto conn = db.connect(autocommit());
    ASSERT_TRUE(conn);

    // Tag 1 listed twice, tag 9 without samples.
    const RawRows rows = fetch_tsdata_raw(conn, {2, 1, 9, 1}, at_us(T0), at_us(T0 + 10));
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(rows.ts_sec, (std::vector<qint64>{T0, T0, T0, T0 + 10, T0 + 5}));
    EXPECT_EQ(rows.tag_id, (std::vector<int>{1, 1, 1, 1, 2}));
    EXPECT_EQ(rows.value[0], 1.0);
    EXPECT_EQ(rows.value[1], 2.0);
    EXPECT_EQ(rows.value[2], 3.0);
    EXPECT_EQ(rows.value[3], 4.0);
    EXPECT_TRUE(std::isnan(rows.value[4])); // NULL value
    EXPECT_EQ(rows.value_quality[0], std::optional<int>(192));
    EXPECT_EQ(rows.value_quality[1], std::nullopt);
    EXPECT_EQ(rows.value_quality[2], std::optional<int>(0));

    // Start after end, and a range without samples.
    EXPECT_EQ(fetch_tsdata_raw(conn, {1}, at_us(T0 + 10), at_us(T0)).size(), 0u);
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(fetch_tsdata_raw(conn, {1}, at_us(T0 + 100), at_us(T0 + 200)).size(), 0u);
    EXPECT_FALSE(conn->in_transaction());
}

TEST_P(SeriesDb, AlignedRawRead) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    // Samples past 2038 read fine (64-bit seconds); a NULL value is a gap, not
    // a failure of the whole window.
    const qint64 S = T2040;
    db.exec(insert_samples({
        {S, 300000, 1, "9", "192"}, // before a start of S.7: not read
        {S, 900000, 1, "1", "192"}, // second S, after the start: row 0
        {S + 1, 0, 1, "NULL", "192"},
        {S + 2, 0, 1, "3", "0"}, // bad quality
        {S + 3, 0, 1, "4", "192"},
        {S + 3, 500000, 1, "5", "192"}, // the later sample of a second wins
        {S + 1, 0, 2, "6", "NULL"},
    }));
    auto conn = db.connect(autocommit());
    ASSERT_TRUE(conn);

    const AlignedSeries s = fetch_tsdata_aligned_arrays(conn, {1, 2, 3}, at_us(S, 700000), at_us(S + 3, 500000));
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(s.times, (std::vector<qint64>{S, S + 1, S + 2, S + 3}));
    ASSERT_EQ(s.values.rows, 4u);
    ASSERT_EQ(s.values.cols, 3u);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<std::vector<float>> want = {{1, nan, nan}, {nan, 6, nan}, {nan, nan, nan}, {5, nan, nan}};
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < 3; ++c) {
            if (std::isnan(want[r][c]))
                EXPECT_TRUE(std::isnan(s.values.at(r, c))) << r << "," << c;
            else
                EXPECT_EQ(s.values.at(r, c), want[r][c]) << r << "," << c;
        }

    // Start after end inside one second: that second's row, all NaN.
    const AlignedSeries one = fetch_tsdata_aligned_arrays(conn, {1}, at_us(S, 950000), at_us(S, 100000));
    EXPECT_EQ(one.times, (std::vector<qint64>{S}));
    EXPECT_TRUE(std::isnan(one.values.at(0, 0)));
    // Start after end across seconds: no grid.
    const AlignedSeries none = fetch_tsdata_aligned_arrays(conn, {1}, at_us(S + 3), at_us(S));
    EXPECT_TRUE(none.times.empty());
    EXPECT_EQ(none.values.rows, 0u);
    EXPECT_FALSE(conn->in_transaction());
}

TEST_P(SeriesDb, FailedRawReadRollsBackAndPassesTheErrorOn) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    auto conn = db.connect(autocommit());
    ASSERT_TRUE(conn);
    db.exec("ALTER TABLE tsdata RENAME TO tsdata_away");
    try {
        fetch_tsdata_aligned_arrays(conn, {1}, at_us(T0), at_us(T0 + 5));
        FAIL() << "no error for a missing table";
    } catch (const histlink::Error &e) {
        EXPECT_NE(std::string(e.what()).find("tsdata"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(conn->in_transaction());

    // The same connection reads again once the table is back.
    db.exec("ALTER TABLE tsdata_away RENAME TO tsdata");
    db.exec(insert_samples({{T0 + 1, 0, 1, "2.5", "192"}}));
    const AlignedSeries s = fetch_tsdata_aligned_arrays(conn, {1}, at_us(T0), at_us(T0 + 1));
    EXPECT_EQ(s.values.at(1, 0), 2.5f);
    EXPECT_FALSE(conn->in_transaction());
}

TEST_P(SeriesDb, LostConnectionReportsTheReadError) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    auto conn = db.connect(autocommit());
    ASSERT_TRUE(conn);
    auto admin = histlink::get_conn(TestDb::admin_settings());
    ASSERT_TRUE(admin);
    admin->exec("SELECT pg_terminate_backend(" + std::to_string(conn->backend_pid()) + ")");
    // The read fails and so does the rollback after it; the read's error comes out.
    EXPECT_THROW(fetch_tsdata_aligned_arrays(conn, {1}, at_us(T0), at_us(T0 + 5)), histlink::Error);
}

TEST_P(SeriesDb, AggregatedRead) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    const qint64 H = T2040; // on the hour
    const std::string h = "to_timestamp(" + std::to_string(H) + ")";
    db.exec("INSERT INTO tsdata_hourly (time_stamp, tag_id, avg_value, max_value) VALUES "
            "(" +
            h + " - interval '1 hour', 1, 9, 9), (" + h +
            ", 1, 0.1, 5), "
            "(" +
            h + " + interval '1 hour', 1, NULL, 6), (" + h + " + interval '2 hours', 2, 3, 7)");
    auto conn = db.connect(autocommit());
    ASSERT_TRUE(conn);

    // The "public." prefix changes nothing; the range end mid-hour keeps the
    // hour that starts before it.
    const AlignedSeries s = fetch_aggregated_tsdata_aligned_arrays(conn, "public.tsdata_hourly", "avg_value", {1, 2},
                                                                   at_us(H), at_us(H + 7200 + 1800));
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(s.times, (std::vector<qint64>{H, H + 3600, H + 7200}));
    ASSERT_EQ(s.values.rows, 3u);
    EXPECT_EQ(s.values.at(0, 0), 0.1f);
    EXPECT_TRUE(std::isnan(s.values.at(1, 0))); // NULL aggregate
    EXPECT_TRUE(std::isnan(s.values.at(2, 0)));
    EXPECT_EQ(s.values.at(2, 1), 3.0f);

    const AlignedSeries mx =
        fetch_aggregated_tsdata_aligned_arrays(conn, "tsdata_hourly", "max_value", {1}, at_us(H), at_us(H + 3600));
    EXPECT_EQ(mx.values.at(1, 0), 6.0f);
    EXPECT_FALSE(conn->in_transaction());

    // Only the fixed table and column names reach the SQL.
    EXPECT_THROW(fetch_aggregated_tsdata_aligned_arrays(conn, "tsdata_hourly; DROP TABLE tsdata", "avg_value", {1},
                                                        at_us(H), at_us(H + 3600)),
                 histlink::Error);
    EXPECT_THROW(fetch_aggregated_tsdata_aligned_arrays(conn, "tsdata_hourly", "avg_value FROM tsdata --", {1},
                                                        at_us(H), at_us(H + 3600)),
                 histlink::Error);
    EXPECT_FALSE(conn->in_transaction());
}

namespace {
// Cell by cell, NaN matching NaN; says where the first difference is.
::testing::AssertionResult same_series(const AlignedSeries &got, const AlignedSeries &want) {
    if (got.times != want.times)
        return ::testing::AssertionFailure() << "times differ";
    if (got.values.rows != want.values.rows || got.values.cols != want.values.cols)
        return ::testing::AssertionFailure() << "shape " << got.values.rows << "x" << got.values.cols << " against "
                                             << want.values.rows << "x" << want.values.cols;
    for (std::size_t r = 0; r < got.values.rows; ++r)
        for (std::size_t c = 0; c < got.values.cols; ++c) {
            const float a = got.values.at(r, c);
            const float b = want.values.at(r, c);
            if (std::isnan(a) != std::isnan(b) || (!std::isnan(a) && a != b))
                return ::testing::AssertionFailure() << "cell " << r << "," << c << ": " << a << " against " << b;
        }
    return ::testing::AssertionSuccess();
}

std::size_t nan_cells(const AlignedSeries &s) {
    std::size_t n = 0;
    for (std::size_t r = 0; r < s.values.rows; ++r)
        for (std::size_t c = 0; c < s.values.cols; ++c)
            n += std::isnan(s.values.at(r, c)) ? 1 : 0;
    return n;
}
} // namespace

// The reads place rows in the arrays as they stream in; placing the stored
// rows afterwards gives the same arrays, over windows with missing buckets and
// seconds, NULL values, bad and NULL qualities, rows before the start, an end
// inside a bucket, a tag listed twice, one without rows and one not asked for.
TEST_P(SeriesDb, StreamedReadsEqualStoredRowsAligned) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    const qint64 S = T2040;
    const std::string s = std::to_string(S);
    // Tags 1..4, tag 4 never asked for; a bucket or second missing where
    // (k * 7 + t) % 11 = 0, a NULL value where (k + t) % 13 = 0.
    const std::string from = " FROM generate_series(0, 299) k CROSS JOIN generate_series(1, 4) t";
    const std::string gaps = " WHERE (k * 7 + t) % 11 <> 0";
    const std::string v = "CASE WHEN (k + t) % 13 = 0 THEN NULL ELSE k * 10 + t + 0.25 END";
    for (const auto &[table, step] : {std::pair{"tsdata_minutely", 60}, std::pair{"tsdata_hourly", 3600}})
        db.exec(std::string("INSERT INTO ") + table +
                " (time_stamp, tag_id, first_value, avg_value, max_value, min_value) SELECT to_timestamp(" + s +
                " + k * " + std::to_string(step) + "), t, " + v + ", " + v + ", " + v + " + 1, " + v + " - 1" + from +
                gaps);
    // Raw samples a fraction into their second, a second one in some seconds;
    // quality bad where (k + 2 * t) % 7 = 0, NULL where (k + t) % 5 = 0.
    db.exec("INSERT INTO tsdata (time_stamp, tag_id, value, value_quality) SELECT to_timestamp(" + s +
            " + k + t / 10.0 + n * 0.5), t, " + v +
            " + n,"
            " CASE WHEN (k + 2 * t) % 7 = 0 THEN 0 WHEN (k + t) % 5 = 0 THEN NULL ELSE 192 END" +
            from + " CROSS JOIN generate_series(0, (k % 3 = 0)::int) n" + gaps);
    auto conn = db.connect(autocommit());
    ASSERT_TRUE(conn);

    const std::vector<int> tags = {2, 1, 9, 3, 1};
    struct Window {
        const char *table; // "tsdata" for the raw read
        qint64 from, to;   // seconds after S
    };
    const std::vector<Window> windows = {
        {"tsdata_minutely", 0, 299 * 60},
        {"tsdata_minutely", 30 * 60 + 17, 200 * 60 + 45}, // both ends off the grid
        {"public.tsdata_minutely", 310 * 60, 400 * 60},   // past the last row: all NaN
        {"tsdata_hourly", 3600 + 1, 250 * 3600 + 1800},
        {"tsdata", 0, 299},
        {"tsdata", 20, 150},
    };
    for (const Window &w : windows) {
        SCOPED_TRACE(std::string(w.table) + " " + std::to_string(w.from) + ".." + std::to_string(w.to));
        const histlink::AwareTime start = at_us(S + w.from, 300000);
        const histlink::AwareTime end = at_us(S + w.to, 700000);
        const bool raw = std::string(w.table) == "tsdata";
        AlignedSeries streamed, stored;
        if (raw) {
            streamed = fetch_tsdata_aligned_arrays(conn, tags, start, end);
            stored = align_raw_rows(fetch_tsdata_raw(conn, tags, start, end), tags, start.floor_seconds(),
                                    end.floor_seconds());
        } else {
            streamed = fetch_aggregated_tsdata_aligned_arrays(conn, w.table, "avg_value", tags, start, end);
            const int step = aggregate_step(w.table);
            const auto [first, last] = histlink::align_time_range(start, end, step);
            stored = align_aggregated_rows(
                histlink::fetch_aggregated_tsdata_raw(conn, w.table, "avg_value", tags, start, end), tags, first, last,
                step);
        }
        EXPECT_FALSE(conn->in_transaction());
        ASSERT_FALSE(streamed.times.empty());
        EXPECT_TRUE(same_series(streamed, stored));
        // The window holds gaps, and values unless it lies past the rows.
        const std::size_t cells = streamed.values.rows * streamed.values.cols;
        EXPECT_GT(nan_cells(streamed), cells / 5);
        EXPECT_EQ(nan_cells(streamed) == cells, w.from >= 300 * 60);
    }

    // Spot checks against the rows as written: minute k of tag t holds
    // k * 10 + t + 0.25, and minute 3 of tag 1 is missing ((3 * 7 + 1) % 11 = 0).
    const AlignedSeries m =
        fetch_aggregated_tsdata_aligned_arrays(conn, "tsdata_minutely", "avg_value", {1, 4}, at_us(S), at_us(S + 240));
    ASSERT_EQ(m.values.rows, 5u);
    EXPECT_EQ(m.values.at(2, 0), 21.25f);
    EXPECT_TRUE(std::isnan(m.values.at(3, 0)));
    EXPECT_EQ(m.values.at(4, 1), 44.25f);
    // Minute 9 of tag 4 is NULL ((9 + 4) % 13 = 0): NaN.
    const AlignedSeries n = fetch_aggregated_tsdata_aligned_arrays(conn, "tsdata_minutely", "avg_value", {4},
                                                                   at_us(S + 9 * 60), at_us(S + 9 * 60));
    ASSERT_EQ(n.values.rows, 1u);
    EXPECT_TRUE(std::isnan(n.values.at(0, 0)));
    EXPECT_FALSE(conn->in_transaction());
}

TEST_P(SeriesDb, CopyOutErrorsLeaveTheConnectionUsable) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    auto conn = db.connect(autocommit());
    ASSERT_TRUE(conn);

    // A server error after some rows have been sent.
    std::size_t messages = 0;
    try {
        conn->copy_out("COPY (SELECT 1 / (g - 3) FROM generate_series(1, 5) g) TO STDOUT",
                       [&](const char *, std::size_t) { ++messages; });
        FAIL() << "no error for a failing COPY";
    } catch (const histlink::Error &e) {
        EXPECT_NE(std::string(e.what()).find("division by zero"), std::string::npos) << e.what();
    }
    conn->rollback();
    EXPECT_EQ(conn->exec("SELECT 42").text(0, 0), "42");

    // An error of the receiving side: the rest is drained, the error comes out.
    messages = 0;
    EXPECT_THROW(conn->copy_out("COPY (SELECT g FROM generate_series(1, 1000) g) TO STDOUT",
                                [&](const char *, std::size_t) {
                                    ++messages;
                                    throw std::length_error("full");
                                }),
                 std::length_error);
    EXPECT_EQ(messages, 1u);
    EXPECT_EQ(conn->exec("SELECT 43").text(0, 0), "43");
    conn->rollback();
    EXPECT_FALSE(conn->in_transaction());
}

int seriesQuery_main(int argc, char **argv); // the stand-alone run's entry

// The stand-alone reader finds the server as libpq's own tools do: PGHOST,
// PGPORT and PGPASSWORD, which the test command exports (through a pooler too).
TEST(StandaloneRun, ReadsFromTheServerTheEnvironmentNames) {
    TestDb db; // a copy of its own: the fixture is the other tests' template
    ASSERT_TRUE(db.ok()) << db.error();
    std::string arg0 = "seriesQuery_run", dbname_flag = "--dbname", dbname = db.name();
    char *argv[] = {arg0.data(), dbname_flag.data(), dbname.data(), nullptr};
    EXPECT_EQ(seriesQuery_main(3, argv), 0);

    const std::string port = std::getenv("PGPORT") ? std::getenv("PGPORT") : "";
    setenv("PGPORT", "not-a-port", 1);
    EXPECT_EQ(seriesQuery_main(3, argv), 2);
    setenv("PGPORT", port.c_str(), 1);
}
