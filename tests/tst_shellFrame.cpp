#include "csvDump.h"
#include "dumpRunner.h"
#include "feedScheduler.h"
#include "modal_runner.h"
#include "shellFrame.h"
#include "signalGrid.h"
#include "spanPanel.h"
#include "testdb.h"
#include "trendCanvas.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <atomic>
#include <ctime>
#include <thread>

namespace {

// Message boxes shown while a test runs: (title, text).
struct BoxRecorder {
    std::vector<std::pair<QString, QString>> boxes;
    ScopedDialogHook hook{[this](QDialog *d) {
        if (auto *box = qobject_cast<QMessageBox *>(d)) {
            boxes.emplace_back(box->windowTitle(), box->text());
            return int(QMessageBox::Ok);
        }
        return int(QDialog::Rejected);
    }};
};

void reset_records() {
    table_data_global = TableData();
    graph_data_global = GraphData();
}

} // namespace

class TestShellFrame : public QObject {
    Q_OBJECT
    std::unique_ptr<TestDb> db;

private Q_SLOTS:
    void initTestCase() {
        db = std::make_unique<TestDb>();
        SELVANE_QREQUIRE_DB(*db);
        TSDBConn::tsdb_cfg = db->settings(false);
        TSDBConn::tag_list = histlink::get_all_tags(db->connect());
    }

    void init() { reset_records(); }

    void titleAndFirstStatus() {
        ShellFrame w;
        const auto &s = *TSDBConn::tsdb_cfg;
        // The feed opens its connection on its pool thread; the texts follow its answer.
        QTRY_COMPARE(w.windowTitle(), QStringLiteral("Selvane %1 (Connected to TSDB with %2:%3/%4)")
                                          .arg(QStringLiteral(SELVANE_TEST_VERSION), QString::fromStdString(s.host))
                                          .arg(s.port)
                                          .arg(QString::fromStdString(s.dbname)));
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
        auto saved = TSDBConn::tsdb_cfg;
        TSDBConn::tsdb_cfg->password = "wrong";
        ShellFrame w;
        TSDBConn::tsdb_cfg = saved;
        QCOMPARE(w.status_left_label->text(), QStringLiteral("  Connecting to TSDB...  "));
        QTRY_COMPARE(w.status_left_label->text(), QStringLiteral("  Fail to connect to TSDB!  "));
        QVERIFY2(w.windowTitle().contains(QStringLiteral(" (No connection to TSDB with ")),
                 qPrintable(w.windowTitle()));
    }

    void statusBarTexts() {
        ShellFrame w;
        auto &t = table_data_global.timeInfo;
        t.running_mode = 2;
        graph_data_global.fresh_time = 0.0;
        w.update_status_bar_right();
        QCOMPARE(w.status_right_label->text(), QStringLiteral("  History Mode, Figure data freshed at ") +
                                                   qlocal_time_text(0) + QStringLiteral(", Fresh rate: N/A  "));
        t.running_mode = 1;
        t.fresh_rate = 5;
        graph_data_global.fresh_time = 1734480000.75;
        w.update_status_bar_right();
        QCOMPARE(w.status_right_label->text(), QStringLiteral("  Running Mode, Figure data freshed at ") +
                                                   qlocal_time_text(1734480000) +
                                                   QStringLiteral(", Fresh rate: 5 sec  "));
        const QString before = w.status_left_label->text();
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
        rows[0].DBID = 1;
        rows[1].DBID = 0;
        rows[2].DBID = 2;
        rows[2].Show = false;
        rows[5].DBID = 1;
        QCOMPARE(w.shown_tag_ids(), (std::vector<int>{1, 0, 1}));
        table_data_global.timeInfo.endtime = 1734480000;
        table_data_global.timeInfo.duration_sec = 300;
        QCOMPARE(w.shown_span(), std::make_pair(qint64(1734480000 - 300), qint64(1734480000)));
        // Live before the first refresh: the window ends now, never in 1969.
        table_data_global.timeInfo.endtime = -1;
        const qint64 now = static_cast<qint64>(std::time(nullptr));
        QVERIFY(w.shown_span().second >= now);
        graph_data_global.time_array = {100, 101, 102};
        QCOMPARE(w.shown_span(), std::make_pair(qint64(100), qint64(102)));
        Q_EMIT w.viewerTab_widget->graph_widget->add_to_exportor_signal();
        QCOMPARE(w.tab_widget->currentIndex(), 1);
    }

    void closeRefusedWhileExporting() {
        BoxRecorder boxes;
        auto *w = new ShellFrame();
        w->show();
        export_info info;
        info.dbid_list = {1};
        info.tag_list = {"FIC101.PV"};
        info.start_time_stamp = 0;
        info.end_time_stamp = 10;
        QTemporaryDir dir;
        info.file_name = dir.filePath(QStringLiteral("x.csv"));
        std::atomic<bool> release{false};
        auto worker = std::make_unique<WorkerThread>(info);
        worker->set_connection_opener([] { return histlink::ConnPtr(); });
        worker->set_fetch_function([&](const histlink::ConnPtr &, const std::vector<int> &ids,
                                       const histlink::AwareTime &s, const histlink::AwareTime &e) {
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            AlignedSeries a;
            for (qint64 t = s.floor_seconds(); t <= e.floor_seconds(); ++t)
                a.times.push_back(t);
            a.values = FloatMatrix::filled(a.times.size(), ids.size(), 1.0f);
            return a;
        });
        worker->set_db_sleep(false);
        worker->start();
        w->exportor_widget->worker_thread = std::move(worker);

        QVERIFY(!w->close());
        QVERIFY(w->isVisible());
        QCOMPARE(boxes.boxes.size(), std::size_t(1));
        QCOMPARE(boxes.boxes[0].first, QStringLiteral("Data Exporting"));
        QCOMPARE(boxes.boxes[0].second,
                 QStringLiteral("Selvane is exporting data, please wait or cancel before close."));
        QVERIFY(!w->viewerTab_widget->disp_data_timer->closed());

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
        rows[0].DBID = 3;
        rows[0].TagName = QStringLiteral("PIC103.PV");
        rows[0].Description = QStringLiteral("反应器压力");
        rows[0].UpperLimit = 250.0;
        rows[0].LineStyle = Qt::DashLine;
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("snap"));
        tab->take_screenshot(path); // no suffix: still a PNG under exactly that name
        QVERIFY(boxes.boxes.empty());
        QImage img(path, "PNG");
        QVERIFY(!img.isNull());
        QVERIFY(img.width() >= tab->width());

        reset_records();
        QSignalSpy tags(tab->table_widget, &dataSignalGrid::tagChangedSignal);
        tab->load_screenshot(path);
        QVERIFY(boxes.boxes.empty());
        QCOMPARE(tags.count(), 1);
        QCOMPARE(rows[0].DBID, 3);
        QCOMPARE(rows[0].Description, QStringLiteral("反应器压力"));
        QCOMPARE(rows[0].UpperLimit, 250.0);
        QCOMPARE(rows[0].LineStyle, Qt::DashLine);
        QVERIFY(std::isnan(rows[0].Current));

        // A PNG without entries: the box, and nothing changes.
        const QString plain = dir.filePath(QStringLiteral("plain.png"));
        QVERIFY(QImage(4, 4, QImage::Format_RGB32).save(plain));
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
        rows[1].TagName.clear();

        // A folder without write access: reported, never silent.
        tab->take_screenshot(QStringLiteral("/nonexistent-dir/x.png"));
        QCOMPARE(boxes.boxes.size(), std::size_t(3));
        QCOMPARE(boxes.boxes[2].first, QStringLiteral("Fail to save file"));
    }

    void dropsLoadOnlyAFirstLocalPng() {
        BoxRecorder boxes;
        ShellFrame w;
        ViewerTabWidget *tab = w.viewerTab_widget;
        QTemporaryDir dir;
        const QString png = dir.filePath(QStringLiteral("UPPER.PNG"));
        tab->take_screenshot(png);
        QSignalSpy tags(tab->table_widget, &dataSignalGrid::tagChangedSignal);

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
        QVERIFY(drop({QUrl::fromLocalFile(dir.filePath(QStringLiteral("a.jpg"))), QUrl::fromLocalFile(png)}));
        QCOMPARE(tags.count(), 1);
        QVERIFY(boxes.boxes.empty());

        QMimeData text;
        text.setText(QStringLiteral("no urls"));
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(tab, &enter);
        QVERIFY(!enter.isAccepted());
    }

    void exceptionsInSlotsReachTheHook() {
        BoxRecorder boxes;
        QObject sender;
        QObject receiver;
        connect(&sender, &QObject::objectNameChanged, &receiver,
                [](const QString &) { throw std::runtime_error("boom"); });
        // Deliver through the event loop, as a real slot would be reached.
        QMetaObject::invokeMethod(
            &sender, [&] { sender.setObjectName(QStringLiteral("x")); }, Qt::QueuedConnection);
        QTRY_COMPARE(boxes.boxes.size(), std::size_t(1));
        QCOMPARE(boxes.boxes[0].first, QStringLiteral("Unexpected Error"));
        QVERIFY(boxes.boxes[0].second.contains(QStringLiteral("std::runtime_error: boom")));
    }

    void cleanupTestCase() { TSDBConn::tsdb_cfg.reset(); }
};

int main(int argc, char **argv) {
    SelvaneApplication app(argc, argv);
    TestShellFrame t;
    return QTest::qExec(&t, argc, argv);
}
#include "tst_shellFrame.moc"
