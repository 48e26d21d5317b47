// Helpers shared by the feed's unit and database tests: an event loop, a log
// capture and a way to wait until every dispatched query has been taken.
#pragma once

#include "event_loop_watch.h"
#include "feedScheduler.h"
#include "gap_watch.h"
#include "journal_setup.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

inline QCoreApplication &feed_test_app() {
    static int argc = 1;
    static char name[] = "test_feedScheduler";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Keeps every log line of the process so tests can count exact texts.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    using Line = std::pair<spdlog::level::level_enum, std::string>;
    std::vector<Line> lines() {
        std::lock_guard<std::mutex> lock(this->mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(this->mutex_);
        lines_.clear();
    }
    // Lines at `level` that begin with `prefix`.
    int count(spdlog::level::level_enum level, const std::string &prefix) {
        int n = 0;
        for (const auto &l : lines())
            if (l.first == level && l.second.compare(0, prefix.size(), prefix) == 0)
                ++n;
        return n;
    }
    // Index of the first line holding `text` at or after `from`, -1 when none.
    // A `from` of -1 (a previous find that found nothing) finds nothing, so a
    // chain of finds fails its checks instead of reading out of bounds.
    int find(const std::string &text, int from = 0) {
        if (from < 0)
            return -1;
        const auto all = lines();
        for (int i = from; i < static_cast<int>(all.size()); ++i)
            if (all[static_cast<std::size_t>(i)].second.find(text) != std::string::npos)
                return i;
        return -1;
    }

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override {
        lines_.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<Line> lines_;
};

inline std::shared_ptr<CaptureSink> feed_log_capture() {
    static const auto sink = [] {
        auto s = std::make_shared<CaptureSink>();
        set_module_sinks({s}, spdlog::level::debug);
        return s;
    }();
    return sink;
}

// Runs the event loop until every query the feed dispatched has been taken
// on this thread (including the ones dispatched while taking results).
inline void settle(DispDataTimer &feed, int timeout_ms = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeout_ms) {
        feed.thread_pool.waitForDone(50);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        if (feed.queries_in_flight() == 0 && feed.thread_pool.activeThreadCount() == 0)
            return;
    }
}

// Runs the event loop until `done` holds or the time is up.
inline bool run_until(const std::function<bool()> &done, int timeout_ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeout_ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (done())
            return true;
        QThread::msleep(5);
    }
    return done();
}

// Runs the event loop until the feed's first opening has answered; true when
// it opened a connection.
inline bool wait_opened(DispDataTimer &feed, int timeout_ms = 10000) {
    run_until([&] { return feed.link_state() != DispDataTimer::LinkState::Connecting; }, timeout_ms);
    return feed.tsdb_conn != nullptr;
}

inline void reset_shared_records() {
    table_data_global = TableData();
    graph_data_global = GraphData();
}

inline void set_row_tags(const std::vector<int> &ids) {
    for (int i = 0; i < MAXLINE; ++i)
        table_data_global.tableData[static_cast<std::size_t>(i)].DBID =
            i < static_cast<int>(ids.size()) ? ids[static_cast<std::size_t>(i)] : -1;
}

// The server's current whole second (the wall clock, not the transaction start).
inline qint64 server_second(const histlink::ConnPtr &conn) {
    return std::stoll(conn->exec("SELECT floor(EXTRACT(EPOCH FROM clock_timestamp()))::bigint").text(0, 0));
}

// Runs `step` on a thread of its own at once and then every `period`, until destroyed.
class PeriodicTask {
public:
    PeriodicTask(std::chrono::milliseconds period, std::function<void()> step)
        : thread_([this, period, step = std::move(step)] {
              std::unique_lock<std::mutex> lock(m_);
              while (!stop_) {
                  lock.unlock();
                  try {
                      step();
                  } catch (const std::exception &e) {
                      std::fprintf(stderr, "periodic task failed: %s\n", e.what()); // the test's checks then fail
                  }
                  lock.lock();
                  cv_.wait_for(lock, period, [this] { return stop_; });
              }
          }) {}
    ~PeriodicTask() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    PeriodicTask(const PeriodicTask &) = delete;
    PeriodicTask &operator=(const PeriodicTask &) = delete;

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_; // last: starts once the members above exist
};

// The program's database, passed through: a test overrides only the calls it
// watches or changes.
class ForwardingFeedDatabase : public FeedDatabase {
public:
    explicit ForwardingFeedDatabase(std::shared_ptr<FeedDatabase> real) : real_(std::move(real)) {}
    histlink::ConnPtr open(const histlink::ConnSettings &s, std::string &why) override { return real_->open(s, why); }
    bool ping(const histlink::ConnPtr &c) override { return real_->ping(c); }
    void close(const histlink::ConnPtr &c) override { real_->close(c); }
    bool closed(const histlink::ConnPtr &c) override { return real_->closed(c); }
    void rollback(const histlink::ConnPtr &c) override { real_->rollback(c); }
    std::optional<qint64> server_now(const histlink::ConnPtr &c) override { return real_->server_now(c); }
    AlignedSeries read_raw(const histlink::ConnPtr &c, const std::vector<int> &ids, const histlink::AwareTime &start,
                           const histlink::AwareTime &end) override {
        return real_->read_raw(c, ids, start, end);
    }
    AlignedSeries read_aggregated(const histlink::ConnPtr &c, const std::string &table, const std::string &column,
                                  const std::vector<int> &ids, const histlink::AwareTime &start,
                                  const histlink::AwareTime &end) override {
        return real_->read_aggregated(c, table, column, ids, start, end);
    }

protected:
    std::shared_ptr<FeedDatabase> real_;
};

// Runs this thread's event loop for `ms`, as the application would.
inline void run_events_for(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}
