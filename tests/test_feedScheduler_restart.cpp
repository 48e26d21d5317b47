// The display feed while the database server is stopped and started again,
// and while its connection is ended under it, over and over. It stops the
// shared test cluster, so ctest runs it alone.
#include "test_feedScheduler_support.h"
#include "testdb.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>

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

// Five losses in a row, each of them recovered like the first: within two
// refresh periods of the server being back, with every second the database
// holds in the cache afterwards, and the connection state true meanwhile.
TEST(FeedRestart, EveryLossRecoversLikeTheFirst) {
    feed_test_app();
    auto logs = feed_log_capture();
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    if (!std::getenv("SELVANE_PG_CLUSTER"))
        GTEST_SKIP() << "SELVANE_PG_CLUSTER not set: run the tests through scripts/with-pg.sh";
    RestartAtExit guard;

    // A writer that adds each second as it ends (value = the second) and
    // opens a new connection when a restart ended its own.
    std::mutex writer_m;
    histlink::ConnPtr writer_conn = db.connect();
    ASSERT_TRUE(writer_conn);
    qint64 written_to = server_second(writer_conn);
    writer_conn->exec("INSERT INTO tsdata (time_stamp, tag_id, value, value_quality) "
                      "SELECT to_timestamp(s), 1, s % 100000, 192 FROM generate_series($1::bigint - 400, "
                      "$1::bigint - 1) s",
                      {std::to_string(written_to)});
    PeriodicTask writer(std::chrono::milliseconds(200), [&] {
        std::lock_guard<std::mutex> l(writer_m);
        try {
            if (!writer_conn || writer_conn->closed())
                writer_conn = db.connect();
            if (!writer_conn)
                return;
            for (const qint64 now = server_second(writer_conn); written_to < now; ++written_to)
                writer_conn->exec("INSERT INTO tsdata VALUES (to_timestamp($1), 1, $1::bigint % 100000, 192)",
                                  {std::to_string(written_to)});
        } catch (const histlink::Error &) {
            writer_conn = nullptr; // the server is down: the next round tries again
        }
    });
    auto writer_pid = [&] {
        std::lock_guard<std::mutex> l(writer_m);
        return writer_conn ? writer_conn->backend_pid() : 0;
    };

    reset_shared_records();
    logs->clear();
    set_row_tags({1});
    // The shortest period the program offers (5min), refreshed every second.
    const int period_ms = 1000;
    table_data_global.timeInfo.running_mode = 1;
    table_data_global.timeInfo.duration_sec = 300;
    table_data_global.timeInfo.fresh_rate = period_ms / 1000;
    TSDBConn::tsdb_cfg = db.settings(true);

    DispDataTimer feed;
    int lost_states = 0;
    int published_since_connected = 0;
    QObject::connect(&feed, &DispDataTimer::link_state_changed, [&] {
        lost_states += feed.link_state() == DispDataTimer::LinkState::Lost;
        published_since_connected = 0;
    });
    // The newest cached second after each publication.
    qint64 newest = 0;
    QObject::connect(&feed, &DispDataTimer::graph_data_ready_signal, [&] {
        ++published_since_connected;
        if (!graph_data_global.time_array.empty())
            newest = graph_data_global.time_array.back();
    });
    feed.set_runtime_mode();
    ASSERT_TRUE(run_until([&] { return newest > 0; }, 10000));

    enum class Loss { Terminated, Restarted };
    const Loss losses[] = {Loss::Terminated, Loss::Restarted, Loss::Terminated, Loss::Restarted, Loss::Terminated};
    int round = 0;
    for (const Loss loss : losses) {
        SCOPED_TRACE("loss " + std::to_string(++round));
        const int lost_before = lost_states;
        const int reconnected_before = logs->count(spdlog::level::info, "Reconnected to database successfully.");
        if (loss == Loss::Terminated) {
            auto admin = histlink::get_conn(TestDb::admin_settings());
            ASSERT_TRUE(admin);
            admin->exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1 AND pid <> $2",
                        {db.name(), std::to_string(writer_pid())});
        } else {
            ASSERT_TRUE(cluster_ctl("stop -m fast"));
            // Down for a few periods: every tick's opening fails meanwhile.
            ASSERT_TRUE(run_until([&] { return lost_states > lost_before; }, 5 * period_ms));
            run_until([] { return false; }, 3 * period_ms);
            EXPECT_EQ(feed.link_state(), DispDataTimer::LinkState::Lost) << "the server is down";
            ASSERT_TRUE(cluster_ctl("start"));
        }
        // The server is back from here on.
        QElapsedTimer back;
        back.start();
        auto monitor = db.connect();
        ASSERT_TRUE(monitor);
        const qint64 back_second = server_second(monitor);
        // Recovered: the loss was seen, a new connection opened, and a read on it published.
        const bool recovered = run_until(
            [&] {
                return lost_states > lost_before && feed.link_state() == DispDataTimer::LinkState::Connected &&
                       published_since_connected > 0;
            },
            10 * period_ms);
        const qint64 took_ms = back.elapsed();
        ASSERT_TRUE(recovered) << "lost " << lost_states - lost_before << " times, state "
                               << static_cast<int>(feed.link_state()) << ", published " << published_since_connected;
        EXPECT_LE(took_ms, 2 * period_ms) << "recovered " << took_ms << " ms after the server was back";
        EXPECT_GE(newest, back_second);
        EXPECT_EQ(logs->count(spdlog::level::info, "Reconnected to database successfully."), reconnected_before + 1);
        // Steady again before the next loss.
        ASSERT_TRUE(run_until([&] { return newest >= back_second + 3; }, 5 * period_ms));
    }
    EXPECT_EQ(logs->count(spdlog::level::err, "Refresh failed"), 0);

    // Every second of the window that the database holds is in the cache.
    feed.set_history_mode();
    settle(feed, 5000);
    feed.set_runtime_mode();
    feed.timer->stop();
    settle(feed, 5000);
    const auto &times = graph_data_global.time_array;
    ASSERT_GE(times.size(), 10u);
    const std::vector<float> cached = graph_data_global.get_data(1);
    const qint64 last = times.back() - 2; // the newest seconds may still be on their way
    const AlignedSeries truth = fetch_tsdata_aligned_arrays(
        db.connect(), {1}, ts_to_aware(static_cast<double>(times.front())), ts_to_aware(static_cast<double>(last)));
    ASSERT_FALSE(truth.times.empty());
    ASSERT_LE(truth.times.size(), times.size());
    int missing = 0;
    std::string first_missing;
    for (std::size_t r = 0; r < truth.times.size(); ++r) {
        ASSERT_EQ(times[r], truth.times[r]);
        const float want = truth.values.at(r, 0);
        const bool same = std::isnan(want) ? std::isnan(cached[r]) : cached[r] == want;
        if (!same && missing++ == 0)
            first_missing = "second " + std::to_string(times[r]) + ": cached " + std::to_string(cached[r]) +
                            ", stored " + std::to_string(want);
    }
    EXPECT_EQ(missing, 0) << "first: " << first_missing;
    feed.cleanup();
    TSDBConn::tsdb_cfg.reset();
}

} // namespace
