// The display data feed: keeps the graph data cache in step with the live or
// history window, reading only what the cache lacks on a one-thread query
// pool, dropping results made stale by tag changes, reconnecting after errors
// and deriving each slot's current value.
#pragma once

#include "feedScheduler_tasks.h"
#include "seriesQuery.h"
#include "sharedState.h"

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QTimer>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The display data feed. Lives on the GUI thread; its fields are public so the
// viewer can read the connection state and tests can set up the cache paths.
class DispDataTimer : public QObject {
    Q_OBJECT
public:
    DispDataTimer();
    explicit DispDataTimer(std::shared_ptr<FeedDatabase> db);
    ~DispDataTimer() override;
    DispDataTimer(const DispDataTimer &) = delete;
    DispDataTimer &operator=(const DispDataTimer &) = delete;

    using ResultSlot = void (DispDataTimer::*)(const std::vector<qint64> &, const FloatMatrix &);

    // Copies the tag ids and the time choice from the shared records.
    void change_reader();
    void set_sample_unit();
    // Stops for good: the timer, then the running query, then the connection.
    void cleanup();

    std::pair<qint64, qint64> _get_time_range();
    std::string _need_reload_all(qint64 start_ts, qint64 end_ts) const;
    void _handle_reload_type(const std::string &mode, qint64 start_ts, qint64 end_ts);
    void _subset_data(qint64 start_ts, qint64 end_ts);
    void _append_left(qint64 start_ts, qint64 end_ts, const std::vector<qint64> &timestamps, const FloatMatrix &values);
    void _append_right(qint64 start_ts, qint64 end_ts, const std::vector<qint64> &timestamps,
                       const FloatMatrix &values);
    bool _dispatch_stale() const;
    bool _reject_stale_dispatch();
    void _start_worker(qint64 start_ts, qint64 end_ts, ResultSlot callback);
    void _notify_data_ready();
    void _update_current_values();

    // What the feed knows of its connection; the window's connection text follows it.
    enum class LinkState {
        Connecting, // the first opening has not answered yet
        Connected,  // the connection opened, or read, last
        Lost,       // none that works: an opening failed, the server or the network broke it, or
                    // the live view's read, an opening or a liveness check has gone unanswered
                    // too long (answer_overdue())
    };
    LinkState link_state() const { return link_state_; }

    // How long the live view waits for an answer to the feed's work before
    // it shows the connection as lost: the larger of `overdue_floor` and
    // three refresh periods. A live refresh reads the few seconds since the
    // last one; ten seconds leave room for a first full reload and for a
    // server that is busy for a moment, and at the 1 s refresh the change
    // shows within 11 s of the last answer. Three periods let two refreshes
    // in a row be dropped behind the read before it counts, so the longer
    // windows, which read more and refresh less often, wait longer: at the
    // slowest refresh (20 s) 60 s, half of the two minutes after which a
    // silent read gives up.
    static constexpr std::chrono::milliseconds kOverdueFloor{10000};
    std::chrono::milliseconds answer_overdue_after() const;
    // The state is Lost only because an answer is overdue (the live view's
    // read, an opening or a liveness check); the work goes on, and an answer
    // of the server gives Connected back.
    bool answer_overdue() const { return answer_overdue_; }

    // How long a history or paused view waits after a read that failed
    // before it reads its window again: the larger of `history_retry_floor`
    // and one refresh period of the window. A window the user chose does not
    // go stale, so there is nothing to keep up with; five seconds bring it
    // back soon after the server answers again while a server that stays
    // away costs one attempt, and its log lines, per five seconds (the live
    // view at its fastest tries every second). The longer windows, whose
    // reads cost more, are not tried more often than they would refresh.
    static constexpr std::chrono::milliseconds kHistoryRetryFloor{5000};
    std::chrono::milliseconds history_retry_after() const;

    // The query or connection task handed to the pool whose answer the GUI
    // thread has not taken yet: 0 or 1. Every dispatch waits for the answer
    // to the one before it (the tick skips, a history read is deferred, and
    // the stale check, the reconnection and the retry dispatch from an
    // answer already taken), so there is never a second one.
    int queries_in_flight() const { return in_flight_ ? 1 : 0; }
    bool closed() const { return closed_; }

    histlink::ConnPtr tsdb_conn;
    // Guards tsdb_conn between the pool thread and anyone else; never replaced.
    const std::shared_ptr<std::recursive_mutex> conn_lock;
    const std::shared_ptr<ServerClock> server_clock;
    bool _current_live = false;
    QThreadPool thread_pool;
    QTimer *timer = nullptr;
    // Single shot: runs from a dispatch to the pool until its answer.
    QTimer *answer_watch = nullptr;
    // The shortest wait answer_overdue_after() allows; tests shorten it.
    std::chrono::milliseconds overdue_floor = kOverdueFloor;
    // Single shot: runs, while the view is not live, from a failed attempt
    // to the next reading of the window asked for.
    QTimer *history_retry = nullptr;
    // The shortest wait history_retry_after() allows; tests shorten it.
    std::chrono::milliseconds history_retry_floor = kHistoryRetryFloor;
    // Unique tag ids in ascending order: the order depends only on which tags
    // are shown, so cached columns and the published map always agree.
    std::vector<int> address;
    int duration_sec = 10;
    qint64 end_timestamp = -1; // below 0: live
    int fresh_rate = 1;
    QString sample_unit = QStringLiteral("sec");
    // Query failures since the last read that succeeded.
    int data_error_count = 0;
    std::optional<std::vector<int>> _pending_dispatch_addrs;
    std::optional<QString> _pending_dispatch_unit;
    std::optional<qint64> _extend_start;
    std::optional<qint64> _extend_end;

public Q_SLOTS:
    void set_runtime_mode();
    void set_history_mode();
    void read_history_data();
    void edit_addr_tags();
    void start_worker_thread();
    void _reload_all_data(const std::vector<qint64> &timestamps, const FloatMatrix &values);
    void _on_append_left(const std::vector<qint64> &timestamps, const FloatMatrix &values);
    void _on_append_right(const std::vector<qint64> &timestamps, const FloatMatrix &values);
    void _handle_data_error(const QString &msg);
    void _on_connection_opened(const histlink::ConnPtr &conn);
    void _on_connection_checked(bool alive, const histlink::ConnPtr &replacement);

Q_SIGNALS:
    void graph_data_ready_signal();
    void current_data_ready_signal();
    // link_state() changed.
    void link_state_changed();

private:
    std::optional<histlink::ConnSettings> connection_settings() const;
    void _start_link(LinkTask::Job job);
    void close_unused(const histlink::ConnPtr &conn);
    bool dispatched_for_other_tags() const;
    void replace_cache(const std::vector<qint64> &timestamps, const FloatMatrix &values);
    bool _replaced_instead(const char *who, const std::vector<qint64> &timestamps, const FloatMatrix &values);
    // A read answered: the connection works and the failure count starts again.
    void take_read();
    void set_link_state(LinkState state);
    // Work handed to the pool, and its answer taken on this thread: they
    // keep in_flight_ and the answer watch. take_result() is true when the
    // answer ends an overdue wait.
    void dispatched(bool link);
    bool take_result();
    void on_answer_overdue();
    // The timer runs and the window ends at the server's current second.
    bool live() const;
    // The timer is stopped and the shared records say history: the view
    // shows a paused or a history window, not the present.
    bool paused_or_history() const;
    // While the view is not live and the window asked for has not been
    // shown, reads it again after history_retry_after().
    void retry_unread_window();
    void on_history_retry();
    // The server answered after all: the live view is connected again.
    void answered_after_overdue();
    void run_deferred_history_read();

    std::shared_ptr<FeedDatabase> db_;
    // Ends the feed's waits on the server when the feed closes; null when the
    // system gave no descriptor for it (closing then waits for them).
    std::shared_ptr<histlink::Interrupter> interrupter_;
    bool in_flight_ = false;
    // What is in flight is an opening or a liveness check, not a read.
    bool link_in_flight_ = false;
    // The latest read asked for has not answered with data: it waits, it
    // failed, or the connection it needs could not be opened.
    bool window_unread_ = false;
    LinkState link_state_ = LinkState::Connecting;
    bool answer_overdue_ = false;
    bool closed_ = false;
    // A history read asked for while a query ran; read once that query is taken.
    bool history_read_pending_ = false;
};
