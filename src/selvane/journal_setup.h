// Logging: one named spdlog logger per module, all sharing the configured sinks;
// the sequenced daily log files and their set-up from config.ini.
#pragma once

#include <spdlog/logger.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The logger of one module ("seriesQuery", "feedScheduler", ...). Until the
// logging is configured it writes to standard error. Loggers made before and
// after the set-up all write to the configured sinks.
std::shared_ptr<spdlog::logger> module_logger(const std::string &name);

// Replaces the sinks and level of every module logger, present and future
// (tests capture entries this way; the set-up from config.ini uses it too).
void set_module_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level);

// ---- log file names

// Date part of a log file name: local month and day, no year.
inline constexpr const char *DATE_FMT = "%m-%d";
// The file name, filled with fmt named arguments prefix, date and seq.
inline constexpr const char *NAME_PATTERN = "{prefix}-{date}.{seq:03d}.log";
// Recognises a log file name as a whole; the prefix part is as long as the rest allows.
inline constexpr const char *FILENAME_REGEX = R"(^(.+)-(\d{2})-(\d{2})\.(\d{3,})\.log$)";

// The parts of a name that FILENAME_REGEX accepts.
struct LogFileName {
    std::string prefix;
    std::string date; // "MM-DD"
    int month = 0;
    int day = 0;
    std::string seq; // the digits, unconverted
};
std::optional<LogFileName> split_log_file_name(const std::string &name);

// ---- the sink's view of the wall clock

// A local wall-clock date-time, without time zone. Differences between two of
// them are taken as naive calendar arithmetic, as the wall clock shows them.
struct LocalDateTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;

    long long days_since_epoch() const;
    long long seconds_since_epoch() const { return days_since_epoch() * 86400 + hour * 3600 + minute * 60 + second; }
    std::string date_text() const; // formatted by DATE_FMT
};
using LocalClock = std::function<LocalDateTime()>;
LocalDateTime system_local_now();

// ---- the file sink

// Appends formatted entries to "{prefix}-{MM-DD}.{seq:03d}.log" files in one
// directory: a new file at construction, at each new local date and once the
// current file has reached max_bytes; expired files of the prefix are removed
// after the retention. Every entry is flushed before write returns.
//
// The logging facility calls it from its one writer thread; the re-entrant lock
// still makes write, flush and close exclude one another from any thread.
class SequencedDailyRotatingSink {
public:
    // Creates log_dir (with its parents) and opens the day's next free number.
    // Throws std::filesystem::filesystem_error when either fails, and
    // std::invalid_argument for an empty prefix or one holding a path separator.
    SequencedDailyRotatingSink(std::string log_dir, std::string prefix, long long max_bytes, long long retention_days,
                               LocalClock clock = system_local_now);
    SequencedDailyRotatingSink(const SequencedDailyRotatingSink &) = delete;
    SequencedDailyRotatingSink &operator=(const SequencedDailyRotatingSink &) = delete;

    // Appends message unchanged. Errors (closed file, full disk, a new file that
    // cannot be opened, a log directory that cannot be listed) are thrown, and
    // the entry is lost: a write that failed part-way is cut back, so the file
    // holds each entry whole or not at all. The next entry that is written
    // comes after one WARNING line giving the number of entries lost.
    void write(std::string_view message);
    // Never throw.
    void flush();
    void close();

    // The path of the file entries currently go to (closed or not).
    std::string current_path() const;

    const std::string log_dir;
    const std::string prefix;
    const long long max_bytes;
    const long long retention_days;

private:
    // An open log file: appended to without a user-space buffer.
    struct FileHandle {
        std::string path;
        int fd = -1;
        // A failed write left part of an entry that could not be cut back.
        bool line_cut = false;
        FileHandle() = default;
        FileHandle(const FileHandle &) = delete;
        FileHandle &operator=(const FileHandle &) = delete;
        ~FileHandle();
    };
    using FilePtr = std::unique_ptr<FileHandle>;

    // What the next write on the same date has to mend after a failed step:
    // nothing, reopen the file of _seq, or choose the number anew first.
    enum class Pending { none, reopen, renumber };

    std::string _build_path(const std::string &date_str, long long seq) const;
    std::vector<std::string> _today_files(const std::string &date_str) const;
    long long _init_seq_for_today() const;
    FilePtr _open_new_file(const std::string &date_str, long long seq) const;
    bool _should_rollover();
    void _rollover();
    void _new_day();
    void _resume();
    void _cleanup_expired();
    void _write_text(std::string_view text);
    std::string _lost_notice() const;

    LocalClock _clock;
    mutable std::recursive_mutex _lock;
    std::string _current_date;
    long long _seq = 1;
    FilePtr _file;
    Pending _pending = Pending::none;
    // Entries whose write failed since the last one that was written.
    long long _lost_entries = 0;
    // Naive local seconds at which the last retention pass began; empty until the first.
    std::optional<long long> _last_cleanup;
};

// ---- set-up from config.ini

// A configuration that stops the start-up: a key that cannot be converted, a
// prefix or level that cannot be used, a file that is no UTF-8 text.
class LoggingConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The settings file does not exist or cannot be read. what() is
// "无法读取配置文件：" and the path; `reason` says why (missing, no regular
// file, larger than 1 MiB, the system's error).
class ConfigFileNotFoundError : public LoggingConfigError {
public:
    ConfigFileNotFoundError(const std::string &message, std::string why)
        : LoggingConfigError(message), reason(std::move(why)) {}
    std::string reason;
};

struct LoggingSettings {
    std::string log_dir = "log"; // resolved against the working directory
    std::string prefix = "default";
    std::string level = "INFO"; // upper case
    spdlog::level::level_enum spdlog_level = spdlog::level::info;
    double max_bytes_mb = 2.0;
    long long max_bytes = 2097152;
    long long retention_days = 7;
    bool console = true;
};

// Reads and converts the logging section; touches nothing. Throws
// ConfigFileNotFoundError or LoggingConfigError.
LoggingSettings read_logging_settings(const std::string &ini_path, const std::string &section = "SelvaneLogging");

// Configures every module logger from the section once per process: the file
// sink fed by one queued writer thread and, when enabled, a coloured copy on
// standard error written by the logging thread itself. Later calls return at
// once. Throws as read_logging_settings, or the file system's error; a failed
// set-up leaves the sinks as they were.
std::shared_ptr<spdlog::logger> setup_logging_from_ini(const std::string &ini_path = "config.ini",
                                                       const std::string &section = "SelvaneLogging");

// What start-up prints on standard error when the set-up failed: the error's
// message, and for a settings file that could not be read its reason on the
// next line.
std::string logging_setup_failure_text(const std::exception &e);

// Drains the queued writer, closes the log file and sends later entries to
// standard error. Idempotent and never throws; also runs at process exit.
void shutdown_logging();

namespace journal {
// Absolute: unchanged; otherwise joined to the current working directory.
std::string _resolve_log_dir(const std::string &raw_dir);
bool _is_absolute_path(const std::string &p);
} // namespace journal
