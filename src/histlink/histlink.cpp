#include "histlink/histlink.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <endian.h>
#include <exception>
#include <limits>
#include <poll.h>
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

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(std::int64_t z, int &y, unsigned &m, unsigned &d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(yy + (m <= 2));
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

} // namespace

// ---------------------------------------------------------------- AwareTime

std::int64_t AwareTime::floor_seconds() const {
    return floor_div(epoch_us, 1000000);
}

std::string AwareTime::iso() const {
    const std::int64_t local_us = epoch_us + static_cast<std::int64_t>(utc_offset_sec) * 1000000;
    const std::int64_t secs = floor_div(local_us, 1000000);
    const std::int64_t frac = local_us - secs * 1000000;
    const std::int64_t days = floor_div(secs, 86400);
    const std::int64_t sod = secs - days * 86400;
    int y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    const int off = std::abs(utc_offset_sec);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06lld%c%02d:%02d", y, m, d,
                  static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60),
                  static_cast<long long>(frac), utc_offset_sec < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    return buf;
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

// ---------------------------------------------------------------- Connection

Connection::Connection(pg_conn *c, bool autocommit)
    : conn_(c), autocommit_(autocommit), cancel_(PQgetCancel(c), &PQfreeCancel) {}

Connection::~Connection() {
    close();
}

void Connection::set_reply_timeout(std::optional<std::chrono::milliseconds> timeout) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    reply_timeout_ = timeout;
}

void Connection::await_readable(pg_conn *c) {
    const int fd = PQsocket(c);
    if (fd < 0)
        return; // libpq reports the lost connection itself
    const int timeout_ms = reply_timeout_ ? static_cast<int>(reply_timeout_->count()) : -1;
    for (;;) {
        const Wait w = wait_for(fd, POLLIN, interrupter_.get(), timeout_ms);
        if (w == Wait::ready)
            return;
        if (w == Wait::timed_out && ask_when_silent_ && statement_still_running())
            continue;
        close();
        if (interrupter_ && interrupter_->triggered())
            throw Error(kInterrupted);
        const auto ms = reply_timeout_->count();
        const std::string waited = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
        throw Error("no answer from the server for " + waited + "; the connection was closed");
    }
}

bool Connection::statement_still_running() const {
    // The question must not take as long as the silence it is about: the
    // probe gets the reply timeout, between libpq's least connect timeout and
    // ten seconds, for its connection and for its answer.
    const auto limit =
        std::clamp<std::chrono::milliseconds>(*reply_timeout_, std::chrono::seconds(2), std::chrono::seconds(10));
    ConnSettings probe = settings_;
    probe.autocommit = true;
    probe.connect_timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    probe.reply_timeout.reset(); // set below, so that the probe never probes in turn
    try {
        const ConnPtr conn = get_conn(probe);
        if (!conn)
            return false;
        conn->set_reply_timeout(limit);
        conn->ask_when_silent_ = false;
        // Waiting to send to us ("Client") is the network's silence, not the server's work.
        const Result r = conn->exec("SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND state = 'active' "
                                    "AND wait_event_type IS DISTINCT FROM 'Client'",
                                    {std::to_string(backend_pid_)});
        return r.rows() == 1 && r.text(0, 0) == "1";
    } catch (...) {
        return false;
    }
}

void Connection::await_input(pg_conn *c) {
    while (PQisBusy(c)) {
        await_readable(c);
        if (!PQconsumeInput(c))
            return; // the connection broke: the next PQgetResult says so at once
    }
}

Result Connection::collect(pg_conn *c) {
    Result last;
    Result first_error;
    for (;;) {
        await_input(c);
        Result r(PQgetResult(c));
        if (!r.raw())
            break;
        const auto st = PQresultStatus(r.raw());
        if (st == PGRES_COPY_OUT || st == PGRES_COPY_IN || st == PGRES_COPY_BOTH)
            return r;
        if ((st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE) && !first_error.raw())
            first_error = std::move(r);
        else
            last = std::move(r);
    }
    if (first_error.raw())
        return first_error;
    return last;
}

Result Connection::command(pg_conn *c, const char *sql) {
    if (!PQsendQuery(c, sql))
        throw error_from_result(nullptr, c);
    return collect(c);
}

pg_conn *Connection::open_for_statement() {
    pg_conn *c = require_open();
    // Without autocommit the first statement opens the transaction, as psycopg does.
    if (!autocommit_ && PQtransactionStatus(c) == PQTRANS_IDLE) {
        Result begin = command(c, "BEGIN");
        if (PQresultStatus(begin.raw()) != PGRES_COMMAND_OK)
            throw error_from_result(begin.raw(), c);
    }
    return c;
}

pg_conn *Connection::require_open() const {
    if (!conn_)
        throw Error("connection already closed");
    return conn_;
}

bool Connection::closed() const {
    if (closed_.load())
        return true;
    // A connection that the server or the network broke is as dead as one we
    // closed. While a statement runs on another thread it holds the lock, and
    // the answer is the one known so far.
    std::unique_lock<std::recursive_mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || !conn_)
        return false;
    // The server's last words (an error, then the end of the stream) may be
    // unread still: take what has arrived, which never waits.
    if (PQstatus(conn_) == CONNECTION_OK && !PQisBusy(conn_))
        PQconsumeInput(conn_);
    return PQstatus(conn_) == CONNECTION_BAD;
}

void Connection::close() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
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
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (on == autocommit_)
        return;
    // Like psycopg: switching while a transaction is open is refused.
    if (conn_ && PQtransactionStatus(conn_) != PQTRANS_IDLE)
        throw Error("set_autocommit cannot be used inside a transaction");
    autocommit_ = on;
}

bool Connection::in_transaction() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!conn_)
        return false;
    const auto s = PQtransactionStatus(conn_);
    return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
}

int Connection::backend_pid() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return conn_ ? PQbackendPID(conn_) : 0;
}

Result Connection::exec(const std::string &sql, const std::vector<Param> &params, bool binary_results) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    pg_conn *c = open_for_statement();
    // Parameter storage lives in `params` for the whole call.
    std::vector<const char *> values;
    values.reserve(params.size());
    for (const auto &p : params)
        values.push_back(p ? p->c_str() : nullptr);
    if (!PQsendQueryParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                           binary_results ? 1 : 0))
        throw error_from_result(nullptr, c);
    Result r = collect(c);
    const auto st = PQresultStatus(r.raw());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
        throw error_from_result(r.raw(), c);
    return r;
}

void Connection::copy_out(const std::string &sql, const std::function<void(const char *data, std::size_t size)> &sink) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    pg_conn *c = open_for_statement();
    {
        Result start = command(c, sql.c_str());
        if (PQresultStatus(start.raw()) != PGRES_COPY_OUT)
            throw error_from_result(start.raw(), c);
    }
    std::exception_ptr sink_error;
    for (;;) {
        char *buf = nullptr;
        const int n = PQgetCopyData(c, &buf, 1);
        if (n == 0) {
            // Nothing whole in hand yet: wait for the server, within the reply timeout.
            await_readable(c);
            if (!PQconsumeInput(c))
                throw error_from_result(nullptr, c);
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
        throw error_from_result(end.raw(), c);
    if (sink_error)
        std::rethrow_exception(sink_error);
}

void Connection::exec_script(const std::string &sql) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    pg_conn *c = open_for_statement();
    Result r = command(c, sql.c_str());
    const auto st = PQresultStatus(r.raw());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY)
        throw error_from_result(r.raw(), c);
}

void Connection::commit() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    pg_conn *c = require_open();
    if (PQtransactionStatus(c) == PQTRANS_IDLE)
        return;
    Result r = command(c, "COMMIT");
    if (PQresultStatus(r.raw()) != PGRES_COMMAND_OK)
        throw error_from_result(r.raw(), c);
}

void Connection::rollback() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    pg_conn *c = require_open();
    const auto s = PQtransactionStatus(c);
    if (s == PQTRANS_IDLE)
        return;
    if (s == PQTRANS_UNKNOWN)
        throw Error(trimmed(PQerrorMessage(c)).empty() ? "connection is broken" : trimmed(PQerrorMessage(c)));
    Result r = command(c, "ROLLBACK");
    if (PQresultStatus(r.raw()) != PGRES_COMMAND_OK)
        throw error_from_result(r.raw(), c);
}

// ---------------------------------------------------------------- binary COPY

void BinaryCopyReader::feed(const char *data, std::size_t size) {
    const char *p = data;
    const char *const end = data + size;
    auto need = [&](std::size_t n) {
        if (static_cast<std::size_t>(end - p) < n)
            throw Error("COPY data: row cut short");
    };
    if (!header_done_) {
        // Signature, flags, length of the header extension, the extension.
        static const char signature[] = "PGCOPY\n\377\r\n";
        need(19);
        if (std::memcmp(p, signature, 11) != 0)
            throw Error("COPY data: bad signature");
        const std::int32_t ext = read_be_int32(p + 15);
        if (ext < 0)
            throw Error("COPY data: bad header");
        p += 19;
        need(static_cast<std::size_t>(ext));
        p += ext;
        header_done_ = true;
    }
    std::array<Field, kMaxFields> fields{};
    while (p != end) {
        if (ended_)
            throw Error("COPY data: bytes after the end");
        need(2);
        std::uint16_t raw_count;
        std::memcpy(&raw_count, p, 2);
        const auto count = static_cast<std::int16_t>(be16toh(raw_count));
        p += 2;
        if (count == -1) {
            ended_ = true;
            continue;
        }
        if (count < 0 || count > kMaxFields)
            throw Error("COPY data: bad field count");
        for (int f = 0; f < count; ++f) {
            need(4);
            const std::int32_t len = read_be_int32(p);
            p += 4;
            if (len < -1)
                throw Error("COPY data: bad field length");
            if (len > 0)
                need(static_cast<std::size_t>(len));
            fields[static_cast<std::size_t>(f)] = Field{p, len};
            if (len > 0)
                p += len;
        }
        on_row_(fields.data(), count);
    }
}

std::int32_t copy_field_int32(const BinaryCopyReader::Field &f, const char *what) {
    std::int64_t v;
    if (f.size == 8) {
        v = read_be_int64(f.data);
    } else if (f.size == 4) {
        v = read_be_int32(f.data);
    } else if (f.size == 2) {
        std::uint16_t u;
        std::memcpy(&u, f.data, 2);
        v = static_cast<std::int16_t>(be16toh(u));
    } else {
        throw Error(std::string("COPY data: bad ") + what + " field");
    }
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        throw Error(std::string("COPY data: ") + what + " out of 32-bit range: " + std::to_string(v));
    return static_cast<std::int32_t>(v);
}

// ---------------------------------------------------------------- functions

namespace {

// libpq's own connection attempt, driven step by step so that the wait for
// each step also ends when `interrupter` is triggered. The time limit is
// libpq's: none for 0, at least two seconds otherwise, for the whole attempt.
// Returns null with `why` set when interrupted or out of time, null alone
// when out of memory.
pg_conn *connect_interruptibly(const char *const *keys, const char *const *vals, int timeout_s,
                               const Interrupter &interrupter, std::string &why) {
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
        const Wait w =
            wait_for(PQsocket(c), step == PGRES_POLLING_READING ? POLLIN : POLLOUT, &interrupter, timeout_ms);
        if (w != Wait::ready) {
            std::string text = trimmed(PQerrorMessage(c));
            PQfinish(c);
            why = w == Wait::interrupted ? "the connection attempt was interrupted"
                                         : text + (text.empty() ? "" : "\n") + "timeout expired";
            return nullptr;
        }
        step = PQconnectPoll(c);
    }
    return c;
}

} // namespace

ConnPtr get_conn(const ConnSettings &s, std::string *why) {
    const std::string port = std::to_string(s.port);
    const std::string timeout = std::to_string(s.connect_timeout.value_or(kDefaultConnectTimeout));
    // JIT off for the session, sent with the start-up packet (no extra round
    // trip): the long reads have plan costs high enough to trigger it, and
    // compiling them takes longer than it saves, on every read.
    // clang-format off
    const char *keys[] = {"host",          "port",          "user",           "password",
                          "dbname",        "connect_timeout", "keepalives",   "keepalives_idle",
                          "keepalives_interval", "keepalives_count", "application_name", "client_encoding",
                          "options",       nullptr};
    const char *vals[] = {s.host.c_str(),  port.c_str(),    s.user.c_str(),   s.password.c_str(),
                          s.dbname.c_str(), timeout.c_str(), "1",             "30",
                          "10",            "3",             "selvane",        "UTF8",
                          "-c jit=off",    nullptr};
    // clang-format on
    // expand_dbname = 0: a database name is only ever a name, never options.
    std::string failure;
    pg_conn *c = s.interrupter ? connect_interruptibly(keys, vals, s.connect_timeout.value_or(kDefaultConnectTimeout),
                                                       *s.interrupter, failure)
                               : PQconnectdbParams(keys, vals, 0);
    if (!c) {
        if (why)
            *why = failure.empty() ? "out of memory" : failure;
        return nullptr;
    }
    if (PQstatus(c) != CONNECTION_OK) {
        if (why)
            *why = trimmed(PQerrorMessage(c));
        PQfinish(c);
        return nullptr;
    }
    ConnPtr conn(new Connection(c, s.autocommit));
    if (s.reply_timeout)
        conn->set_reply_timeout(s.reply_timeout);
    conn->interrupter_ = s.interrupter;
    conn->backend_pid_ = PQbackendPID(c);
    conn->settings_ = s;
    return conn;
}

bool ping(const ConnPtr &conn) {
    if (!conn)
        return false;
    try {
        std::lock_guard<std::recursive_mutex> lock(conn->mutex_);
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

std::vector<std::string> fetch_available_tsdbs(const ConnSettings &settings) {
    // Listing needs some database to connect to: the maintenance database
    // first, then the configured one.
    ConnSettings s = settings;
    s.autocommit = true;
    std::string why;
    const std::string configured = s.dbname;
    s.dbname = "postgres";
    ConnPtr c = get_conn(s, &why);
    // Only a missing maintenance database is worth a second try: a silent or
    // refusing server would just cost another timeout.
    if (!c && configured != "postgres" && why.find("does not exist") != std::string::npos) {
        s.dbname = configured;
        std::string why2;
        c = get_conn(s, &why2);
        if (!c)
            why = why2;
    }
    if (!c)
        throw Error(why);
    Result r = c->exec("SELECT datname FROM pg_catalog.pg_database "
                       "WHERE datname LIKE 'tsdb%' AND datallowconn AND NOT datistemplate "
                       "ORDER BY datname COLLATE \"C\"");
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(r.rows()));
    for (int i = 0; i < r.rows(); ++i)
        names.push_back(r.text(i, 0));
    c->close();
    return names;
}

std::string TagInfo::desc() const {
    auto it = description.find("desc");
    return it == description.end() ? std::string() : it->second;
}

std::vector<TagInfo> get_all_tags(const ConnPtr &conn, bool include_deleted) {
    if (!conn)
        throw Error("connection already closed");
    // The description is a jsonb object; its entries come back as key/value text.
    static const std::string sql = "SELECT t.tag_id, t.tag_name, d.key, d.value "
                                   "FROM public.tag_info t "
                                   "LEFT JOIN LATERAL jsonb_each_text(CASE WHEN jsonb_typeof(t.description) = 'object' "
                                   "THEN t.description END) d ON true "
                                   "WHERE $1::boolean OR NOT coalesce(t.is_deleted, false) "
                                   "ORDER BY t.tag_id, d.key";
    std::vector<TagInfo> tags;
    try {
        Result r = conn->exec(sql, {include_deleted ? "true" : "false"});
        for (int i = 0; i < r.rows(); ++i) {
            const std::string id_text = r.text(i, 0);
            int id = 0;
            if (std::from_chars(id_text.data(), id_text.data() + id_text.size(), id).ec != std::errc())
                throw Error("tag_info: bad tag_id " + id_text);
            if (tags.empty() || tags.back().tag_id != id) {
                TagInfo t;
                t.tag_id = id;
                t.tag_name = r.text(i, 1);
                tags.push_back(std::move(t));
            }
            if (!r.is_null(i, 2))
                tags.back().description[r.text(i, 2)] = r.text(i, 3);
        }
        if (!conn->autocommit())
            conn->rollback();
    } catch (...) {
        try {
            conn->rollback();
        } catch (...) {
        }
        throw;
    }
    return tags;
}

std::pair<std::int64_t, std::int64_t> align_time_range(const AwareTime &start, const AwareTime &end, int step,
                                                       int offset) {
    if (step <= 0)
        throw Error("align_time_range: step must be positive");
    auto fl = [&](const AwareTime &t) { return floor_div(t.floor_seconds() - offset, step) * step + offset; };
    return {fl(start), fl(end)};
}

const std::vector<std::string> &aggregate_tables() {
    static const std::vector<std::string> t{"tsdata_minutely", "tsdata_hourly", "tsdata_daily"};
    return t;
}

const std::vector<std::string> &aggregate_value_columns() {
    static const std::vector<std::string> c{"first_value", "avg_value", "max_value", "min_value"};
    return c;
}

std::string aggregate_table_base_name(const std::string &table) {
    static const std::string prefix = "public.";
    std::string bare = table;
    for (auto pos = bare.find(prefix); pos != std::string::npos; pos = bare.find(prefix))
        bare.erase(pos, prefix.size());
    return bare;
}

int aggregate_step_seconds(const std::string &table) {
    const std::string bare = aggregate_table_base_name(table);
    if (bare == "tsdata_daily")
        return 86400;
    if (bare == "tsdata_hourly")
        return 3600;
    return 60;
}

std::vector<AggRow> fetch_aggregated_tsdata_raw(const ConnPtr &conn, const std::string &table,
                                                const std::string &value_column, const std::vector<int> &tag_ids,
                                                const AwareTime &start, const AwareTime &end) {
    const std::string bare = aggregate_table_base_name(table);
    const auto &tables = aggregate_tables();
    const auto &cols = aggregate_value_columns();
    // Only the fixed names ever reach the SQL text.
    if (std::find(tables.begin(), tables.end(), bare) == tables.end())
        throw Error("unknown aggregate table: " + table);
    if (std::find(cols.begin(), cols.end(), value_column) == cols.end())
        throw Error("unknown aggregate value column: " + value_column);
    if (!conn)
        throw Error("connection already closed");

    // The bucket that holds `start` begins before it when start is off the
    // grid; it still covers the range, so the read starts at its beginning.
    const std::int64_t step = aggregate_step_seconds(bare);
    const AwareTime first_bucket{floor_div(start.floor_seconds(), step) * step * 1000000, start.utc_offset_sec};

    // Streamed as binary COPY, which costs the client a fraction of a stored
    // result. COPY takes no parameters: the names come from the fixed lists
    // above and every literal is formatted from integers.
    const std::string sql = "COPY (SELECT time_stamp, tag_id, " + value_column + "::float8 FROM public." + bare +
                            " WHERE tag_id = ANY('" + int_array_literal(tag_ids) +
                            "'::int4[]) AND time_stamp BETWEEN '" + first_bucket.iso() + "'::timestamptz AND '" +
                            end.iso() + "'::timestamptz ORDER BY tag_id, time_stamp) TO STDOUT (FORMAT binary)";
    std::vector<AggRow> rows;
    {
        // One row per tag and bucket is the usual count: reserve it, capped.
        const std::int64_t buckets = (end.floor_seconds() - start.floor_seconds()) / step + 1;
        if (buckets > 0)
            rows.reserve(static_cast<std::size_t>(
                std::min<std::int64_t>(buckets * static_cast<std::int64_t>(tag_ids.size()), std::int64_t{1} << 23)));
    }
    try {
        BinaryCopyReader reader([&](const BinaryCopyReader::Field *f, int count) {
            if (count != 3 || f[0].size != 8 || (f[2].size != 8 && f[2].size != -1))
                throw Error("aggregate read: unexpected row layout");
            AggRow row;
            row.ts = floor_div(read_be_int64(f[0].data), 1000000) + kPgEpochOffsetSec;
            row.tag_id = copy_field_int32(f[1], "tag_id");
            row.value = f[2].size == -1 ? std::numeric_limits<double>::quiet_NaN() : read_be_float8(f[2].data);
            rows.push_back(row);
        });
        conn->copy_out(sql, [&](const char *data, std::size_t size) { reader.feed(data, size); });
        if (!conn->autocommit())
            conn->rollback();
    } catch (...) {
        try {
            conn->rollback();
        } catch (...) {
        }
        throw;
    }
    return rows;
}

std::string int_array_literal(const std::vector<int> &ids) {
    std::string s = "{";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i)
            s += ',';
        s += std::to_string(ids[i]);
    }
    s += '}';
    return s;
}

std::int64_t read_be_int64(const char *p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<std::int64_t>(be64toh(v));
}

std::int32_t read_be_int32(const char *p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<std::int32_t>(be32toh(v));
}

double read_be_float8(const char *p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    v = be64toh(v);
    double d;
    std::memcpy(&d, &v, sizeof d);
    return d;
}

} // namespace histlink
