// Process-wide records shared by the widgets, the display feed and the export:
// the 16 signal slots, the user's time choice, the graph data cache and the
// connection state; plus the conventions every module shares (number text,
// local time text, the CSV writer, icons).
//
// Only the GUI thread writes these records; they carry no lock.
#pragma once

#include "histlink/histlink.h"

#include <QIcon>
#include <QString>
#include <QtGlobal>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

inline constexpr int MAXLINE = 16;

inline constexpr std::array<const char *, 10> LINE_COLORS{"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                                          "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};

inline constexpr std::array<Qt::PenStyle, 5> LINE_STYLES{Qt::SolidLine, Qt::DashLine, Qt::DotLine, Qt::DashDotLine,
                                                         Qt::DashDotDotLine};

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The longest tag name or description a slot holds, in UTF-16 units. Catalogue
// names run to tens of characters and descriptions to a line, so this is many
// times what a catalogue holds, yet short enough that the table, the lists and
// the floating window measure and elide it on every repaint at no noticeable
// cost (a description of megabytes takes a large part of a second each time).
// Catalogue texts are cut to it where they enter the widgets, so a snapshot
// field longer than this cannot come from the program.
inline constexpr int kMaxTagText = 1024;

// One signal slot.
struct TableDatum {
    int DBID = -1; // tag id; -1 marks an empty slot
    QString TagName;
    QString Description;
    double Cursor = kNaN;  // only ever NaN in the record; snapshots store it
    double Current = kNaN; // latest live value; NaN = none
    double UpperLimit = 100.0;
    double LowerLimit = 0.0;
    bool Show = true;
    QString Color; // "#rrggbb"; empty = no colour
    Qt::PenStyle LineStyle = Qt::SolidLine;
    int LineWidth = 2;
};

// The user's time choice.
struct TimeInfo {
    int duration_sec = 300;
    std::optional<qint64> endtime;     // window end; -1 after a return to live
    std::optional<double> currenttime; // last cached time after the latest live read
    int running_mode = 1;              // 1 = live, 2 = history
    int fresh_rate = 1;                // live refresh period, seconds
};

struct TableData {
    TableData(); // 16 slots coloured from LINE_COLORS, endtime = currenttime = now
    std::array<TableDatum, MAXLINE> tableData;
    TimeInfo timeInfo;
};

// An array whose copies share one block of memory until one of them is changed
// (copy on write). The graph data cache keeps its arrays in this form, so a
// reader (the trend graph's 16 curves above all) holds the cache's arrays
// without copying them, and keeps a consistent older state when the feed
// replaces them. Reads never copy. The changing members (the non-const
// `operator[]` and `data()` among them) copy the block first while another copy
// shares it, so read a shared array through a const reference.
template <typename T> class SharedArray {
public:
    using value_type = T;
    using size_type = std::size_t;
    using const_iterator = typename std::vector<T>::const_iterator;
    using iterator = const_iterator; // reads only: changes go through the members below
    using const_reference = const T &;

    SharedArray() = default;
    SharedArray(std::vector<T> values) : block_(std::make_shared<std::vector<T>>(std::move(values))) {}
    SharedArray(std::initializer_list<T> values) : block_(std::make_shared<std::vector<T>>(values)) {}

    const std::vector<T> &vec() const { return block_ ? *block_ : empty_block(); }
    operator const std::vector<T> &() const { return vec(); }

    std::size_t size() const { return vec().size(); }
    bool empty() const { return vec().empty(); }
    const T &front() const { return vec().front(); }
    const T &back() const { return vec().back(); }
    const T &operator[](std::size_t i) const { return (*block_)[i]; }
    const T *data() const { return vec().data(); }
    const_iterator begin() const { return vec().begin(); }
    const_iterator end() const { return vec().end(); }
    const_iterator cbegin() const { return vec().cbegin(); }
    const_iterator cend() const { return vec().cend(); }
    // True when both hold the very same block (not merely equal values).
    bool same_block(const SharedArray &other) const { return block_ == other.block_; }

    T &operator[](std::size_t i) { return own()[i]; }
    T *data() { return own().data(); }
    void push_back(const T &v) { own().push_back(v); }
    void clear() { block_.reset(); }
    void assign(std::size_t n, const T &v) { own().assign(n, v); }
    void reserve(std::size_t n) { own().reserve(n); }
    void resize(std::size_t n) { own().resize(n); }
    template <typename It> void insert(const_iterator pos, It first, It last) {
        const auto at = pos - vec().cbegin();
        std::vector<T> &v = own();
        v.insert(v.begin() + at, first, last);
    }

    friend bool operator==(const SharedArray &a, const SharedArray &b) { return a.vec() == b.vec(); }
    friend bool operator!=(const SharedArray &a, const SharedArray &b) { return !(a == b); }
    friend bool operator==(const SharedArray &a, const std::vector<T> &b) { return a.vec() == b; }
    friend bool operator==(const std::vector<T> &a, const SharedArray &b) { return a == b.vec(); }

private:
    static const std::vector<T> &empty_block() {
        static const std::vector<T> none;
        return none;
    }
    // The block to change: a fresh one, or a copy while another array shares it.
    std::vector<T> &own() {
        if (!block_)
            block_ = std::make_shared<std::vector<T>>();
        else if (block_.use_count() > 1)
            block_ = std::make_shared<std::vector<T>>(*block_);
        return *block_;
    }
    std::shared_ptr<std::vector<T>> block_;
};

// Row-major matrix of 32-bit floats. Until the feed writes the cache it is a
// one-dimensional empty array without a column count (ndim == 1). Copies share
// the values until one is changed (see SharedArray).
struct FloatMatrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    int ndim = 1;
    SharedArray<float> data;

    static FloatMatrix filled(std::size_t rows, std::size_t cols, float value);
    float at(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
    float &at(std::size_t r, std::size_t c) { return data[r * cols + c]; }
    float *row(std::size_t r) { return data.data() + r * cols; }
    const float *row(std::size_t r) const { return data.data() + r * cols; }
    std::vector<float> column(std::size_t c) const;
    bool empty() const { return data.empty(); }
};

// The graph data cache. The feed replaces its arrays whole and never edits a
// stored array in place. Copies of the record, or of its arrays, share the
// values (see SharedArray): a reader keeps them without a copy.
struct GraphData {
    std::map<int, int> address; // tag id -> column of data_array
    SharedArray<qint64> time_array;
    FloatMatrix data_array;
    double fresh_time = 0.0;
    QString sample_unit = QStringLiteral("sec");

    // A copy of one tag's column, or empty when the tag is not cached.
    std::vector<float> get_data(int key) const;
    std::vector<float> get_data(double key) const { return get_data(static_cast<int>(std::trunc(key))); }
};

// The connection state: process-wide values, never instantiated.
struct TSDBConn {
    TSDBConn() = delete;
    static std::vector<histlink::TagInfo> tag_list;
    static std::optional<histlink::ConnSettings> tsdb_cfg; // empty until the connection dialog loads it
    static QString ini_path;
};

extern TableData table_data_global;
extern GraphData graph_data_global;

// ---- number text: locale-independent, via std::to_chars / std::from_chars

// Shortest text that reads back to the same double: "100.0", "0.1", "1e-05",
// "1e+16", "nan", "inf", "-inf".
std::string number_text(double v);
// The same rule for a 32-bit float: float32(1e-4) gives "1e-04".
std::string number_text(float v);
QString qnumber_text(double v);
// Fixed-point text with exactly `decimals` decimals, correctly rounded.
std::string fixed_text(double v, int decimals);
// A number as a user or a file writes it: blanks around, an optional sign,
// then decimal digits with an optional point and an optional exponent ("1",
// "-2.5", ".5", "5.", "1e-3", "2E+8"), or one of the words "nan", "inf" and
// "infinity" in any letter case. Anything else is nullopt. Beyond the range of
// a double the value is infinity, below it zero.
std::optional<double> parse_double(std::string_view text);
std::optional<double> parse_double(const QString &text);
// The text without surrounding blanks (space, tab, line ends, form feed, vertical tab).
std::string_view strip_blanks(std::string_view text);
// An optional sign and decimal digits (blanks around allowed); nullopt when out of range.
std::optional<long long> parse_int(std::string_view text);

// Local time of an epoch second, strftime-style format (numeric fields only).
std::string local_time_text(qint64 epoch_sec, const char *format = "%Y-%m-%d %H:%M:%S");
QString qlocal_time_text(qint64 epoch_sec, const char *format = "%Y-%m-%d %H:%M:%S");

// ---- CSV: UTF-8 with byte-order mark, comma separated, CRLF line ends,
// fields quoted only where needed. The file only ever ends on a whole line:
// lines are queued and written out together, and a write that fails part-way
// (a full disk) cuts the file back to the last line written whole. A file the
// writer made itself and could not write a single line into is removed again.

// A CSV file that could not be opened or written, and what it left on disk.
class CsvWriteError : public std::system_error {
public:
    CsvWriteError(int err, const std::string &what, bool left, std::size_t lines)
        : std::system_error(err, std::generic_category(), what), file_left(left), lines_in_file(lines) {}
    // A file of that name holds what was written (possibly nothing): false when
    // it could not be opened, or was made by the writer and removed again.
    bool file_left;
    // Whole lines in the file, the header included.
    std::size_t lines_in_file;
};

class CsvWriter {
public:
    // Opens (truncates) the file and queues the byte-order mark; throws
    // CsvWriteError when it cannot.
    explicit CsvWriter(const std::string &path);
    // Writes what is still queued (errors ignored) and closes.
    ~CsvWriter();
    CsvWriter(const CsvWriter &) = delete;
    CsvWriter &operator=(const CsvWriter &) = delete;

    void write_row(const std::vector<std::string> &fields);
    // Appends one field (with a leading comma unless first) to a line under construction.
    static void append_field(std::string &line, std::string_view field, bool first);
    // Queues a finished line (without its line end); writes the queue out once it is large.
    void write_line(std::string_view line);
    // Writes every queued line; throws CsvWriteError when a write fails,
    // after cutting the file back to its last whole line.
    void flush();
    // Flushes and closes; throws CsvWriteError on a write error. Idempotent.
    void close();
    // Lines wholly in the file so far, the header included.
    std::size_t lines_written() const { return lines_written_; }

private:
    void write_out();
    [[noreturn]] void fail(int err, const std::string &what) const;
    int fd_ = -1;
    std::string path_;
    bool created_ = false;                  // no file of that name was there before
    bool removed_ = false;                  // made here, nothing fitted, removed again
    std::string pending_;                   // queued bytes: whole lines (and the byte-order mark)
    std::vector<std::size_t> pending_ends_; // end offset in pending_ of each queued line
    std::uint64_t file_size_ = 0;           // bytes in the file, all of them whole lines
    std::size_t lines_written_ = 0;
};

// What an export that did not finish left in its file, and its words for the
// outcome box: "No file was written.", "The file F is left empty.", or "The
// file F<ends>: it holds the header line only." / "...: it holds data up to T."
// (`ends` is " is incomplete" after an error, " ends early" after a stop).
struct CsvFileLeft {
    bool exists = false;               // a file of that name holds what was written
    bool complete = false;             // every line of the export is in it
    bool header = false;               // its header line is in it
    std::optional<qint64> last_second; // the time of its last data line
};
QString csv_file_left_text(const QString &file_name, const CsvFileLeft &left, const QString &ends);

// ---- icons from the compiled-in pics folder; a missing file gives an empty icon.
QIcon selvane_icon(const QString &file_name);
QString selvane_pic_path(const QString &file_name); // ":/pics/<file_name>"
