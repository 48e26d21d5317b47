// The program end to end on a real X server (run under xvfb-run) against the
// throw-away cluster holding demo data with its live writer: start-up through
// the connection dialog, tags put in the table through the selection dialog,
// live curves that move, a history window, a snapshot saved and loaded, an
// export of the shown tags, and screenshots in light and dark.
#include "csvDump.h"
#include "dumpRunner.h"
#include "feedScheduler.h"
#include "journal_setup.h"
#include "linkSetup.h"
#include "modal_runner.h"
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
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <ctime>
#include <unistd.h>

namespace {

const char *const kDemoDb = "tsdb_e2e_demo";

QString artifact_dir() {
    QString dir = qEnvironmentVariable("SELVANE_ARTIFACT_DIR");
    if (dir.isEmpty())
        dir = QDir::current().filePath(QStringLiteral("artifacts"));
    QDir().mkpath(dir);
    return dir;
}

bool run(const QString &program, const QStringList &args, int timeout_ms = 240000) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(program, args);
    return p.waitForFinished(timeout_ms) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT
    QTemporaryDir workdir;
    QString old_dir;
    QProcess writer;
    std::unique_ptr<ShellFrame> window;
    QStringList boxes;

    // Answers every modal dialog the way a user would in this test.
    int answer(QDialog *d) {
        if (auto *box = qobject_cast<QMessageBox *>(d)) {
            boxes << box->windowTitle();
            if (box->standardButtons() & QMessageBox::Yes)
                return QMessageBox::Yes;
            return QMessageBox::Ok;
        }
        if (auto *connect_dialog = qobject_cast<TsdbConnectDialog *>(d)) {
            connect_dialog->accept(); // runs the dialog's own checks and test connection
            return connect_dialog->result();
        }
        if (auto *selection = qobject_cast<SelectionDialog *>(d)) {
            QStringList names;
            for (const auto &tag : TSDBConn::tag_list)
                if (names.size() < 4 && tag.tag_id >= 184)
                    names << QString::fromStdString(tag.tag_name);
            selection->populate_selected_signals(names);
            selection->on_ok_button_clicked();
            return selection->result();
        }
        if (auto *files = qobject_cast<QFileDialog *>(d)) {
            files->selectFile(workdir.filePath(QStringLiteral("export.csv")));
            return QDialog::Accepted;
        }
        return QDialog::Rejected;
    }

    void screenshot(const char *name) {
        QTest::qWait(300);
        const QString path = artifact_dir() + QLatin1Char('/') + QLatin1String(name);
        QVERIFY(window->grab().save(path));
    }

    // Waits for the next publication of the feed whose newest time is later than `after`.
    qint64 wait_for_newer_data(qint64 after, int timeout_ms = 20000) {
        QSignalSpy spy(window->viewerTab_widget->disp_data_timer.get(), &DispDataTimer::graph_data_ready_signal);
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeout_ms) {
            spy.wait(500);
            if (!graph_data_global.time_array.empty() && graph_data_global.time_array.back() > after)
                return graph_data_global.time_array.back();
        }
        return -1;
    }

private Q_SLOTS:
    void initTestCase() {
        histlink::ConnSettings s;
        if (!test_db_settings(s)) {
            if (test_db_required())
                QFAIL("no PostgreSQL test cluster");
            QSKIP("no PostgreSQL test cluster");
        }
        const QString root = qEnvironmentVariable("SELVANE_SOURCE_DIR");
        qputenv("SELVANE_DEMO_DB", kDemoDb);
        QVERIFY(run(QStringLiteral("bash"), {root + QStringLiteral("/scripts/demo-db.sh"), QStringLiteral("3600")}));
        writer.start(QStringLiteral("psql"), {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-d"),
                                              QString::fromLatin1(kDemoDb), QStringLiteral("-c"),
                                              QStringLiteral("CALL public.demo_live_writer()")});
        QVERIFY(writer.waitForStarted());

        QFile ini(workdir.filePath(QStringLiteral("config.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(QStringLiteral("[TSDBConnection]\nhost = %1\nport = %2\nuser = %3\npassword = %4\ndbname = %5\n"
                                 "autocommit = false\n\n[SelvaneLogging]\nlog_dir = log\nprefix = e2e\nconsole = false\n")
                      .arg(QString::fromStdString(s.host))
                      .arg(s.port)
                      .arg(QString::fromStdString(s.user), QString::fromStdString(s.password),
                           QString::fromLatin1(kDemoDb))
                      .toUtf8());
        ini.close();
        old_dir = QDir::currentPath();
        QVERIFY(QDir::setCurrent(workdir.path()));
        setup_logging_from_ini("config.ini");
    }

    void startsThroughTheConnectionDialog() {
        ScopedDialogHook hook([this](QDialog *d) { return answer(d); });
        QVERIFY(init_tsdb_connection_via_dialog());
        QVERIFY(!TSDBConn::tag_list.empty());
        window = std::make_unique<ShellFrame>();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QTRY_COMPARE(window->status_left_label->text(), QStringLiteral("  Connected to TSDB  "));
        QVERIFY(boxes.isEmpty());
    }

    void tagsThroughTheSelectionDialogGiveLiveCurvesThatMove() {
        ScopedDialogHook hook([this](QDialog *d) { return answer(d); });
        dataSignalGrid *table = window->viewerTab_widget->table_widget;
        ScopedMenuHook menu([](QMenu *m, const QPoint &, QAction *) -> QAction * {
            for (QAction *a : m->actions())
                if (a->text() == QStringLiteral("Add/Edit table")) {
                    a->trigger();
                    return a;
                }
            return nullptr;
        });
        table->show_context_menu(0, 1);
        QVERIFY(table_data_global.tableData[0].DBID >= 184);
        QVERIFY(table_data_global.tableData[3].DBID >= 184);

        const qint64 first = wait_for_newer_data(0);
        QVERIFY(first > 0);
        QVERIFY(graph_data_global.address.size() == 4);
        const qint64 later = wait_for_newer_data(first);
        QVERIFY2(later > first, "the live curves did not move");
        QVERIFY(std::isfinite(table_data_global.tableData[0].Current));
        QVERIFY(window->status_left_label->text().startsWith(QStringLiteral("  Current Time: ")));
        QVERIFY(window->status_right_label->text().startsWith(QStringLiteral("  Running Mode")));
        screenshot("main_window_light.png");
    }

    void aHistoryWindowShowsHistory() {
        const qint64 now = static_cast<qint64>(std::time(nullptr));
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
        QVERIFY(exportor->worker_thread->wait(60000));
        QTest::qWait(200); // the finished signal reaches the tab
        QFile csv(workdir.filePath(QStringLiteral("export.csv")));
        QVERIFY(csv.open(QIODevice::ReadOnly));
        const QByteArray head = csv.readLine();
        QVERIFY(head.startsWith("\xEF\xBB\xBFTimeStamp,"));
        QVERIFY(head.contains(table_data_global.tableData[0].TagName.toUtf8()));
        int lines = 1;
        while (!csv.readLine().isEmpty())
            ++lines;
        QCOMPARE(lines, 1 + 901);
        QVERIFY(boxes.contains(QStringLiteral("Export Complete")));
        window->tab_widget->setCurrentIndex(0);
    }

    void darkTheme() {
        window->viewerTab_widget->graph_widget->set_dark_mode(true);
        screenshot("main_window_dark.png");
        window->viewerTab_widget->graph_widget->set_dark_mode(false);
    }

    void cleanupTestCase() {
        if (window) {
            window->close();
            window.reset();
        }
        shutdown_logging();
        if (writer.state() != QProcess::NotRunning) {
            // Cancel the writer's procedure on the server, then its client ends.
            if (auto admin = histlink::get_conn(TestDb::admin_settings()))
                admin->exec("SELECT pg_cancel_backend(pid) FROM pg_stat_activity "
                            "WHERE datname = $1 AND query LIKE 'CALL public.demo_live_writer%'",
                            {std::string(kDemoDb)});
            if (!writer.waitForFinished(5000))
                writer.kill();
        }
        if (!old_dir.isEmpty())
            QDir::setCurrent(old_dir);
    }
};

int main(int argc, char **argv) {
    SelvaneApplication app(argc, argv);
    TestEndToEnd t;
    return QTest::qExec(&t, argc, argv);
}
#include "e2e_program.moc"
