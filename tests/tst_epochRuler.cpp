#include "epochRuler.h"

#include <QDateTime>
#include <QImage>
#include <QSignalSpy>
#include <QtTest>

#include <cstdlib>
#include <ctime>

namespace {

constexpr qint64 kUs = 1000000;
constexpr qint64 kHour = 3600, kDay = 86400;

void set_zone(const QByteArray &zone) {
    qputenv("TZ", zone);
    tzset();
}

// Microseconds since the epoch of a local wall-clock time in the current zone.
qint64 local_us(const QString &text) {
    const QDateTime dt = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return QDateTime(dt.date(), dt.time(), Qt::LocalTime).toMSecsSinceEpoch() * 1000;
}

// A slider whose clock stands still until the test moves it.
struct Fixture {
    qint64 now = local_us(QStringLiteral("2024-06-12 12:00:00"));
    EpochRuler ruler{[this] { return now; }};
    QSignalSpy spy{&ruler, &EpochRuler::changed_endtime_signal};

    qint64 last_emitted() const { return spy.last().at(0).toLongLong(); }
    void click(int x, Qt::MouseButton button = Qt::LeftButton) {
        QTest::mousePress(&ruler, button, Qt::NoModifier, QPoint(x, 20));
        QTest::mouseRelease(&ruler, button, Qt::NoModifier, QPoint(x, 20));
    }
};

// The colour at widget pixel (x, y); a picture grabbed at a device pixel ratio
// of 2 has four image pixels for it, of which the first is read.
QColor color_at(const QImage &img, int x, int y) {
    const double ratio = img.devicePixelRatio();
    return img.pixelColor(int(x * ratio), int(y * ratio));
}

bool same_color(const QImage &img, int x, int y, const QColor &c) {
    return color_at(img, x, y) == c;
}

// Whether any image pixel of widget pixel (x, y) is of another colour than `c`.
bool ink_at(const QImage &img, int x, int y, const QColor &c) {
    const int ratio = int(img.devicePixelRatio());
    for (int dy = 0; dy < ratio; ++dy)
        for (int dx = 0; dx < ratio; ++dx)
            if (img.pixelColor(x * ratio + dx, y * ratio + dy) != c)
                return true;
    return false;
}

} // namespace

class TestEpochRuler : public QObject {
    Q_OBJECT

private:
    QByteArray saved_tz_;
    bool had_tz_ = false;

private Q_SLOTS:
    void initTestCase() {
        had_tz_ = qEnvironmentVariableIsSet("TZ");
        saved_tz_ = qgetenv("TZ");
    }
    void cleanup() {
        if (had_tz_)
            set_zone(saved_tz_);
        else {
            qunsetenv("TZ");
            tzset();
        }
    }

    void construction() {
        Fixture f;
        QCOMPARE(f.ruler.minimum(), 0);
        QCOMPARE(f.ruler.maximum(), 1000);
        QCOMPARE(f.ruler.value(), 500);
        QCOMPARE(f.ruler.minimumHeight(), 60);
        QCOMPARE(f.ruler.splitValue, 500.0);
        QCOMPARE(f.ruler.current_window_end_time, f.now);
        QCOMPARE(f.ruler.orientation(), Qt::Horizontal);
        QCOMPARE(f.spy.count(), 0);
    }

    // Position of the present moment for a clock standing `offset` seconds after the end.
    void time2slider_data() {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QString>("end");
        QTest::addColumn<double>("offset");
        QTest::addColumn<double>("expected");
        const QString end = QStringLiteral("2024-06-12 12:00:00");
        for (const QByteArray &zone : {QByteArray("UTC"), QByteArray("Europe/Berlin")}) {
            QTest::addRow("%s: at the end", zone.constData()) << zone << end << 0.0 << 500.0;
            QTest::addRow("%s: +30min", zone.constData()) << zone << end << 1800.0 << 575.0;
            QTest::addRow("%s: +12h", zone.constData()) << zone << end << 12.0 * kHour << 650.0 + 150.0 * 11 / 23;
            QTest::addRow("%s: -1d", zone.constData()) << zone << end << -1.0 * kDay << 200.0;
            QTest::addRow("%s: +2y clamps", zone.constData()) << zone << end << 730.0 * kDay << 940.0;
            QTest::addRow("%s: -2y clamps", zone.constData()) << zone << end << -730.0 * kDay << 60.0;
        }
        // Summer time began at 02:00 on 2024-03-31: the calendar day before that
        // noon is 23 real hours long, so 24 real hours back lies below "-1d".
        const QString after_spring = QStringLiteral("2024-03-31 12:00:00");
        QTest::newRow("Berlin: 23h before is -1d")
            << QByteArray("Europe/Berlin") << after_spring << -23.0 * kHour << 200.0;
        QTest::newRow("Berlin: 24h before") << QByteArray("Europe/Berlin") << after_spring << -24.0 * kHour
                                            << 120.0 + 80.0 * (2588400.0 - 86400.0) / (2588400.0 - 82800.0);
        QTest::newRow("UTC: 24h before") << QByteArray("UTC") << after_spring << -24.0 * kHour << 200.0;
    }
    void time2slider() {
        QFETCH(QByteArray, zone);
        QFETCH(QString, end);
        QFETCH(double, offset);
        QFETCH(double, expected);
        set_zone(zone);
        Fixture f;
        f.ruler.current_window_end_time = local_us(end);
        f.now = f.ruler.current_window_end_time + qint64(offset * kUs);
        QVERIFY2(
            qAbs(f.ruler.time2slider() - expected) < 1e-9,
            qPrintable(QStringLiteral("%1 != %2").arg(f.ruler.time2slider(), 0, 'g', 12).arg(expected, 0, 'g', 12)));
    }

    // The moment a position stands for, in seconds from the end.
    void slider2time_data() {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QString>("end");
        QTest::addColumn<int>("position");
        QTest::addColumn<qint64>("expected");
        const QString end = QStringLiteral("2024-06-12 12:00:00");
        for (const QByteArray &zone : {QByteArray("UTC"), QByteArray("Europe/Berlin")}) {
            QTest::addRow("%s: 425", zone.constData()) << zone << end << 425 << qint64(-1800);
            QTest::addRow("%s: 275", zone.constData()) << zone << end << 275 << -(12 * kHour + 1800);
            QTest::addRow("%s: 100", zone.constData()) << zone << end << 100 << -(141 * kDay + 16 * kHour);
            QTest::addRow("%s: 575", zone.constData()) << zone << end << 575 << qint64(1800);
            QTest::addRow("%s: 500", zone.constData()) << zone << end << 500 << qint64(0);
            QTest::addRow("%s: 0", zone.constData()) << zone << end << 0 << -365 * kDay;
            QTest::addRow("%s: 60", zone.constData()) << zone << end << 60 << -365 * kDay;
            QTest::addRow("%s: 1000", zone.constData()) << zone << end << 1000 << 365 * kDay;
        }
        const QByteArray berlin("Europe/Berlin");
        QTest::newRow("Berlin: -1d across spring")
            << berlin << QStringLiteral("2024-03-31 12:00:00") << 200 << -23 * kHour;
        QTest::newRow("Berlin: +1d across autumn")
            << berlin << QStringLiteral("2024-10-26 12:00:00") << 800 << 25 * kHour;
        // The hour after the clocks jump: the wall time an hour earlier does not
        // exist, and the anchor must still lie a real hour before the end.
        QTest::newRow("Berlin: -1h into the gap")
            << berlin << QStringLiteral("2024-03-31 03:30:00") << 350 << -1 * kHour;
        QTest::newRow("Berlin: +1h into the gap")
            << berlin << QStringLiteral("2024-03-31 01:30:00") << 650 << 1 * kHour;
    }
    void slider2time() {
        QFETCH(QByteArray, zone);
        QFETCH(QString, end);
        QFETCH(int, position);
        QFETCH(qint64, expected);
        set_zone(zone);
        Fixture f;
        f.ruler.current_window_end_time = local_us(end);
        QCOMPARE(f.ruler.slider2time(position) - f.ruler.current_window_end_time, expected * kUs);
    }

    void centre_is_now_right_after_a_jump() {
        // Just after the spring jump the "-1h" anchor must not fall onto the end,
        // or the present moment would be drawn at "-1h".
        set_zone("Europe/Berlin");
        Fixture f;
        f.now = local_us(QStringLiteral("2024-03-31 03:10:00"));
        f.ruler.moveTimeValue(double(f.now / kUs));
        QCOMPARE(f.ruler.splitValue, 500.0);
    }

    // Press sets the value from the whole widget width; release decides live or history.
    void press_and_release_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("pressed");
        QTest::addColumn<bool>("live");
        QTest::newRow("600 wide at 150") << 600 << 150 << 250 << false;
        QTest::newRow("700 wide at the right edge") << 700 << 699 << 998 << true;
        QTest::newRow("at the left edge") << 1000 << 0 << 0 << false;
        QTest::newRow("just right of the centre") << 1000 << 501 << 501 << true;
        QTest::newRow("exactly at the split is history") << 1000 << 500 << 500 << false;
    }
    void press_and_release() {
        QFETCH(int, width);
        QFETCH(int, x);
        QFETCH(int, pressed);
        QFETCH(bool, live);
        Fixture f;
        f.ruler.resize(width, 60);
        QTest::mousePress(&f.ruler, Qt::LeftButton, Qt::NoModifier, QPoint(x, 30));
        QCOMPARE(f.ruler.value(), pressed);
        QVERIFY(f.ruler.isSliderDown()); // QSlider took the press as a grab of the handle
        const qint64 end_at_pressed = f.ruler.slider2time(pressed);
        QTest::mouseRelease(&f.ruler, Qt::LeftButton, Qt::NoModifier, QPoint(x, 30));
        QCOMPARE(f.spy.count(), 1);
        QCOMPARE(f.ruler.value(), 500);
        if (live) {
            QCOMPARE(f.last_emitted(), qint64(-1));
            QCOMPARE(f.ruler.splitValue, 500.0);
            QCOMPARE(f.ruler.current_window_end_time, f.now);
        } else {
            QCOMPARE(f.last_emitted(), end_at_pressed / kUs);
            QCOMPARE(f.ruler.current_window_end_time, end_at_pressed);
            QCOMPARE(f.ruler.splitValue, f.ruler.time2slider());
        }
    }

    void releases_left_of_the_first_anchor_all_give_one_year_back() {
        Fixture f;
        f.ruler.resize(1000, 60);
        const qint64 end = f.ruler.current_window_end_time;
        for (int x : {0, 30, 60}) {
            f.ruler.current_window_end_time = end;
            f.ruler.splitValue = 500.0;
            f.click(x);
            QCOMPARE(f.last_emitted(), (end - 365 * kDay * kUs) / kUs);
        }
    }

    void live_slider_measures_from_the_press_not_from_when_live_began() {
        // Hours after going live, "-1h" must mean an hour before now.
        Fixture f;
        f.ruler.resize(1000, 60);
        f.ruler.setValueToNow();
        f.now += 5 * kHour * kUs;
        f.click(350);
        QCOMPARE(f.last_emitted(), f.now / kUs - kHour);
        // A history end is not refreshed by a press: it stays what was chosen.
        const qint64 chosen = f.ruler.current_window_end_time;
        f.now += 2 * kHour * kUs;
        f.click(425);
        QCOMPARE(f.last_emitted(), chosen / kUs - 1800);
    }

    void centre_click_after_time_passed_moves_the_split_above_500() {
        Fixture f;
        f.ruler.resize(1000, 60);
        QTest::mousePress(&f.ruler, Qt::LeftButton, Qt::NoModifier, QPoint(500, 30));
        f.now += 30 * 60 * kUs;
        QTest::mouseRelease(&f.ruler, Qt::LeftButton, Qt::NoModifier, QPoint(500, 30));
        QCOMPARE(f.last_emitted(), (f.now - 30 * 60 * kUs) / kUs);
        QCOMPARE(f.ruler.splitValue, 575.0);
    }

    void non_left_button_press_is_ignored_but_release_acts() {
        for (Qt::MouseButton button : {Qt::RightButton, Qt::MiddleButton}) {
            Fixture f;
            f.ruler.resize(1000, 60);
            QTest::mousePress(&f.ruler, button, Qt::NoModifier, QPoint(100, 30));
            QCOMPARE(f.ruler.value(), 500);
            QCOMPARE(f.spy.count(), 0);
            QTest::mouseRelease(&f.ruler, button, Qt::NoModifier, QPoint(100, 30));
            QCOMPARE(f.spy.count(), 1);
            QCOMPARE(f.last_emitted(), f.now / kUs); // history at the stored end, not live
        }
    }

    void keyboard_moves_silently_and_a_later_release_uses_that_value() {
        Fixture f;
        f.ruler.resize(1000, 60);
        f.ruler.setFocus();
        QTest::keyClick(&f.ruler, Qt::Key_PageDown);
        const int moved = f.ruler.value();
        QVERIFY(moved < 500);
        QCOMPARE(f.spy.count(), 0);
        const qint64 expected = f.ruler.slider2time(moved) / kUs;
        f.click(900, Qt::RightButton);
        QCOMPARE(f.last_emitted(), expected);
    }

    void far_past_and_future_ends() {
        Fixture f;
        f.ruler.resize(1000, 60);
        // More than a year before now: the present sits at 940, only 941.. is live.
        f.ruler.moveTimeValue(double(f.now / kUs - 400 * kDay));
        QCOMPARE(f.ruler.splitValue, 940.0);
        f.ruler.setValue(940);
        f.click(900, Qt::RightButton);
        QVERIFY(f.last_emitted() >= 0);
        f.ruler.moveTimeValue(double(f.now / kUs - 400 * kDay));
        f.ruler.setValue(941);
        f.click(900, Qt::RightButton);
        QCOMPARE(f.last_emitted(), qint64(-1));

        // An end two hours ahead: the present lies left of the centre, so a
        // release left of the centre but right of it returns to live.
        f.ruler.moveTimeValue(double(f.now / kUs + 2 * kHour));
        QCOMPARE(f.ruler.splitValue, 200.0 + 150.0 * 79200 / 82800);
        f.click(400);
        QCOMPARE(f.last_emitted(), qint64(-1));
    }

    void emitted_end_drops_the_fraction() {
        Fixture f;
        f.ruler.resize(1000, 60);
        const qint64 whole = f.now / kUs - kDay;
        f.ruler.moveTimeValue(double(whole) + 5.9);
        f.click(500);
        QCOMPARE(f.last_emitted(), whole + 5);
    }

    void ends_after_2038_survive() {
        Fixture f;
        f.now = qint64(4102444800) * kUs; // 2100-01-01
        f.ruler.resize(1000, 60);
        f.ruler.setValueToNow();
        f.click(500);
        QCOMPARE(f.last_emitted(), qint64(4102444800));
    }

    void setValueToNow_always_emits_and_moveTimeValue_never() {
        Fixture f;
        f.ruler.setValueToNow();
        f.ruler.setValueToNow();
        QCOMPARE(f.spy.count(), 2);
        QCOMPARE(f.last_emitted(), qint64(-1));

        f.ruler.setValue(300);
        f.ruler.moveTimeValue(double(f.now / kUs) - 1800.5);
        QCOMPARE(f.spy.count(), 2);
        QCOMPARE(f.ruler.value(), 500);
        QCOMPARE(f.ruler.current_window_end_time, f.now - 1800 * kUs - kUs / 2);
        QCOMPARE(f.ruler.splitValue, 500.0 + 75.0 * 1800.5 / 1800);

        f.now += kHour * kUs;
        f.ruler.setValueToNow();
        QCOMPARE(f.spy.count(), 3);
        QCOMPARE(f.ruler.splitValue, 500.0);
        QCOMPARE(f.ruler.current_window_end_time, f.now);
    }

    // Painted pixels at the coordinates the drawing rules give.
    void painting_1000x40() {
        Fixture f;
        f.ruler.setMinimumHeight(40);
        f.ruler.resize(1000, 40);
        const QImage img = f.ruler.grab().toImage();
        const QColor blue(QStringLiteral("#1296DB")), gray(128, 128, 128);
        const QColor background = color_at(img, 300, 2);
        QVERIFY(background != blue && background != gray);
        for (int y = 10; y <= 17; ++y) {
            QVERIFY(same_color(img, 0, y, blue));
            QVERIFY(same_color(img, 494, y, blue));
            QVERIFY(same_color(img, 503, y, gray));
            QVERIFY(same_color(img, 999, y, gray));
        }
        QVERIFY(!same_color(img, 100, 9, blue));
        QVERIFY(!same_color(img, 100, 18, blue));
        // handle: x 495..502, rows 6..23
        for (int y : {6, 9, 18, 23}) {
            QVERIFY(same_color(img, 495, y, blue));
            QVERIFY(same_color(img, 502, y, blue) || y >= 18); // the centre tick may be drawn over it
            QVERIFY(!same_color(img, 494, y, blue) || (y >= 10 && y <= 17));
            QVERIFY(!same_color(img, 503, y, blue));
        }
        QVERIFY(!same_color(img, 498, 5, blue));
        QVERIFY(!same_color(img, 498, 24, blue));
        // tick lines hang from the groove's lower edge down to y = 23
        for (int x : {60, 120, 200, 350, 650, 800, 880, 940}) {
            QVERIFY2(color_at(img, x, 20) != background, qPrintable(QString::number(x)));
            QCOMPARE(color_at(img, x + 3, 20), background);
        }
        // labels sit below the ticks and end on the bottom row
        bool ink_on_bottom_rows = false;
        for (int y = 30; y <= 39; ++y)
            for (int x = 55; x < 80; ++x)
                ink_on_bottom_rows |= color_at(img, x, y) != background;
        QVERIFY(ink_on_bottom_rows);
    }

    void painting_geometry_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<double>("split");
        QTest::addColumn<int>("groove_top");
        QTest::addColumn<int>("split_pos");
        QTest::newRow("height 60") << 1000 << 60 << 500.0 << 20 << 500;
        QTest::newRow("odd height rounds down") << 1000 << 41 << 500.0 << 10 << 500;
        QTest::newRow("width 999 truncates") << 999 << 40 << 500.0 << 10 << 499;
        QTest::newRow("fractional split") << 600 << 40 << 721.739 << 10 << 433;
        QTest::newRow("split 350 on 700") << 700 << 40 << 350.0 << 10 << 245;
    }
    void painting_geometry() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(double, split);
        QFETCH(int, groove_top);
        QFETCH(int, split_pos);
        Fixture f;
        f.ruler.setMinimumHeight(height);
        f.ruler.resize(width, height);
        f.ruler.setValue(0); // handle out of the way at the left end
        f.ruler.splitValue = split;
        const QImage img = f.ruler.grab().toImage();
        const QColor blue(QStringLiteral("#1296DB")), gray(128, 128, 128);
        QVERIFY(same_color(img, split_pos - 1, groove_top, blue));
        QVERIFY(same_color(img, split_pos, groove_top, gray));
        QVERIFY(same_color(img, split_pos + 2, groove_top + 7, gray)); // clear of a tick's cap
        QVERIFY(!same_color(img, split_pos, groove_top + 8, gray));
        QVERIFY(!same_color(img, split_pos, groove_top - 1, gray));
        // value 0: only the handle's right three columns show
        QVERIFY(same_color(img, 2, groove_top - 4, blue));
        QVERIFY(!same_color(img, 3, groove_top - 4, blue));
    }

    void painting_ticks_and_handle_round_differently() {
        // 350 / 1000 * 700 is just below 245 in double precision: tick at 244,
        // handle left edge at 239, while the split (multiplying first) is at 245.
        Fixture f;
        f.ruler.setMinimumHeight(40);
        f.ruler.resize(700, 40);
        f.ruler.setValue(350);
        const QImage img = f.ruler.grab().toImage();
        const QColor blue(QStringLiteral("#1296DB"));
        QVERIFY(same_color(img, 239, 6, blue));
        QVERIFY(!same_color(img, 238, 6, blue));
        QVERIFY(same_color(img, 246, 6, blue));
        QVERIFY(!same_color(img, 247, 6, blue));

        f.ruler.setValue(0);
        const QImage ticks = f.ruler.grab().toImage();
        const QColor background = color_at(ticks, 300, 2);
        // The tick at 244 (not 245) shows in column 243 once antialiased.
        QVERIFY(ink_at(ticks, 243, 20, background));
        QVERIFY(!ink_at(ticks, 246, 20, background));
    }

    void painting_handle_at_the_right_end() {
        Fixture f;
        f.ruler.setMinimumHeight(40);
        f.ruler.resize(1000, 40);
        f.ruler.setValue(1000);
        const QImage img = f.ruler.grab().toImage();
        const QColor blue(QStringLiteral("#1296DB"));
        QVERIFY(same_color(img, 995, 6, blue));
        QVERIFY(same_color(img, 999, 6, blue));
        QVERIFY(!same_color(img, 994, 6, blue));
    }
};

QTEST_MAIN(TestEpochRuler)
#include "tst_epochRuler.moc"
