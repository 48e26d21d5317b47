/*
 * Drives a SpanPanel through clicks, direct calls and an accepted range dialog, then checks the
 * time settings it leaves in table_data_global, the signals it emits and what its widgets show.
 * Bar owns the panel, supplies a clock that the tests advance by hand, and copies the global
 * settings whenever a signal arrives. Because those settings are shared by all the tests, init()
 * resets them before each one, and a Bar has to be built after that. The largest test is a table
 * of rows, each giving a starting state, an action and the full expected result.
 */
#include "modal_runner.h"
#include "sharedState.h"
#include "spanPanel.h"

#include <QComboBox>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QDialog>
#include <QImage>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <limits>
#include <optional>

namespace {

// Microseconds per second. The panel's clock and the slider's current_window_end_time use
// microseconds, while TimeInfo.endtime and the slider's signal use whole seconds, so comparisons
// between them need this factor.
constexpr qint64 kUs = 1000000;

// Turns a wall-clock text into epoch seconds in the machine's own time zone. Inputs and expected
// values both go through here, so the tests do not depend on a particular zone.
qint64 local_s(const QString &text) {
    const QDateTime dt = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return QDateTime(dt.date(), dt.time(), Qt::LocalTime).toSecsSinceEpoch();
}

// The bar with a clock the test moves, and a receiver on each of its three
// signals that also records the time settings it saw at the moment of emission.
struct Bar {
    // Has to stay declared before panel: members are initialised in declaration order, and the
    // panel's clock lambda reads this value, possibly already during construction.
    qint64 now_us = local_s(QStringLiteral("2024-06-12 14:00:00")) * kUs;
    // The lambda captures this, so a change to now_us is seen the next time the panel asks for the
    // time, and the Bar must stay at one address.
    SpanPanel panel{[this] { return now_us; }};
    int live = 0, pause = 0, read = 0;
    std::optional<TimeInfo> seen;

    Bar() {
        // The click positions used in the tests depend on this width: at 1000 pixels, x = 350
        // means one hour back, and x = 900 returns to live.
        panel.slider->resize(1000, 40);
        // Connected once the panel exists, so signals emitted by its constructor are not counted.
        QObject::connect(&panel, &SpanPanel::time_ctrl_change_signal, [this] { note(live); });
        QObject::connect(&panel, &SpanPanel::set_history_mode_signal, [this] { note(pause); });
        QObject::connect(&panel, &SpanPanel::read_history_data_signal, [this] { note(read); });
    }
    void note(int &count) {
        ++count;
        // Takes a copy, not a reference, so later writes to the global cannot hide settings that
        // were still incomplete at emission. Only the latest emission is kept.
        seen = table_data_global.timeInfo;
    }
    qint64 now_s() const { return now_us / kUs; }
    void reset_counts() {
        live = pause = read = 0;
        // Emptying the snapshot lets a later has_value() check prove that a signal arrived after
        // the reset.
        seen.reset();
    }
    void click_slider(int x) {
        QTest::mousePress(panel.slider, Qt::LeftButton, Qt::NoModifier, QPoint(x, 20));
        QTest::mouseRelease(panel.slider, Qt::LeftButton, Qt::NoModifier, QPoint(x, 20));
    }
    // Accepts the custom range dialog with the given local start and end.
    void custom_range(const QString &start, const QString &end) {
        // The hook is in place before the click because the click is what opens the dialog. It
        // fills both editors, found by object name, and returns the result code the dialog should
        // end with.
        ScopedDialogHook hook([&](QDialog *dialog) {
            dialog->findChild<QDateTimeEdit *>(QStringLiteral("start_edit"))
                ->setDateTime(QDateTime::fromSecsSinceEpoch(local_s(start)));
            dialog->findChild<QDateTimeEdit *>(QStringLiteral("end_edit"))
                ->setDateTime(QDateTime::fromSecsSinceEpoch(local_s(end)));
            return int(QDialog::Accepted);
        });
        QTest::mouseClick(panel.periodSelector->custom_range_btn, Qt::LeftButton);
    }
};

} // namespace

class TestSpanPanel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function and each data row. The end is set to 13:59, one
    // minute before Bar's clock starts, so an end taken from the clock can be told from one left
    // untouched.
    void init() {
        table_data_global.timeInfo = TimeInfo{};
        table_data_global.timeInfo.endtime = local_s(QStringLiteral("2024-06-12 13:59:00"));
    }

    void construction() {
        // Copied before the panel is built, to show that construction leaves an existing end
        // alone.
        const std::optional<qint64> start_end = table_data_global.timeInfo.endtime;
        Bar bar;
        const TimeInfo &t = table_data_global.timeInfo;
        QCOMPARE(t.duration_sec, 1800);
        QCOMPARE(t.fresh_rate, 1);
        QCOMPARE(t.running_mode, 1);
        QVERIFY(t.endtime == start_end);
        QVERIFY(bar.panel.is_playing);
        QCOMPARE(bar.panel.periodSelector->combo->currentText(), QStringLiteral("30min"));
        // Copies of a QIcon share their cache key, so this tells which icon is set without
        // comparing pixels.
        QCOMPARE(bar.panel.play_button->icon().cacheKey(), bar.panel.play_icon.cacheKey());
        QCOMPARE(bar.panel.play_button->iconSize(), QSize(45, 45));
        QCOMPARE(bar.panel.play_button->size(), QSize(50, 50));
        QCOMPARE(bar.panel.slider->minimumHeight(), 40);
        QCOMPARE(bar.panel.periodSelector->maximumWidth(), 400);
        // Both pictures load and draw something in the middle of the button.
        for (const QIcon &icon : {bar.panel.play_icon, bar.panel.pause_icon}) {
            const QImage img = icon.pixmap(45, 45).toImage();
            QVERIFY(!img.isNull());
            // Pixel (22, 22) is the centre of a 45 by 45 picture; a fully transparent result would
            // mean that nothing was drawn there.
            QVERIFY(qAlpha(img.pixel(22, 22)) > 0);
        }
        QVERIFY(bar.panel.play_icon.pixmap(45, 45).toImage() != bar.panel.pause_icon.pixmap(45, 45).toImage());
    }

    // The bar's states and transitions, with exact counts of the three signals.
    void state_table_data() {
        QTest::addColumn<QString>("prep");  // "", "5min", "365d", "custom45": done first, counts reset after
        QTest::addColumn<QString>("start"); // "live" or "history"
        QTest::addColumn<QString>("action");
        // Expected running_mode: 1 is live, 2 is history.
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("endtime"); // keep, -1, slider, custom, cursor, 0
        // In each row exactly one of the three signals is expected, and it fires once.
        QTest::addColumn<int>("live");
        QTest::addColumn<int>("pause");
        QTest::addColumn<int>("read");
        QTest::addColumn<int>("duration");
        // The refresh rate follows the duration: 3600 s still gives 1, 7200 s gives 5, 7201 s
        // gives 10 and 365 days gives 20.
        QTest::addColumn<int>("rate");
        QTest::addColumn<QString>("shown");
        // clang-format off
        QTest::newRow("pause while live")       << "" << "live"    << "play"        << 2 << "keep"   << 0 << 1 << 0 << 1800 << 1 << "30min";
        QTest::newRow("play while history")     << "" << "history" << "play"        << 1 << "-1"     << 1 << 0 << 0 << 1800 << 1 << "30min";
        QTest::newRow("live, slider left")      << "" << "live"    << "slider_left" << 2 << "slider" << 0 << 0 << 1 << 1800 << 1 << "30min";
        QTest::newRow("live, slider right")     << "" << "live"    << "slider_right"<< 1 << "-1"     << 1 << 0 << 0 << 1800 << 1 << "30min";
        QTest::newRow("history, slider left")   << "" << "history" << "slider_left" << 2 << "slider" << 0 << 0 << 1 << 1800 << 1 << "30min";
        QTest::newRow("history, slider right")  << "" << "history" << "slider_right"<< 1 << "-1"     << 1 << 0 << 0 << 1800 << 1 << "30min";
        // Epoch 0 is a valid end in history and must not be mistaken for a missing value or for
        // the live marker -1.
        QTest::newRow("slider sends epoch 0")   << "" << "live"    << "slider_zero" << 2 << "0"      << 0 << 0 << 1 << 1800 << 1 << "30min";
        QTest::newRow("custom while live")      << "" << "live"    << "custom"      << 2 << "custom" << 0 << 0 << 1 << 7200 << 5 << "30min";
        // One second longer than the row above, which pins the boundary: 7200 s belongs to rate 5,
        // 7201 s to rate 10. A custom range leaves the combo text as it was.
        QTest::newRow("custom 7201 s, history") << "" << "history" << "custom_7201" << 2 << "custom" << 0 << 0 << 1 << 7201 << 10 << "30min";
        QTest::newRow("zoom in while live")     << "" << "live"    << "zoom_in"     << 2 << "cursor" << 0 << 0 << 1 << 900  << 1 << "15min";
        QTest::newRow("zoom out in history")    << "" << "history" << "zoom_out"    << 2 << "cursor" << 0 << 0 << 1 << 3600 << 1 << "1h";
        // At the shortest period the duration cannot shrink further, yet the zoom still moves the
        // end to the cursor and requests a read. The next row checks the same at the longest
        // period.
        QTest::newRow("zoom in at 5min")        << "5min" << "live" << "zoom_in"    << 2 << "cursor" << 0 << 0 << 1 << 300  << 1 << "5min";
        QTest::newRow("zoom out at 365d")       << "365d" << "history" << "zoom_out"<< 2 << "cursor" << 0 << 0 << 1 << 31536000 << 20 << "365d";
        QTest::newRow("zoom 0 on a period")     << "" << "live"    << "zoom_0"      << 2 << "cursor" << 0 << 0 << 1 << 1800 << 1 << "30min";
        // Zoom 0 keeps the custom 2700 s although the combo still says 30min. In the next row a
        // real zoom step starts from the combo's 30min and not from 2700 s, giving 900 s.
        QTest::newRow("zoom 0 after custom")    << "custom45" << "history" << "zoom_0"  << 2 << "cursor" << 0 << 0 << 1 << 2700 << 1 << "30min";
        QTest::newRow("zoom in after custom")   << "custom45" << "history" << "zoom_in" << 2 << "cursor" << 0 << 0 << 1 << 900 << 1 << "15min";
        // Picking a period keeps the current mode: live stays live and emits the live signal,
        // while history reads again with the same end.
        QTest::newRow("period while live")      << "" << "live"    << "pick_2h"     << 1 << "keep"   << 1 << 0 << 0 << 7200 << 5 << "2h";
        QTest::newRow("period in history")      << "" << "history" << "pick_2h"     << 2 << "keep"   << 0 << 0 << 1 << 7200 << 5 << "2h";
        // clang-format on
    }
    void state_table() {
        QFETCH(QString, prep);
        QFETCH(QString, start);
        QFETCH(QString, action);
        QFETCH(int, mode);
        QFETCH(QString, endtime);
        QFETCH(int, live);
        QFETCH(int, pause);
        QFETCH(int, read);
        QFETCH(int, duration);
        QFETCH(int, rate);
        QFETCH(QString, shown);

        Bar bar;
        SpanPanel &p = bar.panel;
        TimeInfo &t = table_data_global.timeInfo;
        if (prep == QLatin1String("5min"))
            p.periodSelector->set_duration(300);
        else if (prep == QLatin1String("365d"))
            p.periodSelector->set_duration(31536000);
        else if (prep == QLatin1String("custom45"))
            p.on_custom_range(bar.now_s() - 2700, bar.now_s());
        // The custom45 preparation has already moved the panel to history, so a click there would
        // switch it back to live.
        if (start == QLatin1String("history") && p.is_playing)
            QTest::mouseClick(p.play_button, Qt::LeftButton);
        QCOMPARE(t.running_mode, start == QLatin1String("live") ? 1 : 2);
        // Moves the clock from 14:00 to 17:00, so an end computed from an earlier reading of the
        // clock would not match.
        bar.now_us += 3 * 3600 * kUs; // time passes before the user acts
        // Drops the signals caused by the preparation and the pause click, leaving only those of
        // the action.
        bar.reset_counts();
        const std::optional<qint64> before = t.endtime;
        // 17:00:00 minus 5000 s is 15:36:40, which differs from the current time, the previous end
        // and the custom range's end, so a match can only come from the cursor argument.
        const qint64 cursor = bar.now_s() - 5000;
        QSignalSpy slider_spy(p.slider, &EpochRuler::changed_endtime_signal);

        if (action == QLatin1String("play"))
            QTest::mouseClick(p.play_button, Qt::LeftButton);
        else if (action == QLatin1String("slider_left"))
            bar.click_slider(250);
        else if (action == QLatin1String("slider_right"))
            bar.click_slider(900);
        else if (action == QLatin1String("slider_zero"))
            p.on_slider_value_changed(0);
        else if (action == QLatin1String("custom"))
            bar.custom_range(QStringLiteral("2024-06-12 10:00:00"), QStringLiteral("2024-06-12 12:00:00"));
        else if (action == QLatin1String("custom_7201"))
            bar.custom_range(QStringLiteral("2024-06-12 09:59:59"), QStringLiteral("2024-06-12 12:00:00"));
        else if (action == QLatin1String("zoom_in"))
            p.cursor_zoom_in(1, cursor);
        else if (action == QLatin1String("zoom_out"))
            p.cursor_zoom_in(-1, cursor);
        else if (action == QLatin1String("zoom_0"))
            p.cursor_zoom_in(0, cursor);
        else if (action == QLatin1String("pick_2h"))
            p.periodSelector->combo->setCurrentText(QStringLiteral("2h"));
        else
            QFAIL("unknown action");

        QCOMPARE(bar.live, live);
        QCOMPARE(bar.pause, pause);
        QCOMPARE(bar.read, read);
        QCOMPARE(t.running_mode, mode);
        QCOMPARE(p.is_playing, mode == 1);
        // play_icon is shown while live and pause_icon while in history, so the icon reflects the
        // state and not the action a click would take.
        QCOMPARE(p.play_button->icon().cacheKey(), (mode == 1 ? p.play_icon : p.pause_icon).cacheKey());
        QCOMPARE(t.duration_sec, duration);
        QCOMPARE(t.fresh_rate, rate);
        QCOMPARE(p.periodSelector->combo->currentText(), shown);
        // A failed QVERIFY leaves the function, so the dereferences below are reached only when an
        // end exists.
        QVERIFY(t.endtime.has_value());
        if (endtime == QLatin1String("keep"))
            QVERIFY(t.endtime == before);
        else if (endtime == QLatin1String("-1"))
            QCOMPARE(*t.endtime, qint64(-1));
        else if (endtime == QLatin1String("0"))
            QCOMPARE(*t.endtime, qint64(0));
        else if (endtime == QLatin1String("cursor"))
            QCOMPARE(*t.endtime, cursor);
        else if (endtime == QLatin1String("custom"))
            QCOMPARE(*t.endtime, local_s(QStringLiteral("2024-06-12 12:00:00")));
        else if (endtime == QLatin1String("slider")) {
            QCOMPARE(slider_spy.count(), 1);
            QCOMPARE(*t.endtime, slider_spy.at(0).at(0).toLongLong());
            // x = 250 lies left of x = 350, the one-hour mark, so the end must be more than an
            // hour back.
            QVERIFY(*t.endtime < bar.now_s() - 3600);
        }
        // A custom range or a zoom moves the slider's end silently.
        if (action.startsWith(QLatin1String("custom")) || action.startsWith(QLatin1String("zoom"))) {
            QCOMPARE(slider_spy.count(), 0);
            QCOMPARE(p.slider->current_window_end_time, *t.endtime * kUs);
        }
        // Receivers saw the settings complete at the moment of the (last) emission.
        QVERIFY(bar.seen.has_value());
        QCOMPARE(bar.seen->running_mode, t.running_mode);
        QVERIFY(bar.seen->endtime == t.endtime);
        QCOMPARE(bar.seen->duration_sec, t.duration_sec);
        QCOMPARE(bar.seen->fresh_rate, t.fresh_rate);
    }

    // While live, the slider measures from the clock at the time of the click: at 20:00, x = 350
    // gives 19:00, not an hour before the 14:00 at which the panel was built.
    void slider_minus_1h_after_hours_live_is_an_hour_before_now() {
        Bar bar;
        bar.now_us += 6 * 3600 * kUs;
        bar.click_slider(350);
        QCOMPARE(*table_data_global.timeInfo.endtime, bar.now_s() - 3600);
        QCOMPARE(bar.read, 1);
    }

    // Paused at 14:00, "-1h" two hours later is an hour before the paused
    // window's end, not an hour before now.
    void paused_slider_measures_from_the_paused_window_data() {
        QTest::addColumn<qint64>("feed_end"); // TimeInfo.endtime when paused; -1: no sample yet
        QTest::addColumn<qint64>("expected");
        const qint64 pause_at = local_s(QStringLiteral("2024-06-12 14:00:00"));
        // A window ending at 13:59:58 gives 12:59:58. In the next row -1 cannot serve as a base,
        // so the 14:00 pause is used and gives 13:00.
        QTest::newRow("window ends at the newest sample") << pause_at - 2 << pause_at - 2 - 3600;
        QTest::newRow("no sample yet: the moment of the pause") << qint64(-1) << pause_at - 3600;
    }
    void paused_slider_measures_from_the_paused_window() {
        QFETCH(qint64, feed_end);
        QFETCH(qint64, expected);
        Bar bar;
        // Set after construction and before the pause click, because the end present at the moment
        // of pausing is the one that counts.
        table_data_global.timeInfo.endtime = feed_end;
        QTest::mouseClick(bar.panel.play_button, Qt::LeftButton);
        QCOMPARE(bar.pause, 1);
        QVERIFY(table_data_global.timeInfo.endtime == feed_end); // pausing writes no end
        // It is now 16:00, so measuring from the clock would give 15:00 and fail both rows.
        bar.now_us += 2 * 3600 * kUs;
        bar.click_slider(350);
        QCOMPARE(bar.read, 1);
        QCOMPARE(*table_data_global.timeInfo.endtime, expected);
    }

    void epoch_seconds_after_2038_pass_unchanged() {
        // Larger than 2147483647, the biggest signed 32-bit value, so a narrowing to int anywhere
        // on the way would change it. Each call below uses a different end, so a skipped write
        // shows up too.
        const qint64 late = 4102444800; // 2100-01-01
        Bar bar;
        bar.panel.on_slider_value_changed(late);
        QCOMPARE(*table_data_global.timeInfo.endtime, late);
        bar.panel.cursor_zoom_in(1, late + 60);
        QCOMPARE(*table_data_global.timeInfo.endtime, late + 60);
        bar.panel.on_custom_range(late, late + 7200);
        QCOMPARE(*table_data_global.timeInfo.endtime, late + 7200);
        QCOMPARE(table_data_global.timeInfo.duration_sec, 7200);
        QCOMPARE(bar.panel.slider->current_window_end_time, (late + 7200) * kUs);
    }

    void custom_range_lengths_out_of_int_range_stay_sane() {
        Bar bar;
        // End minus start is -50 here; the duration is raised to 1.
        bar.panel.on_custom_range(100, 50); // trusted caller gone wrong: still at least one second
        QCOMPARE(table_data_global.timeInfo.duration_sec, 1);
        QCOMPARE(table_data_global.timeInfo.fresh_rate, 1);
        // The start is minus 2 to the power 40, so the length is about 1.1 trillion seconds. It
        // has to be limited while still 64 bits wide, since converting first could give a small or
        // negative duration.
        bar.panel.on_custom_range(-(qint64(1) << 40), 1700000000); // longer than an int holds
        QCOMPARE(table_data_global.timeInfo.duration_sec, std::numeric_limits<int>::max());
        QCOMPARE(table_data_global.timeInfo.fresh_rate, 20);
    }
};

// Supplies main() with the application object that widgets need. The moc output is included after
// it because a Q_OBJECT class defined in a .cpp file needs its generated code in the same
// translation unit.
QTEST_MAIN(TestSpanPanel)
#include "tst_spanPanel.moc"
