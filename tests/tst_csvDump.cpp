// The export tab, offscreen: lists, search, click selection and moves, the
// hand-over from the viewer, the request checks, the save dialog and the
// confirmation, and the outcome of an export run with an in-memory read.
#include "csvDump.h"
#include "event_loop_watch.h"
#include "file_limit.h"
#include "gap_watch.h"
#include "modal_runner.h"
#include "sharedState.h"
#include "signalPicker.h"
#include "stallproxy.h"
#include "testdb.h"

#include <QDateTimeEdit>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>

namespace {

// A null `desc` makes a tag without a description, which the lists show with empty brackets, as in
// "2: Level ()".
histlink::TagInfo tag(int id, const std::string &name, const char *desc = nullptr) {
    return test_tag(id, name, desc);
}

// The time is read in the zone of the process. initTestCase sets that to UTC, so these values
// match the epoch seconds used elsewhere in the tests.
QDateTime local(int y, int mo, int d, int h, int mi, int s) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s));
}

// Every entry of the list, rows the search hides included.
QStringList texts(const TagListView *list) {
    QStringList out;
    for (int e = 0; e < list->tags()->entry_count(); ++e)
        out << list->tags()->entry(e).text;
    return out;
}

// The selected entries, hidden ones included; -1 is added where a shown
// entry's selection on screen disagrees with the entry.
QList<int> selected_rows(const TagListView *list) {
    QList<int> out;
    const TagListModel &tags = *list->tags();
    for (int e = 0; e < tags.entry_count(); ++e) {
        if (tags.entry(e).selected)
            out << e;
        // An entry without a valid index has no selection on screen to compare, so its own flag
        // alone decides. Since no expected list holds -1, one disagreement is enough to fail the
        // caller's comparison.
        const QModelIndex index = tags.index_of(e);
        if (index.isValid() && list->selectionModel()->isSelected(index) != tags.entry(e).selected)
            out << -1;
    }
    return out;
}

bool hidden(const TagListView *list, int entry) {
    return list->tags()->entry(entry).hidden;
}

// The view shows exactly the entries not hidden, in their order.
bool view_agrees(const TagListView *list) {
    const TagListModel &tags = *list->tags();
    // `row` advances for shown entries only. With three entries and the middle one hidden, entry 0
    // is compared with row 0 and entry 2 with row 1, and the model must then have exactly 2 rows.
    // The closing count catches surplus rows that the loop never looks at.
    int row = 0;
    for (int e = 0; e < tags.entry_count(); ++e) {
        if (tags.entry(e).hidden)
            continue;
        if (list->model()->index(row, 0).data().toString() != tags.entry(e).text)
            return false;
        ++row;
    }
    return row == list->model()->rowCount();
}

// Both ends are included, so range(2, 7) has six rows; with `a` above `b` the list is empty.
QList<int> range(int a, int b) {
    QList<int> out;
    for (int r = a; r <= b; ++r)
        out << r;
    return out;
}

// `row` is an entry number, not a position on screen: under a search that shows entries 0 and 9
// only, the second visible row is still clicked as 9. A failed QVERIFY returns from this helper
// only, so the calling test carries on without the click and fails by the recorded error.
void click(TagListView *list, int row, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    const QRect rect = list->entry_rect(row);
    QVERIFY(rect.isValid());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, mods, rect.center());
}

std::string read_file(const QString &path) {
    // Binary mode keeps the \r\n line ends as they are on disk, which the callers compare byte by
    // byte. A file that cannot be opened reads as an empty string.
    std::ifstream in(QFile::encodeName(path).toStdString(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Answers every modal loop: message boxes are recorded and answered with
// `answer`; the save dialog returns `save_path` (empty: cancelled).
struct DialogScript {
    // The hook captures `this`, so a script must stay where it was built and live for as long as
    // dialogs may open. The fields the hook uses are declared before it, so they exist before it
    // is set up and outlast it on destruction.
    struct Box {
        QString title, text;
        QMessageBox::Icon icon;
    };
    QList<Box> boxes;
    QStringList save_dialog_selection; // what the dialog offered
    QString save_path;
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    ScopedDialogHook hook{[this](QDialog *d) -> int {
        if (auto *box = qobject_cast<QMessageBox *>(d)) {
            boxes.append({box->windowTitle(), box->text(), box->icon()});
            // Only question boxes get `answer`; error and completion boxes are closed with Ok.
            // Setting `answer` to No therefore refuses the export confirmation and nothing else.
            return box->icon() == QMessageBox::Question ? answer : QMessageBox::Ok;
        }
        if (auto *fd = qobject_cast<QFileDialog *>(d)) {
            // This has to be read before selectFile() replaces the offered name. A list that is
            // not empty also tells a test that the save dialog was reached at all, even when it is
            // then cancelled.
            save_dialog_selection = fd->selectedFiles();
            if (save_path.isEmpty())
                return QDialog::Rejected;
            fd->selectFile(save_path);
            return QDialog::Accepted;
        }
        return QDialog::Rejected;
    }};
    QStringList titles() const {
        QStringList out;
        for (const Box &b : boxes)
            out << b.title;
        return out;
    }
};

} // namespace

// The tests share TSDBConn::tag_list, and a tab fills its left list from it on construction. A
// test that builds a tab must therefore set the catalogue first, and it must not rely on what an
// earlier test left there.
class TestCsvDump : public QObject {
    Q_OBJECT

private:
    // One directory serves the whole run and is deleted with the test object. Files of earlier
    // tests are still in it, so a test that needs a path to be free has to use its own name or
    // remove the file first.
    QTemporaryDir dir_;

    // Entry numbers start at 0 and ids at 1, so entry 7 of a fresh left list is "8: tag8 (d8)".
    void catalogue(int n) {
        TSDBConn::tag_list.clear();
        for (int id = 1; id <= n; ++id)
            TSDBConn::tag_list.push_back(tag(id, "tag" + std::to_string(id), ("d" + std::to_string(id)).c_str()));
    }

    // A shown tab whose rows all have a place on screen.
    std::unique_ptr<CsvDumpWidget> shown_tab() {
        auto tab = std::make_unique<CsvDumpWidget>();
        tab->resize(1000, 900);
        tab->show();
        // A QVERIFY cannot stand here because it expands to a return without a value. A tab that
        // never appears therefore gives a warning only, and the clicks made on it later are what
        // fail.
        if (!QTest::qWaitForWindowExposed(tab.get()))
            qWarning("tab not exposed");
        return tab;
    }

    // An export of `ids` over [start, start + length] whose read answers from memory;
    // `during` runs inside every read on the worker thread; reads from index
    // `fail_from` on fail as a lost server would (-1: none fails).
    void prepare_export(CsvDumpWidget &tab, qint64 start, qint64 length, std::function<void()> during = {},
                        int fail_from = -1) {
        tab.start_time_edit->setDateTime(QDateTime::fromSecsSinceEpoch(start));
        tab.end_time_edit->setDateTime(QDateTime::fromSecsSinceEpoch(start + length));
        // The function below is copied into the tab and again into the worker, and the shared
        // pointer makes all copies count the same reads. The count is atomic because reads run on
        // the worker thread. Each call of prepare_export starts a new count at 0.
        auto reads = std::make_shared<std::atomic<int>>(0);
        tab.configure_worker = [during, fail_from, reads](WorkerThread &w) {
            w.set_db_sleep(false);
            // An empty connection is enough, since the fetch function below ignores its connection
            // argument; no server takes part.
            w.set_connection_opener([] { return histlink::ConnPtr(); });
            w.set_fetch_function([during, fail_from, reads](const histlink::ConnPtr &, const std::vector<int> &ids,
                                                            const histlink::AwareTime &s,
                                                            const histlink::AwareTime &e) {
                // This comes before the failure check, so `during` also runs in a read that is
                // about to fail.
                if (during)
                    during();
                // The old value of the count is compared. With `fail_from` 1 the first read sees 0
                // and succeeds, the second sees 1 and throws, and so do all after it. With -1 the
                // count is not touched.
                if (fail_from >= 0 && (*reads)++ >= fail_from)
                    throw histlink::Error("server closed the connection unexpectedly");
                AlignedSeries out;
                // Both ends of the window are included, one row per second: a read from 1700000000
                // to 1700007199 gives 7200 rows, the last at 2023-11-15 00:13:19. The messages and
                // line counts expected below rest on this.
                for (qint64 t = s.floor_seconds(); t <= e.floor_seconds(); ++t)
                    out.times.push_back(t);
                out.values = FloatMatrix::filled(out.times.size(), ids.size(), 1.0f);
                return out;
            });
        };
    }

private Q_SLOTS:
    void initTestCase() {
        // The expected texts are UTC times, for example 22:13:20 for 1700000000, so the zone must
        // be fixed before any test turns seconds into text. tzset() makes the C library take up
        // the changed variable.
        setenv("TZ", "UTC", 1);
        tzset();
        QVERIFY(dir_.isValid());
    }

    void freshTab() {
        TSDBConn::tag_list = {tag(4, "Flow", "Main"), tag(2, "Level", nullptr), tag(9, "", "No name")};
        // Taken before the tab is built, so its start time cannot lie earlier. The end may be one
        // second later than the start, in case the clock moves on to the next second during
        // construction.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        CsvDumpWidget tab;
        QCOMPARE(texts(tab.listWidget1), QStringList({"4: Flow (Main)", "2: Level ()", "9:  (No name)"}));
        QCOMPARE(tab.listWidget2->tags()->entry_count(), 0);
        QVERIFY(tab.start_time_edit->dateTime().toSecsSinceEpoch() >= before);
        QVERIFY(tab.end_time_edit->dateTime().toSecsSinceEpoch() - tab.start_time_edit->dateTime().toSecsSinceEpoch() <=
                1);
        for (const QDateTimeEdit *edit : {tab.start_time_edit, tab.end_time_edit}) {
            QCOMPARE(edit->displayFormat(), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            QVERIFY(edit->calendarPopup());
            QCOMPARE(edit->currentSection(), QDateTimeEdit::HourSection);
            QCOMPARE(edit->locale().language(), QLocale::English);
        }
        QCOMPARE(tab.sampling_time_edit->text(), QStringLiteral("1"));
        // A typed letter is refused by the field, which keeps its "1".
        QTest::keyClicks(tab.sampling_time_edit, "x");
        QCOMPARE(tab.sampling_time_edit->text(), QStringLiteral("1"));
        QVERIFY(tab.export_button->isEnabled());
        QVERIFY(!tab.cancel_button->isEnabled());
        QCOMPARE(tab.progress_bar->value(), 0);
        QVERIFY(selected_rows(tab.listWidget1).isEmpty());
        QVERIFY(!tab.worker_thread);

        TSDBConn::tag_list.clear();
        CsvDumpWidget empty;
        QCOMPARE(empty.listWidget1->tags()->entry_count(), 0);
    }

    void searchFiltersTheLeftListOnly() {
        TSDBConn::tag_list = {tag(12, "FlowRate", "Pump A"), tag(30, "Level", "tank"), tag(7, "Temp", nullptr)};
        CsvDumpWidget tab;
        // This leaves two entries on the left, FlowRate and then Level, and the flags in the table
        // follow that order. The moved entry checks that the search does not reach the export
        // list: "flowr" does not occur in "7: Temp ()", yet it stays shown.
        tab.move_single_item_to_right(2); // "7: Temp ()" to the export list
        const struct {
            const char *text;
            QList<bool> hidden;
        } cases[] = {
            {"flowr", {false, true}}, // name, other letter case
            {"30", {true, false}},    // id digits
            {"PUMP", {false, true}},  // description
            {": ", {false, false}},   {"nothing", {true, true}}, {"", {false, false}},
        };
        // The same tab is used for all cases, so each one also shows that entries hidden by the
        // previous text come back. The ": " case matches both entries because the search runs over
        // the whole line, separators included.
        for (const auto &c : cases) {
            tab.search_box->setText(QString::fromLatin1(c.text));
            QList<bool> shown_hidden;
            for (int r = 0; r < tab.listWidget1->tags()->entry_count(); ++r)
                shown_hidden << hidden(tab.listWidget1, r);
            QCOMPARE(shown_hidden, c.hidden);
            QVERIFY(view_agrees(tab.listWidget1));
            QVERIFY(!hidden(tab.listWidget2, 0));
        }
    }

    void plainCtrlAndShiftClicks() {
        catalogue(10);
        auto tab = shown_tab();
        TagListView *list = tab->listWidget1;

        click(list, 1);
        click(list, 3, Qt::ControlModifier);
        click(list, 5, Qt::ControlModifier);
        QCOMPARE(selected_rows(list), QList<int>({1, 3, 5}));
        click(list, 3, Qt::ControlModifier); // deselects, keeps the rest
        QCOMPARE(selected_rows(list), QList<int>({1, 5}));
        click(list, 8); // plain: only this one
        QCOMPARE(selected_rows(list), QList<int>({8}));

        click(list, 2);
        click(list, 7, Qt::ShiftModifier);
        QCOMPARE(selected_rows(list), range(2, 7));
        click(list, 4, Qt::ShiftModifier); // the press toggled 4 off; the range selects it again
        QCOMPARE(selected_rows(list), range(2, 7));
        // The row of a shift-click becomes the new anchor, 4 here. The range is added to the
        // selection and does not clear what lies outside it, so rows 2 to 7 are all still selected
        // after the click on 4.
        QCOMPARE(tab->last_selected_row_list1, 4);

        // With 4 as the anchor, a range would have given 4 to 9. Only 9 is expected, because both
        // modifiers together make no range and keep nothing selected before.
        click(list, 9, Qt::ShiftModifier | Qt::ControlModifier); // acts as a plain click
        QCOMPARE(selected_rows(list), QList<int>({9}));
    }

    void shiftAnchorsBelongToTheirList() {
        catalogue(10);
        auto tab = shown_tab();
        // Every move takes entry 0 and the rest close up, so the three calls move tags 1, 2 and 3
        // in that order. Seven entries stay on the left, enough for the click on entry 5 below.
        tab->move_single_item_to_right(0);
        tab->move_single_item_to_right(0);
        tab->move_single_item_to_right(0);
        TagListView *left = tab->listWidget1;
        TagListView *right = tab->listWidget2;

        click(right, 2, Qt::ShiftModifier); // no anchor yet: a plain click
        QCOMPARE(selected_rows(right), QList<int>({2}));
        QCOMPARE(tab->last_selected_row_list2, 2);

        click(left, 5);
        click(right, 0, Qt::ShiftModifier); // uses the export list's anchor (2), not 5
        QCOMPARE(selected_rows(right), range(0, 2));
        // Clicks in one list leave the selection and the anchor of the other alone.
        QCOMPARE(selected_rows(left), QList<int>({5}));
        QCOMPARE(tab->last_selected_row_list1, 5);
    }

    void shiftRangeOverHiddenRowsIsMoved() {
        catalogue(10); // texts "1: tag1 (d1)" .. "10: tag10 (d10)"
        auto tab = shown_tab();
        TagListView *left = tab->listWidget1;
        click(left, 1);                                   // "2: tag2"
        tab->search_box->setText(QStringLiteral("tag1")); // shows rows 0 and 9 only
        // The range is counted in entries, not in visible rows. From the anchor 1 to 9 it covers
        // entries 1 to 8 as well, all hidden by "tag1", and the move below takes the nine entries
        // together.
        click(left, 9, Qt::ShiftModifier);
        QCOMPARE(selected_rows(left), range(1, 9));
        tab->move_to_right();
        QCOMPARE(texts(tab->listWidget2).size(), 9);
        QCOMPARE(texts(left), QStringList({"1: tag1 (d1)"}));
        QVERIFY(selected_rows(tab->listWidget2).isEmpty());

        // The anchor (9) now lies past the end of the left list: only existing rows are selected.
        tab->search_box->clear();
        // The left list now has two entries. The click on 0 asks for the range from 0 to the old
        // anchor 9, which is cut to entries 0 and 1.
        tab->move_single_item_to_left(0);
        click(left, 0, Qt::ShiftModifier);
        QCOMPARE(selected_rows(left), range(0, 1));
    }

    // Selected entries keep their selection while the search hides them and
    // show it again when they reappear; ">>" takes them in the order they were selected.
    void selectionOutlivesTheSearch() {
        catalogue(10);
        auto tab = shown_tab();
        TagListView *left = tab->listWidget1;
        click(left, 7);
        click(left, 2, Qt::ControlModifier);
        tab->search_box->setText(QStringLiteral("tag1")); // hides both
        // selected_rows() reports in entry order, so it gives 2 before 7 although 7 was clicked
        // first. The order of selection shows only in the move below.
        QCOMPARE(selected_rows(left), QList<int>({2, 7}));
        click(left, 9, Qt::ControlModifier); // "10: tag10"
        click(left, 0, Qt::ControlModifier);
        tab->search_box->clear();
        QCOMPARE(selected_rows(left), QList<int>({0, 2, 7, 9}));
        QCOMPARE(left->selectionModel()->selectedIndexes().size(), 4); // shown as selected
        tab->move_to_right();
        // The clicks were on entries 7, 2, 9 and 0, and the ids follow as 8, 3, 10 and 1. Neither
        // the catalogue order nor the search in between changes this.
        QCOMPARE(texts(tab->listWidget2),
                 QStringList({"8: tag8 (d8)", "3: tag3 (d3)", "10: tag10 (d10)", "1: tag1 (d1)"}));
        QVERIFY(selected_rows(left).isEmpty());
        QVERIFY(view_agrees(left));
    }

    void movesBetweenTheLists() {
        catalogue(5);
        auto tab = shown_tab();
        TagListView *left = tab->listWidget1;
        TagListView *right = tab->listWidget2;

        tab->move_to_right(); // nothing selected: nothing moves
        tab->move_to_left();
        QCOMPARE(left->tags()->entry_count(), 5);
        QCOMPARE(right->tags()->entry_count(), 0);

        click(left, 0); // the first click of the double-click
        // Exactly one entry moves, although the click before has also selected it.
        QTest::mouseDClick(left->viewport(), Qt::LeftButton, Qt::NoModifier, left->entry_rect(0).center());
        QCOMPARE(texts(right), QStringList({"1: tag1 (d1)"}));
        QCOMPARE(texts(left), QStringList({"2: tag2 (d2)", "3: tag3 (d3)", "4: tag4 (d4)", "5: tag5 (d5)"}));

        tab->search_box->setText(QStringLiteral("zzz")); // hides the whole left list
        right->set_entry_selected(0, true);
        tab->move_to_left(); // back at the end of the left list, shown despite the search text
        // A returned entry goes to the end and not back to its catalogue place: tag 1 was first
        // and now follows tag 5.
        QCOMPARE(texts(left).constLast(), QStringLiteral("1: tag1 (d1)"));
        const int last = left->tags()->entry_count() - 1;
        QVERIFY(!hidden(left, last));
        QVERIFY(view_agrees(left));
        QVERIFY(selected_rows(left).isEmpty());
        QCOMPARE(right->tags()->entry_count(), 0);
    }

    void handOver() {
        TSDBConn::tag_list = {tag(3, "c", nullptr), tag(5, "e", nullptr), tag(9, "i", nullptr)};
        CsvDumpWidget tab;
        tab.move_single_item_to_right(2); // chosen by hand, replaced below
        tab.search_box->setText(QStringLiteral("c"));

        // The ids carry a repeated 3 and an unknown 42: the first is listed once and the second is
        // left out. Tag 9, which was in the export list before, goes back to the left list.
        tab.load_screen_tags({3, 5, 3, 42}, 1709647629, 1709647629 + 600);
        QCOMPARE(texts(tab.listWidget2), QStringList({"5: e ()", "3: c ()"})); // reverse catalogue order
        QCOMPARE(texts(tab.listWidget1), QStringList({"9: i ()"}));
        // "9: i ()" does not contain the search text "c" but is shown all the same: the hand-over
        // keeps the text in the box without hiding the entries it brings back.
        QVERIFY(!hidden(tab.listWidget1, 0));
        QVERIFY(view_agrees(tab.listWidget1));
        QCOMPARE(tab.search_box->text(), QStringLiteral("c"));
        QCOMPARE(tab.start_time_edit->text(), QStringLiteral("2024-03-05 14:07:09"));
        QCOMPARE(tab.end_time_edit->text(), QStringLiteral("2024-03-05 14:17:09"));

        // While live before the first sample the viewer has no window end (-1).
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // The start is -301 and the end -1, a window of 300 seconds. The current time takes the
        // place of the missing end, and the start is set 300 seconds before it, so the length
        // survives.
        tab.load_screen_tags({}, -1 - 300, -1);
        QVERIFY(tab.end_time_edit->dateTime().toSecsSinceEpoch() >= now);
        QCOMPARE(tab.end_time_edit->dateTime().toSecsSinceEpoch() - tab.start_time_edit->dateTime().toSecsSinceEpoch(),
                 qint64(300));
        QCOMPARE(tab.listWidget2->tags()->entry_count(), 0);
    }

    void requestChecksInOrder() {
        // The first row breaks two rules at once and expects only the box about tags, which proves
        // that check comes before the time check. Lengths are in seconds: 432000 is 5 * 86400 and
        // is still allowed, one second more is not.
        const struct {
            const char *what;
            bool tags;
            qint64 length;
            const char *sampling;
            QStringList boxes; // texts of the boxes shown
            bool dialog;       // reached the save dialog
        } cases[] = {
            {"empty list and inverted range", false, -10, "1", {"No tags selected for export!"}, false},
            {"equal times", true, 0, "1", {"End time must be greater than start time!"}, false},
            {"five days", true, 432000, "1", {}, true},
            {"five days and a second", true, 432001, "1", {"Time range cannot exceed 5 days!"}, false},
            {"empty sampling", true, 60, "", {"Sampling time must be a whole number!"}, false},
            {"lone plus", true, 60, "+", {"Sampling time must be a whole number!"}, false},
            {"zero sampling passes", true, 60, "0", {}, true},
        };
        for (const auto &c : cases) {
            TSDBConn::tag_list = {tag(1, "a", nullptr)};
            CsvDumpWidget tab;
            if (c.tags)
                tab.move_single_item_to_right(0);
            tab.start_time_edit->setDateTime(local(2024, 1, 1, 0, 0, 0));
            tab.end_time_edit->setDateTime(
                QDateTime::fromSecsSinceEpoch(tab.start_time_edit->dateTime().toSecsSinceEpoch() + c.length));
            // setText() is not held back by an input validator as key presses are, so texts such
            // as a lone "+" reach the check made at export.
            tab.sampling_time_edit->setText(QString::fromLatin1(c.sampling));
            DialogScript script; // the save dialog is cancelled
            tab.export_data();
            QStringList shown;
            for (const auto &b : script.boxes) {
                QCOMPARE(b.title, QStringLiteral("Export Error"));
                shown << b.text;
            }
            QVERIFY2(shown == c.boxes, c.what);
            // The two sides must differ: a dialog that was reached leaves a selection, so
            // isEmpty() is false where `dialog` is true.
            QVERIFY2(script.save_dialog_selection.isEmpty() != c.dialog, c.what);
            QVERIFY2(!tab.worker_thread, c.what);
            QVERIFY(tab.export_button->isEnabled());
        }
    }

    void saveDialogAndConfirmation() {
        TSDBConn::tag_list = {tag(7, "Flow (m3/h)", "Main"), tag(8, "b", nullptr)};
        CsvDumpWidget tab;
        tab.move_single_item_to_right(0);
        tab.move_single_item_to_right(0);
        tab.start_time_edit->setDateTime(local(2024, 3, 3, 12, 36, 10));
        tab.end_time_edit->setDateTime(local(2024, 3, 5, 14, 7, 9));
        tab.sampling_time_edit->setText(QStringLiteral("60"));

        DialogScript script;
        script.save_path = dir_.filePath(QStringLiteral("x.csv"));
        script.answer = QMessageBox::No;
        tab.export_data();
        QCOMPARE(script.save_dialog_selection.size(), 1);
        // The suggested name is built from the end time, 2024-03-05 14:07:09, not from the start
        // or the current time.
        QCOMPARE(QFileInfo(script.save_dialog_selection[0]).fileName(), QStringLiteral("export_20240305_140709.csv"));
        QCOMPARE(script.boxes.size(), 1);
        QCOMPARE(script.boxes[0].title, QStringLiteral("Export Confirmation"));
        // The two times lie 2 days, 1 hour, 30 minutes and 59 seconds apart; the seconds are
        // dropped, not rounded up.
        QCOMPARE(script.boxes[0].text,
                 QStringLiteral("Do you want to export data to csv as following?\nFile name: ") + script.save_path +
                     QStringLiteral("\nFrom: 2024-03-03 12:36:10\nTo: 2024-03-05 14:07:09\nDuaration: 2 days, 1 hours, "
                                    "30 minutes\nNumber of tags: 2\nSampling Time: 60 seconds"));
        QVERIFY(!tab.worker_thread); // answered No
        QVERIFY(!QFile::exists(script.save_path));
    }

    void durationText() {
        const struct {
            const char *tz;
            QDateTime start, end;
            const char *text;
        } cases[] = {
            {"UTC", local(2024, 1, 1, 0, 0, 0), local(2024, 1, 3, 1, 30, 59), "2 days, 1 hours, 30 minutes"},
            {"UTC", local(2024, 1, 1, 0, 0, 0), local(2024, 1, 1, 0, 0, 59), "0 days, 0 hours, 0 minutes"},
        };
        for (const auto &c : cases)
            QCOMPARE(export_duration_text(c.start.toSecsSinceEpoch(), c.end.toSecsSinceEpoch()),
                     QString::fromLatin1(c.text));

        // Wall-clock difference: across the spring change of Berlin an hour of
        // real time reads as two; across the autumn change 20 minutes read as -40.
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        const qint64 spring = 1711846800; // 2024-03-31 01:00:00 UTC, clocks go 02:00 -> 03:00
        // The range runs from 00:30 to 01:30 UTC. Berlin clocks show 01:30 at its start and 03:30
        // at its end, hence two hours.
        QCOMPARE(export_duration_text(spring - 1800, spring + 1800), QStringLiteral("0 days, 2 hours, 0 minutes"));
        const qint64 autumn = 1729990800; // 2024-10-27 01:00:00 UTC, clocks go 03:00 -> 02:00
        // Clocks show 02:50 at the start and 02:10 at the end, a difference of -40 minutes. Days
        // are rounded down and the rest is kept positive: -1 day plus 23 hours and 20 minutes.
        QCOMPARE(export_duration_text(autumn - 600, autumn + 600), QStringLiteral("-1 days, 23 hours, 20 minutes"));
        // Later tests compare UTC texts, so the zone has to be put back.
        setenv("TZ", "UTC", 1);
        tzset();
    }

    void completeExport() {
        // Names with "(" in them stay whole and distinct in the header; a tag
        // without a name heads an empty column.
        TSDBConn::tag_list = {tag(1, "Flow (A)", "x"), tag(2, "Flow (B)", "y"), tag(3, "", "nameless")};
        CsvDumpWidget tab;
        for (int i = 0; i < 3; ++i)
            tab.move_single_item_to_right(0);
        prepare_export(tab, 1700000000, 3 * 7200);
        DialogScript script;
        script.save_path = dir_.filePath(QStringLiteral("complete.csv"));
        tab.export_data();
        // export_data() returns while the worker is still running. The event loop that the QTRY
        // macro below keeps turning lets the tab take the result and show its last box.
        QVERIFY(tab.worker_thread);
        QVERIFY(!tab.export_button->isEnabled());
        QVERIFY(tab.cancel_button->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(tab.export_button->isEnabled(), 20000);
        QVERIFY(!tab.cancel_button->isEnabled());
        QCOMPARE(tab.progress_bar->value(), 100);
        QCOMPARE(script.titles(), QStringList({"Export Confirmation", "Export Complete"}));
        QCOMPARE(script.boxes[1].text, QStringLiteral("Data export to csv successfully!"));
        const std::string bytes = read_file(script.save_path);
        // rfind() with position 0 tests for a prefix. The header's last comma is followed directly
        // by the line end, which is the column of the tag without a name.
        QVERIFY(bytes.rfind("\xEF\xBB\xBFTimeStamp,Flow (A),Flow (B),\r\n2023-11-14 22:13:20,1.0,1.0,1.0\r\n", 0) == 0);
    }

    void cancelledExport() {
        TSDBConn::tag_list = {tag(1, "a", nullptr)};
        CsvDumpWidget tab;
        tab.move_single_item_to_right(0);
        // `in_read` tells the test that the worker is inside a read, and `release` holds it there.
        // The click on Cancel thus falls in the middle of the first read every time, with no
        // dependence on timing.
        QSemaphore in_read, release;
        prepare_export(tab, 1700000000, 3 * 7200, [&] {
            in_read.release();
            release.acquire();
        });
        DialogScript script;
        script.save_path = dir_.filePath(QStringLiteral("cancelled.csv"));
        tab.export_data();
        QVERIFY(in_read.tryAcquire(1, 10000));
        QTest::mouseClick(tab.cancel_button, Qt::LeftButton);
        QCOMPARE(tab.progress_bar->value(), 0);
        QVERIFY(!tab.cancel_button->isEnabled()); // taken at once
        // Ten permits are more than the one read in progress needs, so the worker cannot get stuck
        // if it enters another read before it sees the cancel.
        release.release(10);
        QTRY_VERIFY_WITH_TIMEOUT(tab.export_button->isEnabled(), 20000);
        QVERIFY(!tab.cancel_button->isEnabled());
        QVERIFY(tab.progress_bar->value() != 100);
        // The read under way finishes its window; the file is kept and ends there.
        QCOMPARE(script.titles(), QStringList({"Export Confirmation", "Export Cancelled"}));
        QCOMPARE(script.boxes[1].text, QStringLiteral("Data export to csv was cancelled.\nThe file ") +
                                           script.save_path +
                                           QStringLiteral(" ends early: it holds data up to 2023-11-15 00:13:19."));
        const std::string bytes = read_file(script.save_path);
        // A line end as the last two bytes means that the cancel did not cut a line in half.
        QVERIFY(bytes.size() > 2 && bytes.compare(bytes.size() - 2, 2, "\r\n") == 0);
    }

    // Cancel while the server is stalled: the export's wait ends at once, the
    // "Export Cancelled" box comes without a wait and the file keeps its
    // whole lines.
    void cancelOnAStalledServer() {
        TestDb db;
        SELVANE_QREQUIRE_DB(db);
        StallProxy proxy(db.settings().host, db.settings().port);
        QVERIFY(proxy.ok());
        TSDBConn::tag_list = {tag(7, "Flow", nullptr)};
        // The tab's connection settings lead through the proxy, so pausing it makes the server
        // look silent.
        TSDBConn::tsdb_cfg = proxy.routed(db.settings(false));
        CsvDumpWidget tab;
        struct Resume { // before the tab's end, which waits for its worker
            StallProxy &proxy;
            // This also runs when a check fails, because the test macros return from the function.
            // Otherwise the worker would go on waiting behind the paused proxy, and the shared
            // settings would still lead to it in later tests.
            ~Resume() {
                proxy.resume();
                TSDBConn::tsdb_cfg.reset();
            }
        } resume{proxy};
        tab.move_single_item_to_right(0);
        const qint64 start = 1700000000;
        tab.start_time_edit->setDateTime(QDateTime::fromSecsSinceEpoch(start));
        // Four days stay below the limit of five and make 48 windows of 7200 seconds, so plenty of
        // work is left when the proxy is paused after the first progress.
        tab.end_time_edit->setDateTime(QDateTime::fromSecsSinceEpoch(start + 4 * 86400));
        DialogScript script;
        script.save_path = dir_.filePath(QStringLiteral("stalled.csv"));
        tab.export_data();
        QTRY_VERIFY_WITH_TIMEOUT(tab.progress_bar->value() >= 1, 30000);
        proxy.pause();
        // The export now waits for the silent server.
        QTRY_VERIFY_WITH_TIMEOUT(proxy.holds_a_client(), 30000);
        QVERIFY(!tab.export_button->isEnabled());
        // Started only after the stall is confirmed, so the waits and the elapsed time measured
        // are those of the cancel, not of the export before it.
        EventLoopWatch waits;
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(tab.cancel_button, Qt::LeftButton);
        QVERIFY(!tab.cancel_button->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(script.boxes.size() == 2, 10000);
        QVERIFY2(waits.waits() == 0, waits.text().c_str());
        QVERIFY2(clock.elapsed() < kGrossFreezeMs, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(tab.export_button->isEnabled());
        QCOMPARE(script.titles(), QStringList({"Export Confirmation", "Export Cancelled"}));
        const QString kept = QStringLiteral("Data export to csv was cancelled.\nThe file ") + script.save_path +
                             QStringLiteral(" ends early: it holds data up to ");
        QVERIFY2(script.boxes[1].text.startsWith(kept), qPrintable(script.boxes[1].text));
        const std::string bytes = read_file(script.save_path);
        QVERIFY(bytes.size() > 2 && bytes.compare(bytes.size() - 2, 2, "\r\n") == 0);
        // Whole windows of whole lines: the header and 7,200 seconds per window.
        QCOMPARE(int(std::count(bytes.begin(), bytes.end(), '\n')) % 7200, 1);
    }

    void failedExportSaysHowFarTheFileGoes_data() {
        // QtTest runs the test of the same name without "_data" once for each row added here, and
        // QFETCH reads the columns by these names.
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("fail_from"); // first read that fails
        QTest::addColumn<QString>("kept");
        QTest::addColumn<int>("lines"); // in the file, header included; -1: no file
        QTest::newRow("lost in the second window")
            << "second.csv" << 1 << "is incomplete: it holds data up to 2023-11-15 00:13:19." << 1 + 7200;
        QTest::newRow("lost at the first read")
            << "first.csv" << 0 << "is incomplete: it holds the header line only." << 1;
        // No read is set to fail; the directory "missing" does not exist, so making the file fails
        // instead. The test returns early for this row and does not look at `kept`.
        QTest::newRow("file cannot be made") << "missing/x.csv" << -1 << "" << -1;
    }
    void failedExportSaysHowFarTheFileGoes() {
        QFETCH(QString, file);
        QFETCH(int, fail_from);
        QFETCH(QString, kept);
        QFETCH(int, lines);
        TSDBConn::tag_list = {tag(1, "a", nullptr)};
        CsvDumpWidget tab;
        tab.move_single_item_to_right(0);
        prepare_export(tab, 1700000000, 3 * 7200, {}, fail_from);
        DialogScript script;
        script.save_path = dir_.filePath(file);
        tab.export_data();
        QTRY_VERIFY_WITH_TIMEOUT(tab.export_button->isEnabled(), 20000);
        QCOMPARE(tab.progress_bar->value(), 0);
        QCOMPARE(script.titles(), QStringList({"Export Confirmation", "Export Error"}));
        const QString text = script.boxes[1].text;
        QVERIFY2(text.startsWith(QStringLiteral("Data export to csv failed: ")), qPrintable(text));
        if (lines < 0) {
            QVERIFY2(text.endsWith(QStringLiteral("\nNo file was written.")), qPrintable(text));
            QVERIFY(!QFile::exists(script.save_path));
            return;
        }
        QVERIFY(text.contains(QStringLiteral("server closed the connection unexpectedly")));
        QVERIFY2(text.endsWith(QStringLiteral("\nThe file ") + script.save_path + QLatin1Char(' ') + kept),
                 qPrintable(text));
        const std::string bytes = read_file(script.save_path);
        QCOMPARE(int(std::count(bytes.begin(), bytes.end(), '\n')), lines); // whole lines only
        QVERIFY(bytes.compare(bytes.size() - 2, 2, "\r\n") == 0);

        // The next export starts afresh and completes with its own box only.
        prepare_export(tab, 1700000000, 600);
        // The boxes of the failed run are dropped so that the titles below belong to the second
        // export alone. It writes to the same path, over the incomplete file.
        script.boxes.clear();
        tab.export_data();
        QTRY_VERIFY_WITH_TIMEOUT(tab.export_button->isEnabled(), 20000);
        QCOMPARE(script.titles(), QStringList({"Export Confirmation", "Export Complete"}));
    }

    // The disk fills before the header is whole: a file the export made is
    // removed again, one that was there before is left empty, and the box
    // says which, as the disk then shows it.
    void fullDiskBoxMatchesTheFileLeft_data() {
        QTest::addColumn<bool>("existed");
        QTest::newRow("new file") << false;
        QTest::newRow("file there before") << true;
    }
    void fullDiskBoxMatchesTheFileLeft() {
        QFETCH(bool, existed);
        TSDBConn::tag_list = {tag(1, "a", nullptr)};
        CsvDumpWidget tab;
        tab.move_single_item_to_right(0);
        prepare_export(tab, 1700000000, 600);
        DialogScript script;
        script.save_path = dir_.filePath(existed ? QStringLiteral("before.csv") : QStringLiteral("new.csv"));
        // The directory is shared by the whole run, so the path is cleared to make "new file" true
        // whatever was there before.
        QFile::remove(script.save_path);
        if (existed) {
            // `f` closes at the end of this block, so its three bytes are on disk before the
            // export opens the same path.
            QFile f(script.save_path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("old");
        }
        {
            // The worker writes after export_data() has returned, so the limit must hold until the
            // export button is enabled again. It ends with this block, before the results are
            // checked.
            ScopedFileSizeLimit limit(4); // not even the byte-order mark and the header fit
            QVERIFY(limit.ok());
            tab.export_data();
            QTRY_VERIFY_WITH_TIMEOUT(tab.export_button->isEnabled(), 20000);
        }
        QCOMPARE(script.titles(), QStringList({"Export Confirmation", "Export Error"}));
        const QString text = script.boxes[1].text;
        QCOMPARE(QFile::exists(script.save_path), existed);
        const QString said = existed
                                 ? QStringLiteral("\nThe file ") + script.save_path + QStringLiteral(" is left empty.")
                                 : QStringLiteral("\nNo file was written.");
        QVERIFY2(text.endsWith(said), qPrintable(text));
        // Size 0 shows that the earlier content "old" is gone too, so the file is really empty as
        // the box says.
        if (existed)
            QCOMPARE(QFileInfo(script.save_path).size(), qint64(0));
    }
};

// This creates the QApplication that widgets need, then runs initTestCase() first and the other
// private slots in the order they are declared.
QTEST_MAIN(TestCsvDump)
#include "tst_csvDump.moc"
