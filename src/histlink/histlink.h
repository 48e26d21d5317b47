// histlink: the time-series database client layer on libpq.
//
// Connections are opened from keyword/value settings (never from a built
// connection string), carry a psycopg-like autocommit flag (when it is off the
// first statement opens a transaction that lasts until commit or rollback),
// and are shared through std::shared_ptr so that a connection closed by one
// thread is never freed under another.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct pg_conn;
struct pg_result;
struct pg_cancel;

namespace histlink {

// Any failure of the database layer. `sqlstate` is empty when the server sent none.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string &what, std::string sqlstate = {})
        : std::runtime_error(what), sqlstate_(std::move(sqlstate)) {}
    const std::string &sqlstate() const { return sqlstate_; }

private:
    std::string sqlstate_;
};

// Lets another thread end at once every wait on the server of the
// connections made with it: a connection attempt then fails, a statement
// waiting for the server closes its connection and throws Error. Once
// triggered it stays so, and what is made with it afterwards fails at once.
class Interrupter {
public:
    Interrupter(); // throws Error when the system has no event descriptor to give
    ~Interrupter();
    Interrupter(const Interrupter &) = delete;
    Interrupter &operator=(const Interrupter &) = delete;

    void trigger(); // safe from any thread, never blocks
    bool triggered() const { return triggered_.load(); }
    int fd() const { return fd_; } // readable once triggered

private:
    int fd_ = -1;
    std::atomic<bool> triggered_{false};
};

// Connection settings, passed as separate libpq keywords.
struct ConnSettings {
    std::string host = "localhost";
    int port = 5432;
    std::string user = "postgres";
    std::string password;
    std::string dbname = "tsdb_default";
    bool autocommit = false;
    std::optional<int> connect_timeout; // seconds; unset means kDefaultConnectTimeout
    // Longest silence of the server while a statement runs (Connection::set_reply_timeout);
    // unset waits without limit, which long set-up statements need.
    std::optional<std::chrono::milliseconds> reply_timeout;
    // The still-running question's own limit (Connection::set_reply_timeout);
    // unset means kQuestionLimit. Tests shorten it to run a held question quickly.
    std::optional<std::chrono::milliseconds> question_limit;
    // When set, the connection attempt and every later wait on the server
    // end as soon as it is triggered.
    std::shared_ptr<Interrupter> interrupter;
};

// How long the catalogue reads (get_all_tags, fetch_available_tsdbs) wait for
// a lock that another session holds on what they read (an administrator's
// LOCK TABLE, a long ALTER TABLE): the server reports such a wait as a
// working statement, so without this limit a dialog would wait for as long as
// the lock is held. They then fail with SQLSTATE 55P03 (kLockNotAvailable).
inline constexpr std::chrono::milliseconds kCatalogueLockTimeout{5000};
inline constexpr const char *kLockNotAvailable = "55P03";

// The application_name of every connection, which operators select on.
inline constexpr const char *kApplicationName = "selvane";

// libpq waits for ever on a silent host without a timeout.
inline constexpr int kDefaultConnectTimeout = 10;
// What the program's own connections allow a silent server mid-statement
// before asking whether it still works: far longer than most of its reads keep
// the server quiet, short enough that a stalled peer ends the read instead of
// holding it for good.
inline constexpr std::chrono::milliseconds kProgramReplyTimeout{30000};
// The still-running question's limit for its login and for its answer
// (Connection::set_reply_timeout), whatever the reply timeout: only a server
// that cannot be reached within it reads as stalled. ConnSettings::
// question_limit replaces it.
inline constexpr std::chrono::seconds kQuestionLimit{10};

// Waits on the network made by the thread that runs the application's event
// loop. Every blocking step of this layer (a connection attempt, the wait for
// a statement's reply, the still-running question, a connection held by a
// statement on another thread) notes the thread it runs on, and a step on the
// registered thread is counted here: whether a window ever stopped for the
// server is then a fact, at any load, not a matter of timing. A cancel request
// never waits on its caller's thread (Connection::cancel).
struct EventLoopWaits {
    std::uint64_t count = 0;
    std::string last; // what the last one waited for: "connect", "reply", "question" or "lock"
};
// The thread to watch; a default-constructed id watches none (the default).
void set_event_loop_thread(std::thread::id id);
EventLoopWaits event_loop_waits();
void reset_event_loop_waits();

// How many times in a row the still-running question (Connection::
// set_reply_timeout) may fail to tell before a silent statement is given up.
// A server that takes the question and holds it (a stalled pooler or server
// past its login) would otherwise be waited for without end. Three: a role at
// its connection limit, whose questions are all turned down, keeps a read of
// nearly three reply timeouts (80 s at the program's 30 s), and the wait
// still ends within three reply timeouts plus three question limits
// (3 x (30 s + 10 s) = 2 minutes for the program's connections).
inline constexpr int kUntoldQuestionsLimit = 3;

// An instant with microsecond resolution and the fixed UTC offset it is
// expressed in. Comparisons compare instants.
struct AwareTime {
    std::int64_t epoch_us = 0; // microseconds since 1970-01-01 UTC
    int utc_offset_sec = 0;    // offset of the wall-clock fields from UTC

    std::int64_t floor_seconds() const; // whole epoch second at or before
    std::string iso() const;            // "YYYY-MM-DDTHH:MM:SS.ffffff+HH:MM"
    friend bool operator==(const AwareTime &a, const AwareTime &b) { return a.epoch_us == b.epoch_us; }
    friend bool operator!=(const AwareTime &a, const AwareTime &b) { return a.epoch_us != b.epoch_us; }
    friend bool operator<(const AwareTime &a, const AwareTime &b) { return a.epoch_us < b.epoch_us; }
    friend bool operator<=(const AwareTime &a, const AwareTime &b) { return a.epoch_us <= b.epoch_us; }
    friend bool operator>(const AwareTime &a, const AwareTime &b) { return a.epoch_us > b.epoch_us; }
    friend bool operator>=(const AwareTime &a, const AwareTime &b) { return a.epoch_us >= b.epoch_us; }
};

struct PGresultDeleter {
    void operator()(pg_result *r) const;
};

// One query result, owned. Values are text unless the query asked for binary.
class Result {
public:
    Result() = default;
    explicit Result(pg_result *r) : res_(r) {}
    int rows() const;
    int columns() const;
    bool is_null(int row, int col) const;
    const char *value(int row, int col) const; // raw bytes; text results are NUL-terminated
    int length(int row, int col) const;
    std::string text(int row, int col) const; // "" for NULL
    std::int64_t affected() const;            // rows touched by INSERT/UPDATE/DELETE
    pg_result *raw() const { return res_.get(); }

private:
    std::unique_ptr<pg_result, PGresultDeleter> res_;
};

// A statement parameter in text form; std::nullopt is SQL NULL.
using Param = std::optional<std::string>;

class Connection {
public:
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Every statement goes out behind a comment that marks it
    // ("/* selvane <connection token>.<n> */"), by which the still-running
    // question finds it on the server. JIT compilation is off for the
    // program's reads where the server has the setting, set local to their
    // transaction (a pooler hands server connections on): for every
    // transaction this connection opens (autocommit off, begin()) and for a
    // copy_out outside one. A statement that exec() runs on its own with
    // autocommit on goes as it is: it may be one that refuses a transaction
    // block (CREATE DATABASE), and the program's reads of that kind are small.

    // Runs one statement. With autocommit off, a transaction is opened first
    // when none is open. `binary_results` asks for binary column values.
    // Throws Error; after a failure inside a transaction the caller rolls back.
    Result exec(const std::string &sql, const std::vector<Param> &params = {}, bool binary_results = false);

    // Runs `COPY (...) TO STDOUT` and hands each data message to `sink`; the
    // bytes are valid only during the call. Streaming costs the client far
    // less than a stored result. Same transaction rules and errors as exec().
    // An error thrown by `sink` is rethrown once the copy has been drained.
    void copy_out(const std::string &sql, const std::function<void(const char *data, std::size_t size)> &sink);

    // Runs several ';'-separated statements without parameters (set-up scripts).
    void exec_script(const std::string &sql);

    // Opens a transaction now, also on an autocommit connection, where it
    // lasts until commit or rollback. Within it a statement that waits longer
    // than `lock_timeout` for a lock fails with SQLSTATE 55P03. The limit is
    // local to the transaction, so nothing stays behind on a server
    // connection that a pooler hands on; in a transaction that is already
    // open it applies to the rest of that transaction.
    void begin(std::optional<std::chrono::milliseconds> lock_timeout = std::nullopt);
    void commit();
    void rollback(); // no-op when no transaction is open
    void close();    // idempotent
    // True after close(), and as soon as libpq reports the connection broken
    // (the server ended the session, the network failed): such a connection
    // never answers again. Never waits: an idle connection's socket is read
    // only when the server has already sent something (a farewell), and a
    // statement running on another thread is left to report a break itself.
    bool closed() const;
    // Asks the server to cancel the statement running now; safe from any
    // thread. Returns at once: the request is a round trip on a connection of
    // its own, which a stalled server can hold for as long as it stalls, so
    // it is sent from a thread of its own.
    void cancel();

    // The longest the client waits for the server's next bytes while a
    // statement runs; none (the default) waits without limit, as libpq does.
    // When the server stays silent that long, it is asked on a connection of
    // its own whether it is still working on the statement (a long sort sends
    // nothing until it ends), found by its marker, which poolers pass on. If
    // so, or if it cannot tell (it refuses the question for lack of
    // connections, leaves it unanswered, or does not show the statement), the
    // wait goes on and the question comes again at the next timeout, yet
    // after kUntoldQuestionsLimit such answers in a row the statement is
    // cancelled, the connection closed and the statement fails: with "no
    // answer from the server for <silence>" when no question of that run was
    // turned down, else with a message that says the server could not be
    // asked as it allowed no further connection, and why. If the server
    // cannot be reached within the question's own limit (a stalled peer whose
    // kernel still acknowledges, which keepalives never detect), or says the
    // statement is not running, the connection is closed and the statement
    // fails.
    void set_reply_timeout(std::optional<std::chrono::milliseconds> timeout);

    bool autocommit() const { return autocommit_; }
    void set_autocommit(bool on);
    bool in_transaction() const; // a transaction is open (idle, active or failed)
    int backend_pid() const;     // behind a pooler, the pooler's

private:
    friend std::shared_ptr<Connection> get_conn(const ConnSettings &, std::string *);
    friend bool ping(const std::shared_ptr<Connection> &);
    Connection(pg_conn *c, bool autocommit);
    pg_conn *require_open() const;
    // Throws the error of `r` (or of the connection), after noting a broken connection.
    [[noreturn]] void fail(pg_result *r, pg_conn *c);
    pg_conn *open_for_statement(); // require_open, then BEGIN when autocommit is off
    // One statement without parameters, as PQexec runs it, within the reply timeout.
    // With `failed_at`, the index of the first failed statement of the message, -1 when none.
    Result command(pg_conn *c, const std::string &sql, int *failed_at = nullptr);
    // `before`, JIT off and `after` in one message; the setting is dropped
    // for good when this server or pooler refuses it.
    Result command_with_jit_off(pg_conn *c, const std::string &before, const std::string &after);
    // `sql` behind this statement's marker, which the still-running question looks for.
    std::string marked(const std::string &sql);
    // The results of the statement just sent, as PQexec would return them:
    // the first error, else the last result; a COPY start ends the wait.
    Result collect(pg_conn *c, int *failed_at = nullptr);
    // Waits until libpq holds a whole result; throws after closing the
    // connection when the server stays silent for the reply timeout.
    void await_input(pg_conn *c);
    void await_readable(pg_conn *c);
    // The connection's lock, noted as a wait when a statement on another thread holds it.
    std::unique_lock<std::recursive_mutex> hold() const;
    // What the server says, on a connection of its own, about the statement
    // this connection waits for: `unknown` when it cannot tell (it does not
    // answer the question in time, or does not show the statement),
    // `refused` when it turns the question's connection down (for lack of
    // connections), with the server's reason in `why`, `stopped` when it is
    // not working on the statement or cannot be reached at all.
    enum class Activity { running, stopped, unknown, refused };
    Activity statement_activity(std::string &why) const;

    mutable std::recursive_mutex mutex_; // serialises use of conn_ against close()
    pg_conn *conn_ = nullptr;
    std::atomic<bool> closed_{false};
    mutable std::atomic<bool> broken_{false}; // libpq reported CONNECTION_BAD
    bool autocommit_ = false;
    std::optional<std::chrono::milliseconds> reply_timeout_;
    std::shared_ptr<Interrupter> interrupter_;
    ConnSettings settings_;       // for the connection that asks whether a silent server still works
    bool ask_when_silent_ = true; // false on that connection itself
    bool jit_setting_ = true;     // false once the server or pooler refused it
    const std::string token_;     // unique to this connection
    std::uint64_t statements_ = 0;
    std::string current_marker_; // "/* selvane <token>.<n> */" of the statement last sent
    std::mutex cancel_mutex_;
    std::shared_ptr<pg_cancel> cancel_; // shared with a cancel request still on its way
};

using ConnPtr = std::shared_ptr<Connection>;

// Splits a binary COPY stream, as Connection::copy_out hands it over, into
// rows: a header in front of the first row, then per row a 16-bit field count
// and per field a 32-bit length (-1 = NULL) and the bytes; a count of -1 ends
// the stream. Throws Error on a malformed stream.
class BinaryCopyReader {
public:
    struct Field {
        const char *data;
        std::int32_t size; // -1 for NULL
    };
    using RowSink = std::function<void(const Field *fields, int count)>;
    static constexpr int kMaxFields = 16;

    explicit BinaryCopyReader(RowSink on_row) : on_row_(std::move(on_row)) {}
    void feed(const char *data, std::size_t size);

private:
    RowSink on_row_;
    bool header_done_ = false;
    bool ended_ = false;
};

// A 2-, 4- or 8-byte integer field of a binary COPY row that must fit 32 bits;
// `what` names it in the error.
std::int32_t copy_field_int32(const BinaryCopyReader::Field &f, const char *what);

// Opens a connection; returns null when it cannot connect, with the reason in
// `why` when given. Turns TCP keepalives on; sends no start-up options, which
// poolers refuse; application_name is kApplicationName.
ConnPtr get_conn(const ConnSettings &settings, std::string *why = nullptr);

// True while the connection answers. Never throws; a failed transaction is
// rolled back first, a null or closed connection is dead.
bool ping(const ConnPtr &conn);

// Names of the databases on the server that begin with "tsdb", sorted. Throws
// Error; 55P03 when the list stays locked for kCatalogueLockTimeout.
std::vector<std::string> fetch_available_tsdbs(const ConnSettings &settings);

struct TagInfo {
    int tag_id = 0;
    std::string tag_name;
    std::map<std::string, std::string> description; // top-level keys of the jsonb, values as text
    std::string desc() const;                       // the "desc" entry, "" when absent
};

// The tag catalogue, ordered by tag id; deleted tags only when asked. Reads in
// a transaction of its own and ends it. Throws Error; 55P03 when the catalogue
// stays locked for kCatalogueLockTimeout.
std::vector<TagInfo> get_all_tags(const ConnPtr &conn, bool include_deleted = false);

// Sample quality codes. A NULL quality is read as HIGH_GOOD.
struct Quality {
    static constexpr int HIGH_MASK = 0xC0;
    static constexpr int HIGH_GOOD = 0xC0;
};

// First and last point of the step grid (offset from epoch 0) inside [start, end]:
// both ends are floored to the grid.
std::pair<std::int64_t, std::int64_t> align_time_range(const AwareTime &start, const AwareTime &end, int step,
                                                       int offset = 0);

struct AggRow {
    std::int64_t ts = 0;
    int tag_id = 0;
    double value = 0.0; // NaN for a NULL aggregate
};

// An aggregate table's name with its schema prefix ignored: every "public." removed.
std::string aggregate_table_base_name(const std::string &table);
// The bucket length in seconds of an aggregate table: a day, an hour, else a minute.
int aggregate_step_seconds(const std::string &table);

// The fixed aggregate tables and value columns; any other name is refused.
const std::vector<std::string> &aggregate_tables();        // tsdata_minutely, tsdata_hourly, tsdata_daily
const std::vector<std::string> &aggregate_value_columns(); // first_value, avg_value, max_value, min_value

// Rows (bucket start, tag id, value) of `value_column` in `table` (optionally
// "public."-prefixed) for buckets in [start, end], ordered by tag then time.
// Ends its read transaction when autocommit is off. Throws Error.
std::vector<AggRow> fetch_aggregated_tsdata_raw(const ConnPtr &conn, const std::string &table,
                                                const std::string &value_column, const std::vector<int> &tag_ids,
                                                const AwareTime &start, const AwareTime &end);

// The same rows, each handed to `on_row` as it arrives and none kept, so that
// a long window costs the client no more than what the caller keeps of it.
// Same names, order, transaction rules and errors; an error thrown by `on_row`
// ends the read: the rest of the stream is drained, the connection rolled
// back and the error rethrown.
void read_aggregated_tsdata(const ConnPtr &conn, const std::string &table, const std::string &value_column,
                            const std::vector<int> &tag_ids, const AwareTime &start, const AwareTime &end,
                            const std::function<void(const AggRow &)> &on_row);

// "{1,2,3}": an int array literal for a text parameter.
std::string int_array_literal(const std::vector<int> &ids);

// Big-endian readers for binary result columns.
std::int64_t read_be_int64(const char *p);
std::int32_t read_be_int32(const char *p);
double read_be_float8(const char *p);

// Seconds between the PostgreSQL epoch (2000-01-01) and the Unix epoch.
inline constexpr std::int64_t kPgEpochOffsetSec = 946684800;

} // namespace histlink
