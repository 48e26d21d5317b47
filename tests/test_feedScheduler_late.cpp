// The live feed against samples that reach the historian late (buffering
// collectors, batch inserts, store and forward): every live refresh reads the
// 300 s before the newest cached second again, so a sample up to that late
// shows at the next refresh; one later than that shows with the next full
// reload of the window.
#include "test_feedScheduler_support.h"
#include "testdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

// Tags 1 to 3 every second of [first, end), except the seconds in [gap_from,
// gap_to), where the late samples go; tag 3 only every seventh second, so the
// comparison covers gaps of its own.
std::string samples_sql(qint64 first, qint64 end, qint64 gap_from, qint64 gap_to) {
    return "INSERT INTO tsdata (time_stamp, tag_id, value, value_quality) "
           "SELECT to_timestamp(s), tag, (s % 10000) + tag * 0.25, 192 FROM generate_series(" +
           std::to_string(first) + ", " + std::to_string(end - 1) +
           ") s, generate_series(1, 3) tag WHERE (tag <> 3 OR s % 7 = 0) AND (s < " + std::to_string(gap_from) +
           " OR s >= " + std::to_string(gap_to) + ")";
}

// The cached value of `tag` at second `t`; NaN when the cache lacks the second.
float cached_at(int tag, qint64 t) {
    const auto &times = graph_data_global.time_array;
    const auto it = std::lower_bound(times.begin(), times.end(), t);
    if (it == times.end() || *it != t)
        return std::nanf("");
    const std::vector<float> column = graph_data_global.get_data(tag);
    const auto r = static_cast<std::size_t>(it - times.begin());
    return r < column.size() ? column[r] : std::nanf("");
}

TEST(FeedLate, SamplesUpToTheSettleHorizonLateShowAtTheNextRefresh) {
    feed_test_app();
    auto logs = feed_log_capture();
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    const histlink::ConnPtr monitor = db.connect();
    ASSERT_TRUE(monitor);
    const qint64 s0 = server_second(monitor);
    // Ten minutes of history up to a minute ahead (the live end stays inside
    // written seconds), with nothing from 500 to 200 s ago.
    db.exec(samples_sql(s0 - 700, s0 + 60, s0 - 500, s0 - 200));

    reset_shared_records();
    logs->clear();
    set_row_tags({3, 1, 2});
    TimeInfo &ti = table_data_global.timeInfo;
    ti.running_mode = 1;
    ti.duration_sec = 600;
    ti.fresh_rate = 1;
    TSDBConn::tsdb_cfg = db.settings(true);
    DispDataTimer feed;
    ASSERT_TRUE(wait_opened(feed));
    int published = 0;
    QObject::connect(&feed, &DispDataTimer::graph_data_ready_signal, [&] { ++published; });
    feed.set_runtime_mode();
    ASSERT_TRUE(run_until([&] { return published >= 2; }, 10000));

    // Late samples, in one transaction, as a collector delivers them: each
    // lies `late` seconds before the newest cached second.
    struct Late {
        qint64 late;
        bool within_horizon;
    };
    const std::vector<Late> cases{{220, true}, {250, true}, {285, true}, {320, false}, {400, false}};
    ASSERT_FALSE(graph_data_global.time_array.empty());
    const qint64 newest = graph_data_global.time_array.back();
    std::string sql = "INSERT INTO tsdata (time_stamp, tag_id, value, value_quality) VALUES ";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const qint64 t = newest - cases[i].late;
        ASSERT_TRUE(t >= s0 - 500 && t < s0 - 200) << "the late second " << t << " must lie in the gap";
        ASSERT_TRUE(std::isnan(cached_at(1, t)));
        sql += (i ? ", " : "") + std::string("(to_timestamp(") + std::to_string(t) + "), 1, " +
               std::to_string(cases[i].late) + ", 192)";
    }
    db.exec(sql);

    // Two refreshes later: what lies within the horizon shows, the rest waits.
    const int published_at_insert = published;
    ASSERT_TRUE(run_until([&] { return published >= published_at_insert + 2; }, 10000));
    for (const Late &c : cases) {
        SCOPED_TRACE("a sample " + std::to_string(c.late) + " s late");
        const float v = cached_at(1, newest - c.late);
        if (c.within_horizon)
            EXPECT_EQ(v, static_cast<float>(c.late));
        else
            EXPECT_TRUE(std::isnan(v)) << "beyond the horizon, yet read: " << v;
    }

    // A longer period reads the whole window again: every late sample shows,
    // and the whole cache equals the database.
    ti.duration_sec = 900;
    const int published_at_reload = published;
    feed.set_runtime_mode();
    ASSERT_TRUE(run_until([&] { return published > published_at_reload; }, 10000));
    feed.set_history_mode();
    settle(feed, 10000);
    for (const Late &c : cases)
        EXPECT_EQ(cached_at(1, newest - c.late), static_cast<float>(c.late)) << c.late << " s late";

    const auto &times = graph_data_global.time_array;
    ASSERT_FALSE(times.empty());
    const AlignedSeries truth =
        fetch_tsdata_aligned_arrays(monitor, {1, 2, 3}, ts_to_aware(static_cast<double>(times.front())),
                                    ts_to_aware(static_cast<double>(times.back())));
    ASSERT_EQ(truth.times, times);
    int compared = 0;
    int wrong = 0;
    std::string first_wrong;
    for (int tag : {1, 2, 3}) {
        const std::vector<float> cached = graph_data_global.get_data(tag);
        ASSERT_EQ(cached.size(), times.size());
        const auto column = static_cast<std::size_t>(tag - 1);
        for (std::size_t r = 0; r < times.size(); ++r) {
            const float want = truth.values.at(r, column);
            const bool same = std::isnan(want) ? std::isnan(cached[r]) : cached[r] == want;
            if (!same && wrong++ == 0)
                first_wrong = "tag " + std::to_string(tag) + " second " + std::to_string(times[r]) + ": cached " +
                              std::to_string(cached[r]) + ", stored " + std::to_string(want);
            compared += !std::isnan(want);
        }
    }
    EXPECT_EQ(wrong, 0) << "first: " << first_wrong;
    EXPECT_GT(compared, 600);
    feed.cleanup();
    TSDBConn::tsdb_cfg.reset();
}

} // namespace
