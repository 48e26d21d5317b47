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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int MAXLINE = 16;

inline constexpr std::array<const char *, 10> LINE_COLORS{"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                                          "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};

inline constexpr std::array<Qt::PenStyle, 5> LINE_STYLES{Qt::SolidLine, Qt::DashLine, Qt::DotLine, Qt::DashDotLine,
                                                         Qt::DashDotDotLine};

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One signal slot.
struct TableDatum {
    int DBID = -1;           // tag id; -1 marks an empty slot
    QString TagName;
    QString Description;
    double Cursor = kNaN;    // only ever NaN in the record; snapshots store it
    double Current = kNaN;   // latest live value; NaN = none
    double UpperLimit = 100.0;
    double LowerLimit = 0.0;
    bool Show = true;
    QString Color;           // "#rrggbb"; empty = no colour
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

// Row-major matrix of 32-bit floats. Until the feed writes the cache it is a
// one-dimensional empty array without a column count (ndim == 1).
struct FloatMatrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    int ndim = 1;
    std::vector<float> data;

    static FloatMatrix filled(std::size_t rows, std::size_t cols, float value);
    float at(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
    float &at(std::size_t r, std::size_t c) { return data[r * cols + c]; }
    float *row(std::size_t r) { return data.data() + r * cols; }
    const float *row(std::size_t r) const { return data.data() + r * cols; }
    std::vector<float> column(std::size_t c) const;
    bool empty() const { return data.empty(); }
};

// The graph data cache. The feed replaces its arrays whole and never edits a
// stored array in place.
struct GraphData {
    std::map<int, int> address;   // tag id -> column of data_array
    std::vector<qint64> time_array;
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
// (a full disk) cuts the file back to the last line written whole.
class CsvWriter {
public:
    // Opens (truncates) the file and queues the byte-order mark; throws
    // std::system_error when it cannot.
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
    // Writes every queued line; throws std::system_error when a write fails,
    // after cutting the file back to its last whole line.
    void flush();
    // Flushes and closes; throws std::system_error on a write error. Idempotent.
    void close();
    // Lines wholly in the file so far, the header included.
    std::size_t lines_written() const { return lines_written_; }

private:
    void write_out();
    int fd_ = -1;
    std::string path_;
    std::string pending_;                   // queued bytes: whole lines (and the byte-order mark)
    std::vector<std::size_t> pending_ends_; // end offset in pending_ of each queued line
    std::uint64_t file_size_ = 0;           // bytes in the file, all of them whole lines
    std::size_t lines_written_ = 0;
};

// ---- icons from the compiled-in pics folder; a missing file gives an empty icon.
QIcon selvane_icon(const QString &file_name);
QString selvane_pic_path(const QString &file_name); // ":/pics/<file_name>"
