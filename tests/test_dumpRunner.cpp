// The export worker against an in-memory read: windows, chunks, gap filling
// across windows, sampling on the epoch grid, the file bytes, progress, stop
// points and failures.
#include "dumpRunner.h"
#include "file_limit.h"
#include "journal_setup.h"
#include "sharedState.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <QDir>
#include <QTemporaryDir>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Switches the process to another time zone for as long as the object lives, then puts back the
// former TZ value or its absence. The environment is shared by the whole process, so objects must
// nest: one made inside a test body is undone before the fixture's own.
class ScopedTz {
public:
    explicit ScopedTz(const char *tz) {
        const char *old = std::getenv("TZ");
        had_ = old != nullptr;
        // Copied before setenv below, which may change or free the storage that getenv pointed
        // into. had_ keeps an unset TZ apart from one set to an empty text.
        if (had_)
            old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTz() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        // Restoring the variable alone is not enough: the C library may go on using the zone it
        // read last until tzset runs again.
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

// One recorded read. The bounds stay in microseconds because the tests check that a window ends
// exactly one microsecond before the next begins.
struct FetchCall {
    std::vector<int> ids;
    std::int64_t start_us;
    std::int64_t end_us;
};

// Samples per tag as (epoch seconds with fraction, value); read like the
// database read: samples in [start, end] floored onto the grid of seconds.
struct FakeDb {
    // Keyed by tag id. Entries are applied in vector order, so of two samples in one second the
    // later entry wins.
    std::map<int, std::vector<std::pair<double, float>>> samples;
    std::vector<FetchCall> calls;
    std::function<void(std::size_t call_index)> during; // runs inside the read, on the worker thread

    AlignedSeries fetch(const std::vector<int> &ids, const histlink::AwareTime &start, const histlink::AwareTime &end) {
        // Recorded before the hook runs, so a read that the hook makes throw still counts, and
        // size() - 1 is the zero-based index of the current read.
        calls.push_back({ids, start.epoch_us, end.epoch_us});
        if (during)
            during(calls.size() - 1);
        AlignedSeries out;
        const std::int64_t t0 = start.floor_seconds();
        const std::int64_t t1 = end.floor_seconds();
        // Both ends count. A window that ends at (S + 7200) s less one microsecond floors to S +
        // 7199, which gives 7200 rows.
        for (std::int64_t t = t0; t <= t1; ++t)
            out.times.push_back(t);
        // NaN marks a second without a sample. An id with no samples keeps a whole column of it,
        // which the export is expected to write as 0.0 or as the last value carried forward.
        out.values = FloatMatrix::filled(out.times.size(), ids.size(), std::numeric_limits<float>::quiet_NaN());
        for (std::size_t c = 0; c < ids.size(); ++c) {
            for (const auto &[ts, v] : samples[ids[c]]) {
                // Rounded to whole microseconds so that the test against the bounds is exact. S +
                // 7199.5 lies before the first window's end at S + 7199.999999 and is kept there,
                // but lies before the second window's start and is skipped.
                const auto us = static_cast<std::int64_t>(std::llround(ts * 1e6));
                if (us < start.epoch_us || us > end.epoch_us)
                    continue;
                // The row is the sample's whole second counted from the window's first: S + 7199.5
                // goes to row 7199 of a window starting at S. The subtraction is done on signed
                // values before the cast to an index.
                out.values.at(static_cast<std::size_t>(static_cast<std::int64_t>(std::floor(ts)) - t0), c) = v;
            }
        }
        return out;
    }
};

// What one run reported through its signals, and how often it asked for a connection.
struct RunResult {
    std::vector<int> progress;
    std::vector<QString> failures;
    int opened = 0;
};

// Binary mode keeps the byte-order mark and the CRLF pairs as they are on disk. A file that cannot
// be opened reads as an empty string.
std::string read_file(const QString &path) {
    std::ifstream in(QFile::encodeName(path).toStdString(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Splits at CRLF and drops the terminators, so a complete file gives no empty last entry. The
// three leading bytes are skipped unchecked; tests that care about them compare the raw bytes.
std::vector<std::string> lines_of(const std::string &bytes) {
    std::vector<std::string> lines;
    std::size_t pos = 3; // after the byte-order mark
    while (pos < bytes.size()) {
        const std::size_t end = bytes.find("\r\n", pos);
        if (end == std::string::npos) {
            // A cut-off last line gets a marker, so it cannot pass for a complete one: "a\r\nb"
            // after the mark gives "a" and "b<no CRLF>".
            lines.push_back(bytes.substr(pos) + "<no CRLF>");
            break;
        }
        lines.push_back(bytes.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

// Holds what the runs of one test share: the zone, the directory and the fake database. Recorded
// calls pile up over several runs, so tests that loop over cases and count reads clear them first.
class ExportRun : public ::testing::Test {
protected:
    // The file shows local time, so the zone is fixed to make the expected texts the same on every
    // machine.
    ScopedTz tz_{"UTC"};
    QTemporaryDir dir_;
    FakeDb db;

    // Names each tag after its id, as in "t7"; tests that need other headings replace tag_list
    // afterwards. The path is the same for every request of a test, so a case's line count also
    // shows that its run replaced the earlier file.
    export_info request(std::vector<int> ids, qint64 start, qint64 end, int sampling = 1) {
        export_info info;
        info.dbid_list = std::move(ids);
        for (int id : info.dbid_list)
            info.tag_list.push_back("t" + std::to_string(id));
        info.start_time_stamp = start;
        info.end_time_stamp = end;
        info.sampling_time = sampling;
        info.file_name = dir_.filePath(QStringLiteral("out.csv"));
        return info;
    }

    // Runs the export to its end; `before_start` may stop the worker early.
    RunResult run(WorkerThread &worker, const std::function<void(WorkerThread &)> &before_start = {}) {
        RunResult r;
        std::mutex m;
        // Connected without a receiver object, so the lambda runs directly on the thread that
        // emits. No event loop is needed while this thread blocks in wait(). The lock is there
        // because stop() also reports progress and may be called from another thread.
        QObject::connect(&worker, &WorkerThread::progress_updated, [&](int p) {
            std::lock_guard<std::mutex> lock(m);
            r.progress.push_back(p);
        });
        QObject::connect(&worker, &WorkerThread::export_failed, [&](const QString &why) { r.failures.push_back(why); });
        // Leaves out the pause after each read, which would add up over sixty windows.
        worker.set_db_sleep(false);
        // A null connection is enough here because the fetch function below ignores it.
        worker.set_connection_opener([&r]() {
            ++r.opened;
            return histlink::ConnPtr();
        });
        worker.set_fetch_function([this](const histlink::ConnPtr &, const std::vector<int> &ids,
                                         const histlink::AwareTime &s,
                                         const histlink::AwareTime &e) { return db.fetch(ids, s, e); });
        // Runs after the hooks are set, so it can replace them, as the refused login does with an
        // opener that throws, and before the thread starts, so it can also stop the worker ahead
        // of its first window.
        if (before_start)
            before_start(worker);
        worker.start();
        // EXPECT and not ASSERT: a fatal assertion returns without a value and does not compile in
        // a function that returns one.
        EXPECT_TRUE(worker.wait(60000));
        // The slots refer to r and m, which end with this function, while the worker lives on in
        // the caller.
        QObject::disconnect(&worker, nullptr, nullptr, nullptr);
        return r;
    }

    std::vector<std::string> file_lines(const export_info &info) { return lines_of(read_file(info.file_name)); }
};

constexpr qint64 S = 1700000000; // a multiple of 100, not of 60 or 3600

} // namespace

// A window normally holds 7200 seconds with both ends counted, so its ends lie 7199 s apart and
// the next window starts one second later. An empty or reversed range gives no window.
TEST(ExportWindows, CoverTheRangeInTwoHourSteps) {
    struct Case {
        qint64 length;
        std::size_t windows;
        qint64 last_window_seconds; // both ends counted
    };
    // The end second joins the last window when it would otherwise stand alone: length 7200 is one
    // window of 7201 seconds. Length 7201 splits into S to S + 7199 and S + 7200 to S + 7201, so
    // its last window holds 2 seconds. 432000 / 7200 gives 60, the last again one second longer.
    const Case cases[] = {
        {-5, 0, 0}, {0, 0, 0}, {1, 1, 2}, {7200, 1, 7201}, {7201, 2, 2}, {432000, 60, 7201},
    };
    for (const Case &c : cases) {
        export_info info;
        info.start_time_stamp = S;
        info.end_time_stamp = S + c.length;
        const WorkerThread worker(info);
        const auto windows = worker.get_time_intervals();
        ASSERT_EQ(windows.size(), c.windows) << "length " << c.length;
        // front() and back() below need at least one window.
        if (windows.empty())
            continue;
        EXPECT_EQ(windows.front().first.epoch_us, S * 1000000);
        EXPECT_EQ(windows.back().second.epoch_us, (S + c.length) * 1000000);
        for (std::size_t i = 0; i + 1 < windows.size(); ++i) {
            EXPECT_EQ(windows[i].second.epoch_us - windows[i].first.epoch_us, 7199 * 1000000LL);
            EXPECT_EQ(windows[i + 1].first.epoch_us - windows[i].second.epoch_us, 1000000);
        }
        EXPECT_EQ(windows.back().second.floor_seconds() - windows.back().first.floor_seconds() + 1,
                  c.last_window_seconds);
    }
}

// Seventeen distinct ids make a chunk of 16 and one of 1. The repeated 3 adds nothing, or the
// second chunk would hold two ids.
TEST(ExportWindows, ChunksHoldAtMostSixteenDistinctIds) {
    export_info info;
    for (int id = 1; id <= 17; ++id)
        info.dbid_list.push_back(id);
    info.dbid_list.push_back(3); // repeated ids are read once
    const WorkerThread worker(info);
    const auto chunks = worker.get_dbid_chunks();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].size(), 16u);
    EXPECT_EQ(chunks[1], std::vector<int>{17});

    const WorkerThread none(export_info{});
    EXPECT_TRUE(none.get_dbid_chunks().empty());
}

TEST_F(ExportRun, FiveDaysGiveSixtyWindowsAndEverySecond) {
    db.samples[1] = {{S + 10, 1.5f}};
    const auto info = request({1}, S, S + 432000);
    WorkerThread worker(info);
    const RunResult r = run(worker);
    EXPECT_EQ(db.calls.size(), 60u);
    // One report per window and the closing 100.
    EXPECT_EQ(r.progress.size(), 61u);
    EXPECT_EQ(r.progress.back(), 100);
    const auto lines = file_lines(info);
    ASSERT_EQ(lines.size(), 432002u); // header + 5 x 86400 + 1
    EXPECT_EQ(lines[0], "TimeStamp,t1");
    EXPECT_EQ(lines[1], "2023-11-14 22:13:20,0.0");
    EXPECT_EQ(lines[11], "2023-11-14 22:13:30,1.5");
    EXPECT_EQ(lines.back(), "2023-11-19 22:13:20,1.5");
}

TEST_F(ExportRun, ProgressAfterEveryWindowAndOnceMoreAtTheEnd) {
    struct Case {
        std::vector<int> ids;
        qint64 length;
        std::vector<int> progress;
        std::size_t lines; // header included
    };
    // Percentages are cut, not rounded: two of three windows is 66. Three windows cover 3 * 7200 +
    // 1 seconds because the end counts, and the header makes it + 2.
    const Case cases[] = {
        {{1}, 3 * 7200, {33, 66, 100, 100}, 3 * 7200 + 2},
        {{1}, 100, {100, 100}, 102},
        {{1}, 0, {100}, 1}, // no window, no read
        {{1}, -9, {100}, 1},
        {{}, 2 * 7200, {50, 100, 100}, 1}, // no tag: no read, header alone
    };
    for (const Case &c : cases) {
        db.calls.clear();
        const auto info = request(c.ids, S, S + c.length);
        WorkerThread worker(info);
        const RunResult r = run(worker);
        EXPECT_EQ(r.progress, c.progress) << "length " << c.length;
        EXPECT_EQ(file_lines(info).size(), c.lines) << "length " << c.length;
        // The connection is opened even when there turns out to be nothing to read.
        EXPECT_EQ(r.opened, 1);
        if (c.ids.empty() || c.length <= 0) {
            EXPECT_TRUE(db.calls.empty());
        }
    }
}

// Filling has to come before sampling. The 9 of tag 2 falls on 00:13:32, a second the minute grid
// drops, yet it must show at 00:14:00. Dropping rows first would lose it, and forgetting the last
// values at the window boundary would bring back 0.0.
TEST_F(ExportRun, GapsFillAcrossWindowsAndSamplingKeepsEpochMultiples) {
    const qint64 s = S + 13;                               // not on the minute grid
    db.samples[1] = {{s + 7205.0, 2.0f}};                  // first good sample in the second window
    db.samples[2] = {{s + 5.0, 1.0f}, {s + 7199.0, 9.0f}}; // 9 arrives on a second sampling drops
    const auto info = request({1, 2}, s, s + 7200 + 120, 60);
    WorkerThread worker(info);
    run(worker);
    const auto lines = file_lines(info);
    // Kept seconds: the whole minutes of UTC in [s, s + 7320].
    ASSERT_EQ(lines.size(), 1u + 122u);
    EXPECT_EQ(lines[1], "2023-11-14 22:14:00,0.0,1.0");
    EXPECT_EQ(lines[120], "2023-11-15 00:13:00,0.0,1.0");
    EXPECT_EQ(lines[121], "2023-11-15 00:14:00,2.0,9.0"); // second window: both carried forward
    EXPECT_EQ(lines[122], "2023-11-15 00:15:00,2.0,9.0");
}

// 7200 leaves a remainder of 4 when divided by 7, so a step counted afresh from each window's
// start would drift off the multiples of 7. The expected count comes straight from the epoch
// seconds.
TEST_F(ExportRun, SamplingGridDoesNotFollowWindowBoundaries) {
    const auto info = request({1}, S + 1, S + 3 * 7200, 7);
    WorkerThread worker(info);
    run(worker);
    const auto lines = file_lines(info);
    std::size_t expected = 0;
    for (qint64 t = S + 1; t <= S + 3 * 7200; ++t)
        expected += t % 7 == 0 ? 1 : 0;
    EXPECT_EQ(lines.size(), expected + 1);
}

TEST_F(ExportRun, ReadsEachWindowUpToJustBeforeTheNextOne) {
    // Stamped inside the last second of the first window: read by the first window.
    db.samples[1] = {{S + 7199.5, 4.0f}};
    const auto info = request({1}, S, S + 7300);
    WorkerThread worker(info);
    run(worker);
    ASSERT_EQ(db.calls.size(), 2u);
    // One microsecond short of the next start, so a fractional stamp in the last second belongs to
    // exactly one read. The last window has no successor and ends on the requested second itself.
    EXPECT_EQ(db.calls[0].end_us, (S + 7200) * 1000000 - 1);
    EXPECT_EQ(db.calls[1].start_us, (S + 7200) * 1000000);
    EXPECT_EQ(db.calls[1].end_us, (S + 7300) * 1000000);
    const auto lines = file_lines(info);
    ASSERT_EQ(lines.size(), 7302u);
    EXPECT_EQ(lines[7199], "2023-11-15 00:13:18,0.0");
    EXPECT_EQ(lines[7200], "2023-11-15 00:13:19,4.0");
    EXPECT_EQ(lines[7201], "2023-11-15 00:13:20,4.0");
}

TEST_F(ExportRun, RepeatedIdIsReadOnceAndFillsBothColumns) {
    db.samples[7] = {{S + 1.0, 3.0f}};
    db.samples[8] = {{S + 2.0, 5.0f}};
    auto info = request({7, 8, 7}, S, S + 2);
    // Replaces the names made by request(), so that the repeated column carries a repeated
    // heading.
    info.tag_list = {"a", "b", "a"};
    WorkerThread worker(info);
    run(worker);
    ASSERT_EQ(db.calls.size(), 1u);
    // The reads hold distinct ids in order of first appearance, while the file keeps the three
    // requested columns.
    EXPECT_EQ(db.calls[0].ids, (std::vector<int>{7, 8}));
    EXPECT_EQ(file_lines(info),
              (std::vector<std::string>{"TimeStamp,a,b,a", "2023-11-14 22:13:20,0.0,0.0,0.0",
                                        "2023-11-14 22:13:21,3.0,0.0,3.0", "2023-11-14 22:13:22,3.0,5.0,3.0"}));
}

TEST_F(ExportRun, SeventeenIdsGiveTwoReadsPerWindowInColumnOrder) {
    std::vector<int> ids;
    // Descending ids, each with its own number as value, so a column filled from the wrong place
    // in a chunk shows up in the text.
    for (int id = 17; id >= 1; --id) {
        ids.push_back(id);
        db.samples[id] = {{static_cast<double>(S), static_cast<float>(id)}};
    }
    const auto info = request(ids, S, S + 7201);
    WorkerThread worker(info);
    run(worker);
    // Length 7201 gives two windows, and 17 ids give two chunks for each of them.
    ASSERT_EQ(db.calls.size(), 4u);
    for (const auto &call : db.calls)
        EXPECT_TRUE(call.ids.size() == 16 || call.ids.size() == 1);
    const auto lines = file_lines(info);
    const std::string values = ",17.0,16.0,15.0,14.0,13.0,12.0,11.0,10.0,9.0,8.0,7.0,6.0,5.0,4.0,3.0,2.0,1.0";
    EXPECT_EQ(lines[1], "2023-11-14 22:13:20" + values);
    // This line lies in the second window, where no tag has a sample, so it shows that values are
    // carried for both chunks.
    EXPECT_EQ(lines.back(), "2023-11-15 00:13:21" + values);
}

// A comma or a quote makes a heading quoted, with inner quotes doubled; blanks and parentheses do
// not. In the data, tag 2 carries its 100.0 into the second line and tag 3 shows 0.0 until its
// first sample.
TEST_F(ExportRun, FileBytesQuoteOnlyWhereNeeded) {
    db.samples[1] = {{S + 0.0, 0.1f}, {S + 1.0, -2.5f}};
    db.samples[2] = {{S + 0.0, 100.0f}};
    db.samples[3] = {{S + 1.0, 1e-4f}};
    auto info = request({1, 2, 3}, S, S + 1);
    info.tag_list = {"Flow (A)", "a,b", "say \"hi\""};
    WorkerThread worker(info);
    run(worker);
    EXPECT_EQ(read_file(info.file_name), "\xEF\xBB\xBF"
                                         "TimeStamp,Flow (A),\"a,b\",\"say \"\"hi\"\"\"\r\n"
                                         "2023-11-14 22:13:20,0.1,100.0,0.0\r\n"
                                         "2023-11-14 22:13:21,-2.5,100.0,1e-04\r\n");
}

TEST_F(ExportRun, FloatValuesInShortestText) {
    // The digits are the fewest that read back to the same float, with ".0" added to whole
    // numbers. Magnitudes from 1e-4 to below 1e16 are written out, padded with zeros where the
    // digits end; others take an exponent of at least two digits. Infinities are values, not gaps.
    const std::pair<float, const char *> cases[] = {
        {0.1f, "0.1"},
        {12.5f, "12.5"},
        {100.0f, "100.0"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1e-4f, "1e-04"}, // lies just below 1e-4
        {1.5e-4f, "0.00015"},
        {1e-5f, "1e-05"},
        {1234.56789f, "1234.5679"},
        {123456789.0f, "123456790.0"}, // held as 123456792
        {9.999999e15f, "9999999000000000.0"},
        {1e16f, "1e+16"},
        {FLT_MAX, "3.4028235e+38"},
        {-FLT_MAX, "-3.4028235e+38"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
    };
    const qint64 n = static_cast<qint64>(std::size(cases));
    // Case i is the sample of second S + i and so lands on line i + 1, after the header.
    for (qint64 i = 0; i < n; ++i)
        db.samples[1].push_back({static_cast<double>(S + i), cases[i].first});
    const auto info = request({1}, S, S + n - 1);
    WorkerThread worker(info);
    run(worker);
    const auto lines = file_lines(info);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(n + 1));
    for (qint64 i = 0; i < n; ++i) {
        const std::string &line = lines[static_cast<std::size_t>(i + 1)];
        EXPECT_EQ(line.substr(line.find(',') + 1), cases[i].second);
    }
}

// Sampling works on epoch seconds and only the text is local. In Berlin 00:00 and 01:00 UTC both
// read 02:00, and both rows must stay; in Kolkata whole UTC hours read as half past.
TEST_F(ExportRun, LocalTimeFollowsTheZoneRulesOfEachSecond) {
    struct Case {
        const char *tz;
        qint64 start, end;
        int sampling;
        std::vector<std::string> times;
    };
    const Case cases[] = {
        // Berlin leaves summer time at 01:00 UTC: 02:00 and 02:30 occur twice, in epoch order.
        {"Europe/Berlin",
         1729987200, // 2024-10-27 00:00:00 UTC
         1729987200 + 5400,
         1800,
         {"2024-10-27 02:00:00", "2024-10-27 02:30:00", "2024-10-27 02:00:00", "2024-10-27 02:30:00"}},
        // Whole UTC hours in a zone 5 h 30 min ahead.
        {"Asia/Kolkata",
         1704067200, // 2024-01-01 00:00:00 UTC
         1704067200 + 7200,
         3600,
         {"2024-01-01 05:30:00", "2024-01-01 06:30:00", "2024-01-01 07:30:00"}},
    };
    for (const Case &c : cases) {
        // Covers both the run and the fixture's UTC for this pass only; the destructor returns to
        // UTC before the next case.
        ScopedTz zone(c.tz);
        const auto info = request({1}, c.start, c.end, c.sampling);
        WorkerThread worker(info);
        run(worker);
        std::vector<std::string> times;
        const auto lines = file_lines(info);
        for (std::size_t i = 1; i < lines.size(); ++i)
            times.push_back(lines[i].substr(0, lines[i].find(',')));
        EXPECT_EQ(times, c.times) << c.tz;
    }
}

// Pins when a stop takes effect. Within a window it counts between chunks, and the unfinished
// window is not written. During the last chunk, the window is still written, so 66 follows the 0
// that stop() reports. In the last window nothing remains to be skipped and the export counts as
// completed.
TEST_F(ExportRun, StopPoints) {
    struct Case {
        const char *what;
        bool before_start;
        std::size_t stop_in_call; // read index that calls stop; SIZE_MAX = none
        std::vector<int> progress;
        std::size_t reads;
        std::size_t lines; // header included
        ExportEnd end;
        std::optional<qint64> last_second;
    };
    // Three windows of two chunks (17 ids): reads 0,1 | 2,3 | 4,5.
    const Case cases[] = {
        {"before the first window", true, SIZE_MAX, {0}, 0, 1, ExportEnd::stopped, std::nullopt},
        {"in the first chunk of window 2", false, 2, {33, 0}, 3, 1 + 7200, ExportEnd::stopped, S + 7199},
        {"in the last chunk of window 2", false, 3, {33, 0, 66}, 4, 1 + 2 * 7200, ExportEnd::stopped, S + 2 * 7200 - 1},
        {"in the last chunk of window 3",
         false,
         5,
         {33, 66, 0, 100, 100},
         6,
         1 + 3 * 7200 + 1,
         ExportEnd::completed,
         S + 3 * 7200},
    };
    std::vector<int> ids;
    for (int id = 1; id <= 17; ++id)
        ids.push_back(id);
    for (const Case &c : cases) {
        db.calls.clear();
        const auto info = request(ids, S, S + 3 * 7200);
        WorkerThread worker(info);
        // Called on the worker thread inside the read, which makes the moment of the stop exact.
        // It refers to this pass's worker and case, so it is cleared once the run is over.
        db.during = [&](std::size_t call) {
            if (call == c.stop_in_call)
                worker.stop();
        };
        const RunResult r = run(worker, [&](WorkerThread &w) {
            if (c.before_start)
                w.stop();
        });
        db.during = nullptr;
        EXPECT_EQ(r.progress, c.progress) << c.what;
        EXPECT_EQ(db.calls.size(), c.reads) << c.what;
        EXPECT_EQ(file_lines(info).size(), c.lines) << c.what;
        EXPECT_EQ(r.opened, 1) << c.what;
        EXPECT_TRUE(r.failures.empty()) << c.what;
        EXPECT_EQ(worker.export_end(), c.end) << c.what;
        EXPECT_EQ(worker.last_written_second(), c.last_second) << c.what;
        EXPECT_EQ(worker.file_complete(), c.end == ExportEnd::completed) << c.what;
    }
}

TEST_F(ExportRun, FailuresKeepWhatWasWrittenAndAreReported) {
    auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    // Sends the log into the ring so that its text can be checked; the call at the end of the test
    // takes the ring out again.
    set_module_sinks({ring}, spdlog::level::info);

    // A read that fails in the second window: the first window stays in the file.
    {
        auto info = request({1}, S, S + 3 * 7200);
        WorkerThread worker(info);
        db.during = [](std::size_t call) {
            // With one tag there is one read per window, so index 1 is the second window.
            if (call == 1)
                throw histlink::Error("server closed the connection unexpectedly");
        };
        const RunResult r = run(worker);
        db.during = nullptr;
        // 33 for the window that was written, then 0 for the failure.
        EXPECT_EQ(r.progress, (std::vector<int>{33, 0}));
        EXPECT_EQ(r.failures, (std::vector<QString>{QStringLiteral("server closed the connection unexpectedly")}));
        EXPECT_EQ(file_lines(info).size(), 1u + 7200u);
        EXPECT_EQ(worker.export_end(), ExportEnd::failed);
        EXPECT_TRUE(worker.file_created());
        EXPECT_FALSE(worker.file_complete());
        EXPECT_EQ(worker.last_written_second(), std::optional<qint64>(S + 7199));
        const auto logged = ring->last_formatted();
        ASSERT_FALSE(logged.empty());
        EXPECT_NE(logged.back().find("导出错误: server closed the connection unexpectedly"), std::string::npos);
    }
    // A refused login: byte-order mark and header only, no read.
    {
        db.calls.clear();
        auto info = request({1}, S, S + 10);
        WorkerThread worker(info);
        // Replaces the counting opener set by run(), so r.opened says nothing in this block.
        const RunResult r = run(worker, [](WorkerThread &w) {
            w.set_connection_opener(
                []() -> histlink::ConnPtr { throw histlink::Error("password authentication failed"); });
        });
        EXPECT_EQ(r.progress, std::vector<int>{0});
        EXPECT_EQ(r.failures.size(), 1u);
        EXPECT_TRUE(db.calls.empty());
        // The header is written before the connection is tried, so a refused login still leaves a
        // file.
        EXPECT_EQ(read_file(info.file_name), "\xEF\xBB\xBFTimeStamp,t1\r\n");
        EXPECT_TRUE(worker.file_created());
        EXPECT_FALSE(worker.last_written_second());
    }
    // A directory that does not exist: no file and no connection.
    {
        auto info = request({1}, S, S + 10);
        info.file_name = dir_.filePath(QStringLiteral("missing/out.csv"));
        WorkerThread worker(info);
        const RunResult r = run(worker);
        // The file comes first: when it cannot be created, no connection is asked for.
        EXPECT_EQ(r.opened, 0);
        EXPECT_EQ(r.progress, std::vector<int>{0});
        EXPECT_EQ(r.failures.size(), 1u);
        EXPECT_FALSE(QFile::exists(info.file_name));
        EXPECT_FALSE(worker.file_created());
        EXPECT_EQ(worker.export_end(), ExportEnd::failed);
    }
    set_module_sinks({}, spdlog::level::info);
}

TEST_F(ExportRun, FullDiskKeepsWholeLinesAndTellsHowFar) {
    // Header 17 bytes with the byte-order mark, every data line 25 bytes: the
    // disk fills 7 bytes into line 1001 of the second window.
    const auto info = request({1}, S, S + 3 * 7200);
    WorkerThread worker(info);
    // Declared outside the block so that the result outlives the size limit, which is lifted
    // before the file is examined.
    RunResult r;
    {
        // Header: 3 + 12 + 2 = 17 bytes. Data line: 19 for the time, ",0.0" and CRLF make 25. The
        // 8200 whole lines are 7200 of the first window and 1000 of the second.
        ScopedFileSizeLimit limit(17 + 8200 * 25 + 7);
        ASSERT_TRUE(limit.ok());
        r = run(worker);
    }
    EXPECT_EQ(r.progress, (std::vector<int>{33, 0}));
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(worker.export_end(), ExportEnd::failed);
    EXPECT_EQ(worker.last_written_second(), std::optional<qint64>(S + 8199));
    const std::string bytes = read_file(info.file_name);
    // The 7 bytes of the broken line must be gone again, which leaves 205017 of the 205024 bytes
    // allowed.
    EXPECT_EQ(bytes.size(), 17u + 8200u * 25u);
    const auto lines = lines_of(bytes);
    ASSERT_EQ(lines.size(), 1u + 8200u);
    EXPECT_EQ(lines.back(), local_time_text(S + 8199) + ",0.0");
}

TEST(ExportConnection, SettingsCarryTheConnectTimeout) {
    // The configuration is a process-wide optional. Without it there is nothing to connect with,
    // and the call throws.
    TSDBConn::tsdb_cfg.reset();
    EXPECT_THROW(export_connection_settings(), histlink::Error);
    histlink::ConnSettings cfg;
    cfg.dbname = "tsdb_plant";
    cfg.connect_timeout.reset(); // as config.ini leaves it
    TSDBConn::tsdb_cfg = cfg;
    const histlink::ConnSettings s = export_connection_settings();
    // A timeout left unset is filled in with 30 s, while the other settings pass through.
    EXPECT_EQ(s.connect_timeout, std::optional<int>(30));
    EXPECT_EQ(s.dbname, "tsdb_plant");
    TSDBConn::tsdb_cfg.reset();
}
