#include "feedScheduler.h"

#include "journal_setup.h"

#include <QMetaType>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <set>

namespace {

const std::string kReloadAll = "reload_all";
const std::string kSubset = "subset";
const std::string kLeftExtend = "left_extend";
const std::string kRightExtend = "right_extend";

// Samples at the end of the cache that a later refresh may still change.
constexpr std::size_t kProvisional = 5;
// Per-second samples reach a historian late (buffering collectors, batch
// inserts, store and forward): a live refresh reads this much of the newest
// cached data again, so a sample up to this late still shows.
constexpr qint64 kSettleHorizonSec = 300;

constexpr int kConnectTimeoutSec = 30;

std::shared_ptr<spdlog::logger> feed_log() {
    static const auto logger = module_logger("feedScheduler");
    return logger;
}

class PostgresFeedDatabase final : public FeedDatabase {
public:
    explicit PostgresFeedDatabase(std::chrono::milliseconds reply_timeout) : reply_timeout_(reply_timeout) {}
    histlink::ConnPtr open(const histlink::ConnSettings &settings) override {
        histlink::ConnPtr conn = histlink::get_conn(settings);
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

// Rows [a0, a1) of `a` followed by rows [b0, b1) of `b`; both have `cols` columns.
FloatMatrix join_rows(const FloatMatrix &a, std::size_t a0, std::size_t a1, const FloatMatrix &b, std::size_t b0,
                      std::size_t b1, std::size_t cols) {
    FloatMatrix out;
    out.ndim = 2;
    out.cols = cols;
    out.rows = (a1 - a0) + (b1 - b0);
    out.data.reserve(out.rows * cols);
    out.data.insert(out.data.end(), a.data.begin() + static_cast<std::ptrdiff_t>(a0 * cols),
                    a.data.begin() + static_cast<std::ptrdiff_t>(a1 * cols));
    out.data.insert(out.data.end(), b.data.begin() + static_cast<std::ptrdiff_t>(b0 * cols),
                    b.data.begin() + static_cast<std::ptrdiff_t>(b1 * cols));
    return out;
}

std::vector<qint64> join_times(const std::vector<qint64> &a, std::size_t a0, std::size_t a1,
                               const std::vector<qint64> &b, std::size_t b0, std::size_t b1) {
    std::vector<qint64> out;
    out.reserve((a1 - a0) + (b1 - b0));
    out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(a0), a.begin() + static_cast<std::ptrdiff_t>(a1));
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(b0), b.begin() + static_cast<std::ptrdiff_t>(b1));
    return out;
}

std::size_t lower_bound_index(const std::vector<qint64> &times, qint64 t) {
    return static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), t) - times.begin());
}

std::size_t upper_bound_index(const std::vector<qint64> &times, qint64 t) {
    return static_cast<std::size_t>(std::upper_bound(times.begin(), times.end(), t) - times.begin());
}

// The whole epoch second at or before `epoch_us`.
qint64 second_of(qint64 epoch_us) {
    return histlink::AwareTime{epoch_us, 0}.floor_seconds();
}

double wall_clock_now() {
    using namespace std::chrono;
    return static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1e6;
}

// Runs one GUI-thread step; an error is logged and never reaches Qt's event loop.
template <typename F> void guarded(const char *context, F &&step) {
    try {
        step();
    } catch (const std::exception &e) {
        feed_log()->error("{}: {}", context, e.what());
    } catch (...) {
        feed_log()->error("{}: unknown error", context);
    }
}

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
    const qint64 before = db.local_now_us();
    const std::optional<qint64> server = db.server_now(conn);
    const qint64 after = db.local_now_us();
    // now() is taken when the statement reaches the server: about half way.
    offset_us_ = server ? *server - (before + (after - before) / 2) : kUnknown;
}

std::optional<qint64> ServerClock::now_us(FeedDatabase &db) const {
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

WorkTask::WorkTask(histlink::ConnPtr db_conn_, std::vector<int> address_, histlink::AwareTime start_time_,
                   histlink::AwareTime end_time_, QString sample_unit_,
                   std::shared_ptr<std::recursive_mutex> conn_lock_, std::shared_ptr<FeedDatabase> db,
                   std::shared_ptr<ServerClock> server_clock)
    : QRunnable(), signals(new WorkerSignals), db_conn(std::move(db_conn_)), address(std::move(address_)),
      start_time(start_time_), end_time(end_time_), sample_unit(std::move(sample_unit_)),
      conn_lock(std::move(conn_lock_)), db_(db ? std::move(db) : postgres_feed_database()),
      server_clock_(std::move(server_clock)) {
    register_result_types();
}

WorkTask::~WorkTask() = default;

std::unique_lock<std::recursive_mutex> WorkTask::_conn_lock() {
    if (!conn_lock)
        return {};
    return std::unique_lock<std::recursive_mutex>(*conn_lock);
}

void WorkTask::run() {
    try {
        AlignedSeries result;
        if (end_time > start_time) {
            auto guard = _conn_lock();
            if (!db_conn)
                throw histlink::Error("no database connection");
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

void WorkTask::fail(const std::string &text) {
    feed_log()->error("Error in WorkTask: {}", text);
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
                   std::shared_ptr<ServerClock> server_clock)
    : QRunnable(), signals(new LinkSignals), job_(job), db_(std::move(db)), settings_(std::move(settings)),
      conn_(std::move(conn)), conn_lock_(std::move(conn_lock)), server_clock_(std::move(server_clock)) {
    register_result_types();
}

histlink::ConnPtr LinkTask::open_and_measure() {
    if (!settings_)
        return nullptr;
    histlink::ConnPtr conn = db_->open(*settings_);
    if (conn) {
        // The first live window after an opening needs the server clock.
        std::lock_guard<std::recursive_mutex> guard(*conn_lock_);
        server_clock_->measure(*db_, conn);
    }
    return conn;
}

void LinkTask::run() {
    if (job_ == Job::Open) {
        histlink::ConnPtr conn;
        try {
            conn = open_and_measure();
        } catch (const std::exception &e) {
            feed_log()->error("Refresh failed: {}", e.what());
        } catch (...) {
            feed_log()->error("Refresh failed: unknown error");
        }
        Q_EMIT signals->opened(conn);
        return;
    }

    bool alive = false;
    try {
        std::lock_guard<std::recursive_mutex> guard(*conn_lock_);
        alive = conn_ && db_->ping(conn_);
    } catch (const std::exception &e) {
        // Nothing may leave the pool thread: a check that fails counts as a dead connection.
        feed_log()->error("Connection check failed: {}", e.what());
    }
    if (alive) {
        Q_EMIT signals->checked(true, nullptr);
        return;
    }
    feed_log()->info("Attempting to reconnect to database...");
    histlink::ConnPtr replacement;
    try {
        if (conn_) {
            try {
                // Under the lock: a reader may still be using it.
                std::lock_guard<std::recursive_mutex> guard(*conn_lock_);
                db_->close(conn_);
            } catch (const std::exception &e) {
                feed_log()->error("Error closing old connection: {}", e.what());
            }
        }
        replacement = open_and_measure();
    } catch (const std::exception &e) {
        feed_log()->error("Reconnection failed: {}", e.what());
        replacement = nullptr;
    } catch (...) {
        feed_log()->error("Reconnection failed: unknown error");
        replacement = nullptr;
    }
    Q_EMIT signals->checked(false, replacement);
}

// ------------------------------------------------------------------ DispDataTimer

DispDataTimer::DispDataTimer() : DispDataTimer(postgres_feed_database()) {}

DispDataTimer::DispDataTimer(std::shared_ptr<FeedDatabase> db)
    : QObject(nullptr), conn_lock(std::make_shared<std::recursive_mutex>()),
      server_clock(std::make_shared<ServerClock>()), db_(std::move(db)) {
    register_result_types();
    try {
        interrupter_ = std::make_shared<histlink::Interrupter>();
    } catch (const histlink::Error &e) {
        feed_log()->warn("Closing will wait for a running query: {}", e.what());
    }
    // Start-up opens on the calling thread, before the window shows, so that
    // the status bar can tell whether the feed is connected.
    if (const auto settings = connection_settings())
        tsdb_conn = db_->open(*settings);
    if (tsdb_conn) {
        std::lock_guard<std::recursive_mutex> guard(*conn_lock);
        server_clock->measure(*db_, tsdb_conn);
    }
    thread_pool.setMaxThreadCount(1);
    timer = new QTimer(this);
    // A coarse timer may fire early, in the same server second as the last
    // refresh, and a window that has not moved is read again whole.
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, &DispDataTimer::start_worker_thread);
}

DispDataTimer::~DispDataTimer() {
    closed_ = true;
    timer->stop();
    if (interrupter_)
        interrupter_->trigger();
    thread_pool.waitForDone();
}

std::optional<histlink::ConnSettings> DispDataTimer::connection_settings() const {
    if (!TSDBConn::tsdb_cfg)
        return std::nullopt;
    histlink::ConnSettings settings = *TSDBConn::tsdb_cfg;
    settings.connect_timeout = kConnectTimeoutSec;
    settings.interrupter = interrupter_;
    return settings;
}

void DispDataTimer::change_reader() {
    std::set<int> ids;
    for (const auto &row : table_data_global.tableData)
        if (row.DBID >= 0)
            ids.insert(row.DBID);
    address.assign(ids.begin(), ids.end());
    const TimeInfo &ti = table_data_global.timeInfo;
    duration_sec = ti.duration_sec;
    set_sample_unit();
    fresh_rate = ti.fresh_rate;
    if (ti.running_mode == 1)
        end_timestamp = -1;
    else if (ti.running_mode == 2)
        end_timestamp = ti.endtime.value_or(-1);
}

void DispDataTimer::set_sample_unit() {
    if (duration_sec <= 43210)
        sample_unit = QStringLiteral("sec");
    else if (duration_sec <= 2592010)
        sample_unit = QStringLiteral("min");
    else
        sample_unit = QStringLiteral("hour");
}

void DispDataTimer::set_runtime_mode() {
    if (closed_)
        return;
    change_reader();
    history_read_pending_ = false;
    timer->stop();
    start_worker_thread();
    timer->start(fresh_rate * 1000);
}

void DispDataTimer::set_history_mode() {
    if (closed_)
        return;
    timer->stop();
}

void DispDataTimer::read_history_data() {
    if (closed_)
        return;
    timer->stop();
    change_reader();
    if (in_flight_ > 0) {
        // Remember only that a read is due: the fields already hold the latest request.
        history_read_pending_ = true;
        return;
    }
    start_worker_thread();
}

void DispDataTimer::edit_addr_tags() {
    if (closed_)
        return;
    const int mode = table_data_global.timeInfo.running_mode;
    if (mode == 1)
        set_runtime_mode();
    else if (mode == 2)
        read_history_data();
}

void DispDataTimer::start_worker_thread() {
    if (closed_)
        return;
    // Logged and retried by the next tick; never a message box per tick.
    guarded("Refresh failed", [this] {
        if (address.empty())
            return;
        // Counted until the GUI thread has taken the result, not until the
        // pool thread returns: a tick must never start from a cache that a
        // finished but undelivered result is about to change.
        if (in_flight_ > 0)
            return;
        if (!tsdb_conn) {
            // The tick goes on once the opening has answered (_on_connection_opened).
            feed_log()->warn("DispDataTimer connection lost, trying to reconnect...");
            _start_link(LinkTask::Job::Open);
            return;
        }
        const auto [start, end] = _get_time_range();
        const std::string mode = _need_reload_all(start, end);
        _handle_reload_type(mode, start, end);
    });
}

void DispDataTimer::take_result() {
    if (in_flight_ > 0)
        --in_flight_;
}

void DispDataTimer::run_deferred_history_read() {
    if (history_read_pending_ && in_flight_ == 0 && !closed_) {
        history_read_pending_ = false;
        start_worker_thread();
    }
}

void DispDataTimer::replace_cache(const std::vector<qint64> &timestamps, const FloatMatrix &values) {
    graph_data_global.time_array = timestamps;
    graph_data_global.data_array = values;
    _notify_data_ready();
}

void DispDataTimer::_reload_all_data(const std::vector<qint64> &timestamps, const FloatMatrix &values) {
    take_result();
    if (closed_)
        return;
    guarded("Storing the query result failed", [&] {
        if (!_reject_stale_dispatch())
            replace_cache(timestamps, values);
    });
    run_deferred_history_read();
}

void DispDataTimer::_on_append_left(const std::vector<qint64> &timestamps, const FloatMatrix &values) {
    take_result();
    if (closed_)
        return;
    guarded("Storing the query result failed", [&] {
        if (!_reject_stale_dispatch() && _extend_start && _extend_end)
            _append_left(*_extend_start, *_extend_end, timestamps, values);
    });
    run_deferred_history_read();
}

void DispDataTimer::_on_append_right(const std::vector<qint64> &timestamps, const FloatMatrix &values) {
    take_result();
    if (closed_)
        return;
    guarded("Storing the query result failed", [&] {
        if (!_reject_stale_dispatch() && _extend_start && _extend_end)
            _append_right(*_extend_start, *_extend_end, timestamps, values);
    });
    run_deferred_history_read();
}

void DispDataTimer::_handle_data_error(const QString &msg) {
    take_result();
    if (closed_)
        return;
    guarded("Handling a query error failed", [&] {
        ++data_error_count;
        feed_log()->warn("Data error detected: {}", msg.toStdString());
        if (data_error_count % 10 != 1) {
            // A read whose server stopped answering dropped the connection:
            // the tick's reconnection takes over.
            if (tsdb_conn && db_->closed(tsdb_conn))
                tsdb_conn = nullptr;
            return;
        }
        // The check, and a replacement, answer in _on_connection_checked.
        _start_link(LinkTask::Job::CheckAndReplace);
    });
    run_deferred_history_read();
}

void DispDataTimer::_on_connection_opened(const histlink::ConnPtr &conn) {
    take_result();
    if (closed_) {
        close_unused(conn);
        return;
    }
    tsdb_conn = conn;
    // The fields already describe the latest request: the tick that asked
    // for the opening reads it now, or gives up when none was opened.
    history_read_pending_ = false;
    if (tsdb_conn)
        start_worker_thread();
}

void DispDataTimer::_on_connection_checked(bool alive, const histlink::ConnPtr &replacement) {
    take_result();
    if (closed_) {
        close_unused(replacement);
        return;
    }
    if (!alive) {
        tsdb_conn = replacement;
        if (tsdb_conn) {
            feed_log()->info("Reconnected to database successfully.");
            guarded("Reconnection failed", [this] {
                change_reader();
                start_worker_thread();
            });
        }
    }
    run_deferred_history_read();
}

void DispDataTimer::close_unused(const histlink::ConnPtr &conn) {
    if (conn && conn != tsdb_conn)
        guarded("Error closing connection", [&] { db_->close(conn); });
}

void DispDataTimer::_start_link(LinkTask::Job job) {
    auto *task = new LinkTask(job, db_, connection_settings(), tsdb_conn, conn_lock, server_clock);
    if (job == LinkTask::Job::Open)
        connect(task->signals.get(), &LinkSignals::opened, this, &DispDataTimer::_on_connection_opened);
    else
        connect(task->signals.get(), &LinkSignals::checked, this, &DispDataTimer::_on_connection_checked);
    ++in_flight_;
    thread_pool.start(task);
}

void DispDataTimer::cleanup() {
    if (closed_)
        return;
    closed_ = true;
    history_read_pending_ = false;
    timer->stop();
    // Nothing waits for a running query's answer any more: a query or a
    // connection attempt held by a stalled server ends now instead of at its
    // time limit, so the window closes at once.
    if (interrupter_)
        interrupter_->trigger();
    thread_pool.waitForDone();
    if (tsdb_conn) {
        guarded("Error closing connection", [this] {
            std::lock_guard<std::recursive_mutex> guard(*conn_lock);
            db_->close(tsdb_conn);
        });
    }
}

// ------------------------------------------------------------------ time window

std::pair<qint64, qint64> DispDataTimer::_get_time_range() {
    qint64 end = 0;
    if (end_timestamp < 0) {
        // The server clock as last measured on the pool thread: the GUI thread never waits for the server.
        if (const std::optional<qint64> server_us = server_clock->now_us(*db_)) {
            end = second_of(*server_us + 500000); // to the nearest second, as the server's cast rounds
        } else {
            feed_log()->warn("Failed to get server time, fallback to local time");
            end = second_of(db_->local_now_us());
        }
    } else {
        end = end_timestamp;
    }
    return {end - duration_sec, end};
}

// ------------------------------------------------------------------ cache strategy

std::string DispDataTimer::_need_reload_all(qint64 start_ts, qint64 end_ts) const {
    std::set<int> cached_ids;
    for (const auto &entry : graph_data_global.address)
        cached_ids.insert(entry.first);
    const std::set<int> wanted_ids(address.begin(), address.end());
    if (cached_ids != wanted_ids || graph_data_global.sample_unit != sample_unit)
        return kReloadAll;
    const auto &times = graph_data_global.time_array;
    // Fewer than five samples have no settled part to serve a window from.
    if (times.size() < kProvisional)
        return kReloadAll;
    const qint64 old_start = times.front();
    const qint64 old_end = times[times.size() - kProvisional];
    if (old_start <= start_ts && end_ts <= old_end)
        return kSubset;
    if (start_ts < old_start && old_start < end_ts && end_ts < old_end)
        return kLeftExtend;
    if (end_ts > old_end && old_start < start_ts && start_ts < old_end)
        return kRightExtend;
    return kReloadAll;
}

void DispDataTimer::_handle_reload_type(const std::string &mode_in, qint64 start_ts, qint64 end_ts) {
    const auto &times = graph_data_global.time_array;
    std::string mode = mode_in;
    // An extension or a subset needs a cache with a settled part; without one
    // only a full read is sound.
    if ((mode == kSubset || mode == kLeftExtend || mode == kRightExtend) && times.size() < kProvisional)
        mode = kReloadAll;

    _current_live = mode == kRightExtend || (mode == kReloadAll && end_timestamp < 0);
    _pending_dispatch_addrs = address;
    _pending_dispatch_unit = sample_unit;

    if (mode == kReloadAll) {
        _start_worker(start_ts, end_ts, &DispDataTimer::_reload_all_data);
    } else if (mode == kSubset) {
        _subset_data(start_ts, end_ts);
    } else if (mode == kLeftExtend) {
        _extend_start = start_ts;
        _extend_end = end_ts;
        _start_worker(start_ts, times.front(), &DispDataTimer::_on_append_left);
    } else if (mode == kRightExtend) {
        _extend_start = start_ts;
        _extend_end = end_ts;
        // Re-read what may still change: the last five samples, and for
        // per-second data everything within the settle horizon of the newest
        // cached second, never before the window.
        qint64 from = times[times.size() - kProvisional];
        if (sample_unit == QLatin1String("sec"))
            from = std::max(start_ts, std::min(from, times.back() - kSettleHorizonSec));
        _start_worker(from, end_ts, &DispDataTimer::_on_append_right);
    } else {
        feed_log()->error("Invalid data state: {}", mode);
    }
}

void DispDataTimer::_subset_data(qint64 start_ts, qint64 end_ts) {
    const auto &times = graph_data_global.time_array;
    const FloatMatrix &data = graph_data_global.data_array;
    if (times.empty())
        return;
    const std::size_t n = times.size();
    const std::size_t i0 = std::min(lower_bound_index(times, start_ts), n - 1);
    const std::size_t i1 = std::max(i0, std::min(lower_bound_index(times, end_ts), n - 1));
    const FloatMatrix empty;
    std::vector<qint64> new_times = join_times(times, i0, i1 + 1, {}, 0, 0);
    FloatMatrix new_data = join_rows(data, i0, i1 + 1, empty, 0, 0, data.cols);
    graph_data_global.time_array = std::move(new_times);
    graph_data_global.data_array = std::move(new_data);
    _notify_data_ready();
}

// An extension that cannot be merged (empty cache, other columns) replaces the cache.
bool DispDataTimer::_replaced_instead(const char *who, const std::vector<qint64> &timestamps,
                                      const FloatMatrix &values) {
    const FloatMatrix &data = graph_data_global.data_array;
    if (graph_data_global.time_array.empty()) {
        replace_cache(timestamps, values);
        return true;
    }
    if (data.cols != values.cols) {
        feed_log()->warn("Column mismatch in {}: old={}, new={}, fallback to reload_all", who, data.cols, values.cols);
        replace_cache(timestamps, values);
        return true;
    }
    return false;
}

void DispDataTimer::_append_left(qint64 /*start_ts*/, qint64 end_ts, const std::vector<qint64> &timestamps,
                                 const FloatMatrix &values) {
    if (_replaced_instead("_append_left", timestamps, values))
        return;
    const auto &times = graph_data_global.time_array;
    const FloatMatrix &data = graph_data_global.data_array;
    const std::size_t n = times.size();
    // The block ends at the first cached second; its value for that second wins.
    const std::size_t from = timestamps.empty() ? 1 : upper_bound_index(times, timestamps.back());
    const std::size_t k = std::min(lower_bound_index(times, end_ts), n - 1);
    const std::size_t to = std::max(from, k + 1);
    std::vector<qint64> new_times =
        join_times(timestamps, 0, timestamps.size(), times, std::min(from, n), std::min(to, n));
    FloatMatrix new_data = join_rows(values, 0, values.rows, data, std::min(from, n), std::min(to, n), data.cols);
    graph_data_global.time_array = std::move(new_times);
    graph_data_global.data_array = std::move(new_data);
    _notify_data_ready();
}

void DispDataTimer::_append_right(qint64 start_ts, qint64 /*end_ts*/, const std::vector<qint64> &timestamps,
                                  const FloatMatrix &values) {
    if (_replaced_instead("_append_right", timestamps, values))
        return;
    const auto &times = graph_data_global.time_array;
    const FloatMatrix &data = graph_data_global.data_array;
    const std::size_t n = times.size();
    const std::size_t k = lower_bound_index(times, start_ts);
    // The block starts at the fifth-last cached second and replaces every
    // cached sample from there on; cut where it starts, never before row 0.
    const std::size_t cut =
        timestamps.empty() ? (n >= kProvisional ? n - kProvisional : 0) : lower_bound_index(times, timestamps.front());
    const std::size_t from = std::min(k, cut);
    std::vector<qint64> new_times = join_times(times, from, cut, timestamps, 0, timestamps.size());
    FloatMatrix new_data = join_rows(data, from, cut, values, 0, values.rows, data.cols);
    graph_data_global.time_array = std::move(new_times);
    graph_data_global.data_array = std::move(new_data);
    _notify_data_ready();
}

// ------------------------------------------------------------------ stale results

bool DispDataTimer::dispatched_for_other_tags() const {
    if (!_pending_dispatch_addrs)
        return false;
    const std::set<int> dispatched(_pending_dispatch_addrs->begin(), _pending_dispatch_addrs->end());
    return dispatched != std::set<int>(address.begin(), address.end());
}

bool DispDataTimer::_dispatch_stale() const {
    // A block of another resolution is as wrong for the cache as one of other tags.
    return dispatched_for_other_tags() || (_pending_dispatch_unit && *_pending_dispatch_unit != sample_unit);
}

bool DispDataTimer::_reject_stale_dispatch() {
    if (!_dispatch_stale())
        return false;
    if (dispatched_for_other_tags())
        feed_log()->warn("Tags changed while query was in flight, discarding stale data and re-dispatching reload_all");
    else
        feed_log()->warn("Sample unit changed while query was in flight, discarding stale data and re-dispatching "
                         "reload_all");
    // The reload reads the window the fields describe now, which is also what
    // a deferred history read would read.
    history_read_pending_ = false;
    const auto [start, end] = _get_time_range();
    _handle_reload_type(kReloadAll, start, end);
    return true;
}

// ------------------------------------------------------------------ dispatch

void DispDataTimer::_start_worker(qint64 start_ts, qint64 end_ts, ResultSlot callback) {
    const histlink::AwareTime start = ts_to_aware(static_cast<double>(start_ts));
    const histlink::AwareTime end = ts_to_aware(static_cast<double>(end_ts));
    auto *task = new WorkTask(tsdb_conn, address, start, end, sample_unit, conn_lock, db_, server_clock);
    connect(task->signals.get(), &WorkerSignals::data_ready, this, callback);
    connect(task->signals.get(), &WorkerSignals::data_error, this, &DispDataTimer::_handle_data_error);
    ++in_flight_;
    thread_pool.start(task);
}

// ------------------------------------------------------------------ publication

void DispDataTimer::_notify_data_ready() {
    std::map<int, int> columns;
    for (std::size_t i = 0; i < address.size(); ++i)
        columns[address[i]] = static_cast<int>(i);
    graph_data_global.address = std::move(columns);
    graph_data_global.sample_unit = sample_unit;
    graph_data_global.fresh_time = wall_clock_now();
    // An empty cache has no newest time to move the live end to.
    if (table_data_global.timeInfo.running_mode == 1 && !graph_data_global.time_array.empty())
        table_data_global.timeInfo.endtime = graph_data_global.time_array.back();
    _update_current_values();
    Q_EMIT graph_data_ready_signal();
    Q_EMIT current_data_ready_signal();
}

void DispDataTimer::_update_current_values() {
    const auto &times = graph_data_global.time_array;
    const FloatMatrix &data = graph_data_global.data_array;
    auto &rows = table_data_global.tableData;
    if (_current_live && !times.empty() && data.ndim == 2 && data.rows > 0) {
        std::map<int, std::size_t> columns;
        for (std::size_t i = 0; i < address.size(); ++i)
            columns[address[i]] = i;
        for (auto &row : rows) {
            double value = kNaN;
            const auto it = columns.find(row.DBID);
            if (it != columns.end() && it->second < data.cols) {
                // Newest first: usually the last row already holds a value.
                for (std::size_t r = data.rows; r-- > 0;) {
                    const float v = data.at(r, it->second);
                    if (!std::isnan(v)) {
                        value = static_cast<double>(v);
                        break;
                    }
                }
            }
            row.Current = value;
        }
        table_data_global.timeInfo.currenttime = static_cast<double>(times.back());
    } else {
        for (auto &row : rows)
            row.Current = kNaN;
    }
    _current_live = false;
}
