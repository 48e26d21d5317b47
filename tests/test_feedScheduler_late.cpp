// The live feed against a writer that delivers late and in bursts, as a
// batch-inserting collector does: every 10 s, in one transaction, the
// samples of the ten seconds that ended 30 s earlier. After about 90 s live
// every cached second older than 45 s equals the database, for every tag.
#include "test_feedScheduler_support.h"
#include "testdb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace {

// Tag 3 is written only every seventh second, so the comparison covers gaps.
std::string samples_sql(qint64 first, qint64 end) {
    const std::string range = std::to_string(first) + ", " + std::to_string(end - 1);
    return "INSERT INTO tsdata (time_stamp, tag_id, value, value_quality) "
           "SELECT to_timestamp(s), tag, (s % 10000) + tag * 0.25, 192 "
           "FROM generate_series(" +
           range + ") s, generate_series(1, 3) tag WHERE tag <> 3 OR s % 7 = 0";
}

TEST(FeedLate, SamplesThatArriveLateAndInBurstsAllShow) {
    feed_test_app();
    auto logs = feed_log_capture();
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    const histlink::ConnPtr monitor = db.connect();
    ASSERT_TRUE(monitor);
    const qint64 s0 = server_second(monitor);
    db.exec(samples_sql(s0 - 1900, s0 - 40));

    const histlink::ConnPtr writer_conn = db.connect(false);
    ASSERT_TRUE(writer_conn);
    qint64 written_to = s0 - 40;
    PeriodicTask writer(std::chrono::seconds(10), [&] {
        const qint64 now = server_second(writer_conn);
        writer_conn->rollback();
        if (now - 30 > written_to) {
            writer_conn->exec_script(samples_sql(written_to, now - 30));
            writer_conn->commit();
            written_to = now - 30;
        }
    });

    reset_shared_records();
    logs->clear();
    set_row_tags({3, 1, 2});
    TimeInfo &ti = table_data_global.timeInfo;
    ti.running_mode = 1;
    ti.duration_sec = 1800;
    ti.fresh_rate = 1;
    TSDBConn::tsdb_cfg = db.settings(true);
    DispDataTimer feed;
    ASSERT_TRUE(wait_opened(feed));
    int published = 0;
    QObject::connect(&feed, &DispDataTimer::graph_data_ready_signal, [&] { ++published; });
    feed.set_runtime_mode();
    run_until([] { return false; }, 90000);
    feed.set_history_mode();
    settle(feed);
    ASSERT_GE(published, 20);

    // The end of the last live read: everything written 45 s before it had
    // been committed before that read began.
    const auto &times = graph_data_global.time_array;
    ASSERT_FALSE(times.empty());
    const qint64 cutoff = times.back() - 45;
    ASSERT_GT(cutoff, times.front());
    const AlignedSeries truth = fetch_tsdata_aligned_arrays(
        monitor, {1, 2, 3}, ts_to_aware(static_cast<double>(times.front())), ts_to_aware(static_cast<double>(cutoff)));
    ASSERT_EQ(truth.times.front(), times.front());
    int compared = 0;
    int wrong = 0;
    std::string first_wrong;
    for (int tag : {1, 2, 3}) {
        const std::vector<float> cached = graph_data_global.get_data(tag);
        const std::size_t column = static_cast<std::size_t>(tag - 1);
        for (std::size_t r = 0; r < truth.times.size(); ++r) {
            ASSERT_EQ(times[r], truth.times[r]);
            const float want = truth.values.at(r, column);
            const bool same = std::isnan(want) ? std::isnan(cached[r]) : cached[r] == want;
            if (!same && wrong++ == 0)
                first_wrong = "tag " + std::to_string(tag) + " second " + std::to_string(times[r]) + " (" +
                              std::to_string(cutoff + 45 - times[r]) + " s before the end): cached " +
                              std::to_string(cached[r]) + ", stored " + std::to_string(want);
            compared += !std::isnan(want);
        }
    }
    EXPECT_EQ(wrong, 0) << "first: " << first_wrong;
    EXPECT_GT(compared, 3000);
    feed.cleanup();
    TSDBConn::tsdb_cfg.reset();
}

} // namespace
