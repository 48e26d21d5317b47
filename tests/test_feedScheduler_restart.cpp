// The display feed while the database server is stopped and started again.
// It stops the shared test cluster, so ctest runs it alone.
#include "test_feedScheduler_support.h"
#include "testdb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace {

bool cluster_ctl(const char *action) {
    const char *cluster = std::getenv("SELVANE_PG_CLUSTER");
    if (!cluster || !*cluster)
        return false;
    // The cluster name comes from the test script's own environment.
    const std::string cmd = std::string("pg_ctlcluster ") + cluster + " " + action + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Starts the cluster again whatever happens to the test, so later tests and
// the database's own clean-up find it running.
struct RestartAtExit {
    ~RestartAtExit() { cluster_ctl("start"); }
};

TEST(FeedRestart, ServerStoppedThenStartedRecoversWithoutLosingTheCache) {
    feed_test_app();
    auto logs = feed_log_capture();
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    if (!std::getenv("SELVANE_PG_CLUSTER"))
        GTEST_SKIP() << "SELVANE_PG_CLUSTER not set: run the tests through scripts/with-pg.sh";
    db.exec("INSERT INTO tsdata (time_stamp, tag_id, value, value_quality) "
            "SELECT now() - make_interval(secs => s), 1, s, 192 FROM generate_series(0, 120) s");
    reset_shared_records();
    logs->clear();
    set_row_tags({1});
    table_data_global.timeInfo.running_mode = 1;
    table_data_global.timeInfo.duration_sec = 60;
    table_data_global.timeInfo.fresh_rate = 1;
    TSDBConn::tsdb_cfg = db.settings(true);

    DispDataTimer feed;
    int published = 0;
    QObject::connect(&feed, &DispDataTimer::graph_data_ready_signal, [&] { ++published; });
    feed.set_runtime_mode();
    ASSERT_TRUE(run_until([&] { return published >= 2; }, 10000));
    const std::vector<qint64> good_times = graph_data_global.time_array;
    const std::vector<float> good_values = graph_data_global.get_data(1);

    {
        RestartAtExit guard;
        ASSERT_TRUE(cluster_ctl("stop -m fast"));
        const int published_at_stop = published;
        ASSERT_TRUE(run_until(
            [&] {
                return logs->count(spdlog::level::warn, "DispDataTimer connection lost, trying to reconnect...") >= 2;
            },
            15000));
        EXPECT_GE(logs->count(spdlog::level::warn, "Data error detected: "), 1);
        EXPECT_GE(logs->find("Attempting to reconnect to database..."), 0);
        EXPECT_EQ(published, published_at_stop) << "nothing is published while the server is down";
        EXPECT_EQ(graph_data_global.time_array, good_times) << "failed reads leave the cache alone";
        EXPECT_EQ(logs->count(spdlog::level::err, "Refresh failed"), 0);
        ASSERT_TRUE(cluster_ctl("start"));
    }

    const int published_at_start = published;
    ASSERT_TRUE(run_until([&] { return published > published_at_start; }, 20000));
    feed.set_history_mode();
    settle(feed);
    ASSERT_TRUE(feed.tsdb_conn);
    EXPECT_FALSE(feed.tsdb_conn->closed());

    // Seconds that were good before the outage and are still in the window
    // keep their values.
    const auto &times = graph_data_global.time_array;
    const std::vector<float> values = graph_data_global.get_data(1);
    ASSERT_FALSE(times.empty());
    EXPECT_GT(times.back(), good_times.back());
    int compared = 0;
    for (std::size_t i = 0; i + 5 < good_times.size(); ++i) {
        const auto it = std::lower_bound(times.begin(), times.end(), good_times[i]);
        if (it == times.end() || *it != good_times[i])
            continue;
        const auto j = static_cast<std::size_t>(it - times.begin());
        if (std::isnan(good_values[i]))
            EXPECT_TRUE(std::isnan(values[j]));
        else
            EXPECT_EQ(values[j], good_values[i]) << "second " << good_times[i];
        ++compared;
    }
    EXPECT_GT(compared, 0);
    feed.cleanup();
    TSDBConn::tsdb_cfg.reset();
}

} // namespace
