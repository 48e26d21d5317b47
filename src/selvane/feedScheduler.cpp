#include "feedScheduler.h"

#include "journal_setup.h"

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

} // namespace

// ------------------------------------------------------------------ DispDataTimer

DispDataTimer::DispDataTimer() : DispDataTimer(postgres_feed_database()) {}

DispDataTimer::DispDataTimer(std::shared_ptr<FeedDatabase> db)
    : QObject(nullptr), conn_lock(std::make_shared<std::recursive_mutex>()),
      server_clock(std::make_shared<ServerClock>()), db_(std::move(db)) {
    try {
        interrupter_ = std::make_shared<histlink::Interrupter>();
    } catch (const histlink::Error &e) {
        feed_log()->warn("Closing will wait for a running query: {}", e.what());
    }
    thread_pool.setMaxThreadCount(1);
    timer = new QTimer(this);
    // A coarse timer may fire early, in the same server second as the last
    // refresh, and a window that has not moved is read again whole.
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, &DispDataTimer::start_worker_thread);
    answer_watch = new QTimer(this);
    answer_watch->setSingleShot(true);
    answer_watch->setTimerType(Qt::PreciseTimer);
    connect(answer_watch, &QTimer::timeout, this, &DispDataTimer::on_answer_overdue);
    history_retry = new QTimer(this);
    history_retry->setSingleShot(true);
    connect(history_retry, &QTimer::timeout, this, &DispDataTimer::on_history_retry);
    // The first opening runs on the pool like every later one, so the window
    // shows at once; its answer comes to _on_connection_opened.
    if (connection_settings())
        _start_link(LinkTask::Job::Open);
    else
        link_state_ = LinkState::Lost;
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
    const bool was_live = timer->isActive();
    change_reader();
    history_read_pending_ = false;
    history_retry->stop();
    // The timer runs before the first tick, so that its read counts as live.
    timer->start(fresh_rate * 1000);
    start_worker_thread();
    // A read that was waited for outside the live view (a history read) is
    // timed from now, whatever its watch had left: the live view waits for
    // it from here on. An opening or a check is timed in every mode already.
    if (in_flight_ && !link_in_flight_ && !was_live)
        answer_watch->start(answer_overdue_after());
}

void DispDataTimer::set_history_mode() {
    if (closed_)
        return;
    timer->stop();
    // A live read that failed before the pause is read again as the paused window.
    retry_unread_window();
}

void DispDataTimer::read_history_data() {
    if (closed_)
        return;
    timer->stop();
    change_reader();
    window_unread_ = true;
    if (in_flight_) {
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
        if (in_flight_)
            return;
        if (!tsdb_conn) {
            // The tick goes on once the opening has answered (_on_connection_opened).
            feed_log()->warn("DispDataTimer connection lost, trying to reconnect...");
            _start_link(LinkTask::Job::Reopen);
            return;
        }
        const auto [start, end] = _get_time_range();
        const std::string mode = _need_reload_all(start, end);
        _handle_reload_type(mode, start, end);
    });
}

std::chrono::milliseconds DispDataTimer::answer_overdue_after() const {
    return std::max(overdue_floor, std::chrono::milliseconds(3000LL * fresh_rate));
}

std::chrono::milliseconds DispDataTimer::history_retry_after() const {
    return std::max(history_retry_floor, std::chrono::milliseconds(1000LL * fresh_rate));
}

bool DispDataTimer::live() const {
    return end_timestamp < 0 && timer->isActive();
}

void DispDataTimer::dispatched(bool link) {
    in_flight_ = true;
    link_in_flight_ = link;
    history_retry->stop();
    answer_watch->start(answer_overdue_after());
}

bool DispDataTimer::take_result() {
    in_flight_ = false;
    link_in_flight_ = false;
    answer_watch->stop();
    return std::exchange(answer_overdue_, false);
}

void DispDataTimer::on_answer_overdue() {
    if (closed_ || !in_flight_)
        return;
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(answer_overdue_after()).count();
    if (link_in_flight_) {
        // An opening or a liveness check that hangs has no connection to
        // show, in any mode.
        if (link_state_ == LinkState::Lost)
            return;
        feed_log()->warn("No answer from the database for {} s; the connection attempt goes on", waited);
    } else {
        // Only the live view claims to show the present. A history read or
        // a paused view shows a window the user chose; a long history window
        // may rightly take longer, and histlink's own limit still ends a
        // silent one.
        if (!timer->isActive() || link_state_ != LinkState::Connected)
            return;
        feed_log()->warn("No answer from the database for {} s; the live view waits for it", waited);
    }
    answer_overdue_ = true;
    set_link_state(LinkState::Lost);
}

bool DispDataTimer::paused_or_history() const {
    return !timer->isActive() && table_data_global.timeInfo.running_mode == 2;
}

void DispDataTimer::retry_unread_window() {
    if (closed_ || in_flight_ || !window_unread_ || !paused_or_history())
        return;
    history_retry->start(history_retry_after());
}

void DispDataTimer::on_history_retry() {
    if (closed_ || in_flight_ || !window_unread_ || !paused_or_history())
        return;
    // The window the user asked for last, as the shared records hold it.
    read_history_data();
}

void DispDataTimer::answered_after_overdue() {
    feed_log()->info("The database answered again.");
    set_link_state(LinkState::Connected);
}

void DispDataTimer::take_read() {
    const bool was_overdue = take_result();
    if (closed_)
        return;
    if (was_overdue)
        answered_after_overdue();
    data_error_count = 0;
    set_link_state(LinkState::Connected);
}

void DispDataTimer::set_link_state(LinkState state) {
    if (state == link_state_)
        return;
    link_state_ = state;
    Q_EMIT link_state_changed();
}

void DispDataTimer::run_deferred_history_read() {
    if (history_read_pending_ && !in_flight_ && !closed_) {
        history_read_pending_ = false;
        window_unread_ = true;
        start_worker_thread();
    }
}

void DispDataTimer::replace_cache(const std::vector<qint64> &timestamps, const FloatMatrix &values) {
    graph_data_global.time_array = timestamps;
    graph_data_global.data_array = values;
    _notify_data_ready();
}

void DispDataTimer::_reload_all_data(const std::vector<qint64> &timestamps, const FloatMatrix &values) {
    take_read();
    if (closed_)
        return;
    guarded("Storing the query result failed", [&] {
        if (!_reject_stale_dispatch())
            replace_cache(timestamps, values);
    });
    run_deferred_history_read();
}

void DispDataTimer::_on_append_left(const std::vector<qint64> &timestamps, const FloatMatrix &values) {
    take_read();
    if (closed_)
        return;
    guarded("Storing the query result failed", [&] {
        if (!_reject_stale_dispatch() && _extend_start && _extend_end)
            _append_left(*_extend_start, *_extend_end, timestamps, values);
    });
    run_deferred_history_read();
}

void DispDataTimer::_on_append_right(const std::vector<qint64> &timestamps, const FloatMatrix &values) {
    take_read();
    if (closed_)
        return;
    guarded("Storing the query result failed", [&] {
        if (!_reject_stale_dispatch() && _extend_start && _extend_end)
            _append_right(*_extend_start, *_extend_end, timestamps, values);
    });
    run_deferred_history_read();
}

void DispDataTimer::_handle_data_error(const QString &msg) {
    const bool was_overdue = take_result();
    if (closed_)
        return;
    guarded("Handling a query error failed", [&] {
        window_unread_ = true;
        ++data_error_count;
        feed_log()->warn("Data error detected: {}", msg.toStdString());
        // A connection that the server or the network broke, or that a read
        // closed when its server stopped answering, is dead at once.
        const bool broken = tsdb_conn && db_->closed(tsdb_conn);
        if (broken)
            set_link_state(LinkState::Lost);
        else if (was_overdue)
            answered_after_overdue(); // if only with an error
        if (data_error_count % 10 != 1) {
            // No check is due: the tick's reconnection replaces a dead one.
            if (broken)
                tsdb_conn = nullptr;
            return;
        }
        // The check, and a replacement, answer in _on_connection_checked.
        _start_link(LinkTask::Job::CheckAndReplace);
    });
    run_deferred_history_read();
    retry_unread_window();
}

void DispDataTimer::_on_connection_opened(const histlink::ConnPtr &conn) {
    const bool was_overdue = take_result();
    if (closed_) {
        close_unused(conn);
        return;
    }
    tsdb_conn = conn;
    if (tsdb_conn && was_overdue)
        answered_after_overdue();
    else if (tsdb_conn && link_state_ == LinkState::Lost)
        feed_log()->info("Reconnected to database successfully.");
    set_link_state(tsdb_conn ? LinkState::Connected : LinkState::Lost);
    // What to read is decided now, not when the opening was asked for: the
    // view may have been paused or given a history window meanwhile, and a
    // view that is not live never moves to the live window by itself. It reads
    // its own window when that is still unread, and nothing when it shows it.
    history_read_pending_ = false;
    if (tsdb_conn) {
        if (!paused_or_history())
            start_worker_thread();
        else if (window_unread_)
            read_history_data();
    }
    retry_unread_window();
}

void DispDataTimer::_on_connection_checked(bool alive, const histlink::ConnPtr &replacement) {
    const bool was_overdue = take_result();
    if (closed_) {
        close_unused(replacement);
        return;
    }
    if (alive && was_overdue)
        answered_after_overdue();
    if (!alive) {
        tsdb_conn = replacement;
        set_link_state(tsdb_conn ? LinkState::Connected : LinkState::Lost);
        if (tsdb_conn) {
            feed_log()->info("Reconnected to database successfully.");
            // The follow-up reads the latest request, as the shared records
            // hold it now: a history read deferred behind the check is in it.
            history_read_pending_ = false;
            guarded("Reconnection failed", [this] {
                change_reader();
                start_worker_thread();
            });
        }
    }
    run_deferred_history_read();
    retry_unread_window();
}

void DispDataTimer::close_unused(const histlink::ConnPtr &conn) {
    if (conn && conn != tsdb_conn)
        guarded("Error closing connection", [&] { db_->close(conn); });
}

void DispDataTimer::_start_link(LinkTask::Job job) {
    auto *task = new LinkTask(job, db_, connection_settings(), tsdb_conn, conn_lock, server_clock, interrupter_);
    if (job == LinkTask::Job::CheckAndReplace)
        connect(task->signals.get(), &LinkSignals::checked, this, &DispDataTimer::_on_connection_checked);
    else
        connect(task->signals.get(), &LinkSignals::opened, this, &DispDataTimer::_on_connection_opened);
    dispatched(true);
    thread_pool.start(task);
}

void DispDataTimer::cleanup() {
    if (closed_)
        return;
    closed_ = true;
    history_read_pending_ = false;
    timer->stop();
    answer_watch->stop();
    history_retry->stop();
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

    // Only a read of the live view's newest data gives current values: a
    // history window's newest samples, or a paused view's, are not the present.
    _current_live = live() && (mode == kRightExtend || mode == kReloadAll);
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
    // The reload reads the window the view shows now, which is also what a
    // deferred history read would read. After a pause the fields still
    // describe the live window: a paused view takes its window from the
    // shared records, as its own reads do.
    history_read_pending_ = false;
    if (paused_or_history())
        change_reader();
    const auto [start, end] = _get_time_range();
    _handle_reload_type(kReloadAll, start, end);
    return true;
}

// ------------------------------------------------------------------ dispatch

void DispDataTimer::_start_worker(qint64 start_ts, qint64 end_ts, ResultSlot callback) {
    const histlink::AwareTime start = ts_to_aware(static_cast<double>(start_ts));
    const histlink::AwareTime end = ts_to_aware(static_cast<double>(end_ts));
    auto *task = new WorkTask(tsdb_conn, address, start, end, sample_unit, conn_lock, db_, server_clock, interrupter_);
    connect(task->signals.get(), &WorkerSignals::data_ready, this, callback);
    connect(task->signals.get(), &WorkerSignals::data_error, this, &DispDataTimer::_handle_data_error);
    dispatched(false);
    thread_pool.start(task);
}

// ------------------------------------------------------------------ publication

void DispDataTimer::_notify_data_ready() {
    window_unread_ = false;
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
