// The connection side of histlink: opening connections, running statements
// within their waits (reply timeout, interrupter), asking the server whether a
// silent statement still runs, closing and cancelling. The queries and the
// binary COPY reader are in histlink.cpp.
#include "histlink/histlink.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace histlink {

namespace {

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

Error error_from_result(pg_result *r, pg_conn *c) {
    std::string msg;
    std::string state;
    if (r) {
        msg = PQresultErrorMessage(r);
        if (const char *s = PQresultErrorField(r, PG_DIAG_SQLSTATE))
            state = s;
    }
    if (msg.empty() && c)
        msg = PQerrorMessage(c);
    if (msg.empty())
        msg = "unknown database error";
    return Error(trimmed(msg), state);
}

// The thread whose waits are counted, and what it waited for.
std::atomic<std::thread::id> watched_thread{std::thread::id()};
std::mutex waits_mutex;
EventLoopWaits waits;
// Set while this thread asks the still-running question, which is one wait
// with its own connection and reply.
thread_local bool asking = false;

void note_wait(const char *what) {
    if (asking || std::this_thread::get_id() != watched_thread.load())
        return;
    std::lock_guard<std::mutex> lock(waits_mutex);
    ++waits.count;
    waits.last = what;
}

} // namespace

void set_event_loop_thread(std::thread::id id) {
    watched_thread = id;
}

EventLoopWaits event_loop_waits() {
    std::lock_guard<std::mutex> lock(waits_mutex);
    return waits;
}

void reset_event_loop_waits() {
    std::lock_guard<std::mutex> lock(waits_mutex);
    waits = {};
}

// ---------------------------------------------------------------- Result

void PGresultDeleter::operator()(pg_result *r) const {
    PQclear(r);
}

int Result::rows() const {
    return res_ ? PQntuples(res_.get()) : 0;
}
int Result::columns() const {
    return res_ ? PQnfields(res_.get()) : 0;
}
bool Result::is_null(int row, int col) const {
    return PQgetisnull(res_.get(), row, col) != 0;
}
const char *Result::value(int row, int col) const {
    return PQgetvalue(res_.get(), row, col);
}
int Result::length(int row, int col) const {
    return PQgetlength(res_.get(), row, col);
}
std::string Result::text(int row, int col) const {
    if (is_null(row, col))
        return {};
    return std::string(value(row, col), static_cast<std::size_t>(length(row, col)));
}
std::int64_t Result::affected() const {
    const char *n = res_ ? PQcmdTuples(res_.get()) : "";
    std::int64_t v = 0;
    if (n && *n)
        std::from_chars(n, n + std::strlen(n), v);
    return v;
}

// ---------------------------------------------------------------- Interrupter

Interrupter::Interrupter() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0)
        throw Error(std::string("no event descriptor: ") + std::strerror(errno));
}

Interrupter::~Interrupter() {
    ::close(fd_);
}

void Interrupter::trigger() {
    if (triggered_.exchange(true))
        return;
    const std::uint64_t one = 1;
    // A full counter is already readable; nothing else can fail here.
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

namespace {

// Waits until `fd` is ready for `events`, the interrupter (when there is one)
// is triggered or `timeout_ms` (-1: no limit) has passed.
enum class Wait { ready, interrupted, timed_out };
Wait wait_for(int fd, short events, const Interrupter *interrupter, int timeout_ms) {
    pollfd p[2] = {{fd, events, 0}, {interrupter ? interrupter->fd() : -1, POLLIN, 0}};
    for (;;) {
        if (interrupter && interrupter->triggered())
            return Wait::interrupted;
        const int n = ::poll(p, 2, timeout_ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (interrupter && interrupter->triggered())
            return Wait::interrupted;
        // A failing poll is left for libpq to report.
        return n == 0 ? Wait::timed_out : Wait::ready;
    }
}

const char *const kInterrupted = "the wait for the server was interrupted; the connection was closed";

} // namespace

// ---------------------------------------------------------------- connecting

namespace {

// libpq's own connection attempt, driven step by step so that the wait for
// each step also ends when `interrupter` (when given) is triggered. The time
// limit is libpq's: none for 0, at least two seconds otherwise, for the whole
// attempt. Returns null with `why` set when interrupted or out of time, null
// alone when out of memory. `server_answered` tells, for a failed attempt,
// whether the server (or a pooler) took the connection and turned it down,
// as against a host that cannot be reached or stays silent.
pg_conn *connect_stepwise(const char *const *keys, const char *const *vals, int timeout_s,
                          const Interrupter *interrupter, std::string &why, bool &server_answered) {
    server_answered = false;
    pg_conn *c = PQconnectStartParams(keys, vals, 0);
    if (!c || PQstatus(c) == CONNECTION_BAD)
        return c;
    const auto limit = std::chrono::seconds(timeout_s <= 0 ? 0 : std::max(timeout_s, 2));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    PostgresPollingStatusType step = PGRES_POLLING_WRITING;
    while (step != PGRES_POLLING_OK && step != PGRES_POLLING_FAILED) {
        int timeout_ms = -1;
        if (limit.count() > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            timeout_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        const Wait w = wait_for(PQsocket(c), step == PGRES_POLLING_READING ? POLLIN : POLLOUT, interrupter, timeout_ms);
        if (w != Wait::ready) {
            std::string text = trimmed(PQerrorMessage(c));
            PQfinish(c);
            why = w == Wait::interrupted ? "the connection attempt was interrupted"
                                         : text + (text.empty() ? "" : "\n") + "timeout expired";
            return nullptr;
        }
        // Past CONNECTION_STARTED the TCP connection stands: a failure from
        // there on is the peer's refusal (too many connections, a bad login).
        const bool connected = PQstatus(c) != CONNECTION_STARTED;
        step = PQconnectPoll(c);
        if (step == PGRES_POLLING_FAILED)
            server_answered = connected;
    }
    return c;
}

// Opens a libpq connection with the program's keywords; null with the reason
// in `why` when it cannot. `server_answered` as for connect_stepwise.
pg_conn *open_pg(const ConnSettings &s, std::string &why, bool *server_answered = nullptr) {
    note_wait("connect");
    const std::string port = std::to_string(s.port);
    const int timeout_s = s.connect_timeout.value_or(kDefaultConnectTimeout);
    const std::string timeout = std::to_string(timeout_s);
    // No start-up options: poolers refuse them. What the reads need is set
    // per transaction (Connection::command_with_jit_off).
    // clang-format off
    const char *keys[] = {"host",          "port",          "user",           "password",
                          "dbname",        "connect_timeout", "keepalives",   "keepalives_idle",
                          "keepalives_interval", "keepalives_count", "application_name", "client_encoding",
                          nullptr};
    const char *vals[] = {s.host.c_str(),  port.c_str(),    s.user.c_str(),   s.password.c_str(),
                          s.dbname.c_str(), timeout.c_str(), "1",             "30",
                          "10",            "3",             kApplicationName, "UTF8",
                          nullptr};
    // clang-format on
    // expand_dbname = 0: a database name is only ever a name, never options.
    bool answered = false;
    pg_conn *c = s.interrupter || server_answered
                     ? connect_stepwise(keys, vals, timeout_s, s.interrupter.get(), why, answered)
                     : PQconnectdbParams(keys, vals, 0);
    if (server_answered)
        *server_answered = answered;
    if (!c) {
        if (why.empty())
            why = "out of memory";
        return nullptr;
    }
    if (PQstatus(c) != CONNECTION_OK) {
        why = trimmed(PQerrorMessage(c));
        PQfinish(c);
        return nullptr;
    }
    return c;
}

// A token that no other connection of any client carries: the still-running
// question finds a statement by it in the server's list of sessions.
std::string connection_token() {
    static std::atomic<std::uint64_t> counter{0};
    static const std::uint64_t process_seed = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }();
    const std::uint64_t v = process_seed ^ (++counter * 0x9E3779B97F4A7C15ull);
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

} // namespace

// ---------------------------------------------------------------- Connection

Connection::Connection(pg_conn *c, bool autocommit)
    : conn_(c), autocommit_(autocommit), token_(connection_token()), cancel_(PQgetCancel(c), &PQfreeCancel) {}

Connection::~Connection() {
    close();
}

void Connection::set_reply_timeout(std::optional<std::chrono::milliseconds> timeout) {
    const auto lock = hold();
    reply_timeout_ = timeout;
}

void Connection::await_readable(pg_conn *c) {
    const int fd = PQsocket(c);
    if (fd < 0)
        return; // libpq reports the lost connection itself
    const int timeout_ms = reply_timeout_ ? static_cast<int>(reply_timeout_->count()) : -1;
    const auto silent_since = std::chrono::steady_clock::now();
    int untold = 0;      // questions in a row that could not tell
    std::string refusal; // the server's reason for the last question of that run it turned down
    for (;;) {
        const Wait w = wait_for(fd, POLLIN, interrupter_.get(), timeout_ms);
        if (w == Wait::ready)
            return;
        bool gave_up = false;
        if (w == Wait::timed_out && ask_when_silent_) {
            std::string why;
            const Activity a = statement_activity(why);
            // An answer that came while the question was out is read: the
            // statement ended meanwhile, as the question may have seen.
            if (wait_for(fd, POLLIN, nullptr, 0) == Wait::ready)
                continue;
            if (a == Activity::running) { // wait on
                untold = 0;
                refusal.clear();
                continue;
            }
            if (a == Activity::refused)
                refusal = why;
            // No telling: wait on, within kUntoldQuestionsLimit.
            gave_up = a == Activity::unknown || a == Activity::refused;
            if (gave_up && ++untold < kUntoldQuestionsLimit)
                continue;
        }
        if (gave_up)
            cancel(); // the server may be running it after all
        close();
        if (interrupter_ && interrupter_->triggered())
            throw Error(kInterrupted);
        auto ms = reply_timeout_->count();
        if (gave_up) // the whole silence, in seconds
            ms = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - silent_since)
                     .count() *
                 1000;
        const std::string waited = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
        // A server that turned a question down did answer: it only left no
        // way to ask.
        if (gave_up && !refusal.empty())
            throw Error("the server could not be asked whether the statement was still running, as it allowed no "
                        "further connection (" +
                        refusal + "); gave up after " + waited + " of silence; the connection was closed");
        throw Error("no answer from the server for " + waited + "; the connection was closed");
    }
}

Connection::Activity Connection::statement_activity(std::string &why) const {
    note_wait("question");
    struct Asking {
        Asking() { asking = true; }
        ~Asking() { asking = false; }
    } quiet;
    // The question's own limit, for its connection and for its answer, does
    // not follow the reply timeout: a login that a loaded server is slow to
    // grant would otherwise read as a stall and end a statement still running.
    const std::chrono::milliseconds limit = settings_.question_limit.value_or(kQuestionLimit);
    ConnSettings probe = settings_;
    probe.autocommit = true;
    // Whole seconds, at least one: libpq reads 0 as no limit.
    probe.connect_timeout = static_cast<int>(
        std::max<std::chrono::seconds::rep>(std::chrono::ceil<std::chrono::seconds>(limit).count(), 1));
    probe.reply_timeout.reset(); // set below, so that the probe never probes in turn
    bool answered = false;
    pg_conn *pc = open_pg(probe, why, &answered);
    if (!pc) {
        // A server (or pooler) that turns the question down for lack of
        // connections still runs what it runs; one that cannot be reached
        // within the limit has stalled with the statement.
        if (!answered)
            return Activity::stopped;
        why = why.substr(0, why.find('\n'));
        if (why.empty())
            why = "the connection was refused";
        return Activity::refused;
    }
    try {
        ConnPtr conn(new Connection(pc, true));
        conn->set_reply_timeout(limit);
        conn->interrupter_ = settings_.interrupter;
        conn->ask_when_silent_ = false;
        // The statement is found by the marker it was sent with, not by the
        // backend pid that libpq knows: behind a pooler that pid is the
        // pooler's, and in transaction pooling any server connection may run
        // it. Waiting to send to us ("Client") is the network's silence, not
        // the server's work. A server connection that last ran an earlier
        // statement of ours and now idles never got this one (a pooler hands
        // an idle server connection to a waiting client at once). Nothing of
        // ours shown (queued behind a busy pool, taken over by another
        // client, texts not tracked): no telling.
        const Result r = conn->exec(
            "SELECT bool_or(starts_with(query, $1) AND state = 'active' "
            "AND wait_event_type IS DISTINCT FROM 'Client'), "
            "bool_or(starts_with(query, $1) OR state <> 'active') "
            "FROM pg_catalog.pg_stat_activity WHERE pid <> pg_catalog.pg_backend_pid() AND starts_with(query, $2)",
            {current_marker_, current_marker_.substr(0, current_marker_.rfind('.') + 1)});
        if (r.rows() != 1)
            return Activity::unknown;
        if (r.text(0, 0) == "t")
            return Activity::running;
        return r.text(0, 1) == "t" ? Activity::stopped : Activity::unknown;
    } catch (...) {
        // Connected but unanswered (a pooler queues the question while its
        // pool is busy) or refused: no telling.
        return Activity::unknown;
    }
}

std::unique_lock<std::recursive_mutex> Connection::hold() const {
    std::unique_lock<std::recursive_mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        note_wait("lock");
        lock.lock();
    }
    return lock;
}

void Connection::await_input(pg_conn *c) {
    while (PQisBusy(c)) {
        await_readable(c);
        if (!PQconsumeInput(c))
            return; // the connection broke: the next PQgetResult says so at once
    }
}

Result Connection::collect(pg_conn *c, int *failed_at) {
    note_wait("reply");
    Result last;
    Result first_error;
    if (failed_at)
        *failed_at = -1;
    for (int index = 0;; ++index) {
        await_input(c);
        Result r(PQgetResult(c));
        if (!r.raw())
            break;
        const auto st = PQresultStatus(r.raw());
        if (st == PGRES_COPY_OUT || st == PGRES_COPY_IN || st == PGRES_COPY_BOTH)
            return r;
        if ((st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE) && !first_error.raw()) {
            first_error = std::move(r);
            if (failed_at)
                *failed_at = index;
        } else {
            last = std::move(r);
        }
    }
    if (PQstatus(c) == CONNECTION_BAD)
        broken_ = true;
    if (first_error.raw())
        return first_error;
    return last;
}

void Connection::fail(pg_result *r, pg_conn *c) {
    if (PQstatus(c) == CONNECTION_BAD)
        broken_ = true;
    throw error_from_result(r, c);
}

std::string Connection::marked(const std::string &sql) {
    current_marker_ =
        "/* " + std::string(kApplicationName) + " " + token_ + "." + std::to_string(++statements_) + " */";
    return current_marker_ + " " + sql;
}

Result Connection::command(pg_conn *c, const std::string &sql, int *failed_at) {
    if (!PQsendQuery(c, marked(sql).c_str()))
        fail(nullptr, c);
    return collect(c, failed_at);
}

namespace {

// JIT compilation off for the rest of the transaction, where the server has
// the setting: the long reads have plan costs high enough to trigger it, and
// compiling them takes longer than it saves, on every read.
const char *const kJitOff = "SELECT pg_catalog.set_config('jit', 'off', true) "
                            "WHERE pg_catalog.current_setting('jit', true) IS NOT NULL";

std::string joined(const std::string &a, const std::string &b) {
    return a.empty() ? b : b.empty() ? a : a + "; " + b;
}

// A statement the server (or a pooler) turned down as such, as against a
// cancel, a shutdown or a lost connection.
bool refused(const Result &r) {
    const char *state = r.raw() ? PQresultErrorField(r.raw(), PG_DIAG_SQLSTATE) : nullptr;
    if (!state)
        return false;
    const std::string s = state;
    return s.compare(0, 2, "42") == 0 || s.compare(0, 2, "0A") == 0 || s.compare(0, 2, "22") == 0 || s == "55P02";
}

} // namespace

Result Connection::command_with_jit_off(pg_conn *c, const std::string &before, const std::string &after) {
    // One message, one round trip: the setting is local to the transaction
    // that `before` opens, or to the implicit one of a message of several
    // statements, so it never outlives the read on a pooled server connection.
    if (jit_setting_) {
        int failed_at = -1;
        Result r = command(c, joined(joined(before, kJitOff), after), &failed_at);
        if (failed_at != (before.empty() ? 0 : 1) || !refused(r) || PQstatus(c) == CONNECTION_BAD)
            return r;
        // Refused here: this connection's reads go on without the setting.
        jit_setting_ = false;
        if (PQtransactionStatus(c) == PQTRANS_INERROR) {
            Result rb = command(c, "ROLLBACK");
            if (PQresultStatus(rb.raw()) != PGRES_COMMAND_OK)
                fail(rb.raw(), c);
        }
    }
    return command(c, joined(before, after));
}

pg_conn *Connection::open_for_statement() {
    pg_conn *c = require_open();
    // Without autocommit the first statement opens the transaction, as psycopg does.
    if (!autocommit_ && PQtransactionStatus(c) == PQTRANS_IDLE) {
        Result begin = command_with_jit_off(c, "BEGIN", "");
        const auto st = PQresultStatus(begin.raw());
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
            fail(begin.raw(), c);
    }
    return c;
}

pg_conn *Connection::require_open() const {
    if (!conn_)
        throw Error("connection already closed");
    return conn_;
}

bool Connection::closed() const {
    if (closed_.load() || broken_.load())
        return true;
    // A statement running on another thread holds the mutex and notes a break itself.
    std::unique_lock<std::recursive_mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || !conn_)
        return closed_.load() || broken_.load();
    // Between statements the server sends nothing unasked but its farewell
    // (a terminated backend, a shutdown) and the end of the stream: read what
    // is there without waiting, so that libpq notices the break.
    const auto ts = PQtransactionStatus(conn_);
    if (ts == PQTRANS_IDLE || ts == PQTRANS_INTRANS || ts == PQTRANS_INERROR) {
        pollfd p{PQsocket(conn_), POLLIN, 0};
        if (p.fd >= 0 && ::poll(&p, 1, 0) > 0)
            PQconsumeInput(conn_);
    }
    if (PQstatus(conn_) == CONNECTION_BAD)
        broken_ = true;
    return broken_.load();
}

void Connection::close() {
    const auto lock = hold();
    {
        // A cancel request still on its way keeps its own copy of the handle.
        std::lock_guard<std::mutex> cl(cancel_mutex_);
        cancel_.reset();
    }
    if (conn_) {
        PQfinish(conn_);
        conn_ = nullptr;
    }
    closed_ = true;
}

void Connection::cancel() {
    std::shared_ptr<pg_cancel> handle;
    {
        std::lock_guard<std::mutex> cl(cancel_mutex_);
        handle = cancel_;
    }
    if (!handle)
        return;
    try {
        std::thread([handle] {
            std::array<char, 256> err{};
            PQcancel(handle.get(), err.data(), static_cast<int>(err.size()));
        }).detach();
    } catch (const std::system_error &) {
        // No thread to send it from: the statement runs on to its end.
    }
}

void Connection::set_autocommit(bool on) {
    const auto lock = hold();
    if (on == autocommit_)
        return;
    // Like psycopg: switching while a transaction is open is refused.
    if (conn_ && PQtransactionStatus(conn_) != PQTRANS_IDLE)
        throw Error("set_autocommit cannot be used inside a transaction");
    autocommit_ = on;
}

bool Connection::in_transaction() const {
    const auto lock = hold();
    if (!conn_)
        return false;
    const auto s = PQtransactionStatus(conn_);
    return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
}

int Connection::backend_pid() const {
    const auto lock = hold();
    return conn_ ? PQbackendPID(conn_) : 0;
}

Result Connection::exec(const std::string &sql, const std::vector<Param> &params, bool binary_results) {
    const auto lock = hold();
    pg_conn *c = open_for_statement();
    // Parameter storage lives in `params` for the whole call.
    std::vector<const char *> values;
    values.reserve(params.size());
    for (const auto &p : params)
        values.push_back(p ? p->c_str() : nullptr);
    if (!PQsendQueryParams(c, marked(sql).c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                           nullptr, binary_results ? 1 : 0))
        fail(nullptr, c);
    Result r = collect(c);
    const auto st = PQresultStatus(r.raw());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
        fail(r.raw(), c);
    return r;
}

void Connection::copy_out(const std::string &sql, const std::function<void(const char *data, std::size_t size)> &sink) {
    const auto lock = hold();
    pg_conn *c = open_for_statement();
    {
        // Outside a transaction the copy brings its own JIT setting along.
        Result start = PQtransactionStatus(c) == PQTRANS_IDLE ? command_with_jit_off(c, "", sql) : command(c, sql);
        if (PQresultStatus(start.raw()) != PGRES_COPY_OUT)
            fail(start.raw(), c);
    }
    std::exception_ptr sink_error;
    for (;;) {
        char *buf = nullptr;
        const int n = PQgetCopyData(c, &buf, 1);
        if (n == 0) {
            // Nothing whole in hand yet: wait for the server, within the reply timeout.
            await_readable(c);
            if (!PQconsumeInput(c))
                fail(nullptr, c);
            continue;
        }
        if (n < 0)
            break; // -1: copy done; -2: failure, reported by the final result
        std::unique_ptr<char, decltype(&PQfreemem)> owned(buf, &PQfreemem);
        if (sink_error)
            continue; // drain, so the connection stays usable
        try {
            sink(buf, static_cast<std::size_t>(n));
        } catch (...) {
            sink_error = std::current_exception();
        }
    }
    // The copy ends with its command result (an error here as well), then null.
    Result end = collect(c);
    if (PQresultStatus(end.raw()) != PGRES_COMMAND_OK)
        fail(end.raw(), c);
    if (sink_error)
        std::rethrow_exception(sink_error);
}

void Connection::exec_script(const std::string &sql) {
    const auto lock = hold();
    pg_conn *c = open_for_statement();
    Result r = command(c, sql);
    const auto st = PQresultStatus(r.raw());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY)
        fail(r.raw(), c);
}

void Connection::begin(std::optional<std::chrono::milliseconds> lock_timeout) {
    const auto lock = hold();
    pg_conn *c = require_open();
    const std::string limit =
        lock_timeout ? "SET LOCAL lock_timeout = '" + std::to_string(lock_timeout->count()) + "ms'" : "";
    Result r;
    if (PQtransactionStatus(c) == PQTRANS_IDLE)
        r = command_with_jit_off(c, "BEGIN", limit); // one round trip for all of it
    else if (!limit.empty())
        r = command(c, limit);
    else
        return;
    const auto st = PQresultStatus(r.raw());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
        fail(r.raw(), c);
}

void Connection::commit() {
    const auto lock = hold();
    pg_conn *c = require_open();
    if (PQtransactionStatus(c) == PQTRANS_IDLE)
        return;
    Result r = command(c, "COMMIT");
    if (PQresultStatus(r.raw()) != PGRES_COMMAND_OK)
        fail(r.raw(), c);
}

void Connection::rollback() {
    const auto lock = hold();
    pg_conn *c = require_open();
    const auto s = PQtransactionStatus(c);
    if (s == PQTRANS_IDLE)
        return;
    if (s == PQTRANS_UNKNOWN) {
        broken_ = true;
        throw Error(trimmed(PQerrorMessage(c)).empty() ? "connection is broken" : trimmed(PQerrorMessage(c)));
    }
    Result r = command(c, "ROLLBACK");
    if (PQresultStatus(r.raw()) != PGRES_COMMAND_OK)
        fail(r.raw(), c);
}

// ---------------------------------------------------------------- get_conn, ping

ConnPtr get_conn(const ConnSettings &s, std::string *why) {
    std::string failure;
    pg_conn *c = open_pg(s, failure);
    if (!c) {
        if (why)
            *why = failure;
        return nullptr;
    }
    ConnPtr conn(new Connection(c, s.autocommit));
    if (s.reply_timeout)
        conn->set_reply_timeout(s.reply_timeout);
    conn->interrupter_ = s.interrupter;
    conn->settings_ = s;
    return conn;
}

bool ping(const ConnPtr &conn) {
    if (!conn)
        return false;
    try {
        const auto lock = conn->hold();
        pg_conn *c = conn->conn_;
        if (!c || PQstatus(c) != CONNECTION_OK)
            return false;
        if (PQtransactionStatus(c) == PQTRANS_INERROR) {
            Result rb = conn->command(c, "ROLLBACK");
            if (PQresultStatus(rb.raw()) != PGRES_COMMAND_OK)
                return false;
        }
        Result r = conn->command(c, "SELECT 1");
        return PQresultStatus(r.raw()) == PGRES_TUPLES_OK;
    } catch (...) {
        return false;
    }
}

} // namespace histlink
