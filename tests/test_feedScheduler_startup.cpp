// The main window against a server that takes the login and then stalls:
// the window shows at once, the GUI thread keeps running its events, and the
// connection text says what is true at each moment.
#include "shellFrame.h"
#include "stallproxy.h"
#include "test_feedScheduler_support.h"
#include "testdb.h"

#include <QApplication>
#include <QLabel>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>

namespace {

QApplication &widget_app() {
    static int argc = 1;
    static char name[] = "test_feedScheduler_startup";
    static char *argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
}

// The program's database whose first opening stalls the proxy once the
// server has taken the login: the feed's first read (the server clock) then
// meets a silent server.
class StallAfterLogin : public ForwardingFeedDatabase {
public:
    StallAfterLogin(StallProxy &proxy, std::chrono::milliseconds reply_timeout)
        : ForwardingFeedDatabase(postgres_feed_database(reply_timeout)), proxy_(proxy) {}
    histlink::ConnPtr open(const histlink::ConnSettings &s, std::string &why) override {
        histlink::ConnPtr conn = real_->open(s, why);
        if (conn && !stalled_.exchange(true))
            proxy_.pause();
        return conn;
    }

private:
    StallProxy &proxy_;
    std::atomic<bool> stalled_{false};
};

TEST(FeedStartup, WindowShowsAtOnceAndItsConnectionTextStaysTrue) {
    widget_app();
    auto logs = feed_log_capture();
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    const histlink::ConnSettings direct = db.settings(false);
    db.exec("INSERT INTO tsdata (time_stamp, tag_id, value, value_quality) "
            "SELECT now() - make_interval(secs => s), 1, s, 192 FROM generate_series(0, 120) s");
    StallProxy proxy(direct.host, direct.port);
    ASSERT_TRUE(proxy.ok());
    reset_shared_records();
    logs->clear();
    set_row_tags({1});
    TSDBConn::tsdb_cfg = proxy.routed(direct);

    // A reply limit of 1 s: the stalled read gives up within seconds, not 30 s.
    auto feed_db = std::make_shared<StallAfterLogin>(proxy, std::chrono::seconds(1));
    // The program shows its connection dialog before the window, and with it
    // loads the fonts, once per process: so does the test.
    {
        QWidget dialog;
        new QLabel(QStringLiteral("Host"), &dialog);
        dialog.show();
        QCoreApplication::processEvents();
    }
    EventLoopWatch waits;
    QElapsedTimer shown;
    shown.start();
    ShellFrame window(feed_db);
    window.show();
    const qint64 show_ms = shown.elapsed();
    GapWatch gaps;
    gaps.start();
    DispDataTimer &feed = *window.viewerTab_widget->disp_data_timer;
    EXPECT_EQ(window.status_left_label->text(), QStringLiteral("  Connecting to TSDB...  "));
    EXPECT_TRUE(window.windowTitle().contains(QStringLiteral(" (Connecting to TSDB with 127.0.0.1:")))
        << window.windowTitle().toStdString();

    // Every text the window shows while the server stalls.
    std::set<QString> labels;
    std::set<QString> titles;
    const bool gave_up = run_until(
        [&] {
            labels.insert(window.status_left_label->text());
            titles.insert(window.windowTitle());
            return feed.link_state() == DispDataTimer::LinkState::Lost;
        },
        // The reply limit, then the still-running question's, which cannot reach the server either.
        std::chrono::milliseconds(histlink::kQuestionLimit).count() + 30000);
    const qint64 stall_gap = gaps.max_gap_ms();
    ASSERT_TRUE(gave_up) << "the stalled opening never gave up";
    EXPECT_EQ(waits.waits(), 0u) << waits.text();
    EXPECT_LT(show_ms, kGrossFreezeMs) << "the window froze while it was built";
    EXPECT_LT(stall_gap, kGrossFreezeMs) << "the GUI thread froze during the stall";
    EXPECT_EQ(window.status_left_label->text(), QStringLiteral("  Fail to connect to TSDB!  "));
    EXPECT_TRUE(window.windowTitle().contains(QStringLiteral(" (No connection to TSDB with 127.0.0.1:")))
        << window.windowTitle().toStdString();
    EXPECT_FALSE(feed.tsdb_conn) << "the connection the stalled read closed is not kept";
    for (const QString &label : labels)
        EXPECT_NE(label, QStringLiteral("  Connected to TSDB  ")) << "connected, said while stalled";
    for (const QString &title : titles)
        EXPECT_FALSE(title.contains(QStringLiteral("(Connected to TSDB"))) << title.toStdString();

    // The server answers again: the live view's next tick connects and reads.
    proxy.resume();
    gaps.start();
    table_data_global.timeInfo.running_mode = 1;
    table_data_global.timeInfo.duration_sec = 60;
    table_data_global.timeInfo.fresh_rate = 1;
    int published = 0;
    QObject::connect(&feed, &DispDataTimer::graph_data_ready_signal, [&] { ++published; });
    feed.set_runtime_mode();
    ASSERT_TRUE(run_until([&] { return published > 0; }, 10000));
    EXPECT_EQ(feed.link_state(), DispDataTimer::LinkState::Connected);
    EXPECT_TRUE(window.windowTitle().contains(QStringLiteral(" (Connected to TSDB with 127.0.0.1:")))
        << window.windowTitle().toStdString();
    EXPECT_TRUE(window.status_left_label->text().startsWith(QStringLiteral("  Current Time: ")))
        << window.status_left_label->text().toStdString();
    EXPECT_LT(gaps.max_gap_ms(), kGrossFreezeMs);
    EXPECT_EQ(waits.waits(), 0u) << waits.text();
    window.close();
    TSDBConn::tsdb_cfg.reset();
}

} // namespace
