/*
 * Holds the single instances of the slot table, the graph cache and the connection state, and
 * turns numbers, times and rows into text. A curve is read by looking up a tag's column and
 * copying it out of the row-major matrix. Both number_text overloads run through one template, and
 * parse_double checks the notation itself before it converts. CSV rows collect in a queue that
 * write_out alone sends to disk; its line offsets let a failed write be cut back to a whole line.
 * After close, or once a failed file was removed, the writer refuses further lines.
 */
#include "sharedState.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <system_error>

// ------------------------------------------------------------------ records

TableData::TableData() {
    // The palette is shorter than the slot table, so colours repeat: slot 10 gets colour 0 again
    // and slot 15 colour 5.
    for (std::size_t i = 0; i < tableData.size(); ++i)
        tableData[i].Color = QString::fromLatin1(LINE_COLORS[i % LINE_COLORS.size()]);
    const qint64 now = static_cast<qint64>(std::time(nullptr));
    timeInfo.endtime = now;
    timeInfo.currenttime = static_cast<double>(now);
}

// Sets ndim to 2, which column() requires; a matrix left at its default of 1 yields no columns
// however its data is filled.
FloatMatrix FloatMatrix::filled(std::size_t rows, std::size_t cols, float value) {
    FloatMatrix m;
    m.rows = rows;
    m.cols = cols;
    m.ndim = 2;
    m.data.assign(rows * cols, value);
    return m;
}

std::vector<float> FloatMatrix::column(std::size_t c) const {
    std::vector<float> out;
    if (ndim != 2 || c >= cols)
        return out;
    out.resize(rows);
    // In this const method data() is the reading overload, so a block shared with other copies is
    // not duplicated. Column c starts at element c and recurs every cols elements: with 3 columns,
    // column 1 is elements 1, 4, 7.
    const float *p = data.data() + c;
    for (std::size_t r = 0; r < rows; ++r, p += cols)
        out[r] = *p;
    return out;
}

std::vector<float> GraphData::get_data(int key) const {
    auto it = address.find(key);
    // An unknown tag and a negative column both give an empty result; a column past the matrix
    // does too, through the check in column().
    if (it == address.end() || it->second < 0)
        return {};
    return data_array.column(static_cast<std::size_t>(it->second));
}

std::vector<histlink::TagInfo> TSDBConn::tag_list;
std::optional<histlink::ConnSettings> TSDBConn::tsdb_cfg;
QString TSDBConn::ini_path = QStringLiteral("config.ini");

// Constructed during static initialisation, so its end time and current time start out as the
// moment the program started.
TableData table_data_global;
GraphData graph_data_global;

// ------------------------------------------------------------------ number text

namespace {

// Shortest round-trip digits, laid out positionally for magnitudes in
// [1e-4, 1e16) and as d.ddde+XX outside; the choice is made on the value
// itself, so float32(1e-4), which lies just below 1e-4, gives "1e-04".
template <typename T> std::string shortest_text(T v) {
    // NaN and infinity must leave here: to_chars writes them without an exponent, and the code
    // below relies on finding an 'e'.
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v < 0 ? "-inf" : "inf";
    char buf[64];
    // With no precision given, to_chars yields the fewest digits that read back to the same T, so
    // a float must not be widened first. 1234.5 gives "1.2345e+03", split below into digits
    // "12345" and exponent 3.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    std::size_t pos = 0;
    if (sci[0] == '-') {
        out += '-';
        pos = 1;
    }
    const std::size_t epos = sci.find('e');
    std::string digits;
    for (std::size_t i = pos; i < epos; ++i)
        if (sci[i] != '.')
            digits += sci[i];
    int exp = 0;
    // from_chars rejects a leading '+', so that sign is skipped, while a '-' is kept and parsed.
    std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
    const int n = static_cast<int>(digits.size());
    const double mag = std::fabs(static_cast<double>(v));
    // Zero is admitted by name because it lies below 1e-4; it comes out as "0.0", and negative
    // zero as "-0.0".
    if (mag == 0.0 || (mag >= 1e-4 && mag < 1e16)) {
        if (exp >= 0) {
            // No digits remain for the fraction: 100.0 has digits "1" and exponent 2, so two zeros
            // and ".0" follow.
            if (n <= exp + 1) {
                out += digits;
                out.append(static_cast<std::size_t>(exp + 1 - n), '0');
                out += ".0";
            } else {
                // The point falls inside the digits: "12345" with exponent 3 splits into "1234"
                // and "5".
                out += digits.substr(0, static_cast<std::size_t>(exp + 1));
                out += '.';
                out += digits.substr(static_cast<std::size_t>(exp + 1));
            }
        } else {
            out += "0.";
            // 0.05 has exponent -2, so one zero goes between the point and the digit 5.
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        }
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out += digits.substr(1);
        }
        char ebuf[16];
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out += ebuf;
    }
    return out;
}

} // namespace

// The result is a view into the caller's text and is valid only as long as that text; text of
// blanks alone gives an empty view.
std::string_view strip_blanks(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string number_text(double v) {
    return shortest_text(v);
}
std::string number_text(float v) {
    return shortest_text(v);
}
QString qnumber_text(double v) {
    return QString::fromStdString(number_text(v));
}

std::string fixed_text(double v, int decimals) {
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v < 0 ? "-inf" : "inf";
    // The largest double has 309 digits before the point, so with sign and point the buffer leaves
    // room for 89 decimals.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    return std::string(buf, res.ptr);
}

namespace {

// Only `s` is folded, and only A to Z, so `lower` must already be in lower case.
bool equals_ignoring_case(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
        if (c != lower[i])
            return false;
    }
    return true;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Digits with an optional point (a digit on at least one side) and an
// optional exponent of digits with an optional sign: nothing else.
bool is_decimal_notation(std::string_view s) {
    std::size_t i = 0;
    std::size_t digits = 0;
    for (; i < s.size() && is_digit(s[i]); ++i)
        ++digits;
    if (i < s.size() && s[i] == '.')
        for (++i; i < s.size() && is_digit(s[i]); ++i)
            ++digits;
    // Refuses empty text, a lone "." and "e5", while "5." and ".5" pass.
    if (digits == 0)
        return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            ++i;
        const std::size_t exponent_begin = i;
        while (i < s.size() && is_digit(s[i]))
            ++i;
        if (i == exponent_begin)
            return false;
    }
    return i == s.size();
}

} // namespace

std::optional<double> parse_double(std::string_view text) {
    std::string_view s = strip_blanks(text);
    bool negative = false;
    // The sign is taken off here because from_chars does not accept '+'. A second sign, as in
    // "+-5", then fails the notation check.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    double v = 0.0;
    if (equals_ignoring_case(s, "nan")) {
        v = std::numeric_limits<double>::quiet_NaN();
    } else if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity")) {
        v = std::numeric_limits<double>::infinity();
    } else {
        // from_chars would also take "nan(...)" and other forms nobody writes here.
        if (!is_decimal_notation(s))
            return std::nullopt;
        auto res = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
        if (res.ptr != s.data() + s.size())
            return std::nullopt;
        if (res.ec == std::errc::result_out_of_range) {
            // Too large becomes infinity, too small zero, as a reader of the text expects.
            const auto e = s.find_first_of("eE");
            const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
            v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        } else if (res.ec != std::errc()) {
            return std::nullopt;
        }
    }
    // Applied last so that it covers the words and zero too: "-inf" gives minus infinity and "-0"
    // negative zero.
    return negative ? -v : v;
}

std::optional<double> parse_double(const QString &text) {
    return parse_double(text.toStdString());
}

std::optional<long long> parse_int(std::string_view text) {
    std::string_view s = strip_blanks(text);
    // A '-' is left for from_chars, which understands it; without the check below, "+-5" would
    // pass as -5.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s.front() == '+' || s.front() == '-'))
            return std::nullopt; // one sign only
    }
    if (s.empty())
        return std::nullopt;
    long long v = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    // Requiring the whole text to be consumed refuses "12.5" and "7 8", which from_chars would
    // read as 12 and 7.
    if (res.ec != std::errc() || res.ptr != s.data() + s.size())
        return std::nullopt;
    return v;
}

std::string local_time_text(qint64 epoch_sec, const char *format) {
    const std::time_t t = static_cast<std::time_t>(epoch_sec);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[128];
    // strftime returns 0 when the text does not fit the buffer, and the result is then empty.
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

QString qlocal_time_text(qint64 epoch_sec, const char *format) {
    return QString::fromStdString(local_time_text(epoch_sec, format));
}

// ------------------------------------------------------------------ CSV

namespace {

constexpr std::size_t kCsvQueueLimit = 1 << 20; // bytes queued before they are written out

} // namespace

CsvWriter::CsvWriter(const std::string &path) : path_(path) {
    // O_EXCL makes this open succeed only for a new file, so created_ records whether the writer
    // may delete it later. An existing file is truncated by the second open and never removed.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    created_ = fd_ >= 0;
    if (fd_ < 0 && errno == EEXIST)
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // Thrown directly because fail() would report a file as left behind while removed_ is false.
    if (fd_ < 0)
        throw CsvWriteError(errno, "cannot open " + path, false, 0);
    // The mark gets no entry in pending_ends_: it is no line of its own, and its three bytes count
    // towards the first line's end offset.
    pending_ = "\xEF\xBB\xBF";
}

CsvWriter::~CsvWriter() {
    if (fd_ < 0)
        return;
    try {
        write_out();
    } catch (const std::system_error &) {
        // The file still ends on a whole line; the owner reported or ignores the failure.
    }
    // write_out may already have closed the descriptor while removing the file, hence the second
    // check.
    if (fd_ >= 0)
        ::close(fd_);
}

void CsvWriter::fail(int err, const std::string &what) const {
    throw CsvWriteError(err, what, !removed_, lines_written_);
}

void CsvWriter::write_out() {
    if (fd_ < 0)
        fail(EBADF, "CSV file already closed: " + path_);
    std::size_t done = 0;
    while (done < pending_.size()) {
        // write may take only part of the queue; the loop goes on from `done`, and an interrupted
        // call is repeated.
        const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Saved before the clean-up calls below can overwrite errno; a write of zero bytes counts
        // as an I/O error.
        const int err = n < 0 ? errno : EIO;
        // Keep the lines that reached the file whole and cut off the rest of
        // the last one, so a reader never meets a cut-off line.
        const auto whole_end = std::upper_bound(pending_ends_.begin(), pending_ends_.end(), done);
        // Lines ending at or before `done` are whole. With ends 10, 25, 40 and 30 bytes written,
        // two lines count, keep is 25 and the last 5 bytes are cut off.
        const std::size_t whole_lines = static_cast<std::size_t>(whole_end - pending_ends_.begin());
        const std::size_t keep = whole_lines == 0 ? 0 : pending_ends_[whole_lines - 1];
        // This becomes the length the file is cut to and the new write position. Without moving
        // the position back, the next write would leave a gap of zero bytes.
        file_size_ += keep;
        lines_written_ += whole_lines;
        // Lines that did not reach the file are dropped, so neither a later flush nor the
        // destructor tries them again.
        pending_.clear();
        pending_ends_.clear();
        if (created_ && lines_written_ == 0) {
            // Not even the header fitted into the file made here: nothing of it
            // stays on disk, and the writer is closed.
            ::close(fd_);
            fd_ = -1;
            removed_ = ::unlink(path_.c_str()) == 0;
        } else if (::ftruncate(fd_, static_cast<off_t>(file_size_)) == 0) {
            ::lseek(fd_, static_cast<off_t>(file_size_), SEEK_SET);
        }
        fail(err, "cannot write " + path_);
    }
    file_size_ += pending_.size();
    lines_written_ += pending_ends_.size();
    pending_.clear();
    pending_ends_.clear();
}

void CsvWriter::flush() {
    write_out();
}

void CsvWriter::append_field(std::string &line, std::string_view field, bool first) {
    if (!first)
        line += ',';
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        line += field;
        return;
    }
    line += '"';
    // Quotes inside a quoted field are doubled: a"b becomes "a""b".
    for (char c : field) {
        if (c == '"')
            line += '"';
        line += c;
    }
    line += '"';
}

void CsvWriter::write_line(std::string_view line) {
    if (fd_ < 0)
        fail(EBADF, "CSV file already closed: " + path_);
    pending_ += line;
    pending_ += "\r\n";
    // The offset lies after the line end, so a line missing part of its CRLF does not count as
    // whole.
    pending_ends_.push_back(pending_.size());
    // A write error can therefore surface from any call that fills the queue, and it may concern
    // earlier lines.
    if (pending_.size() >= kCsvQueueLimit)
        write_out();
}

void CsvWriter::write_row(const std::vector<std::string> &fields) {
    std::string line;
    if (fields.size() == 1 && fields[0].empty()) {
        line = "\"\""; // a lone empty field must not read back as an empty line
    } else {
        for (std::size_t i = 0; i < fields.size(); ++i)
            append_field(line, fields[i], i == 0);
    }
    write_line(line);
}

void CsvWriter::close() {
    if (fd_ < 0)
        return;
    try {
        write_out();
    } catch (const std::system_error &) {
        // Closes only if write_out has not done so; clearing fd_ then keeps the destructor from
        // writing or closing again.
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        throw;
    }
    const int fd = fd_;
    // Cleared before the close, so the descriptor is not closed a second time even when close
    // reports an error.
    fd_ = -1;
    if (::close(fd) != 0)
        fail(errno, "cannot write " + path_);
}

QString csv_file_left_text(const QString &file_name, const CsvFileLeft &left, const QString &ends) {
    // The order of the tests matters: `complete` wins over the later fields, and `ends` is used
    // only for an unfinished file that has its header.
    if (!left.exists)
        return QStringLiteral("No file was written.");
    const QString file = QStringLiteral("The file ") + file_name;
    if (left.complete)
        return file + QStringLiteral(" holds all the data.");
    if (!left.header)
        return file + QStringLiteral(" is left empty.");
    return file + ends +
           (left.last_second
                ? QStringLiteral(": it holds data up to ") + qlocal_time_text(*left.last_second) + QStringLiteral(".")
                : QStringLiteral(": it holds the header line only."));
}

// ------------------------------------------------------------------ icons

QString selvane_pic_path(const QString &file_name) {
    return QStringLiteral(":/pics/") + file_name;
}

QIcon selvane_icon(const QString &file_name) {
    // Registers the compiled-in pictures, which is needed when they are linked from a static
    // library; it must precede the lookup.
    Q_INIT_RESOURCE(pics);
    const QString path = selvane_pic_path(file_name);
    // A QIcon built from a missing file is not null, so the check lets callers rely on isNull().
    return QFile::exists(path) ? QIcon(path) : QIcon();
}
