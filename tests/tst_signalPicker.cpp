// SelectionDialog: construction, the OK result, search, row editing, the
// duplicate tint and the catalogue refresh against the throw-away cluster.
#include "csvDump.h"
#include "event_loop_watch.h"
#include "gap_watch.h"
#include "journal_setup.h"
#include "modal_runner.h"
#include "pixels.h"
#include "sharedState.h"
#include "signalGrid.h"
#include "signalPicker.h"
#include "testdb.h"

#include <QAction>
#include <QDir>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

// Runs events until the dialog's refresh has ended (Refresh is enabled again),
// for at most `ms`.
#define WAIT_FOR_REFRESH(dialog, ms) QTRY_VERIFY_WITH_TIMEOUT((dialog).refresh_button->isEnabled(), ms)

namespace {

histlink::TagInfo tag(int id, const std::string &name, const char *desc = nullptr) {
    return test_tag(id, name, desc);
}

// A catalogue with a record lacking "desc", two records with id 30 and two named "A".
std::vector<histlink::TagInfo> catalogue() {
    return {
        tag(17, "FIC101", "Feed flow"), tag(5, "TT-1"),          tag(12, "PIC-9", "Steam"), tag(30, "first30", "old"),
        tag(30, "second30", "new"),     tag(41, "A", "first A"), tag(42, "A", "second A"),  tag(120, "LT", "Level")};
}

QString row_text(const SelectionDialog &d, int row) {
    const QTableWidgetItem *item = d.selected_table->item(row, 0);
    return item ? item->text() : QStringLiteral("<none>");
}

void set_row(SelectionDialog &d, int row, const QString &text) {
    d.selected_table->setItem(row, 0, new QTableWidgetItem(text));
}

bool tinted(const SelectionDialog &d, int row) {
    return d.selected_table->item(row, 0)->data(Qt::BackgroundRole).isValid();
}

// The texts the list's view shows, in order; an entry whose hidden flag
// disagrees with the view shows up as "<mismatch>".
QStringList visible_items(const TagListView *list) {
    QStringList out;
    const QAbstractItemModel *model = list->model();
    for (int row = 0; row < model->rowCount(); ++row)
        out << model->index(row, 0).data().toString();
    const TagListModel &tags = *list->tags();
    int shown = 0;
    for (int e = 0; e < tags.entry_count(); ++e) {
        if (tags.entry(e).hidden == tags.index_of(e).isValid())
            out << QStringLiteral("<mismatch>");
        shown += tags.entry(e).hidden ? 0 : 1;
    }
    if (shown != model->rowCount())
        out << QStringLiteral("<mismatch>");
    return out;
}

QString entry_text(const SelectionDialog &d, int entry) {
    return d.signal_list->tags()->entry(entry).text;
}

// Answers every popup menu with the entry named `text` (or dismisses it) and
// counts the menus that were opened.
struct MenuAnswer {
    QString text;
    int opened = 0;
    QPoint pos;
    ScopedMenuHook hook{[this](QMenu *menu, const QPoint &p, QAction *) -> QAction * {
        ++opened;
        pos = p;
        for (QAction *a : menu->actions())
            if (a->text() == text) {
                a->trigger();
                return a;
            }
        return nullptr;
    }};
    explicit MenuAnswer(QString t) : text(std::move(t)) {}
};

// A loopback TCP socket listening on a free port that nobody ever serves.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) == 0 && ::listen(fd_, 8) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { close(); }
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;
    int port() const { return port_; }
    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Records every message box and answers it with OK.
struct BoxRecorder {
    QStringList titles, texts;
    ScopedDialogHook hook{[this](QDialog *d) -> int {
        if (auto *box = qobject_cast<QMessageBox *>(d)) {
            titles << box->windowTitle();
            texts << box->text();
        }
        return QMessageBox::Ok;
    }};
};

// Threads of this process now.
int thread_count() {
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Sends the module loggers' lines to `out` ("name - level - text") while it lives.
class LogCapture {
public:
    LogCapture() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
        sink->set_pattern("%n - %l - %v");
        set_module_sinks({sink}, spdlog::level::info);
    }
    ~LogCapture() { set_module_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()}, spdlog::level::info); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::ostringstream out;
};

QPoint row_pos(const SelectionDialog &d, int row) {
    return d.selected_table->visualRect(d.selected_table->model()->index(row, 0)).center();
}

} // namespace

class TestSignalPicker : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() {
        histlink::ConnSettings cfg;
        cfg.host = "X";
        cfg.port = 5432;
        cfg.dbname = "tsdb_default";
        TSDBConn::tsdb_cfg = cfg;
        TSDBConn::tag_list = catalogue();
    }

    void construction() {
        SelectionDialog d;
        QCOMPARE(d.windowTitle(), QStringLiteral("Choose Signal from TSDB(X:5432/tsdb_default)"));
        QCOMPARE(d.size(), QSize(900, 600));
        QCOMPARE(d.parentWidget(), nullptr);
        QCOMPARE(d.selected_table->rowCount(), 16);
        QCOMPARE(d.selected_table->columnCount(), 1);
        QCOMPARE(d.selected_table->horizontalHeaderItem(0)->text(), QStringLiteral("Selected Signal"));
        QCOMPARE(d.selected_table->verticalHeader()->defaultSectionSize(), 28);
        QVERIFY(d.selected_table->selectedItems().isEmpty());
        for (int row = 0; row < 16; ++row)
            QCOMPARE(d.selected_table->item(row, 0), nullptr);
        QCOMPARE(visible_items(d.signal_list),
                 (QStringList{"17: FIC101 (Feed flow)", "5: TT-1 ()", "12: PIC-9 (Steam)", "30: first30 (old)",
                              "30: second30 (new)", "41: A (first A)", "42: A (second A)", "120: LT (Level)"}));
        QVERIFY(d.search_box->text().isEmpty());
        QCOMPARE(d.search_box->placeholderText(), QStringLiteral("Search"));
        QVERIFY(d.selected_signals.empty());

        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        QVERIFY(d.refresh_button->x() < d.cancel_button->x());
        QVERIFY(d.cancel_button->x() < d.ok_button->x());
        QVERIFY(d.width() - (d.ok_button->x() + d.ok_button->width()) < 30);
        QCOMPARE(d.ok_button->text(), QStringLiteral("OK"));
        QVERIFY(d.ok_button->width() >= 70);
    }

    // Enter in the search box stays there: the dialog stays open with its rows
    // unchanged. Enter in the table or the list presses OK.
    void enter_keys() {
        SelectionDialog d;
        d.populate_selected_signals({"FIC101"});
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        d.search_box->setFocus();
        QTest::keyClicks(d.search_box, "fic");
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter})
            QTest::keyClick(d.search_box, key);
        QVERIFY(d.isVisible());
        QCOMPARE(d.result(), int(QDialog::Rejected)); // as built: not yet ended
        QVERIFY(d.selected_signals.empty());
        QCOMPARE(d.search_box->text(), QStringLiteral("fic"));
        QCOMPARE(visible_items(d.signal_list), QStringList{"17: FIC101 (Feed flow)"});
        QCOMPARE(row_text(d, 0), QStringLiteral("17: FIC101 (Feed flow)"));

        for (int where = 0; where < 2; ++where) {
            SelectionDialog e;
            e.populate_selected_signals({"FIC101"});
            e.show();
            QVERIFY(QTest::qWaitForWindowExposed(&e));
            QWidget *focus = where == 0 ? static_cast<QWidget *>(e.selected_table) : e.signal_list;
            focus->setFocus();
            QTest::keyClick(focus, Qt::Key_Return);
            QCOMPARE(e.result(), int(QDialog::Accepted));
            QVERIFY(!e.isVisible());
            QCOMPARE(e.selected_signals.size(), std::size_t(16));
            QVERIFY(e.selected_signals[0].has_value());
            QCOMPARE(e.selected_signals[0]->tag_id, 17);
        }
    }

    void construction_without_settings() {
        TSDBConn::tsdb_cfg.reset();
        QVERIFY_EXCEPTION_THROWN(SelectionDialog d, std::runtime_error);
    }

    void ok_entry_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("desc");
        QTest::newRow("catalogue tag") << "17: FIC101 (Feed flow)" << 17 << "FIC101"
                                       << "Feed flow";
        QTest::newRow("older text, catalogue wins") << "17: OLD (stale)" << 17 << "FIC101"
                                                    << "Feed flow";
        QTest::newRow("no desc entry") << "5: TT-1 ()" << 5 << "TT-1"
                                       << "";
        QTest::newRow("duplicate id, later record") << "30: first30 (old)" << 30 << "second30"
                                                    << "new";
        QTest::newRow("blanks and sign around id") << "  +17 : x" << 17 << "FIC101"
                                                   << "Feed flow";
        QTest::newRow("id not in catalogue") << "99: GONE ()" << -1 << ""
                                             << "";
        QTest::newRow("starts with colon") << ":17 x" << -1 << ""
                                           << "";
        QTest::newRow("not an integer") << "17a: FIC101 ()" << -1 << ""
                                        << "";
        QTest::newRow("no colon") << "17" << -1 << ""
                                  << "";
        QTest::newRow("only blanks") << "   " << -1 << ""
                                     << "";
        QTest::newRow("too large for an id") << "99999999999: x" << -1 << ""
                                             << "";
    }

    void ok_entry() {
        QFETCH(QString, text);
        QFETCH(int, id);
        QFETCH(QString, name);
        QFETCH(QString, desc);
        SelectionDialog d;
        set_row(d, 3, text);
        d.ok_button->click();
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QCOMPARE(d.selected_signals.size(), std::size_t(16));
        for (int row = 0; row < 16; ++row) {
            const auto &entry = d.selected_signals[static_cast<std::size_t>(row)];
            if (row == 3 && id >= 0) {
                QVERIFY(entry.has_value());
                QCOMPARE(*entry, (SelectedSignal{id, name, desc}));
            } else {
                QVERIFY(!entry.has_value());
            }
        }
    }

    void ok_duplicates_and_all_empty() {
        SelectionDialog empty;
        empty.on_ok_button_clicked();
        QCOMPARE(empty.result(), int(QDialog::Accepted));
        QCOMPARE(empty.selected_signals.size(), std::size_t(16));
        for (const auto &e : empty.selected_signals)
            QVERIFY(!e.has_value());

        // Two rows with one tag: both tinted, both give equal entries.
        SelectionDialog d;
        d.populate_selected_signals({"FIC101", "FIC101"});
        QVERIFY(tinted(d, 0) && tinted(d, 1));
        d.on_ok_button_clicked();
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QVERIFY(d.selected_signals[0].has_value());
        QCOMPARE(*d.selected_signals[0], *d.selected_signals[1]);
    }

    void get_selected_tag_ids() {
        SelectionDialog d;
        set_row(d, 0, "17: FIC101 (Feed flow)");
        set_row(d, 2, "999: nowhere ()");
        std::vector<int> expected(16, -1);
        expected[0] = 17;
        expected[2] = 999;
        QCOMPARE(d.get_selected_tag_ids(), expected);
    }

    void cancel_and_escape() {
        SelectionDialog d;
        set_row(d, 0, "17: FIC101 (Feed flow)");
        d.cancel_button->click();
        QCOMPARE(d.result(), int(QDialog::Rejected));
        QVERIFY(d.selected_signals.empty());

        SelectionDialog e;
        e.setResult(QDialog::Accepted);
        e.show();
        QVERIFY(QTest::qWaitForWindowExposed(&e));
        QTest::keyClick(&e, Qt::Key_Escape);
        QCOMPARE(e.result(), int(QDialog::Rejected));
        QVERIFY(e.selected_signals.empty());
    }

    void search_data() {
        QTest::addColumn<QString>("needle");
        QTest::addColumn<QStringList>("visible");
        QTest::newRow("name, any case") << "fic" << QStringList{"17: FIC101 (Feed flow)"};
        QTest::newRow("digits anywhere") << "12" << QStringList{"12: PIC-9 (Steam)", "120: LT (Level)"};
        QTest::newRow("description") << "STEAM" << QStringList{"12: PIC-9 (Steam)"};
        QTest::newRow("separator") << "()" << QStringList{"5: TT-1 ()"};
        QTest::newRow("nothing matches") << "zzz" << QStringList{};
    }

    void search() {
        QFETCH(QString, needle);
        QFETCH(QStringList, visible);
        SelectionDialog d;
        d.search_box->setText(needle);
        QCOMPARE(visible_items(d.signal_list), visible);
        QCOMPARE(d.signal_list->tags()->entry_count(), 8);
        // A single blank or an empty box shows everything again.
        d.search_box->setText(QStringLiteral(" "));
        QCOMPARE(visible_items(d.signal_list).size(), 8);
        d.search_box->setText(needle);
        d.search_box->clear();
        QCOMPARE(visible_items(d.signal_list).size(), 8);
    }

    // Any script matches as before: the display text in lower case holds the
    // search text in lower case.
    void search_in_any_script() {
        TSDBConn::tag_list = {tag(1, "FIC101", "反应器压力"), tag(2, "ÄRGER", "Straße"), tag(3, "Σίγμα", "ΣΊΓΜΑ"),
                              tag(4, "tic", "冷却水流量"), tag(5, "K-1", "Kelvin")};
        SelectionDialog d;
        d.search_box->setText(QString::fromUtf8("反应"));
        QCOMPARE(visible_items(d.signal_list), QStringList{QString::fromUtf8("1: FIC101 (反应器压力)")});
        d.search_box->setText(QString::fromUtf8("äR"));
        QCOMPARE(visible_items(d.signal_list), QStringList{QString::fromUtf8("2: ÄRGER (Straße)")});
        for (const char *needle : {"压力", "水", "STRASSE", "straße", "σίγμα", "ΣΊΓ", "k", "1 (", "\u212A", ""}) {
            const QString text = QString::fromUtf8(needle);
            d.search_box->setText(text);
            QStringList expected;
            for (const histlink::TagInfo &t : TSDBConn::tag_list)
                if (tag_display_text(t).toLower().contains(text.toLower()))
                    expected << tag_display_text(t);
            QCOMPARE(visible_items(d.signal_list), expected);
        }
    }

    void insertion() {
        SelectionDialog d;
        const int fic = 0;
        // No current row: nothing is written.
        d.insert_signal_to_selected(fic);
        for (int row = 0; row < 16; ++row)
            QCOMPARE(d.selected_table->item(row, 0), nullptr);
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));

        set_row(d, 4, "5: TT-1 ()");
        set_row(d, 5, "12: PIC-9 (Steam)");
        set_row(d, 6, "   "); // blanks count as empty
        d.selected_table->selectRow(3);
        const QPoint on_fic = d.signal_list->entry_rect(fic).center();
        QTest::mouseClick(d.signal_list->viewport(), Qt::LeftButton, {}, on_fic);
        QTest::mouseDClick(d.signal_list->viewport(), Qt::LeftButton, {}, on_fic);
        QCOMPARE(row_text(d, 3), entry_text(d, fic));
        QCOMPARE(d.selected_table->currentRow(), 6);
        QCOMPARE(d.selected_table->selectionModel()->selectedRows().size(), 1);

        // The last row keeps the selection, so the next tag replaces it.
        d.selected_table->selectRow(15);
        d.insert_signal_to_selected(fic);
        QCOMPARE(d.selected_table->currentRow(), 15);
        d.insert_signal_to_selected(1);
        QCOMPARE(row_text(d, 15), entry_text(d, 1));
    }

    void list_context_menu() {
        SelectionDialog d;
        d.resize(900, 900);
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        d.selected_table->selectRow(2);
        {
            MenuAnswer answer(QStringLiteral("Add to Selected"));
            d.show_signal_list_context_menu(QPoint(5, d.signal_list->viewport()->height() - 3));
            QCOMPARE(answer.opened, 0); // empty area below the items
            const QPoint on_second = d.signal_list->entry_rect(1).center();
            d.show_signal_list_context_menu(on_second);
            QCOMPARE(answer.opened, 1);
            QCOMPARE(answer.pos, d.signal_list->viewport()->mapToGlobal(on_second));
            QCOMPARE(row_text(d, 2), QStringLiteral("5: TT-1 ()"));
        }
        MenuAnswer dismiss(QString{});
        d.show_signal_list_context_menu(d.signal_list->entry_rect(0).center());
        QCOMPARE(dismiss.opened, 1);
        QCOMPARE(row_text(d, 3), QString()); // filled with an empty item by the tint pass, nothing inserted
    }

    void list_menu_during_a_refresh_answer_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("added_id");
        QTest::addColumn<QString>("added_text"); // empty: nothing added, and a box says the tag is gone
        QTest::newRow("a tag added before the clicked one")
            << "INSERT INTO public.tag_info (tag_id, tag_name) VALUES (0, 'NEW000.PV')" << 3
            << QString::fromUtf8("3: PIC103.PV (反应器压力)");
        QTest::newRow("the clicked tag's description changed")
            << "UPDATE public.tag_info SET description = jsonb_build_object('desc', 'Reactor pressure') "
               "WHERE tag_id = 3"
            << 3 << QStringLiteral("3: PIC103.PV (Reactor pressure)");
        QTest::newRow("the clicked tag deleted")
            << "UPDATE public.tag_info SET is_deleted = true WHERE tag_id = 3" << -1 << QString();
    }

    // A refresh answer taken while the list's context menu is open (the
    // menu's own event loop runs the dialog's events) replaces the list under
    // the menu: "Add to Selected" adds the tag that was clicked, found by its
    // id with its new texts, or adds nothing and says so when the new
    // catalogue no longer holds that id.
    void list_menu_during_a_refresh_answer() {
        QFETCH(QString, change);
        QFETCH(int, added_id);
        QFETCH(QString, added_text);
        TestDb db;
        SELVANE_QREQUIRE_DB(db);
        TSDBConn::tsdb_cfg = db.settings(false);
        TSDBConn::tag_list = histlink::get_all_tags(db.connect());
        SelectionDialog d;
        d.resize(900, 900);
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        BoxRecorder boxes;
        d.selected_table->selectRow(0);
        const int clicked = 2;
        const QString clicked_text = QString::fromUtf8("3: PIC103.PV (反应器压力)");
        QCOMPARE(entry_text(d, clicked), clicked_text);
        int menus = 0;
        bool answered = false;
        ScopedMenuHook hook{[&](QMenu *menu, const QPoint &, QAction *) -> QAction * {
            ++menus;
            db.exec(change.toStdString());
            d.refresh_tag_list();
            answered = QTest::qWaitFor([&] { return d.refresh_button->isEnabled(); }, 20000);
            return menu->actions().value(0);
        }};
        d.show_signal_list_context_menu(d.signal_list->entry_rect(clicked).center());
        QCOMPARE(menus, 1);
        QVERIFY(answered);
        QVERIFY(entry_text(d, clicked) != clicked_text); // the list under the menu changed
        QCOMPARE(d.get_selected_tag_ids()[0], added_id);
        if (added_id >= 0) {
            QVERIFY(boxes.titles.isEmpty());
            QCOMPARE(row_text(d, 0), added_text);
            QCOMPARE(d.selected_table->currentRow(), 1);
        } else {
            QCOMPARE(boxes.titles, QStringList{QStringLiteral("Add to Selected")});
            QVERIFY2(boxes.texts.value(0).contains(clicked_text + QStringLiteral(" is no longer in the tag list")),
                     qPrintable(boxes.texts.value(0)));
            QCOMPARE(d.selected_table->currentRow(), 0);
        }
    }

    void populate() {
        SelectionDialog d;
        QStringList names{"A", "", "Z"};
        for (int i = 0; i < 13; ++i)
            names << QString();
        names << "FIC101"; // a 17th name is ignored
        d.populate_selected_signals(names);
        QCOMPARE(row_text(d, 0), QStringLiteral("42: A (second A)"));
        for (int row = 1; row < 16; ++row)
            QCOMPARE(row_text(d, row), QString());
        QVERIFY(!tinted(d, 0));
    }

    void table_menu_moves() {
        SelectionDialog d;
        d.resize(900, 1000);
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        set_row(d, 0, "17: FIC101 (Feed flow)");
        set_row(d, 4, "A");
        set_row(d, 5, "B");
        set_row(d, 15, "LAST");
        d.highlight_duplicates();
        d.selected_table->selectRow(9);

        {
            MenuAnswer answer(QStringLiteral("Move Up"));
            const QPoint below = QPoint(5, d.selected_table->viewport()->height() - 2);
            QVERIFY(!d.selected_table->indexAt(below).isValid());
            d.show_table_context_menu(below);
            QCOMPARE(answer.opened, 0);

            d.show_table_context_menu(row_pos(d, 0)); // row 0: offered, changes nothing
            QCOMPARE(answer.opened, 1);
            QCOMPARE(row_text(d, 0), QStringLiteral("17: FIC101 (Feed flow)"));
            QCOMPARE(d.selected_table->currentRow(), 9);

            d.show_table_context_menu(row_pos(d, 5));
            QCOMPARE(row_text(d, 4), QStringLiteral("B"));
            QCOMPARE(row_text(d, 5), QStringLiteral("A"));
            QCOMPARE(d.selected_table->currentRow(), 4);
        }
        {
            MenuAnswer answer(QStringLiteral("Move Down"));
            d.show_table_context_menu(row_pos(d, 15));
            QCOMPARE(row_text(d, 15), QStringLiteral("LAST"));
            QCOMPARE(d.selected_table->currentRow(), 4);
            // An empty row moves down with the selection; the text moves up.
            d.show_table_context_menu(row_pos(d, 14));
            QCOMPARE(row_text(d, 14), QStringLiteral("LAST"));
            QCOMPARE(row_text(d, 15), QString());
            QCOMPARE(d.selected_table->currentRow(), 15);
        }
        {
            MenuAnswer answer(QStringLiteral("Clear Row"));
            d.show_table_context_menu(row_pos(d, 0));
            QCOMPARE(row_text(d, 0), QString());
            d.show_table_context_menu(row_pos(d, 0));
            QCOMPARE(row_text(d, 0), QString());
            QCOMPARE(d.selected_table->currentRow(), 15);
        }
    }

    void duplicate_tint() {
        SelectionDialog d;
        d.resize(900, 1000);
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        set_row(d, 2, "17: FIC101 (Feed flow)");
        set_row(d, 9, " 17: FIC101 (Feed flow) "); // surrounding blanks still match
        set_row(d, 11, "17: fic101 (feed flow)");  // other letter case does not
        d.highlight_duplicates();
        for (int row = 0; row < 16; ++row)
            QCOMPARE(tinted(d, row), row == 2 || row == 9);
        QCOMPARE(d.selected_table->item(2, 0)->background().color(), QColor("#FFD6D6"));

        MenuAnswer answer(QStringLiteral("Clear Row"));
        d.show_table_context_menu(row_pos(d, 9));
        QVERIFY(!tinted(d, 2));

        set_row(d, 3, "X");
        set_row(d, 7, "X");
        set_row(d, 8, "X");
        QPalette dark = d.selected_table->palette();
        dark.setColor(QPalette::Base, QColor(30, 30, 30));
        d.selected_table->setPalette(dark);
        d.highlight_duplicates();
        for (int row : {3, 7, 8})
            QCOMPARE(d.selected_table->item(row, 0)->background().color(), QColor("#6B2C2C"));
        QVERIFY(!tinted(d, 0) && !tinted(d, 1)); // empty rows never count
    }

    void refresh_from_database() {
        TestDb db;
        SELVANE_QREQUIRE_DB(db);
        TSDBConn::tsdb_cfg = db.settings(false);
        SelectionDialog d;
        set_row(d, 0, "17: FIC101 (Feed flow)");
        d.search_box->setText(QStringLiteral("FIC"));
        d.refresh_tag_list();
        WAIT_FOR_REFRESH(d, 20000);
        // Fixture: ten tags, one deleted, one without a name and one whose deleted
        // flag is unset (listed); the search is not applied again.
        QCOMPARE(TSDBConn::tag_list.size(), std::size_t(9));
        QCOMPARE(visible_items(d.signal_list),
                 (QStringList{"1: FIC101.PV (Feed flow)", "2: TIC102.PV (Reactor temperature)",
                              QString::fromUtf8("3: PIC103.PV (反应器压力)"), "4: LIC104.PV ()", "6: AI106.PV ()",
                              "7: Flow (A) (Flow A)", "8: Flow (B) (Flow B)", "9:  (No name)",
                              "10: NOFLAG.PV (Flag unset)"}));
        // The nameless tag is chosen and kept by its id like any other.
        set_row(d, 1, QStringLiteral("9:  (No name)"));
        QCOMPARE(row_text(d, 0), QStringLiteral("17: FIC101 (Feed flow)"));
        // The refreshed catalogue decides OK: id 17 is gone now.
        d.on_ok_button_clicked();
        QVERIFY(!d.selected_signals[0].has_value());
        QVERIFY(d.selected_signals[1].has_value());
        QCOMPARE(d.selected_signals[1]->tag_id, 9);
        QCOMPARE(d.selected_signals[1]->tag_name, QString());
        QCOMPARE(d.selected_signals[1]->desc, QStringLiteral("No name"));

        db.exec("DELETE FROM public.tag_info");
        SelectionDialog again;
        again.refresh_tag_list();
        WAIT_FOR_REFRESH(again, 20000);
        QCOMPARE(again.signal_list->tags()->entry_count(), 0);
        QCOMPARE(again.signal_list->model()->rowCount(), 0);
        QVERIFY(TSDBConn::tag_list.empty());
    }

    void refresh_failure_is_logged_data() {
        QTest::addColumn<bool>("silent");
        QTest::newRow("closed port") << false;
        QTest::newRow("server that never answers") << true;
    }

    // The read waits off the GUI thread: the shown dialog keeps responding,
    // the wait ends after the settings' short connect timeout, the failure is
    // logged and said in a box, and the list and the catalogue stay.
    void refresh_failure_is_logged() {
        QFETCH(bool, silent);
        SilentListener server;
        const int port = server.port();
        QVERIFY(port > 0);
        if (!silent)
            server.close();
        // A listening socket that is never served accepts the TCP handshake and
        // then stays silent: only the connect timeout ends the wait.
        TSDBConn::tsdb_cfg->host = "127.0.0.1";
        TSDBConn::tsdb_cfg->port = port;
        TSDBConn::tsdb_cfg->connect_timeout = 2;

        std::ostringstream log;
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
        sink->set_pattern("%n - %l - %v");
        set_module_sinks({sink}, spdlog::level::info);
        SelectionDialog d;
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        BoxRecorder boxes;
        QElapsedTimer waited;
        waited.start();
        EventLoopWatch waits;
        GapWatch gaps;
        d.refresh_tag_list();
        WAIT_FOR_REFRESH(d, 20000);
        const qint64 gap = gaps.max_gap_ms();
        QVERIFY2(waits.waits() == 0, waits.text().c_str());
        set_module_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()}, spdlog::level::info);

        const std::string line = log.str();
        QVERIFY2(line.rfind("signalPicker - error - 刷新 tag 表失败: ", 0) == 0, line.c_str());
        QVERIFY(line.size() > std::string("signalPicker - error - 刷新 tag 表失败: \n").size());
        QCOMPARE(boxes.titles, QStringList{"Tag List Error"});
        QVERIFY2(boxes.texts[0].startsWith(QStringLiteral("The tag list could not be read from the database.\n\n")),
                 qPrintable(boxes.texts[0]));
        QCOMPARE(visible_items(d.signal_list).size(), 8);
        QCOMPARE(TSDBConn::tag_list.size(), std::size_t(8));
        QVERIFY(d.refresh_button->isEnabled());
        QVERIFY2(waited.elapsed() < 20000, qPrintable(QString::number(waited.elapsed())));
        QVERIFY2(gap < kGrossFreezeMs, qPrintable(QString::number(gap)));
    }

    // Another session holds the catalogue locked: the read gives up after its
    // lock timeout with a box that says so, and the dialog keeps responding.
    void refresh_with_the_catalogue_locked() {
        TestDb db;
        SELVANE_QREQUIRE_DB(db);
        TSDBConn::tsdb_cfg = db.settings(false);
        histlink::ConnPtr locker = db.connect(false);
        locker->exec("LOCK TABLE public.tag_info IN ACCESS EXCLUSIVE MODE"); // opens the transaction
        SelectionDialog d;
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        BoxRecorder boxes;
        QElapsedTimer waited;
        waited.start();
        EventLoopWatch waits;
        GapWatch gaps;
        d.refresh_tag_list();
        WAIT_FOR_REFRESH(d, 20000);
        const qint64 gap = gaps.max_gap_ms();
        QVERIFY2(waits.waits() == 0, waits.text().c_str());
        locker->rollback();

        QCOMPARE(boxes.titles, QStringList{"Tag List Error"});
        QVERIFY2(boxes.texts[0].startsWith(QStringLiteral(
                     "The tag list could not be read from the database.\nAnother session holds a lock on the tag "
                     "catalogue; try again when it is released.\n\n")),
                 qPrintable(boxes.texts[0]));
        QCOMPARE(visible_items(d.signal_list).size(), 8);
        QCOMPARE(TSDBConn::tag_list.size(), std::size_t(8));
        QVERIFY2(waited.elapsed() < histlink::kCatalogueLockTimeout.count() + 30000,
                 qPrintable(QString::number(waited.elapsed())));
        QVERIFY2(gap < kGrossFreezeMs, qPrintable(QString::number(gap)));

        // Released, the next refresh reads the catalogue.
        d.refresh_tag_list();
        WAIT_FOR_REFRESH(d, 20000);
        QCOMPARE(TSDBConn::tag_list.size(), std::size_t(9));
        QCOMPARE(boxes.titles.size(), 1);
    }

    // Closing the dialog while it waits ends the wait at once.
    void closing_ends_a_waiting_refresh() {
        SilentListener server;
        QVERIFY(server.port() > 0);
        TSDBConn::tsdb_cfg->host = "127.0.0.1";
        TSDBConn::tsdb_cfg->port = server.port();
        TSDBConn::tsdb_cfg->connect_timeout = 60;
        SelectionDialog d;
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        BoxRecorder boxes;
        QTimer::singleShot(300, &d, [&d] { d.cancel_button->click(); });
        QElapsedTimer waited;
        waited.start();
        d.refresh_tag_list();
        QTRY_VERIFY_WITH_TIMEOUT(!d.isVisible(), 3000);
        QVERIFY2(waited.elapsed() < 3000, qPrintable(QString::number(waited.elapsed())));
        QCOMPARE(d.result(), int(QDialog::Rejected));
        QVERIFY(boxes.titles.isEmpty()); // the dialog is gone: nothing to say
        QCOMPARE(TSDBConn::tag_list.size(), std::size_t(8));
    }

    // OK, Cancel, closing the dialog or quitting the program while a refresh
    // waits on a server that never answers: the call returns at once, nothing
    // waits for the reader, which ends soon after, and nothing is said or
    // logged as an error.
    void closing_during_a_stalled_refresh_returns_at_once_data() {
        QTest::addColumn<QString>("how");
        for (const char *how : {"OK", "Cancel", "close", "quit"})
            QTest::newRow(how) << QString::fromLatin1(how);
    }
    void closing_during_a_stalled_refresh_returns_at_once() {
        QFETCH(QString, how);
        SilentListener server;
        QVERIFY(server.port() > 0);
        TSDBConn::tsdb_cfg->host = "127.0.0.1";
        TSDBConn::tsdb_cfg->port = server.port();
        TSDBConn::tsdb_cfg->connect_timeout = 60;
        LogCapture log;
        BoxRecorder boxes;
        auto d = std::make_unique<SelectionDialog>();
        d->show();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        const int threads_before = thread_count();
        QElapsedTimer clock;
        qint64 took = -1; // from the close to the end of the call
        const auto close = [&] {
            clock.start();
            if (how == QLatin1String("OK"))
                d->ok_button->click();
            else if (how == QLatin1String("Cancel"))
                d->cancel_button->click();
            else if (how == QLatin1String("close"))
                d->close();
            else
                QCoreApplication::exit(0);
        };
        if (how == QLatin1String("quit")) {
            // As the program runs it: the dialog's modal loop within the
            // application's, both ended by the quit; then the dialog goes.
            QTimer poll;
            QObject::connect(&poll, &QTimer::timeout, [&] {
                if (thread_count() > threads_before) {
                    poll.stop();
                    close();
                }
            });
            QTimer::singleShot(0, [&] {
                d->refresh_button->click();
                poll.start(20);
                d->exec();
                d.reset();
                took = clock.elapsed();
            });
            QApplication::exec();
        } else {
            d->refresh_button->click();
            QVERIFY(!d->refresh_button->isEnabled());
            QTRY_VERIFY(thread_count() > threads_before); // the reader waits
            close();
            took = clock.elapsed();
        }
        QVERIFY2(took >= 0 && took < 2000, qPrintable(QString::number(took))); // a backstop for a gross freeze
        QTRY_COMPARE_WITH_TIMEOUT(thread_count(), threads_before, 10000);
        // The reader is gone, so its answer, had it been kept, is queued by now.
        QCoreApplication::sendPostedEvents();
        if (d)
            QVERIFY(d->refresh_button->isEnabled());
        QVERIFY(boxes.titles.isEmpty());
        QCOMPARE(TSDBConn::tag_list.size(), std::size_t(8));
        const std::string logged = log.out.str();
        QVERIFY2(logged.find(" - error - ") == std::string::npos, logged.c_str());
    }

    // A failed refresh leaves the search and what it shows as they were.
    void failed_refresh_keeps_the_search() {
        SilentListener server;
        QVERIFY(server.port() > 0);
        server.close(); // nothing listens
        TSDBConn::tsdb_cfg->host = "127.0.0.1";
        TSDBConn::tsdb_cfg->port = server.port();
        LogCapture log;
        SelectionDialog d;
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        d.search_box->setText(QStringLiteral("fic"));
        QCOMPARE(visible_items(d.signal_list), QStringList{"17: FIC101 (Feed flow)"});
        BoxRecorder boxes;
        d.refresh_tag_list();
        WAIT_FOR_REFRESH(d, 20000);
        QCOMPARE(boxes.titles, QStringList{"Tag List Error"});
        QCOMPARE(d.search_box->text(), QStringLiteral("fic"));
        QCOMPARE(visible_items(d.signal_list), QStringList{"17: FIC101 (Feed flow)"});
        QCOMPARE(d.signal_list->tags()->entry_count(), 8);
    }

    // A catalogue locked by the test: the log and the box give our sentence
    // and the server's first line, not the statement it quotes back.
    void locked_refresh_gives_the_first_line_only() {
        TestDb db;
        SELVANE_QREQUIRE_DB(db);
        TSDBConn::tsdb_cfg = db.settings(false);
        histlink::ConnPtr locker = db.connect(false);
        locker->exec("LOCK TABLE public.tag_info IN ACCESS EXCLUSIVE MODE");
        LogCapture log;
        SelectionDialog d;
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        BoxRecorder boxes;
        d.refresh_tag_list();
        WAIT_FOR_REFRESH(d, 30000);
        locker->rollback();
        const std::string reason = "the tag catalogue is locked by another session; gave up after 5 s (ERROR:  "
                                   "canceling statement due to lock timeout)";
        QCOMPARE(log.out.str(), "signalPicker - error - 刷新 tag 表失败: " + reason + "\n");
        QCOMPARE(boxes.texts.size(), 1);
        QVERIFY2(boxes.texts[0].endsWith(QStringLiteral("\n\n") + QString::fromStdString(reason)),
                 qPrintable(boxes.texts[0]));
    }

    void shown_tag_text_is_bounded_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        const QString ellipsis(QChar(0x2026));
        const QString smile = QString::fromUtf8("\xf0\x9f\x98\x80"); // one character, two UTF-16 units
        QTest::newRow("short") << QStringLiteral("Feed flow") << QStringLiteral("Feed flow");
        QTest::newRow("as long as a slot holds") << QString(kMaxTagText, 'a') << QString(kMaxTagText, 'a');
        QTest::newRow("one longer") << QString(kMaxTagText + 1, 'a') << QString(kMaxTagText - 1, 'a') + ellipsis;
        QTest::newRow("three-byte characters")
            << QString(2 * kMaxTagText, QChar(0x4E2D)) << QString(kMaxTagText - 1, QChar(0x4E2D)) + ellipsis;
        // A character of two units is never cut in half.
        QTest::newRow("pair at the cut") << QString(kMaxTagText - 2, 'a') + smile.repeated(4)
                                         << QString(kMaxTagText - 2, 'a') + ellipsis;
    }

    void shown_tag_text_is_bounded() {
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        QCOMPARE(shown_tag_text(stored.toStdString()), shown);
    }

    // A name longer than a slot holds is cut in the signal table; the dialog
    // still finds its tag, so choosing another slot keeps it.
    void populate_finds_a_cut_name() {
        const std::string name(3 * kMaxTagText, 'L');
        TSDBConn::tag_list.push_back(tag(77, name, "long"));
        SelectionDialog d;
        d.populate_selected_signals({shown_tag_text(name), QStringLiteral("FIC101")});
        QCOMPARE(row_text(d, 0), tag_display_text(TSDBConn::tag_list.back()));
        QCOMPARE(row_text(d, 1), QStringLiteral("17: FIC101 (Feed flow)"));
    }

    // A description of 10 MB in the catalogue: the selection dialog, the
    // signal table and the export tab show it cut to what a slot holds, and
    // painting them takes no time worth speaking of.
    void huge_catalogue_description() {
        TestDb db;
        SELVANE_QREQUIRE_DB(db);
        db.exec("INSERT INTO public.tag_info (tag_id, tag_name, description) "
                "VALUES (900, 'HUGE.PV', jsonb_build_object('desc', repeat('x', 10000000)))");
        TSDBConn::tsdb_cfg = db.settings(false);
        TSDBConn::tag_list = histlink::get_all_tags(db.connect());
        const QString shown = QString(kMaxTagText - 1, 'x') + QChar(0x2026);
        table_data_global = TableData();
        dataSignalGrid grid;
        grid.resize(1000, 600);
        grid.show();
        QVERIFY(QTest::qWaitForWindowExposed(&grid));

        QElapsedTimer painting;
        qint64 painted_ms = 0;
        QString listed;
        ScopedDialogHook hook{[&](QDialog *dialog) {
            auto *d = qobject_cast<SelectionDialog *>(dialog);
            if (!d)
                return int(QDialog::Rejected);
            d->search_box->setText(QStringLiteral("HUGE.PV"));
            d->show();
            if (!QTest::qWaitForWindowExposed(d))
                return int(QDialog::Rejected);
            painting.start();
            for (int i = 0; i < 3; ++i)
                d->signal_list->viewport()->repaint();
            painted_ms += painting.elapsed();
            const QModelIndex first = d->signal_list->model()->index(0, 0);
            listed = first.data().toString();
            d->selected_table->selectRow(0);
            d->insert_signal_to_selected(d->signal_list->tags()->entry_of(first));
            d->ok_button->click();
            return d->result();
        }};
        grid.edit_name(0);
        QCOMPARE(listed, QStringLiteral("900: HUGE.PV (") + shown + QStringLiteral(")"));
        QCOMPARE(table_data_global.tableData[0].DBID, 900);
        QCOMPARE(table_data_global.tableData[0].Description, shown);
        QCOMPARE(grid.item(0, grid.col("Description"))->text(), shown);
        painting.start();
        for (int i = 0; i < 3; ++i)
            grid.viewport()->repaint();
        painted_ms += painting.elapsed();

        CsvDumpWidget exports;
        exports.resize(1000, 600);
        exports.search_box->setText(QStringLiteral("HUGE.PV"));
        exports.show();
        QVERIFY(QTest::qWaitForWindowExposed(&exports));
        const QModelIndex exported = exports.listWidget1->model()->index(0, 0);
        QCOMPARE(exported.data().toString(), listed);
        painting.start();
        for (int i = 0; i < 3; ++i)
            exports.listWidget1->viewport()->repaint();
        painted_ms += painting.elapsed();
        // Only a gross freeze is caught here: uncut, each of these paints takes
        // seconds.
        QVERIFY2(painted_ms < 2000, qPrintable(QString::number(painted_ms)));
    }

    // What the filled dialog shows: the chosen tags in their rows, both rows of
    // a duplicate tinted and no other, the selected row highlighted, the whole
    // catalogue listed. With SELVANE_ARTIFACT_DIR set the picture is kept.
    void screenshot() {
        SelectionDialog d;
        d.populate_selected_signals({"FIC101", "TT-1", "", "PIC-9", "FIC101", "", "", "LT"});
        d.selected_table->selectRow(2);
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        const QPixmap shot = d.grab();
        QCOMPARE(shot.size(), d.size() * shot.devicePixelRatio());
        const QByteArray dir = qgetenv("SELVANE_ARTIFACT_DIR");
        if (!dir.isEmpty())
            QVERIFY(shot.save(QString::fromLocal8Bit(dir) + QStringLiteral("/selection_dialog.png")));

        const QImage image = shot.toImage(); // the pixel helpers take widget pixels
        const QTableWidget *table = d.selected_table;
        const auto row_rect = [&](int row) {
            const QRect r = table->visualRect(table->model()->index(row, 0));
            return QRect(table->viewport()->mapTo(&d, r.topLeft()), r.size()).adjusted(2, 2, -2, -2);
        };
        const QColor tint(QStringLiteral("#FFD6D6"));
        const QColor highlight = table->palette().color(QPalette::Active, QPalette::Highlight);
        const QList<int> filled{0, 1, 3, 4, 7};
        for (int row = 0; row < 16; ++row) {
            const QByteArray what = "row " + QByteArray::number(row);
            QCOMPARE(share_near(image, row_rect(row), tint) > 0.5, row == 0 || row == 4);
            QCOMPARE(share_near(image, row_rect(row), highlight) > 0.5, row == 2);
            if (row != 2)
                QVERIFY2((dark_pixels(image, row_rect(row)) > 20) == filled.contains(row), what.constData());
        }
        QCOMPARE(d.signal_list->tags()->entry_count(), 8);
        for (int i = 0; i < d.signal_list->tags()->entry_count(); ++i) {
            const QRect r = d.signal_list->entry_rect(i);
            const QRect on_dialog(d.signal_list->viewport()->mapTo(&d, r.topLeft()), r.size());
            QVERIFY2(dark_pixels(image, on_dialog) > 20, qPrintable(entry_text(d, i)));
        }
    }
};

QTEST_MAIN(TestSignalPicker)
#include "tst_signalPicker.moc"
