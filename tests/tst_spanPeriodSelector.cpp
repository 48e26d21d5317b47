/*
 * Drives a PeriodSelector through its list, its quick buttons, direct calls and its custom range
 * dialog, and checks the signals it emits and the state it shows afterwards. The dialog tests hand
 * the selector a fixed clock, so expected ranges are exact seconds. A DialogScript passed by
 * reference to a ScopedDialogHook stands in for the user: it records what a dialog proposed, may
 * edit the two fields, and returns the answer. The tests share the global time settings with the
 * selector, so these are reset before each test and filled in before a dialog opens.
 */
#include "modal_runner.h"
#include "sharedState.h"
#include "spanPanel.h"

#include <QComboBox>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <functional>

namespace {

// Joins the keys of the checked quick buttons in button order, which relies on common_buttons and
// common_keys having the same order. The result is empty when no button is checked, so one
// comparison proves both which button is on and that no other is.
QString checked_keys(const PeriodSelector &s) {
    QStringList out;
    for (std::size_t i = 0; i < s.common_buttons.size(); ++i)
        if (s.common_buttons[i]->isChecked())
            out << s.common_keys[int(i)];
    return out.join(QLatin1Char(','));
}

// The key has to be one of common_keys: for another, indexOf gives -1, which is no usable index.
QPushButton *quick_button(const PeriodSelector &s, const QString &key) {
    return s.common_buttons[std::size_t(s.common_keys.indexOf(key))];
}

// What the custom range dialog showed and what the test answered.
struct DialogScript {
    // Left empty, the proposed values are answered as they stand.
    std::function<void(QDateTimeEdit *start, QDateTimeEdit *end)> edit;
    int answer = QDialog::Accepted;
    QString title;
    QDateTime proposed_start, proposed_end;
    QStringList boxes; // "title|text" of every message box
    int openings = 0;

    // Message boxes come through the same call as the range dialog, so they are told apart first.
    // A box is logged and answered with Ok without counting as an opening or touching the recorded
    // proposals.
    int operator()(QDialog *dialog) {
        if (auto *box = qobject_cast<QMessageBox *>(dialog)) {
            boxes << box->windowTitle() + QLatin1Char('|') + box->text();
            return QMessageBox::Ok;
        }
        ++openings;
        title = dialog->windowTitle();
        auto *start = dialog->findChild<QDateTimeEdit *>(QStringLiteral("start_edit"));
        auto *end = dialog->findChild<QDateTimeEdit *>(QStringLiteral("end_edit"));
        // Read before the edit runs, so these stay the dialog's own proposals and not the test's
        // values.
        proposed_start = start->dateTime();
        proposed_end = end->dateTime();
        if (edit)
            edit(start, end);
        return answer;
    }
};

} // namespace

class TestPeriodSelector : public QObject {
    Q_OBJECT

private:
    // 2024-06-12 12:34:56.789 local time; the milliseconds must vanish from the range.
    qint64 now_us_ = QDateTime(QDate(2024, 6, 12), QTime(12, 34, 56, 789), Qt::LocalTime).toMSecsSinceEpoch() * 1000;
    // Integer division drops the fraction: 12:34:56.789 becomes 12:34:56, the second that the
    // dialog's values are compared with.
    qint64 now_s() const { return now_us_ / 1000000; }

private Q_SLOTS:
    // Qt Test runs this before each test function and each data row, so a duration, mode or end
    // time set by one test doesn't reach the next.
    void init() { table_data_global.timeInfo = TimeInfo{}; }

    void construction_shows_30min() {
        PeriodSelector s;
        QCOMPARE(s.combo->currentText(), QStringLiteral("30min"));
        QCOMPARE(checked_keys(s), QStringLiteral("30min"));
        QCOMPARE(s.combo->count(), 18);
        QCOMPARE(s.combo->itemText(0), QStringLiteral("5min"));
        QCOMPARE(s.combo->itemText(17), QStringLiteral("365d"));
        // 365 days of 86400 seconds, matching the last label in the list.
        QCOMPARE(s.duration_map.back().second, 31536000);
        QCOMPARE(s.custom_range_btn->text(), QStringLiteral("Custom"));
        QCOMPARE(s.custom_range_btn->toolTip(), QStringLiteral("Custom Time Range"));
    }

    void fresh_rate_bounds_data() {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<int>("rate");
        // The pairs sit on both sides of each step, and the upper bound belongs to the lower rate:
        // 7200 gives 5, 7201 gives 10. Zero and negative lengths take the lowest rate. The last
        // value, 2 to the power of 40, would become 0 if cut to 32 bits and give 1 instead of 20.
        const std::pair<qint64, int> cases[] = {{-5, 1},     {0, 1},      {3600, 1},      {3601, 5},
                                                {7200, 5},   {7201, 10},  {28800, 10},    {28801, 15},
                                                {86400, 15}, {86401, 20}, {31536000, 20}, {qint64(1) << 40, 20}};
        for (const auto &c : cases)
            QTest::addRow("%lld", static_cast<long long>(c.first)) << c.first << c.second;
    }
    void fresh_rate_bounds() {
        QFETCH(qint64, seconds);
        QFETCH(int, rate);
        QCOMPARE(PeriodSelector::get_fresh_rate(seconds), rate);
    }

    // Every way of choosing a period: how often it is announced, and what the
    // list and the quick buttons show afterwards.
    void announcements_data() {
        QTest::addColumn<QString>("start");  // label shown before the action
        QTest::addColumn<QString>("action"); // pick:<label> click:<key> set:<seconds> zoom:<direction>
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<int>("rate");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("checked");
        // clang-format off
        QTest::newRow("pick 2h") << "30min" << "pick:2h" << 1 << 7200 << 5 << "2h" << "2h";
        // 14400 lies between 7201 and 28800, hence rate 10. With no quick button for 4h, the one
        // checked before must be released.
        QTest::newRow("pick 4h has no button") << "30min" << "pick:4h" << 1 << 14400 << 10 << "4h" << "";
        // Choosing the entry already shown changes nothing in the list, so nothing is announced.
        // The zeros in such rows are placeholders that are not compared.
        QTest::newRow("pick the shown entry") << "30min" << "pick:30min" << 0 << 0 << 0 << "30min" << "30min";
        QTest::newRow("click 1d from 5min") << "5min" << "click:1d" << 1 << 86400 << 15 << "1d" << "1d";
        // Unlike picking the shown entry, clicking a checked button announces its period again and
        // leaves it checked.
        QTest::newRow("click the checked 30min") << "30min" << "click:30min" << 1 << 1800 << 1 << "30min" << "30min";
        QTest::newRow("set the shown 2h") << "2h" << "set:7200" << 1 << 7200 << 5 << "2h" << "2h";
        QTest::newRow("set 300") << "30min" << "set:300" << 1 << 300 << 1 << "5min" << "";
        // 4000 seconds matches no entry; the selection stays and no signal goes out.
        QTest::newRow("set an unknown length") << "30min" << "set:4000" << 0 << 0 << 0 << "30min" << "30min";
        QTest::newRow("zoom default is in") << "1h" << "zoom:" << 1 << 1800 << 1 << "30min" << "30min";
        // Zooming moves one entry along the list: -1 goes to the next longer period, 1 to the next
        // shorter. At either end it stays put and stays silent.
        QTest::newRow("zoom out from 12h") << "12h" << "zoom:-1" << 1 << 86400 << 15 << "1d" << "1d";
        QTest::newRow("zoom in at 5min") << "5min" << "zoom:1" << 0 << 0 << 0 << "5min" << "";
        QTest::newRow("zoom out at 365d") << "365d" << "zoom:-1" << 0 << 0 << 0 << "365d" << "";
        QTest::newRow("zoom direction 0") << "2h" << "zoom:0" << 0 << 0 << 0 << "2h" << "2h";
        QTest::newRow("zoom direction 2") << "2h" << "zoom:2" << 0 << 0 << 0 << "2h" << "2h";
        // clang-format on
    }
    void announcements() {
        QFETCH(QString, start);
        QFETCH(QString, action);
        QFETCH(int, count);
        QFETCH(int, seconds);
        QFETCH(int, rate);
        QFETCH(QString, shown);
        QFETCH(QString, checked);
        PeriodSelector s;
        s.combo->setCurrentText(start);
        QCOMPARE(s.combo->currentText(), start);
        // Created after the starting label is set, so that first change is not counted.
        QSignalSpy spy(&s, &PeriodSelector::duration_changed_signal);

        const QString kind = action.section(QLatin1Char(':'), 0, 0);
        // Empty for "zoom:", which selects the call without an argument and so tests the default
        // direction.
        const QString arg = action.section(QLatin1Char(':'), 1);
        if (kind == QLatin1String("pick"))
            s.combo->setCurrentText(arg);
        else if (kind == QLatin1String("click"))
            QTest::mouseClick(quick_button(s, arg), Qt::LeftButton);
        else if (kind == QLatin1String("set"))
            s.set_duration(int(*parse_int(arg.toStdString())));
        else if (arg.isEmpty())
            s.cursor_zoom_in();
        else
            s.cursor_zoom_in(int(*parse_int(arg.toStdString())));

        QCOMPARE(spy.count(), count);
        // Without an announcement there are no arguments to read.
        if (count == 1) {
            QCOMPARE(spy.at(0).at(0).toInt(), seconds);
            QCOMPARE(spy.at(0).at(1).toInt(), rate);
        }
        QCOMPARE(s.combo->currentText(), shown);
        QCOMPARE(checked_keys(s), checked);
    }

    // The stored window ends a day earlier, yet the proposal ends at the clock's now and takes
    // just its length from the settings: 1800 seconds, from 12:04:56 to 12:34:56.
    void custom_range_accepted_unedited_is_the_current_length_ending_now() {
        table_data_global.timeInfo.duration_sec = 1800;
        table_data_global.timeInfo.running_mode = 2;
        table_data_global.timeInfo.endtime = now_s() - 86400; // a history window elsewhere
        PeriodSelector s([this] { return now_us_; });
        QSignalSpy ranges(&s, &PeriodSelector::custom_range_signal);
        QSignalSpy periods(&s, &PeriodSelector::duration_changed_signal);
        DialogScript script;
        // Passed by reference so that what the dialog showed lands in this script, where the
        // checks below read it.
        ScopedDialogHook hook(std::ref(script));
        QTest::mouseClick(s.custom_range_btn, Qt::LeftButton);
        QCOMPARE(script.openings, 1);
        QCOMPARE(script.title, QStringLiteral("Custom Time Range"));
        QCOMPARE(script.proposed_end.toSecsSinceEpoch(), now_s());
        QCOMPARE(ranges.count(), 1);
        QCOMPARE(ranges.at(0).at(0).toLongLong(), now_s() - 1800);
        QCOMPARE(ranges.at(0).at(1).toLongLong(), now_s());
        QCOMPARE(periods.count(), 0);
        QCOMPARE(s.combo->currentText(), QStringLiteral("30min"));
        QVERIFY(script.boxes.isEmpty());
    }

    void custom_range_edits_data() {
        QTest::addColumn<qint64>("start_offset"); // seconds from now the user sets
        QTest::addColumn<qint64>("end_offset");
        QTest::addColumn<bool>("emitted");
        // The end must be strictly later: equal times are refused, while a range of one second is
        // accepted.
        QTest::newRow("end equal to start") << qint64(-600) << qint64(-600) << false;
        QTest::newRow("one second") << qint64(-600) << qint64(-599) << true;
        QTest::newRow("start after end") << qint64(-100) << qint64(-200) << false;
        QTest::newRow("ends in the future") << qint64(-3600) << qint64(7200) << true;
        // Added to the fixed now, these offsets land in January 2100, an hour apart. Both ends
        // exceed 2147483647, the largest signed 32-bit value, so a narrowed timestamp would show
        // up.
        QTest::newRow("after 2038") << qint64(4102444800) - 1717000000 << qint64(4102448400) - 1717000000 << true;
    }
    void custom_range_edits() {
        QFETCH(qint64, start_offset);
        QFETCH(qint64, end_offset);
        QFETCH(bool, emitted);
        PeriodSelector s([this] { return now_us_; });
        QSignalSpy ranges(&s, &PeriodSelector::custom_range_signal);
        DialogScript script;
        const qint64 start = now_s() + start_offset, end = now_s() + end_offset;
        script.edit = [&](QDateTimeEdit *a, QDateTimeEdit *b) {
            a->setDateTime(QDateTime::fromSecsSinceEpoch(start));
            b->setDateTime(QDateTime::fromSecsSinceEpoch(end));
        };
        ScopedDialogHook hook(std::ref(script));
        s.open_custom_range_dialog();
        if (emitted) {
            QCOMPARE(ranges.count(), 1);
            QCOMPARE(ranges.at(0).at(0).toLongLong(), start);
            QCOMPARE(ranges.at(0).at(1).toLongLong(), end);
            QVERIFY(script.boxes.isEmpty());
        } else {
            QCOMPARE(ranges.count(), 0);
            QCOMPARE(script.boxes, QStringList{QStringLiteral("Error|End time must be later than start time")});
            // The next opening proposes the default window again, not the refused values.
            script.edit = nullptr;
            // With no edit set, this opening records fresh proposals in the same script, replacing
            // those of the first.
            s.open_custom_range_dialog();
            QCOMPARE(script.proposed_end.toSecsSinceEpoch(), now_s());
            QCOMPARE(script.proposed_start.toSecsSinceEpoch(), now_s() - table_data_global.timeInfo.duration_sec);
        }
    }

    void custom_range_cancelled_emits_nothing() {
        table_data_global.timeInfo.duration_sec = 7200;
        // Copied before the dialog opens, to show that cancelling leaves the shared settings
        // untouched.
        const TimeInfo before = table_data_global.timeInfo;
        PeriodSelector s([this] { return now_us_; });
        QSignalSpy ranges(&s, &PeriodSelector::custom_range_signal);
        DialogScript script;
        script.answer = QDialog::Rejected;
        ScopedDialogHook hook(std::ref(script));
        s.open_custom_range_dialog();
        QCOMPARE(script.proposed_start.toSecsSinceEpoch(), now_s() - 7200);
        QCOMPARE(ranges.count(), 0);
        QVERIFY(script.boxes.isEmpty());
        QCOMPARE(table_data_global.timeInfo.duration_sec, before.duration_sec);
        QCOMPARE(table_data_global.timeInfo.endtime, before.endtime);
        QCOMPARE(table_data_global.timeInfo.running_mode, before.running_mode);
    }
};

// The test class is declared in this source file, so its generated moc code has to be included
// below.
QTEST_MAIN(TestPeriodSelector)
#include "tst_spanPeriodSelector.moc"
