// The snapshot PNG: the viewer tab's picture with the signal table's settings
// in PNG text entries, its writer, its chunk reader and the all-or-nothing
// application of the entries to the shared rows.
#pragma once

#include "sharedState.h"

#include <QImage>
#include <QString>

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// ---- snapshot format: 14 PNG text entries in a fixed order; the row entries
// hold the 16 rows' values joined by "|".

using SnapshotEntries = std::vector<std::pair<std::string, std::string>>; // ordered; UTF-8 values

// A snapshot that cannot be read; what() is the one-line description "<kind>: <detail>".
class SnapshotError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

SnapshotEntries build_snapshot_metadata(const TableData &data, qint64 save_time);
// Why the rows cannot be saved so that they read back ("|" inside a text field), or empty.
QString snapshot_save_problem(const TableData &data);
// Writes `image` as an 8-bit RGBA PNG with `entries` as text chunks in order:
// tEXt where Latin-1 holds the value, otherwise uncompressed iTXt. Throws
// std::runtime_error on any failure.
void write_png_with_text(const std::string &path, const QImage &image, const SnapshotEntries &entries);
// The text entries of a PNG file (tEXt, zTXt, iTXt), read chunk by chunk
// without decoding the picture. Throws SnapshotError.
std::map<std::string, std::string> read_png_text_entries(const std::string &path);

// The row settings of a snapshot, every piece parsed and checked. An entry
// with fewer than 16 pieces sets only its first rows.
struct SnapshotRows {
    std::vector<int> DBID;
    std::vector<QString> TagName;
    std::vector<QString> Description;
    std::vector<double> UpperLimit;
    std::vector<double> LowerLimit;
    std::vector<QString> Color;
    std::vector<Qt::PenStyle> LineStyle;
    std::vector<int> LineWidth;
};

// Parses and checks every row entry before anything is applied. An entry the
// program cannot have written (not UTF-8, a tag name or description longer
// than kMaxTagText) refuses the whole snapshot. Throws SnapshotError.
SnapshotRows parse_snapshot_entries(const std::map<std::string, std::string> &entries);
// Writes the parsed rows into `data`; Cursor and Current of all 16 rows become NaN.
void apply_snapshot_rows(const SnapshotRows &rows, TableData &data);
// A pen style from its number or "PenStyle.<Name>". Throws SnapshotError.
Qt::PenStyle parse_pen_style(const std::string &value);
