/*
 * Runs the feed's blocking database work on a pool thread and hands the outcome back through a Qt
 * signal. A read locks the connection, fetches raw or aggregated rows by sample unit, measures the
 * server clock again and emits the arrays; a link job opens or pings a connection and emits the
 * result, with null for none. Exceptions from the database calls are caught inside the tasks and
 * become a log line and an answer. If the closing interrupter has triggered by the time work
 * fails, the task logs that and emits nothing. The tasks share the connection, guarded by the
 * recursive mutex, and the clock offset, an atomic that is read without that lock.
 */
#include "feedScheduler_tasks.h"

#include "journal_setup.h"

#include <QMetaType>

#include <exception>

namespace {

// The logger is built on the first call; C++ makes that initialisation thread-safe, so the pool
// thread may be the first to log.
std::shared_ptr<spdlog::logger> feed_log() {
    static const auto logger = module_logger("feedScheduler");
    return logger;
}

// Keeps no connection of its own and takes no lock: each call works on the connection passed in,
// and the tasks hold the mutex around calls on a shared one.
class PostgresFeedDatabase final : public FeedDatabase {
public:
    explicit PostgresFeedDatabase(std::chrono::milliseconds reply_timeout) : reply_timeout_(reply_timeout) {}
    histlink::ConnPtr open(const histlink::ConnSettings &settings, std::string &why) override {
        histlink::ConnPtr conn = histlink::get_conn(settings, &why);
        // The reply timeout is set once the connection exists, so it bounds later waits and not
        // the opening itself.
        if (conn)
            conn->set_reply_timeout(reply_timeout_);
        return conn;
    }
    bool ping(const histlink::ConnPtr &conn) override { return histlink::ping(conn); }
    void close(const histlink::ConnPtr &conn) override {
        if (conn)
            conn->close();
    }
    bool closed(const histlink::ConnPtr &conn) override { return !conn || conn->closed(); }
    void rollback(const histlink::ConnPtr &conn) override {
        // Unlike close(), which ignores a null connection, this throws, so callers must be ready
        // to catch; WorkTask::fail() does.
        if (!conn)
            throw histlink::Error("no database connection");
        conn->rollback();
    }
    std::optional<qint64> server_now(const histlink::ConnPtr &conn) override {
        return feedScheduler::_fetch_server_now(conn);
    }
    AlignedSeries read_raw(const histlink::ConnPtr &conn, const std::vector<int> &tag_ids,
                           const histlink::AwareTime &start, const histlink::AwareTime &end) override {
        return fetch_tsdata_aligned_arrays(conn, tag_ids, start, end);
    }
    AlignedSeries read_aggregated(const histlink::ConnPtr &conn, const std::string &table,
                                  const std::string &value_column, const std::vector<int> &tag_ids,
                                  const histlink::AwareTime &start, const histlink::AwareTime &end) override {
        return fetch_aggregated_tsdata_aligned_arrays(conn, table, value_column, tag_ids, start, end);
    }

private:
    const std::chrono::milliseconds reply_timeout_;
};

// Both task constructors call this, so the types are registered before a task can emit. The static
// makes later calls a mere check.
void register_result_types() {
    // The task's signals cross threads by queued connection, which copies
    // their arguments through the meta-type system.
    static const bool done = [] {
        qRegisterMetaType<std::vector<qint64>>("std::vector<qint64>");
        qRegisterMetaType<FloatMatrix>("FloatMatrix");
        qRegisterMetaType<histlink::ConnPtr>("histlink::ConnPtr");
        return true;
    }();
    (void)done;
}

} // namespace

qint64 FeedDatabase::local_now_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::shared_ptr<FeedDatabase> postgres_feed_database(std::chrono::milliseconds reply_timeout) {
    return std::make_shared<PostgresFeedDatabase>(reply_timeout);
}

// Problems are thrown inside the function on purpose: a missing connection, an empty result and a
// failed query all reach the same rollback and come out as no value.
std::optional<qint64> feedScheduler::_fetch_server_now(const histlink::ConnPtr &conn) {
    try {
        if (!conn)
            throw histlink::Error("no database connection");
        // Microseconds, so the measured offset carries no rounding of its own;
        // 64-bit, so it goes on working after 2038.
        const histlink::Result r = conn->exec("SELECT (EXTRACT(EPOCH FROM now()) * 1000000)::bigint");
        if (r.rows() < 1 || r.columns() < 1 || r.is_null(0, 0))
            throw histlink::Error("server time query returned no row");
        const auto value = parse_int(r.text(0, 0));
        if (!value)
            throw histlink::Error("server time query returned no number");
        // now() is the start of the transaction: without autocommit the
        // transaction must end here, or every later call sees the same second.
        if (!conn->autocommit())
            conn->rollback();
        return static_cast<qint64>(*value);
    } catch (...) {
        // PostgreSQL refuses further statements in a failed transaction, so it is ended here for
        // the next user of the connection. The rollback can itself throw on a broken connection,
        // hence its own try.
        try {
            if (conn)
                conn->rollback();
        } catch (...) {
        }
        return std::nullopt;
    }
}

// ------------------------------------------------------------------ ServerClock

void ServerClock::measure(FeedDatabase &db, const histlink::ConnPtr &conn) {
    // Example: before = 1000000, after = 1040000 and a server reading of 6020000 give a midpoint
    // of 1020000 and an offset of 5000000, wrong by at most half the round trip, 20000. A failed
    // reading overwrites an earlier good offset with kUnknown.
    const qint64 before = db.local_now_us();
    const std::optional<qint64> server = db.server_now(conn);
    const qint64 after = db.local_now_us();
    // now() is taken when the statement reaches the server: about half way.
    offset_us_ = server ? *server - (before + (after - before) / 2) : kUnknown;
}

std::optional<qint64> ServerClock::now_us(FeedDatabase &db) const {
    // Loaded once into a local: the pool thread may store kUnknown between the test and the
    // addition, and a second load would then add that sentinel to the time.
    const qint64 offset = offset_us_;
    if (offset == kUnknown)
        return std::nullopt;
    return db.local_now_us() + offset;
}

// ------------------------------------------------------------------ WorkTask

void WorkTask::DeleteLater::operator()(QObject *o) const {
    if (o)
        o->deleteLater();
}

// Without a `db` the task reads through a PostgreSQL one with the default reply timeout. Without
// `closing`, every failure is reported as an error.
WorkTask::WorkTask(histlink::ConnPtr db_conn_, std::vector<int> address_, histlink::AwareTime start_time_,
                   histlink::AwareTime end_time_, QString sample_unit_,
                   std::shared_ptr<std::recursive_mutex> conn_lock_, std::shared_ptr<FeedDatabase> db,
                   std::shared_ptr<ServerClock> server_clock, std::shared_ptr<const histlink::Interrupter> closing)
    : QRunnable(), signals(new WorkerSignals), db_conn(std::move(db_conn_)), address(std::move(address_)),
      start_time(start_time_), end_time(end_time_), sample_unit(std::move(sample_unit_)),
      conn_lock(std::move(conn_lock_)), db_(db ? std::move(db) : postgres_feed_database()),
      server_clock_(std::move(server_clock)), closing_(std::move(closing)) {
    register_result_types();
}

WorkTask::~WorkTask() = default;

std::unique_lock<std::recursive_mutex> WorkTask::_conn_lock() {
    if (!conn_lock)
        return {};
    return std::unique_lock<std::recursive_mutex>(*conn_lock);
}

// Each path must end in data_ready or data_error unless closing ended the read: the feed
// dispatches nothing more until it has taken the answer.
void WorkTask::run() {
    try {
        AlignedSeries result;
        // An empty or reversed range touches neither lock nor connection and still answers, with
        // empty arrays. A null connection is therefore an error only when there is something to
        // read.
        if (end_time > start_time) {
            // One lock spans the read and the clock query, so no other user of the connection gets
            // in between. A failed clock query does not fail the read; it only leaves the clock
            // unknown.
            auto guard = _conn_lock();
            if (!db_conn)
                throw histlink::Error("no database connection");
            // The match is exact and case-sensitive: "hour" reads tsdata_hourly, while "Hour"
            // throws before any query and ends in fail().
            if (sample_unit == QLatin1String("sec"))
                result = db_->read_raw(db_conn, address, start_time, end_time);
            else if (sample_unit == QLatin1String("min"))
                result = db_->read_aggregated(db_conn, "tsdata_minutely", "avg_value", address, start_time, end_time);
            else if (sample_unit == QLatin1String("hour"))
                result = db_->read_aggregated(db_conn, "tsdata_hourly", "avg_value", address, start_time, end_time);
            else
                throw histlink::Error("unsupported sample unit: " + sample_unit.toStdString());
            // The next live window is computed from this reading, without a round trip of its own.
            if (server_clock_)
                server_clock_->measure(*db_, db_conn);
        }
        // The lock is released before announcing, so a GUI-thread slot that
        // takes it never waits for this task.
        Q_EMIT signals->data_ready(result.times, result.values);
    } catch (const std::exception &e) {
        fail(e.what());
    } catch (...) {
        fail("unknown error");
    }
}

// Called from the handlers in run(), where unwinding has already released the read's lock. The
// closing test comes first, so a feed that is shutting down does not wait for a rollback.
void WorkTask::fail(const std::string &text) {
    // Closing ended the wait: nothing failed, and no one waits for the answer.
    if (closing_ && closing_->triggered()) {
        feed_log()->info("Read ended by closing: {}", text);
        return;
    }
    feed_log()->error("Error in WorkTask: {}", text);
    // The rollback precedes the signal, so the failed transaction is ended before the feed can
    // dispatch again on this connection. Its own failure is swallowed, and the first error is the
    // one reported.
    try {
        auto guard = _conn_lock();
        db_->rollback(db_conn);
    } catch (...) {
    }
    Q_EMIT signals->data_error(QString::fromStdString(text));
}

// ------------------------------------------------------------------ LinkTask

LinkTask::LinkTask(Job job, std::shared_ptr<FeedDatabase> db, std::optional<histlink::ConnSettings> settings,
                   histlink::ConnPtr conn, std::shared_ptr<std::recursive_mutex> conn_lock,
                   std::shared_ptr<ServerClock> server_clock, std::shared_ptr<const histlink::Interrupter> closing)
    : QRunnable(), signals(new LinkSignals), job_(job), db_(std::move(db)), settings_(std::move(settings)),
      conn_(std::move(conn)), conn_lock_(std::move(conn_lock)), server_clock_(std::move(server_clock)),
      closing_(std::move(closing)) {
    register_result_types();
}

histlink::ConnPtr LinkTask::open_and_measure(std::string &why) {
    if (!settings_) {
        why = "no connection settings";
        return nullptr;
    }
    // Opened without the lock: the new connection is not shared yet, and a slow login would
    // otherwise hold up everyone waiting for the mutex.
    histlink::ConnPtr conn = db_->open(*settings_, why);
    if (!conn) {
        if (why.empty())
            why = "no connection was opened";
        return nullptr;
    }
    // The first live window after an opening needs the server clock.
    std::lock_guard<std::recursive_mutex> guard(*conn_lock_);
    // measure() returns nothing, so only closed() below reveals a dead server. If the clock query
    // fails but the connection stays open, the connection is still returned, with the clock
    // unknown.
    server_clock_->measure(*db_, conn);
    // A server that took the login and then stopped answering: the clock
    // query gave up and closed the connection, so none was opened.
    if (db_->closed(conn)) {
        why = "the server stopped answering after the login";
        return nullptr;
    }
    return conn;
}

// Asked only after a failure; an opening or ping that succeeded is announced even when closing has
// triggered.
bool LinkTask::ended_by_closing(const char *what, const std::string &why) const {
    if (!closing_ || !closing_->triggered())
        return false;
    feed_log()->info("{} ended by closing: {}", what, why);
    return true;
}

void LinkTask::run() {
    // Open and Reopen share this branch and answer with opened(); they differ only in what they
    // log.
    if (job_ != Job::CheckAndReplace) {
        histlink::ConnPtr conn;
        std::string why;
        bool raised = false;
        try {
            conn = open_and_measure(why);
        } catch (const std::exception &e) {
            why = e.what();
            raised = true;
        } catch (...) {
            why = "unknown error";
            raised = true;
        }
        if (!conn) {
            // No one waits for the answer any more.
            if (ended_by_closing("Connection attempt", why))
                return;
            // Reopen logs any failure, Open only one that was thrown. An Open without settings,
            // for instance, emits null and writes no line here.
            if (job_ == Job::Reopen)
                feed_log()->error("Reconnection failed: {}", why);
            else if (raised)
                feed_log()->error("Refresh failed: {}", why);
        }
        Q_EMIT signals->opened(conn);
        return;
    }

    bool alive = false;
    std::string check_error;
    try {
        // The ping waits for a reader that holds the lock. The guard ends with this block, so the
        // lock is free again before anything is emitted.
        std::lock_guard<std::recursive_mutex> guard(*conn_lock_);
        alive = conn_ && db_->ping(conn_);
    } catch (const std::exception &e) {
        check_error = e.what();
    } catch (...) {
        check_error = "unknown error";
    }
    if (alive) {
        Q_EMIT signals->checked(true, nullptr);
        return;
    }
    // check_error is empty when the ping simply returned false or there was no connection, so a
    // substitute text is logged.
    if (ended_by_closing("Connection check", check_error.empty() ? "no answer" : check_error))
        return;
    // Nothing may leave the pool thread: a check that fails counts as a dead connection.
    if (!check_error.empty())
        feed_log()->error("Connection check failed: {}", check_error);
    feed_log()->info("Attempting to reconnect to database...");
    // The old connection is closed before the new one is opened, so the two do not occupy the
    // server together. A close that throws is logged and does not stop the replacement.
    if (conn_) {
        try {
            // Under the lock: a reader may still be using it.
            std::lock_guard<std::recursive_mutex> guard(*conn_lock_);
            db_->close(conn_);
        } catch (const std::exception &e) {
            feed_log()->error("Error closing old connection: {}", e.what());
        } catch (...) {
            feed_log()->error("Error closing old connection: unknown error");
        }
    }
    histlink::ConnPtr replacement;
    std::string why;
    try {
        replacement = open_and_measure(why);
    } catch (const std::exception &e) {
        why = e.what();
    } catch (...) {
        why = "unknown error";
    }
    if (!replacement) {
        if (ended_by_closing("Reconnection", why))
            return;
        feed_log()->error("Reconnection failed: {}", why);
    }
    // A failed replacement is announced too, as false with null; without that answer the feed
    // would go on waiting for this task.
    Q_EMIT signals->checked(false, replacement);
}
