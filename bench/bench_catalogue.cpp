// A catalogue of 100,000 tags as a large plant has it, in the tag dialog and
// the export tab, timed as a person uses them: opening the tag dialog the way
// the signal table opens it (built, filled from the table's names, a row
// selected, shown and painted with its list filled), typing into its search
// one character at a time (each keystroke's filter applied and painted),
// clearing the search; the export tab built and painted with its list filled,
// its hand-over from the viewer, its search and its clearing. Every timed step
// ends with a synchronous repaint of the whole window, so nothing the screen
// needs is left for later. Reports the resident memory after each part.
// Run inside the throw-away cluster:
//   bash scripts/with-pg.sh build/bench/bench_catalogue
#include "bench_goal.h"
#include "bench_rss.h"
#include "bench_viewer.h"
#include "benchdb.h"
#include "csvDump.h"
#include "sharedState.h"
#include "signalPicker.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTableWidget>
#include <QtTest>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int kTags = 100000;
constexpr int kRuns = 3;

// Descriptions in English and Chinese, some tags without one.
const char *const kFill = "INSERT INTO public.tag_info (tag_id, tag_name, description, is_deleted) "
                          "SELECT i, 'U' || lpad((i % 40)::text, 2, '0') || '.' || "
                          "(ARRAY['FIC','TIC','PIC','LIC','AI'])[1 + i % 5] || lpad(i::text, 6, '0') || '.PV', "
                          "CASE WHEN i % 9 = 0 THEN NULL ELSE jsonb_build_object('desc', "
                          "(ARRAY['Feed flow','反应器压力','Reactor temperature','冷却水流量','Steam drum level',"
                          "'进料阀开度'])[1 + i % 6] || ' ' || i) END, false "
                          "FROM generate_series(1, 100000) i;"
                          "ANALYZE public.tag_info;";

std::string mb(long kb) {
    return fixed_text(static_cast<double>(kb) / 1024.0, 1) + " MB";
}

double ms_of(const QElapsedTimer &t) {
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

// Runs what the event loop has queued (the view's delayed layout, update
// requests), then paints the whole window now.
void settle(QWidget *window) {
    QApplication::processEvents();
    window->repaint();
}

// One keystroke into `box`: the key event a keyboard sends, then the screen.
double keystroke(QWidget *window, QLineEdit *box, const QString &ch) {
    QElapsedTimer t;
    t.start();
    QTest::sendKeyEvent(QTest::Press, box, Qt::Key_unknown, ch, Qt::NoModifier);
    QTest::sendKeyEvent(QTest::Release, box, Qt::Key_unknown, ch, Qt::NoModifier);
    settle(window);
    return ms_of(t);
}

// Select-all in the box, then one Backspace: the Backspace is timed.
double clear_box(QWidget *window, QLineEdit *box) {
    QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
    QElapsedTimer t;
    t.start();
    QTest::keyClick(box, Qt::Key_Backspace);
    settle(window);
    return ms_of(t);
}

// Search texts typed one character at a time: a name, digits that match many
// tags, a Chinese description, a description in another letter case.
const QStringList kTyped{QStringLiteral("fic01"), QStringLiteral("77"), QString::fromUtf8("反应器"),
                         QStringLiteral("STEAM 4")};

struct Typing {
    std::vector<double> keys, clears;
};

// Types every text of kTyped into `box` and clears it again.
void type_all(QWidget *window, QLineEdit *box, Typing &out) {
    box->setFocus();
    for (const QString &text : kTyped) {
        for (const QChar ch : text)
            out.keys.push_back(keystroke(window, box, QString(ch)));
        out.clears.push_back(clear_box(window, box));
    }
}

int visible_rows(const QAbstractItemView *view) {
    return view->model()->rowCount(view->rootIndex());
}

double max_of(const std::vector<double> &v) {
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}

void print_times(const char *what, const std::vector<double> &v) {
    std::cout << "  " << what << ": median " << fixed_text(benchdb::median(v), 1) << " ms, p90 "
              << fixed_text(benchdb::percentile(v, 0.9), 1) << " ms, max " << fixed_text(max_of(v), 1) << " ms ("
              << v.size() << ")\n";
}

} // namespace

int main(int argc, char **argv) {
    use_offscreen_platform();
    QApplication app(argc, argv);
    const char *tmpl = std::getenv("SELVANE_TEST_DB");
    if (!std::getenv("PGPORT") || !tmpl) {
        std::fprintf(stderr, "run inside scripts/with-pg.sh\n");
        return 2;
    }
    const std::string dbname = "tsdb_bench_catalogue_" + std::to_string(::getpid());
    auto admin = histlink::get_conn(benchdb::settings_for("postgres"));
    if (!admin) {
        std::fprintf(stderr, "cannot connect to the cluster\n");
        return 2;
    }
    admin->exec("CREATE DATABASE " + dbname + " TEMPLATE " + tmpl);
    int status = 0;
    double open_s = 0, key_ms = 0, clear_ms = 0;
    try {
        {
            auto conn = benchdb::connect(dbname);
            conn->exec_script(std::string("DELETE FROM public.tag_info;") + kFill);
        }
        TSDBConn::tsdb_cfg = benchdb::settings_for(dbname, false);
        const long rss_start = rss_kb();
        QElapsedTimer read_timer;
        read_timer.start();
        {
            auto conn = histlink::get_conn(*TSDBConn::tsdb_cfg);
            TSDBConn::tag_list = histlink::get_all_tags(conn, false);
            conn->close();
        }
        const double read_ms = ms_of(read_timer);
        const long rss_catalogue = rss_kb();
        std::cout << "catalogue: " << TSDBConn::tag_list.size() << " tags read in " << fixed_text(read_ms, 0)
                  << " ms (not a GUI step: the connection dialog reads it); RSS " << mb(rss_start) << " -> "
                  << mb(rss_catalogue) << "\n\nload average: " << benchdb::load_average() << "\n\n";
        if (TSDBConn::tag_list.size() != std::size_t(kTags))
            throw histlink::Error("the catalogue does not hold the tags written");

        // The slot names the signal table hands over: 16 tags spread over the catalogue.
        QStringList names;
        for (int i = 0; i < MAXLINE; ++i)
            names << QString::fromStdString(TSDBConn::tag_list[static_cast<std::size_t>(i * kTags / MAXLINE)].tag_name);

        std::cout << "tag dialog\n";
        std::vector<double> opens, oks;
        Typing dialog_typing;
        long rss_dialog = 0;
        for (int run = 0; run < kRuns; ++run) {
            QElapsedTimer t;
            t.start();
            SelectionDialog d;
            d.populate_selected_signals(names);
            d.selected_table->selectRow(3);
            d.show();
            settle(&d);
            opens.push_back(ms_of(t) / 1000.0);
            if (!d.windowHandle() || !d.windowHandle()->isExposed() || visible_rows(d.signal_list) != kTags)
                throw histlink::Error("the dialog is not shown with its list filled");
            rss_dialog = std::max(rss_dialog, rss_kb());
            type_all(&d, d.search_box, dialog_typing);
            if (visible_rows(d.signal_list) != kTags)
                throw histlink::Error("the cleared search does not show the whole list");
            t.restart();
            d.ok_button->click();
            oks.push_back(ms_of(t));
        }
        open_s = benchdb::median(opens);
        std::cout << "  open (built, filled, shown and painted): median " << fixed_text(open_s, 3) << " s, max "
                  << fixed_text(max_of(opens), 3) << " s\n";
        print_times("keystroke", dialog_typing.keys);
        print_times("clear", dialog_typing.clears);
        std::cout << "  OK: median " << fixed_text(benchdb::median(oks), 1) << " ms\n";
        std::cout << "  RSS with the dialog open: " << mb(rss_dialog) << "\n\n";
        key_ms = max_of(dialog_typing.keys);
        clear_ms = max_of(dialog_typing.clears);

        std::cout << "export tab\n";
        std::vector<double> fills, handovers;
        Typing tab_typing;
        long rss_tab = 0;
        std::vector<int> screen_ids;
        for (int i = 0; i < MAXLINE; ++i)
            screen_ids.push_back(TSDBConn::tag_list[static_cast<std::size_t>(i * kTags / MAXLINE)].tag_id);
        for (int run = 0; run < kRuns; ++run) {
            QElapsedTimer t;
            t.start();
            CsvDumpWidget tab;
            tab.resize(1000, 800);
            tab.show();
            settle(&tab);
            fills.push_back(ms_of(t));
            if (visible_rows(tab.listWidget1) != kTags)
                throw histlink::Error("the export tab's list is not filled");
            rss_tab = std::max(rss_tab, rss_kb());
            type_all(&tab, tab.search_box, tab_typing);
            t.restart();
            tab.load_screen_tags(screen_ids, 1765900000, 1765903600);
            settle(&tab);
            handovers.push_back(ms_of(t));
            if (visible_rows(tab.listWidget1) != kTags - MAXLINE || visible_rows(tab.listWidget2) != MAXLINE)
                throw histlink::Error("the hand-over did not move the viewer's tags");
        }
        std::cout << "  fill (built, shown and painted): median " << fixed_text(benchdb::median(fills), 1)
                  << " ms, max " << fixed_text(max_of(fills), 1) << " ms\n";
        std::cout << "  hand-over of 16 tags from the viewer: median " << fixed_text(benchdb::median(handovers), 1)
                  << " ms\n";
        print_times("keystroke", tab_typing.keys);
        print_times("clear", tab_typing.clears);
        std::cout << "  RSS with the tab open: " << mb(rss_tab) << "\n\n";
        std::cout << "peak RSS (VmHWM): " << mb(peak_rss_kb()) << "\nload average: " << benchdb::load_average()
                  << "\n\n";
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_catalogue: %s\n", e.what());
        status = 1;
    }
    admin->exec("DROP DATABASE IF EXISTS " + dbname + " WITH (FORCE)");
    if (status != 0)
        return status;
    print_goal("catalogue_100000_open_s", open_s, 3, "s", "<", 0.5);
    print_goal("catalogue_100000_keystroke_ms", key_ms, 1, "ms", "<", 50);
    print_goal("catalogue_100000_clear_ms", clear_ms, 1, "ms", "<", 50);
    return 0;
}
