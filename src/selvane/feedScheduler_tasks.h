// The pool's side of the display data feed: the database seam the feed reads
// through, the server clock it measures, and the tasks its one-thread pool
// runs (a read, and opening or checking the connection). The feed itself,
// on the GUI thread, is DispDataTimer in feedScheduler.h.
#pragma once

#include "seriesQuery.h"
#include "sharedState.h"

#include <QObject>
#include <QRunnable>
#include <QString>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The longest the feed waits for the server's next bytes during a read, a
// clock query or a liveness check before it asks whether the server still
// works on it, and drops the connection when it does not.
inline constexpr std::chrono::milliseconds FEED_REPLY_TIMEOUT = histlink::kProgramReplyTimeout;

// Everything the feed asks of the database. The feed never uses a connection
// itself: every opening, check, close and read goes through this interface,
// so the whole feed can be driven without a server.
class FeedDatabase {
public:
    virtual ~FeedDatabase() = default;
    // An open connection, or null when none can be made, with the reason in `why`.
    virtual histlink::ConnPtr open(const histlink::ConnSettings &settings, std::string &why) = 0;
    // True while the connection answers; never throws.
    virtual bool ping(const histlink::ConnPtr &conn) = 0;
    virtual void close(const histlink::ConnPtr &conn) = 0;
    // True once the connection is closed, also when a read whose server
    // stopped answering dropped it; never waits for the server or a reader.
    virtual bool closed(const histlink::ConnPtr &conn) = 0;
    virtual void rollback(const histlink::ConnPtr &conn) = 0;
    // The server's current time in epoch microseconds, or no value when it
    // cannot be asked; never throws.
    virtual std::optional<qint64> server_now(const histlink::ConnPtr &conn) = 0;
    // The local wall clock in epoch microseconds, against which the server
    // clock is measured.
    virtual qint64 local_now_us();
    virtual AlignedSeries read_raw(const histlink::ConnPtr &conn, const std::vector<int> &tag_ids,
                                   const histlink::AwareTime &start, const histlink::AwareTime &end) = 0;
    virtual AlignedSeries read_aggregated(const histlink::ConnPtr &conn, const std::string &table,
                                          const std::string &value_column, const std::vector<int> &tag_ids,
                                          const histlink::AwareTime &start, const histlink::AwareTime &end) = 0;
};

// The feed's database on PostgreSQL through histlink and seriesQuery; its
// connections give up on a server that stays silent for `reply_timeout` and
// then does not show that it is still working.
std::shared_ptr<FeedDatabase> postgres_feed_database(std::chrono::milliseconds reply_timeout = FEED_REPLY_TIMEOUT);

namespace feedScheduler {
// The server's now() in epoch microseconds on `conn`; no value on any failure
// (after a guarded rollback). The caller holds the lock that guards `conn`.
std::optional<qint64> _fetch_server_now(const histlink::ConnPtr &conn);
} // namespace feedScheduler

// The server clock as the feed last measured it: its offset from the local
// clock. Measured on the pool thread with every read and after every opening,
// read by the GUI thread, which so computes the live window without asking
// the server.
class ServerClock {
public:
    // Reads the server's time on `conn` (the caller holds the lock that
    // guards it) and keeps its offset, or that the reading failed.
    void measure(FeedDatabase &db, const histlink::ConnPtr &conn);
    // The server's time now in epoch microseconds; no value before the first
    // reading or when the latest one failed.
    std::optional<qint64> now_us(FeedDatabase &db) const;

private:
    static constexpr qint64 kUnknown = std::numeric_limits<qint64>::min();
    std::atomic<qint64> offset_us_{kUnknown};
};

// The signal carrier of one WorkTask; it lives in the thread that built the task.
class WorkerSignals : public QObject {
    Q_OBJECT
public:
    WorkerSignals() : QObject(nullptr) {}

Q_SIGNALS:
    void data_ready(const std::vector<qint64> &times, const FloatMatrix &values);
    void data_error(const QString &message);
};

// One read of the feed, run on the feed's pool thread. It keeps its own copies
// of the connection, tag list and lock, so later changes of the feed never
// reach a task that is already built, and a connection replaced meanwhile
// stays alive until the task is done with it.
class WorkTask : public QRunnable {
public:
    // With a server clock, a successful read also measures it. `closing` is
    // the interrupter that ends the read's waits when its owner closes: a
    // read ended by it failed nothing and reports nothing.
    WorkTask(histlink::ConnPtr db_conn, std::vector<int> address, histlink::AwareTime start_time,
             histlink::AwareTime end_time, QString sample_unit = QStringLiteral("sec"),
             std::shared_ptr<std::recursive_mutex> conn_lock = nullptr, std::shared_ptr<FeedDatabase> db = nullptr,
             std::shared_ptr<ServerClock> server_clock = nullptr,
             std::shared_ptr<const histlink::Interrupter> closing = nullptr);
    ~WorkTask() override;
    WorkTask(const WorkTask &) = delete;
    WorkTask &operator=(const WorkTask &) = delete;

    void run() override;
    // Holds conn_lock while alive; locks nothing for a task built without a lock.
    std::unique_lock<std::recursive_mutex> _conn_lock();

    struct DeleteLater {
        void operator()(QObject *o) const;
    };
    // Released through the event loop of its own thread, after the queued
    // announcement has been delivered.
    std::unique_ptr<WorkerSignals, DeleteLater> signals;
    histlink::ConnPtr db_conn;
    std::vector<int> address;
    histlink::AwareTime start_time;
    histlink::AwareTime end_time;
    QString sample_unit;
    std::shared_ptr<std::recursive_mutex> conn_lock;

private:
    void fail(const std::string &text);
    std::shared_ptr<FeedDatabase> db_;
    std::shared_ptr<ServerClock> server_clock_;
    std::shared_ptr<const histlink::Interrupter> closing_;
};

// The signal carrier of one LinkTask; it lives in the thread that built the task.
class LinkSignals : public QObject {
    Q_OBJECT
public:
    LinkSignals() : QObject(nullptr) {}

Q_SIGNALS:
    // An opening ended: the new connection, or null.
    void opened(const histlink::ConnPtr &conn);
    // A liveness check ended: true when the connection answered; otherwise
    // the replacement that was opened, or null.
    void checked(bool alive, const histlink::ConnPtr &replacement);
};

// Opening, checking and replacing the feed's connection, run on the feed's
// pool thread: a connect timeout or a silent server holds only that thread.
class LinkTask : public QRunnable {
public:
    enum class Job {
        Open,            // open the first connection (no settings: none can be opened)
        Reopen,          // open one in place of a connection that was lost; a failure is logged
        CheckAndReplace, // ping `conn`; when it is dead, close it and open another
    };
    // `closing` as for WorkTask: an opening or check whose wait it ended
    // failed nothing and reports nothing.
    LinkTask(Job job, std::shared_ptr<FeedDatabase> db, std::optional<histlink::ConnSettings> settings,
             histlink::ConnPtr conn, std::shared_ptr<std::recursive_mutex> conn_lock,
             std::shared_ptr<ServerClock> server_clock, std::shared_ptr<const histlink::Interrupter> closing = nullptr);
    LinkTask(const LinkTask &) = delete;
    LinkTask &operator=(const LinkTask &) = delete;

    void run() override;

    std::unique_ptr<LinkSignals, WorkTask::DeleteLater> signals;

private:
    // An open connection whose server answered the clock query, or null with the reason in `why`.
    histlink::ConnPtr open_and_measure(std::string &why);
    // True, after a note in the log, when closing ended the wait that failed.
    bool ended_by_closing(const char *what, const std::string &why) const;

    Job job_;
    std::shared_ptr<FeedDatabase> db_;
    std::optional<histlink::ConnSettings> settings_;
    histlink::ConnPtr conn_;
    std::shared_ptr<std::recursive_mutex> conn_lock_;
    std::shared_ptr<ServerClock> server_clock_;
    std::shared_ptr<const histlink::Interrupter> closing_;
};
