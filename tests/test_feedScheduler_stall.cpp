// The live feed through a proxy that stalls the server for 30 s: the GUI
// thread keeps running its events on time, reads give up on the silent
// server, and the cache catches up by itself once the server answers again.
#include "stallproxy.h"
#include "test_feedScheduler_support.h"
#include "testdb.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

namespace {

// Fresh shared records for a live window of `duration_sec` over tag 1, with
// the feed's connection settings pointing at `proxy`.
void live_tag_one_through(const StallProxy &proxy, histlink::ConnSettings settings, int duration_sec) {
    reset_shared_records();
    set_row_tags({1});
    TimeInfo &ti = table_data_global.timeInfo;
    ti.running_mode = 1;
    ti.duration_sec = duration_sec;
    ti.fresh_rate = 1;
    TSDBConn::tsdb_cfg = proxy.routed(std::move(settings));
}

// Ten minutes of tag 1 up to the server's second now, written straight to the server.
void ten_minutes_of_tag_one(const histlink::ConnPtr &conn) {
    conn->exec("INSERT INTO tsdata (time_stamp, tag_id, value, value_quality) "
               "SELECT to_timestamp(s), 1, 1, 192 FROM generate_series($1::bigint - 600, $1::bigint) s",
               {std::to_string(server_second(conn))});
}

// Opens the feed and runs it live, counting its publications in `published`;
// true once it has published twice.
bool go_live(DispDataTimer &feed, int &published) {
    if (!wait_opened(feed))
        return false;
    QObject::connect(&feed, &DispDataTimer::graph_data_ready_signal, [&published] { ++published; });
    feed.set_runtime_mode();
    return run_until([&] { return published >= 2; }, 30000);
}

TEST(FeedStall, GuiThreadNeverWaitsAndTheCacheCatchesUpAfterTheStall) {
    feed_test_app();
    auto logs = feed_log_capture();
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    const histlink::ConnSettings direct = db.settings(true);
    StallProxy proxy(direct.host, direct.port);
    ASSERT_TRUE(proxy.ok());

    // Half an hour of history, then a writer that adds each second as it
    // ends (value = the second), straight to the server, past the proxy.
    // The history ends where the writer starts, so that no second is left out.
    const histlink::ConnPtr writer_conn = db.connect();
    ASSERT_TRUE(writer_conn);
    qint64 written_to = server_second(writer_conn);
    writer_conn->exec(
        "INSERT INTO tsdata (time_stamp, tag_id, value, value_quality) "
        "SELECT to_timestamp(s), 1, s % 100000, 192 FROM generate_series($1::bigint - 1900, $1::bigint - 1) s",
        {std::to_string(written_to)});
    PeriodicTask writer(std::chrono::milliseconds(200), [&] {
        for (const qint64 now = server_second(writer_conn); written_to < now; ++written_to)
            writer_conn->exec("INSERT INTO tsdata VALUES (to_timestamp($1), 1, $1::bigint % 100000, 192)",
                              {std::to_string(written_to)});
    });

    logs->clear();
    live_tag_one_through(proxy, direct, 1800);
    // A reply timeout well inside the stall, so that the stall also runs the
    // dropped read, the liveness check and the reconnection.
    DispDataTimer feed(postgres_feed_database(std::chrono::seconds(3)));
    const histlink::ConnPtr monitor = db.connect();
    ASSERT_TRUE(wait_opened(feed));
    int published = 0;
    QObject::connect(&feed, &DispDataTimer::graph_data_ready_signal, [&] { ++published; });
    feed.set_runtime_mode();
    ASSERT_TRUE(run_until([&] { return published >= 3; }, 30000));

    EventLoopWatch waits;
    GapWatch gaps;
    gaps.start();
    proxy.pause();
    const int published_at_stall = published;
    // Long enough for the dropped read and the liveness check to give up in
    // turn (each its reply limit, then the still-running question's), and
    // for the reconnection to start.
    run_events_for(3 * (3000 + std::chrono::milliseconds(histlink::kQuestionLimit).count()));
    const qint64 stall_gap = gaps.max_gap_ms();
    const qint64 resumed_at = off_event_loop([&] { return server_second(monitor); });
    proxy.resume();

    EXPECT_EQ(waits.waits(), 0u) << waits.text();
    EXPECT_LT(stall_gap, kGrossFreezeMs) << "the GUI thread froze during the stall";
    EXPECT_LE(published - published_at_stall, 1) << "at most a refresh already on its way";
    EXPECT_GE(logs->count(spdlog::level::warn, "Data error detected: "), 1);
    EXPECT_GE(logs->find("Attempting to reconnect to database..."), 0);

    // Caught up: the newest cached second has passed the resume and every
    // second written meanwhile holds its value.
    const bool caught_up = run_until(
        [&] {
            const auto &t = graph_data_global.time_array;
            return !t.empty() && t.back() >= resumed_at + 1;
        },
        30000);
    const qint64 total_gap = gaps.max_gap_ms();
    feed.set_history_mode();
    settle(feed);
    ASSERT_TRUE(caught_up) << "the cache ends at " << graph_data_global.time_array.back() << ", resumed at "
                           << resumed_at;
    EXPECT_LT(total_gap, kGrossFreezeMs) << "the GUI thread froze after the stall";
    EXPECT_GE(logs->find("Reconnected to database successfully."), 0);
    const auto &times = graph_data_global.time_array;
    const std::vector<float> values = graph_data_global.get_data(1);
    int checked = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (times[i] < resumed_at - 40 || times[i] > resumed_at - 5)
            continue;
        EXPECT_EQ(values[i], static_cast<float>(times[i] % 100000)) << "second " << times[i];
        ++checked;
    }
    EXPECT_GE(checked, 30);
    feed.cleanup();
    TSDBConn::tsdb_cfg.reset();
}

// Ten minutes of tag 1 in a fresh test database, written straight to the server.
class FeedStallOnTenMinutes : public ::testing::Test {
protected:
    void SetUp() override {
        feed_test_app();
        logs = feed_log_capture();
        SELVANE_REQUIRE_DB(db);
        direct = db.settings(true);
        writer_conn = db.connect();
        ASSERT_TRUE(writer_conn);
        ten_minutes_of_tag_one(writer_conn);
    }

    decltype(feed_log_capture()) logs;
    TestDb db;
    histlink::ConnSettings direct;
    histlink::ConnPtr writer_conn;
};

// Closing the window while the server stalls: whatever the feed is waiting
// for (a read, or the reconnection after a read gave up), cleanup ends it
// instead of waiting out its time limit.
TEST_F(FeedStallOnTenMinutes, CleanupDuringAStallReturnsAtOnce) {

    struct Case {
        const char *held;
        std::chrono::milliseconds reply_timeout;
        const char *wait_for_log; // the stall has reached the wait named by `held`
    };
    for (const Case &c : {Case{"a read", std::chrono::seconds(30), nullptr},
                          Case{"a reconnection", std::chrono::seconds(1), "Attempting to reconnect to database..."}}) {
        SCOPED_TRACE(c.held);
        StallProxy proxy(direct.host, direct.port);
        ASSERT_TRUE(proxy.ok());
        logs->clear();
        live_tag_one_through(proxy, direct, 300);
        DispDataTimer feed(postgres_feed_database(c.reply_timeout));
        int published = 0;
        ASSERT_TRUE(go_live(feed, published));

        proxy.pause();
        if (c.wait_for_log) {
            ASSERT_TRUE(run_until([&] { return logs->find(c.wait_for_log) >= 0; }, 90000));
        }
        // The next tick's read, or the reconnection, is under way.
        EXPECT_TRUE(run_until([&] { return feed.queries_in_flight() >= 1; }, 30000));
        EventLoopWatch waits;
        QElapsedTimer clock;
        clock.start();
        feed.cleanup();
        const qint64 took = clock.elapsed();
        proxy.resume();
        EXPECT_EQ(waits.waits(), 0u) << waits.text();
        EXPECT_LT(took, kGrossFreezeMs) << "cleanup waited for the stalled server";
        EXPECT_TRUE(feed.closed());
        if (!c.wait_for_log) {
            // Closing ended the read's wait: nothing failed.
            settle(feed);
            EXPECT_EQ(logs->count(spdlog::level::err, ""), 0) << "an error line for a read that closing ended";
            EXPECT_EQ(logs->count(spdlog::level::warn, "Data error detected"), 0);
        }
    }
    TSDBConn::tsdb_cfg.reset();
}

// A server that holds the live read: past the bound the feed shows the
// connection as lost while the read goes on, and its answer, when the server
// lets it through, gives Connected back without a reconnection.
TEST_F(FeedStallOnTenMinutes, AHeldLiveReadShowsAsLostUntilItsAnswerComes) {
    StallProxy proxy(direct.host, direct.port);
    ASSERT_TRUE(proxy.ok());
    logs->clear();
    live_tag_one_through(proxy, direct, 300);
    // The program's reply timeout: the held read waits on and never gives up here.
    DispDataTimer feed(postgres_feed_database());
    feed.overdue_floor = std::chrono::milliseconds(0); // three refresh periods: 3 s
    QElapsedTimer since_answer;
    since_answer.start();
    QObject::connect(&feed, &DispDataTimer::graph_data_ready_signal, [&] { since_answer.restart(); });
    int published = 0;
    ASSERT_TRUE(go_live(feed, published));
    std::vector<DispDataTimer::LinkState> states;
    QObject::connect(&feed, &DispDataTimer::link_state_changed, [&] { states.push_back(feed.link_state()); });

    proxy.hold_after_login();
    ASSERT_TRUE(run_until([&] { return feed.link_state() == DispDataTimer::LinkState::Lost; }, 30000));
    const qint64 quiet = since_answer.elapsed();
    const qint64 bound = feed.answer_overdue_after().count();
    EXPECT_GE(quiet, bound);
    EXPECT_LT(quiet, bound + 1000 + kGrossFreezeMs) << "later than the bound and one refresh period";
    EXPECT_TRUE(feed.answer_overdue());
    EXPECT_EQ(feed.queries_in_flight(), 1) << "the read goes on";

    const int published_at_loss = published;
    proxy.resume();
    ASSERT_TRUE(run_until([&] { return feed.link_state() == DispDataTimer::LinkState::Connected; }, 30000));
    EXPECT_TRUE(run_until([&] { return published > published_at_loss; }, 30000));
    EXPECT_EQ(states, (std::vector<DispDataTimer::LinkState>{DispDataTimer::LinkState::Lost,
                                                             DispDataTimer::LinkState::Connected}));
    EXPECT_EQ(logs->count(spdlog::level::warn, "Data error detected"), 0) << "the held read was answered";
    EXPECT_EQ(logs->find("Attempting to reconnect"), -1);
    feed.cleanup();
    TSDBConn::tsdb_cfg.reset();
}

// A server that takes every login and then holds every statement, also the
// questions whether it still works: the read gives up after its few
// unanswered questions, the feed reads that as a lost connection, and once the
// server answers again it reconnects and publishes as after any loss.
TEST_F(FeedStallOnTenMinutes, AServerHoldingEveryStatementIsALostConnection) {
    StallProxy proxy(direct.host, direct.port);
    ASSERT_TRUE(proxy.ok());
    logs->clear();
    live_tag_one_through(proxy, direct, 300);
    DispDataTimer feed(postgres_feed_database(std::chrono::milliseconds(500)));
    int published = 0;
    ASSERT_TRUE(go_live(feed, published));

    proxy.hold_after_login();
    // Backstops only: the read ends after three reply timeouts and three
    // question limits, a few seconds here.
    ASSERT_TRUE(
        run_until([&] { return logs->find("Data error detected: no answer from the server for") >= 0; }, 60000));
    ASSERT_TRUE(run_until([&] { return feed.link_state() == DispDataTimer::LinkState::Lost; }, 60000));
    const int published_at_loss = published;
    proxy.resume();
    EXPECT_TRUE(run_until([&] { return logs->find("Reconnected to database successfully.") >= 0; }, 60000));
    EXPECT_TRUE(run_until([&] { return published > published_at_loss; }, 60000));
    EXPECT_EQ(feed.link_state(), DispDataTimer::LinkState::Connected);
    feed.cleanup();
    TSDBConn::tsdb_cfg.reset();
}

// Paused, the user picks "2h" while the server takes logins and then holds
// every statement: the read gives up and the view has no connection; the
// reconnection that the hold makes time out says so in the log. Once the
// server answers again the window comes back by itself, with no request of
// the user, and the connection with it.
TEST_F(FeedStallOnTenMinutes, APausedHistoryWindowComesBackByItselfAfterTheServerAnswersAgain) {
    StallProxy proxy(direct.host, direct.port);
    ASSERT_TRUE(proxy.ok());
    logs->clear();
    live_tag_one_through(proxy, direct, 1800);
    // The held read and reconnection give up within seconds.
    TSDBConn::tsdb_cfg->question_limit = std::chrono::seconds(1);
    DispDataTimer feed(postgres_feed_database(std::chrono::milliseconds(500)));
    int published = 0;
    ASSERT_TRUE(go_live(feed, published));

    TimeInfo &ti = table_data_global.timeInfo;
    ti.running_mode = 2; // the pause button
    feed.set_history_mode();
    const qint64 paused_at = ti.endtime.value_or(0);
    const int published_at_pause = published;
    proxy.hold_after_login();
    ti.duration_sec = 7200; // "2h"
    ti.fresh_rate = 5;
    feed.read_history_data();
    ASSERT_TRUE(run_until([&] { return logs->find("Data error detected: ") >= 0; }, 60000));
    ASSERT_TRUE(run_until([&] { return feed.link_state() == DispDataTimer::LinkState::Lost; }, 60000));
    ASSERT_TRUE(run_until([&] { return logs->count(spdlog::level::err, "Reconnection failed: ") >= 1; }, 90000))
        << "a reconnection that timed out left no line";
    EXPECT_EQ(published, published_at_pause);

    proxy.resume();
    ASSERT_TRUE(run_until([&] { return published > published_at_pause; }, 60000)) << "the window never came back";
    EXPECT_EQ(feed.link_state(), DispDataTimer::LinkState::Connected);
    const auto &times = graph_data_global.time_array;
    ASSERT_FALSE(times.empty());
    EXPECT_EQ(times.front(), paused_at - 7200);
    EXPECT_EQ(times.back(), paused_at);
    EXPECT_TRUE(std::isnan(table_data_global.tableData[0].Current)) << "a paused window has no current value";
    feed.cleanup();
    TSDBConn::tsdb_cfg.reset();
}

// The live view loses its connection to a server that holds every
// statement, and the view is paused while the tick's reopening waits on that
// server. Once the server answers, the opening's follow-up reads the paused
// window, whose last live read failed: the view stays where the pause left it,
// and no read of the live window is made.
TEST_F(FeedStallOnTenMinutes, AReopeningThatAnswersAfterThePauseKeepsThePausedWindow) {
    StallProxy proxy(direct.host, direct.port);
    ASSERT_TRUE(proxy.ok());

    // Notes the end of every window the feed reads.
    class ReadEnds : public ForwardingFeedDatabase {
    public:
        ReadEnds() : ForwardingFeedDatabase(postgres_feed_database(std::chrono::milliseconds(500))) {}
        AlignedSeries read_raw(const histlink::ConnPtr &c, const std::vector<int> &ids,
                               const histlink::AwareTime &start, const histlink::AwareTime &end) override {
            {
                std::lock_guard<std::mutex> lock(m_);
                ends_.push_back(end.floor_seconds());
            }
            return real_->read_raw(c, ids, start, end);
        }
        std::vector<qint64> ends() {
            std::lock_guard<std::mutex> lock(m_);
            return ends_;
        }

    private:
        std::mutex m_;
        std::vector<qint64> ends_;
    };
    auto feed_db = std::make_shared<ReadEnds>();

    logs->clear();
    live_tag_one_through(proxy, direct, 300);
    TSDBConn::tsdb_cfg->question_limit = std::chrono::seconds(1);
    DispDataTimer feed(feed_db);
    int published = 0;
    ASSERT_TRUE(go_live(feed, published));

    // The live read gives up, the liveness check's replacement too, and the
    // next tick reopens: that opening now waits on the held server.
    proxy.hold_after_login();
    ASSERT_TRUE(
        run_until([&] { return logs->find("DispDataTimer connection lost, trying to reconnect...") >= 0; }, 90000));
    ASSERT_EQ(feed.queries_in_flight(), 1);
    TimeInfo &ti = table_data_global.timeInfo;
    ti.running_mode = 2; // the pause button
    feed.set_history_mode();
    const qint64 paused_at = ti.endtime.value_or(0);
    const std::size_t reads_at_pause = feed_db->ends().size();
    const int published_at_pause = published;
    proxy.resume();

    ASSERT_TRUE(run_until([&] { return published > published_at_pause; }, 30000)) << "the paused window was not read";
    settle(feed);
    EXPECT_EQ(feed.link_state(), DispDataTimer::LinkState::Connected);
    const auto ends = feed_db->ends();
    ASSERT_GT(ends.size(), reads_at_pause);
    for (std::size_t i = reads_at_pause; i < ends.size(); ++i)
        EXPECT_EQ(ends[i], paused_at) << "read " << i << " left the paused window";
    const auto &times = graph_data_global.time_array;
    ASSERT_FALSE(times.empty());
    EXPECT_EQ(times.back(), paused_at);
    EXPECT_EQ(times.front(), paused_at - 300);
    EXPECT_TRUE(std::isnan(table_data_global.tableData[0].Current)) << "a paused window has no current value";
    feed.cleanup();
    TSDBConn::tsdb_cfg.reset();
}

// The first opening meets a server that takes the login and then holds the
// first statement: within the bound, long before the opening gives up, the
// feed shows no connection; the server's answer gives it back.
TEST_F(FeedStallOnTenMinutes, AHangingOpeningShowsAsLostWithinTheBound) {
    StallProxy proxy(direct.host, direct.port);
    ASSERT_TRUE(proxy.ok());
    logs->clear();
    live_tag_one_through(proxy, direct, 300);
    proxy.hold_after_login();
    QElapsedTimer clock;
    clock.start();
    DispDataTimer feed(postgres_feed_database()); // the program's reply timeout: the opening waits 30 s and more
    ASSERT_TRUE(run_until([&] { return feed.link_state() != DispDataTimer::LinkState::Connecting; }, 30000));
    const qint64 lost_after = clock.elapsed();
    EXPECT_EQ(feed.link_state(), DispDataTimer::LinkState::Lost);
    EXPECT_GE(lost_after, DispDataTimer::kOverdueFloor.count() - 100);
    EXPECT_LT(lost_after, DispDataTimer::kOverdueFloor.count() + kGrossFreezeMs);
    EXPECT_EQ(feed.queries_in_flight(), 1) << "the opening goes on";

    proxy.resume();
    ASSERT_TRUE(run_until([&] { return feed.link_state() == DispDataTimer::LinkState::Connected; }, 30000));
    EXPECT_TRUE(feed.tsdb_conn);
    feed.cleanup();
    TSDBConn::tsdb_cfg.reset();
}

// A history read fails on a working connection (the server refused the
// statement) and the network then drops every byte of that connection: the
// liveness check hangs, and within the bound the feed shows no connection.
// The check gives up, a new connection is opened, and the window is read
// again by itself.
TEST_F(FeedStallOnTenMinutes, AHangingLivenessCheckShowsAsLostWithinTheBound) {
    StallProxy proxy(direct.host, direct.port);
    ASSERT_TRUE(proxy.ok());

    // The one read that fails, and the network that fails under the check.
    class RefusedOnceThenFrozen : public ForwardingFeedDatabase {
    public:
        explicit RefusedOnceThenFrozen(StallProxy &proxy)
            : ForwardingFeedDatabase(postgres_feed_database(std::chrono::seconds(8))), proxy_(proxy) {}
        AlignedSeries read_raw(const histlink::ConnPtr &c, const std::vector<int> &ids,
                               const histlink::AwareTime &start, const histlink::AwareTime &end) override {
            if (refuse_.exchange(false)) {
                c->exec("SELECT 1 / 0"); // a statement error: the connection stays
            }
            return real_->read_raw(c, ids, start, end);
        }
        bool ping(const histlink::ConnPtr &c) override {
            if (!frozen_.exchange(true))
                proxy_.freeze_sessions();
            return real_->ping(c);
        }
        std::atomic<bool> refuse_{false};

    private:
        StallProxy &proxy_;
        std::atomic<bool> frozen_{false};
    };
    auto feed_db = std::make_shared<RefusedOnceThenFrozen>(proxy);

    logs->clear();
    live_tag_one_through(proxy, direct, 300);
    TimeInfo &ti = table_data_global.timeInfo;
    ti.running_mode = 2;
    ti.endtime = server_second(writer_conn);
    DispDataTimer feed(feed_db);
    ASSERT_TRUE(wait_opened(feed));
    feed.overdue_floor = std::chrono::milliseconds(0); // three refresh periods: 3 s
    feed.history_retry_floor = std::chrono::milliseconds(0);
    int published = 0;
    QObject::connect(&feed, &DispDataTimer::graph_data_ready_signal, [&] { ++published; });
    std::vector<DispDataTimer::LinkState> states;
    QObject::connect(&feed, &DispDataTimer::link_state_changed, [&] { states.push_back(feed.link_state()); });

    feed_db->refuse_ = true;
    feed.read_history_data();
    ASSERT_TRUE(run_until([&] { return logs->find("Data error detected: ") >= 0; }, 30000));
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(run_until([&] { return feed.link_state() == DispDataTimer::LinkState::Lost; }, 30000));
    EXPECT_LT(clock.elapsed(), 3000 + kGrossFreezeMs);
    EXPECT_EQ(feed.queries_in_flight(), 1) << "the check goes on";
    EXPECT_EQ(logs->find("Reconnected"), -1);

    ASSERT_TRUE(run_until([&] { return published > 0; }, 60000)) << "the window never came back";
    EXPECT_EQ(feed.link_state(), DispDataTimer::LinkState::Connected);
    EXPECT_GE(logs->find("Reconnected to database successfully."), 0);
    EXPECT_EQ(states, (std::vector<DispDataTimer::LinkState>{DispDataTimer::LinkState::Lost,
                                                             DispDataTimer::LinkState::Connected}));
    feed.cleanup();
    proxy.resume();
    TSDBConn::tsdb_cfg.reset();
}

} // namespace
