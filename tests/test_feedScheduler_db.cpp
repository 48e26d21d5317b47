// The display feed against the throw-away PostgreSQL cluster: live refresh
// while samples arrive, a history window, minute data without autocommit and
// recovery from a killed connection.
#include "test_feedScheduler_support.h"
#include "testdb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace {

// 2025-12-18 00:00:00 UTC.
constexpr qint64 T0 = 1766016000;

// The real database with the read windows written down, so a test can see
// which strategy the feed chose.
class RecordingDb : public ForwardingFeedDatabase {
public:
    // Every call still reaches the real PostgreSQL implementation through real_; this class adds
    // only the bookkeeping.
    RecordingDb() : ForwardingFeedDatabase(postgres_feed_database()) {}
    // Returns a copy made under the lock, so a test can walk it while further reads append to the
    // original.
    std::vector<std::pair<qint64, qint64>> reads() {
        std::lock_guard<std::mutex> l(m_);
        return reads_;
    }
    // The window is noted before the call is forwarded, so a read that throws is recorded too.
    AlignedSeries read_raw(const histlink::ConnPtr &c, const std::vector<int> &ids, const histlink::AwareTime &start,
                           const histlink::AwareTime &end) override {
        note(start, end);
        return real_->read_raw(c, ids, start, end);
    }
    // Table and column are not recorded: in the list an aggregated read looks the same as a raw
    // one.
    AlignedSeries read_aggregated(const histlink::ConnPtr &c, const std::string &table, const std::string &column,
                                  const std::vector<int> &ids, const histlink::AwareTime &start,
                                  const histlink::AwareTime &end) override {
        note(start, end);
        return real_->read_aggregated(c, table, column, ids, start, end);
    }

private:
    // Bounds are cut to whole seconds, so tests can compare them exactly with integer times.
    void note(const histlink::AwareTime &start, const histlink::AwareTime &end) {
        std::lock_guard<std::mutex> l(m_);
        reads_.emplace_back(start.floor_seconds(), end.floor_seconds());
    }
    std::mutex m_;
    // Start and end of each read in call order; the live test compares each entry with the one
    // before it.
    std::vector<std::pair<qint64, qint64>> reads_;
};

// The feed works on process-wide records and settings, so each test starts from reset records and
// an empty log, and clears the connection settings at the end.
class FeedDb : public ::testing::Test {
protected:
    void SetUp() override {
        feed_test_app();
        logs = feed_log_capture();
        logs->clear();
        reset_shared_records();
    }
    // The feed is cleaned up and destroyed first. Objects handed to deleteLater() are then deleted
    // explicitly, because no event loop runs between tests to do it.
    void TearDown() override {
        if (feed)
            feed->cleanup();
        feed.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        TSDBConn::tsdb_cfg.reset();
    }
    // The settings must be in place before the feed is constructed, since the wait for its
    // connection follows at once. The check is an EXPECT because ASSERT macros need a function
    // returning void.
    DispDataTimer &make_feed(const TestDb &db, bool autocommit) {
        TSDBConn::tsdb_cfg = db.settings(autocommit);
        feed = std::make_unique<DispDataTimer>(recorder);
        EXPECT_TRUE(wait_opened(*feed));
        // The lambda writes to the fixture, which is sound because TearDown destroys the feed
        // while the fixture still exists.
        QObject::connect(feed.get(), &DispDataTimer::graph_data_ready_signal, [this] { ++published; });
        return *feed;
    }

    std::shared_ptr<CaptureSink> logs;
    std::shared_ptr<RecordingDb> recorder = std::make_shared<RecordingDb>();
    std::unique_ptr<DispDataTimer> feed;
    int published = 0;
};

TEST_F(FeedDb, LiveFollowsAWriterWithRightExtensions) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    // A minute of history, then a writer adds one sample a second.
    db.exec("INSERT INTO tsdata (time_stamp, tag_id, value, value_quality) "
            "SELECT now() - make_interval(secs => s), 1, -s, 192 FROM generate_series(1, 60) s");
    // Until the join below, no ASSERT may be added: it would return from the test with the thread
    // still joinable, and destroying such a thread ends the process. The cap of 99 samples bounds
    // the loop even if stop is never set.
    std::atomic<bool> stop{false};
    std::atomic<int> last_written{0};
    std::thread writer([&] {
        auto c = db.connect();
        for (int v = 1; !stop && v < 100; ++v) {
            c->exec("INSERT INTO tsdata (time_stamp, tag_id, value, value_quality) VALUES (now(), 1, $1, 192)",
                    {std::to_string(v)});
            // Set only after the insert has returned, so it never names a value that was not sent.
            last_written = v;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });

    set_row_tags({1});
    table_data_global.timeInfo.running_mode = 1;
    table_data_global.timeInfo.duration_sec = 600;
    table_data_global.timeInfo.fresh_rate = 1;
    DispDataTimer &f = make_feed(db, true);
    std::vector<double> currents;
    QObject::connect(&f, &DispDataTimer::current_data_ready_signal,
                     [&] { currents.push_back(table_data_global.tableData[0].Current); });
    f.set_runtime_mode();
    // The result is not checked here; the count of publications asserted after the join covers a
    // timeout.
    run_until([&] { return published >= 5; }, 15000);
    stop = true;
    writer.join();
    f.set_history_mode();
    settle(f);
    // One more live read after the writer stopped sees its last sample.
    f.set_runtime_mode();
    // Stopping the timer straight away keeps further ticks from adding reads, and settle() then
    // lets the one already requested finish.
    f.timer->stop();
    settle(f);

    // Five from the wait above and at least one from the final read.
    ASSERT_GE(published, 6);
    const auto reads = recorder->reads();
    ASSERT_GE(reads.size(), 3u);
    EXPECT_EQ(reads[0].second - reads[0].first, 600) << "the first read loads the whole window";
    // Each later refresh whose end moved reads only the settle horizon: from
    // 300 s before the newest cached second (the previous read's end) to the
    // new end. One whose end has not moved since the previous refresh reads
    // the whole window again.
    int extensions = 0;
    // For example, if the previous read ended at second 1000 and this one ends at 1001, it must
    // start at 700. If it ends at 1000 again, it must start at 400.
    for (std::size_t i = 1; i < reads.size(); ++i) {
        SCOPED_TRACE("refresh " + std::to_string(i));
        const qint64 previous_end = reads[i - 1].second;
        if (reads[i].second > previous_end) {
            EXPECT_EQ(reads[i].first, previous_end - 300);
            ++extensions;
        } else {
            EXPECT_EQ(reads[i].second, previous_end);
            EXPECT_EQ(reads[i].second - reads[i].first, 600);
        }
    }
    // Without this the loop would also pass if every refresh had reloaded the whole window.
    EXPECT_GE(extensions, 3);

    const auto &times = graph_data_global.time_array;
    // Both ends of the window are included, so 600 s give 601 seconds.
    ASSERT_EQ(times.size(), 601u);
    for (std::size_t i = 1; i < times.size(); ++i)
        ASSERT_EQ(times[i], times[i - 1] + 1);
    EXPECT_EQ(table_data_global.tableData[0].Current, last_written.load());
    EXPECT_EQ(table_data_global.timeInfo.currenttime, static_cast<double>(times.back()));
    EXPECT_EQ(table_data_global.timeInfo.endtime, times.back());
    // Allows for the time that passes between the last read and this query of the server clock.
    EXPECT_LE(std::abs(times.back() - server_second(db.connect())), 2);
    // The current value followed the writer: it grew while live.
    ASSERT_GE(currents.size(), 3u);
    EXPECT_GE(currents.back(), currents[1]);
    // The history holds only -1 to -60, so a positive value can only come from the writer.
    EXPECT_GT(currents.back(), 0.0);
    EXPECT_EQ(logs->count(spdlog::level::warn, "Failed to get server time"), 0);
}

TEST_F(FeedDb, HistoryWindowAndItsLeftExtension) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    // Tag 1 every second of T0..T0+100 (value = second), tag 2 only at T0+40,
    // and a bad-quality sample of tag 2 that must not show.
    db.exec("INSERT INTO tsdata (time_stamp, tag_id, value, value_quality) "
            "SELECT to_timestamp(" +
            std::to_string(T0) +
            " + s), 1, s, 192 FROM generate_series(0, 100) s;"
            "INSERT INTO tsdata VALUES (to_timestamp(" +
            std::to_string(T0 + 40) + "), 2, 7.5, NULL), (to_timestamp(" + std::to_string(T0 + 45) + "), 2, 99, 0);");
    // Tag 2 is put in row 0 on purpose: the address map checked below still gives column 0 to tag
    // 1, so row order and column order differ.
    set_row_tags({2, 1});
    table_data_global.timeInfo.running_mode = 2;
    table_data_global.timeInfo.endtime = T0 + 50;
    table_data_global.timeInfo.duration_sec = 20;
    DispDataTimer &f = make_feed(db, false);
    f.read_history_data();
    settle(f);

    const auto &g = graph_data_global;
    ASSERT_EQ(g.time_array.size(), 21u);
    EXPECT_EQ(g.time_array.front(), T0 + 30);
    EXPECT_EQ(g.address, (std::map<int, int>{{1, 0}, {2, 1}}));
    EXPECT_EQ(g.get_data(1)[0], 30.0f);
    // Index 10 is T0+40. That sample has a NULL quality and still shows, unlike the one with
    // quality 0 at index 15.
    EXPECT_EQ(g.get_data(2)[10], 7.5f);
    EXPECT_TRUE(std::isnan(g.get_data(2)[15])) << "bad quality";
    EXPECT_TRUE(std::isnan(table_data_global.tableData[0].Current));
    EXPECT_EQ(table_data_global.timeInfo.endtime, T0 + 50);
    EXPECT_FALSE(f.tsdb_conn->in_transaction());

    // Five seconds earlier: only the missing head is read.
    table_data_global.timeInfo.endtime = T0 + 45;
    f.read_history_data();
    settle(f);
    const auto reads = recorder->reads();
    ASSERT_EQ(reads.size(), 2u);
    // The read ends at T0+30, the first second already cached, so the two ranges meet without a
    // gap.
    EXPECT_EQ(reads[1], (std::pair<qint64, qint64>{T0 + 25, T0 + 30}));
    ASSERT_EQ(g.time_array.size(), 21u);
    EXPECT_EQ(g.time_array.front(), T0 + 25);
    EXPECT_EQ(g.time_array.back(), T0 + 45);
    // Index 0 is now T0+25 and index 20 is T0+45; the run of values shows that the new head and
    // the kept part join in order.
    const auto tag1 = g.get_data(1);
    for (std::size_t i = 0; i < tag1.size(); ++i)
        EXPECT_EQ(tag1[i], static_cast<float>(25 + i));
    EXPECT_EQ(published, 2);
}

TEST_F(FeedDb, MinuteModeWithoutAutocommitKeepsTheClockMoving) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    db.exec("INSERT INTO tsdata (time_stamp, tag_id, value, value_quality) "
            "SELECT now() - make_interval(secs => s), 3, 1, 192 FROM generate_series(0, 7200, 30) s;"
            "SELECT refresh_aggregates(now() - interval '3 hours', now());");
    set_row_tags({3});
    table_data_global.timeInfo.running_mode = 1;
    // Not a multiple of 60 (720 minutes and 11 s), so the check that the window ends on a full
    // minute means something.
    table_data_global.timeInfo.duration_sec = 43211;
    table_data_global.timeInfo.fresh_rate = 20;
    DispDataTimer &f = make_feed(db, false);
    f.set_runtime_mode();
    settle(f);
    ASSERT_EQ(published, 1);
    EXPECT_EQ(graph_data_global.sample_unit, QStringLiteral("min"));
    EXPECT_EQ(graph_data_global.time_array.back() % 60, 0);
    EXPECT_EQ(table_data_global.tableData[0].Current, 1.0);
    // In PostgreSQL now() stays at the start of the transaction, so one left open would freeze the
    // server time the feed sees.
    EXPECT_FALSE(f.tsdb_conn->in_transaction());

    // No read in between: the window follows the clock measured with the last read.
    const qint64 first = f._get_time_range().second;
    EXPECT_FALSE(f.tsdb_conn->in_transaction());
    qint64 second = first;
    // The predicate also stores the latest end in second; if it never moves, the difference
    // checked next is 0 and the test fails.
    eventually([&] { return (second = f._get_time_range().second) != first; });
    EXPECT_GE(second - first, 1);
    EXPECT_EQ(logs->count(spdlog::level::warn, "Failed to get server time"), 0);
}

TEST_F(FeedDb, KilledConnectionIsReplacedAndTheDisplayRecovers) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    db.exec("INSERT INTO tsdata (time_stamp, tag_id, value, value_quality) "
            "SELECT now() - make_interval(secs => s), 1, s, 192 FROM generate_series(0, 120) s");
    set_row_tags({1});
    table_data_global.timeInfo.running_mode = 1;
    table_data_global.timeInfo.duration_sec = 60;
    table_data_global.timeInfo.fresh_rate = 1;
    DispDataTimer &f = make_feed(db, true);
    f.set_runtime_mode();
    ASSERT_TRUE(run_until([&] { return published >= 1; }, 5000));
    const int old_pid = f.tsdb_conn->backend_pid();
    // A copy, not a reference, so later refreshes cannot change what the recovered cache is
    // compared with.
    const auto before = graph_data_global.time_array;

    auto admin = histlink::get_conn(TestDb::admin_settings());
    ASSERT_TRUE(admin);
    admin->exec("SELECT pg_terminate_backend($1)", {std::to_string(old_pid)});
    const int published_before = published;
    // Both conditions are needed: the log line alone does not prove that data was read and
    // published after the kill.
    ASSERT_TRUE(run_until(
        [&] { return logs->find("Reconnected to database successfully.") >= 0 && published > published_before; },
        15000));
    f.set_history_mode();
    settle(f);

    const int detected = logs->find("Data error detected: ");
    // Each search starts from the position of the previous hit, which ties the three messages to
    // one sequence: detected, attempted, done.
    const int attempt = logs->find("Attempting to reconnect to database...", detected);
    const int done = logs->find("Reconnected to database successfully.", attempt);
    EXPECT_GE(detected, 0);
    EXPECT_GT(attempt, detected);
    EXPECT_GT(done, attempt);
    ASSERT_TRUE(f.tsdb_conn);
    EXPECT_NE(f.tsdb_conn->backend_pid(), old_pid);
    EXPECT_EQ(f.data_error_count, 0) << "a read succeeded since the failure";
    const auto &after = graph_data_global.time_array;
    ASSERT_FALSE(after.empty());
    EXPECT_GE(after.back(), before.back());
    // No writer runs here, so the newest seconds have no sample, yet the current value must still
    // be a number.
    EXPECT_FALSE(std::isnan(table_data_global.tableData[0].Current));
}

} // namespace
