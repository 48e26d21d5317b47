// A date and time typed into the four date-time editors, the custom range
// dialog's start and end and the export tab's start and end, with the key
// events a keyboard sends (Shift pressed around ":"), from each way a user
// starts typing. The edited field first holds a time whose year, date and time
// all differ from what is typed; checked are the text the field shows, that it
// shows the value it holds, and that the range the custom range hands on (its
// signal and the time settings) and the range of the export request are that
// value.
#include "csvDump.h"
#include "modal_runner.h"
#include "sharedState.h"
#include "spanPanel.h"
#include "spanPanel_dateTimeEdit.h"
#include "testdb.h"
#include "typed_slips.h"

#include <QClipboard>
#include <QDateTimeEdit>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>

namespace {

const QString kFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

qint64 local_s(const QString &text) {
    const QDateTime dt = QDateTime::fromString(text, kFormat);
    return QDateTime(dt.date(), dt.time(), Qt::LocalTime).toSecsSinceEpoch();
}

QDateTime local(qint64 seconds) {
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::LocalTime);
}

// A point on the middle of the character at `index`: a click there puts the
// cursor right after that character.
QPoint char_point(QLineEdit *edit, int index) {
    const int y = edit->height() / 2;
    for (int x = 0; x < edit->width(); ++x)
        if (edit->cursorPositionAt(QPoint(x, y)) > index)
            return {x, y};
    return {};
}

// Counts the Shift presses and releases, keys without text, that reach a widget.
struct ShiftWatch : QObject {
    int presses = 0, releases = 0;
    explicit ShiftWatch(QObject *watched) { watched->installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *event) override {
        const bool press = event->type() == QEvent::KeyPress, release = event->type() == QEvent::KeyRelease;
        if ((press || release) && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Shift &&
            static_cast<QKeyEvent *>(event)->text().isEmpty())
            ++(press ? presses : releases);
        return false;
    }
};

// The process's time zone for one scope; universal time again after it.
struct ZoneScope {
    explicit ZoneScope(const QString &zone) {
        if (!zone.isEmpty())
            set(zone.toLatin1().constData());
    }
    ~ZoneScope() { set("UTC"); }
    static void set(const char *zone) {
        setenv("TZ", zone, 1);
        tzset();
    }
};

// The field shows the value it holds.
void check_shows_what_it_holds(QDateTimeEdit *edit, const QString &after) {
    QVERIFY2(edit->text() == edit->locale().toString(edit->dateTime(), edit->displayFormat()),
             qPrintable(QStringLiteral("after %1 the field shows %2 and holds %3")
                            .arg(after, edit->text(), edit->dateTime().toString(Qt::ISODate))));
}

bool active(QWidget *window) {
    window->show();
    window->activateWindow();
    return QTest::qWaitForWindowActive(window);
}

// How the user starts: a section by its first character in "yyyy-MM-dd HH:mm:ss".
const std::map<QString, int> kSectionChar = {{QStringLiteral("year"), 1},    {QStringLiteral("month"), 5},
                                             {QStringLiteral("day"), 8},     {QStringLiteral("hour"), 11},
                                             {QStringLiteral("minute"), 14}, {QStringLiteral("second"), 17}};

// `start`: "double-click <section>", "click <section>", "Ctrl+A" (after a click
// on the hour), "triple click" or "Tab" (focus from the keyboard). In `keys`
// ">" and "<" are the Right and Left arrows, "^" is the Up arrow and "~" is
// Backspace; every other character is typed, ":" with Shift as on a keyboard
// where it needs Shift. `after_each_key` runs after every key.
void type_into(QDateTimeEdit *edit, const QString &start, const QString &keys,
               const std::function<void()> &after_each_key = {}) {
    QLineEdit *line = edit->findChild<QLineEdit *>();
    const QString verb = start.section(QLatin1Char(' '), 0, -2);
    const QString section = start.section(QLatin1Char(' '), -1);
    if (start == QLatin1String("Tab")) {
        edit->setFocus(Qt::TabFocusReason);
    } else if (start == QLatin1String("Ctrl+A")) {
        QTest::mouseClick(line, Qt::LeftButton, Qt::NoModifier, char_point(line, kSectionChar.at("hour")));
        QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    } else if (start == QLatin1String("triple click")) {
        const QPoint at = char_point(line, kSectionChar.at("month"));
        QTest::mouseDClick(line, Qt::LeftButton, Qt::NoModifier, at);
        QTest::mouseClick(line, Qt::LeftButton, Qt::NoModifier, at);
    } else if (verb == QLatin1String("double-click")) {
        QTest::mouseDClick(line, Qt::LeftButton, Qt::NoModifier, char_point(line, kSectionChar.at(section)));
    } else if (verb == QLatin1String("click")) {
        QTest::mouseClick(line, Qt::LeftButton, Qt::NoModifier, char_point(line, kSectionChar.at(section)));
    } else {
        QFAIL(qPrintable(QStringLiteral("unknown start: ") + start));
    }
    QCOMPARE(QApplication::focusWidget(), edit);
    const ShiftWatch shift(edit);
    for (const QChar c : keys) {
        if (c == QLatin1Char('>'))
            QTest::keyClick(edit, Qt::Key_Right);
        else if (c == QLatin1Char('<'))
            QTest::keyClick(edit, Qt::Key_Left);
        else if (c == QLatin1Char('^'))
            QTest::keyClick(edit, Qt::Key_Up);
        else if (c == QLatin1Char('~'))
            QTest::keyClick(edit, Qt::Key_Backspace);
        else
            QTest::keyClick(edit, c.toLatin1(), c == QLatin1Char(':') ? Qt::ShiftModifier : Qt::NoModifier);
        if (after_each_key)
            after_each_key();
    }
    QCOMPARE(shift.presses, int(keys.count(QLatin1Char(':'))));
    QCOMPARE(shift.releases, shift.presses);
}

} // namespace

class TestTypedDateTime : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;

private Q_SLOTS:
    void initTestCase() {
        ZoneScope::set("UTC");
        QVERIFY(dir_.isValid());
    }

    void typed_as_typed_data() {
        QTest::addColumn<QString>("editor");
        QTest::addColumn<QString>("before"); // what the edited field holds first
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("typed"); // what the edited field holds afterwards
        QTest::addColumn<QString>("zone");  // the time zone, universal time when empty
        const QString before = QStringLiteral("2025-03-09 13:39:52");
        const struct {
            const char *name, *before, *start, *keys, *typed;
            const char *zone = nullptr;
        } cases[] = {
            {"from the year", nullptr, "double-click year", "2026-12-17 21:30:00", "2026-12-17 21:30:00"},
            {"from the year, by Tab", nullptr, "Tab", "2026-12-18 04:20:00", "2026-12-18 04:20:00"},
            {"after Ctrl+A", nullptr, "Ctrl+A", "2026-12-18 04:20:00", "2026-12-18 04:20:00"},
            {"after a triple click", nullptr, "triple click", "2026-12-16 05:00:00", "2026-12-16 05:00:00"},
            {"from the 31st into February", "2025-01-31 13:39:52", "Ctrl+A", "2026-02-28 04:20:00",
             "2026-02-28 04:20:00"},
            {"in full from the hour", nullptr, "double-click hour", "2026-12-18 04:20:00", "2026-12-18 04:20:00"},
            {"in full from a click into the day", nullptr, "click day", "2026-12-17 21:30:00", "2026-12-17 21:30:00"},
            {"the date alone from the minutes", nullptr, "double-click minute", "2026-12-18", "2026-12-18 13:39:52"},
            {"hour and minutes without separators", nullptr, "double-click hour", "2026", "2025-03-09 20:26:52"},
            {"the time from the hour", nullptr, "double-click hour", "04:20:00", "2025-03-09 04:20:00"},
            {"the time from a click into the hour", nullptr, "click hour", "21:30:00", "2025-03-09 21:30:00"},
            {"a one-digit hour that fills it", nullptr, "double-click hour", "9:05:07", "2025-03-09 09:05:07"},
            {"a one-digit hour ended by its separator", nullptr, "double-click hour", "1:05:07", "2025-03-09 01:05:07"},
            {"minutes and seconds", nullptr, "double-click minute", "20:00", "2025-03-09 13:20:00"},
            {"one section", nullptr, "double-click day", "18", "2025-03-18 13:39:52"},
            {"a separator moving on from a chosen section", nullptr, "double-click month", "-18",
             "2025-03-18 13:39:52"},
            {"Right after each section", nullptr, "double-click year", "2026>12>18>04>20>00", "2026-12-18 04:20:00"},
            {"Right into the month", nullptr, "double-click year", ">12-18", "2025-12-18 13:39:52"},
            {"Left back into the minutes", nullptr, "double-click second", "<<<20:00", "2025-03-09 13:20:00"},
            // A digit too many stays refused where the run has got to, as in a
            // plain QDateTimeEdit; only a run holding a full year and "-" is a date.
            {"one digit too many after the time", nullptr, "double-click hour", "2359590", "2025-03-09 23:59:59"},
            {"one digit too many after a time with zeros", nullptr, "double-click hour", "0420000",
             "2025-03-09 04:20:00"},
            {"one digit too many in the seconds", nullptr, "double-click second", "059", "2025-03-09 13:39:05"},
            {"one digit too many after all in full from the hour", nullptr, "double-click hour", "2026-12-18 04:20:000",
             "2026-12-18 04:20:00"},
            {"a month Qt refuses to extend holds what it shows", nullptr, "double-click month", "15",
             "2025-01-09 13:39:52"},
            {"month and day typed from the hour without a year", nullptr, "double-click hour", "12-18",
             "2025-03-09 12:18:52"},
            {"a separator Qt refuses in the day", nullptr, "double-click day", "1-2", "2025-03-12 13:39:52"},
            // Backspace and the arrows end a run: what follows starts afresh
            // where the cursor then stands.
            {"Backspace after a digit too many", nullptr, "double-click hour", "2359590~8", "2025-03-09 23:59:58"},
            {"Left into the seconds after a digit too many", nullptr, "double-click hour", "2359590<7",
             "2025-03-09 23:59:07"},
            {"Backspace, then all in full from the minutes", nullptr, "double-click hour", "7~2026-12-18 04:20:000",
             "2026-12-18 04:20:00"},
            {"Right, then all in full inside the minutes", nullptr, "double-click hour", "7>2026-12-18 04:20:000",
             "2026-12-18 04:20:00"},
            {"Up, then all in full from the minutes", nullptr, "double-click hour", "7^2026-12-18 04:20:000",
             "2026-12-18 04:20:00"},
            // Between separators a part is one part, whatever its length: a
            // digit too many never lands in the next part.
            {"the month's 2 twice, from the year", "2025-06-15 10:30:45", "double-click year", "2026-122-18 04:20:00",
             "2026-12-18 04:20:00"},
            {"the month's 2 twice, from the day", "2025-06-15 10:30:45", "double-click day", "2026-122-18 04:20:00",
             "2026-12-18 04:20:00"},
            {"the month's 2 twice, from the hour", "2025-06-15 10:30:45", "double-click hour", "2026-122-18 04:20:00",
             "2026-12-18 04:20:00"},
            {"the month's 1 twice", "2025-06-15 10:30:45", "double-click year", "2026-112-18 04:20:00",
             "2026-11-18 04:20:00"},
            {"the hour's 4 twice", "2025-06-15 10:30:45", "double-click year", "2026-12-18 044:20:00",
             "2026-12-18 04:20:00"},
            {"the year's 6 twice, from the hour", "2025-06-15 10:30:45", "double-click hour", "20266-12-18 04:20:00",
             "2026-12-18 04:20:00"},
            {"a leading zero in the month", "2025-06-15 10:30:45", "Ctrl+A", "2026-012-18 04:20:00",
             "2026-12-18 04:20:00"},
            {"a time the clock change skips", "2025-06-15 10:30:45", "double-click year", "2025-03-30 02:30:00",
             "2025-03-30 03:30:00", "Europe/Berlin"},
        };
        for (const char *editor : {"range start", "range end", "export start", "export end"})
            for (const auto &c : cases)
                QTest::addRow("%s: %s", editor, c.name)
                    << QString::fromLatin1(editor) << (c.before ? QString::fromLatin1(c.before) : before)
                    << QString::fromLatin1(c.start) << QString::fromLatin1(c.keys) << QString::fromLatin1(c.typed)
                    << QString::fromLatin1(c.zone ? c.zone : "");
    }
    void typed_as_typed() {
        QFETCH(QString, editor);
        QFETCH(QString, before);
        QFETCH(QString, start);
        QFETCH(QString, keys);
        QFETCH(QString, typed);
        QFETCH(QString, zone);
        const ZoneScope in_zone(zone);
        const bool edits_start = editor.endsWith(QLatin1String("start"));
        // The other end an hour away, so that the range is one the dialog and the export take.
        const qint64 want = local_s(typed);
        const qint64 other = edits_start ? want + 3600 : want - 3600;
        const qint64 want_start = edits_start ? want : other;
        const qint64 want_end = edits_start ? other : want;
        // Fills both editors, types into the one of this row and tells what it
        // shows, what that text reads as in the editor's format and what it holds.
        QString shown;
        QDateTime shown_value, held;
        const auto fill_and_type = [&](QDateTimeEdit *start_edit, QDateTimeEdit *end_edit) {
            QDateTimeEdit *edited = edits_start ? start_edit : end_edit;
            (edits_start ? end_edit : start_edit)->setDateTime(local(other));
            edited->setDateTime(local(local_s(before)));
            type_into(edited, start, keys);
            shown = edited->text();
            shown_value = edited->locale().toDateTime(shown, edited->displayFormat());
            held = edited->dateTime();
        };
        // The field shows what was typed and the value it holds, and that value
        // is the one handed on below.
        const auto check_shown_is_held = [&] {
            QCOMPARE(shown, typed);
            QVERIFY2(shown_value.isValid(), qPrintable(shown));
            QCOMPARE(shown_value, held);
            QCOMPARE(held.toSecsSinceEpoch(), want);
        };

        if (editor.startsWith(QLatin1String("range"))) {
            table_data_global.timeInfo = TimeInfo{};
            SpanPanel panel([] { return qint64(1700000000) * 1000000; });
            QSignalSpy range(panel.periodSelector, &PeriodSelector::custom_range_signal);
            QStringList boxes;
            ScopedDialogHook hook([&](QDialog *dialog) {
                if (auto *box = qobject_cast<QMessageBox *>(dialog)) {
                    boxes << box->text();
                    return int(QMessageBox::Ok);
                }
                if (!active(dialog))
                    return int(QDialog::Rejected);
                fill_and_type(dialog->findChild<QDateTimeEdit *>(QStringLiteral("start_edit")),
                              dialog->findChild<QDateTimeEdit *>(QStringLiteral("end_edit")));
                return int(QDialog::Accepted);
            });
            QTest::mouseClick(panel.periodSelector->custom_range_btn, Qt::LeftButton);
            check_shown_is_held();
            if (QTest::currentTestFailed())
                return;
            QCOMPARE(boxes, QStringList());
            QCOMPARE(range.size(), 1);
            QCOMPARE(range.at(0).at(0).toLongLong(), want_start);
            QCOMPARE(range.at(0).at(1).toLongLong(), want_end);
            QCOMPARE(*table_data_global.timeInfo.endtime, want_end);
            QCOMPARE(qint64(table_data_global.timeInfo.duration_sec), want_end - want_start);
            QCOMPARE(table_data_global.timeInfo.running_mode, 2);
            return;
        }

        TSDBConn::tag_list = {test_tag(1, "a", nullptr)};
        CsvDumpWidget tab;
        tab.move_single_item_to_right(0);
        tab.resize(800, 600);
        QVERIFY(active(&tab));
        fill_and_type(tab.start_time_edit, tab.end_time_edit);
        check_shown_is_held();
        if (QTest::currentTestFailed())
            return;
        // The request reaches the worker; it stops before reading anything.
        tab.configure_worker = [](WorkerThread &worker) {
            worker.set_connection_opener([] { return histlink::ConnPtr(); });
            worker.stop();
        };
        const QString path = dir_.filePath(QStringLiteral("typed.csv"));
        ScopedDialogHook hook([&](QDialog *dialog) {
            if (auto *files = qobject_cast<QFileDialog *>(dialog)) {
                files->selectFile(path);
                return int(QDialog::Accepted);
            }
            auto *box = qobject_cast<QMessageBox *>(dialog);
            return int(box && box->icon() == QMessageBox::Question ? QMessageBox::Yes : QMessageBox::Ok);
        });
        tab.export_data();
        QVERIFY(tab.worker_thread);
        QCOMPARE(tab.worker_thread->start_time.floor_seconds(), want_start);
        QCOMPARE(tab.worker_thread->end_time.floor_seconds(), want_end);
        QTRY_VERIFY(tab.export_button->isEnabled());
    }

    // Dates and times typed from every part, after Ctrl+A, a triple click and
    // Tab, each with one part slipped in turn (a digit doubled, a leading zero,
    // one digit too many): every part is what was meant, and after every key
    // the field shows the value it holds.
    void slips_stay_in_their_part_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("meant");
        const QStringList starts = {QStringLiteral("Ctrl+A"), QStringLiteral("triple click"), QStringLiteral("Tab")};
        for (const char *meant : {"2026-12-18 04:20:00", "2031-01-09 23:05:59"})
            for (const QString &start :
                 starts + QStringList{QStringLiteral("double-click year"), QStringLiteral("double-click month"),
                                      QStringLiteral("double-click day"), QStringLiteral("double-click hour"),
                                      QStringLiteral("double-click minute"), QStringLiteral("double-click second")})
                for (const TypedSlip &slip : typed_slips(QString::fromLatin1(meant)))
                    QTest::addRow("%s from %s, %s", meant, qPrintable(start), qPrintable(slip.name))
                        << start << slip.keys << QString::fromLatin1(meant);
    }
    void slips_stay_in_their_part() {
        QFETCH(QString, start);
        QFETCH(QString, keys);
        QFETCH(QString, meant);
        TypedDateTimeEdit *edit = sweep_edit();
        QVERIFY(edit);
        edit->setDateTime(local(local_s(QStringLiteral("2025-06-15 10:30:45"))));
        // Focus from the keyboard needs the field without it first.
        if (start == QLatin1String("Tab"))
            edit->clearFocus();
        type_into(edit, start, keys, [&] { check_shows_what_it_holds(edit, keys); });
        QCOMPARE(edit->text(), meant);
        QCOMPARE(edit->dateTime().toSecsSinceEpoch(), local_s(meant));
    }

    // A local time that the clock change forward skips reads as PostgreSQL
    // reads it, the offset before the change (02:30 is 03:30 summer time), and
    // the field shows it; the hour the change back repeats stays one of its
    // two readings and shows as typed. A paste of a whole date and time is
    // Qt's and goes on working.
    void clock_changes_and_paste() {
        const ZoneScope berlin(QStringLiteral("Europe/Berlin"));
        TypedDateTimeEdit *edit = sweep_edit();
        QVERIFY(edit);
        const auto type = [&](const char *before, const char *start, const char *keys) {
            edit->setDateTime(local(local_s(QString::fromLatin1(before))));
            type_into(edit, QString::fromLatin1(start), QString::fromLatin1(keys),
                      [&] { check_shows_what_it_holds(edit, QString::fromLatin1(keys)); });
        };
        type("2025-06-15 10:30:45", "Ctrl+A", "2025-03-30 02:30:00");
        QCOMPARE(edit->text(), QStringLiteral("2025-03-30 03:30:00"));
        QCOMPARE(edit->dateTime().toSecsSinceEpoch(), qint64(1743298200));
        type("2025-03-30 10:30:00", "double-click hour", "02");
        QCOMPARE(edit->text(), QStringLiteral("2025-03-30 03:30:00"));
        type("2025-06-15 10:30:45", "double-click year", "2025-03-30 01:59:59");
        QCOMPARE(edit->dateTime().toSecsSinceEpoch(), qint64(1743296399));
        type("2025-06-15 10:30:45", "Ctrl+A", "2025-10-26 02:30:00");
        QCOMPARE(edit->text(), QStringLiteral("2025-10-26 02:30:00"));
        const qint64 repeated = edit->dateTime().toSecsSinceEpoch();
        QVERIFY2(repeated == 1761438600 || repeated == 1761442200, qPrintable(QString::number(repeated)));

        edit->setDateTime(local(local_s(QStringLiteral("2025-06-15 10:30:45"))));
        QGuiApplication::clipboard()->setText(QStringLiteral("2026-12-18 04:20:00"));
        type_into(edit, QStringLiteral("Ctrl+A"), QString());
        QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(edit->text(), QStringLiteral("2026-12-18 04:20:00"));
        QCOMPARE(edit->dateTime().toSecsSinceEpoch(), local_s(QStringLiteral("2026-12-18 04:20:00")));
    }

    // A run goes on only while the field is as the run left it: a value set
    // from outside or a step of the wheel in the middle of the hour begins a
    // new run, which types the hour afresh.
    void a_change_from_outside_ends_the_run() {
        TypedDateTimeEdit *edit = sweep_edit();
        QVERIFY(edit);
        const QDateTime before = local(local_s(QStringLiteral("2025-06-15 10:30:45")));
        edit->setDateTime(before);
        type_into(edit, QStringLiteral("double-click hour"), QStringLiteral("1"));
        QCOMPARE(edit->text(), QStringLiteral("2025-06-15 01:30:45"));
        edit->setDateTime(local(local_s(QStringLiteral("2026-12-18 10:20:00"))));
        QTest::keyClick(edit, '5');
        QCOMPARE(edit->text(), QStringLiteral("2026-12-18 05:20:00"));

        edit->setDateTime(before);
        type_into(edit, QStringLiteral("double-click hour"), QStringLiteral("1"));
        QWheelEvent wheel(QPointF(5, 5), edit->mapToGlobal(QPoint(5, 5)), QPoint(), QPoint(0, 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(edit, &wheel);
        QCOMPARE(edit->text(), QStringLiteral("2025-06-15 02:30:45"));
        QTest::keyClick(edit, '5');
        QCOMPARE(edit->text(), QStringLiteral("2025-06-15 05:30:45"));
    }

    void cleanupTestCase() { delete sweep_window_; }

private:
    // One field in a window of its own for the sweeps, shown and active.
    TypedDateTimeEdit *sweep_edit() {
        if (!sweep_window_) {
            sweep_window_ = new QWidget;
            auto *edit = new TypedDateTimeEdit(sweep_window_);
            edit->setObjectName(QStringLiteral("sweep"));
            edit->setDisplayFormat(kFormat);
            edit->setGeometry(10, 10, 300, 30);
            sweep_window_->resize(320, 50);
        }
        if (!sweep_window_->isActiveWindow() && !active(sweep_window_))
            return nullptr;
        return sweep_window_->findChild<TypedDateTimeEdit *>(QStringLiteral("sweep"));
    }

    QWidget *sweep_window_ = nullptr;
};

QTEST_MAIN(TestTypedDateTime)
#include "tst_spanPanel_dateTimeEdit.moc"
