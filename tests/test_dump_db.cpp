// The export worker against the throw-away PostgreSQL cluster: a whole file,
// a stop while a query waits on a table lock, a refused login, and the state
// the export leaves its session in.
#include "dumpRunner.h"
#include "sharedState.h"
#include "testdb.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

constexpr qint64 S0 = 1700000000; // 2023-11-14 22:13:20 UTC

std::string read_file(const QString &path) {
    std::ifstream in(QFile::encodeName(path).toStdString(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Formats in UTC whatever TZ says and without the worker's own time code, so the expected texts
// are an independent check. They match the file because SetUp makes local time UTC.
std::string utc_text(qint64 t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Collects a worker's signals. The slots run directly on the emitting thread, hence the mutex; the
// tests read the lists without it, once wait() has returned.
struct Recorder {
    std::mutex m;
    std::vector<int> progress;
    std::vector<std::string> failures;

    void attach(WorkerThread &w) {
        QObject::connect(&w, &WorkerThread::progress_updated, [this](int p) {
            std::lock_guard<std::mutex> lock(m);
            progress.push_back(p);
        });
        QObject::connect(&w, &WorkerThread::export_failed, [this](const QString &why) {
            std::lock_guard<std::mutex> lock(m);
            failures.push_back(why.toStdString());
        });
    }
};

class ExportDb : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        ASSERT_TRUE(dir_.isValid());
    }
    // The configuration is process-wide, and this runs even after a fatal assertion, so no test
    // inherits another's settings.
    void TearDown() override { TSDBConn::tsdb_cfg.reset(); }

    export_info request(std::vector<int> ids, std::vector<std::string> names, qint64 start, qint64 end,
                        int sampling = 1) {
        export_info info;
        info.dbid_list = std::move(ids);
        info.tag_list = std::move(names);
        info.start_time_stamp = start;
        info.end_time_stamp = end;
        info.sampling_time = sampling;
        info.file_name = dir_.filePath(QStringLiteral("export.csv"));
        return info;
    }

    // True once some session waits for a lock on public.tsdata.
    static bool waiting_on_tsdata(const histlink::ConnPtr &monitor) {
        // An entry that is not granted is a session still queueing, so the lock's holder is not
        // counted. The relation filter leaves out waits on other tables.
        const auto r = monitor->exec("SELECT count(*) FROM pg_locks WHERE NOT granted "
                                     "AND relation = 'public.tsdata'::regclass");
        return r.text(0, 0) != "0";
    }

    static bool backend_gone(const histlink::ConnPtr &monitor, int pid) {
        // A server process leaves pg_stat_activity a moment after its client disconnects, so this
        // polls, for about 5 s at most (100 times 50 ms).
        for (int i = 0; i < 100; ++i) {
            if (monitor->exec("SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {std::to_string(pid)})
                    .text(0, 0) == "0")
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    QTemporaryDir dir_;
};

} // namespace

TEST_F(ExportDb, FileEqualsTheSamplesFilledSecondBySecond) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    // Tag 7: a fractional stamp, one inside the last second of the first
    // window, a bad-quality sample that must be skipped, and a NULL quality (good).
    // Tag 8: two samples in one second (the later one counts), written in
    // single precision: the shortest text that reads back to the float.
    struct Sample {
        int tag;
        double t; // seconds after S0
        double value;
        const char *quality;
    };
    // The 99.0 has quality 0, so 2.25 must stand until 3.0 arrives at 7260. Both stamps of tag 8
    // fall into second 100, where 1234.56789 replaces 4.0 and is written as 1234.5679.
    const Sample samples[] = {
        {7, 5.25, 1.5, "192"},    {7, 7199.5, 2.25, "255"}, {7, 7250.0, 99.0, "0"},
        {7, 7260.0, 3.0, "NULL"}, {8, 100.1, 4.0, "192"},   {8, 100.9, 1234.56789, "192"},
    };
    std::string sql = "INSERT INTO public.tsdata (time_stamp, tag_id, value, value_quality) VALUES ";
    for (std::size_t i = 0; i < std::size(samples); ++i) {
        const Sample &s = samples[i];
        // The quality goes in without quotes, so "NULL" becomes a real SQL null and the others
        // plain numbers.
        sql += (i ? "," : "") + std::string("(to_timestamp(") + std::to_string(S0) + " + " + number_text(s.t) + "), " +
               std::to_string(s.tag) + ", " + number_text(s.value) + ", " + s.quality + ")";
    }
    db.exec(sql);

    TSDBConn::tsdb_cfg = db.settings(false);
    const qint64 end = S0 + 7300;
    const auto info = request({7, 8, 7}, {"Flow (A)", "Flow (B)", "again"}, S0, end);
    WorkerThread worker(info);
    Recorder rec;
    rec.attach(worker);
    worker.set_db_sleep(false);
    worker.start();
    ASSERT_TRUE(worker.wait(60000));
    EXPECT_TRUE(rec.failures.empty()) << rec.failures.front();
    // 7300 s make two windows, then comes the closing 100.
    EXPECT_EQ(rec.progress, (std::vector<int>{50, 100, 100}));

    // Expected: each second shows the last good sample at or before it, 0.0 before the first.
    std::map<int, std::vector<std::pair<qint64, const char *>>> good = {
        {7, {{S0 + 5, "1.5"}, {S0 + 7199, "2.25"}, {S0 + 7260, "3.0"}}},
        {8, {{S0 + 100, "1234.5679"}}},
    };
    // The lists are in time order, so the last entry that is not later than t wins. Second S0 +
    // 7210 of tag 7 passes 5 and 7199 and gives "2.25".
    auto value_at = [&](int tag, qint64 t) {
        const char *v = "0.0";
        for (const auto &[ts, text] : good[tag])
            if (ts <= t)
                v = text;
        return std::string(v);
    };
    std::string expected = "\xEF\xBB\xBFTimeStamp,Flow (A),Flow (B),again\r\n";
    for (qint64 t = S0; t <= end; ++t)
        expected += utc_text(t) + "," + value_at(7, t) + "," + value_at(8, t) + "," + value_at(7, t) + "\r\n";
    const std::string actual = read_file(info.file_name);
    EXPECT_EQ(actual.size(), expected.size());
    // Compared as a plain truth value: EXPECT_EQ on the strings would print both texts of over
    // 7300 lines on a mismatch.
    EXPECT_TRUE(actual == expected);
}

TEST_F(ExportDb, StopCancelsAQueryWaitingOnALock) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    TSDBConn::tsdb_cfg = db.settings(false);
    auto locker = db.connect(false);
    ASSERT_TRUE(locker);
    // This mode conflicts even with plain reads, so the export's first query has to queue. The
    // lock lasts as long as the transaction, that is until the rollback below.
    locker->exec("LOCK TABLE public.tsdata IN ACCESS EXCLUSIVE MODE");
    // A session of its own with autocommit: it reads catalogs and not the locked table, and each
    // poll sees the current state instead of one kept for a transaction.
    auto monitor = db.connect(true);

    const auto info = request({7}, {"Flow (A)"}, S0, S0 + 3 * 7200);
    WorkerThread worker(info);
    Recorder rec;
    rec.attach(worker);
    int backend = 0;
    // Wraps the real read to note which server process serves the export; the number is used after
    // the worker has ended.
    worker.set_fetch_function([&backend](const histlink::ConnPtr &conn, const std::vector<int> &ids,
                                         const histlink::AwareTime &s, const histlink::AwareTime &e) {
        backend = conn->backend_pid();
        return fetch_tsdata_aligned_arrays(conn, ids, s, e);
    });
    worker.start();
    bool waiting = false;
    // Waits up to 10 s for the query to be queued. A stop sent earlier could be noticed before the
    // read and would not show that a blocked query is cancelled.
    for (int i = 0; i < 200 && !waiting; ++i) {
        waiting = waiting_on_tsdata(monitor);
        if (!waiting)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(waiting);

    worker.stop();
    const bool ended = worker.wait(10000); // the lock is still held
    // Comes before the check, so a query that is still blocked is let go even when the test fails.
    locker->rollback();
    ASSERT_TRUE(ended) << "the stop did not cancel the blocked query";
    worker.wait();

    EXPECT_TRUE(rec.failures.empty());
    // The 0 comes from the stop. The cancelled query must not be reported as a failure, and no
    // window was finished.
    EXPECT_EQ(rec.progress, std::vector<int>{0});
    EXPECT_EQ(read_file(info.file_name), "\xEF\xBB\xBFTimeStamp,Flow (A)\r\n");
    EXPECT_TRUE(backend_gone(monitor, backend));
}

TEST_F(ExportDb, RefusedLoginIsReportedWithoutThePassword) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    histlink::ConnSettings settings = db.settings(false);
    // The server's refusal names the role, so finding this name in the message shows that the
    // server's own reason is passed on.
    settings.user = "no_such_role_for_export";
    settings.password = "pw-must-not-show";
    TSDBConn::tsdb_cfg = settings;

    const auto info = request({7}, {"Flow (A)"}, S0, S0 + 60);
    WorkerThread worker(info);
    Recorder rec;
    rec.attach(worker);
    worker.start();
    ASSERT_TRUE(worker.wait(60000));
    EXPECT_EQ(rec.progress, std::vector<int>{0});
    ASSERT_EQ(rec.failures.size(), 1u);
    EXPECT_NE(rec.failures[0].find("no_such_role_for_export"), std::string::npos) << rec.failures[0];
    EXPECT_EQ(rec.failures[0].find("pw-must-not-show"), std::string::npos);
    EXPECT_EQ(read_file(info.file_name), "\xEF\xBB\xBFTimeStamp,Flow (A)\r\n");
}

TEST_F(ExportDb, SessionIsNeverLeftIdleInTransaction) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    // One sample every 10 s, 731 in all, over a range that needs two windows.
    db.exec("INSERT INTO public.tsdata (time_stamp, tag_id, value, value_quality) "
            "SELECT to_timestamp(" +
            std::to_string(S0) + " + g), 7, g, 192 FROM generate_series(0, 7300, 10) g");
    TSDBConn::tsdb_cfg = db.settings(false); // without autocommit every read opens a transaction
    auto monitor = db.connect(true);

    const auto info = request({7}, {"Flow (A)"}, S0, S0 + 7300);
    WorkerThread worker(info);
    Recorder rec;
    rec.attach(worker);
    worker.set_db_sleep(false);
    int backend = 0;
    std::vector<std::string> states;
    worker.set_fetch_function([&](const histlink::ConnPtr &conn, const std::vector<int> &ids,
                                  const histlink::AwareTime &s, const histlink::AwareTime &e) {
        backend = conn->backend_pid();
        AlignedSeries out = fetch_tsdata_aligned_arrays(conn, ids, s, e);
        // Asked right after the read returns, while the worker still holds the connection. A
        // transaction left open would show as "idle in transaction". The monitor is used on the
        // worker thread here, while the test thread waits.
        states.push_back(
            monitor->exec("SELECT state FROM pg_stat_activity WHERE pid = $1", {std::to_string(backend)}).text(0, 0));
        return out;
    });
    worker.start();
    ASSERT_TRUE(worker.wait(60000));
    EXPECT_TRUE(rec.failures.empty());
    // One state for each of the two windows, since a single tag needs one read per window.
    EXPECT_EQ(states, (std::vector<std::string>{"idle", "idle"}));
    EXPECT_TRUE(backend_gone(monitor, backend));
}
