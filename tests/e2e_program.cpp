// The program end to end on a real X server (run under xvfb-run) against the
// throw-away cluster holding demo data with its live writer: start-up through
// the connection dialog, tags put in the table through the selection dialog,
// live curves that move, a history window, a snapshot saved and loaded, an
// export of the shown tags, exports onto a full disk, and the dark theme as it
// is seen.
#include "csvDump.h"
#include "dumpRunner.h"
#include "event_loop_watch.h"
#include "feedScheduler.h"
#include "file_limit.h"
#include "journal_setup.h"
#include "linkSetup.h"
#include "modal_runner.h"
#include "pixels.h"
#include "shellFrame.h"
#include "signalGrid.h"
#include "signalPicker.h"
#include "spanPanel.h"
#include "testdb.h"
#include "trendCanvas.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

// The same name goes to the demo script through SELVANE_DEMO_DB, to psql, into config.ini and into
// the query that cancels the writer, so all four work on one database.
const char *const kDemoDb = "tsdb_e2e_demo";

// The environment variable wins. Without it the folder is resolved against the current directory
// at the time of each call, which is workdir once initTestCase has switched there. mkpath also
// succeeds when the folder exists already.
QString artifact_dir() {
    QString dir = qEnvironmentVariable("SELVANE_ARTIFACT_DIR");
    if (dir.isEmpty())
        dir = QDir::current().filePath(QStringLiteral("artifacts"));
    QDir().mkpath(dir);
    return dir;
}

// Blocks until the program ends and forwards its output to the test's own. A program that cannot
// start, overruns the timeout, crashes or exits with a nonzero code gives false. exitStatus is
// asked first because exitCode means something only after a normal exit.
bool run(const QString &program, const QStringList &args, int timeout_ms = 240000) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(program, args);
    return p.waitForFinished(timeout_ms) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Mean lightness (0..255) of `area`.
double mean_lightness(const QImage &image, const QRect &area) {
    // Clipped first, since QImage::pixel is valid only inside the image. QRect's right() and
    // bottom() are the last column and row within it, hence the <= below: left 10 and width 3
    // visit columns 10, 11 and 12, which agrees with the divisor width * height.
    const QRect r = area.intersected(image.rect());
    // -1 lies outside the scale, so no pixels at all differs from black (0), and the division
    // below never sees a zero area.
    if (r.isEmpty())
        return -1;
    double sum = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            sum += QColor(image.pixel(x, y)).lightness();
    return sum / (r.width() * r.height());
}

// Reads in binary, so the CR LF line ends and the byte count are those on the disk. A file that
// cannot be opened reads as an empty string.
std::string read_file(const QString &path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and here each builds on what the
// earlier ones left: the window, the four chosen tags, the paused feed, then the history window
// whose samples the exports write. Moving a slot or running one alone breaks those preconditions.
// State passes between them through these members and through table_data_global and
// graph_data_global.
class TestEndToEnd : public QObject {
    Q_OBJECT
    QTemporaryDir workdir;
    // Stays empty when initTestCase stops before the switch to workdir, and cleanupTestCase then
    // leaves the directory alone.
    QString old_dir;
    QProcess writer;
    // Null until the connection dialog has succeeded, so cleanupTestCase tests it before closing.
    std::unique_ptr<ShellFrame> window;
    std::unique_ptr<EventLoopWatch> gui_waits; // from the connection dialog on
    // Titles of the message boxes answered so far, with their texts at the same positions in
    // box_texts. The hook closes error boxes without a trace on the screen, so these lists are how
    // a test notices one. They grow across tests until a test clears them.
    QStringList boxes;
    QStringList box_texts;
    QString save_as = QStringLiteral("export.csv"); // the name the file dialogs are given

    // Answers every modal dialog the way a user would in this test.
    int answer(QDialog *d) {
        if (auto *box = qobject_cast<QMessageBox *>(d)) {
            boxes << box->windowTitle();
            box_texts << box->text();
            // A box that offers Yes is taken as a question and agreed to, so the action under test
            // goes ahead; every other box is acknowledged with Ok.
            if (box->standardButtons() & QMessageBox::Yes)
                return QMessageBox::Yes;
            return QMessageBox::Ok;
        }
        if (auto *connect_dialog = qobject_cast<TsdbConnectDialog *>(d)) {
            connect_dialog->accept(); // runs the dialog's own checks and test connection
            // The test connection runs off the GUI thread; OK is enabled again once it answered.
            for (int i = 0; i < 600 && !connect_dialog->ok_button->isEnabled(); ++i)
                QTest::qWait(50);
            // Read only after the loop above, which allows 600 waits of 50 ms, about 30 s. qWait
            // keeps the event loop running, without which the answer from the other thread could
            // not be delivered here.
            return connect_dialog->result();
        }
        if (auto *selection = qobject_cast<SelectionDialog *>(d)) {
            // Takes the first four tags in list order whose id is at least 184. The test that
            // opens this dialog relies on both numbers: it expects four curves and such an id in
            // rows 0 and 3.
            QStringList names;
            for (const auto &tag : TSDBConn::tag_list)
                if (names.size() < 4 && tag.tag_id >= 184)
                    names << QString::fromStdString(tag.tag_name);
            selection->populate_selected_signals(names);
            selection->on_ok_button_clicked();
            return selection->result();
        }
        if (auto *files = qobject_cast<QFileDialog *>(d)) {
            // The absolute path keeps every file in the temporary folder, and a test redirects its
            // export by changing save_as beforehand.
            files->selectFile(workdir.filePath(save_as));
            return QDialog::Accepted;
        }
        // A dialog of another kind counts as cancelled, so it cannot hold up an unattended run.
        return QDialog::Rejected;
    }

    // The window as it is seen, also kept in the artifacts folder.
    QImage screenshot(const char *name) {
        QCoreApplication::sendPostedEvents(); // layouts and updates still pending
        QCoreApplication::processEvents();
        const QImage image = window->grab().toImage();
        const QString path = artifact_dir() + QLatin1Char('/') + QLatin1String(name);
        // A failed save only warns, because the checks work on the returned image and not on the
        // file.
        if (!image.save(path))
            qWarning("cannot save %s", qPrintable(path));
        return image;
    }

    // The widget's rectangle in window coordinates, which are also the pixel coordinates of
    // screenshot()'s image at a device pixel ratio of 1.
    QRect area_of(const QWidget *w) const { return QRect(w->mapTo(window.get(), QPoint(0, 0)), w->size()); }

    // Waits for the next publication of the feed whose newest time is later than `after`.
    qint64 wait_for_newer_data(qint64 after, int timeout_ms = 20000) {
        // The signal only cuts the 500 ms wait short. The data is examined after every wait,
        // signalled or not, so a publication that came before the spy existed still counts.
        QSignalSpy spy(window->viewerTab_widget->disp_data_timer.get(), &DispDataTimer::graph_data_ready_signal);
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeout_ms) {
            spy.wait(500);
            if (!graph_data_global.time_array.empty() && graph_data_global.time_array.back() > after)
                return graph_data_global.time_array.back();
        }
        // -1 fails the callers' checks, first > 0 as well as later > first, so a timeout needs no
        // separate test.
        return -1;
    }

private Q_SLOTS:
    void initTestCase() {
        histlink::ConnSettings s;
        if (!test_db_settings(s)) {
            // Where a cluster is required its absence is a failure, elsewhere a skip. Either one
            // in initTestCase keeps all the test slots from running.
            if (test_db_required())
                QFAIL("no PostgreSQL test cluster");
            QSKIP("no PostgreSQL test cluster");
        }
        const QString root = qEnvironmentVariable("SELVANE_SOURCE_DIR");
        // Set before the script starts, because a child process inherits the environment as it
        // stands at its start.
        qputenv("SELVANE_DEMO_DB", kDemoDb);
        QVERIFY(run(QStringLiteral("bash"), {root + QStringLiteral("/scripts/demo-db.sh"), QStringLiteral("3600")}));
        // This client stays in its CALL while the tests run, so only its start is awaited. Just
        // the database is named here; host, port and user come from psql's environment or
        // defaults.
        writer.start(QStringLiteral("psql"),
                     {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-d"), QString::fromLatin1(kDemoDb),
                      QStringLiteral("-c"), QStringLiteral("CALL public.demo_live_writer()")});
        QVERIFY(writer.waitForStarted());

        QFile ini(workdir.filePath(QStringLiteral("config.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        // The last three strings go in through a single arg() call, which replaces them in one
        // pass, so a password that contains something like %5 is not taken for a placeholder.
        ini.write(
            QStringLiteral("[TSDBConnection]\nhost = %1\nport = %2\nuser = %3\npassword = %4\ndbname = %5\n"
                           "autocommit = false\n\n[SelvaneLogging]\nlog_dir = log\nprefix = e2e\nconsole = false\n")
                .arg(QString::fromStdString(s.host))
                .arg(s.port)
                .arg(QString::fromStdString(s.user), QString::fromStdString(s.password), QString::fromLatin1(kDemoDb))
                .toUtf8());
        // Closing flushes the text, which has to be on the disk before the logging setup reads it.
        ini.close();
        old_dir = QDir::currentPath();
        // Comes before the logging setup, which is given the relative name config.ini and so finds
        // the file just written.
        QVERIFY(QDir::setCurrent(workdir.path()));
        setup_logging_from_ini("config.ini");
    }

    void startsThroughTheConnectionDialog() {
        gui_waits = std::make_unique<EventLoopWatch>();
        ScopedDialogHook hook([this](QDialog *d) { return answer(d); });
        QVERIFY(init_tsdb_connection_via_dialog());
        // answer() draws its four names from this list in the next test, so an empty one would
        // leave nothing to select.
        QVERIFY(!TSDBConn::tag_list.empty());
        window = std::make_unique<ShellFrame>();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QTRY_COMPARE(window->status_left_label->text(), QStringLiteral("  Connected to TSDB  "));
        // The hook would have answered an error box silently, so its absence has to be checked.
        QVERIFY(boxes.isEmpty());
    }

    void tagsThroughTheSelectionDialogGiveLiveCurvesThatMove() {
        ScopedDialogHook hook([this](QDialog *d) { return answer(d); });
        dataSignalGrid *table = window->viewerTab_widget->table_widget;
        // Stands in for the user's choice in the context menu: it finds the entry by its text,
        // triggers it, which brings up the selection dialog for the other hook, and returns the
        // action. An entry that is not found gives null, as a dismissed menu does.
        ScopedMenuHook menu([](QMenu *m, const QPoint &, QAction *) -> QAction * {
            for (QAction *a : m->actions())
                if (a->text() == QStringLiteral("Add/Edit table")) {
                    a->trigger();
                    return a;
                }
            return nullptr;
        });
        table->show_context_menu(0, 1);
        // Rows 0 and 3 are the first and last of the four picks. They are checked without a wait,
        // so the menu and the dialog must both be finished when show_context_menu returns.
        QVERIFY(table_data_global.tableData[0].DBID >= 184);
        QVERIFY(table_data_global.tableData[3].DBID >= 184);

        const qint64 first = wait_for_newer_data(0);
        QVERIFY(first > 0);
        QVERIFY(graph_data_global.address.size() == 4);
        // The second wait starts from the first newest time, so the same data published again does
        // not pass; the writer must have added later samples.
        const qint64 later = wait_for_newer_data(first);
        QVERIFY2(later > first, "the live curves did not move");
        QVERIFY(std::isfinite(table_data_global.tableData[0].Current));
        QVERIFY(window->status_left_label->text().startsWith(QStringLiteral("  Current Time: ")));
        QVERIFY(window->status_right_label->text().startsWith(QStringLiteral("  Running Mode")));
        screenshot("main_window_light.png");
    }

    // The pause button keeps the values last read: no read follows it.
    void pausingKeepsTheLastLiveValues() {
        SpanPanel *bar = window->viewerTab_widget->spanPanel;
        // The click is meant as a pause, so the feed has to be playing before it.
        QVERIFY(bar->is_playing);
        QTest::mouseClick(bar->play_button, Qt::LeftButton);
        QCOMPARE(table_data_global.timeInfo.running_mode, 2);
        // A read under way at the pause may still arrive; once it has, no
        // other is under way, and none is due: the refresh timer is stopped.
        DispDataTimer &feed = *window->viewerTab_widget->disp_data_timer;
        QTRY_COMPARE_WITH_TIMEOUT(feed.queries_in_flight(), 0, 30000);
        QVERIFY(!feed.timer->isActive());
        // Delivers results still queued for the GUI thread, so that the values copied next are the
        // final ones.
        QCoreApplication::sendPostedEvents();
        std::vector<double> kept;
        for (const auto &row : table_data_global.tableData)
            kept.push_back(row.Current);
        QVERIFY(std::isfinite(kept[0]));
        const qint64 newest = graph_data_global.time_array.back();
        // Gives a leftover event the chance to change something before the comparison.
        QCoreApplication::processEvents();
        QVERIFY(!feed.timer->isActive());
        QCOMPARE(feed.queries_in_flight(), 0);
        QCOMPARE(graph_data_global.time_array.back(), newest);
        // NaN never equals itself, so a row that held NaN and still does needs the second
        // condition.
        for (std::size_t i = 0; i < kept.size(); ++i)
            QVERIFY(table_data_global.tableData[i].Current == kept[i] ||
                    (std::isnan(kept[i]) && std::isnan(table_data_global.tableData[i].Current)));
    }

    void aHistoryWindowShowsHistory() {
        // The range from now - 1800 to now - 900 spans 900 s; the CSV export later counts on its
        // 901 samples, one per second with both ends included.
        const qint64 now = static_cast<qint64>(std::time(nullptr));
        // Created before the emit, because a window cut from the cache is published within the
        // emit itself, and a later spy would miss it.
        QSignalSpy spy(window->viewerTab_widget->disp_data_timer.get(), &DispDataTimer::graph_data_ready_signal);
        Q_EMIT window->viewerTab_widget->spanPanel->periodSelector->custom_range_signal(now - 1800, now - 900);
        // A window inside the cache is cut from it at once; otherwise it is read.
        QVERIFY(spy.count() > 0 || spy.wait(20000));
        QCOMPARE(table_data_global.timeInfo.running_mode, 2);
        QCOMPARE(graph_data_global.time_array.front(), now - 1800);
        QCOMPARE(graph_data_global.time_array.back(), now - 900);
        QVERIFY(window->status_right_label->text().startsWith(QStringLiteral("  History Mode")));
        QVERIFY(std::isnan(table_data_global.tableData[0].Current));
    }

    void aSnapshotRestoresTheTable() {
        ScopedDialogHook hook([this](QDialog *d) { return answer(d); });
        ViewerTabWidget *tab = window->viewerTab_widget;
        // A copy, not a reference: the rows are wiped in place below, and only loading the
        // snapshot can then make them equal again.
        const auto saved = table_data_global.tableData;
        const QString path = workdir.filePath(QStringLiteral("snapshot.png"));
        tab->take_screenshot(path);
        QVERIFY(QFile::exists(path));
        for (auto &row : table_data_global.tableData) {
            row.DBID = -1;
            row.TagName.clear();
        }
        tab->load_screenshot(path);
        for (std::size_t i = 0; i < saved.size(); ++i) {
            QCOMPARE(table_data_global.tableData[i].DBID, saved[i].DBID);
            QCOMPARE(table_data_global.tableData[i].TagName, saved[i].TagName);
        }
        QVERIFY(boxes.isEmpty());
    }

    void anExportOfTheShownTagsWritesACsv() {
        ScopedDialogHook hook([this](QDialog *d) { return answer(d); });
        Q_EMIT window->viewerTab_widget->graph_widget->add_to_exportor_signal();
        QCOMPARE(window->tab_widget->currentIndex(), 1);
        CsvDumpWidget *exportor = window->exportor_widget;
        exportor->export_data();
        QVERIFY(exportor->worker_thread);
        // Blocks the GUI thread until the worker ends, so its finished signal cannot be handled
        // meanwhile. The polling check that follows runs the event loop, and the box appears
        // there.
        QVERIFY(exportor->worker_thread->wait(60000));
        QTRY_VERIFY_WITH_TIMEOUT(boxes.contains(QStringLiteral("Export Complete")),
                                 30000); // the finished signal reached the tab
        QFile csv(workdir.filePath(QStringLiteral("export.csv")));
        QVERIFY(csv.open(QIODevice::ReadOnly));
        const QByteArray head = csv.readLine();
        // The file opens with the three bytes of the UTF-8 byte order mark, ahead of the first
        // column name.
        QVERIFY(head.startsWith("\xEF\xBB\xBFTimeStamp,"));
        QVERIFY(head.contains(table_data_global.tableData[0].TagName.toUtf8()));
        int lines = 1;
        // readLine keeps the line end, so even a blank line is not empty, and an empty result
        // means the end of the file.
        while (!csv.readLine().isEmpty())
            ++lines;
        QCOMPARE(lines, 1 + 901);
        QVERIFY(boxes.contains(QStringLiteral("Export Complete")));
        // Back to the viewer tab, which the later tests draw and grab.
        window->tab_widget->setCurrentIndex(0);
    }

    // A disk that is full from the start: the background export leaves no
    // file where there was none, and leaves an existing one empty, and its box
    // says which.
    void anExportOntoAFullDiskSaysWhatIsOnTheDisk() {
        ScopedDialogHook hook([this](QDialog *d) { return answer(d); });
        CsvDumpWidget *exportor = window->exportor_widget;
        for (const bool existed : {false, true}) {
            save_as = existed ? QStringLiteral("full_existing.csv") : QStringLiteral("full_new.csv");
            const QString path = workdir.filePath(save_as);
            // The file is closed by its destructor at the end of this block, so its content is
            // written before the size limit applies.
            if (existed) {
                QFile old(path);
                QVERIFY(old.open(QIODevice::WriteOnly));
                old.write("earlier content\r\n");
            }
            box_texts.clear();
            {
                // The limit must outlast the worker, hence the wait inside this block; lifted
                // sooner, it would let the thread write after all. It ends before the result is
                // handled on the GUI thread.
                ScopedFileSizeLimit full(0);
                QVERIFY(full.ok());
                exportor->export_data();
                QVERIFY(exportor->worker_thread);
                QVERIFY(exportor->worker_thread->wait(60000));
            }
            QTRY_VERIFY_WITH_TIMEOUT(exportor->export_button->isEnabled(), 5000);
            QVERIFY(!box_texts.isEmpty());
            const QString text = box_texts.last();
            if (existed) {
                QVERIFY2(text.endsWith(QStringLiteral("\nThe file ") + path + QStringLiteral(" is left empty.")),
                         qPrintable(text));
                QCOMPARE(QFileInfo(path).size(), qint64(0));
            } else {
                QVERIFY2(text.endsWith(QStringLiteral("\nNo file was written.")), qPrintable(text));
                QVERIFY(!QFile::exists(path));
            }
        }
        save_as = QStringLiteral("export.csv");
        window->tab_widget->setCurrentIndex(0);
    }

    // The screen export cut short by a full disk: whole lines, and the box
    // says the file is incomplete and the time of its last line.
    void aScreenExportOntoAFullDiskSaysHowFarTheFileGoes() {
        ScopedDialogHook hook([this](QDialog *d) { return answer(d); });
        save_as = QStringLiteral("screen_full.csv");
        const QString path = workdir.filePath(save_as);
        // Copied before the export, so the last line of the file can be matched to its sample time
        // afterwards.
        const std::vector<qint64> times = graph_data_global.time_array.vec();
        QVERIFY(times.size() > 100);
        box_texts.clear();
        boxes.clear();
        {
            ScopedFileSizeLimit full(2000); // a few dozen lines of several hundred
            QVERIFY(full.ok());
            window->viewerTab_widget->graph_widget->export_data();
        }
        save_as = QStringLiteral("export.csv");
        QCOMPARE(boxes, QStringList{QStringLiteral("Export Error")});
        const std::string bytes = read_file(path);
        // More than 100 bytes also keeps the offsets size() - 2 and size() - 3 below from wrapping
        // around.
        QVERIFY(bytes.size() > 100 && bytes.size() <= 2000);
        QVERIFY(bytes.compare(bytes.size() - 2, 2, "\r\n") == 0);
        const std::size_t lines = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
        // One line is the header, so lines - 1 samples were written: at least one, but fewer than
        // all, which shows that the export was cut short.
        QVERIFY(lines >= 2 && lines - 1 < times.size());
        // Searches back from the character before the final CR LF, to the end of the line before.
        // In "h\r\na\r\n", 6 bytes, the search starts at 3, finds the line feed at 2, and the last
        // line begins at 3.
        const std::size_t last_line = bytes.rfind('\n', bytes.size() - 3) + 1;
        // Less one for the header and one for counting from zero: a file of 2 lines ends with
        // times[0].
        const std::string last_time = local_time_text(times[lines - 2]);
        QCOMPARE(bytes.substr(last_line, last_time.size()), last_time);
        const QString text = box_texts.last();
        QVERIFY2(text.endsWith(QStringLiteral("\nThe file ") + path +
                               QStringLiteral(" is incomplete: it holds data up to ") +
                               QString::fromStdString(last_time) + QStringLiteral(".")),
                 qPrintable(text));
    }

    // Dark: the graph's backdrop, the table and the window around them are
    // dark, every shown curve keeps its colour and the axis text is light;
    // light again afterwards.
    void darkTheme() {
        GraphWidget *graph = window->viewerTab_widget->graph_widget;
        const QRect graph_area = area_of(graph);
        const QRect table_area = area_of(window->viewerTab_widget->table_widget);
        graph->set_dark_mode(true);
        const QImage dark = screenshot("main_window_dark.png");
        QVERIFY2(share_near(dark, graph_area, QColor("#19232d"), 4) > 0.5, "the graph's backdrop is not dark");
        QVERIFY2(mean_lightness(dark, table_area) < 90, "the table is not dark");
        QVERIFY2(mean_lightness(dark, QRect(QPoint(0, 0), window->size())) < 90, "the window is not dark");
        // One row for each of the four selected tags; a curve counts as seen with more than 30
        // pixels near its table colour.
        for (int r = 0; r < 4; ++r)
            QVERIFY2(pixels_near(dark, graph_area, QColor(table_data_global.tableData[r].Color), 24) > 30,
                     qPrintable(QStringLiteral("curve %1 is not seen").arg(r)));
        int light_text = 0; // white axis labels and marks on the dark backdrop
        for (int y = graph_area.top(); y <= graph_area.bottom(); ++y)
            for (int x = graph_area.left(); x <= graph_area.right(); ++x)
                light_text += QColor(dark.pixel(x, y)).lightness() > 200;
        QVERIFY2(light_text > 200, "no light axis text");

        graph->set_light_mode(true);
        const QImage light = screenshot("main_window_light_again.png");
        QVERIFY2(share_near(light, graph_area, QColor("#eaeaea"), 4) > 0.5, "the graph's backdrop is not light");
        // The table must be below 90 in the dark and above 150 in the light, so one that ignores
        // the switch fails one of the two checks.
        QVERIFY2(mean_lightness(light, table_area) > 150, "the table is not light");
    }

    // Through all of the above the GUI thread never waited on the server.
    void theGuiThreadNeverWaitedOnTheServer() {
        // Null when the start-up test never ran, which must not pass as no waits.
        QVERIFY(gui_waits);
        QVERIFY2(gui_waits->waits() == 0, gui_waits->text().c_str());
    }

    // Runs after failures and skips too, so each step first checks that there is something to
    // undo. The window goes before the logging is shut down, so its teardown can still log.
    void cleanupTestCase() {
        if (window) {
            window->close();
            window.reset();
        }
        shutdown_logging();
        // Ending psql alone could leave the procedure running on the server, so it is cancelled
        // there first. The query text is matched from its start, so this SELECT does not match
        // itself. The client is killed only if it has not ended 5 s later.
        if (writer.state() != QProcess::NotRunning) {
            // Cancel the writer's procedure on the server, then its client ends.
            if (auto admin = histlink::get_conn(TestDb::admin_settings()))
                admin->exec("SELECT pg_cancel_backend(pid) FROM pg_stat_activity "
                            "WHERE datname = $1 AND query LIKE 'CALL public.demo_live_writer%'",
                            {std::string(kDemoDb)});
            if (!writer.waitForFinished(5000))
                writer.kill();
        }
        // Leaves workdir before its QTemporaryDir member removes it.
        if (!old_dir.isEmpty())
            QDir::setCurrent(old_dir);
    }
};

// Written out because the tests need a SelvaneApplication. It is created before the test object
// and outlives it, as the widgets require.
int main(int argc, char **argv) {
    SelvaneApplication app(argc, argv);
    TestEndToEnd t;
    return QTest::qExec(&t, argc, argv);
}
#include "e2e_program.moc"
