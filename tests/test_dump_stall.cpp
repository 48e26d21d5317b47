// Cancelling an export while the server is stalled: the Cancel returns at
// once, the export ends within a second with the whole lines it wrote, and
// the GUI thread keeps running its events throughout.
#include "dumpRunner.h"
#include "event_loop_watch.h"
#include "gap_watch.h"
#include "sharedState.h"
#include "stallproxy.h"
#include "testdb.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace {

QCoreApplication &app() {
    static int argc = 1;
    static char name[] = "test_dump_stall";
    static char *argv[] = {name, nullptr};
    static QCoreApplication a(argc, argv);
    return a;
}

// Runs this thread's events until a client waits on the paused proxy, for at most 30 s.
bool run_until_held(StallProxy &proxy) {
    QElapsedTimer clock;
    clock.start();
    while (!proxy.holds_a_client() && clock.elapsed() < 30000)
        QTest::qWait(20);
    return proxy.holds_a_client();
}

// Runs this thread's event loop until `loop` quits and returns the longest
// time between two ticks of a 50 ms timer meanwhile.
qint64 longest_event_gap_until(QEventLoop &loop) {
    QElapsedTimer clock;
    qint64 longest = 0;
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticks, &QTimer::timeout, [&] { longest = std::max(longest, clock.restart()); });
    clock.start();
    ticks.start(50);
    loop.exec();
    return std::max(longest, clock.elapsed());
}

// Five days: sixty windows with a pause after each read, so the export is
// still reading when the server stalls.
export_info five_days_of_tag_7(const QTemporaryDir &dir) {
    export_info info;
    info.dbid_list = {7};
    info.tag_list = {"Flow"};
    info.start_time_stamp = 1700000000;
    info.end_time_stamp = info.start_time_stamp + 5 * 86400;
    info.file_name = dir.filePath(QStringLiteral("export.csv"));
    return info;
}

// An export of five days of tag 7 from the fixture database, read through a
// proxy that the test can stall.
class ExportStall : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        if (!db.ok())
            return;
        ASSERT_TRUE(dir.isValid());
        proxy = std::make_unique<StallProxy>(db.settings().host, db.settings().port);
        ASSERT_TRUE(proxy->ok());
        settings = proxy->routed(db.settings(false));
    }

    // Starts the export and runs events until it has written a window.
    void start_and_wait_for_progress(WorkerThread &worker) {
        QObject::connect(&worker, &WorkerThread::progress_updated, [this](int p) { last_progress = p; });
        QObject::connect(&worker, &WorkerThread::export_failed, [this](const QString &why) { failure = why; });
        worker.start();
        QElapsedTimer started;
        started.start();
        while (last_progress < 1 && started.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ASSERT_GE(last_progress, 1) << "the export never got going";
    }

    TestDb db;
    QTemporaryDir dir;
    histlink::ConnSettings settings;
    std::unique_ptr<StallProxy> proxy;
    std::atomic<int> last_progress{-1};
    std::optional<QString> failure;
};

TEST_F(ExportStall, CancelEndsTheExportAtOnceWhileTheServerIsStalled) {
    SELVANE_REQUIRE_DB(db);
    WorkerThread worker(five_days_of_tag_7(dir));
    worker.set_connection_opener([settings = settings, &worker] {
        histlink::ConnSettings s = settings;
        s.interrupter = worker.interrupter();
        histlink::ConnPtr c = histlink::get_conn(s);
        if (!c)
            throw histlink::Error("cannot connect through the proxy");
        return c;
    });
    start_and_wait_for_progress(worker);
    if (HasFatalFailure())
        return;

    proxy->pause();
    // Ends the stall after 8 s whatever happens, so that a Cancel that waits
    // for the server fails the test instead of hanging it.
    std::promise<void> stall_over;
    std::thread safety([proxy = proxy.get(), over = stall_over.get_future()] {
        over.wait_for(std::chrono::seconds(8));
        proxy->resume();
    });
    struct JoinSafety {
        std::promise<void> &over;
        std::thread &t;
        ~JoinSafety() {
            over.set_value();
            t.join();
        }
    } join_safety{stall_over, safety};
    // The worker now waits for the silent server.
    EXPECT_TRUE(run_until_held(*proxy));
    ASSERT_TRUE(worker.isRunning());
    EventLoopWatch waits;
    QElapsedTimer cancel;
    cancel.start();
    worker.stop(); // what the export tab's Cancel calls, on this thread
    const qint64 cancel_ms = cancel.elapsed();
    QEventLoop loop;
    QObject::connect(&worker, &QThread::finished, &loop, &QEventLoop::quit);
    // Well before the safety above ends the stall.
    QTimer::singleShot(6000, &loop, &QEventLoop::quit);
    const qint64 gap = worker.isRunning() ? longest_event_gap_until(loop) : 0;
    EXPECT_EQ(waits.waits(), 0u) << waits.text();
    EXPECT_LT(cancel_ms, kGrossFreezeMs) << "Cancel froze the GUI thread";
    EXPECT_LT(gap, kGrossFreezeMs) << "the GUI thread froze during the stall";
    EXPECT_FALSE(worker.isRunning()) << "the export still waits for the stalled server";
    QCoreApplication::processEvents();
    EXPECT_FALSE(failure) << "a cancelled export is a stop, not a failure: "
                          << failure.value_or(QString()).toStdString();
    EXPECT_EQ(worker.export_end(), ExportEnd::stopped);
    EXPECT_EQ(last_progress, 0); // the stop reports 0

    // Whole lines only: the header and one line per second up to the last one noted.
    QFile file(worker.file_name);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    ASSERT_TRUE(bytes.endsWith("\r\n"));
    const QList<QByteArray> lines = bytes.left(bytes.size() - 2).split('\n');
    ASSERT_TRUE(worker.last_written_second());
    const qint64 seconds = *worker.last_written_second() - 1700000000 + 1;
    EXPECT_GE(seconds, 7200); // at least the window seen before the stall
    EXPECT_EQ(lines.size(), 1 + seconds);
    EXPECT_TRUE(lines.back().startsWith(local_time_text(*worker.last_written_second()).c_str()))
        << lines.back().toStdString();
    for (const QByteArray &line : lines)
        ASSERT_EQ(line.count(','), 1) << line.toStdString();
}

// Cancel while the export's connection attempt waits for a stalled server
// (the program's own opener, whose connect timeout is 30 s): the export ends
// at once as stopped, its file holding the header line.
TEST_F(ExportStall, CancelEndsAConnectionAttemptAtOnce) {
    SELVANE_REQUIRE_DB(db);
    TSDBConn::tsdb_cfg = settings;
    WorkerThread worker(five_days_of_tag_7(dir));
    QObject::connect(&worker, &WorkerThread::export_failed, [this](const QString &why) { failure = why; });
    proxy->pause();
    worker.start();
    EXPECT_TRUE(run_until_held(*proxy)); // the connection attempt waits on the pause
    ASSERT_TRUE(worker.isRunning());
    worker.stop();
    const bool ended = worker.wait(10000); // of the 30 s connect timeout
    proxy->resume();
    worker.wait(40000);
    TSDBConn::tsdb_cfg.reset();
    QCoreApplication::processEvents();
    EXPECT_TRUE(ended) << "the connection attempt outlived the Cancel";
    EXPECT_FALSE(failure) << failure.value_or(QString()).toStdString();
    EXPECT_EQ(worker.export_end(), ExportEnd::stopped);
    EXPECT_TRUE(worker.file_created());
    EXPECT_FALSE(worker.last_written_second());
}

// Nobody cancels and the server never answers again: the export's read gives
// up after the reply timeout of the program's settings and the export fails,
// instead of holding the export tab (and the window's close) for good.
TEST_F(ExportStall, AReadOnAStalledServerEndsTheExportWithAnError) {
    SELVANE_REQUIRE_DB(db);
    settings.reply_timeout = std::chrono::seconds(2);
    TSDBConn::tsdb_cfg = settings;
    WorkerThread worker(five_days_of_tag_7(dir)); // the program's own connection opener
    start_and_wait_for_progress(worker);
    if (HasFatalFailure())
        return;

    QElapsedTimer clock;
    proxy->pause();
    clock.start();
    while (worker.isRunning() && clock.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::processEvents();
    const bool ended = !worker.isRunning();
    proxy->resume();
    worker.wait(30000);
    TSDBConn::tsdb_cfg.reset();
    EXPECT_TRUE(ended) << "the export still waits for the stalled server";
    ASSERT_TRUE(failure) << "the export did not report a failure";
    EXPECT_TRUE(failure->contains(QStringLiteral("no answer from the server"))) << failure->toStdString();
}

} // namespace
