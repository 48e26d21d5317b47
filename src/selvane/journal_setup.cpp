#include "journal_setup.h"

#include "sharedState_config.h"

#include <fmt/args.h>
#include <fmt/format.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <shared_mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

// ---- dates

namespace {

bool is_leap(long long y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(long long y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The latest date on or before `now` that has month m and day d; empty when no
// year has such a date (month 13, day 00, 04-31). A name carries no year, so
// this is the only reading that never keeps a file for ever.
std::optional<long long> most_recent_date(const LocalDateTime &now, int m, int d) {
    if (m < 1 || m > 12 || d < 1 || d > days_in_month(2000, m))
        return std::nullopt;
    long long y = now.year;
    if (m > now.month || (m == now.month && d > now.day))
        --y;
    while (d > days_in_month(y, m)) // 02-29: back to the last leap year
        --y;
    return days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}

std::string two_digits(int v) {
    char buf[3] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10), 0};
    return buf;
}

std::optional<long long> decimal(std::string_view digits) {
    long long v = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
    if (res.ec != std::errc() || res.ptr != digits.data() + digits.size())
        return std::nullopt;
    return v;
}

bool has_path_separator(const std::string &s) {
    return s.find('/') != std::string::npos ||
           s.find(static_cast<char>(fs::path::preferred_separator)) != std::string::npos;
}

} // namespace

long long LocalDateTime::days_since_epoch() const {
    return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
}

std::string LocalDateTime::date_text() const {
    return two_digits(month) + "-" + two_digits(day);
}

LocalDateTime system_local_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::optional<LogFileName> split_log_file_name(const std::string &name) {
    static const std::regex pattern(FILENAME_REGEX);
    std::smatch m;
    if (!std::regex_match(name, m, pattern))
        return std::nullopt;
    LogFileName out;
    out.prefix = m[1].str();
    out.month = static_cast<int>(*decimal(m[2].str()));
    out.day = static_cast<int>(*decimal(m[3].str()));
    out.date = m[2].str() + "-" + m[3].str();
    out.seq = m[4].str();
    return out;
}

// ---- SequencedDailyRotatingSink

SequencedDailyRotatingSink::SequencedDailyRotatingSink(std::string log_dir_, std::string prefix_, long long max_bytes_,
                                                       long long retention_days_, LocalClock clock)
    : log_dir(std::move(log_dir_)), prefix(std::move(prefix_)), max_bytes(max_bytes_), retention_days(retention_days_),
      _clock(std::move(clock)) {
    // An empty prefix makes names the recogniser refuses (never counted nor
    // removed); a separator would put the files outside log_dir.
    if (prefix.empty() || has_path_separator(prefix))
        throw std::invalid_argument("log file prefix must be a non-empty file name: \"" + prefix + "\"");
    if (!log_dir.empty())
        fs::create_directories(log_dir);
    _current_date = _clock().date_text();
    _seq = _init_seq_for_today();
    _file = _open_new_file(_current_date, _seq);
}

SequencedDailyRotatingSink::FileHandle::~FileHandle() {
    if (fd >= 0)
        ::close(fd);
}

std::string SequencedDailyRotatingSink::_build_path(const std::string &date_str, long long seq) const {
    const std::string name = fmt::format(fmt::runtime(NAME_PATTERN), fmt::arg("prefix", prefix),
                                         fmt::arg("date", date_str), fmt::arg("seq", seq));
    return (fs::path(log_dir) / name).string();
}

std::vector<std::string> SequencedDailyRotatingSink::_today_files(const std::string &date_str) const {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(log_dir)) {
        std::string name = entry.path().filename().string();
        auto parts = split_log_file_name(name);
        if (parts && parts->prefix == prefix && parts->date == date_str)
            names.push_back(std::move(name));
    }
    return names;
}

long long SequencedDailyRotatingSink::_init_seq_for_today() const {
    long long highest = 0;
    for (const auto &name : _today_files(_current_date)) {
        auto seq = decimal(split_log_file_name(name)->seq);
        if (seq && *seq < LLONG_MAX) // a number that cannot be stepped is passed over
            highest = std::max(highest, *seq);
    }
    return highest > 0 ? highest + 1 : 1;
}

SequencedDailyRotatingSink::FilePtr SequencedDailyRotatingSink::_open_new_file(const std::string &date_str,
                                                                               long long seq) const {
    auto file = std::make_unique<FileHandle>();
    file->path = _build_path(date_str, seq);
    file->fd = ::open(file->path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (file->fd < 0)
        throw fs::filesystem_error("cannot open log file", file->path, std::error_code(errno, std::generic_category()));
    return file;
}

void SequencedDailyRotatingSink::_write_text(std::string_view text) {
    if (!_file)
        throw std::system_error(EBADF, std::generic_category(),
                                "log file is closed: " + _build_path(_current_date, _seq));
    // A piece of an entry that could not be cut away stays in the file; the
    // next entry must not be glued to it.
    std::string mended;
    if (_file->line_cut) {
        mended.reserve(text.size() + 1);
        mended += '\n';
        mended += text;
        text = mended;
    }
    // Where the entry begins: a write that fails part-way (a full disk) is cut
    // back to here, so the file holds each entry whole or not at all.
    const off_t start = ::lseek(_file->fd, 0, SEEK_END);
    // Unbuffered appends: each entry is in the file system when write returns,
    // and a full disk is reported with the entry that did not fit.
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(_file->fd, text.data() + written, text.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        const int err = n < 0 ? errno : ENOSPC; // a write that takes nothing would never end
        if (written > 0 && !(start >= 0 && ::ftruncate(_file->fd, start) == 0))
            _file->line_cut = text[written - 1] != '\n';
        throw std::system_error(err, std::generic_category(), "cannot write log file " + _file->path);
    }
    _file->line_cut = false;
}

std::string SequencedDailyRotatingSink::_lost_notice() const {
    const LocalDateTime now = _clock();
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} - journal_setup - WARNING - {} log entries were lost: "
                       "the log file could not be written\n",
                       now.year, now.month, now.day, now.hour, now.minute, now.second, _lost_entries);
}

bool SequencedDailyRotatingSink::_should_rollover() {
    if (!_file)
        return false;
    // By path: a file that someone removed or moved has no size here, so the
    // sink keeps writing into the file it holds.
    struct stat st {};
    if (::stat(_file->path.c_str(), &st) != 0)
        return false;
    return static_cast<long long>(st.st_size) >= max_bytes;
}

void SequencedDailyRotatingSink::_rollover() {
    _file.reset();
    ++_seq;
    _pending = Pending::reopen;
    _file = _open_new_file(_current_date, _seq);
    _pending = Pending::none;
}

void SequencedDailyRotatingSink::_new_day() {
    _file.reset();
    _current_date = _clock().date_text();
    _pending = Pending::renumber;
    _seq = _init_seq_for_today();
    _pending = Pending::reopen;
    _file = _open_new_file(_current_date, _seq);
    _pending = Pending::none;
}

// After a failed listing or open, every later write of the same day retries the
// step that failed instead of losing the rest of the day's entries.
void SequencedDailyRotatingSink::_resume() {
    if (_pending == Pending::renumber) {
        _seq = _init_seq_for_today();
        _pending = Pending::reopen;
    }
    _file = _open_new_file(_current_date, _seq);
    _pending = Pending::none;
}

void SequencedDailyRotatingSink::_cleanup_expired() {
    if (retention_days <= 0)
        return;
    const LocalDateTime now = _clock();
    const long long now_s = now.seconds_since_epoch();
    if (_last_cleanup && now_s - *_last_cleanup < 600)
        return;
    _last_cleanup = now_s; // before any file work: a failing pass still spaces the next one
    // Every name's date lies within a year of today, so a longer retention
    // removes nothing; the bound keeps the subtraction from overflowing.
    const long long cutoff = now.days_since_epoch() - std::min(retention_days, 1000000LL);
    for (const auto &entry : fs::directory_iterator(log_dir)) {
        const std::string name = entry.path().filename().string();
        auto parts = split_log_file_name(name);
        if (!parts || parts->prefix != prefix)
            continue;
        auto date = most_recent_date(now, parts->month, parts->day);
        if (!date || *date > cutoff)
            continue;
        // unlink never removes a directory; any failure is left alone.
        (void)::unlink((fs::path(log_dir) / name).c_str());
    }
}

void SequencedDailyRotatingSink::write(std::string_view message) {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    try {
        if (_clock().date_text() != _current_date)
            _new_day();
        else if (_pending != Pending::none)
            _resume();
        // The first entry that fits again comes after one line that counts the
        // entries lost meanwhile; both go in as one piece.
        if (_lost_entries > 0)
            _write_text(_lost_notice() + std::string(message));
        else
            _write_text(message);
        _lost_entries = 0;
    } catch (...) {
        ++_lost_entries;
        throw;
    }
    if (_should_rollover())
        _rollover();
    _cleanup_expired();
}

void SequencedDailyRotatingSink::flush() {
    // Entries go to the file system unbuffered; nothing is held back here.
    std::lock_guard<std::recursive_mutex> lock(_lock);
}

void SequencedDailyRotatingSink::close() {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    _file.reset();
    _pending = Pending::none;
}

std::string SequencedDailyRotatingSink::current_path() const {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    return _build_path(_current_date, _seq);
}

// ---- line format

namespace {

const char *upper_level_name(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::trace:
        return "TRACE";
    case spdlog::level::debug:
        return "DEBUG";
    case spdlog::level::info:
        return "INFO";
    case spdlog::level::warn:
        return "WARNING";
    case spdlog::level::err:
        return "ERROR";
    case spdlog::level::critical:
        return "CRITICAL";
    default:
        return "OFF";
    }
}

// %U: the level name in upper case (spdlog's own names are lower case).
class LevelNameFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg &msg, const std::tm &, spdlog::memory_buf_t &dest) override {
        const char *name = upper_level_name(msg.level);
        dest.append(name, name + std::char_traits<char>::length(name));
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

// A fixed colour code; empty when standard error is no terminal.
class ColourFlag final : public spdlog::custom_flag_formatter {
public:
    explicit ColourFlag(std::string code) : code_(std::move(code)) {}
    void format(const spdlog::details::log_msg &, const std::tm &, spdlog::memory_buf_t &dest) override {
        dest.append(code_.data(), code_.data() + code_.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ColourFlag>(code_); }

private:
    std::string code_;
};

// The colour spdlog's terminal sinks give the entry's level.
class LevelColourFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg &msg, const std::tm &, spdlog::memory_buf_t &dest) override {
        const char *code = "";
        switch (msg.level) {
        case spdlog::level::trace:
            code = "\033[37m";
            break;
        case spdlog::level::debug:
            code = "\033[36m";
            break;
        case spdlog::level::info:
            code = "\033[32m";
            break;
        case spdlog::level::warn:
            code = "\033[33m\033[1m";
            break;
        case spdlog::level::err:
            code = "\033[31m\033[1m";
            break;
        case spdlog::level::critical:
            code = "\033[1m\033[41m";
            break;
        default:
            break;
        }
        dest.append(code, code + std::char_traits<char>::length(code));
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelColourFlag>(); }
};

constexpr const char *kLinePattern = "%Y-%m-%d %H:%M:%S - %n - %U - %v";

std::unique_ptr<spdlog::formatter> line_formatter() {
    spdlog::pattern_formatter::custom_flags flags;
    flags['U'] = std::make_unique<LevelNameFlag>();
    return std::make_unique<spdlog::pattern_formatter>(kLinePattern, spdlog::pattern_time_type::local, "\n",
                                                       std::move(flags));
}

// The console line: time in green, name in cyan, level in its own colour.
std::unique_ptr<spdlog::formatter> console_formatter(bool colour) {
    spdlog::pattern_formatter::custom_flags flags;
    flags['U'] = std::make_unique<LevelNameFlag>();
    flags['G'] = std::make_unique<ColourFlag>(colour ? "\033[32m" : "");
    flags['K'] = std::make_unique<ColourFlag>(colour ? "\033[36m" : "");
    flags['Q'] = std::make_unique<ColourFlag>(colour ? "\033[0m" : "");
    if (colour)
        flags['W'] = std::make_unique<LevelColourFlag>();
    else
        flags['W'] = std::make_unique<ColourFlag>("");
    return std::make_unique<spdlog::pattern_formatter>("%G%Y-%m-%d %H:%M:%S%Q - %K%n%Q - %W%U%Q - %v",
                                                       spdlog::pattern_time_type::local, "\n", std::move(flags));
}

spdlog::sink_ptr stderr_sink(std::unique_ptr<spdlog::formatter> formatter, spdlog::level::level_enum level) {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_formatter(std::move(formatter));
    sink->set_level(level);
    return sink;
}

// ---- sinks around the file sink

// Formats an entry and hands the line to the file sink.
class FileSinkAdapter final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit FileSinkAdapter(std::shared_ptr<SequencedDailyRotatingSink> file) : file_(std::move(file)) {
        formatter_ = line_formatter();
    }
    SequencedDailyRotatingSink &file() { return *file_; }

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        file_->write(std::string_view(line.data(), line.size()));
    }
    void flush_() override { file_->flush(); }

private:
    std::shared_ptr<SequencedDailyRotatingSink> file_;
};

// Puts entries on spdlog's queue; its one writer thread formats them and
// writes the file, so the logging thread never waits for the disk. The entry
// keeps its own logger name and time on the way.
class QueuedFileSink final : public spdlog::sinks::sink {
public:
    static constexpr std::size_t kQueueSlots = 8192;

    explicit QueuedFileSink(std::shared_ptr<FileSinkAdapter> file)
        : file_(std::move(file)), pool_(std::make_shared<spdlog::details::thread_pool>(kQueueSlots, 1)),
          writer_(std::make_shared<spdlog::async_logger>("journal_writer", file_, pool_,
                                                         spdlog::async_overflow_policy::block)) {}
    ~QueuedFileSink() override { stop(); }

    void log(const spdlog::details::log_msg &msg) override {
        if (pool_)
            pool_->post_log(std::shared_ptr<spdlog::async_logger>(writer_), msg, spdlog::async_overflow_policy::block);
    }
    void flush() override {
        if (pool_)
            pool_->post_flush(std::shared_ptr<spdlog::async_logger>(writer_), spdlog::async_overflow_policy::block);
    }
    // The file line format is fixed.
    void set_pattern(const std::string &) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    // Writes everything queued and ends the writer thread. No thread may log
    // through this sink any more.
    void stop() {
        pool_.reset(); // the pool's destructor works off its queue, then joins
        writer_.reset();
    }
    const std::shared_ptr<FileSinkAdapter> &file() const { return file_; }

private:
    std::shared_ptr<FileSinkAdapter> file_;
    std::shared_ptr<spdlog::details::thread_pool> pool_;
    std::shared_ptr<spdlog::async_logger> writer_;
};

// The one sink of every module logger: forwards each entry to the current
// targets. Readers share the lock; a change of targets waits until no entry is
// on its way, so a retired target is never reached again.
class RoutingSink final : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg &msg) override {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        std::exception_ptr first_error;
        for (const auto &target : targets_) {
            if (!target->should_log(msg.level))
                continue;
            try {
                target->log(msg);
            } catch (...) {
                if (!first_error)
                    first_error = std::current_exception();
            }
        }
        if (first_error)
            std::rethrow_exception(first_error);
    }
    void flush() override {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        for (const auto &target : targets_)
            target->flush();
    }
    // Each target keeps its own line format.
    void set_pattern(const std::string &) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    // Runs `make_targets` with every logging thread held back, then installs its result.
    template <typename F> void replace(F &&make_targets) {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        targets_ = make_targets();
    }

private:
    std::shared_mutex mutex_;
    std::vector<spdlog::sink_ptr> targets_;
};

struct LoggingState {
    std::mutex mutex; // module logger creation and (re)configuration
    std::shared_ptr<RoutingSink> routing = std::make_shared<RoutingSink>();
    spdlog::level::level_enum level = spdlog::level::info;
    std::shared_ptr<spdlog::logger> process; // spdlog's default logger, routed like the modules'
    std::shared_ptr<QueuedFileSink> queued;  // while the queued writer runs
    spdlog::sink_ptr console;                // the configured console copy, if any
    bool logging_ready = false;              // a set-up succeeded: later ones return at once

    LoggingState() {
        auto initial = stderr_sink(line_formatter(), spdlog::level::trace);
        routing->replace([&] { return std::vector<spdlog::sink_ptr>{initial}; });
        process = std::make_shared<spdlog::logger>("selvane", routing);
        process->set_level(level);
        spdlog::set_default_logger(process);
    }
};

// Never destroyed: loggers may be used from static destructors and atexit handlers.
LoggingState &logging_state() {
    static LoggingState *state = new LoggingState;
    return *state;
}

void apply_sinks_locked(LoggingState &s, std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
    s.level = level;
    s.routing->replace([&] { return std::move(sinks); });
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger> &l) { l->set_level(level); });
}

void shutdown_at_exit() {
    shutdown_logging();
}

std::string ascii_upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::optional<spdlog::level::level_enum> level_from_name(const std::string &upper) {
    static const std::pair<const char *, spdlog::level::level_enum> names[] = {
        {"TRACE", spdlog::level::trace},  {"DEBUG", spdlog::level::debug}, {"INFO", spdlog::level::info},
        {"WARNING", spdlog::level::warn}, {"ERROR", spdlog::level::err},   {"CRITICAL", spdlog::level::critical}};
    for (const auto &[name, level] : names)
        if (upper == name)
            return level;
    return std::nullopt;
}

} // namespace

namespace journal {

bool _is_absolute_path(const std::string &p) {
    return fs::path(p).is_absolute();
}

std::string _resolve_log_dir(const std::string &raw_dir) {
    if (_is_absolute_path(raw_dir))
        return raw_dir;
    return (fs::current_path() / raw_dir).string();
}

} // namespace journal

// ---- settings

LoggingSettings read_logging_settings(const std::string &ini_path, const std::string &section) {
    const ConfigIni ini = [&] {
        try {
            return ConfigIni::read(ini_path);
        } catch (const ConfigFileError &e) {
            // Missing, no regular file (a named pipe would block the start-up),
            // unreadable or too large: no settings file was read.
            if (e.kind == ConfigFileError::Kind::absent || e.kind == ConfigFileError::Kind::not_regular ||
                e.kind == ConfigFileError::Kind::unreadable)
                throw ConfigFileNotFoundError("无法读取配置文件：" + ini_path, e.what());
            throw LoggingConfigError(e.what());
        }
    }();
    auto bad = [&](const std::string &key, const std::string &raw, const std::string &what) {
        return LoggingConfigError("[" + section + "] " + key + " in " + ini_path + ": \"" + raw + "\" " + what);
    };

    LoggingSettings cfg;
    try {
        cfg.log_dir = journal::_resolve_log_dir(ini.text(section, "log_dir").value_or(cfg.log_dir));

        cfg.prefix = ini.text(section, "prefix").value_or(cfg.prefix);
        if (cfg.prefix.empty() || has_path_separator(cfg.prefix))
            throw bad("prefix", cfg.prefix, "is not a file name prefix (empty, or holds a path separator)");

        cfg.level = ascii_upper(ini.text(section, "level").value_or(cfg.level));
        if (auto level = level_from_name(cfg.level))
            cfg.spdlog_level = *level;
        else
            throw bad("level", cfg.level, "is no level name (TRACE, DEBUG, INFO, WARNING, ERROR, CRITICAL)");

        cfg.max_bytes_mb = ini.number(section, "max_bytes_mb").value_or(cfg.max_bytes_mb);
        cfg.retention_days = ini.integer(section, "retention_days").value_or(cfg.retention_days);
        cfg.console = ini.boolean(section, "console").value_or(cfg.console);
    } catch (const ConfigValueError &e) {
        throw bad(e.key, e.value, "is not a valid " + e.type);
    }

    const double bytes = std::trunc(cfg.max_bytes_mb * 1024.0 * 1024.0);
    // 2^63 is exact in a double; anything at or beyond it has no 64-bit byte count.
    if (!std::isfinite(bytes) || bytes >= 9223372036854775808.0 || bytes < -9223372036854775808.0)
        throw bad("max_bytes_mb", fmt::format("{}", cfg.max_bytes_mb), "gives no finite byte count");
    cfg.max_bytes = static_cast<long long>(bytes);
    return cfg;
}

// ---- the process-wide loggers

std::shared_ptr<spdlog::logger> module_logger(const std::string &name) {
    auto &s = logging_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (auto existing = spdlog::get(name))
        return existing;
    auto logger = std::make_shared<spdlog::logger>(name, s.routing);
    logger->set_level(s.level);
    spdlog::register_logger(logger);
    return logger;
}

void set_module_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
    auto &s = logging_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    apply_sinks_locked(s, std::move(sinks), level);
}

std::shared_ptr<spdlog::logger> setup_logging_from_ini(const std::string &ini_path, const std::string &section) {
    auto &s = logging_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.logging_ready)
        return s.process;

    const LoggingSettings cfg = read_logging_settings(ini_path, section);
    // Everything is built before the running sinks are replaced, so a failure
    // leaves the logging as it was.
    auto file = std::make_shared<FileSinkAdapter>(
        std::make_shared<SequencedDailyRotatingSink>(cfg.log_dir, cfg.prefix, cfg.max_bytes, cfg.retention_days));
    file->set_level(cfg.spdlog_level);
    auto queued = std::make_shared<QueuedFileSink>(file);
    queued->set_level(cfg.spdlog_level);
    std::vector<spdlog::sink_ptr> sinks{queued};
    spdlog::sink_ptr console;
    if (cfg.console) {
        console = stderr_sink(console_formatter(::isatty(STDERR_FILENO) == 1), cfg.spdlog_level);
        sinks.push_back(console);
    }
    apply_sinks_locked(s, std::move(sinks), cfg.spdlog_level);
    s.queued = std::move(queued);
    s.console = std::move(console);
    s.logging_ready = true;

    static const bool at_exit = std::atexit(shutdown_at_exit) == 0;
    (void)at_exit;
    return s.process;
}

std::string logging_setup_failure_text(const std::exception &e) {
    std::string text = e.what();
    if (const auto *unread = dynamic_cast<const ConfigFileNotFoundError *>(&e); unread && !unread->reason.empty())
        text += "\n" + unread->reason;
    return text;
}

void shutdown_logging() {
    try {
        auto &s = logging_state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.queued)
            return;
        auto queued = std::move(s.queued);
        // With every logging thread held back: write out the queue, then let
        // later entries (from destructors, exit handlers) go to the file directly,
        // so nothing is lost and the file keeps the order of the entries.
        s.routing->replace([&] {
            queued->stop();
            std::vector<spdlog::sink_ptr> sinks{queued->file()};
            if (s.console)
                sinks.push_back(s.console);
            return sinks;
        });
    } catch (...) {
        // Called at exit: nothing may escape.
    }
}

// ---- stand-alone run: configure from config.ini and log 50 entries

int journal_setup_main(int, char **) {
    try {
        setup_logging_from_ini("config.ini");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", logging_setup_failure_text(e).c_str());
        return 1;
    }
    auto log = module_logger("journal_setup");
    for (int i = 0; i < 50; ++i)
        log->info("测试日志 {}", i);
    return 0; // the exit handler of the set-up writes out the queue
}
