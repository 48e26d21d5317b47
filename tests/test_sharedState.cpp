/*
 * Checks the defaults of the shared records, the column lookup in the cached sample matrix, the
 * text forms of numbers and local times, and the CSV writer, including what it leaves behind when
 * a write fails. Formatter and parser are tested as a pair: text printed for a finite double must
 * parse back to an equal one. Files are read back from a temporary directory to see what really
 * reached them. The tests that change TZ or the numeric locale clear or restore it at their end,
 * because later tests share the process.
 */
#include "file_limit.h"
#include "sharedState.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <ctime>
#include <limits>
#include <utility>

TEST(SharedRecords, FreshTableHasSixteenEmptyColouredSlots) {
    const TableData data;
    ASSERT_EQ(data.tableData.size(), 16u);
    // The palette has ten colours and then starts again, so slot 10 has the colour of slot 0 and
    // slot 15 that of slot 5.
    const char *expected[16] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f",
                                "#bcbd22", "#17becf", "#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b"};
    for (int i = 0; i < 16; ++i) {
        const TableDatum &d = data.tableData[static_cast<std::size_t>(i)];
        EXPECT_EQ(d.DBID, -1);
        EXPECT_TRUE(d.TagName.isEmpty());
        EXPECT_TRUE(d.Description.isEmpty());
        EXPECT_TRUE(std::isnan(d.Cursor));
        EXPECT_TRUE(std::isnan(d.Current));
        EXPECT_EQ(d.UpperLimit, 100.0);
        EXPECT_EQ(d.LowerLimit, 0.0);
        EXPECT_TRUE(d.Show);
        EXPECT_EQ(d.LineStyle, Qt::SolidLine);
        EXPECT_EQ(d.LineWidth, 2);
        EXPECT_EQ(d.Color, QString::fromLatin1(expected[i])) << "slot " << i;
    }
}

TEST(SharedRecords, TimeInfoDefaults) {
    // The clock is read on both sides of the construction, so the range check also holds when a
    // second ticks over in between.
    const qint64 before = static_cast<qint64>(std::time(nullptr));
    const TableData data;
    const qint64 after = static_cast<qint64>(std::time(nullptr));
    const TimeInfo &t = data.timeInfo;
    EXPECT_EQ(t.duration_sec, 300);
    EXPECT_EQ(t.running_mode, 1);
    EXPECT_EQ(t.fresh_rate, 1);
    // Both optionals are dereferenced below, so the test has to stop here if either is empty.
    ASSERT_TRUE(t.endtime && t.currenttime);
    EXPECT_EQ(static_cast<double>(*t.endtime), *t.currenttime);
    EXPECT_GE(*t.endtime, before);
    EXPECT_LE(*t.endtime, after);

    // A TimeInfo built alone has no times and a TableDatum built alone has no colour: TableData
    // supplies both when it is constructed.
    const TimeInfo alone;
    EXPECT_FALSE(alone.endtime);
    EXPECT_FALSE(alone.currenttime);
    const TableDatum datum;
    EXPECT_TRUE(datum.Color.isEmpty());
}

TEST(SharedRecords, GlobalsBeforeTheConnectionDialog) {
    // These are globals of the whole process, so the checks hold only while no test run earlier in
    // the same program has written to them.
    EXPECT_TRUE(TSDBConn::tag_list.empty());
    EXPECT_FALSE(TSDBConn::tsdb_cfg.has_value());
    EXPECT_EQ(TSDBConn::ini_path, QStringLiteral("config.ini"));
    EXPECT_TRUE(graph_data_global.time_array.empty());
    EXPECT_EQ(graph_data_global.data_array.ndim, 1);
    EXPECT_EQ(graph_data_global.fresh_time, 0.0);
    EXPECT_EQ(graph_data_global.sample_unit, QStringLiteral("sec"));
}

TEST(GraphDataCache, GetData) {
    GraphData g;
    EXPECT_TRUE(g.get_data(1).empty()); // before the first result
    const float nan = std::numeric_limits<float>::quiet_NaN();
    g.time_array = {10, 11, 12, 13, 14};
    g.data_array = FloatMatrix::filled(5, 3, 0.0f);
    // Each cell holds 10 * row + column, so a value tells where it came from: 42 is row 4, column
    // 2.
    for (std::size_t r = 0; r < 5; ++r)
        for (std::size_t c = 0; c < 3; ++c)
            g.data_array.at(r, c) = static_cast<float>(10 * r + c);
    g.data_array.at(3, 2) = nan;
    // Pairs of tag number and column. Tags 11 and 12 point at columns 3 and 4 of a matrix whose
    // columns are 0 to 2, so the lookup has to check the column as well as the tag.
    g.address = {{3, 0}, {9, 2}, {11, 3}, {12, 4}};

    const auto col = g.get_data(9);
    ASSERT_EQ(col.size(), 5u);
    EXPECT_EQ(col[0], 2.0f);
    EXPECT_EQ(col[4], 42.0f);
    EXPECT_TRUE(std::isnan(col[3]));
    EXPECT_EQ(g.get_data(3.7).size(), 5u); // truncated toward zero: tag 3
    EXPECT_EQ(g.get_data(3.7)[1], 10.0f);
    EXPECT_TRUE(g.get_data(-1).empty()); // an empty slot
    EXPECT_TRUE(g.get_data(42).empty()); // not cached
    EXPECT_TRUE(g.get_data(11).empty()); // column equal to the column count
    EXPECT_TRUE(g.get_data(12).empty()); // column beyond it

    auto copy = g.get_data(3);
    copy[0] = 99.0f; // callers cannot change the cache through the result
    EXPECT_EQ(g.get_data(3)[0], 0.0f);
}

struct TextCase {
    double value;
    const char *text;
};

TEST(NumberText, ShortestRoundTripDouble) {
    // Plain notation runs from 1e-4 up to just below 1e16 and whole numbers keep a ".0"; outside
    // that range the exponent has at least two digits. 9999999999999998 is the last double below
    // the upper switch.
    const TextCase cases[] = {
        {100.0, "100.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {12.345678901, "12.345678901"},
        {1e-4, "0.0001"},
        {1e-5, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {1e16, "1e+16"},
        {1.25e16, "1.25e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {123456789.0, "123456789.0"},
        {-2.5, "-2.5"},
        {1e300, "1e+300"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(number_text(c.value), c.text) << c.text;
        // Infinities and NaN are left out of the way back. The comparison cannot tell -0.0 from
        // 0.0, so the minus sign is checked by the text alone.
        if (std::isfinite(c.value)) {
            auto back = parse_double(number_text(c.value));
            ASSERT_TRUE(back) << c.text;
            EXPECT_EQ(*back, c.value) << c.text;
        }
    }
}

TEST(NumberText, ShortestFloat32) {
    // The float nearest to 1e-4 lies slightly below it, about 9.9999997e-05, so it falls on the
    // exponent side, where the double 1e-4 above prints as 0.0001.
    EXPECT_EQ(number_text(1e-4f), "1e-04");
    EXPECT_EQ(number_text(0.1f), "0.1");
    EXPECT_EQ(number_text(100.0f), "100.0");
    EXPECT_EQ(number_text(3.14159274f), "3.1415927");
    EXPECT_EQ(number_text(1e16f), "1e+16");
    // The digits must be the shortest for 32 bits. Widened to a double first, this value would
    // print as 0.30000001192092896.
    EXPECT_EQ(number_text(static_cast<float>(0.3)), "0.3");
}

TEST(NumberText, FixedDecimals) {
    EXPECT_EQ(fixed_text(12.3456789, 4), "12.3457");
    EXPECT_EQ(fixed_text(-0.5, 4), "-0.5000");
    EXPECT_EQ(fixed_text(1234567.891, 2), "1234567.89");
    EXPECT_EQ(fixed_text(0.125, 2), "0.12"); // exact tie rounds to even
    // Fixed text never switches to an exponent here: 1e20 needs 21 digits before the point, which
    // any buffer for the result has to hold.
    EXPECT_EQ(fixed_text(1e20, 2), "100000000000000000000.00");
}

// Exactly the forms a person or a file writes, for every reader of numbers
// (snapshot limits, table edits, config.ini): decimal notation and the words.
TEST(NumberText, ParseDouble) {
    struct P {
        const char *text;
        std::optional<double> value; // nullopt: refused
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Blanks around the number are dropped, but the rest must be used up completely, so "1.5x" is
    // refused although it starts well. A value out of range is not refused: 1e400 becomes infinity
    // and 1e-400 becomes zero.
    const P cases[] = {
        // accepted
        {"1.5", 1.5},
        {" 2 ", 2.0},
        {"+3", 3.0},
        {"-4e2", -400.0},
        {"1E+3", 1000.0},
        {".5", 0.5},
        {"5.", 5.0},
        {"\t7\r\n", 7.0},
        {"1e400", INFINITY},
        {"-1e400", -INFINITY},
        {"1e-400", 0.0},
        {"nan", nan},
        {"NaN", nan},
        {"-nan", nan},
        {"inf", INFINITY},
        {"INF", INFINITY},
        {"-Infinity", -INFINITY},
        {"+infinity", INFINITY},
        // refused
        {"", {}},
        {"   ", {}},
        {"abc", {}},
        {"1,5", {}},
        {"1.5x", {}},
        {"--1", {}},
        {"+-1", {}},
        {"+", {}},
        {".", {}},
        {"e5", {}},
        {"1e", {}},
        {"1e+", {}},
        {"1.5.2", {}},
        {"+ 1", {}},
        {"1 000", {}},
        {"1_000", {}},
        {"0x10", {}},
        {"0x1p3", {}},
        {"nan(123)", {}},
        {"nan()", {}},
        {"-nan(ind)", {}},
        {"infinit", {}},
        {"infinityx", {}},
        {"in", {}},
        {"nana", {}},
    };
    for (const auto &c : cases) {
        const auto v = parse_double(std::string_view(c.text));
        // Both sides are dereferenced further down, so a mismatch in presence ends the test
        // instead of reading an empty optional.
        ASSERT_EQ(v.has_value(), c.value.has_value()) << "\"" << c.text << "\"";
        if (!v)
            continue;
        // NaN is unequal to itself, so an expected NaN needs its own check; its sign is not looked
        // at.
        if (std::isnan(*c.value))
            EXPECT_TRUE(std::isnan(*v)) << c.text;
        else
            EXPECT_EQ(*v, *c.value) << c.text;
    }
}

TEST(NumberText, ParseInt) {
    EXPECT_EQ(parse_int("42"), 42);
    EXPECT_EQ(parse_int(" -7 "), -7);
    EXPECT_EQ(parse_int("+5"), 5);
    EXPECT_FALSE(parse_int("5.0"));
    EXPECT_FALSE(parse_int(""));
    // This exceeds the largest 64-bit integer, 9223372036854775807. Integers out of range are
    // refused, while parse_double turns an overflow into infinity.
    EXPECT_FALSE(parse_int("99999999999999999999"));
    EXPECT_FALSE(parse_int("1e3"));
    EXPECT_FALSE(parse_int("+-5"));
    EXPECT_FALSE(parse_int("-+5"));
    EXPECT_FALSE(parse_int("++5"));
}

TEST(NumberText, IndependentOfTheCLocale) {
    // A German numeric locale must not turn points into commas.
    const char *old = std::setlocale(LC_NUMERIC, nullptr);
    // setlocale returns a pointer to storage that a later call may overwrite, so the name is
    // copied before the locale changes.
    const std::string saved = old ? old : "C";
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
        GTEST_SKIP() << "de_DE.UTF-8 not available";
    EXPECT_EQ(number_text(1.5), "1.5");
    EXPECT_EQ(fixed_text(1.5, 2), "1.50");
    EXPECT_EQ(parse_double(std::string_view("2.25")), 2.25);
    // The locale belongs to the whole process. The EXPECT checks above do not leave the function
    // when they fail, so this line is still reached.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

namespace {
QByteArray read_all(const QString &path) {
    // Opened without the Text flag, so line ends arrive as the bytes in the file and CRLF can be
    // checked.
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
}
} // namespace

TEST(Csv, BomCrlfAndMinimalQuoting) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.csv"));
    {
        CsvWriter w(path.toStdString());
        // A comma, a quote or a line break forces quotes around a field, and quotes inside are
        // doubled; blanks and parentheses alone do not.
        w.write_row({"Timestamp", "Flow (A)", "a,b", "say \"hi\"", "line\nbreak"});
        w.write_row({"2025-01-01 00:00:00", "1.5", "", "x"});
        // A row made of one empty field is written as two quotes, since otherwise it would be a
        // blank line. In the longer row above, an empty field stays bare.
        w.write_row({""});
        w.close();
    }
    const QByteArray expected = "\xEF\xBB\xBFTimestamp,Flow (A),\"a,b\",\"say \"\"hi\"\"\",\"line\nbreak\"\r\n"
                                "2025-01-01 00:00:00,1.5,,x\r\n"
                                "\"\"\r\n";
    EXPECT_EQ(read_all(path), expected);
}

TEST(Csv, WriteErrorsAreReported) {
    EXPECT_THROW(CsvWriter("/nonexistent-dir/x.csv"), std::system_error);
    // On Linux this device opens normally and then fails each write for lack of space; other
    // systems may not have it.
    if (QFile::exists(QStringLiteral("/dev/full"))) {
        CsvWriter w("/dev/full");
        // Output is queued, so the error may come from a row or only from close, and both are
        // inside the check. The loop offers about 4.2 MB, 42 bytes a row.
        EXPECT_THROW(
            {
                for (int i = 0; i < 100000; ++i)
                    w.write_row({"0123456789012345678901234567890123456789"});
                w.close();
            },
            std::system_error);
    }
}

TEST(Csv, AFullDiskLeavesWholeLinesOnly) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("full.csv"));
    const std::string line(98, 'x'); // 100 bytes with its line end
    struct Case {
        const char *what;
        bool existed; // a file of that name was there before
        rlim_t limit;
        std::size_t lines; // left in the file
    };
    const Case cases[] = {
        {"cut inside the header of a new file", false, 50, 0},
        {"cut inside the header of an existing file", true, 50, 0},
        {"cut inside a line", false, 3 + 100 * 2500 + 40, 2500},
        {"cut on a line end", true, 3 + 100 * 2500, 2500},
    };
    for (const Case &c : cases) {
        QFile::remove(path);
        if (c.existed) {
            QFile old(path);
            ASSERT_TRUE(old.open(QIODevice::WriteOnly));
            old.write("earlier content\r\n");
        }
        std::optional<CsvWriteError> error;
        std::size_t reported = 0;
        {
            // Declared before the writer, the limit object is destroyed after it, so the writer's
            // own clean-up still runs while the limit object exists. The file is read back after
            // both are gone.
            ScopedFileSizeLimit limit(c.limit);
            ASSERT_TRUE(limit.ok());
            CsvWriter w(path.toStdString());
            // More than the writer queues at once: the failure comes from a
            // write of the queue and again from close.
            try {
                // Offers 2,000,000 bytes, far above the largest limit of 250,043, so every case
                // has to fail.
                for (int i = 0; i < 20000; ++i)
                    w.write_line(line);
                w.close();
            } catch (const CsvWriteError &e) {
                // The exception ends with its handler, so a copy is kept for the checks after the
                // block.
                error = e;
            }
            // Read after the failure: the count must leave out lines that were accepted into the
            // queue but did not stay in the file, and must agree with the count in the exception.
            reported = w.lines_written();
        }
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(reported, c.lines) << c.what;
        EXPECT_EQ(error->lines_in_file, c.lines) << c.what;
        // A file made here that got no line is gone; one that was there is left empty.
        const bool left = c.existed || c.lines > 0;
        EXPECT_EQ(error->file_left, left) << c.what;
        ASSERT_EQ(QFile::exists(path), left) << c.what;
        const QByteArray bytes = left ? read_all(path) : QByteArray();
        // With no whole line left, the byte-order mark must be gone too, so the size is 0 and not
        // 3. The earlier content must not survive either.
        EXPECT_EQ(static_cast<std::size_t>(bytes.size()), c.lines == 0 ? 0 : 3 + 100 * c.lines) << c.what;
        if (!bytes.isEmpty()) {
            EXPECT_TRUE(bytes.endsWith("x\r\n")) << c.what;
        }
    }
}

TEST(Csv, WhatAnUnfinishedExportLeftIsSaidAsItIs) {
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        CsvFileLeft left;
        const char *text;
    };
    // The braces fill CsvFileLeft by position, so swapping two of its flags would still compile
    // but change what the rows mean. The caller's phrase " is incomplete" shows up only where a
    // header was written and the data is not complete.
    const Case cases[] = {
        {{false, false, false, std::nullopt}, "No file was written."},
        {{true, false, false, std::nullopt}, "The file /d/x.csv is left empty."},
        {{true, false, true, std::nullopt}, "The file /d/x.csv is incomplete: it holds the header line only."},
        {{true, false, true, qint64(1700000000)},
         "The file /d/x.csv is incomplete: it holds data up to 2023-11-14 22:13:20."},
        {{true, true, true, qint64(1700000000)}, "The file /d/x.csv holds all the data."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(csv_file_left_text(QStringLiteral("/d/x.csv"), c.left, QStringLiteral(" is incomplete")),
                  QString::fromUtf8(c.text));
    unsetenv("TZ");
    tzset();
}

TEST(LocalTime, FormatsInTheLocalZone) {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    EXPECT_EQ(local_time_text(0), "1970-01-01 08:00:00");
    // The instant is midnight UTC on 18 December 2024, hence 08 in the hour field at eight hours
    // ahead.
    EXPECT_EQ(local_time_text(1734480000, "%Y_%m_%d_%H_%M_%S"), "2024_12_18_08_00_00");
    unsetenv("TZ");
    tzset();
}
