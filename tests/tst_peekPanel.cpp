// The floating value window: value lines, highlight, menu, font size, mode and dragging.
#include "modal_runner.h"
#include "peekPanel.h"
#include "sharedState.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QSignalSpy>
#include <QtTest>

#include <cmath>
#include <functional>

namespace {

// Returns a reference into the global table, so a write through it changes the record a window
// reads at its next render. The index is not checked here and must be valid.
TableDatum &row(int r) {
    return table_data_global.tableData[static_cast<std::size_t>(r)];
}

// Fills in the id and the name and leaves the other fields at the defaults set by init(). A row
// that gets neither counts as an empty slot and its line stays hidden.
void set_tag(int r, int id, const QString &name) {
    row(r).DBID = id;
    row(r).TagName = name;
}

QString line(FloatingDataWindow &w, int r) {
    return w.value_labels[static_cast<std::size_t>(r)]->text();
}

// isHidden() asks about the label's own state, so a line counts as shown even while the window
// around it is hidden. isVisible() would also depend on the parents.
bool shown(FloatingDataWindow &w, int r) {
    return !w.value_labels[static_cast<std::size_t>(r)]->isHidden();
}

// Picks the menu entry of that text and reports which entries were checked.
MenuHook pick(const QString &text, QStringList *checked = nullptr) {
    // The text is copied into the hook, but the list is held by pointer and must outlive it. Names
    // are appended without clearing, so a list used for two menus holds both results. When no
    // entry matches, null is returned, as for a menu closed without a choice.
    return [text, checked](QMenu *menu, const QPoint &, QAction *) -> QAction * {
        QAction *found = nullptr;
        for (QAction *a : menu->actions()) {
            // The loop goes on after a match, so checked entries that come later in the menu are
            // still collected.
            if (checked && a->isChecked())
                checked->append(a->text());
            if (a->text() == text)
                found = a;
        }
        return found;
    };
}

QImage picture(FloatingDataWindow &w, int r) {
    return w.value_labels[static_cast<std::size_t>(r)]->grab().toImage();
}

// Every shown line of `w` is painted as a new window paints it for the same
// records, values, mode, highlight and font: a line that keeps an old value,
// name, colour or highlight in its picture differs. Empty when they agree.
QString differences_from_a_new_window(FloatingDataWindow &w) {
    // The new window gets the same parent, so that both inherit the same style surroundings. It is
    // gone again when this function returns.
    FloatingDataWindow fresh(w.title_label->text(), w.mode(), w.parentWidget());
    // Set as a plain field before the first update, so the first render already has the highlight
    // and no separate render is needed.
    fresh.highlight_row = w.highlight_row;
    fresh.update_values(w.last_cursor_values());
    if (w.font_size() != fresh.font_size()) // as a user changes it: on the shown window
        fresh.change_font_size(w.font_size() - fresh.font_size());
    QString out;
    for (int r = 0; r < MAXLINE; ++r) {
        // The comparison runs from the old window to the new one: a line hidden in `w` is passed
        // over, so tests that care about hidden lines check them with shown().
        if (!shown(w, r))
            continue;
        if (!shown(fresh, r))
            out += QStringLiteral("line %1 is shown only in the old window; ").arg(r);
        else if (picture(w, r) != picture(fresh, r))
            out += QStringLiteral("line %1 is painted differently; ").arg(r);
    }
    return out;
}

void context_menu(QWidget *w) {
    // sendEvent delivers at once and returns after the handler has run, so the menu has been
    // answered by then. A menu hook must be in place before this call, because a real menu would
    // wait for a user.
    QContextMenuEvent ev(QContextMenuEvent::Mouse, QPoint(5, 5), w->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(w, &ev);
}

void wheel(QWidget *w, int delta) {
    // The delta goes into the vertical angle, in eighths of a degree, where 120 is one notch of an
    // ordinary wheel. The pixel delta stays empty.
    QWheelEvent ev(QPointF(5, 5), QPointF(w->mapToGlobal(QPoint(5, 5))), QPoint(), QPoint(0, delta), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &ev);
    // QVERIFY returns from this helper only: the test is marked as failed, but its own function
    // carries on with the next line.
    QVERIFY(ev.isAccepted());
}

void mouse(QWidget *w, QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons buttons) {
    // `button` is the one that changed and `buttons` those held down, so a move passes NoButton
    // for the first. The global point is worked out from where the widget is now, so the same
    // local point means another place once the window has moved.
    QMouseEvent ev(type, pos, w->mapToGlobal(pos), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &ev);
}

} // namespace

// The tests share the global table and nothing else. Where a window has a parent widget, the
// parent is declared first, so the window is destroyed before it and is not deleted twice.
class TestPeekPanel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before each test function and each data row, so no tag, colour or value is
    // carried over from the one before.
    void init() { table_data_global = TableData(); }

    void value_lines() {
        QWidget parent;
        parent.resize(400, 400);
        parent.show();
        // Row 3 is left out on purpose of the loop, to have an empty slot between rows that hold
        // tags.
        for (int r : {0, 1, 2, 4}) {
            row(r).DBID = r;
            row(r).TagName = QString("T%1").arg(r);
        }
        row(0).DBID = 0; // id 0 is a tag
        row(1).Description = "Flow <in> & out";
        row(4).Show = false;
        FloatingDataWindow w("Cursor Value", "cursor", &parent);

        // Values go to rows by position: 12.5 to row 0, NaN to row 1 and infinity to row 2.
        // Infinity has a text of its own, while NaN is shown as a dash like a missing value.
        w.update_values(QVector<double>{12.5, NAN, std::numeric_limits<double>::infinity()});
        QVERIFY(w.isVisible());
        QCOMPARE(differences_from_a_new_window(w), QString());
        QVERIFY(shown(w, 0) && shown(w, 1) && shown(w, 2));
        QVERIFY(!shown(w, 3) && !shown(w, 4)); // empty slot; tag with Show off
        QCOMPARE(line(w, 0), FloatingDataWindow::value_line(row(0).Color, "T0", 12.5, false));
        QVERIFY(line(w, 0).contains("<span style=\"font-weight:bold;\">12.50</span>"));
        QVERIFY(line(w, 0).contains(QColor(row(0).Color).name()));
        QVERIFY(line(w, 1).contains(">-</span>"));
        // The description stands for the name, escaped so it reads as typed.
        QVERIFY(line(w, 1).contains("Flow &lt;in&gt; &amp; out: "));
        QVERIFY(!line(w, 1).contains("T1"));
        QVERIFY(line(w, 2).contains(">inf</span>"));

        // A short list leaves later rows without a value; a hidden line keeps its text.
        row(5).DBID = 5;
        // This tag is added after the window was built and still gets a line, because the table is
        // read again at each update.
        row(5).TagName = "T5";
        w.update_values(QVector<double>{1, 2});
        QVERIFY(line(w, 2).contains(">-</span>") && line(w, 5).contains(">-</span>"));
        QCOMPARE(differences_from_a_new_window(w), QString());
        const QString kept = line(w, 0);
        row(0).Show = false;
        w.update_values(QVector<double>{9});
        QVERIFY(!shown(w, 0));
        QCOMPARE(line(w, 0), kept);
        w.update_values();
        QVERIFY(line(w, 1).contains(">-</span>"));

        // Realtime mode shows Current and ignores (but keeps) the list.
        row(1).Current = -0.004;
        w.switch_mode("realtime");
        w.update_values(QVector<double>{5, 5, 5});
        // Two decimals leave nothing of -0.004 but its sign, which is kept.
        QVERIFY(line(w, 1).contains(">-0.00</span>"));
        QCOMPARE(differences_from_a_new_window(w), QString());
        QCOMPARE(*w.last_cursor_values(), (QVector<double>{5, 5, 5}));
        // A mode that is neither "cursor" nor "realtime" is accepted, but has no source of values:
        // row 1 shows a dash although the list holds 5 for it.
        w.switch_mode("other");
        w.update_values(QVector<double>{5, 5, 5});
        QVERIFY(line(w, 1).contains(">-</span>"));

        // Nothing shown: every line and the window hide.
        for (TableDatum &d : table_data_global.tableData)
            d.Show = false;
        w.update_values();
        QVERIFY(!w.isVisible());
    }

    // With tags set but no values yet (an empty cache), a render for a colour
    // or highlight change leaves the window hidden; the first values show it.
    void hidden_until_values_arrive() {
        QWidget parent;
        parent.resize(300, 200);
        parent.show();
        set_tag(0, 1, "A");
        FloatingDataWindow w("Cursor Value", "cursor", &parent);
        // After this explicit hide, isHidden() tells whether a later render has shown the window
        // again.
        w.hide(); // as the graph leaves it
        row(0).Color = "#00ff00";
        // No list has been given yet, so this passes on the absence of values and not an empty
        // reading for row 0.
        w.update_values(w.last_cursor_values());
        QVERIFY(w.isHidden());
        w.set_highlight_row(0);
        QVERIFY(w.isHidden());
        w.update_values(QVector<double>{3});
        QVERIFY(w.isVisible());
        QCOMPARE(differences_from_a_new_window(w), QString());
        // Once shown, a change without new values keeps it and repaints it.
        row(0).Color = "#0000ff";
        w.update_values(w.last_cursor_values());
        QVERIFY(w.isVisible());
        QCOMPARE(differences_from_a_new_window(w), QString());
    }

    // A line is painted from what it shows now, whichever part changed last
    // and in whatever order; each step against a new window's picture, and the
    // pictures of different values differ, so the comparison sees the value.
    void painted_lines_follow_every_change() {
        QWidget parent;
        parent.resize(400, 300);
        parent.show();
        set_tag(0, 1, "A");
        set_tag(1, 2, "B");
        FloatingDataWindow w("Cursor Value", "cursor", &parent);
        w.update_values(QVector<double>{1, 2});
        const QImage one = picture(w, 0);
        w.update_values(QVector<double>{7, 2});
        QVERIFY(picture(w, 0) != one);
        struct Step {
            const char *what;
            std::function<void()> apply;
        };
        // The steps run in this order on one window and build on each other: "a value while lit"
        // needs the highlight switched on before it, and "a value in the larger font" needs the
        // font step. Moving a step changes what the later ones cover.
        const Step steps[] = {
            {"a new value",
             [&] {
                 w.update_values(QVector<double>{12345.5, 2});
             }},
            {"a shorter value",
             [&] {
                 w.update_values(QVector<double>{1, 2});
             }},
            {"no value",
             [&] {
                 w.update_values(QVector<double>{NAN, 2});
             }},
            {"highlight on", [&] { w.set_highlight_row(0); }},
            {"a value while lit",
             [&] {
                 w.update_values(QVector<double>{8, 2});
             }},
            {"highlight moved", [&] { w.set_highlight_row(1); }},
            {"a new colour",
             [&] {
                 row(0).Color = "#00ff00";
                 w.update_values(w.last_cursor_values());
             }},
            {"a new name",
             [&] {
                 row(0).Description = "Flow";
                 w.update_values(w.last_cursor_values());
             }},
            {"a larger font", [&] { w.change_font_size(4); }},
            {"a value in the larger font",
             [&] {
                 w.update_values(QVector<double>{9, 2});
             }},
            {"current values",
             [&] {
                 row(0).Current = 55;
                 // The switch alone has to bring 55 into the picture, as no update follows it.
                 // Switching back must in the same way restore 9 from the remembered list.
                 w.switch_mode("realtime");
             }},
            {"back to the cursor", [&] { w.switch_mode("cursor"); }},
        };
        for (const Step &step : steps) {
            step.apply();
            QVERIFY2(w.isVisible(), step.what);
            const QString diff = differences_from_a_new_window(w);
            // The step's name goes into the message, since one line of code checks all the steps.
            QVERIFY2(diff.isEmpty(), qPrintable(QString::fromLatin1(step.what) + ": " + diff));
        }
    }

    // What is on the screen after a run of new values, each repainted as it
    // comes, is what a full repaint shows. The window grows with the widest
    // line and shrinks back with it.
    void screen_after_value_changes() {
        QWidget parent;
        parent.resize(400, 300);
        parent.show();
        // The pictures below are read from the screen, so the parent has to be really exposed
        // before the first one is taken.
        QVERIFY(QTest::qWaitForWindowExposed(&parent));
        set_tag(0, 1, "A");
        set_tag(1, 2, "Bee");
        FloatingDataWindow w("Cursor Value", "cursor", &parent);
        const auto screen = [&] {
            // Layout and paint events wait in the queue until they are processed; without this the
            // picture could show the state before the step.
            QApplication::processEvents();
            return parent.screen()->grabWindow(parent.winId()).toImage();
        };
        w.update_values(QVector<double>{1, 2});
        // The picture is thrown away: the call is made to work off pending events, so that the
        // full repaint after it gives a settled starting picture.
        screen();
        parent.repaint();
        const QImage first = screen();
        const int width = w.width();
        // Values, highlight, name, font and a style sheet that pads the lines.
        const QString padded = FloatingDataWindow::style_sheet_text(12).replace("padding: 0px", "padding: 3px");
        const std::pair<const char *, std::function<void()>> steps[] = {
            {"11.11",
             [&] {
                 w.update_values(QVector<double>{11.11, 2});
             }},
            {"8, 2.5",
             [&] {
                 w.update_values(QVector<double>{8, 2.5});
             }},
            {"wider",
             [&] {
                 w.update_values(QVector<double>{12345.67, 2});
             }},
            {"NaN",
             [&] {
                 w.update_values(QVector<double>{NAN, 2});
             }},
            {"highlight", [&] { w.set_highlight_row(0); }},
            {"-1 highlighted",
             [&] {
                 w.update_values(QVector<double>{-1, 2});
             }},
            {"highlight moves", [&] { w.set_highlight_row(1); }},
            {"renamed",
             [&] {
                 row(0).Description = "longer name";
                 w.update_values(QVector<double>{-1, 3});
             }},
            {"larger font", [&] { w.change_font_size(6); }},
            {"value at that font",
             [&] {
                 w.update_values(QVector<double>{7, 3});
             }},
            {"padded", [&] { w.setStyleSheet(padded); }},
            {"value padded",
             [&] {
                 w.update_values(QVector<double>{8, 3});
             }},
            {"back",
             [&] {
                 // Undoes the earlier steps one by one: name, highlight, style sheet, font (18
                 // back to 12) and values. Anything left over would make the width or the picture
                 // differ from the first ones in the checks after the loop.
                 row(0).Description.clear();
                 w.set_highlight_row(-1);
                 w.set_theme();
                 w.change_font_size(-6);
                 w.update_values(QVector<double>{1, 2});
             }},
        };
        for (const auto &[name, step] : steps) {
            step();
            // Taken before the forced repaint, so it holds what the step's own partial repaints
            // left behind. Pixels that a step failed to refresh differ from the picture taken
            // after the full repaint.
            const QImage shown = screen();
            parent.repaint();
            QVERIFY2(shown == screen(), name);
            if (QString(name) == "wider")
                QVERIFY(w.width() > width);
        }
        QCOMPARE(w.width(), width);
        QVERIFY(screen() == first);
    }

    void highlight() {
        QWidget parent;
        parent.show();
        set_tag(0, 1, "A");
        set_tag(1, 2, "B");
        FloatingDataWindow w("Cursor Value", "cursor", &parent);
        w.update_values(QVector<double>{1, 2});
        w.set_highlight_row(1);
        // The highlight is the outermost span, so it lies behind the whole line and not only
        // behind the value.
        QVERIFY(line(w, 1).startsWith("<span style=\"background-color:#ffd43b; color:#111;\">"));
        QVERIFY(line(w, 1).contains(">2.00</span>")); // re-rendered from the remembered list
        QVERIFY(!line(w, 0).contains("#ffd43b"));
        // The same row again renders nothing: a changed record does not show.
        row(1).TagName = "changed";
        w.set_highlight_row(1);
        QVERIFY(!line(w, 1).contains("changed"));
        // -1 means no highlight. As this is a change of row, the lines are rendered again, and
        // that is when the changed name appears.
        w.set_highlight_row(-1);
        QVERIFY(!line(w, 1).contains("#ffd43b"));
        QVERIFY(line(w, 1).contains("changed"));
        // 16 names neither of the tagged rows, so both lines stay plain.
        w.set_highlight_row(16);
        for (int r = 0; r < 2; ++r)
            QVERIFY(!line(w, r).contains("#ffd43b"));
    }

    // A mode switch renders the lines at once, so the title and the values agree.
    void mode_switch_renders_the_lines() {
        QWidget parent;
        parent.show();
        set_tag(0, 1, "A");
        row(0).Current = 42;
        FloatingDataWindow w("Cursor Value", "cursor", &parent);
        // The 7 is remembered by the window. Realtime mode then reads 42 from the record, and the
        // switch back finds the 7 again without a new list.
        w.update_values(QVector<double>{7});
        QVERIFY(line(w, 0).contains(">7.00</span>"));
        w.switch_mode("realtime");
        QVERIFY(line(w, 0).contains(">42.00</span>"));
        w.switch_mode("cursor");
        QVERIFY(line(w, 0).contains(">7.00</span>"));
    }

    // The square in the row's colour, the name and value in the text colour,
    // the highlight behind them; the line grows with its value.
    void value_line_picture() {
        QWidget parent;
        parent.resize(300, 200);
        parent.show();
        set_tag(0, 1, "A");
        row(0).Color = "#00ff00";
        FloatingDataWindow w("Cursor Value", "cursor", &parent);
        w.update_values(QVector<double>{1});
        QLabel *label = w.value_labels[0];
        const int narrow = label->sizeHint().width();
        w.update_values(QVector<double>{12345.5});
        QVERIFY(label->sizeHint().width() > narrow);
        // Counts exact matches only. Smoothed edges are blends of two colours and are left out, so
        // the checks use lower bounds and not exact areas.
        auto count = [](const QImage &image, const QColor &colour) {
            int n = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    n += image.pixelColor(x, y) == colour;
            return n;
        };
        QImage plain = label->grab().toImage();
        QVERIFY(count(plain, QColor("#00ff00")) > 4);
        QCOMPARE(count(plain, QColor("#ffd43b")), 0);
        w.set_highlight_row(0);
        const QImage lit = label->grab().toImage();
        // A third of the area is enough, because the square and the letters cover part of the
        // highlight.
        QVERIFY(count(lit, QColor("#ffd43b")) > lit.width() * lit.height() / 3);
        QVERIFY(count(lit, QColor("#00ff00")) > 4);
    }

    // Each line is what a rich-text label of the same line draws, pixel for
    // pixel, for names and values that a hand-made layout gets wrong; a
    // screen reader gets the text shown, and a right-to-left name has its
    // square on the right, where its reading starts.
    void lines_draw_as_rich_text_labels_data() {
        // The values streamed into each row below must follow the order and types of these
        // columns, and QFETCH finds them by these names.
        QTest::addColumn<QString>("name");
        QTest::addColumn<double>("value");
        QTest::addColumn<bool>("highlighted");
        QTest::addColumn<QString>("spoken");
        QTest::addColumn<bool>("square_on_the_right");
        // Rich text drops leading spaces and folds double ones into one, so the spoken text
        // differs from the name in this row and the next.
        QTest::newRow("leading space") << " FIC101.PV" << 12.5 << false << QString::fromUtf8("■ FIC101.PV: 12.50")
                                       << false;
        QTest::newRow("double space") << "Feed  flow" << -3.25 << false << QString::fromUtf8("■ Feed flow: -3.25")
                                      << false;
        QTest::newRow("Arabic") << QString::fromUtf8("تدفق المياه") << 7.0 << false
                                << QString::fromUtf8("■ تدفق المياه: 7.00") << true;
        QTest::newRow("Arabic, highlighted")
            << QString::fromUtf8("ضغط البخار") << 1.0 << true << QString::fromUtf8("■ ضغط البخار: 1.00") << true;
        // 42.125 is exact in binary and so lies right between two results; the expected text has
        // the even last digit, 42.12.
        QTest::newRow("Chinese unit") << QString::fromUtf8("Steam flow (吨/时)") << 42.125 << false
                                      << QString::fromUtf8("■ Steam flow (吨/时): 42.12") << false;
        QTest::newRow("negative exponent")
            << "Trace <ppm>" << -3.4e-7 << true << QString::fromUtf8("■ Trace <ppm>: -0.00") << false;
        QTest::newRow("no value") << "Level" << double(NAN) << false << QString::fromUtf8("■ Level: -") << false;
    }

    void lines_draw_as_rich_text_labels() {
        QFETCH(QString, name);
        QFETCH(double, value);
        QFETCH(bool, highlighted);
        QFETCH(QString, spoken);
        QFETCH(bool, square_on_the_right);
        QWidget parent;
        parent.resize(500, 300);
        parent.show();
        // Only row 3 has a tag, so the three zeros before the value in the list are just there to
        // reach its position.
        set_tag(3, 1, "T");
        row(3).Description = name;
        row(3).Color = "#00ff00";
        FloatingDataWindow w("Cursor Value", "cursor", &parent);
        w.highlight_row = highlighted ? 3 : -1;
        w.update_values(QVector<double>{0, 0, 0, value});
        QLabel *line = w.value_labels[3];

        QWidget holder;
        // Fonts and padding come from the style sheet of the parent, so the reference label needs
        // a holder with the same sheet to be comparable. The holder is declared first and so
        // outlives its child.
        holder.setStyleSheet(FloatingDataWindow::style_sheet_text(w.font_size()));
        QLabel reference(FloatingDataWindow::value_line("#00ff00", name, value, highlighted), &holder);
        // Set explicitly, because a label otherwise guesses from the text whether it is rich text.
        reference.setTextFormat(Qt::RichText);
        QCOMPARE(line->sizeHint(), reference.sizeHint());
        reference.resize(line->size()); // the window's layout gives its lines one width
        QCOMPARE(line->grab().toImage(), reference.grab().toImage());

        // The interface belongs to Qt's accessibility cache and is not deleted here.
        QAccessibleInterface *spoken_by = QAccessible::queryAccessibleInterface(line);
        QVERIFY(spoken_by);
        QCOMPARE(spoken_by->text(QAccessible::Name), spoken);

        // Where the square's colour is: its columns against the line's middle.
        const QImage image = line->grab().toImage();
        int left = 0;
        int right = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y) == QColor("#00ff00"))
                    ++(x < image.width() / 2 ? left : right);
        // Without this a missing square would pass for one on the left, since 0 > 0 is false.
        QVERIFY(left + right > 4);
        QCOMPARE(right > left, square_on_the_right);
    }

    // In a window of lines of different lengths, each line, narrower ones and
    // a right-to-left one included, draws what a rich-text label of its text
    // draws at the width the window gives it, through new values that widen
    // and narrow the window, a highlight, a new font size and a padded style.
    void lines_of_a_window_draw_as_rich_text_labels() {
        QWidget parent;
        parent.resize(700, 500);
        parent.show();
        set_tag(0, 1, "T0");
        row(0).Description = "A rather long description of the first signal";
        set_tag(1, 2, "T1");
        row(1).Description = QString::fromUtf8("ضغط البخار");
        set_tag(2, 3, "T2");
        FloatingDataWindow w("Cursor Value", "cursor", &parent);
        QWidget holder;
        const auto wrong_lines = [&] {
            // The sheet is copied anew for each comparison, so the references follow font and
            // padding changes made by the steps.
            holder.setStyleSheet(w.styleSheet());
            QString out;
            for (int r = 0; r < 3; ++r) {
                QLabel *line = w.value_labels[static_cast<std::size_t>(r)];
                // The reference takes its text from the line itself, so this test is about size
                // and drawing; wrong wording would not be noticed here.
                QLabel reference(line->text(), &holder);
                reference.setTextFormat(Qt::RichText);
                // The label is never shown, so its style is applied here, before the size hint is
                // read; otherwise the hint could come from the default font.
                reference.ensurePolished();
                if (line->sizeHint() != reference.sizeHint())
                    out += QStringLiteral("line %1 sized differently; ").arg(r);
                reference.resize(line->size());
                if (line->grab().toImage() != reference.grab().toImage())
                    out += QStringLiteral("line %1 painted differently; ").arg(r);
            }
            return out;
        };
        const std::pair<const char *, std::function<void()>> steps[] = {
            {"first values",
             [&] {
                 w.update_values(QVector<double>{1, 2, 3});
             }},
            {"new values",
             [&] {
                 w.update_values(QVector<double>{-4.5, 22.25, NAN});
             }},
            {"a line wider than the rest",
             [&] {
                 // With two decimals this is sixteen characters, which makes the third line grow
                 // and widens the window for the other two.
                 w.update_values(QVector<double>{1, 2, 1e12});
             }},
            {"narrower again",
             [&] {
                 w.update_values(QVector<double>{1, 2, 3});
             }},
            {"highlight on the right-to-left line", [&] { w.set_highlight_row(1); }},
            {"a larger font", [&] { w.change_font_size(8); }},
            {"values at that font",
             [&] {
                 w.update_values(QVector<double>{7, 8, 9});
             }},
            {"padded lines",
             [&] {
                 // 20 is the 12 pixels of the start plus the 8 added above, so the font stays the
                 // same and the padding is what changes. The window is then fitted to the padded
                 // lines by hand.
                 w.setStyleSheet(FloatingDataWindow::style_sheet_text(20).replace("padding: 0px", "padding: 3px"));
                 w.adjustSize();
             }},
            {"values padded",
             [&] {
                 w.update_values(QVector<double>{10, 11, 12});
             }},
        };
        for (const auto &[name, step] : steps) {
            step();
            // Lets the layout give the labels their final size, which the references are resized
            // to.
            QApplication::processEvents();
            const QString wrong = wrong_lines();
            QVERIFY2(wrong.isEmpty(), qPrintable(QString::fromLatin1(name) + ": " + wrong));
        }
    }

    void font_size_by_menu_and_wheel() {
        struct Case {
            int start;
            const char *entry; // or nullptr for a wheel turn
            int delta;
            int want;
        };
        // The menu moves by 2 and is ignored if that would leave the range 8 to 40: 39 stays 39.
        // The wheel moves by delta / 120 rounded down, so 60 gives 0 and 12 stays, -60 gives -1
        // and 11, and -300 gives -3 and 9.
        const Case cases[] = {
            {12, "Increase Font (+)", 0, 14},
            {12, "Decrease Font (-)", 0, 10},
            {12, nullptr, 120, 13},
            {12, nullptr, -120, 11},
            {40, "Increase Font (+)", 0, 40},
            {40, nullptr, 120, 40},
            {39, "Increase Font (+)", 0, 39},
            {39, nullptr, 120, 40},
            {8, "Decrease Font (-)", 0, 8},
            {9, "Decrease Font (-)", 0, 9},
            {9, nullptr, -120, 8},
            {12, nullptr, 240, 14},
            {12, nullptr, 60, 12},
            {12, nullptr, -60, 11},
            {12, nullptr, -300, 9},
            {12, nullptr, 0, 12},
        };
        for (const Case &c : cases) {
            FloatingDataWindow w;
            // A new window starts at 12, so the difference brings it to the wanted start.
            w.change_font_size(c.start - 12);
            if (c.entry) {
                ScopedMenuHook hook(pick(c.entry));
                context_menu(&w);
            } else {
                wheel(&w, c.delta);
            }
            QCOMPARE(w.font_size(), c.want);
            // The number alone is not enough: the style sheet must carry the new size too, as that
            // is what the labels are drawn with.
            QVERIFY(w.styleSheet().contains(QString("font-size: %1px;").arg(c.want)));
        }
        QCOMPARE(FloatingDataWindow::style_sheet_text(12),
                 QString("\n            QWidget {\n                border-radius: 6px;\n            }\n"
                         "            QLabel {\n                background-color: transparent;\n"
                         "                font-family: \"Segoe UI\", Arial;\n                font-size: 12px;\n"
                         "                padding: 0px;\n                border: none;\n            }\n"
                         "            QLabel#TitleLabel {\n                font-weight: bold;\n"
                         "                padding-bottom: 4px;\n            }\n        "));
    }

    void mode_from_the_menu() {
        FloatingDataWindow w; // title "Data", mode "cursor"
        QSignalSpy spy(&w, &FloatingDataWindow::modeChanged);
        QStringList checked;
        {
            ScopedMenuHook hook(pick("Show Cursor Value", &checked));
            context_menu(&w);
        }
        QCOMPARE(checked, QStringList{"Show Cursor Value"});
        // Choosing the mode already in use does nothing: no signal is sent, and the title stays
        // "Data" and does not become "Cursor Value".
        QCOMPARE(spy.size(), 0);
        QCOMPARE(w.title_label->text(), QString("Data"));
        checked.clear();
        {
            ScopedMenuHook hook(pick("Show Current Value", &checked));
            context_menu(&w);
        }
        QCOMPARE(w.mode(), QString("realtime"));
        QCOMPARE(w.title_label->text(), QString("Current Value"));
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), QString("realtime"));
        {
            ScopedMenuHook hook(pick("Show Cursor Value", &checked));
            context_menu(&w);
        }
        // The list was last cleared before the second menu, so it holds that menu's checked entry
        // followed by this one's. The tick shows the mode as it was before the choice.
        QCOMPARE(checked, (QStringList{"Show Cursor Value", "Show Current Value"}));
        QCOMPARE(w.title_label->text(), QString("Cursor Value"));
        {
            // No entry has this text, so the hook returns null. Mode and font must stay as they
            // are and the signal count must stay at 2.
            ScopedMenuHook dismiss(pick("nothing"));
            context_menu(&w);
        }
        QCOMPARE(spy.size(), 2);
        QCOMPARE(w.font_size(), 12);
    }

    void dragging_stays_inside_the_parent() {
        QWidget parent;
        parent.resize(300, 200);
        parent.show();
        FloatingDataWindow w("t", "cursor", &parent);
        w.resize(100, 50);
        w.move(60, 20);
        w.show();
        mouse(&w, QEvent::MouseButtonPress, QPoint(10, 10), Qt::LeftButton, Qt::LeftButton);
        // The pointer has moved by (20, 5) from where it was pressed, which takes the window from
        // (60, 20) to (80, 25).
        mouse(&w, QEvent::MouseMove, QPoint(30, 15), Qt::NoButton, Qt::LeftButton);
        QCOMPARE(w.pos(), QPoint(80, 25));
        mouse(&w, QEvent::MouseMove, QPoint(1000, 1000), Qt::NoButton, Qt::LeftButton);
        // The furthest position is the parent's size less the window's: 300 - 100 = 200 and 200 -
        // 50 = 150.
        QCOMPARE(w.pos(), QPoint(200, 150));
        mouse(&w, QEvent::MouseMove, QPoint(-1000, -1000), Qt::NoButton, Qt::LeftButton);
        QCOMPARE(w.pos(), QPoint(0, 0));
        // Releasing any button ends the drag.
        mouse(&w, QEvent::MouseButtonRelease, QPoint(0, 0), Qt::RightButton, Qt::LeftButton);
        mouse(&w, QEvent::MouseMove, QPoint(50, 50), Qt::NoButton, Qt::LeftButton);
        QCOMPARE(w.pos(), QPoint(0, 0));
        // A right-button press does not start one.
        mouse(&w, QEvent::MouseButtonPress, QPoint(10, 10), Qt::RightButton, Qt::RightButton);
        mouse(&w, QEvent::MouseMove, QPoint(50, 50), Qt::NoButton, Qt::RightButton);
        QCOMPARE(w.pos(), QPoint(0, 0));
        // Wider than its parent: pinned at x = 0.
        w.resize(400, 50);
        mouse(&w, QEvent::MouseButtonPress, QPoint(10, 10), Qt::LeftButton, Qt::LeftButton);
        mouse(&w, QEvent::MouseMove, QPoint(60, 30), Qt::NoButton, Qt::LeftButton);
        // The drag is (50, 20). Across, the limit would be 300 - 400 = -100, and zero wins over
        // it; down, 20 is within 200 - 50 = 150 and is followed as usual.
        QCOMPARE(w.pos(), QPoint(0, 20));
    }
};

QTEST_MAIN(TestPeekPanel)
#include "tst_peekPanel.moc"
