/*
 * Follows a table into a PNG and back: build_snapshot_metadata turns a TableData into ordered key
 * and text pairs, write_png_with_text stores them as text chunks beside the picture,
 * read_png_text_entries fetches them, parse_snapshot_entries turns them into rows and
 * apply_snapshot_rows puts those into a table. The values of the 16 rows share one text per field,
 * joined by '|', so a field holding that character has to be refused before saving. Parsing and
 * applying are separate steps, and bad input is reported by a SnapshotError from reading or
 * parsing, before a table is involved.
 */
#include "shellFrame_snapshot.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>

#include <zlib.h>

#include <cmath>
#include <fstream>
#include <iterator>

namespace {

// The path is good only while `dir` lives, since QTemporaryDir removes its directory when
// destroyed.
std::string temp_path(const QTemporaryDir &dir, const char *name) {
    return dir.filePath(name).toStdString();
}

// Width and height differ and one pixel has its own colour and alpha, so swapped axes or a lost
// alpha channel show up after a round trip.
QImage small_image() {
    QImage img(7, 5, QImage::Format_RGBA8888);
    img.fill(QColor(10, 20, 30, 255));
    img.setPixelColor(3, 2, QColor(200, 100, 50, 128));
    return img;
}

// A missing key gives a marker text instead of an exception, so the comparison fails with a
// readable message and the test goes on.
std::string entry(const SnapshotEntries &e, const std::string &key) {
    for (const auto &[k, v] : e)
        if (k == key)
            return v;
    return "<missing>";
}

// Chunk types of a PNG file in order.
std::vector<std::string> chunk_types(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> types;
    // The first chunk starts after the 8-byte PNG signature.
    std::size_t pos = 8;
    while (pos + 8 <= bytes.size()) {
        const auto *p = reinterpret_cast<const unsigned char *>(bytes.data() + pos);
        // PNG lengths are big-endian and count the data alone.
        const std::uint32_t len = (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        types.emplace_back(bytes.data() + pos + 4, 4);
        // The 12 extra bytes are length, type and checksum. IHDR at 8 holds 13 bytes of data, so
        // the next chunk starts at 8 + 12 + 13 = 33.
        pos += 12 + len;
    }
    return types;
}

// Joins the values in `first` with '|' and fills up to `count` with `rest`: {"5", "6"}, "0" and 4
// give "5|6|0|0". A value that itself holds a '|' adds a piece, which the parse tests use to get
// 17 instead of 16.
std::string row_entry(std::initializer_list<const char *> first, const char *rest, std::size_t count = 16) {
    std::string s;
    std::size_t i = 0;
    for (const char *v : first) {
        s += (i ? "|" : "");
        s += v;
        ++i;
    }
    for (; i < count; ++i) {
        s += (i ? "|" : "");
        s += rest;
    }
    return s;
}

// Entries of a default table as a map, a valid starting point in which a test can replace or erase
// a single key.
std::map<std::string, std::string> good_entries() {
    const TableData fresh;
    std::map<std::string, std::string> m;
    for (const auto &[k, v] : build_snapshot_metadata(fresh, 0))
        m[k] = v;
    return m;
}

} // namespace

TEST(SnapshotEntries, EmptyTable) {
    const TableData data;
    const auto e = build_snapshot_metadata(data, 1734480000);
    std::vector<std::string> keys;
    for (const auto &kv : e)
        keys.push_back(kv.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"save_time", "end_time", "duration_sec", "fresh_rate", "DBID", "TagName",
                                              "Description", "Cursor", "Current", "UpperLimit", "LowerLimit", "Color",
                                              "LineStyle", "LineWidth"}));
    EXPECT_EQ(entry(e, "DBID"), row_entry({}, "-1"));
    // Sixteen empty names need only fifteen separators between them.
    EXPECT_EQ(entry(e, "TagName"), std::string(15, '|'));
    EXPECT_EQ(entry(e, "Description"), std::string(15, '|'));
    EXPECT_EQ(entry(e, "Cursor"), row_entry({}, "nan"));
    EXPECT_EQ(entry(e, "Current"), row_entry({}, "nan"));
    EXPECT_EQ(entry(e, "UpperLimit"), row_entry({}, "100.0"));
    EXPECT_EQ(entry(e, "LowerLimit"), row_entry({}, "0.0"));
    // The default palette has ten colours and starts over at row 11, so rows 11 to 16 repeat the
    // first six.
    EXPECT_EQ(entry(e, "Color"), "#1f77b4|#ff7f0e|#2ca02c|#d62728|#9467bd|#8c564b|#e377c2|#7f7f7f|#bcbd22|#17becf|"
                                 "#1f77b4|#ff7f0e|#2ca02c|#d62728|#9467bd|#8c564b");
    EXPECT_EQ(entry(e, "LineStyle"), row_entry({}, "1"));
    EXPECT_EQ(entry(e, "LineWidth"), row_entry({}, "2"));
    EXPECT_EQ(entry(e, "duration_sec"), "300");
    EXPECT_EQ(entry(e, "fresh_rate"), "1");
    EXPECT_EQ(entry(e, "end_time"), std::to_string(*data.timeInfo.endtime));
}

TEST(SnapshotFile, RoundTripWithChunkOrderAndTypes) {
    QTemporaryDir dir;
    TableData data;
    data.tableData[0].DBID = 184;
    data.tableData[0].TagName = QStringLiteral("FIC1184.PV");
    data.tableData[0].Description = QStringLiteral("进料流量 184");
    // Zero is a value of its own here, distinct from the -1 that an unused row carries.
    data.tableData[1].DBID = 0;
    data.tableData[1].Description = QStringLiteral("Outlet 90°C");
    // The limits are compared for equality after loading, so the saved text must carry enough
    // digits to give back the same double, for 0.1 as for -1e-7.
    data.tableData[1].UpperLimit = 0.1;
    data.tableData[1].LowerLimit = -1e-7;
    data.tableData[1].LineStyle = Qt::DashDotLine;
    data.tableData[1].LineWidth = 5;
    // Current goes into the file, but loading does not bring it back: the rows are expected to
    // hold NaN afterwards.
    data.tableData[1].Current = 12.345678901;
    data.tableData[2].Show = false;
    const auto entries = build_snapshot_metadata(data, 1734480000);
    const std::string path = temp_path(dir, "snap.png");
    write_png_with_text(path, small_image(), entries);

    // Text chunks stand in entry order before the picture; only the Chinese one is iTXt.
    const auto types = chunk_types(path);
    // At least IHDR, the 14 text chunks, one chunk of picture data and IEND.
    ASSERT_GE(types.size(), 17u);
    EXPECT_EQ(types.front(), "IHDR");
    EXPECT_EQ(types.back(), "IEND");
    std::vector<std::string> text_types(types.begin() + 1, types.begin() + 15);
    std::vector<std::string> expected(14, "tEXt");
    // The sixteen descriptions share one chunk, so the Chinese text of the first row decides the
    // type for them all. The degree sign alone would still fit the Latin-1 of a tEXt chunk.
    expected[6] = "iTXt"; // Description
    EXPECT_EQ(text_types, expected);

    // The picture is a plain 8-bit RGBA PNG.
    QImage back(QString::fromStdString(path));
    ASSERT_FALSE(back.isNull());
    EXPECT_EQ(back.size(), QSize(7, 5));
    EXPECT_EQ(back.pixelColor(3, 2), QColor(200, 100, 50, 128));

    const auto read = read_png_text_entries(path);
    for (const auto &[k, v] : entries)
        EXPECT_EQ(read.at(k), v) << k;

    TableData target;
    target.tableData[2].Show = false;
    // A leftover value that applying the rows must reset to NaN.
    target.tableData[5].Current = 3.0;
    apply_snapshot_rows(parse_snapshot_entries(read), target);
    for (std::size_t i = 0; i < 16; ++i) {
        const auto &a = target.tableData[i];
        const auto &b = data.tableData[i];
        EXPECT_EQ(a.DBID, b.DBID);
        EXPECT_EQ(a.TagName, b.TagName);
        EXPECT_EQ(a.Description, b.Description);
        EXPECT_EQ(a.UpperLimit, b.UpperLimit);
        EXPECT_EQ(a.LowerLimit, b.LowerLimit);
        EXPECT_EQ(a.Color, b.Color);
        EXPECT_EQ(a.LineStyle, b.LineStyle);
        EXPECT_EQ(a.LineWidth, b.LineWidth);
        EXPECT_TRUE(std::isnan(a.Cursor));
        EXPECT_TRUE(std::isnan(a.Current));
    }
    EXPECT_FALSE(target.tableData[2].Show); // Show is neither saved nor loaded
    EXPECT_TRUE(target.tableData[1].Show);
}

TEST(SnapshotFile, ReadsCompressedEntriesOfOtherWriters) {
    QTemporaryDir dir;
    const std::string path = temp_path(dir, "qt.png");
    QImage img = small_image();
    // Long, repetitive texts give Qt's writer reason to compress them. They are no valid field
    // values, which does not matter because only the chunk reader runs here, not the parser.
    const std::string long_text = std::string(300, 'x');
    img.setText(QStringLiteral("DBID"), QString::fromStdString(long_text));
    img.setText(QStringLiteral("Description"), QStringLiteral("中文描述 ") + QString(200, QLatin1Char('y')));
    QImageWriter w(QString::fromStdString(path), "png");
    w.setCompression(9);
    ASSERT_TRUE(w.write(img));
    const auto read = read_png_text_entries(path);
    EXPECT_EQ(read.at("DBID"), long_text);
    EXPECT_EQ(QString::fromStdString(read.at("Description")),
              QStringLiteral("中文描述 ") + QString(200, QLatin1Char('y')));
}

TEST(SnapshotFile, UnreadableFiles) {
    QTemporaryDir dir;
    EXPECT_THROW(read_png_text_entries(temp_path(dir, "missing.png")), SnapshotError);
    // The name says PNG but the content starts like a JPEG, so the refusal has to come from the
    // bytes and not from the extension.
    const std::string jpeg = temp_path(dir, "fake.png");
    std::ofstream(jpeg, std::ios::binary) << "\xFF\xD8\xFF\xE0 not a png";
    try {
        read_png_text_entries(jpeg);
        FAIL();
    } catch (const SnapshotError &e) {
        EXPECT_NE(std::string(e.what()).find("cannot identify image"), std::string::npos);
    }
    // A PNG with a damaged text chunk is refused by its checksum.
    const std::string path = temp_path(dir, "bad.png");
    write_png_with_text(path, small_image(), {{"DBID", "1|2"}});
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // 8 bytes of signature, 25 of IHDR chunk and 8 of length and type lead to the data; 2 more
    // reach the 'I' of "DBID". The length stays right, so only the checksum can tell.
    f.seekp(8 + 25 + 8 + 2); // inside the first text chunk's data
    f.put('Z');
    f.close();
    EXPECT_THROW(read_png_text_entries(path), SnapshotError);
}

namespace {
// A PNG with one hand-made chunk (valid checksum) right after the header.
std::string png_with_chunk(const QTemporaryDir &dir, const std::string &type, const std::string &data) {
    const std::string path = temp_path(dir, "chunk.png");
    // Written without entries, so the chunk added below is the only text chunk in the file.
    write_png_with_text(path, small_image(), {});
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto be32 = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    // The checksum covers type and data but not the length, which is therefore put in front
    // separately.
    const std::string body = type + data;
    const auto crc = crc32(0L, reinterpret_cast<const Bytef *>(body.data()), static_cast<uInt>(body.size()));
    bytes.insert(8 + 25, be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc)));
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
}
} // namespace

TEST(SnapshotFile, BrokenTextChunksNameTheirEntry) {
    QTemporaryDir dir;
    using namespace std::string_literals;
    // The s suffix keeps the embedded zero bytes; a plain C string would end at the first. After
    // the keyword's zero an iTXt chunk has a compression flag, a method, then language tag and
    // translated keyword, each ended by a zero, so "\1\0\0\0" means compressed with both of these
    // empty.
    const std::pair<const char *, std::string> cases[] = {
        {"iTXt", "Description\0"s},                   // cut right after the keyword
        {"iTXt", "Description\0\0\0en"s},             // no end to the language tag
        {"iTXt", "Description\0\1\0\0\0not zlib"s},   // compressed text that does not inflate
        {"zTXt", "Description\0\7x"s},                // unknown compression method
        {"zTXt", "Description\0\0\x78\x9c\x01\x02"s}, // compressed text cut short
    };
    for (const auto &[type, data] : cases) {
        SCOPED_TRACE(type + (": " + data));
        try {
            read_png_text_entries(png_with_chunk(dir, type, data));
            ADD_FAILURE() << "read";
        } catch (const SnapshotError &e) {
            EXPECT_NE(std::string(e.what()).find("in the text entry 'Description'"), std::string::npos) << e.what();
        }
    }
    // The inner handler checks the exact message and rethrows, so the outer check still sees the
    // type and also fails when nothing is thrown.
    EXPECT_THROW(
        {
            try {
                read_png_text_entries(png_with_chunk(dir, "iTXt", "Description\0"s));
            } catch (const SnapshotError &e) {
                EXPECT_STREQ(e.what(), "SyntaxError: broken iTXt chunk in the text entry 'Description'");
                throw;
            }
        },
        SnapshotError);
}

// The parser is given the entries alone and no table, so a failure in a late field cannot leave
// the rows half loaded.
TEST(SnapshotParse, FailuresLeaveTheRecordsUntouched) {
    struct Case {
        const char *key;
        std::string value;
        const char *detail; // part of the description
    };
    // An empty entry still splits into one empty piece, which is no integer. In the last case the
    // second row is a complete two-byte character followed by a lone lead byte, so the text breaks
    // off in mid-character.
    const Case cases[] = {
        {"DBID", "", "invalid literal for int()"},
        {"DBID", row_entry({"2.0"}, "1"), "'2.0'"},
        {"TagName", row_entry({"a|b"}, ""), "IndexError"},
        {"UpperLimit", row_entry({"high"}, "1"), "'high'"},
        {"LowerLimit", row_entry({"nan(123)"}, "0"), "'nan(123)'"},
        {"LineStyle", row_entry({"dash"}, "1"), "无法解析 PenStyle: dash"},
        {"LineStyle", row_entry({"PenStyle.Dash"}, "1"), "Dash"},
        {"LineStyle", row_entry({"-1"}, "1"), "无法解析 PenStyle: -1"},
        {"LineStyle", row_entry({" 2"}, "1"), "无法解析 PenStyle:  2"},
        {"LineStyle", row_entry({"9"}, "1"), "PenStyle"},
        {"LineWidth", row_entry({"2.0"}, "2"), "'2.0'"},
        {"LineWidth", row_entry({"0"}, "2"), "line width"},
        {"LineWidth", row_entry({"500"}, "2"), "line width"},
        {"Color", row_entry({"red; background: url(x)"}, "#000000"), "invalid colour"},
        {"TagName", std::string(kMaxTagText + 1, 'n'), "TagName of row 1 has 1025 characters"},
        {"Description", "|\xce\xbb\xce", "'Description' is not valid UTF-8"},
    };
    for (const auto &c : cases) {
        auto entries = good_entries();
        entries["DBID"] = row_entry({"7", "8"}, "9");
        // Set after the valid DBID above, so that in the DBID cases the bad value wins.
        entries[c.key] = c.value;
        try {
            parse_snapshot_entries(entries);
            ADD_FAILURE() << c.key << "=" << c.value << " parsed";
        } catch (const SnapshotError &e) {
            EXPECT_NE(std::string(e.what()).find(c.detail), std::string::npos) << e.what();
        }
    }
    for (const char *key :
         {"DBID", "TagName", "Description", "UpperLimit", "LowerLimit", "Color", "LineStyle", "LineWidth"}) {
        auto entries = good_entries();
        entries.erase(key);
        try {
            parse_snapshot_entries(entries);
            ADD_FAILURE() << key;
        } catch (const SnapshotError &e) {
            EXPECT_EQ(std::string(e.what()), std::string("KeyError: '") + key + "'");
        }
    }
    // A picture without snapshot entries names the first key it looks for.
    try {
        parse_snapshot_entries({});
        FAIL();
    } catch (const SnapshotError &e) {
        EXPECT_EQ(std::string(e.what()), "KeyError: 'DBID'");
    }
}

TEST(SnapshotParse, AcceptedPieces) {
    auto entries = good_entries();
    entries["DBID"] = "5|6|7"; // a short entry sets only its first rows
    // Blanks around a number, a sign, an exponent and the words for NaN and infinity are accepted,
    // while the failure cases refuse "nan(123)".
    entries["UpperLimit"] = row_entry({"nan", "100", " 2.5 ", "inf", "-Infinity"}, "1e3");
    // A style is either the bare enum number or a dotted name of which only the second part
    // counts, so "PenStyle.DotLine.extra" reads as DotLine.
    entries["LineStyle"] = row_entry({"2", "PenStyle.DashLine", "PenStyle.DotLine.extra", "0"}, "1");
    entries["LineWidth"] = row_entry({"7", "+3"}, "2");
    entries["Color"] = row_entry({"red", "#abc"}, "#123456");
    std::string longest; // as long as a slot holds, in three-byte characters
    // The limit counts characters and not bytes: this text is three times kMaxTagText bytes long
    // and still has to pass.
    for (int i = 0; i < kMaxTagText; ++i)
        longest += "\xe4\xb8\xad";
    // The leading separator makes row 1 empty and puts the long name into row 2.
    entries["TagName"] = "|" + longest;
    const auto rows = parse_snapshot_entries(entries);
    TableData data;
    // The DBID entry above has three pieces, so this fourth row must keep its 42.
    data.tableData[3].DBID = 42;
    apply_snapshot_rows(rows, data);
    EXPECT_EQ(data.tableData[0].DBID, 5);
    EXPECT_EQ(data.tableData[2].DBID, 7);
    EXPECT_EQ(data.tableData[3].DBID, 42);
    // NaN is unequal even to itself, so an equality check could not confirm it.
    EXPECT_TRUE(std::isnan(data.tableData[0].UpperLimit));
    EXPECT_EQ(data.tableData[1].UpperLimit, 100.0);
    EXPECT_EQ(data.tableData[2].UpperLimit, 2.5);
    EXPECT_TRUE(std::isinf(data.tableData[3].UpperLimit));
    EXPECT_EQ(data.tableData[4].UpperLimit, -INFINITY);
    EXPECT_EQ(data.tableData[0].LineStyle, Qt::DashLine);
    EXPECT_EQ(data.tableData[1].LineStyle, Qt::DashLine);
    EXPECT_EQ(data.tableData[2].LineStyle, Qt::DotLine);
    EXPECT_EQ(data.tableData[3].LineStyle, Qt::NoPen);
    EXPECT_EQ(data.tableData[0].LineWidth, 7);
    EXPECT_EQ(data.tableData[1].LineWidth, 3);
    EXPECT_EQ(data.tableData[0].Color, QStringLiteral("red"));
    EXPECT_EQ(data.tableData[1].TagName, QString(kMaxTagText, QChar(0x4E2D)));
}

// An empty result means that the table can be saved. Otherwise the message counts rows from one,
// so index 4 appears as "Row 5".
TEST(SnapshotSave, RefusesFieldsHoldingTheSeparator) {
    TableData data;
    EXPECT_TRUE(snapshot_save_problem(data).isEmpty());
    data.tableData[4].TagName = QStringLiteral("A|B");
    const QString why = snapshot_save_problem(data);
    EXPECT_TRUE(why.contains(QStringLiteral("Row 5")));
    EXPECT_TRUE(why.contains(QStringLiteral("A|B")));
}

TEST(SnapshotSave, WriteFailuresAreReported) {
    EXPECT_THROW(write_png_with_text("/nonexistent-dir/x.png", small_image(), {}), std::system_error);
    // On Linux this device opens normally but fails writes as if the disk were full, which tests
    // errors after a successful open. Systems without it skip this part.
    if (QFile::exists(QStringLiteral("/dev/full"))) {
        QImage big(400, 400, QImage::Format_RGBA8888);
        for (int y = 0; y < 400; ++y)
            for (int x = 0; x < 400; ++x)
                big.setPixel(x, y, qRgba(x * 7 % 256, y * 13 % 256, (x ^ y) % 256, 255));
        EXPECT_ANY_THROW(write_png_with_text("/dev/full", big, {}));
    }
}
