// The display feed driven through a scripted database: strategies, merges,
// publication, stale results, error counting, reconnection and shut-down.
#include "test_feedScheduler_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <thread>
#include <vector>

#include <poll.h>

namespace {

using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// A handle the feed passes around but never dereferences: every use goes
// through the database interface, which maps it back.
struct alignas(std::max_align_t) FakeConn {
    int id = 0;
    std::atomic<bool> alive{true};
    std::atomic<bool> closed{false};
};

class FakeDb : public FeedDatabase {
public:
    struct Read {
        int conn = 0;
        std::vector<int> ids;
        qint64 start = 0;
        qint64 end = 0;
        std::string table; // empty for raw samples
        std::string column;
    };

    // ---- script
    std::atomic<bool> open_ok{true};
    std::atomic<int> fail_reads{0}; // the next n reads throw "boom"
    std::atomic<bool> rollback_throws{false};
    std::atomic<bool> close_throws{false};
    std::atomic<int> extra_columns{0};
    std::atomic<bool> failing_read_drops{false}; // a failing read closes its connection, as a reply timeout does
    std::function<float(int, qint64)> value = [](int tag, qint64 t) { return static_cast<float>(tag * 100000 + t); };

    // The local clock stands at `t` and the server's clock with it (plus the
    // skew); without a value the server cannot be asked for its time.
    void set_server_time(std::optional<qint64> t) {
        if (t)
            local_us = *t * 1000000;
        server_up = t.has_value();
    }
    std::atomic<qint64> local_us{20000 * qint64{1000000}};
    std::atomic<qint64> skew_us{0};
    std::atomic<bool> server_up{false};
    void hold_reads() {
        std::lock_guard<std::mutex> l(m_);
        held_ = true;
    }
    void release_reads() {
        {
            std::lock_guard<std::mutex> l(m_);
            held_ = false;
        }
        cv_.notify_all();
    }
    // Openings and liveness checks wait until released, or until the feed
    // closes (they then fail, as the interrupter makes them).
    std::atomic<bool> open_throws{false}; // an opening that fails throws instead of giving none
    void hold_links() {
        std::lock_guard<std::mutex> l(m_);
        links_released_ = std::make_shared<histlink::Interrupter>();
    }
    void release_links() {
        std::lock_guard<std::mutex> l(m_);
        if (links_released_)
            links_released_->trigger();
    }

    // ---- record
    std::atomic<int> opens{0}, pings{0}, closes{0}, rollbacks{0}, clock_calls{0};
    // Calls that wait for the server, made on the thread that built the fake (the GUI thread).
    std::atomic<int> gui_calls{0};
    histlink::ConnSettings last_settings;
    std::vector<Read> reads() {
        std::lock_guard<std::mutex> l(m_);
        return reads_;
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> l(m_);
        return events_;
    }
    void note(const std::string &e) {
        std::lock_guard<std::mutex> l(m_);
        events_.push_back(e);
    }
    static FakeConn *of(const histlink::ConnPtr &c) { return reinterpret_cast<FakeConn *>(c.get()); }
    std::shared_ptr<FakeConn> conn(int id) {
        std::lock_guard<std::mutex> l(m_);
        return conns_.at(static_cast<std::size_t>(id - 1));
    }

    // ---- interface
    histlink::ConnPtr open(const histlink::ConnSettings &settings, std::string &why) override {
        ++opens;
        count_gui_call();
        {
            std::lock_guard<std::mutex> l(m_);
            closing_ = settings.interrupter;
        }
        const bool interrupted = wait_link();
        std::lock_guard<std::mutex> l(m_);
        last_settings = settings;
        if (!open_ok || interrupted) {
            why = interrupted ? "the connection attempt was interrupted" : "connection refused";
            if (open_throws)
                throw histlink::Error(why);
            return nullptr;
        }
        auto c = std::make_shared<FakeConn>();
        c->id = static_cast<int>(conns_.size()) + 1;
        conns_.push_back(c);
        return histlink::ConnPtr(c, reinterpret_cast<histlink::Connection *>(c.get()));
    }
    // A connection for a task built by hand.
    histlink::ConnPtr open_conn() {
        std::string why;
        return open({}, why);
    }
    bool ping(const histlink::ConnPtr &c) override {
        ++pings;
        count_gui_call();
        if (wait_link())
            return false;
        return c && of(c)->alive && !of(c)->closed;
    }
    void close(const histlink::ConnPtr &c) override {
        ++closes;
        note("close " + std::to_string(of(c)->id));
        if (close_throws)
            throw histlink::Error("close refused");
        of(c)->closed = true;
    }
    bool closed(const histlink::ConnPtr &c) override { return !c || of(c)->closed; }
    void rollback(const histlink::ConnPtr &) override {
        ++rollbacks;
        count_gui_call();
        if (rollback_throws)
            throw histlink::Error("rollback refused");
    }
    std::optional<qint64> server_now(const histlink::ConnPtr &c) override {
        ++clock_calls;
        count_gui_call();
        if (!c || !server_up)
            return std::nullopt;
        return local_us + skew_us;
    }
    qint64 local_now_us() override { return local_us; }
    AlignedSeries read_raw(const histlink::ConnPtr &c, const std::vector<int> &ids, const histlink::AwareTime &start,
                           const histlink::AwareTime &end) override {
        return read(c, ids, start, end, {}, {}, 1);
    }
    AlignedSeries read_aggregated(const histlink::ConnPtr &c, const std::string &table, const std::string &column,
                                  const std::vector<int> &ids, const histlink::AwareTime &start,
                                  const histlink::AwareTime &end) override {
        return read(c, ids, start, end, table, column, table == "tsdata_hourly" ? 3600 : 60);
    }

private:
    // Waits while the links are held; true when closing ended the wait.
    bool wait_link() {
        std::shared_ptr<histlink::Interrupter> closing, released;
        {
            std::lock_guard<std::mutex> l(m_);
            closing = closing_;
            released = links_released_;
        }
        if (released && !released->triggered()) {
            // Until released or closed, and 30 s at most.
            std::vector<pollfd> fds{{released->fd(), POLLIN, 0}};
            if (closing)
                fds.push_back({closing->fd(), POLLIN, 0});
            ::poll(fds.data(), fds.size(), 30000);
        }
        return closing && closing->triggered();
    }

    void count_gui_call() {
        if (std::this_thread::get_id() == gui_thread_)
            ++gui_calls;
    }

    AlignedSeries read(const histlink::ConnPtr &c, const std::vector<int> &ids, const histlink::AwareTime &start,
                       const histlink::AwareTime &end, const std::string &table, const std::string &column, int step) {
        count_gui_call();
        std::unique_lock<std::mutex> l(m_);
        reads_.push_back({c ? of(c)->id : 0, ids, start.floor_seconds(), end.floor_seconds(), table, column});
        events_.push_back("read begin");
        // Bounded: a test that never releases its reads fails instead of hanging.
        if (!cv_.wait_for(l, std::chrono::seconds(10), [this] { return !held_; }))
            throw histlink::Error("held read never released");
        events_.push_back("read end");
        if (fail_reads > 0) {
            --fail_reads;
            if (failing_read_drops && c)
                of(c)->closed = true;
            throw histlink::Error("boom");
        }
        AlignedSeries s;
        const auto [first, last] = histlink::align_time_range(start, end, step);
        for (qint64 t = first; t <= last; t += step)
            s.times.push_back(t);
        const std::size_t cols = ids.size() + static_cast<std::size_t>(extra_columns.load());
        s.values = FloatMatrix::filled(s.times.size(), cols, std::numeric_limits<float>::quiet_NaN());
        for (std::size_t r = 0; r < s.times.size(); ++r)
            for (std::size_t j = 0; j < ids.size(); ++j)
                s.values.at(r, j) = value(ids[j], s.times[r]);
        return s;
    }

    const std::thread::id gui_thread_ = std::this_thread::get_id();
    std::shared_ptr<histlink::Interrupter> links_released_; // set while the links are held
    std::shared_ptr<histlink::Interrupter> closing_;        // the feed's, from its settings
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    std::vector<Read> reads_;
    std::vector<std::string> events_;
    std::vector<std::shared_ptr<FakeConn>> conns_;
};

// Cache values are negative so a test can tell them from read values.
float cached_value(int tag, qint64 t) {
    return -static_cast<float>(tag * 100000 + t);
}
float read_value(int tag, qint64 t) {
    return static_cast<float>(tag * 100000 + t);
}

void fill_cache(const std::vector<int> &ids, qint64 first, qint64 last, qint64 step = 1, const char *unit = "sec") {
    GraphData &g = graph_data_global;
    g = GraphData();
    for (std::size_t j = 0; j < ids.size(); ++j)
        g.address[ids[j]] = static_cast<int>(j);
    g.sample_unit = QString::fromLatin1(unit);
    for (qint64 t = first; t <= last; t += step)
        g.time_array.push_back(t);
    g.data_array = FloatMatrix::filled(g.time_array.size(), ids.size(), 0.0f);
    for (std::size_t r = 0; r < g.time_array.size(); ++r)
        for (std::size_t j = 0; j < ids.size(); ++j)
            g.data_array.at(r, j) = cached_value(ids[j], g.time_array[r]);
}

void set_history(qint64 end, int duration) {
    TimeInfo &ti = table_data_global.timeInfo;
    ti.running_mode = 2;
    ti.endtime = end;
    ti.duration_sec = duration;
}

void set_live(int duration, int fresh_rate = 20) {
    TimeInfo &ti = table_data_global.timeInfo;
    ti.running_mode = 1;
    ti.endtime = -1;
    ti.duration_sec = duration;
    ti.fresh_rate = fresh_rate;
}

class Feed : public ::testing::Test {
protected:
    void SetUp() override {
        feed_test_app();
        logs = feed_log_capture();
        reset_shared_records();
        histlink::ConnSettings cfg;
        cfg.host = "db.example";
        cfg.dbname = "tsdb_plant";
        TSDBConn::tsdb_cfg = cfg;
        db = std::make_shared<FakeDb>();
        logs->clear();
    }
    void TearDown() override {
        if (feed) {
            EXPECT_EQ(db->gui_calls, gui_calls_after_construction) << "the GUI thread waited for the database";
        }
        feed.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        TSDBConn::tsdb_cfg.reset();
    }

    // The opening runs on the pool; the tests start once it has answered,
    // unless told not to wait for it.
    DispDataTimer &make_feed(bool wait_for_opening = true) {
        feed = std::make_unique<DispDataTimer>(db);
        gui_calls_after_construction = db->gui_calls;
        if (wait_for_opening)
            settle(*feed);
        QObject::connect(feed.get(), &DispDataTimer::graph_data_ready_signal, [this] {
            emitted.push_back("graph");
            seen_current_at_graph.push_back(table_data_global.tableData[0].Current);
        });
        QObject::connect(feed.get(), &DispDataTimer::current_data_ready_signal,
                         [this] { emitted.push_back("current"); });
        return *feed;
    }

    int graph_signals() const { return static_cast<int>(std::count(emitted.begin(), emitted.end(), "graph")); }

    std::shared_ptr<CaptureSink> logs;
    std::shared_ptr<FakeDb> db;
    std::unique_ptr<DispDataTimer> feed;
    int gui_calls_after_construction = 0;
    std::vector<std::string> emitted;
    std::vector<double> seen_current_at_graph;
};

// ------------------------------------------------------------------ reader and modes

TEST_F(Feed, ConstructionOpensWithTimeoutAndRunsNothing) {
    set_row_tags({1, 2});
    DispDataTimer &f = make_feed();
    EXPECT_EQ(db->opens, 1);
    EXPECT_EQ(db->last_settings.connect_timeout, 30);
    EXPECT_EQ(db->last_settings.host, "db.example");
    EXPECT_EQ(db->last_settings.dbname, "tsdb_plant");
    EXPECT_TRUE(f.tsdb_conn);
    EXPECT_FALSE(f.timer->isActive());
    QCoreApplication::processEvents();
    EXPECT_TRUE(db->reads().empty());
    EXPECT_EQ(db->clock_calls, 1) << "the opening measures the server clock once";
    EXPECT_TRUE(emitted.empty());
}

// The window is built around the feed: its opening never holds the GUI
// thread, and the connection state says what the opening answered.
TEST_F(Feed, ConstructionOpensOnThePoolAndTheStateFollowsTheAnswer) {
    for (const bool opens : {true, false}) {
        SCOPED_TRACE(opens ? "opened" : "not opened");
        db->open_ok = opens;
        const int opens_before = db->opens;
        DispDataTimer f(db);
        EXPECT_EQ(f.link_state(), DispDataTimer::LinkState::Connecting);
        EXPECT_FALSE(f.tsdb_conn);
        EXPECT_EQ(f.queries_in_flight(), 1);
        int changes = 0;
        QObject::connect(&f, &DispDataTimer::link_state_changed, [&] { ++changes; });
        EXPECT_EQ(wait_opened(f), opens);
        EXPECT_EQ(f.link_state(), opens ? DispDataTimer::LinkState::Connected : DispDataTimer::LinkState::Lost);
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(db->opens, opens_before + 1);
        EXPECT_EQ(db->gui_calls, 0) << "the GUI thread waited for the database";
        f.cleanup();
    }
    // Without settings nothing can be opened, and the feed says so at once.
    TSDBConn::tsdb_cfg.reset();
    DispDataTimer f(db);
    EXPECT_EQ(f.link_state(), DispDataTimer::LinkState::Lost);
    EXPECT_EQ(f.queries_in_flight(), 0);
}

// A connection that breaks is dead at once: the state says so before the
// replacement has answered, and the first read after it succeeds starts the
// failure count again.
TEST_F(Feed, BrokenConnectionIsLostAtOnceAndASuccessfulReadRestartsTheCount) {
    set_row_tags({1});
    set_history(1000, 10);
    DispDataTimer &f = make_feed();
    f.change_reader();
    std::vector<DispDataTimer::LinkState> states;
    QObject::connect(&f, &DispDataTimer::link_state_changed, [&] { states.push_back(f.link_state()); });
    db->failing_read_drops = true;
    db->fail_reads = 1;
    f.start_worker_thread();
    settle(f);
    EXPECT_EQ(states, (std::vector<DispDataTimer::LinkState>{DispDataTimer::LinkState::Lost,
                                                             DispDataTimer::LinkState::Connected}));
    EXPECT_EQ(f.data_error_count, 0) << "the follow-up read succeeded";
    EXPECT_EQ(logs->count(info, "Reconnected to database successfully."), 1);
}

TEST_F(Feed, ChangeReaderTakesSortedUniqueTagsAndUnitFromWindowLength) {
    DispDataTimer &f = make_feed();
    // A shown tag id 0 counts; empty slots (-1) do not; a tag in two rows is read once.
    set_row_tags({7, -1, 0, 7, 3});
    set_history(5000, 300);
    f.change_reader();
    EXPECT_EQ(f.address, (std::vector<int>{0, 3, 7}));
    EXPECT_EQ(f.end_timestamp, 5000);
    table_data_global.timeInfo.running_mode = 1;
    f.change_reader();
    EXPECT_EQ(f.end_timestamp, -1);

    const std::vector<std::pair<int, const char *>> units{
        {43210, "sec"}, {43211, "min"}, {2592010, "min"}, {2592011, "hour"}};
    for (const auto &[duration, unit] : units) {
        table_data_global.timeInfo.duration_sec = duration;
        f.change_reader();
        EXPECT_EQ(f.sample_unit.toStdString(), unit) << duration;
    }
}

TEST_F(Feed, ModeSlotsDriveTheTimer) {
    set_row_tags({1});
    set_live(60, 5);
    db->set_server_time(10000);
    DispDataTimer &f = make_feed();
    f.set_runtime_mode();
    EXPECT_TRUE(f.timer->isActive());
    EXPECT_EQ(f.timer->interval(), 5000);
    EXPECT_EQ(f.queries_in_flight(), 1); // one immediate refresh
    settle(f);

    // Pausing stops the timer and neither reads nor clears anything.
    const auto times_before = graph_data_global.time_array;
    f.set_history_mode();
    settle(f);
    EXPECT_FALSE(f.timer->isActive());
    EXPECT_EQ(db->reads().size(), 1u);
    EXPECT_EQ(graph_data_global.time_array, times_before);

    // A tag change while paused reads the window ending at the last live end.
    table_data_global.timeInfo.running_mode = 2;
    set_row_tags({1, 2});
    f.edit_addr_tags();
    settle(f);
    EXPECT_FALSE(f.timer->isActive());
    ASSERT_EQ(db->reads().size(), 2u);
    EXPECT_EQ(db->reads()[1].end, 10000);
    EXPECT_EQ(db->reads()[1].ids, (std::vector<int>{1, 2}));
}

TEST_F(Feed, TickWithoutTagsDoesNothing) {
    set_live(60);
    db->set_server_time(10000);
    DispDataTimer &f = make_feed();
    const int clock_calls = db->clock_calls;
    fill_cache({1}, 100, 110);
    f.set_runtime_mode();
    settle(f);
    EXPECT_TRUE(db->reads().empty());
    EXPECT_EQ(db->clock_calls, clock_calls);
    EXPECT_TRUE(emitted.empty());
    EXPECT_EQ(graph_data_global.time_array.size(), 11u);
}

// ------------------------------------------------------------------ time window

TEST_F(Feed, WindowEndsAtTheMeasuredServerClockLocalClockOrHistoryEnd) {
    set_row_tags({1});
    set_history(1000, 300);
    db->set_server_time(5000);
    db->skew_us = 7 * 1000000 + 400000; // the server runs 7.4 s ahead
    DispDataTimer &f = make_feed();
    f.change_reader();
    f.end_timestamp = -1;
    const int clock_calls = db->clock_calls;

    // The window follows the local clock by the offset measured at the
    // opening, to the nearest second, without asking the server again.
    EXPECT_EQ(f._get_time_range(), (std::pair<qint64, qint64>{4707, 5007}));
    db->local_us = 6000 * qint64{1000000} + 200000;
    EXPECT_EQ(f._get_time_range(), (std::pair<qint64, qint64>{5708, 6008}));
    EXPECT_EQ(db->clock_calls, clock_calls);
    EXPECT_EQ(logs->count(warn, "Failed to get server time"), 0);

    // Every read measures again; a failed measurement leaves the local clock.
    db->server_up = false;
    f.change_reader();
    f.start_worker_thread(); // the history read
    settle(f);
    EXPECT_EQ(db->clock_calls, clock_calls + 1);
    f.end_timestamp = -1;
    EXPECT_EQ(f._get_time_range(), (std::pair<qint64, qint64>{5700, 6000}));
    EXPECT_EQ(logs->count(warn, "Failed to get server time, fallback to local time"), 1);

    db->server_up = true;
    db->skew_us = -3 * 1000000;
    f.change_reader();
    f.start_worker_thread();
    settle(f);
    f.end_timestamp = -1;
    EXPECT_EQ(f._get_time_range(), (std::pair<qint64, qint64>{5697, 5997}));

    // History: the chosen end; nothing measured, nothing logged.
    const int calls = db->clock_calls;
    f.end_timestamp = 7000;
    EXPECT_EQ(f._get_time_range(), (std::pair<qint64, qint64>{6700, 7000}));
    EXPECT_EQ(db->clock_calls, calls);
    EXPECT_EQ(logs->count(warn, "Failed to get server time"), 1);
}

// ------------------------------------------------------------------ cache strategy

TEST_F(Feed, DecisionEdgeCases) {
    set_row_tags({1, 2});
    DispDataTimer &f = make_feed();
    f.change_reader();
    f.sample_unit = QStringLiteral("sec");

    fill_cache({1, 2}, 100, 110);
    EXPECT_EQ(f._need_reload_all(102, 105), "subset");
    f.address = {1, 3};
    EXPECT_EQ(f._need_reload_all(102, 105), "reload_all") << "another tag set";
    f.address = {1, 2};
    graph_data_global.address = {{2, 0}, {1, 1}};
    EXPECT_EQ(f._need_reload_all(102, 105), "subset") << "the order of the cached ids plays no part";
    f.sample_unit = QStringLiteral("min");
    EXPECT_EQ(f._need_reload_all(102, 105), "reload_all") << "another sample unit";
    f.sample_unit = QStringLiteral("sec");

    graph_data_global.time_array.clear();
    EXPECT_EQ(f._need_reload_all(102, 105), "reload_all") << "empty cache";
    // Fewer than five samples have no settled part: never index before the start.
    for (qint64 last = 100; last <= 103; ++last) {
        fill_cache({1, 2}, 100, last);
        EXPECT_EQ(f._need_reload_all(100, 100), "reload_all") << last;
        EXPECT_EQ(f._need_reload_all(101, 106), "reload_all") << last;
    }
}

struct StrategyCase {
    qint64 start, end;
    const char *mode;
    std::optional<std::pair<qint64, qint64>> query;
    qint64 first, last;             // cache afterwards
    qint64 block_first, block_last; // the part that comes from the read (block_first > block_last: none)
};

// Cache 100..110 (settled part 100..106), windows of the worked example.
TEST_F(Feed, StrategiesReadOnlyWhatIsMissingAndMergeInOrder) {
    const std::vector<StrategyCase> cases{
        {102, 105, "subset", std::nullopt, 102, 105, 1, 0},
        {100, 106, "subset", std::nullopt, 100, 106, 1, 0},
        {95, 104, "left_extend", {{95, 100}}, 95, 104, 95, 100},
        // Per-second data within the settle horizon: the whole window is read again.
        {103, 113, "right_extend", {{103, 113}}, 103, 113, 103, 113},
        {101, 111, "right_extend", {{101, 111}}, 101, 111, 101, 111},
        {100, 110, "reload_all", {{100, 110}}, 100, 110, 100, 110},
        {100, 111, "reload_all", {{100, 111}}, 100, 111, 100, 111},
        {95, 106, "reload_all", {{95, 106}}, 95, 106, 95, 106},
        {107, 115, "reload_all", {{107, 115}}, 107, 115, 107, 115},
        {95, 115, "reload_all", {{95, 115}}, 95, 115, 95, 115},
    };
    set_row_tags({1, 2});
    DispDataTimer &f = make_feed();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
        fill_cache({1, 2}, 100, 110);
        set_history(c.end, static_cast<int>(c.end - c.start));
        f.change_reader();
        EXPECT_EQ(f._need_reload_all(c.start, c.end), c.mode);
        const std::size_t reads_before = db->reads().size();
        emitted.clear();
        f.read_history_data();
        settle(f);

        const auto reads = db->reads();
        if (c.query) {
            ASSERT_EQ(reads.size(), reads_before + 1);
            EXPECT_EQ(reads.back().start, c.query->first);
            EXPECT_EQ(reads.back().end, c.query->second);
        } else {
            EXPECT_EQ(reads.size(), reads_before);
        }
        EXPECT_EQ(emitted, (std::vector<std::string>{"graph", "current"}));

        const auto &times = graph_data_global.time_array;
        const FloatMatrix &data = graph_data_global.data_array;
        ASSERT_EQ(times.size(), static_cast<std::size_t>(c.last - c.first + 1));
        ASSERT_EQ(data.rows, times.size());
        for (std::size_t r = 0; r < times.size(); ++r) {
            const qint64 t = c.first + static_cast<qint64>(r);
            ASSERT_EQ(times[r], t);
            const bool from_block = t >= c.block_first && t <= c.block_last;
            for (std::size_t j = 0; j < 2; ++j) {
                const int tag = j == 0 ? 1 : 2;
                EXPECT_EQ(data.at(r, j), from_block ? read_value(tag, t) : cached_value(tag, t)) << "t=" << t;
            }
        }
        EXPECT_EQ(graph_data_global.address, (std::map<int, int>{{1, 0}, {2, 1}}));
    }
}

// A live refresh reads per-second data again from the settle horizon (300 s
// before the newest cached second, not before the window); minute and hour
// data from their fifth-last sample.
TEST_F(Feed, RightExtensionRereadsTheSettleHorizon) {
    struct Case {
        const char *unit;
        qint64 step, last_cached; // cache 0..last_cached
        qint64 start, end;        // window
        qint64 read_from;
    };
    const std::vector<Case> cases{
        {"sec", 1, 1000, 500, 1010, 700},
        {"sec", 1, 1000, 900, 1003, 900},
        {"min", 60, 60000, 16860, 60120, 59760},
    };
    set_row_tags({1, 2});
    DispDataTimer &f = make_feed();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.unit) + " " + std::to_string(c.start) + ".." + std::to_string(c.end));
        fill_cache({1, 2}, 0, c.last_cached, c.step, c.unit);
        set_history(c.end, static_cast<int>(c.end - c.start));
        f.change_reader();
        ASSERT_EQ(f.sample_unit.toStdString(), c.unit);
        EXPECT_EQ(f._need_reload_all(c.start, c.end), "right_extend");
        f.read_history_data();
        settle(f);
        ASSERT_FALSE(db->reads().empty());
        EXPECT_EQ(db->reads().back().start, c.read_from);
        EXPECT_EQ(db->reads().back().end, c.end);

        const auto &times = graph_data_global.time_array;
        ASSERT_FALSE(times.empty());
        EXPECT_EQ(times.front(), c.start);
        EXPECT_EQ(times.back(), c.end);
        for (std::size_t r = 0; r < times.size(); ++r) {
            ASSERT_TRUE(r == 0 || times[r] == times[r - 1] + c.step) << "t=" << times[r];
            const float want = times[r] < c.read_from ? cached_value(2, times[r]) : read_value(2, times[r]);
            EXPECT_EQ(graph_data_global.data_array.at(r, 1), want) << "t=" << times[r];
        }
    }
}

TEST_F(Feed, SwappedRowsKeepEachTagOnItsOwnColumn) {
    // The cache holds tags 1 and 2; the table swaps their rows. The same tag
    // set serves the window from the cache, and the published map must still
    // name each tag's own column.
    set_row_tags({2, 1});
    DispDataTimer &f = make_feed();
    fill_cache({1, 2}, 100, 110);
    set_history(105, 5);
    f.edit_addr_tags();
    settle(f);
    EXPECT_TRUE(db->reads().empty());
    const auto tag1 = graph_data_global.get_data(1);
    const auto tag2 = graph_data_global.get_data(2);
    ASSERT_EQ(tag1.size(), 6u);
    EXPECT_EQ(tag1[0], cached_value(1, 100));
    EXPECT_EQ(tag2[0], cached_value(2, 100));
}

TEST_F(Feed, MinuteSubsetKeepsTheFirstSampleAfterTheEnd) {
    set_row_tags({1});
    DispDataTimer &f = make_feed();
    fill_cache({1}, 0, 60 * 1000, 60, "min");
    set_history(600 + 43230, 43230); // ends at 43830, between 43800 and 43860
    f.read_history_data();
    settle(f);
    EXPECT_TRUE(db->reads().empty());
    ASSERT_FALSE(graph_data_global.time_array.empty());
    EXPECT_EQ(graph_data_global.time_array.front(), 600);
    EXPECT_EQ(graph_data_global.time_array.back(), 43860);
    EXPECT_EQ(graph_data_global.sample_unit, QStringLiteral("min"));
}

TEST_F(Feed, ColumnMismatchFallsBackToTheBlockAlone) {
    set_row_tags({1, 2});
    DispDataTimer &f = make_feed();
    fill_cache({1, 2}, 100, 110);
    db->extra_columns = 1;
    set_history(113, 10);
    f.read_history_data();
    settle(f);
    EXPECT_EQ(logs->count(warn, "Column mismatch in _append_right: old=2, new=3, fallback to reload_all"), 1);
    EXPECT_EQ(graph_data_global.time_array.front(), 103);
    EXPECT_EQ(graph_data_global.time_array.back(), 113);
    EXPECT_EQ(graph_data_global.data_array.cols, 3u);
}

TEST_F(Feed, UnknownStrategyIsLoggedAndChangesNothing) {
    set_row_tags({1});
    DispDataTimer &f = make_feed();
    f.change_reader();
    fill_cache({1}, 100, 110);
    f._handle_reload_type("sideways", 100, 105);
    settle(f);
    EXPECT_EQ(logs->count(err, "Invalid data state: sideways"), 1);
    EXPECT_TRUE(db->reads().empty());
    EXPECT_TRUE(emitted.empty());
    EXPECT_EQ(graph_data_global.time_array.size(), 11u);
}

// ------------------------------------------------------------------ publication

TEST_F(Feed, LiveReadsPublishCurrentValuesAndEndTime) {
    // Tag 1 has no value in the newest two seconds of the first read, tag 2 none at all.
    db->value = [](int tag, qint64 t) {
        if (tag == 2 || (tag == 1 && (t == 9999 || t == 10000)))
            return std::numeric_limits<float>::quiet_NaN();
        return read_value(tag, t);
    };
    set_row_tags({1, -1, 2, 1});
    set_live(10);
    db->set_server_time(10000);
    DispDataTimer &f = make_feed();
    f.set_runtime_mode();
    settle(f);

    const auto &rows = table_data_global.tableData;
    EXPECT_EQ(emitted, (std::vector<std::string>{"graph", "current"}));
    EXPECT_EQ(seen_current_at_graph, (std::vector<double>{read_value(1, 9998)})) << "graph listeners see the values";
    EXPECT_EQ(rows[0].Current, read_value(1, 9998));
    EXPECT_EQ(rows[3].Current, read_value(1, 9998)) << "two rows of one tag";
    EXPECT_TRUE(std::isnan(rows[1].Current)) << "empty slot";
    EXPECT_TRUE(std::isnan(rows[2].Current)) << "column without values";
    EXPECT_EQ(table_data_global.timeInfo.currenttime, 10000.0);
    EXPECT_EQ(table_data_global.timeInfo.endtime, 10000);
    const double fresh = graph_data_global.fresh_time;
    EXPECT_GT(fresh, 0.0);

    // Next live tick: a right extension, values again.
    db->set_server_time(10003);
    table_data_global.tableData[4].DBID = 9; // not in the feed's list until the next change_reader
    f.start_worker_thread();
    settle(f);
    ASSERT_EQ(db->reads().size(), 2u);
    EXPECT_EQ(db->reads()[1].start, 9993);
    EXPECT_EQ(db->reads()[1].end, 10003);
    EXPECT_EQ(rows[0].Current, read_value(1, 10003));
    EXPECT_TRUE(std::isnan(rows[4].Current));
    EXPECT_EQ(table_data_global.timeInfo.currenttime, 10003.0);
    EXPECT_EQ(table_data_global.timeInfo.endtime, 10003);
    EXPECT_GE(graph_data_global.fresh_time, fresh);

    // History subset: no current values, currenttime and endtime stay.
    table_data_global.tableData[4].DBID = -1;
    set_history(9998, 5);
    f.read_history_data();
    settle(f);
    EXPECT_EQ(db->reads().size(), 2u);
    EXPECT_TRUE(std::isnan(rows[0].Current));
    EXPECT_EQ(table_data_global.timeInfo.currenttime, 10003.0);
    EXPECT_EQ(table_data_global.timeInfo.endtime, 9998);

    // A live read that arrives after the switch to history still fills the
    // current values but leaves the chosen end alone.
    set_live(10);
    db->set_server_time(10010);
    db->hold_reads();
    f.set_runtime_mode();
    set_history(4242, 10);
    f.set_history_mode();
    db->release_reads();
    settle(f);
    EXPECT_EQ(table_data_global.timeInfo.endtime, 4242);
    EXPECT_EQ(rows[0].Current, read_value(1, 10010));
}

// Paused, the newest samples of a window are not the present: a read made
// while paused or in history shows no current value, also a right extension
// that reads the newest cached seconds again (30 min after 2 h).
TEST_F(Feed, ReadsWhilePausedOrInHistoryShowNoCurrentValue) {
    set_row_tags({1});
    set_live(1800, 1);
    db->set_server_time(10000);
    DispDataTimer &f = make_feed();
    f.set_runtime_mode();
    settle(f);
    const auto &rows = table_data_global.tableData;
    ASSERT_EQ(rows[0].Current, read_value(1, 10000));

    // The pause keeps the values last read.
    table_data_global.timeInfo.running_mode = 2;
    f.set_history_mode();
    EXPECT_EQ(rows[0].Current, read_value(1, 10000));

    struct Step {
        const char *period;
        int duration;
        int fresh_rate;
        qint64 read_from; // where the step's read starts: the window's start, or the settle horizon
    };
    for (const Step &step : {Step{"2h", 7200, 5, 10000 - 7200}, Step{"30min", 1800, 1, 10000 - 300}}) {
        SCOPED_TRACE(step.period);
        db->set_server_time(10000 + 3600); // the server has moved on; the paused window has not
        table_data_global.timeInfo.duration_sec = step.duration;
        table_data_global.timeInfo.fresh_rate = step.fresh_rate;
        f.read_history_data();
        settle(f);
        ASSERT_EQ(db->reads().back().start, step.read_from);
        EXPECT_EQ(db->reads().back().end, 10000);
        EXPECT_EQ(graph_data_global.time_array.back(), 10000);
        EXPECT_TRUE(std::isnan(rows[0].Current));
        EXPECT_EQ(table_data_global.timeInfo.currenttime, 10000.0);
    }
}

TEST_F(Feed, EmptyLiveResultLeavesEndTimeAlone) {
    set_row_tags({1});
    set_live(0);
    db->set_server_time(10000);
    table_data_global.timeInfo.endtime = 1234;
    DispDataTimer &f = make_feed();
    f.set_runtime_mode();
    settle(f);
    EXPECT_TRUE(db->reads().empty()) << "a window without length reads nothing";
    EXPECT_EQ(emitted, (std::vector<std::string>{"graph", "current"}));
    EXPECT_TRUE(graph_data_global.time_array.empty());
    EXPECT_EQ(table_data_global.timeInfo.endtime, 1234);
    EXPECT_TRUE(std::isnan(table_data_global.tableData[0].Current));
}

// ------------------------------------------------------------------ stale results and busy ticks

TEST_F(Feed, ResultForChangedTagsIsDroppedAndReloaded) {
    set_row_tags({1, 2});
    set_live(10);
    db->set_server_time(10000);
    DispDataTimer &f = make_feed();
    db->hold_reads();
    f.set_runtime_mode();
    set_row_tags({1, 3});
    f.edit_addr_tags(); // its own refresh is dropped: a query runs
    db->release_reads();
    settle(f);

    EXPECT_EQ(logs->count(warn, "Tags changed while query was in flight, discarding stale data and "
                                "re-dispatching reload_all"),
              1);
    const auto reads = db->reads();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].ids, (std::vector<int>{1, 2}));
    EXPECT_EQ(reads[1].ids, (std::vector<int>{1, 3}));
    EXPECT_EQ(reads[1].start, 9990);
    EXPECT_EQ(graph_signals(), 1) << "nothing published for the dropped block";
    EXPECT_EQ(graph_data_global.address, (std::map<int, int>{{1, 0}, {3, 1}}));
    EXPECT_EQ(graph_data_global.data_array.at(0, 1), read_value(3, 9990));
    EXPECT_EQ(table_data_global.tableData[1].Current, read_value(3, 10000)) << "the reload is live";

    // Changed and changed back before the block arrives: the block is used.
    logs->clear();
    db->hold_reads();
    set_row_tags({1, 2});
    f.edit_addr_tags();
    set_row_tags({1, 4});
    f.edit_addr_tags();
    set_row_tags({2, 1});
    f.edit_addr_tags();
    db->release_reads();
    settle(f);
    EXPECT_EQ(logs->count(warn, "Tags changed"), 0);
    EXPECT_EQ(db->reads().size(), 3u);
    EXPECT_EQ(graph_data_global.address, (std::map<int, int>{{1, 0}, {2, 1}}));
}

// Tags changed while live and the view paused before the held read answered:
// the block read for the old tags is dropped, and its reload reads the paused
// window for the new tags, not the live window of the moment it is dispatched.
TEST_F(Feed, ResultForChangedTagsArrivingAfterThePauseReloadsThePausedWindow) {
    set_row_tags({1});
    set_live(10);
    db->set_server_time(10000);
    DispDataTimer &f = make_feed();
    f.set_runtime_mode();
    settle(f);
    ASSERT_EQ(table_data_global.timeInfo.endtime, 10000);

    db->set_server_time(10003);
    db->hold_reads();
    f.start_worker_thread();
    set_row_tags({1, 2});
    f.edit_addr_tags();                          // live: its refresh is dropped, a read runs
    table_data_global.timeInfo.running_mode = 2; // the pause button
    f.set_history_mode();
    db->set_server_time(10010); // the present has moved on
    db->release_reads();
    settle(f);

    EXPECT_EQ(logs->count(warn, "Tags changed while query was in flight"), 1);
    const auto reads = db->reads();
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[2].ids, (std::vector<int>{1, 2}));
    EXPECT_EQ(reads[2].start, 9990);
    EXPECT_EQ(reads[2].end, 10000) << "the reload left the paused window";
    EXPECT_EQ(graph_data_global.time_array.back(), 10000);
    EXPECT_EQ(graph_data_global.address, (std::map<int, int>{{1, 0}, {2, 1}}));
    EXPECT_TRUE(std::isnan(table_data_global.tableData[1].Current)) << "a read made while paused";
    EXPECT_FALSE(f.timer->isActive());
}

// A minute block that arrives after the period changed to per-second data
// is dropped like one of other tags: the cache never mixes resolutions.
TEST_F(Feed, PeriodChangeWhileAMinuteReadIsHeldReloadsOnceAtTheNewUnit) {
    for (const bool held_extension : {false, true}) {
        SCOPED_TRACE(held_extension ? "held right extension" : "held full reload");
        reset_shared_records();
        logs->clear();
        emitted.clear();
        set_row_tags({1});
        set_live(86400); // 1 d: minute averages
        db->set_server_time(10000000);
        DispDataTimer &f = make_feed();
        const std::size_t reads_before = db->reads().size();
        if (held_extension) {
            f.set_runtime_mode();
            settle(f);
            ASSERT_EQ(graph_data_global.sample_unit, QStringLiteral("min"));
            db->set_server_time(10000120);
        }
        db->hold_reads();
        f.set_runtime_mode(); // a minute read, held
        set_live(3600);       // 1 h: per-second samples; this refresh is dropped
        f.set_runtime_mode();
        db->release_reads();
        settle(f);

        EXPECT_EQ(logs->count(warn, "Sample unit changed while query was in flight, discarding stale data and "
                                    "re-dispatching reload_all"),
                  1);
        const auto reads = db->reads();
        ASSERT_EQ(reads.size(), reads_before + (held_extension ? 3 : 2));
        EXPECT_EQ(reads[reads.size() - 2].table, "tsdata_minutely");
        EXPECT_EQ(reads.back().table, "") << "one full reload of raw samples";
        const qint64 end = held_extension ? 10000120 : 10000000;
        EXPECT_EQ(reads.back().start, end - 3600);
        EXPECT_EQ(reads.back().end, end);

        const auto &times = graph_data_global.time_array;
        EXPECT_EQ(graph_data_global.sample_unit, QStringLiteral("sec"));
        ASSERT_EQ(times.size(), 3601u);
        for (std::size_t r = 1; r < times.size(); ++r)
            ASSERT_EQ(times[r], times[r - 1] + 1);
        EXPECT_EQ(graph_signals(), held_extension ? 2 : 1) << "nothing published for the minute block";
    }
}

TEST_F(Feed, TicksAreDroppedUntilTheResultIsTaken) {
    set_row_tags({1});
    set_live(10);
    db->set_server_time(10000);
    DispDataTimer &f = make_feed();
    db->hold_reads();
    f.set_runtime_mode();
    f.start_worker_thread();
    f.start_worker_thread();
    db->release_reads();

    // The pool thread is done, but the GUI thread has not taken the result:
    // a tick now would decide from the old cache.
    ASSERT_TRUE(f.thread_pool.waitForDone(10000));
    EXPECT_EQ(f.thread_pool.activeThreadCount(), 0);
    f.start_worker_thread();
    EXPECT_EQ(db->reads().size(), 1u);
    EXPECT_EQ(f.queries_in_flight(), 1);

    settle(f);
    EXPECT_EQ(graph_signals(), 1);
    db->set_server_time(10002);
    f.start_worker_thread();
    settle(f);
    ASSERT_EQ(db->reads().size(), 2u);
    EXPECT_EQ(db->reads()[1].start, 9992) << "the second tick extends the first result";
}

TEST_F(Feed, HistoryReadAskedWhileBusyRunsAfterwardsWithTheLatestWindow) {
    set_row_tags({1});
    DispDataTimer &f = make_feed();
    db->hold_reads();
    set_history(1000, 10);
    f.read_history_data();
    set_history(2000, 10);
    f.read_history_data();
    set_history(3000, 10);
    f.read_history_data();
    EXPECT_EQ(f.queries_in_flight(), 1);
    db->release_reads();
    settle(f);

    const auto reads = db->reads();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1].start, 2990);
    EXPECT_EQ(reads[1].end, 3000);
    EXPECT_EQ(graph_data_global.time_array.front(), 2990);
    EXPECT_EQ(graph_data_global.time_array.back(), 3000);
    EXPECT_EQ(graph_signals(), 2);
}

// A live read that goes unanswered longer than the bound shows as a lost
// connection while it goes on; its answer gives the connection back.
TEST_F(Feed, OverdueLiveReadIsShownAsLostUntilItAnswers) {
    set_row_tags({1});
    set_live(10, 1);
    db->set_server_time(10000);
    DispDataTimer &f = make_feed();
    EXPECT_EQ(f.answer_overdue_after(), std::chrono::seconds(10)) << "the program's bound at a 1 s refresh";
    f.overdue_floor = std::chrono::milliseconds(0);
    EXPECT_EQ(f.answer_overdue_after(), std::chrono::seconds(3)) << "three refresh periods";
    std::vector<DispDataTimer::LinkState> states;
    QObject::connect(&f, &DispDataTimer::link_state_changed, [&] { states.push_back(f.link_state()); });
    db->hold_reads();
    QElapsedTimer waited;
    waited.start();
    f.set_runtime_mode();
    ASSERT_TRUE(run_until([&] { return f.link_state() == DispDataTimer::LinkState::Lost; }, 9000));
    EXPECT_GE(waited.elapsed(), 3000) << "before the bound";
    EXPECT_TRUE(f.answer_overdue());
    EXPECT_EQ(f.queries_in_flight(), 1) << "the read goes on";
    EXPECT_TRUE(f.tsdb_conn);
    EXPECT_EQ(logs->count(warn, "No answer from the database for 3 s"), 1);

    db->release_reads();
    ASSERT_TRUE(run_until([&] { return f.link_state() == DispDataTimer::LinkState::Connected; }, 5000));
    EXPECT_FALSE(f.answer_overdue());
    EXPECT_EQ(states, (std::vector<DispDataTimer::LinkState>{DispDataTimer::LinkState::Lost,
                                                             DispDataTimer::LinkState::Connected}));
    EXPECT_EQ(graph_signals(), 1);
    EXPECT_EQ(logs->count(info, "The database answered again."), 1);
    EXPECT_EQ(db->reads().size(), 1u) << "one read, never cancelled";
}

// A history read shows a window the user chose and may rightly take long: it
// never counts as overdue. Going live while it still waits makes the live
// view wait for it, timed from then.
TEST_F(Feed, HistoryReadIsNotOverdueUntilTheViewGoesLive) {
    set_row_tags({1});
    set_history(1000, 10);
    table_data_global.timeInfo.fresh_rate = 1;
    DispDataTimer &f = make_feed();
    f.overdue_floor = std::chrono::milliseconds(0);
    int changes = 0;
    QObject::connect(&f, &DispDataTimer::link_state_changed, [&] { ++changes; });
    db->hold_reads();
    f.read_history_data();
    ASSERT_TRUE(f.answer_watch->isActive());
    ASSERT_TRUE(run_until([&] { return !f.answer_watch->isActive(); }, 9000)) << "the bound passed";
    EXPECT_EQ(f.link_state(), DispDataTimer::LinkState::Connected);
    EXPECT_EQ(changes, 0);

    set_live(10, 1);
    db->set_server_time(10000);
    f.set_runtime_mode();
    EXPECT_EQ(f.queries_in_flight(), 1) << "the live refresh waits behind the history read";
    EXPECT_TRUE(f.answer_watch->isActive());
    ASSERT_TRUE(run_until([&] { return f.link_state() == DispDataTimer::LinkState::Lost; }, 9000));
    db->release_reads();
    ASSERT_TRUE(run_until([&] { return f.link_state() == DispDataTimer::LinkState::Connected; }, 5000));
    EXPECT_EQ(changes, 2);
}

// Going live while a history read waits times that read from the moment of
// going live, however long it waited before.
TEST_F(Feed, GoingLiveTimesAReadInFlightFromThen) {
    set_row_tags({1});
    set_history(1000, 10);
    table_data_global.timeInfo.fresh_rate = 1;
    DispDataTimer &f = make_feed();
    f.overdue_floor = std::chrono::milliseconds(0); // three refresh periods: 3 s
    db->hold_reads();
    f.read_history_data();
    run_events_for(2000);
    ASSERT_TRUE(f.answer_watch->isActive()) << "the history read's watch has a second left";

    set_live(10, 1);
    db->set_server_time(10000);
    QElapsedTimer live_for;
    live_for.start();
    f.set_runtime_mode();
    ASSERT_TRUE(run_until([&] { return f.link_state() == DispDataTimer::LinkState::Lost; }, 9000));
    EXPECT_GE(live_for.elapsed(), 2900) << "the watch kept the history read's deadline";
    db->release_reads();
    settle(f);
}

// ------------------------------------------------------------------ errors and reconnection

TEST_F(Feed, LivenessIsCheckedOnFailuresOneElevenAndTwentyOne) {
    set_row_tags({1});
    set_history(1000, 10);
    DispDataTimer &f = make_feed();
    f.change_reader();
    db->fail_reads = 1000;
    for (int failure = 1; failure <= 21; ++failure) {
        f.start_worker_thread();
        settle(f);
        ASSERT_EQ(f.data_error_count, failure);
        EXPECT_EQ(db->pings, (failure - 1) / 10 + 1) << "after failure " << failure;
    }
    EXPECT_EQ(logs->count(warn, "Data error detected: boom"), 21);
    EXPECT_EQ(logs->count(err, "Error in WorkTask: boom"), 21);
    EXPECT_EQ(db->rollbacks, 21);
    EXPECT_EQ(db->opens, 1) << "a live connection is kept";
    EXPECT_TRUE(emitted.empty());
}

TEST_F(Feed, DeadConnectionIsReplacedAndTheWindowReadAgain) {
    set_row_tags({1});
    set_history(1000, 10);
    DispDataTimer &f = make_feed();
    f.change_reader();
    db->conn(1)->alive = false;
    db->close_throws = true; // a failing close is logged and the replacement goes on
    db->fail_reads = 1;
    f.start_worker_thread();
    settle(f);

    const int detected = logs->find("Data error detected: boom");
    const int attempt = logs->find("Attempting to reconnect to database...", detected);
    const int closing = logs->find("Error closing old connection: close refused", attempt);
    const int done = logs->find("Reconnected to database successfully.", closing);
    EXPECT_GE(detected, 0);
    EXPECT_GT(attempt, detected);
    EXPECT_GT(closing, attempt);
    EXPECT_GT(done, closing);
    EXPECT_EQ(db->opens, 2);
    ASSERT_EQ(db->reads().size(), 2u);
    EXPECT_EQ(db->reads()[1].conn, 2) << "the follow-up read uses the new connection";
    EXPECT_EQ(graph_signals(), 1);

    // The follow-up read succeeded, so the count starts again: the next
    // fault is checked at its first failure, not at failure 11.
    EXPECT_EQ(f.data_error_count, 0);
    db->close_throws = false;
    db->fail_reads = 10;
    for (int i = 0; i < 10; ++i) {
        graph_data_global.time_array.clear(); // a full read every time
        f.start_worker_thread();
        settle(f);
        EXPECT_EQ(db->pings, 2) << "after failure " << i + 1;
    }
    EXPECT_EQ(f.data_error_count, 10);
}

TEST_F(Feed, FailedReconnectionIsRetriedByEveryTick) {
    set_row_tags({1});
    set_live(10);
    db->set_server_time(10000);
    DispDataTimer &f = make_feed();
    f.change_reader();
    db->conn(1)->alive = false;
    db->open_ok = false;
    db->fail_reads = 1;
    f.start_worker_thread();
    settle(f);
    EXPECT_FALSE(f.tsdb_conn);
    EXPECT_EQ(logs->count(info, "Reconnected"), 0);

    for (int i = 0; i < 3; ++i) {
        f.start_worker_thread();
        settle(f);
    }
    EXPECT_EQ(logs->count(warn, "DispDataTimer connection lost, trying to reconnect..."), 3);
    EXPECT_EQ(db->reads().size(), 1u);
    EXPECT_EQ(logs->count(err, "Refresh failed"), 0) << "a failed opening is no error of the tick";

    db->open_ok = true;
    f.start_worker_thread();
    settle(f);
    EXPECT_TRUE(f.tsdb_conn);
    ASSERT_EQ(db->reads().size(), 2u);
    EXPECT_EQ(graph_signals(), 1);
}

// A read that gave up on a silent server closed its connection; the tick's
// reconnection takes over at once instead of at the next liveness check.
TEST_F(Feed, ConnectionDroppedByAReadIsReopenedByTheNextTick) {
    set_row_tags({1});
    set_live(10);
    db->set_server_time(10000);
    DispDataTimer &f = make_feed();
    f.change_reader();
    db->fail_reads = 1; // failure 1: the connection still answers the check
    f.start_worker_thread();
    settle(f);
    ASSERT_EQ(db->pings, 1);
    db->failing_read_drops = true;
    db->fail_reads = 1; // failure 2: no check is due
    f.start_worker_thread();
    settle(f);
    EXPECT_EQ(db->pings, 1);
    EXPECT_FALSE(f.tsdb_conn);

    db->set_server_time(10005);
    f.start_worker_thread();
    settle(f);
    EXPECT_EQ(logs->count(warn, "DispDataTimer connection lost, trying to reconnect..."), 1);
    EXPECT_EQ(db->opens, 2);
    ASSERT_EQ(db->reads().size(), 3u);
    EXPECT_EQ(db->reads()[2].conn, 2);
    EXPECT_EQ(db->reads()[2].end, 10005);
    EXPECT_EQ(graph_signals(), 1);
}

// A history window whose read failed is read again at a steady pace, with no
// request of the user, until it answers; then it shows and the connection is
// back. A reconnection that fails says why.
TEST_F(Feed, AFailedHistoryReadIsReadAgainUntilItAnswers) {
    set_row_tags({1});
    set_history(5000, 10);
    table_data_global.timeInfo.fresh_rate = 1;
    DispDataTimer &f = make_feed();
    f.history_retry_floor = std::chrono::milliseconds(0); // one refresh period: 1 s
    EXPECT_EQ(f.history_retry_after(), std::chrono::seconds(1));

    // Each failing read drops its connection, and the reconnection is
    // refused until the server is back.
    db->failing_read_drops = true;
    db->fail_reads = 1;
    db->open_ok = false;
    QElapsedTimer clock;
    clock.start();
    f.read_history_data();
    ASSERT_TRUE(run_until([&] { return logs->count(err, "Reconnection failed: connection refused") >= 3; }, 10000));
    EXPECT_GE(clock.elapsed(), 2 * 1000 - 100) << "attempts at a steady pace";
    EXPECT_EQ(f.link_state(), DispDataTimer::LinkState::Lost);
    EXPECT_GE(logs->count(warn, "DispDataTimer connection lost, trying to reconnect..."), 2);
    EXPECT_EQ(graph_signals(), 0);

    db->open_ok = true;
    ASSERT_TRUE(run_until([&] { return graph_signals() == 1; }, 5000)) << "the window never came back";
    EXPECT_EQ(f.link_state(), DispDataTimer::LinkState::Connected);
    const auto reads = db->reads();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1].start, 4990) << "the same window";
    EXPECT_EQ(reads[1].end, 5000);
    EXPECT_EQ(graph_data_global.time_array.back(), 5000);
    EXPECT_FALSE(f.history_retry->isActive());

    // A read that fails on a working connection is read again too; going
    // live hands the retries to the refresh timer.
    db->failing_read_drops = false;
    db->fail_reads = 1;
    set_history(6000, 10);
    f.read_history_data();
    ASSERT_TRUE(run_until([&] { return graph_signals() == 2; }, 5000));
    EXPECT_EQ(db->reads().back().end, 6000);
    db->fail_reads = 1;
    set_history(7000, 10);
    f.read_history_data();
    ASSERT_TRUE(run_until([&] { return f.history_retry->isActive(); }, 5000));
    set_live(10, 20);
    db->set_server_time(10000);
    f.set_runtime_mode();
    settle(f);
    EXPECT_FALSE(f.history_retry->isActive());
    EXPECT_EQ(db->reads().back().end, 10000);
    f.cleanup();
}

// A live read that fails after the pause is read again as the paused window.
TEST_F(Feed, AReadThatFailedWhilePausedIsReadAgainAsThePausedWindow) {
    set_row_tags({1});
    set_live(10, 1);
    db->set_server_time(10000);
    DispDataTimer &f = make_feed();
    f.history_retry_floor = std::chrono::milliseconds(0);
    f.set_runtime_mode();
    settle(f);
    ASSERT_EQ(graph_signals(), 1);

    db->set_server_time(10003);
    db->hold_reads();
    db->fail_reads = 1;
    f.start_worker_thread();
    table_data_global.timeInfo.running_mode = 2; // the pause
    f.set_history_mode();
    db->release_reads();
    ASSERT_TRUE(run_until([&] { return graph_signals() == 2; }, 5000)) << "nothing read the paused window again";
    EXPECT_EQ(db->reads().back().start, 9990);
    EXPECT_EQ(db->reads().back().end, 10000) << "the window the pause keeps";
    EXPECT_EQ(graph_data_global.time_array.back(), 10000);
    EXPECT_TRUE(std::isnan(table_data_global.tableData[0].Current));
}

// A window read and shown while the view is paused or in history has nothing
// left to read: neither the pause slot while paused nor a later pause, after
// the view went live and showed the present, reads anything again.
TEST_F(Feed, AWindowShownWhilePausedIsNotReadAgain) {
    set_row_tags({1});
    set_live(10); // a 20 s refresh: no tick of the timer within the test
    db->set_server_time(10000);
    DispDataTimer &f = make_feed();
    f.set_runtime_mode();
    settle(f);

    set_history(5000, 10);
    f.read_history_data();
    settle(f);
    ASSERT_EQ(graph_signals(), 2);
    ASSERT_EQ(graph_data_global.time_array.back(), 5000);
    f.set_history_mode();
    EXPECT_FALSE(f.history_retry->isActive()) << "the history window shown is to be read again";

    set_live(10);
    db->set_server_time(10010);
    f.set_runtime_mode();
    settle(f);
    ASSERT_EQ(graph_data_global.time_array.back(), 10010);
    table_data_global.timeInfo.running_mode = 2; // the pause
    f.set_history_mode();
    EXPECT_FALSE(f.history_retry->isActive()) << "the paused window shown is to be read again";
    const std::size_t reads = db->reads().size();
    settle(f);
    EXPECT_EQ(db->reads().size(), reads);
    EXPECT_EQ(graph_signals(), 3);
    f.cleanup();
}

// The view is paused, or given a history window, while the connection is
// being opened again (the tick's reopening, or the replacement after a
// liveness check). Once it opens, the feed reads what the view shows then,
// never the live window of the tick that asked for it: a paused window whose
// read failed and a history window are read, and a pause with nothing to read
// again reads nothing.
TEST_F(Feed, AConnectionOpenedAfterThePauseReadsWhatTheViewShowsNow) {
    struct Case {
        const char *name;
        bool shown;          // the live view showed [9990, 10000] before the connection was lost
        bool check;          // the liveness check's replacement is held, else the tick's reopening
        qint64 history_end;  // 0: the pause button; else the history window picked
        qint64 expected_end; // the end of the one read after the opening; 0: no read
    };
    const Case cases[] = {
        {"reopening, paused", true, false, 0, 10000},
        {"reopening, history window", true, false, 8000, 8000},
        {"replacement, paused", true, true, 0, 10000},
        {"replacement, history window", true, true, 8000, 8000},
        {"first opening failed, paused before any window", false, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_shared_records();
        logs->clear();
        emitted.clear();
        set_row_tags({1});
        set_live(10); // a 20 s refresh: no tick of the timer within the case
        db->set_server_time(10000);
        db->open_ok = c.shown;
        DispDataTimer &f = make_feed();
        if (c.shown) {
            f.set_runtime_mode();
            settle(f);
            ASSERT_EQ(graph_data_global.time_array.back(), 10000);
            // The next live read fails on a dead connection.
            db->conn(1)->alive = false;
            db->fail_reads = 1;
            db->set_server_time(10002);
            if (c.check) {
                db->hold_links();
            } else {
                db->open_ok = false; // the replacement fails: the next tick reopens
            }
            f.start_worker_thread();
            if (!c.check) {
                settle(f);
                ASSERT_FALSE(f.tsdb_conn);
                db->open_ok = true;
                db->hold_links();
                db->set_server_time(10005);
                f.start_worker_thread();
            }
        } else {
            db->open_ok = true;
            db->hold_links();
            f.set_runtime_mode();
        }
        ASSERT_TRUE(run_until([&] { return c.check ? db->pings == 1 : db->opens == (c.shown ? 3 : 2); }, 5000));
        ASSERT_EQ(f.queries_in_flight(), 1);
        const std::size_t reads_before = db->reads().size();
        const int published_before = graph_signals();
        db->set_server_time(10010); // the present has moved on
        if (c.history_end) {
            set_history(c.history_end, 10);
            f.read_history_data();
        } else {
            table_data_global.timeInfo.running_mode = 2; // the pause button
            f.set_history_mode();
        }
        db->release_links();
        settle(f);

        EXPECT_TRUE(f.tsdb_conn);
        const auto reads = db->reads();
        if (!c.expected_end) {
            EXPECT_EQ(reads.size(), reads_before) << "a read after the opening";
            EXPECT_EQ(graph_signals(), published_before);
            EXPECT_TRUE(graph_data_global.time_array.empty());
        } else {
            EXPECT_EQ(reads.size(), reads_before + 1) << "the window is read once";
            EXPECT_EQ(reads.back().end, c.expected_end) << "not the window the view shows";
            EXPECT_EQ(reads.back().start, c.expected_end - 10);
            EXPECT_EQ(graph_signals(), published_before + 1);
            EXPECT_EQ(graph_data_global.time_array.back(), c.expected_end);
            EXPECT_TRUE(std::isnan(table_data_global.tableData[0].Current));
        }
        EXPECT_FALSE(f.timer->isActive());
        EXPECT_FALSE(f.history_retry->isActive()) << "nothing is left to read";
        EXPECT_EQ(db->gui_calls, gui_calls_after_construction) << "the GUI thread waited for the database";
        feed.reset();
        db = std::make_shared<FakeDb>();
    }
}

// An opening or a liveness check that hangs is no working connection: past
// the bound the state says so, in every mode, and the answer, when it comes,
// gives the connection back.
TEST_F(Feed, AHangingOpeningOrCheckIsLostWithinTheBound) {
    for (const bool check : {false, true}) {
        SCOPED_TRACE(check ? "liveness check" : "first opening");
        reset_shared_records();
        logs->clear();
        emitted.clear();
        set_row_tags({1});
        set_history(1000, 10);
        table_data_global.timeInfo.fresh_rate = 1;
        if (!check)
            db->hold_links();
        DispDataTimer &f = make_feed(check);
        f.overdue_floor = std::chrono::milliseconds(0); // three refresh periods: 3 s
        f.history_retry_floor = std::chrono::milliseconds(0);
        QElapsedTimer clock;
        clock.start();
        if (check) {
            db->fail_reads = 1; // an error of the statement: the connection stays
            db->hold_links();
            f.read_history_data();
            ASSERT_TRUE(run_until([&] { return db->pings == 1; }, 5000));
            EXPECT_EQ(f.link_state(), DispDataTimer::LinkState::Connected);
        }
        const auto bound = check ? 3000 : DispDataTimer::kOverdueFloor.count(); // the opening was timed at once
        ASSERT_TRUE(run_until([&] { return f.link_state() == DispDataTimer::LinkState::Lost; }, 15000));
        EXPECT_GE(clock.elapsed(), bound - 100);
        EXPECT_LT(clock.elapsed(), bound + kGrossFreezeMs);
        EXPECT_EQ(f.queries_in_flight(), 1) << "the " << (check ? "check" : "opening") << " goes on";
        EXPECT_EQ(logs->count(warn, "No answer from the database for"), 1);

        db->release_links();
        ASSERT_TRUE(run_until([&] { return f.link_state() == DispDataTimer::LinkState::Connected; }, 5000));
        EXPECT_EQ(logs->count(info, "The database answered again."), 1);
        if (check) {
            EXPECT_TRUE(run_until([&] { return graph_signals() == 1; }, 5000)) << "the window is read again";
        }
        settle(f);
        feed.reset();
        db = std::make_shared<FakeDb>();
    }
}

TEST_F(Feed, ConnectionIsClosedOnlyWhenNoTaskHoldsTheLock) {
    set_row_tags({1});
    DispDataTimer &f = make_feed();
    f.change_reader();
    db->conn(1)->alive = false;
    db->open_ok = false;
    std::promise<void> locked;
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> guard(*f.conn_lock);
        locked.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        db->note("reader done");
    });
    EXPECT_EQ(locked.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    f._handle_data_error(QStringLiteral("server closed the connection"));
    settle(f);
    holder.join();
    const auto events = db->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "reader done");
    EXPECT_EQ(events[1], "close 1");
}

// ------------------------------------------------------------------ the query task

TEST_F(Feed, WorkTaskReadsBySampleUnitInTagOrder) {
    struct Case {
        const char *unit;
        const char *table; // "" = raw samples; nullptr = refused
        const char *column;
    };
    const std::vector<Case> cases{{"sec", "", ""},
                                  {"min", "tsdata_minutely", "avg_value"},
                                  {"hour", "tsdata_hourly", "avg_value"},
                                  {"day", nullptr, nullptr}};
    auto conn = db->open_conn();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.unit);
        const std::size_t before = db->reads().size();
        WorkTask task(conn, {3, 1}, ts_to_aware(7200), ts_to_aware(10800), QString::fromLatin1(c.unit),
                      std::make_shared<std::recursive_mutex>(), db);
        std::vector<qint64> times;
        FloatMatrix values;
        QString error;
        QObject::connect(task.signals.get(), &WorkerSignals::data_ready,
                         [&](const std::vector<qint64> &t, const FloatMatrix &v) {
                             times = t;
                             values = v;
                         });
        QObject::connect(task.signals.get(), &WorkerSignals::data_error, [&](const QString &m) { error = m; });
        task.run();
        if (!c.table) {
            EXPECT_EQ(db->reads().size(), before);
            EXPECT_FALSE(error.isEmpty());
            continue;
        }
        ASSERT_EQ(db->reads().size(), before + 1);
        EXPECT_EQ(db->reads().back().table, c.table);
        EXPECT_EQ(db->reads().back().column, c.column);
        ASSERT_FALSE(times.empty());
        EXPECT_EQ(values.at(0, 0), read_value(3, times[0]));
        EXPECT_EQ(values.at(0, 1), read_value(1, times[0]));
    }
}

TEST_F(Feed, WorkTaskFailureLogsRollsBackAndReportsTheBareText) {
    struct Case {
        bool rollback_throws;
        bool with_conn;
        const char *message;
    };
    const std::vector<Case> cases{
        {false, true, "boom"}, {true, true, "boom"}, {false, false, "no database connection"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        logs->clear();
        db->rollback_throws = c.rollback_throws;
        db->fail_reads = 1;
        const int rollbacks = db->rollbacks;
        WorkTask task(c.with_conn ? db->open_conn() : nullptr, {1}, ts_to_aware(100), ts_to_aware(110),
                      QStringLiteral("sec"), std::make_shared<std::recursive_mutex>(), db);
        int ready = 0;
        QStringList errors;
        QObject::connect(task.signals.get(), &WorkerSignals::data_ready, [&] { ++ready; });
        QObject::connect(task.signals.get(), &WorkerSignals::data_error, [&](const QString &m) { errors << m; });
        task.run();
        EXPECT_EQ(ready, 0);
        EXPECT_EQ(errors, QStringList{QString::fromLatin1(c.message)});
        EXPECT_EQ(logs->count(err, std::string("Error in WorkTask: ") + c.message), 1);
        EXPECT_EQ(db->rollbacks, rollbacks + 1);
        db->fail_reads = 0;
    }
}

// A read whose wait the closing program ended failed nothing: no error line
// and no data_error, only a note.
TEST_F(Feed, WorkTaskEndedByClosingReportsNothing) {
    auto closing = std::make_shared<histlink::Interrupter>();
    closing->trigger();
    db->fail_reads = 1;
    WorkTask task(db->open_conn(), {1}, ts_to_aware(100), ts_to_aware(110), QStringLiteral("sec"),
                  std::make_shared<std::recursive_mutex>(), db, nullptr, closing);
    int answers = 0;
    QObject::connect(task.signals.get(), &WorkerSignals::data_ready, [&] { ++answers; });
    QObject::connect(task.signals.get(), &WorkerSignals::data_error, [&] { ++answers; });
    task.run();
    EXPECT_EQ(answers, 0);
    EXPECT_EQ(logs->count(err, ""), 0);
    EXPECT_EQ(logs->count(info, "Read ended by closing: boom"), 1);
}

TEST_F(Feed, WorkTaskWithEmptyWindowAnswersWithoutLockOrRead) {
    auto lock = std::make_shared<std::recursive_mutex>();
    std::promise<void> locked, finished;
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> guard(*lock);
        locked.set_value();
        finished.get_future().wait_for(std::chrono::seconds(5));
    });
    EXPECT_EQ(locked.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    WorkTask task(db->open_conn(), {1}, ts_to_aware(100), ts_to_aware(100), QStringLiteral("sec"), lock, db);
    std::optional<std::pair<std::vector<qint64>, FloatMatrix>> got;
    QObject::connect(task.signals.get(), &WorkerSignals::data_ready,
                     [&](const std::vector<qint64> &t, const FloatMatrix &v) { got.emplace(t, v); });
    auto run = std::async(std::launch::async, [&] { task.run(); });
    const bool done = run.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    finished.set_value();
    holder.join();
    run.wait();
    EXPECT_TRUE(done) << "the task waited for the lock";
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->first.empty());
    EXPECT_EQ(got->second.ndim, 1);
    EXPECT_TRUE(got->second.empty());
    EXPECT_TRUE(db->reads().empty());
}

// ------------------------------------------------------------------ shut-down

TEST_F(Feed, CleanupWaitsClosesAndNothingRunsAfterwards) {
    set_row_tags({1});
    set_live(10, 1);
    db->set_server_time(10000);
    DispDataTimer &f = make_feed();
    db->hold_reads();
    f.set_runtime_mode();
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        db->release_reads();
    });
    f.cleanup();
    releaser.join();
    EXPECT_EQ(db->events(), (std::vector<std::string>{"read begin", "read end", "close 1"}));
    EXPECT_FALSE(f.timer->isActive());

    // The finished query's result, a mode slot and a tick all do nothing now.
    settle(f);
    f.set_runtime_mode();
    f.read_history_data();
    f.start_worker_thread();
    settle(f);
    EXPECT_TRUE(emitted.empty());
    EXPECT_EQ(db->reads().size(), 1u);
    EXPECT_FALSE(f.timer->isActive());
}

// Closing ends an opening, a reopening or a liveness check that waits on the
// server: nothing failed, so nothing is logged as an error and no answer is
// reported, whether the ended opening throws or gives none.
TEST_F(Feed, AnOpeningOrCheckEndedByClosingIsNoFailure) {
    enum class Held { FirstOpening, Reopening, Check };
    for (const Held held : {Held::FirstOpening, Held::Reopening, Held::Check}) {
        for (const bool throws : {false, true}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(held)) + (throws ? " throws" : " gives none"));
            reset_shared_records();
            set_row_tags({1});
            set_history(1000, 10);
            db = std::make_shared<FakeDb>();
            db->open_throws = throws;
            db->open_ok = held != Held::Reopening;
            if (held == Held::FirstOpening)
                db->hold_links();
            DispDataTimer &f = make_feed(held != Held::FirstOpening);
            db->open_ok = true;
            db->hold_links();
            if (held == Held::Check)
                db->fail_reads = 1;
            if (held != Held::FirstOpening)
                f.read_history_data();
            // The opening of the first connection or of the second, or the check, waits.
            const int opens = held == Held::FirstOpening ? 1 : held == Held::Reopening ? 2 : 0;
            ASSERT_TRUE(run_until([&] { return db->pings == 1 || (opens > 0 && db->opens == opens); }, 5000));
            logs->clear();
            f.cleanup(); // waits for the pool
            QCoreApplication::sendPostedEvents();
            EXPECT_EQ(logs->count(err, ""), 0) << "an error line for work that closing ended";
            EXPECT_EQ(logs->count(info, held == Held::Check ? "Connection check ended by closing"
                                                            : "Connection attempt ended by closing"),
                      1);
            EXPECT_EQ(logs->find("Attempting to reconnect"), -1);
            feed.reset();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
}

TEST_F(Feed, CleanupWithoutConnectionClosesNothing) {
    db->open_ok = false;
    DispDataTimer &f = make_feed();
    EXPECT_FALSE(f.tsdb_conn);
    f.cleanup();
    EXPECT_EQ(db->closes, 0);
}

} // namespace
