/*
 * Runs the whole main window against a test database and checks what a user would see: titles,
 * status texts, table cells, message boxes, saved images. Most cases fill the global records
 * table_data_global and graph_data_global directly, then call the window's methods, emit its
 * signals or click its buttons. Those records and TSDBConn::tsdb_cfg are shared by the cases, so
 * init() replaces the records before each one and a case that changes the settings puts them back.
 * The feed answers asynchronously, so a case must wait with the QTRY macros before it compares
 * anything that follows an answer. The helpers at the top record dialogs and write PNG files
 * without the program's own save path.
 */
#include "csvDump.h"
#include "dumpRunner.h"
#include "feedScheduler.h"
#include "modal_runner.h"
#include "peekPanel.h"
#include "shellFrame.h"
#include "shellFrame_snapshot.h"
#include "signalGrid.h"
#include "spanPanel.h"
#include "stallproxy.h"
#include "testdb.h"
#include "trendCanvas.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <png.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>

namespace {

// Message boxes shown while a test runs: (title, text).
struct BoxRecorder {
    // In order of appearance, so a test can check both the count and the latest entry. It is
    // declared before the hook so that it exists for as long as the hook can write to it.
    std::vector<std::pair<QString, QString>> boxes;
    // Answers each dialog at once, so that no test blocks on a modal box. A message box gets Ok;
    // other dialogs are rejected and leave no entry. The lambda captures this, so a recorder has
    // to stay where it was constructed.
    ScopedDialogHook hook{[this](QDialog *d) {
        if (auto *box = qobject_cast<QMessageBox *>(d)) {
            boxes.emplace_back(box->windowTitle(), box->text());
            return int(QMessageBox::Ok);
        }
        return int(QDialog::Rejected);
    }};
};

// Assigns over the existing objects instead of replacing them, so a reference a test took earlier,
// such as rows = table_data_global.tableData, still refers to the live record afterwards.
void reset_records() {
    table_data_global = TableData();
    graph_data_global = GraphData();
}

// One text entry of a PNG written with libpng directly: key, text bytes, and
// PNG_TEXT_COMPRESSION_NONE (tEXt), _zTXt or PNG_ITXT_COMPRESSION_NONE (iTXt).
struct PngText {
    std::string key;
    std::string text;
    // The sign also matters to write_png: the iTXt constants are positive, while those for tEXt
    // and zTXt are -1 and 0.
    int compression;
};

// A 4 x 4 grey PNG carrying `texts`, made the way any other program could.
bool write_png(const QString &path, std::vector<PngText> texts) {
    // Takes texts by value because png_text wants non-const char pointers into the strings.
    // Returns false if the file cannot be opened, libpng reports an error or the final close
    // fails; a partly written file may then remain. On the failure paths the unique_ptr closes the
    // file.
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(path.toLocal8Bit().constData(), "wb"),
                                                          &std::fclose);
    if (!file)
        return false;
    // libpng's error callback must not return to its caller. Throwing here takes errors raised in
    // the try block below to the catch, where no setjmp is needed.
    png_structp png = png_create_write_struct(
        PNG_LIBPNG_VER_STRING, nullptr, [](png_structp, png_const_charp m) { throw std::runtime_error(m); }, nullptr);
    // With no write struct there is no info struct either, so the one null check inside the try
    // covers both allocations.
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    try {
        if (!info)
            throw std::runtime_error("no PNG writer");
        png_init_io(png, file.get());
        png_set_IHDR(png, info, 4, 4, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        // The chunks only borrow the buffers of texts, so the strings must not change before
        // png_set_text has run. The length goes into itxt_length for the iTXt kinds and into
        // text_length for the others.
        std::vector<png_text> chunks(texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            chunks[i] = png_text{};
            chunks[i].compression = texts[i].compression;
            chunks[i].key = texts[i].key.data();
            chunks[i].text = texts[i].text.data();
            (texts[i].compression > 0 ? chunks[i].itxt_length : chunks[i].text_length) = texts[i].text.size();
        }
        png_set_text(png, info, chunks.data(), static_cast<int>(chunks.size()));
        png_write_info(png, info);
        // At 8 bits grey a pixel is one byte, so four bytes make a full row of the 4 pixel wide
        // image. The same row is written four times.
        std::array<png_byte, 4> row{128, 128, 128, 128};
        for (int y = 0; y < 4; ++y)
            png_write_row(png, row.data());
        png_write_end(png, nullptr);
    } catch (const std::exception &e) {
        qWarning("cannot write %s: %s", qPrintable(path), e.what());
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_destroy_write_struct(&png, &info);
    // Buffered data may reach the disk only at the close, so its result counts as part of the
    // write. release() gives up ownership first, otherwise the unique_ptr would close the file a
    // second time.
    return std::fclose(file.release()) == 0;
}

// The table settings of a snapshot as the program writes them: tag 41 in row 0.
std::vector<PngText> snapshot_texts() {
    // Uses the program's own metadata builder, so the entries stay complete and in the current
    // format when that format changes. The time is fixed to make the result repeatable, and each
    // entry starts out as plain tEXt.
    TableData data;
    data.tableData[0].DBID = 41;
    data.tableData[0].TagName = QStringLiteral("FIC141.PV");
    data.tableData[0].Description = QStringLiteral("Feed");
    std::vector<PngText> texts;
    for (const auto &[key, value] : build_snapshot_metadata(data, 1734480000))
        texts.push_back({key, value, PNG_TEXT_COMPRESSION_NONE});
    return texts;
}

// Replaces the whole entry, compression included, and keeps its position. A key that does not
// occur changes nothing, so a misspelt key in a test would leave a valid snapshot behind.
void replace_text(std::vector<PngText> &texts, const PngText &text) {
    for (PngText &t : texts)
        if (t.key == text.key)
            t = text;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, with initTestCase once before
// them, init before each and cleanupTestCase once at the end. The database is created once and
// shared, so rows that one case inserts are still there for the cases after it.
class TestShellFrame : public QObject {
    Q_OBJECT
    std::unique_ptr<TestDb> db;

private Q_SLOTS:
    // The settings and the tag list are static members of TSDBConn, so they must be filled before
    // a case builds its first ShellFrame. The macro comes directly after the construction because
    // the lines below already need a usable database.
    void initTestCase() {
        db = std::make_unique<TestDb>();
        SELVANE_QREQUIRE_DB(*db);
        TSDBConn::tsdb_cfg = db->settings(false);
        TSDBConn::tag_list = histlink::get_all_tags(db->connect());
    }

    // Without this, tags, time spans and curves set by one case would be visible to the next, as
    // the records are global.
    void init() { reset_records(); }

    void titleAndFirstStatus() {
        ShellFrame w;
        const auto &s = *TSDBConn::tsdb_cfg;
        // The feed opens its connection on its pool thread; the texts follow its answer.
        QTRY_COMPARE(w.windowTitle(), QStringLiteral("Selvane %1 (Connected to TSDB with %2:%3/%4)")
                                          .arg(QStringLiteral(SELVANE_TEST_VERSION), QString::fromStdString(s.host))
                                          .arg(s.port)
                                          .arg(QString::fromStdString(s.dbname)));
        // The plain comparisons from here on rely on the wait above: the status text is only
        // settled once the connection has been answered.
        QCOMPARE(w.size(), QSize(1320, 850));
        QCOMPARE(w.tab_widget->count(), 2);
        QCOMPARE(w.tab_widget->tabText(0), QStringLiteral("Viewer"));
        QCOMPARE(w.tab_widget->tabText(1), QStringLiteral("Exportor"));
        QCOMPARE(w.tab_widget->currentIndex(), 0);
        QCOMPARE(w.status_left_label->text(), QStringLiteral("  Connected to TSDB  "));
        QVERIFY(w.status_right_label->text().isEmpty());
        // Right after start-up the feed has read nothing and its timer stands still.
        QVERIFY(!w.viewerTab_widget->disp_data_timer->timer->isActive());
        QCOMPARE(w.viewerTab_widget->disp_data_timer->queries_in_flight(), 0);
    }

    void failedConnectionIsShown() {
        // A copy of the whole settings object. The wrong password is in place only while the
        // window is being built, so the case depends on the window taking its settings during
        // construction.
        auto saved = TSDBConn::tsdb_cfg;
        TSDBConn::tsdb_cfg->password = "wrong";
        ShellFrame w;
        TSDBConn::tsdb_cfg = saved;
        // No event loop has run since the constructor, so the answer cannot have been delivered
        // yet and the interim text must still be showing.
        QCOMPARE(w.status_left_label->text(), QStringLiteral("  Connecting to TSDB...  "));
        QTRY_COMPARE(w.status_left_label->text(), QStringLiteral("  Fail to connect to TSDB!  "));
        QVERIFY2(w.windowTitle().contains(QStringLiteral(" (No connection to TSDB with ")),
                 qPrintable(w.windowTitle()));
    }

    // A server that holds the live read: with the program's own bound, the
    // title and the status bar say there is no connection within 20 s of the
    // last answer, and the connection again once the answer comes.
    void heldLiveReadShowsNoConnectionUntilItsAnswer() {
        const auto direct = TSDBConn::tsdb_cfg;
        StallProxy proxy(direct->host, direct->port);
        QVERIFY(proxy.ok());
        TSDBConn::tsdb_cfg = proxy.routed(*direct);
        // A failing QVERIFY or QCOMPARE returns from the function at once, so the direct settings
        // are restored by a destructor. The window is declared later and therefore destroyed
        // first; the settings come back after that, and the proxy goes last.
        struct Restore {
            std::optional<histlink::ConnSettings> cfg;
            ~Restore() { TSDBConn::tsdb_cfg = cfg; }
        } restore{direct};
        ShellFrame w;
        DispDataTimer *feed = w.viewerTab_widget->disp_data_timer.get();
        QTRY_VERIFY(feed->link_state() == DispDataTimer::LinkState::Connected);
        table_data_global.tableData[0].DBID = 1;
        auto &t = table_data_global.timeInfo;
        // Mode 1 is the live mode. Together with the fresh rate of 1 this asks for a new read of
        // the last 300 seconds every second, so answers come steadily until the proxy holds them.
        t.running_mode = 1;
        t.duration_sec = 300;
        t.fresh_rate = 1;
        QElapsedTimer since_answer;
        int published = 0;
        // Restarting the timer at each answer means that elapsed() gives the time since the last
        // one, however many came before.
        connect(feed, &DispDataTimer::graph_data_ready_signal, this, [&] {
            since_answer.start();
            ++published;
        });
        feed->set_runtime_mode();
        // The second answer proves that the feed refreshes by itself, so the hold below hits a
        // running live mode and not the first read.
        QTRY_VERIFY_WITH_TIMEOUT(published >= 2, 30000);

        proxy.hold_after_login();
        QTRY_VERIFY_WITH_TIMEOUT(w.windowTitle().contains(QStringLiteral(" (No connection to TSDB with ")), 30000);
        // Measured from the last answer, not from the hold. The lower bound catches a feed that
        // gives up on a merely slow server, the upper bound one that leaves the user with a stale
        // picture for too long.
        const qint64 quiet = since_answer.elapsed();
        QVERIFY2(quiet >= 10000, qPrintable(QString::number(quiet)));
        QVERIFY2(quiet < 20000, qPrintable(QString::number(quiet)));
        QCOMPARE(w.status_left_label->text(), QStringLiteral("  Fail to connect to TSDB!  "));

        // Taken while the link is down, so that the check after resume() demands a fresh answer
        // and not just a changed title.
        const int published_at_loss = published;
        proxy.resume();
        QTRY_VERIFY_WITH_TIMEOUT(w.windowTitle().contains(QStringLiteral(" (Connected to TSDB with ")), 30000);
        QTRY_VERIFY(published > published_at_loss);
        QVERIFY(w.status_left_label->text().startsWith(QStringLiteral("  Current Time: ")));
        // The connected slot writes to since_answer and published, which go out of scope before
        // the window does. The feed is cleaned up while they still exist.
        feed->cleanup();
    }

    // Paused, "2h" clicked while the server holds every statement: the title
    // says there is no connection; once the server answers again the 2 h
    // window and the connection come back with no further click. Read while
    // paused, "2h" and then "30min" show no current value.
    void pausedHistoryWindowComesBackByItself() {
        const auto direct = TSDBConn::tsdb_cfg;
        StallProxy proxy(direct->host, direct->port);
        QVERIFY(proxy.ok());
        // Inserts 601 rows for tag 1, one for each second of the last ten minutes and all with the
        // value 7. The live read thus finds a recent value, and the Current cell must show 7.0000.
        db->connect()->exec("INSERT INTO tsdata (time_stamp, tag_id, value, value_quality) "
                            "SELECT now() - make_interval(secs => s), 1, 7, 192 FROM generate_series(0, 600) s");
        histlink::ConnSettings routed = proxy.routed(*direct);
        routed.question_limit = std::chrono::seconds(1); // the held reads give up within seconds
        TSDBConn::tsdb_cfg = routed;
        struct Restore {
            std::optional<histlink::ConnSettings> cfg;
            ~Restore() { TSDBConn::tsdb_cfg = cfg; }
        } restore{direct};
        ShellFrame w(postgres_feed_database(std::chrono::milliseconds(500)));
        DispDataTimer *feed = w.viewerTab_widget->disp_data_timer.get();
        dataSignalGrid *table = w.viewerTab_widget->table_widget;
        QTRY_VERIFY(feed->link_state() == DispDataTimer::LinkState::Connected);
        table_data_global.tableData[0].DBID = 1;
        auto &t = table_data_global.timeInfo;
        t.running_mode = 1;
        t.duration_sec = 1800;
        t.fresh_rate = 1;
        int published = 0;
        connect(feed, &DispDataTimer::graph_data_ready_signal, this, [&] { ++published; });
        feed->set_runtime_mode();
        QTRY_VERIFY_WITH_TIMEOUT(published >= 1, 30000);
        // The pointer is kept across all later refreshes, so the case also relies on the table
        // updating this item in place and not putting a new one in the cell.
        QTableWidgetItem *current = table->item(0, table->col("Current"));
        QVERIFY(current);
        QCOMPARE(current->text(), QStringLiteral("7.0000"));

        SpanPanel *span = w.viewerTab_widget->spanPanel;
        // Finds a period button by its visible label and returns nullptr if there is none. The
        // QVERIFY below checks both labels before anything is clicked through the result.
        auto period_button = [&](const QString &label) -> QPushButton * {
            for (QPushButton *b : span->periodSelector->common_buttons)
                if (b->text() == label)
                    return b;
            return nullptr;
        };
        QVERIFY(period_button(QStringLiteral("2h")) && period_button(QStringLiteral("30min")));
        span->play_button->click(); // pause
        QCOMPARE(t.running_mode, 2);
        // The end of the paused window. The later checks are built on it: a history window chosen
        // while paused must end here, not at the time of the click.
        const qint64 paused_at = t.endtime.value_or(0);
        const int published_at_pause = published;
        proxy.hold_after_login();
        period_button(QStringLiteral("2h"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(w.windowTitle().contains(QStringLiteral(" (No connection to TSDB with ")), 60000);
        // The read and the reconnection after it have given up: nothing waits on the server.
        QTRY_VERIFY_WITH_TIMEOUT(feed->queries_in_flight() == 0, 60000);
        // No answer may have been published while the server was held, so the old curve is still
        // the one on display when the proxy resumes.
        QCOMPARE(published, published_at_pause);
        QVERIFY(w.windowTitle().contains(QStringLiteral(" (No connection to TSDB with ")));

        proxy.resume();
        QTRY_VERIFY_WITH_TIMEOUT(published > published_at_pause, 60000);
        QVERIFY2(w.windowTitle().contains(QStringLiteral(" (Connected to TSDB with ")), qPrintable(w.windowTitle()));
        // 2 h are 7200 s and the window keeps its end, so the times run from paused_at - 7200 to
        // paused_at. For the 30min button further down the start is paused_at - 1800.
        QCOMPARE(graph_data_global.time_array.front(), paused_at - 7200);
        QCOMPARE(graph_data_global.time_array.back(), paused_at);
        // The cell showed 7.0000 before the pause. A history read must replace that with a dash,
        // as its last sample is not a current value.
        QCOMPARE(current->text(), QStringLiteral("-"));

        // The new count makes the next wait end on the answer to the 30min click and not on the
        // earlier 2 h one.
        const int published_at_2h = published;
        period_button(QStringLiteral("30min"))->click();
        QTRY_VERIFY(published > published_at_2h);
        QCOMPARE(graph_data_global.time_array.front(), paused_at - 1800);
        QCOMPARE(current->text(), QStringLiteral("-"));
        feed->cleanup();
    }

    void statusBarTexts() {
        ShellFrame w;
        auto &t = table_data_global.timeInfo;
        t.running_mode = 2;
        // Zero is formatted as a real time, the epoch in local time, and not treated as missing.
        // In history mode the rate reads N/A whatever fresh_rate holds.
        graph_data_global.fresh_time = 0.0;
        w.update_status_bar_right();
        QCOMPARE(w.status_right_label->text(), QStringLiteral("  History Mode, Figure data freshed at ") +
                                                   qlocal_time_text(0) + QStringLiteral(", Fresh rate: N/A  "));
        t.running_mode = 1;
        t.fresh_rate = 5;
        // The fraction is cut off, not rounded: 1734480000.75 must show as 1734480000. The same
        // holds for currenttime below, where 1734480001.9 shows as 1734480001.
        graph_data_global.fresh_time = 1734480000.75;
        w.update_status_bar_right();
        QCOMPARE(w.status_right_label->text(), QStringLiteral("  Running Mode, Figure data freshed at ") +
                                                   qlocal_time_text(1734480000) +
                                                   QStringLiteral(", Fresh rate: 5 sec  "));
        const QString before = w.status_left_label->text();
        // Here zero does mean that no time is known yet, and the left label must keep its previous
        // text.
        t.currenttime = 0.0;
        w.update_status_bar_left();
        QCOMPARE(w.status_left_label->text(), before);
        t.currenttime = 1734480001.9;
        w.update_status_bar_left();
        QCOMPARE(w.status_left_label->text(),
                 QStringLiteral("  Current Time: ") + qlocal_time_text(1734480001) + QStringLiteral("  "));
    }

    void handOverToTheExportTab() {
        ShellFrame w;
        auto &rows = table_data_global.tableData;
        // Rows 0, 1, 2 and 5 hold the ids 1, 0, 2 and 1. Row 2 is hidden and drops out, which
        // leaves {1, 0, 1}: an id of 0 counts as a tag, duplicates stay, the row order is kept and
        // untouched rows add nothing.
        rows[0].DBID = 1;
        rows[1].DBID = 0;
        rows[2].DBID = 2;
        rows[2].Show = false;
        rows[5].DBID = 1;
        QCOMPARE(w.shown_tag_ids(), (std::vector<int>{1, 0, 1}));
        // With no curve loaded the span comes from the time settings: it ends at endtime and
        // starts duration_sec earlier, here 1734479700 to 1734480000.
        table_data_global.timeInfo.endtime = 1734480000;
        table_data_global.timeInfo.duration_sec = 300;
        QCOMPARE(w.shown_span(), std::make_pair(qint64(1734480000 - 300), qint64(1734480000)));
        // Live before the first refresh: the window ends now, never in 1969.
        table_data_global.timeInfo.endtime = -1;
        // Read before the call, so the end that shown_span() takes from the clock can be equal or
        // later but never earlier.
        const qint64 now = static_cast<qint64>(std::time(nullptr));
        QVERIFY(w.shown_span().second >= now);
        // Once a curve is loaded, its first and last times take precedence over the time settings,
        // even though endtime is still -1 here.
        graph_data_global.time_array = {100, 101, 102};
        QCOMPARE(w.shown_span(), std::make_pair(qint64(100), qint64(102)));
        Q_EMIT w.viewerTab_widget->graph_widget->add_to_exportor_signal();
        QCOMPARE(w.tab_widget->currentIndex(), 1);
    }

    void closeRefusedWhileExporting() {
        BoxRecorder boxes;
        // Lives on the heap, so a close only hides the window and its members can still be
        // examined. The delete at the end is what frees it.
        auto *w = new ShellFrame();
        w->show();
        export_info info;
        info.dbid_list = {1};
        info.tag_list = {"FIC101.PV"};
        info.start_time_stamp = 0;
        info.end_time_stamp = 10;
        QTemporaryDir dir;
        info.file_name = dir.filePath(QStringLiteral("x.csv"));
        // Read in the fetch function while this thread sets it, hence atomic. It keeps the export
        // running for exactly as long as the test needs.
        std::atomic<bool> release{false};
        auto worker = std::make_unique<WorkerThread>(info);
        // An empty connection is enough because the fetch function below ignores its connection
        // argument. The export thus runs without the database.
        worker->set_connection_opener([] { return histlink::ConnPtr(); });
        worker->set_fetch_function([&](const histlink::ConnPtr &, const std::vector<int> &ids,
                                       const histlink::AwareTime &s, const histlink::AwareTime &e) {
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            AlignedSeries a;
            // One time for each second with both ends included: the span from 0 to 10 gives 11
            // rows, and the matrix gets as many rows and one column for each tag.
            for (qint64 t = s.floor_seconds(); t <= e.floor_seconds(); ++t)
                a.times.push_back(t);
            a.values = FloatMatrix::filled(a.times.size(), ids.size(), 1.0f);
            return a;
        });
        worker->set_db_sleep(false);
        worker->start();
        // The export tab now owns the running thread. From here on the worker is reached through
        // w, as the local pointer is empty after the move.
        w->exportor_widget->worker_thread = std::move(worker);

        QVERIFY(!w->close());
        QVERIFY(w->isVisible());
        QCOMPARE(boxes.boxes.size(), std::size_t(1));
        QCOMPARE(boxes.boxes[0].first, QStringLiteral("Data Exporting"));
        QCOMPARE(boxes.boxes[0].second,
                 QStringLiteral("Selvane is exporting data, please wait or cancel before close."));
        // A refused close must leave the window fully working, so the feed may not be shut down
        // before the export has been checked.
        QVERIFY(!w->viewerTab_widget->disp_data_timer->closed());

        // The worker waits for this flag, so it must be set before wait(); the other way round the
        // wait would run into its ten seconds.
        release = true;
        QVERIFY(w->exportor_widget->worker_thread->wait(10000));
        QVERIFY(w->close());
        QVERIFY(w->viewerTab_widget->disp_data_timer->closed());
        delete w;
    }

    void snapshotSaveAndLoadThroughTheTab() {
        BoxRecorder boxes;
        ShellFrame w;
        w.show();
        ViewerTabWidget *tab = w.viewerTab_widget;
        auto &rows = table_data_global.tableData;
        // The values differ from a default row, so each one found after loading proves a round
        // trip. The Chinese description also exercises text that does not fit Latin-1.
        rows[0].DBID = 3;
        rows[0].TagName = QStringLiteral("PIC103.PV");
        rows[0].Description = QStringLiteral("反应器压力");
        rows[0].UpperLimit = 250.0;
        rows[0].LineStyle = Qt::DashLine;
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("snap"));
        tab->take_screenshot(path); // no suffix: still a PNG under exactly that name
        QVERIFY(boxes.boxes.empty());
        // The name has no suffix, so the format is given explicitly. The image may be wider than
        // the tab, since a screen with a higher pixel ratio yields more pixels.
        QImage img(path, "PNG");
        QVERIFY(!img.isNull());
        QVERIFY(img.width() >= tab->width());

        // Empties the table so that what is checked below can only have come from the file. The
        // references in rows remain valid.
        reset_records();
        QSignalSpy tags(tab->table_widget, &dataSignalGrid::tagChangedSignal);
        tab->load_screenshot(path);
        QVERIFY(boxes.boxes.empty());
        QCOMPARE(tags.count(), 1);
        QCOMPARE(rows[0].DBID, 3);
        QCOMPARE(rows[0].Description, QStringLiteral("反应器压力"));
        QCOMPARE(rows[0].UpperLimit, 250.0);
        QCOMPARE(rows[0].LineStyle, Qt::DashLine);
        // Settings come back from a snapshot, measured values do not: Current must be NaN until
        // the feed delivers one.
        QVERIFY(std::isnan(rows[0].Current));

        // A PNG without entries: the box, and nothing changes.
        const QString plain = dir.filePath(QStringLiteral("plain.png"));
        QVERIFY(QImage(4, 4, QImage::Format_RGB32).save(plain));
        // A marker value. If the refused file changed or cleared the row, 77 would be gone.
        rows[0].DBID = 77;
        tab->load_screenshot(plain);
        QCOMPARE(boxes.boxes.size(), std::size_t(1));
        QCOMPARE(boxes.boxes[0].first, QStringLiteral("Fail to load file"));
        QCOMPARE(boxes.boxes[0].second, QStringLiteral("Fail to load file: \n e = KeyError: 'DBID'"));
        QCOMPARE(rows[0].DBID, 77);
        QCOMPARE(tags.count(), 1);

        // A "|" in a tag name is refused at save time with a message, and no file appears.
        rows[1].TagName = QStringLiteral("A|B");
        const QString refused = dir.filePath(QStringLiteral("refused.png"));
        tab->take_screenshot(refused);
        QCOMPARE(boxes.boxes.size(), std::size_t(2));
        QCOMPARE(boxes.boxes[1].first, QStringLiteral("Fail to save file"));
        QVERIFY(!QFile::exists(refused));
        // Removes the forbidden name, so the next save can only fail because of its folder.
        rows[1].TagName.clear();

        // A folder without write access: reported, never silent.
        tab->take_screenshot(QStringLiteral("/nonexistent-dir/x.png"));
        QCOMPARE(boxes.boxes.size(), std::size_t(3));
        QCOMPARE(boxes.boxes[2].first, QStringLiteral("Fail to save file"));
    }

    // A snapshot taken right after a drag's last move, before the texts that
    // follow the cursor have had their frame, shows the cursor's own time and
    // values: the graph and the Cursor Value cell as they look once settled.
    void snapshotShowsTheCursorOfTheLastMove() {
        BoxRecorder boxes;
        ShellFrame w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        ViewerTabWidget *tab = w.viewerTab_widget;
        auto &rows = table_data_global.tableData;
        rows[0].DBID = 3;
        rows[0].TagName = QStringLiteral("PIC103.PV");
        GraphData cache;
        // Makes 601 samples, one a second, whose values climb from 0 to 96 and start again. The
        // two cursor positions used below therefore differ in value: sample 100 holds 3, sample
        // 400 holds 12.
        for (int i = 0; i <= 600; ++i)
            cache.time_array.push_back(1700000000 + i);
        cache.data_array = FloatMatrix::filled(601, 1, 0.0f);
        cache.data_array.ndim = 2;
        // Maps the tag id 3 to column 0 of the matrix, which is how row 0 of the table finds its
        // curve.
        cache.address[3] = 0;
        for (int i = 0; i <= 600; ++i)
            cache.data_array.at(static_cast<std::size_t>(i), 0) = float(i % 97);
        graph_data_global = cache;
        // The table is refreshed before the graph is told about the data, so that the row for tag
        // 3 is in place when the cursor value is written.
        tab->table_widget->update_table();
        GraphWidget *g = tab->graph_widget;
        g->on_graph_data_ready();
        QTRY_VERIFY(g->cursor_window->isVisible());

        const double y = g->yAxis->coordToPixel(99); // above the curve
        // Turns a time on the axis into a pixel and sends the event directly, bypassing the event
        // queue. The left button counts as held in both events; Qt reports a move with NoButton as
        // the button that caused it.
        const auto mouse = [&](QEvent::Type type, double t, Qt::MouseButton button) {
            const QPointF at(g->xAxis->coordToPixel(t), y);
            QMouseEvent ev(type, at, g->mapToGlobal(at.toPoint()), button, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(g, &ev);
        };
        mouse(QEvent::MouseButtonPress, 1700000100, Qt::LeftButton);
        // From here to take_screenshot() no event loop may run. If it did, the delayed cursor
        // texts would be drawn and the case would no longer test anything.
        mouse(QEvent::MouseMove, 1700000400, Qt::NoButton);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("drag.png"));
        tab->take_screenshot(path);
        QVERIFY(boxes.boxes.empty());
        const QImage saved = QImage(path, "PNG").convertToFormat(QImage::Format_RGBA8888);
        QVERIFY(!saved.isNull());

        // Gives the window the time it was denied before the snapshot, then flushes the pending
        // pointer update, so that the second picture shows the settled state to compare with.
        QApplication::processEvents();
        g->flush_pointer_update();
        QImage settled = tab->grab().toImage().convertToFormat(QImage::Format_RGBA8888);
        settled.setDevicePixelRatio(1); // as the file holds it
        // File pixels for each widget unit, for example 2 on a screen with a pixel ratio of 2.
        // Widget rectangles must be multiplied by it before they are cut out of either image.
        const double scale = double(saved.width()) / tab->width();
        // Cuts the area r of a widget out of a picture of the whole tab. The corner is first moved
        // from the widget's coordinates to the tab's and then scaled to pixels.
        const auto part = [&](const QImage &image, QWidget *widget, QRect r) {
            r.moveTopLeft(widget->mapTo(tab, r.topLeft()));
            return image.copy(QRect((r.topLeft() * scale), r.size() * scale));
        };
        QCOMPARE(part(saved, g, g->rect()), part(settled, g, g->rect()));
        dataSignalGrid *table = tab->table_widget;
        // visualItemRect() answers in the coordinates of the viewport, so the cell is mapped from
        // the viewport and not from the table, whose headers would shift it.
        const QRect cell = table->visualItemRect(table->item(0, table->col("Cursor")));
        QWidget *view = table->viewport();
        QCOMPARE(part(saved, view, cell), part(settled, view, cell));
    }

    // Files no program of ours writes are refused whole with the box: no row,
    // no cell and no tag changes. Each holds every entry a snapshot needs.
    void hostileSnapshotsAreRefusedWhole() {
        BoxRecorder boxes;
        ShellFrame w;
        ViewerTabWidget *tab = w.viewerTab_widget;
        dataSignalGrid *grid = tab->table_widget;
        auto &rows = table_data_global.tableData;
        rows[0].DBID = 3;
        rows[0].TagName = QStringLiteral("PIC103.PV");
        rows[0].Description = QStringLiteral("Pressure");
        grid->update_table();
        // A full copy to compare with after each file. Since no refused file may change anything,
        // it serves all the cases without being renewed.
        const TableData before = table_data_global;
        QSignalSpy tags(grid, &dataSignalGrid::tagChangedSignal);
        QTemporaryDir dir;

        // 10 << 20 is 10485760, the character count that the expected message names.
        const std::string huge(std::size_t(10) << 20, 'x');
        // Fields are separated by bars, so a value followed by 15 bars fills row 1 of 16 and
        // leaves the rest empty. With a bar in front and 14 behind, as in the TagName case, the
        // value lands in row 2.
        const std::string pad(15, '|');
        // Each case swaps a single entry of an otherwise valid snapshot, so a refusal can only be
        // due to that entry. Between them they use all four ways of storing text. The last one
        // ends with the first two bytes of a three-byte character.
        const struct {
            const char *name;
            PngText entry;
            QString detail;
        } cases[] = {
            {"10 MiB description in zTXt",
             {"Description", huge + pad, PNG_TEXT_COMPRESSION_zTXt},
             QStringLiteral("ValueError: the Description of row 1 has 10485760 characters, more than the 1024 a "
                            "row holds")},
            {"name longer than a row holds",
             {"TagName", "|" + std::string(5000, 'N') + std::string(14, '|'), PNG_TEXT_COMPRESSION_NONE},
             QStringLiteral("ValueError: the TagName of row 2 has 5000 characters, more than the 1024 a row holds")},
            {"invalid UTF-8 in iTXt",
             {"TagName", std::string("FIC\xff\xfe") + "101" + pad, PNG_ITXT_COMPRESSION_NONE},
             QStringLiteral("UnicodeDecodeError: the text entry 'TagName' is not valid UTF-8")},
            {"UTF-8 cut inside a character",
             {"Description", pad + "\xe4\xb8", PNG_ITXT_COMPRESSION_zTXt},
             QStringLiteral("UnicodeDecodeError: the text entry 'Description' is not valid UTF-8")},
        };
        for (const auto &c : cases) {
            // Built anew for each case, so that the damage of one does not carry over to the next.
            auto texts = snapshot_texts();
            replace_text(texts, c.entry);
            const QString path = dir.filePath(QString::fromLatin1(c.name) + QStringLiteral(".png"));
            QVERIFY2(write_png(path, texts), c.name);
            // The recorder keeps the boxes of the earlier cases, so one new box is checked against
            // this count.
            const std::size_t shown = boxes.boxes.size();
            tab->load_screenshot(path);
            QVERIFY2(boxes.boxes.size() == shown + 1, c.name);
            QCOMPARE(boxes.boxes.back().first, QStringLiteral("Fail to load file"));
            QCOMPARE(boxes.boxes.back().second, QStringLiteral("Fail to load file: \n e = ") + c.detail);
            // Compares all rows and not just the damaged one, since a loader that fills rows
            // before it has checked every entry would leave some of them changed.
            for (std::size_t i = 0; i < rows.size(); ++i) {
                QCOMPARE(rows[i].DBID, before.tableData[i].DBID);
                QCOMPARE(rows[i].TagName, before.tableData[i].TagName);
                QCOMPARE(rows[i].Description, before.tableData[i].Description);
                QCOMPARE(rows[i].UpperLimit, before.tableData[i].UpperLimit);
                QCOMPARE(rows[i].Color, before.tableData[i].Color);
            }
            QCOMPARE(grid->item(0, grid->col("TagName"))->text(), QStringLiteral("PIC103.PV"));
            QCOMPARE(tags.count(), 0);
        }

        // What the program can write loads: a name of a few hundred characters
        // (not Latin-1, so iTXt) and limits that are NaN or infinite.
        const QString long_name = QString(300, QChar(0x6D41)) + QStringLiteral(".PV");
        auto texts = snapshot_texts();
        replace_text(texts, {"TagName", long_name.toStdString() + pad, PNG_ITXT_COMPRESSION_NONE});
        // Sixteen fields, one a row. The number parser has to take nan, inf and exponents, so 1e3
        // in row 3 becomes 1000; the entry after it adds -inf and -Infinity as two spellings of
        // the same value.
        replace_text(texts, {"UpperLimit", "nan|inf|1e3|1|1|1|1|1|1|1|1|1|1|1|1|1", PNG_TEXT_COMPRESSION_NONE});
        replace_text(texts, {"LowerLimit", "-inf|-Infinity|0|0|0|0|0|0|0|0|0|0|0|0|0|0", PNG_TEXT_COMPRESSION_zTXt});
        const QString good = dir.filePath(QStringLiteral("good.png"));
        QVERIFY(write_png(good, texts));
        const std::size_t shown = boxes.boxes.size();
        tab->load_screenshot(good);
        // An unchanged count means that no box appeared, even though the earlier refusals are
        // still recorded.
        QCOMPARE(boxes.boxes.size(), shown);
        QCOMPARE(tags.count(), 1);
        QCOMPARE(rows[0].DBID, 41);
        QCOMPARE(rows[0].TagName, long_name);
        QCOMPARE(grid->item(0, grid->col("TagName"))->text(), long_name);
        QVERIFY(std::isnan(rows[0].UpperLimit));
        QCOMPARE(rows[1].UpperLimit, std::numeric_limits<double>::infinity());
        QCOMPARE(rows[2].UpperLimit, 1000.0);
        QCOMPARE(rows[0].LowerLimit, -std::numeric_limits<double>::infinity());
        QCOMPARE(rows[1].LowerLimit, -std::numeric_limits<double>::infinity());
    }

    void dropsLoadOnlyAFirstLocalPng() {
        BoxRecorder boxes;
        ShellFrame w;
        ViewerTabWidget *tab = w.viewerTab_widget;
        QTemporaryDir dir;
        const QString png = dir.filePath(QStringLiteral("UPPER.PNG"));
        // Creates a loadable file with the program itself. The capital suffix makes the case cover
        // a comparison that ignores case.
        tab->take_screenshot(png);
        QSignalSpy tags(tab->table_widget, &dataSignalGrid::tagChangedSignal);

        // Sends the enter event and the drop in the order of a real drag, but returns only whether
        // the enter was accepted. Whether the drop loaded a file shows in the tag signal and the
        // boxes.
        auto drop = [&](const QList<QUrl> &urls) {
            QMimeData mime;
            mime.setUrls(urls);
            QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(tab, &enter);
            const bool accepted = enter.isAccepted();
            QDropEvent ev(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(tab, &ev);
            return accepted;
        };
        QVERIFY(drop({QUrl::fromLocalFile(png)}));
        QCOMPARE(tags.count(), 1);
        // The enter event is accepted because the data has URLs, but only the first one is
        // considered. As that is a .jpg, the valid PNG behind it is not loaded, the count stays at
        // 1 and no box appears.
        QVERIFY(drop({QUrl::fromLocalFile(dir.filePath(QStringLiteral("a.jpg"))), QUrl::fromLocalFile(png)}));
        QCOMPARE(tags.count(), 1);
        QVERIFY(boxes.boxes.empty());

        QMimeData text;
        text.setText(QStringLiteral("no urls"));
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(tab, &enter);
        // Data without URLs is turned away on entering, before a drop can happen.
        QVERIFY(!enter.isAccepted());
    }

    void exceptionsInSlotsReachTheHook() {
        BoxRecorder boxes;
        QObject sender;
        QObject receiver;
        // The connection is direct, so the exception is thrown inside setObjectName() and passes
        // up through the queued call to the event dispatch, where it has to be turned into a box.
        connect(&sender, &QObject::objectNameChanged, &receiver,
                [](const QString &) { throw std::runtime_error("boom"); });
        // Deliver through the event loop, as a real slot would be reached.
        QMetaObject::invokeMethod(
            &sender, [&] { sender.setObjectName(QStringLiteral("x")); }, Qt::QueuedConnection);
        // Nothing has been thrown up to here: the queued call runs only once this macro turns the
        // event loop.
        QTRY_COMPARE(boxes.boxes.size(), std::size_t(1));
        QCOMPARE(boxes.boxes[0].first, QStringLiteral("Unexpected Error"));
        QVERIFY(boxes.boxes[0].second.contains(QStringLiteral("std::runtime_error: boom")));
    }

    // Clears the settings after the last case. The database itself lives until the test object is
    // destroyed.
    void cleanupTestCase() { TSDBConn::tsdb_cfg.reset(); }
};

int main(int argc, char **argv) {
    // QTEST_MAIN would create a plain QApplication, which does not turn an exception from a slot
    // into a message box, as the last case expects. The application is built before the test
    // object and so outlives it.
    SelvaneApplication app(argc, argv);
    TestShellFrame t;
    // Returns the number of failed tests as the exit code, so 0 means that none failed.
    return QTest::qExec(&t, argc, argv);
}
#include "tst_shellFrame.moc"
