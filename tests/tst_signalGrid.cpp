// dataSignalGrid and LineStyleComboBox: rendering, value columns, limit edits,
// style controls, tag assignment through the selection dialog, the row menu,
// row operations, auto-scaling and column widths. The whole executable also
// runs under a German locale, where every text must stay the same.
#include "modal_runner.h"
#include "pixels.h"
#include "sharedState.h"
#include "signalGrid.h"
#include "signalPicker.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QColorDialog>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QtTest>

#include <clocale>
#include <iostream>
#include <sstream>

namespace {

// The text is stored under the key "desc", and it is what the selection dialog later shows in
// brackets: tag 7 becomes "7: FIC101 (Feed flow)". Assigning a tag also copies it into the slot's
// Description.
histlink::TagInfo tag(int id, const std::string &name, const char *desc) {
    histlink::TagInfo t;
    t.tag_id = id;
    t.tag_name = name;
    t.description["desc"] = desc;
    return t;
}

// Writes only the three identity fields of the global record. Limits, colour, line style, width
// and Show keep what they had, so a test may set those before or after this call. No table is
// told: a grid built later renders the record, while an existing one needs update_table().
void put_tag(int row, int id, const QString &name, const QString &desc = QString()) {
    TableDatum &d = table_data_global.tableData[static_cast<std::size_t>(row)];
    d.DBID = id;
    d.TagName = name;
    d.Description = desc;
}

// Returns a reference into the global array, so tests both prepare records and read results
// through it, without going through the widget under test.
TableDatum &rec(int row) {
    return table_data_global.tableData[static_cast<std::size_t>(row)];
}

// The cache holding one column per tag id, all of the same length.
void cache(const std::map<int, std::vector<float>> &columns) {
    // The matrix starts as NaN and is then filled column by column. Columns are numbered in
    // ascending tag id, because that is the order in which a std::map is walked, and not in the
    // order the test lists them.
    GraphData g;
    // The row count comes from the first column alone, and every other column is read up to that
    // length, so a shorter one would be read past its end. An empty map gives zero rows.
    std::size_t n = columns.empty() ? 0 : columns.begin()->second.size();
    g.data_array = FloatMatrix::filled(n, columns.size(), kNaN);
    int c = 0;
    for (const auto &[id, values] : columns) {
        // Ties the tag id to its column index; auto-scaling finds a row's samples by its DBID, and
        // an id that has no entry here counts as not cached.
        g.address[id] = c;
        for (std::size_t r = 0; r < n; ++r)
            g.data_array.at(r, static_cast<std::size_t>(c)) = values[r];
        ++c;
    }
    // Timestamps are one second apart and as many as there are matrix rows, so both sides of the
    // cache stay in step.
    for (std::size_t r = 0; r < n; ++r)
        g.time_array.push_back(static_cast<qint64>(1700000000 + r));
    // Replaces the whole cache, so columns from an earlier call in the same test do not linger.
    graph_data_global = g;
}

// Reads the text a cell displays, which can differ from the record behind it. It works for the
// seven text columns only: Show, Color, LineStyle and LineWidth hold widgets and have no item, so
// item() is null there. It keeps a reference and must not outlive the grid.
struct Cells {
    const dataSignalGrid &g;
    QString operator()(int row, const char *key) const { return g.item(row, g.col(key))->text(); }
};

// The check box sits inside a container widget that fills the cell, hence the search among its
// children. The width chooser is nested the same way, while the line-style chooser and the colour
// button are the cell widget themselves and only need a cast.
QCheckBox *show_box(dataSignalGrid &g, int row) {
    return g.cellWidget(row, g.col("Show"))->findChild<QCheckBox *>();
}
QComboBox *width_box(dataSignalGrid &g, int row) {
    return g.cellWidget(row, g.col("LineWidth"))->findChild<QComboBox *>();
}
// Gives null when the cell holds a widget of another class, and the callers use the result
// unchecked.
LineStyleComboBox *style_box(dataSignalGrid &g, int row) {
    return qobject_cast<LineStyleComboBox *>(g.cellWidget(row, g.col("LineStyle")));
}
QPushButton *color_button(dataSignalGrid &g, int row) {
    return qobject_cast<QPushButton *>(g.cellWidget(row, g.col("Color")));
}

// One spy per table signal, with the order in which they fired.
struct Spies {
    // Construct this after the grid has been prepared: the spies record from that moment on, so
    // signals from earlier selections or edits are left out of the counts.
    QSignalSpy yhilo, tag, row, style, clear;
    // Separate spies can count signals but cannot tell which came first, so the tag and clear
    // signals also leave their names here. Only these two are compared for order: a table that has
    // lost its last tag must announce "tag" before "clear".
    QStringList order;
    explicit Spies(dataSignalGrid &g)
        : yhilo(&g, &dataSignalGrid::yHiLOChangedSignal), tag(&g, &dataSignalGrid::tagChangedSignal),
          row(&g, &dataSignalGrid::rowSelectedSignal), style(&g, &dataSignalGrid::lineStyleChangedSignal),
          clear(&g, &dataSignalGrid::clearPlotSignal) {
        // Both lambdas capture this object by address, so it has to stay in place for as long as
        // the grid may emit. A copy or a move would leave them writing to the old list.
        QObject::connect(&g, &dataSignalGrid::tagChangedSignal, &g, [this] { order << "tag"; });
        QObject::connect(&g, &dataSignalGrid::clearPlotSignal, &g, [this] { order << "clear"; });
    }
    // Zero here means that none of the five signals fired, which is how tests prove that a
    // rejected call or a pure re-render stayed silent.
    int total() const { return yhilo.count() + tag.count() + row.count() + style.count() + clear.count(); }
};

// Captures what the table writes to standard output.
struct CoutCapture {
    // Has to be declared before `old`: members are initialised in declaration order, and the
    // initialiser of `old` already hands this stream's buffer to std::cout.
    std::ostringstream text;
    std::streambuf *old = std::cout.rdbuf(text.rdbuf());
    // The destructor body runs before the members are destroyed, so std::cout gets its own buffer
    // back while `text` still exists. Without this, later output would go to a dead buffer, even
    // when a failed check leaves the test early.
    ~CoutCapture() { std::cout.rdbuf(old); }
};

// Separators become "-", so one string list shows both the entries and their grouping. A submenu
// appears by its title only; its own entries need a second call on the submenu.
QStringList texts_of(const QMenu *menu) {
    QStringList out;
    for (const QAction *a : menu->actions())
        out << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return out;
}

// Searches depth first and in menu order, so the first match wins. An entry that opens a submenu
// is never returned itself, only searched: "AutoScale" gives null, while "2/3 Window" is found
// inside it.
QAction *find_action(const QMenu *menu, const QString &text) {
    for (QAction *a : menu->actions()) {
        if (a->text() == text && !a->menu())
            return a;
        if (a->menu())
            if (QAction *inner = find_action(a->menu(), text))
                return inner;
    }
    return nullptr;
}

// Answers the row menu with the entry named `text` (nothing when empty) and
// remembers the menu's texts and position.
struct MenuAnswer {
    // Read when the menu opens, not when the answer is created. A text that matches no entry acts
    // like a dismissed menu, so a misspelt name shows up as an action that never took place.
    QString text;
    int opened = 0;
    QStringList main_texts;
    QStringList scale_texts;
    QPoint pos;
    // The lambda uses the members above through `this`, so the hook is declared last: it is
    // created after them and destroyed before them, and can never run on members that are already
    // gone.
    ScopedMenuHook hook{[this](QMenu *menu, const QPoint &p, QAction *) -> QAction * {
        ++opened;
        pos = p;
        main_texts = texts_of(menu);
        // Keeps the texts of the last submenu met. The row menu has a single one, AutoScale, so
        // these are the scaling entries.
        for (const QAction *a : menu->actions())
            if (a->menu())
                scale_texts = texts_of(a->menu());
        QAction *chosen = text.isEmpty() ? nullptr : find_action(menu, text);
        // Triggering the entry runs the handlers connected to it, just as a user's click would,
        // and the same entry is also returned as the menu's answer. Nothing is triggered when no
        // entry was chosen.
        if (chosen)
            chosen->trigger();
        return chosen;
    }};
    explicit MenuAnswer(QString t = {}) : text(std::move(t)) {}
};

// Answers the selection dialog: `edit` changes it, then OK or Cancel.
struct DialogAnswer {
    // Runs while the dialog is open and before a button is clicked, so it can inspect the initial
    // state as well as change it. Left empty, the dialog is answered exactly as it opened.
    std::function<void(SelectionDialog &)> edit;
    // Looked up at the moment the dialog opens, so tests may still set it after this object has
    // been constructed.
    bool accept = true;
    int opened = 0;
    ScopedDialogHook hook{[this](QDialog *dialog) {
        // Counted before the type check, so a dialog of any other class is included in the number
        // but is answered with Rejected and left unedited.
        ++opened;
        auto *selection = qobject_cast<SelectionDialog *>(dialog);
        if (!selection)
            return int(QDialog::Rejected);
        if (edit)
            edit(*selection);
        // Clicks the dialog's real buttons, so its own accept and reject handling runs, and the
        // code returned below is the one those handlers set.
        if (accept)
            selection->ok_button->click();
        else
            selection->cancel_button->click();
        return selection->result();
    }};
};

// The fixed part of the scaling submenu, in display order. "2/3 Window" means the second of three
// equal bands, and separators divide the groups of one, two, three and four bands. The entries for
// copying a neighbour's range come before this list and are compared separately.
const QStringList kWindows{"Full Window", "-", "1/2 Window", "2/2 Window", "-",          "1/3 Window", "2/3 Window",
                           "3/3 Window",  "-", "1/4 Window", "2/4 Window", "3/4 Window", "4/4 Window"};

// Changing the item's text raises the same itemChanged signal as committing an editor, so the
// table's limit handling runs without opening one. Setting the text a cell already has raises
// nothing.
void type_limit(dataSignalGrid &g, int row, const char *key, const QString &text) {
    g.item(row, g.col(key))->setText(text);
}

} // namespace

// The tables under test work on process-wide state: the slot records, the sample cache and the tag
// catalogue. A test therefore prepares the globals first and then builds its own grid, whose
// constructor renders them. Afterwards it compares three things that may legitimately differ: the
// record, the cell's text and the signals sent.
class TestSignalGrid : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs before every test function and again before each of its data rows, so no case sees
    // records or samples left by another. The catalogue holds just ids 7, 8 and 9; other ids used
    // below are therefore unknown to it, and its order matters too, since the dialog inserts
    // entries by position.
    void init() {
        table_data_global = TableData();
        graph_data_global = GraphData();
        histlink::ConnSettings cfg;
        cfg.host = "X";
        TSDBConn::tsdb_cfg = cfg;
        TSDBConn::tag_list = {tag(7, "FIC101", "Feed flow"), tag(8, "TIC102", "Temp"), tag(9, "PIC103", "Press")};
    }

    void locale_in_effect() {
        // In an ordinary run this test is skipped instead of passed, so the report shows whether
        // the locale was really checked.
        if (qEnvironmentVariableIsEmpty("SELVANE_EXPECT_DECIMAL_COMMA"))
            QSKIP("runs in the German-locale pass only");
        // The run must really be under a comma locale, or it proves nothing.
        QCOMPARE(QLocale().decimalPoint(), QChar(','));
        // Qt and the C library keep separate locales, and number formatting may go through either.
        // Both must use the comma for the other tests to say anything about locale independence.
        QCOMPARE(std::string(std::localeconv()->decimal_point), std::string(","));
    }

    void construction_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("tag_header");
        QTest::newRow("en") << "en"
                            << "Tag Name";
        QTest::newRow("zh") << "zh" << QString::fromUtf8("位号");
        // A language code the table does not know falls back to the English headers instead of
        // leaving them blank.
        QTest::newRow("unknown code") << "fr"
                                      << "Tag Name";
    }

    void construction() {
        QFETCH(QString, language);
        QFETCH(QString, tag_header);
        dataSignalGrid g(nullptr, language);
        QCOMPARE(g.rowCount(), 16);
        QCOMPARE(g.columnCount(), 11);
        QCOMPARE(g.horizontalHeaderItem(1)->text(), tag_header);
        // The full English list is checked for the unknown code as well. For Chinese only the tag
        // column's header is compared.
        if (language != "zh") {
            QStringList headers;
            for (int c = 0; c < 11; ++c)
                headers << g.horizontalHeaderItem(c)->text();
            QCOMPARE(headers, (QStringList{"DBID", "Tag Name", "Description", "Cursor Value", "Current Value",
                                           "Low Limit", "High Limit", "Show", "Color", "Line Style", "Line Width"}));
        }
        QCOMPARE(g.horizontalHeader()->defaultAlignment(), Qt::Alignment(Qt::AlignCenter));
        QVERIFY(g.horizontalHeader()->styleSheet().contains("font-weight: bold"));
        QCOMPARE(g.editTriggers(), QAbstractItemView::EditTriggers(QAbstractItemView::DoubleClicked));
        QCOMPARE(g.focusPolicy(), Qt::NoFocus);
        QCOMPARE(g.selectionBehavior(), QAbstractItemView::SelectRows);
        for (int row = 0; row < 16; ++row) {
            for (int c = 0; c < 7; ++c) {
                const QTableWidgetItem *cell = g.item(row, c);
                QCOMPARE(cell->textAlignment(), int(Qt::AlignCenter));
                // Of the text columns only Low Limit (5) and High Limit (6) can be edited. The
                // others are filled by the program, and typing into them would make the display
                // disagree with the record.
                QCOMPARE(bool(cell->flags() & Qt::ItemIsEditable), c >= 5);
                QVERIFY(cell->flags() & Qt::ItemIsSelectable);
            }
            // The four control columns hold widgets and no items. Code that handles clicks has to
            // expect a null item here; the row menu relies on that to stay closed over these
            // cells.
            for (int c = 7; c < 11; ++c)
                QCOMPARE(g.item(row, c), nullptr);
            QCOMPARE(width_box(g, row)->count(), 5);
            QCOMPARE(width_box(g, row)->itemText(4), QStringLiteral("5"));
            QCOMPARE(width_box(g, row)->currentText(), QStringLiteral("2"));
            QVERIFY(show_box(g, row)->isChecked());
            QCOMPARE(style_box(g, row)->currentIndex(), 0);
            // Default colours repeat after ten rows: row 12 gets the same colour as row 2.
            QCOMPARE(style_box(g, row)->pen_color, QColor(LINE_COLORS[static_cast<std::size_t>(row) % 10]));
        }
        QVERIFY(g.selectedItems().isEmpty());
    }

    void rendering() {
        dataSignalGrid g;
        Spies spies(g);
        Cells cell{g};
        // Zero is a valid tag id and must be shown as "0". An empty slot is marked by -1, so a
        // test for "greater than zero" would wrongly blank this row.
        put_tag(0, 0, "T0", "zero id");
        rec(0).Current = 12.345678901;
        put_tag(2, 5, "T2");
        // Limits are shown in a short round-trip form: ordinary values keep at least one decimal
        // ("100.0"), while very large and very small ones switch to an exponent of at least two
        // digits, here "1e+16" and "1e-05".
        rec(2).UpperLimit = 1e16;
        rec(2).LowerLimit = 1e-5;
        rec(2).Cursor = 0.5;
        // Rows 3 and 4 are a pair: row 3 holds values that the choosers cannot represent, row 4
        // unusual but valid ones. Rendering must neither alter the first nor stop before the
        // second.
        rec(3).LineStyle = Qt::CustomDashLine; // not offered by the chooser
        rec(3).LineWidth = 9;                  // not offered either
        rec(4).Show = false;
        rec(4).Color = "#d62728";
        rec(4).LineStyle = Qt::DashDotLine;
        rec(4).LineWidth = 4;
        // Live values are 32-bit samples widened to double: shown as the float they were.
        const std::pair<double, const char *> currents[] = {
            {double(12.3456f), "12.3456"}, {double(0.1f), "0.1"}, {double(-3e38f), "-3e+38"}, {1e300, "1e+300"}};
        // Fills rows 5 to 8. The first three values are exactly what a float widens to, so 0.1f
        // must read "0.1" and not the longer digits of its double. 1e300 is beyond the range of a
        // float and has to be printed as a double.
        for (int i = 0; i < 4; ++i) {
            put_tag(5 + i, 50 + i, "C");
            rec(5 + i).Current = currents[i].first;
        }
        // Every widget below changes, yet nothing leaves the table.
        g.update_table();
        // Setting a check box or combo box from code fires its change signal just as a click does.
        // Without suppression, rendering would write back into the records and announce style
        // changes nobody made.
        QCOMPARE(spies.total(), 0);

        QCOMPARE(cell(0, "DBID"), QStringLiteral("0"));
        QCOMPARE(cell(0, "Description"), QStringLiteral("zero id"));
        QCOMPARE(cell(0, "Current"), QStringLiteral("12.345678901"));
        // A missing value reads differently in the two value columns after a full render: Cursor
        // is blank, Current shows "-".
        QCOMPARE(cell(0, "Cursor"), QString());
        QCOMPARE(cell(1, "DBID"), QString());
        QCOMPARE(cell(1, "Current"), QStringLiteral("-"));
        QCOMPARE(cell(1, "UpperLimit"), QStringLiteral("100.0"));
        QCOMPARE(cell(1, "LowerLimit"), QStringLiteral("0.0"));
        QCOMPARE(cell(2, "UpperLimit"), QStringLiteral("1e+16"));
        QCOMPARE(cell(2, "LowerLimit"), QStringLiteral("1e-05"));
        QCOMPARE(cell(2, "Cursor"), QStringLiteral("0.5"));
        for (int i = 0; i < 4; ++i)
            QCOMPARE(cell(5 + i, "Current"), QString::fromLatin1(currents[i].second));

        // With no matching entry the chooser shows none (-1), and the record keeps its style.
        // Falling back to entry 0 would make the next style change silently overwrite the stored
        // value.
        QCOMPARE(style_box(g, 3)->currentIndex(), -1);
        QCOMPARE(rec(3).LineStyle, Qt::CustomDashLine);
        // The chooser has no entry 9, so it stays at its earlier "2" while the record still holds
        // 9. The displayed width is therefore not proof of the stored one.
        QCOMPARE(width_box(g, 3)->currentText(), QStringLiteral("2"));
        QCOMPARE(rec(3).LineWidth, 9);

        // Rows after the unusual one are rendered all the same.
        QVERIFY(!show_box(g, 4)->isChecked());
        QVERIFY(!rec(4).Show);
        QCOMPARE(color_button(g, 4)->styleSheet(), QStringLiteral("background-color: #d62728;"));
        QCOMPARE(style_box(g, 4)->currentIndex(), 3);
        QCOMPARE(style_box(g, 4)->pen_color, QColor("#d62728"));
        QCOMPARE(width_box(g, 4)->currentText(), QStringLiteral("4"));
        QCOMPARE(spies.total(), 0);

        g.blockSignals(true); // someone else's block must not survive a re-render
        g.update_table();
        QVERIFY(!g.signalsBlocked());
    }

    // The number of decimals follows the width of the limit range: two above 1000, then three at
    // 1000, four at 100, five at 10 and six at 1 or below. Each round number still belongs to the
    // finer step, which is why 1000.001 gives "12.35" and 1000 gives "12.346".
    void value_decimals_data() {
        QTest::addColumn<double>("upper");
        QTest::addColumn<double>("lower");
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("span above 1000") << 1000.001 << 0.0 << 12.3456789 << "12.35";
        QTest::newRow("span 1000") << 1000.0 << 0.0 << 12.3456789 << "12.346";
        QTest::newRow("span 100") << 100.0 << 0.0 << 12.3456789 << "12.3457";
        QTest::newRow("span 10") << 10.0 << 0.0 << 1.23456789 << "1.23457";
        QTest::newRow("span 1") << 1.0 << 0.0 << 0.123456789 << "0.123457";
        QTest::newRow("span 0") << 5.0 << 5.0 << 5.0 << "5.000000";
        // The width is taken without its sign: 0 minus 100 counts as 100 and gives four decimals.
        // A signed comparison would take -100 for a tiny range and print six.
        QTest::newRow("reversed range") << 0.0 << 100.0 << 2.5 << "2.5000";
        QTest::newRow("negative keeps sign") << 100.0 << 0.0 << -0.5 << "-0.5000";
        QTest::newRow("huge, no exponent") << 1e9 << 0.0 << 1.5e9 << "1500000000.00";
        // 0.03125 is exact in binary, so at four decimals it is a true tie. It goes to the even
        // digit, "0.0312", where rounding halves up would give "0.0313".
        QTest::newRow("tie to even") << 100.0 << 0.0 << 0.03125 << "0.0312";
        QTest::newRow("NaN") << 100.0 << 0.0 << kNaN << "-";
    }

    void value_decimals() {
        QFETCH(double, upper);
        QFETCH(double, lower);
        QFETCH(double, value);
        QFETCH(QString, text);
        dataSignalGrid g;
        put_tag(6, 1, "T");
        rec(6).UpperLimit = upper;
        rec(6).LowerLimit = lower;
        rec(6).Current = value;
        // The vector needs exactly one entry per row; any other length is ignored as a whole. The
        // cursor text comes from this argument and the current text from the record, yet both must
        // be formatted alike.
        QVector<double> values(16, 1.0);
        values[6] = value;
        g.update_cursor_value(values);
        g.update_current_value();
        QCOMPARE(g.item(6, g.col("Cursor"))->text(), text);
        QCOMPARE(g.item(6, g.col("Current"))->text(), text);
        QCOMPARE(rec(6).Cursor, kNaN); // only shown, never stored
    }

    void value_columns_ignore_bad_input() {
        dataSignalGrid g;
        put_tag(0, 1, "T");
        g.item(0, g.col("Cursor"))->setText("old");
        g.item(1, g.col("Cursor"))->setText("untagged");
        g.item(1, g.col("Current"))->setText("untagged");
        // Lengths of none, one too few and one too many are refused without touching a cell, so a
        // vector made for another table size cannot fill part of the column.
        for (int n : {0, 15, 17}) {
            g.update_cursor_value(QVector<double>(n, 3.0));
            QCOMPARE(g.item(0, g.col("Cursor"))->text(), QStringLiteral("old"));
        }
        // Row 1 now has a value but still no tag. Both updates skip untagged rows, so its
        // placeholder texts must survive.
        rec(1).Current = 4.0;
        g.update_cursor_value(QVector<double>(16, 3.0));
        g.update_current_value();
        QCOMPARE(g.item(0, g.col("Cursor"))->text(), QStringLiteral("3.0000"));
        QCOMPARE(g.item(1, g.col("Cursor"))->text(), QStringLiteral("untagged"));
        QCOMPARE(g.item(1, g.col("Current"))->text(), QStringLiteral("untagged"));
    }

    // A cursor step or a live tick that leaves a cell's text as it was does
    // not touch the cell: the view repaints only the cells the model reports.
    void value_cells_change_only_with_their_text() {
        dataSignalGrid g;
        for (int row : {0, 1, 2})
            put_tag(row, row + 1, "T");
        rec(0).Current = 1.0;
        rec(1).Current = 2.0;
        QVector<double> values(16, 3.0);
        g.update_cursor_value(values);
        g.update_current_value();
        // Attached only after the first fill, so the spy sees just the later updates. The first
        // repeat uses identical values and must report no change at all.
        QSignalSpy changed(g.model(), &QAbstractItemModel::dataChanged);
        g.update_cursor_value(values);
        g.update_current_value();
        QCOMPARE(changed.count(), 0);
        // With the default range of 100 both 3.0 and 3.00001 print as "3.0000". The comparison is
        // made on the text, so a changed number alone is not enough to touch the cell.
        values[1] = 3.00001; // the same text at four decimals
        values[2] = 4.0;
        rec(0).Current = 1.5;
        g.update_cursor_value(values);
        g.update_current_value();
        // One report for the cursor cell of row 2 and one for the current cell of row 0, in the
        // order of the two calls. The first argument of dataChanged is the top-left index of the
        // changed area.
        QCOMPARE(changed.count(), 2);
        QCOMPARE(changed.at(0).at(0).value<QModelIndex>(), g.model()->index(2, g.col("Cursor")));
        QCOMPARE(changed.at(1).at(0).value<QModelIndex>(), g.model()->index(0, g.col("Current")));
    }

    // `upper` and `lower` are the limits the record must hold afterwards; 100 and 0 are the
    // defaults and mean that the edit was refused. There are two kinds of refusal: a readable
    // number that breaks the order, or an emptied cell, is dropped silently, while text that gives
    // no finite number also prints a message.
    void limit_edits_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("upper");
        QTest::addColumn<double>("lower");
        QTest::addColumn<int>("announced");
        QTest::addColumn<bool>("value_error");
        QTest::newRow("upper 50") << "UpperLimit"
                                  << "50" << 50.0 << 0.0 << 1 << false;
        QTest::newRow("exponent and blanks") << "UpperLimit"
                                             << " 2.5e1 " << 25.0 << 0.0 << 1 << false;
        QTest::newRow("lower -5") << "LowerLimit"
                                  << "-5" << 100.0 << -5.0 << 1 << false;
        QTest::newRow("upper below lower") << "UpperLimit"
                                           << "-5" << 100.0 << 0.0 << 0 << false;
        // Equal limits are refused along with reversed ones: upper has to be strictly greater than
        // lower, or the axis would have no height.
        QTest::newRow("equal limits") << "UpperLimit"
                                      << "0" << 100.0 << 0.0 << 0 << false;
        QTest::newRow("emptied cell") << "UpperLimit"
                                      << "" << 100.0 << 0.0 << 0 << false;
        QTest::newRow("letters") << "LowerLimit"
                                 << "abc" << 100.0 << 0.0 << 0 << true;
        // The comma is refused under every locale. Reading "50,5" by the system's rules would make
        // the same input valid on one machine and an error on another.
        QTest::newRow("decimal comma") << "UpperLimit"
                                       << "50,5" << 100.0 << 0.0 << 0 << true;
        // Number parsers commonly accept "nan" and "inf", so these cases make sure that the result
        // is also checked for being finite.
        QTest::newRow("nan") << "UpperLimit"
                             << "nan" << 100.0 << 0.0 << 0 << true;
        QTest::newRow("infinity") << "UpperLimit"
                                  << "inf" << 100.0 << 0.0 << 0 << true;
        QTest::newRow("minus infinity") << "LowerLimit"
                                        << "-inf" << 100.0 << 0.0 << 0 << true;
    }

    void limit_edits() {
        QFETCH(QString, key);
        QFETCH(QString, text);
        QFETCH(double, upper);
        QFETCH(double, lower);
        QFETCH(int, announced);
        QFETCH(bool, value_error);
        dataSignalGrid g;
        Spies spies(g);
        // Has to exist before the edit, because the message is written while the text is being
        // set.
        CoutCapture out;
        type_limit(g, 3, key.toLatin1().constData(), text);
        QCOMPARE(rec(3).UpperLimit, upper);
        QCOMPARE(rec(3).LowerLimit, lower);
        QCOMPARE(spies.yhilo.count(), announced);
        if (announced)
            QCOMPARE(spies.yhilo.at(0).at(0).toInt(), 3);
        // A refused text remains in the cell although the record keeps its old limit, so the two
        // can differ until the row is rendered again.
        QCOMPARE(g.item(3, g.col(key.toLatin1().constData()))->text(), text); // typed text stays
        const std::string printed = out.text.str();
        if (value_error) {
            // Searching backwards from position 0 can only match at the very start, so this is a
            // prefix test. The next check adds that the message is exactly one line.
            QVERIFY2(printed.rfind("ValueError: ", 0) == 0, printed.c_str());
            QCOMPARE(std::count(printed.begin(), printed.end(), '\n'), 1L);
        } else {
            QVERIFY2(printed.empty(), printed.c_str());
        }
    }

    void limit_edit_with_other_cell_empty() {
        dataSignalGrid g;
        Spies spies(g);
        // An edit is judged by the texts of both limit cells, not by the record. The record still
        // has a lower limit of 0, which would allow 50, but the empty partner cell makes the edit
        // incomplete and it is refused silently.
        g.item(2, g.col("LowerLimit"))->setText(QString());
        type_limit(g, 2, "UpperLimit", "50");
        QCOMPARE(rec(2).UpperLimit, 100.0);
        QCOMPARE(spies.yhilo.count(), 0);
    }

    void style_controls() {
        dataSignalGrid g;
        Spies spies(g);
        style_box(g, 5)->setCurrentIndex(2);
        QCOMPARE(rec(5).LineStyle, Qt::DotLine);
        width_box(g, 5)->setCurrentText("4");
        QCOMPARE(rec(5).LineWidth, 4);
        show_box(g, 5)->setChecked(false);
        QVERIFY(!rec(5).Show);
        show_box(g, 5)->setChecked(true);
        QVERIFY(rec(5).Show);
        // Four changes, four announcements: style, width, hiding and showing again. Each names the
        // row, so a listener can update a single curve.
        QCOMPARE(spies.style.count(), 4);
        for (const auto &args : spies.style)
            QCOMPARE(args.at(0).toInt(), 5);

        // The partial state and rows outside the table change nothing.
        g.on_checkbox_state_changed(Qt::PartiallyChecked, 5);
        g.on_checkbox_state_changed(Qt::Unchecked, -1);
        g.on_checkbox_state_changed(Qt::Unchecked, 16);
        g.on_line_style_change(16);
        g.on_linewidth_combobox_changed(-1);
        QVERIFY(rec(5).Show);
        QCOMPARE(spies.style.count(), 4);

        // The widgets of row 5 keep reporting row 5 after its record moved away.
        put_tag(5, 1, "A");
        g.move_row_down(5);
        spies.style.clear();
        show_box(g, 5)->setChecked(false);
        QCOMPARE(spies.style.count(), 1);
        QCOMPARE(spies.style.at(0).at(0).toInt(), 5);
        QVERIFY(!rec(5).Show);
        QVERIFY(rec(6).Show);
    }

    void line_style_chooser() {
        LineStyleComboBox box;
        QCOMPARE(box.count(), 5);
        QCOMPARE(box.currentIndex(), 0);
        QCOMPARE(box.pen_color, QColor("black"));
        for (int i = 0; i < 5; ++i)
            QVERIFY(box.itemText(i).isEmpty());

        // Entry 1: a dashed 2-pixel line from x 10 to 90 at y 10, nothing else.
        const QImage dash = box.itemData(1, Qt::DecorationRole).value<QPixmap>().toImage();
        QCOMPARE(dash.size(), QSize(100, 20));
        int inked = 0;
        int gaps = 0;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 100; ++x) {
                const QColor c = dash.pixelColor(x, y);
                if (c.alpha() == 0) {
                    // A two-pixel line at y 10 covers pixel rows 9 and 10. Transparent pixels
                    // between x 12 and 88 are real gaps between dashes; the ends are left out
                    // because the line may begin or finish there. Each gap column counts twice,
                    // once per row.
                    if ((y == 9 || y == 10) && x > 12 && x < 88)
                        ++gaps;
                    continue;
                }
                // One pixel of tolerance on each side allows for line caps and for how the painter
                // places an even-width line.
                QVERIFY(y >= 9 && y <= 11 && x >= 9 && x <= 91);
                QCOMPARE(c.rgb(), QColor(Qt::black).rgb());
                ++inked;
            }
        QVERIFY(inked > 60);
        QVERIFY(gaps > 20);

        // A new pen colour means redrawing all five pictures. The selection must survive that
        // without a signal, or a mere change of colour would be taken for a new line style.
        box.setCurrentIndex(2);
        QSignalSpy changed(&box, QOverload<int>::of(&QComboBox::currentIndexChanged));
        box.set_pen_color(QColor(Qt::red));
        QCOMPARE(changed.count(), 0);
        QCOMPARE(box.currentIndex(), 2);
        QCOMPARE(box.count(), 5);
        const QImage red = box.itemData(0, Qt::DecorationRole).value<QPixmap>().toImage();
        QCOMPARE(red.pixelColor(50, 10).rgb(), QColor(Qt::red).rgb());
    }

    // The picture is 100 pixels wide and centred. A cell of 130 leaves 30, so it starts at 15; a
    // cell of 95 leaves -5, and half of that is rounded down to -3, where integer division in C++
    // would give -2.
    void line_style_painting_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("dx");
        QTest::newRow("130 x 30 cell") << 130 << 15;
        QTest::newRow("narrow cell, odd pixel left") << 95 << -3;
    }

    void line_style_painting() {
        QFETCH(int, width);
        QFETCH(int, dx);
        // Gives the smallest rectangle around all pixels that are not fully transparent, or a null
        // rectangle when there are none. The first hit replaces the null rectangle, since uniting
        // with one returns the other operand.
        auto ink_box = [](const QImage &image) {
            QRect r;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (image.pixelColor(x, y).alpha() > 0)
                        r |= QRect(x, y, 1, 1);
            return r;
        };
        LineStyleComboBox box;
        box.resize(width, 30);
        QImage painted(width, 30, QImage::Format_ARGB32_Premultiplied);
        painted.fill(Qt::transparent);
        // Rendered without flags, so neither the window background nor child widgets are drawn.
        // Whatever is opaque afterwards was painted by the chooser itself.
        box.render(&painted, QPoint(), QRegion(), QWidget::RenderFlags());
        const QRect picture = ink_box(box.itemData(0, Qt::DecorationRole).value<QPixmap>().toImage());
        // The 20-pixel picture is centred in a height of 30, which gives the offset of 5. The
        // result is clipped to the widget. Equal bounding boxes also show that no frame or
        // drop-down arrow is drawn around the line.
        const QRect expected = picture.translated(dx, 5) & QRect(0, 0, width, 30);
        QCOMPARE(ink_box(painted), expected);

        // No current entry: nothing at all.
        box.setCurrentIndex(-1);
        painted.fill(Qt::transparent);
        box.render(&painted, QPoint(), QRegion(), QWidget::RenderFlags());
        QCOMPARE(ink_box(painted), QRect());
    }

    void styles_survive_render_swap_and_colour() {
        rec(2).LineStyle = Qt::DashLine;
        rec(3).LineStyle = Qt::DashDotDotLine;
        put_tag(2, 7, "FIC101");
        dataSignalGrid g;
        // The constructor already renders the stored style, and the move below must then swap the
        // two styles both in the records and in the choosers. The default colour of row 2 travels
        // along to row 3.
        QCOMPARE(style_box(g, 2)->currentIndex(), 1);
        g.move_row_down(2);
        QCOMPARE(style_box(g, 2)->currentIndex(), 4);
        QCOMPARE(style_box(g, 3)->currentIndex(), 1);
        QCOMPARE(style_box(g, 3)->pen_color, QColor(LINE_COLORS[2]));
        QCOMPARE(rec(3).LineStyle, Qt::DashLine);
        QCOMPARE(rec(2).LineStyle, Qt::DashDotDotLine);

        Spies spies(g);
        {
            // Held in a scope of its own so that it is gone before the next answer is installed.
            // Cancelling must leave the colour alone and send nothing.
            ScopedDialogHook cancel([](QDialog *) { return int(QDialog::Rejected); });
            g.open_color_dialog(3);
        }
        QCOMPARE(rec(3).Color, QString::fromLatin1(LINE_COLORS[2]));
        QCOMPARE(spies.total(), 0);

        bool parentless_white = false;
        ScopedDialogHook pick_red([&](QDialog *dialog) {
            auto *chooser = qobject_cast<QColorDialog *>(dialog);
            // Compared inside the hook because the dialog is only available while it is open. The
            // result is kept in a flag and checked after the call returns.
            parentless_white = chooser && !chooser->parent() && chooser->currentColor() == QColor(Qt::white);
            chooser->setCurrentColor(QColor(255, 0, 0));
            chooser->accept();
            return int(QDialog::Accepted);
        });
        g.open_color_dialog(3);
        QVERIFY(parentless_white);
        QCOMPARE(rec(3).Color, QStringLiteral("#ff0000"));
        QCOMPARE(color_button(g, 3)->styleSheet(), QStringLiteral("background-color: #ff0000;"));
        QCOMPARE(style_box(g, 3)->pen_color, QColor("#ff0000"));
        QCOMPARE(style_box(g, 3)->currentIndex(), 1);
        QCOMPARE(rec(3).LineStyle, Qt::DashLine);
        // One style announcement for the new colour and nothing else. Redrawing the chooser's
        // pictures in that colour must not add a second.
        QCOMPARE(spies.style.count(), 1);
        QCOMPARE(spies.total(), 1);

        // A stored style the chooser does not offer survives a colour change.
        rec(4).LineStyle = Qt::CustomDashLine;
        // Renders the style set just above, so the chooser has no current entry when the colour
        // changes. The red answer is still installed and also serves this call.
        g.update_table();
        g.open_color_dialog(4);
        QCOMPARE(rec(4).LineStyle, Qt::CustomDashLine);
        QCOMPARE(style_box(g, 4)->currentIndex(), -1);
    }

    void tag_assignment_keeps_slots() {
        put_tag(5, 7, "FIC101", "stored desc");
        rec(5).UpperLimit = 80.0;
        rec(5).LowerLimit = 20.0;
        rec(5).Color = "#123456";
        rec(5).LineWidth = 3;
        put_tag(9, 42, "NOT-IN-CATALOGUE");
        dataSignalGrid g;
        Spies spies(g);
        // These values are collected while the dialog is open and compared later, since its
        // widgets can only be read during the call to edit_name().
        int preselected = -1;
        int selected_rows = 0;
        QString slot5;
        DialogAnswer answer;
        answer.edit = [&](SelectionDialog &d) {
            preselected = d.selected_table->currentRow();
            selected_rows = d.selected_table->selectionModel()->selectedRows().size();
            slot5 = d.selected_table->item(5, 0)->text();
        };
        g.edit_name(5);
        QCOMPARE(preselected, 5);
        QCOMPARE(selected_rows, 1);
        // The dialog builds its line from the catalogue and not from the record, so the text is
        // "Feed flow" although the slot had "stored desc". Accepting then writes the catalogue's
        // description back to the slot.
        QCOMPARE(slot5, QStringLiteral("7: FIC101 (Feed flow)"));
        QCOMPARE(rec(5).DBID, 7);
        QCOMPARE(rec(5).Description, QStringLiteral("Feed flow"));
        QCOMPARE(g.item(5, g.col("Description"))->text(), QStringLiteral("Feed flow"));
        // Assigning a tag leaves the slot's own settings alone: limits, colour and width belong to
        // the slot and survive even when its tag is written again.
        QCOMPARE(rec(5).UpperLimit, 80.0);
        QCOMPARE(rec(5).LowerLimit, 20.0);
        QCOMPARE(rec(5).Color, QStringLiteral("#123456"));
        QCOMPARE(rec(5).LineWidth, 3);
        // A name the catalogue no longer knows opens empty and is cleared.
        QCOMPARE(rec(9).DBID, -1);
        QCOMPARE(g.item(9, g.col("TagName"))->text(), QString());
        // The tag signal is sent once for the whole assignment, not once per changed slot. The
        // plot is not cleared because slot 5 still has a tag, and no limit is announced because
        // the limit cell of a slot that keeps its tag was already filled.
        QCOMPARE(spies.tag.count(), 1);
        QCOMPARE(spies.clear.count(), 0);
        QCOMPARE(spies.yhilo.count(), 0);
    }

    void tag_assignment_cancel_and_bad_rows() {
        put_tag(1, 7, "FIC101");
        dataSignalGrid g;
        Spies spies(g);
        DialogAnswer answer;
        answer.accept = false;
        // The edit really empties the slot inside the dialog, so the test shows that cancelling
        // drops changes instead of merely having none to apply.
        answer.edit = [](SelectionDialog &d) { d.selected_table->setItem(1, 0, new QTableWidgetItem()); };
        g.edit_name(1);
        QCOMPARE(answer.opened, 1);
        // A row outside the table does not even open the dialog, so the count stays at one.
        g.edit_name(-1);
        g.edit_name(16);
        QCOMPARE(answer.opened, 1);
        QCOMPARE(rec(1).DBID, 7);
        QCOMPARE(spies.total(), 0);
    }

    void tag_assignment_moves_a_tag() {
        put_tag(2, 7, "FIC101");
        rec(2).UpperLimit = 50.0;
        rec(7).UpperLimit = 70.0;
        rec(7).LineStyle = Qt::DotLine;
        dataSignalGrid g;
        g.item(4, g.col("UpperLimit"))->setText(QString()); // as an earlier clearing leaves it
        Spies spies(g);
        DialogAnswer answer;
        answer.edit = [](SelectionDialog &d) {
            // The copy has to come first: setItem() deletes the item it replaces, so emptying row
            // 2 before reading it would leave nothing to move.
            d.selected_table->setItem(7, 0, new QTableWidgetItem(d.selected_table->item(2, 0)->text()));
            d.selected_table->setItem(2, 0, new QTableWidgetItem());
            d.selected_table->selectRow(4);
            // Inserts catalogue entry 1, counted from zero, into the row selected just before.
            // That is tag 8, so slot 4 should end up with DBID 8.
            d.insert_signal_to_selected(1);
        };
        g.edit_name(2);
        Cells cell{g};
        QCOMPARE(rec(7).DBID, 7);
        QCOMPARE(cell(7, "DBID"), QStringLiteral("7"));
        // The target slot keeps its own limit and style. Only the tag moves, so the 50.0 set for
        // row 2 does not follow it.
        QCOMPARE(rec(7).UpperLimit, 70.0);
        QCOMPARE(rec(7).LineStyle, Qt::DotLine);
        QCOMPARE(rec(2).DBID, -1);
        // The emptied slot's record returns to the default limits at once, while its text cells,
        // limits included, are left blank until the next full render.
        QCOMPARE(rec(2).UpperLimit, 100.0);
        QCOMPARE(rec(2).LowerLimit, 0.0);
        for (const char *key : {"DBID", "TagName", "Description", "Cursor", "Current", "UpperLimit", "LowerLimit"})
            QCOMPARE(cell(2, key), QString());
        // Slot 4 had an empty limit cell: it is filled again and announced.
        QCOMPARE(rec(4).DBID, 8);
        QCOMPARE(cell(4, "UpperLimit"), QStringLiteral("100.0"));
        // Only slot 4 had a limit cell to fill. Slot 7 already showed its limits, and blanking
        // slot 2 is not a limit change that anyone has to follow.
        QCOMPARE(spies.yhilo.count(), 1);
        QCOMPARE(spies.yhilo.at(0).at(0).toInt(), 4);
        QCOMPARE(spies.tag.count(), 1);
        QCOMPARE(spies.clear.count(), 0);

        // The cleared slot shows the double defaults at the next re-render.
        g.update_table();
        QCOMPARE(cell(2, "UpperLimit"), QStringLiteral("100.0"));
        QCOMPARE(cell(2, "LowerLimit"), QStringLiteral("0.0"));
    }

    void tag_assignment_clear_all_clears_plot() {
        put_tag(0, 7, "FIC101");
        put_tag(15, 8, "TIC102");
        dataSignalGrid g;
        Spies spies(g);
        DialogAnswer answer;
        answer.edit = [](SelectionDialog &d) {
            // All sixteen slots are emptied, including rows 0 and 15, the two that had tags. With
            // no tag left the plot is cleared as well, after the tag change has been announced.
            for (int row = 0; row < 16; ++row)
                d.selected_table->setItem(row, 0, new QTableWidgetItem());
        };
        g.edit_name(0);
        for (int row = 0; row < 16; ++row)
            QCOMPARE(rec(row).DBID, -1);
        QCOMPARE(spies.order, (QStringList{"tag", "clear"}));
    }

    // The menu is opened on row 4. `ranges` lists the entries offered for copying limits from the
    // nearest tagged row above and below; empty rows between are skipped, and the row's own limits
    // are not offered.
    void row_menu_texts_data() {
        QTest::addColumn<QList<int>>("tagged");
        QTest::addColumn<QStringList>("ranges");
        QTest::newRow("no neighbour") << QList<int>{4} << QStringList{};
        QTest::newRow("one neighbour below, not adjacent")
            << QList<int>{4, 9} << QStringList{"Set Y range from -2.500 to 100.000"};
        QTest::newRow("both neighbours, above first")
            << QList<int>{1, 4, 9}
            << QStringList{"Set Y range from 0.000 to 100.000", "Set Y range from -2.500 to 100.000"};
    }

    void row_menu_texts() {
        QFETCH(QList<int>, tagged);
        QFETCH(QStringList, ranges);
        for (int row : tagged)
            put_tag(row, row, "T");
        rec(9).LowerLimit = -2.5;
        dataSignalGrid g;
        // The grid has to be laid out and on screen, because the expected position is computed
        // from the cell's visible rectangle and the viewport's global position.
        g.resize(1600, 700);
        g.show();
        QVERIFY(QTest::qWaitForWindowExposed(&g));
        MenuAnswer answer;
        g.show_context_menu(4, 2);
        QCOMPARE(answer.main_texts, (QStringList{"Add/Edit table", "AutoScale", "-", "Move Up", "Move Down", "-",
                                                 "Delete row", "-", "Copy cell to clipboard"}));
        QStringList expected = ranges;
        // The separator belongs to the copied ranges, so without a tagged neighbour the submenu
        // begins directly with "Full Window".
        if (!ranges.isEmpty())
            expected << "-";
        expected << kWindows;
        QCOMPARE(answer.scale_texts, expected);
        const QRect cell = g.visualItemRect(g.item(4, 2));
        // The menu opens at the lower right corner of the clicked cell. Cell rectangles are
        // relative to the viewport and not to the widget, hence the conversion through viewport().
        QCOMPARE(answer.pos, g.viewport()->mapToGlobal(cell.bottomRight()));
    }

    void row_menu_openers() {
        dataSignalGrid g;
        g.resize(1600, 700);
        g.show();
        QVERIFY(QTest::qWaitForWindowExposed(&g));
        MenuAnswer answer;
        // Sends a real context-menu event to the viewport, which is the widget that receives the
        // mouse in an item view. Calling the menu function directly would skip the lookup of row
        // and column from the position.
        auto right_click = [&](int row, int column) {
            const QPoint pos = g.visualRect(g.model()->index(row, column)).center();
            QContextMenuEvent event(QContextMenuEvent::Mouse, pos, g.viewport()->mapToGlobal(pos));
            QApplication::sendEvent(g.viewport(), &event);
        };
        right_click(3, g.col("Current"));
        QCOMPARE(answer.opened, 1);
        // A right click also selects the row, so the user can see which one the menu acts on.
        QCOMPARE(g.selectionModel()->selectedRows().size(), 1);
        QCOMPARE(g.selectionModel()->selectedRows().first().row(), 3);
        right_click(5, g.col("Color")); // a widget cell holds no item
        right_click(5, g.col("LineWidth"));
        QCOMPARE(answer.opened, 1);
        g.on_cell_double_click(6, g.col("Description"));
        QCOMPARE(answer.opened, 2);
        // A double click on a limit starts editing, so it must not open the menu as well; on the
        // Show cell it does nothing here either.
        g.on_cell_double_click(6, g.col("UpperLimit"));
        g.on_cell_double_click(6, g.col("Show"));
        QCOMPARE(answer.opened, 2);
    }

    void row_menu_actions() {
        put_tag(1, 1, "ABOVE");
        rec(1).UpperLimit = 12.345678;
        rec(1).LowerLimit = 1.0;
        put_tag(4, 4, "ROW4");
        cache({{4, {10, 12, 14, 16, 18, 20}}});
        dataSignalGrid g;
        {
            // Every answer lives in a block of its own, so it is removed before the next one is
            // installed. The steps build on each other: the row changed by one menu action is the
            // starting point of the next.
            MenuAnswer answer("2/3 Window");
            g.show_context_menu(4, 0);
        }
        // The samples run from 10 to 20. Three bands of that height make 30, with the data in the
        // middle one: 0 to 30. A margin of 5 % of 30 is then added on both sides, giving -1.5 and
        // 31.5.
        QCOMPARE(rec(4).UpperLimit, 31.5);
        QCOMPARE(rec(4).LowerLimit, -1.5);
        {
            // The entry's text has three decimals, but the limits are copied with four: 12.345678
            // is offered as 12.346 and stored as 12.3457.
            MenuAnswer answer("Set Y range from 1.000 to 12.346");
            g.show_context_menu(4, 0);
        }
        QCOMPARE(rec(4).UpperLimit, 12.3457);
        QCOMPARE(rec(4).LowerLimit, 1.0);
        {
            MenuAnswer answer("Copy cell to clipboard");
            g.show_context_menu(4, g.col("TagName"));
            QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("ROW4"));
        }
        {
            MenuAnswer answer("Move Up");
            g.show_context_menu(4, 0);
            QCOMPARE(rec(3).TagName, QStringLiteral("ROW4"));
        }
        {
            MenuAnswer answer("Delete row");
            g.show_context_menu(3, 0);
            QCOMPARE(rec(3).DBID, -1);
        }
        {
            int opened = 0;
            DialogAnswer dialog;
            // Cancelled, because this step only has to show that the entry opens the selection
            // dialog.
            dialog.accept = false;
            dialog.edit = [&](SelectionDialog &) { ++opened; };
            MenuAnswer answer("Add/Edit table");
            g.show_context_menu(3, 0);
            QCOMPARE(opened, 1);
        }
    }

    void moves() {
        put_tag(2, 7, "A");
        rec(2).UpperLimit = 40.0;
        rec(2).LineStyle = Qt::DashLine;
        rec(2).LineWidth = 4;
        const QString colour = rec(2).Color;
        dataSignalGrid g;
        // Selected before the spies exist, so its own announcement is not counted. The rejected
        // moves below must leave this selection in place.
        g.selectRow(8);
        Spies spies(g);
        // Moving past either end, starting outside the table or swapping with a row that does not
        // exist is refused as a whole: no half-done swap, no signal and no change of selection.
        g.move_row_up(0);
        g.move_row_down(15);
        g.move_row_up(16);
        g.move_row_down(-1);
        g.swap_rows(3, 16);
        QCOMPARE(spies.total(), 0);
        QCOMPARE(g.selectionModel()->selectedRows().first().row(), 8);

        g.move_row_down(2);
        QCOMPARE(rec(3).DBID, 7);
        QCOMPARE(rec(3).UpperLimit, 40.0);
        QCOMPARE(rec(3).Color, colour);
        QCOMPARE(rec(3).LineStyle, Qt::DashLine);
        QCOMPARE(rec(3).LineWidth, 4);
        QCOMPARE(rec(2).DBID, -1);
        QCOMPARE(g.item(3, g.col("TagName"))->text(), QStringLiteral("A"));
        QCOMPARE(g.item(3, g.col("UpperLimit"))->text(), QStringLiteral("40.0"));
        QCOMPARE(width_box(g, 3)->currentText(), QStringLiteral("4"));
        QCOMPARE(g.item(2, g.col("TagName"))->text(), QString());
        QCOMPARE(spies.tag.count(), 1);
        // The selection follows the moved record to row 3, so repeated moves keep acting on the
        // same tag. Only the last row signal is checked, since the number of them is not fixed
        // here.
        QCOMPARE(spies.row.last().at(0).toInt(), 3);
        QCOMPARE(g.selectionModel()->selectedRows().size(), 1);
        QCOMPARE(g.selectionModel()->selectedRows().first().row(), 3);
    }

    // A swap moves the two records whole and leaves the other fourteen alone.
    void swapping_slots_moves_both_records_only() {
        // Nearly every field differs from row to row, so a field that stayed behind, or a third
        // row that was touched, shows up in the comparison.
        for (int row = 0; row < 16; ++row) {
            put_tag(row, 100 + row, QStringLiteral("T%1").arg(row), QStringLiteral("d%1").arg(row));
            rec(row).Current = row + 0.5;
            rec(row).UpperLimit = 100.0 + row;
            rec(row).LowerLimit = -row;
            rec(row).Show = row % 2 == 0;
            rec(row).LineStyle = LINE_STYLES[static_cast<std::size_t>(row) % 5];
            rec(row).LineWidth = row % 5 + 1;
        }
        dataSignalGrid g;
        // A full copy of the array, taken before the swap; a reference would change along with the
        // records and the test could not fail.
        const auto before = table_data_global.tableData;
        g.swap_rows(2, 9);
        // Compares records field by field. Cursor is only tested for being missing or not, because
        // two NaN values are never equal with ==; Current was given a number above and can be
        // compared directly.
        const auto same = [](const TableDatum &a, const TableDatum &b) {
            return a.DBID == b.DBID && a.TagName == b.TagName && a.Description == b.Description &&
                   a.Current == b.Current && std::isnan(a.Cursor) == std::isnan(b.Cursor) &&
                   a.UpperLimit == b.UpperLimit && a.LowerLimit == b.LowerLimit && a.Show == b.Show &&
                   a.Color == b.Color && a.LineStyle == b.LineStyle && a.LineWidth == b.LineWidth;
        };
        for (int row = 0; row < 16; ++row) {
            // Says where each record must have come from: row 2 from 9, row 9 from 2 and any other
            // row from itself.
            const int from = row == 2 ? 9 : row == 9 ? 2 : row;
            QVERIFY2(same(rec(row), before[static_cast<std::size_t>(from)]), qPrintable(QString::number(row)));
        }
    }

    // -1 stands for no tagged row in that direction. The starting row itself is never the answer,
    // whether it has a tag or not: from 9 with tags at 2 and 9 nothing follows.
    void neighbour_rows_data() {
        QTest::addColumn<QList<int>>("tagged");
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("prev");
        QTest::addColumn<int>("next");
        QTest::newRow("tags at 3 and 9, from 5") << QList<int>{3, 9} << 5 << 3 << 9;
        QTest::newRow("tags at 2 and 9, from 9") << QList<int>{2, 9} << 9 << 2 << -1;
        QTest::newRow("from 2, nothing above") << QList<int>{2, 9} << 2 << -1 << 9;
        QTest::newRow("first and last rows") << QList<int>{0, 15} << 0 << -1 << 15;
        QTest::newRow("from the last row") << QList<int>{0, 15} << 15 << 0 << -1;
        QTest::newRow("no tags") << QList<int>{} << 5 << -1 << -1;
    }

    void neighbour_rows() {
        QFETCH(QList<int>, tagged);
        QFETCH(int, row);
        QFETCH(int, prev);
        QFETCH(int, next);
        for (int r : tagged)
            put_tag(r, 100 + r, "T");
        dataSignalGrid g;
        QCOMPARE(g.get_prev_valid_row(row), prev);
        QCOMPARE(g.get_next_valid_row(row), next);
    }

    void delete_row() {
        put_tag(2, 7, "A", "desc");
        put_tag(5, 8, "B");
        // These settings fall into two groups. Colour, line style and width belong to the slot and
        // survive the deletion; tag, limits, Show and current value belong to the signal and
        // return to their defaults.
        rec(2).Color = "#d62728";
        rec(2).LineStyle = Qt::DashLine;
        rec(2).LineWidth = 4;
        rec(2).Show = false;
        rec(2).UpperLimit = 5.0;
        rec(2).Current = 3.0;
        dataSignalGrid g;
        Spies spies(g);
        g.delete_row(16);
        g.delete_row(-1);
        QCOMPARE(spies.total(), 0);

        g.delete_row(2);
        QCOMPARE(spies.order, QStringList{"tag"});
        QCOMPARE(rec(2).DBID, -1);
        QVERIFY(rec(2).TagName.isEmpty() && rec(2).Description.isEmpty());
        QVERIFY(std::isnan(rec(2).Current));
        QCOMPARE(rec(2).UpperLimit, 100.0);
        QVERIFY(rec(2).Show);
        QCOMPARE(rec(2).Color, QStringLiteral("#d62728"));
        QCOMPARE(rec(2).LineStyle, Qt::DashLine);
        QCOMPARE(rec(2).LineWidth, 4);
        // Unlike a slot emptied through the dialog, a deleted row is rendered at once and shows
        // its default limits as text.
        QCOMPARE(g.item(2, g.col("UpperLimit"))->text(), QStringLiteral("100.0"));
        QCOMPARE(g.item(2, g.col("LowerLimit"))->text(), QStringLiteral("0.0"));
        QCOMPARE(g.item(2, g.col("Current"))->text(), QStringLiteral("-"));
        QVERIFY(show_box(g, 2)->isChecked());

        g.delete_row(5);
        // Row 5 held the last tag, so this deletion is followed by the clear signal. The first one
        // was not, since row 5 was still in use.
        QCOMPARE(spies.order, (QStringList{"tag", "tag", "clear"}));
        g.delete_row(5); // already empty: announced again
        QCOMPARE(spies.order, (QStringList{"tag", "tag", "clear", "tag", "clear"}));
    }

    // The copy writes both limit cells as text with four decimals, and each write passes through
    // the normal edit check. A final announcement follows, so `announced` is one plus the number
    // of writes the check let through.
    void limit_copy_data() {
        QTest::addColumn<double>("src_upper");
        QTest::addColumn<double>("src_lower");
        QTest::addColumn<QString>("upper_text");
        QTest::addColumn<QString>("lower_text");
        QTest::addColumn<double>("upper");
        QTest::addColumn<double>("lower");
        QTest::addColumn<int>("announced");
        // Both writes are accepted, 12.3457 against the old lower 0 and then 1.0000 against the
        // new upper, which with the final announcement makes three. The record holds the rounded
        // 12.3457 and not the source's 12.345678.
        QTest::newRow("rounded to four decimals") << 12.345678 << 1.0 << "12.3457"
                                                  << "1.0000" << 12.3457 << 1.0 << 3;
        QTest::newRow("small lower") << 10.0 << 0.123456 << "10.0000"
                                     << "0.1235" << 10.0 << 0.1235 << 3;
        // The upper limit is written first, and -10 is below the target's old lower limit of 0, so
        // that write is refused. Once -50 is in the lower cell the pair is valid and both are
        // taken: one accepted write plus the final announcement.
        QTest::newRow("first write refused") << -10.0 << -50.0 << "-10.0000"
                                             << "-50.0000" << -10.0 << -50.0 << 2;
        // The two texts collide: the record keeps the pair that was copied.
        QTest::newRow("colliding texts") << 1.00004 << 1.00001 << "1.0000"
                                         << "1.0000" << 1.00004 << 1.00001 << 2;
    }

    void limit_copy() {
        QFETCH(double, src_upper);
        QFETCH(double, src_lower);
        QFETCH(QString, upper_text);
        QFETCH(QString, lower_text);
        QFETCH(double, upper);
        QFETCH(double, lower);
        QFETCH(int, announced);
        rec(9).UpperLimit = src_upper;
        rec(9).LowerLimit = src_lower;
        dataSignalGrid g;
        Spies spies(g);
        g.set_limits_from_row(4, 9);
        QCOMPARE(g.item(4, g.col("UpperLimit"))->text(), upper_text);
        QCOMPARE(g.item(4, g.col("LowerLimit"))->text(), lower_text);
        QCOMPARE(rec(4).UpperLimit, upper);
        QCOMPARE(rec(4).LowerLimit, lower);
        QCOMPARE(spies.yhilo.count(), announced);
        for (const auto &args : spies.yhilo)
            QCOMPARE(args.at(0).toInt(), 4);

        // The same copy again changes no text: one announcement.
        spies.yhilo.clear();
        // Setting an identical text raises no change, so neither write is checked again and only
        // the final announcement remains. For the colliding pair this also shows that the exact
        // values stay in the record.
        g.set_limits_from_row(4, 9);
        QCOMPARE(spies.yhilo.count(), 1);
        QCOMPARE(rec(4).UpperLimit, upper);
        QCOMPARE(rec(4).LowerLimit, lower);

        spies.yhilo.clear();
        g.set_limits_from_row(16, 9);
        g.set_limits_from_row(4, -1);
        QCOMPARE(spies.yhilo.count(), 0);
    }

    // Band 1 is the top of the plot. With samples from lo to hi, height h and band b of n, the
    // upper limit is hi + (b - 1)·h and the lower lo - (n - b)·h, each moved outwards by 5 % of
    // n·h. For "1/4 Window": 20 + 0 + 2 = 22 and 10 - 30 - 2 = -22.
    void auto_scale_data() {
        QTest::addColumn<QVector<float>>("series");
        QTest::addColumn<int>("denominator");
        QTest::addColumn<int>("band");
        QTest::addColumn<QString>("upper_text");
        QTest::addColumn<QString>("lower_text");
        const QVector<float> ten_to_twenty{10, 12, 14, 16, 18, 20};
        QTest::newRow("Full Window") << ten_to_twenty << 1 << 1 << "20.5000"
                                     << "9.5000";
        QTest::newRow("1/2 Window") << ten_to_twenty << 2 << 1 << "21.0000"
                                    << "-1.0000";
        QTest::newRow("2/2 Window") << ten_to_twenty << 2 << 2 << "31.0000"
                                    << "9.0000";
        QTest::newRow("2/3 Window") << ten_to_twenty << 3 << 2 << "31.5000"
                                    << "-1.5000";
        QTest::newRow("1/4 Window") << ten_to_twenty << 4 << 1 << "22.0000"
                                    << "-22.0000";
        QTest::newRow("4/4 Window") << ten_to_twenty << 4 << 4 << "52.0000"
                                    << "8.0000";
        // A flat series has no height to scale, so the range is first widened by 1 on both sides:
        // 4 to 6, plus a margin of 0.1, gives 3.9 and 6.1. A single usable value among NaN ends up
        // in the same case.
        QTest::newRow("flat series") << QVector<float>(5, 5.0f) << 1 << 1 << "6.1000"
                                     << "3.9000";
        QTest::newRow("one value among NaN")
            << QVector<float>{float(kNaN), 7.0f, float(kNaN), float(kNaN), float(kNaN)} << 1 << 1 << "8.1000"
            << "5.9000";
        // Here both limits stay below zero, so a search for the extremes that started from 0 would
        // be caught: -3.2 to -1.2 with a margin of 0.1.
        QTest::newRow("negative data") << QVector<float>{-3.2f, -2.0f, -1.2f, -1.5f, -3.0f} << 1 << 1 << "-1.1000"
                                       << "-3.3000";
        // An infinite sample would make the height infinite and the limits useless. NaN and both
        // infinities are skipped, and the remaining 10, 15 and 20 give the same result as the
        // first case.
        const float inf = std::numeric_limits<float>::infinity();
        QTest::newRow("infinite samples ignored")
            << QVector<float>{10, inf, 20, -inf, 15, float(kNaN)} << 1 << 1 << "20.5000"
            << "9.5000";
    }

    void auto_scale() {
        QFETCH(QVector<float>, series);
        QFETCH(int, denominator);
        QFETCH(int, band);
        QFETCH(QString, upper_text);
        QFETCH(QString, lower_text);
        put_tag(4, 11, "T");
        cache({{11, std::vector<float>(series.begin(), series.end())}});
        dataSignalGrid g;
        Spies spies(g);
        g.auto_scale_limits_range(4, denominator, band, band);
        QCOMPARE(g.item(4, g.col("UpperLimit"))->text(), upper_text);
        QCOMPARE(g.item(4, g.col("LowerLimit"))->text(), lower_text);
        // The record must equal the number printed in the cell, not the unrounded result, so what
        // the user reads is exactly what is plotted.
        QCOMPARE(rec(4).UpperLimit, *parse_double(upper_text));
        QCOMPARE(rec(4).LowerLimit, *parse_double(lower_text));
        // How many of the two cell writes pass the check depends on the old limits, as in
        // limit_copy, so one to three announcements are all correct.
        QVERIFY(spies.yhilo.count() >= 1 && spies.yhilo.count() <= 3);
    }

    void auto_scale_does_nothing_data() {
        QTest::addColumn<QVector<float>>("series");
        QTest::addColumn<int>("tag_id");
        // Fewer than five samples are not scaled. The count includes missing values: a column of
        // five with a single real number does get limits, as auto_scale shows.
        QTest::newRow("four samples") << QVector<float>{1, 2, 3, 4} << 11;
        QTest::newRow("only NaN") << QVector<float>(6, float(kNaN)) << 11;
        QTest::newRow("only infinities") << QVector<float>(6, std::numeric_limits<float>::infinity()) << 11;
        QTest::newRow("row without tag") << QVector<float>{1, 2, 3, 4, 5} << -1;
        QTest::newRow("tag not cached") << QVector<float>{1, 2, 3, 4, 5} << 12;
    }

    void auto_scale_does_nothing() {
        QFETCH(QVector<float>, series);
        QFETCH(int, tag_id);
        // A negative id leaves slot 4 empty, which makes the case for a row without a tag.
        if (tag_id >= 0)
            put_tag(4, tag_id, "T");
        cache({{11, std::vector<float>(series.begin(), series.end())}});
        dataSignalGrid g;
        Spies spies(g);
        g.auto_scale_limits_range(4, 1, 1, 1);
        g.auto_scale_limits_range(16, 1, 1, 1);
        QCOMPARE(rec(4).UpperLimit, 100.0);
        QCOMPARE(g.item(4, g.col("UpperLimit"))->text(), QStringLiteral("100.0"));
        QCOMPARE(spies.total(), 0);
    }

    void auto_scale_colliding_texts() {
        // Data spread so narrow that both limits print as 1.0000.
        put_tag(4, 11, "T");
        cache({{11, {1.0f, 1.00001f, 1.0f, 1.00001f, 1.0f}}});
        dataSignalGrid g;
        g.auto_scale_limits_range(4, 1, 1, 1);
        QCOMPARE(g.item(4, g.col("UpperLimit"))->text(), QStringLiteral("1.0000"));
        QCOMPARE(g.item(4, g.col("LowerLimit"))->text(), QStringLiteral("1.0000"));
        const double lo = 1.0;
        // The cache holds floats, so the expected value has to start from the float nearest to
        // 1.00001, widened to double. Starting from the double literal would differ in the last
        // digits and fail the exact comparison.
        const double hi = double(1.00001f);
        const double margin = (hi - lo) * 0.05;
        // Both texts read "1.0000", which the edit check would refuse as equal limits. In that
        // case the record takes the unrounded pair, so that upper stays above lower.
        QCOMPARE(rec(4).UpperLimit, hi + margin);
        QCOMPARE(rec(4).LowerLimit, lo - margin);
    }

    void column_widths() {
        dataSignalGrid g;
        g.resize(1600, 900);
        g.show();
        QVERIFY(QTest::qWaitForWindowExposed(&g));
        // Everything in the widget that is not viewport: frame, row header and any scroll bar.
        // Adding it back lets the test choose an exact viewport width.
        const int frame = g.width() - g.viewport()->width();
        const int tag = g.col("TagName");
        const int desc = g.col("Description");
        // Summed afresh on each call, because some fixed columns are widened further down and the
        // free width has to be computed from their sizes at that time.
        auto fixed_total = [&] {
            int sum = 0;
            for (const auto &entry : dataSignalGrid::FIXED_COLUMNS)
                sum += g.columnWidth(g.col(entry.first));
            return sum;
        };
        // The columns are laid out after the widget is shown, so the test waits for the first
        // result before it reads any other width.
        QTRY_COMPARE(g.columnWidth(g.col("Cursor")), 160);
        // Every fixed column starts at its minimum, whatever the header's default.
        for (const auto &[key, minimum] : dataSignalGrid::FIXED_COLUMNS)
            QCOMPARE(g.columnWidth(g.col(key)), minimum);
        auto resize_to_free = [&](int free_width) { g.resize(fixed_total() + free_width + frame, 900); };

        // The tag column gets half, rounded down, and the description the rest: 301 becomes 150
        // and 151, so no pixel is left unused.
        resize_to_free(301);
        QTRY_COMPARE(g.columnWidth(tag), 150);
        QCOMPARE(g.columnWidth(desc), 151);
        resize_to_free(101);
        QTRY_COMPARE(g.columnWidth(tag), 50);
        QCOMPARE(g.columnWidth(desc), 51);
        resize_to_free(100);
        QCoreApplication::processEvents(); // the resize's layout, had it changed the columns
        QCOMPARE(g.columnWidth(tag), 50);
        // Halves that would cut the wider header give way to both headers
        // whole when the free width holds them; below that, halves again.
        const int tag_need = g.horizontalHeader()->sectionSizeHint(tag);
        const int desc_need = g.horizontalHeader()->sectionSizeHint(desc);
        // Guards the test itself. If the headers differed by at most one pixel, plain halves would
        // already fit both, and the case below would pass without the special rule.
        QVERIFY(desc_need > tag_need + 1);
        // Exactly enough for both headers. With needs of 80 and 100, for example, halves of 90
        // would cut the second, so each column gets its own need instead. One pixel less and
        // neither rule can show both, so it is halves again.
        resize_to_free(tag_need + desc_need);
        QTRY_COMPARE(g.columnWidth(desc), desc_need);
        QCOMPARE(g.columnWidth(tag), tag_need);
        resize_to_free(tag_need + desc_need - 1);
        QTRY_COMPARE(g.columnWidth(tag), (tag_need + desc_need - 1) / 2);

        // A fixed column below its minimum is raised, one above it is kept.
        g.setColumnWidth(g.col("Cursor"), 100);
        g.setColumnWidth(g.col("Current"), 200);
        // Called directly, since changing a fixed column's width from code need not lead to a new
        // layout by itself.
        g._distribute_remaining_space();
        QCOMPARE(g.columnWidth(g.col("Cursor")), 160);
        QCOMPARE(g.columnWidth(g.col("Current")), 200);

        // The user's wide TagName survives resizes until both flexible columns fit again.
        resize_to_free(400);
        QTRY_COMPARE(g.columnWidth(tag), 200);
        // A width change on a flexible column that the table did not make itself counts as the
        // user's choice and sets the flag, which then holds off the automatic split.
        g.setColumnWidth(tag, 600);
        QVERIFY(g._user_resized_flex);
        resize_to_free(420);
        // Nothing is expected to change, so there is no condition to wait for: a retrying check
        // would pass at once, before the resize had been handled.
        QCoreApplication::processEvents();
        QCOMPARE(g.columnWidth(tag), 600);
        resize_to_free(1000);
        // There is room for both columns again, so the split returns to halves and the user's
        // width is forgotten along with the flag.
        QTRY_COMPARE(g.columnWidth(tag), 500);
        QVERIFY(!g._user_resized_flex);
        g.setColumnWidth(g.col("Cursor"), 300); // fixed columns never count as the user's flexible resize
        QVERIFY(!g._user_resized_flex);
    }

    // Under Xvfb with SELVANE_ARTIFACT_DIR set, saves a picture of a full table.
    // What the table shows on screen: colours, line styles, show boxes, the
    // selected row and the value texts. With SELVANE_ARTIFACT_DIR set the
    // picture is kept for a person to look at.
    void screenshot() {
        for (int row = 0; row < 16; ++row) {
            const std::string n = std::to_string(row);
            put_tag(row, 100 + row, QString::fromStdString("TAG" + n + ".PV"),
                    QString::fromStdString("Signal number " + n));
            rec(row).Current = 12.3456789 * (row + 1);
            rec(row).LineStyle = LINE_STYLES[static_cast<std::size_t>(row) % 5];
            rec(row).LineWidth = row % 5 + 1;
            // Rows 3, 7, 11 and 15 are hidden, so every group of four has ticked boxes and an
            // unticked one to compare at the end.
            rec(row).Show = row % 4 != 3;
        }
        // Different ranges make the number of decimals vary on screen: with a range of 5000 row 1
        // shows its current value as 24.69.
        rec(1).UpperLimit = 5000.0;
        rec(2).UpperLimit = 2.0;
        dataSignalGrid g;
        g.update_current_value();
        QVector<double> cursor(16);
        // Row 5 gets no cursor value. The dash it shows is the yardstick for the ink in all other
        // cursor cells.
        for (int row = 0; row < 16; ++row)
            cursor[row] = row == 5 ? kNaN : 3.14159265 * row;
        g.update_cursor_value(cursor);
        g.selectRow(2);
        g.resize(1560, 560);
        g.show();
        QVERIFY(QTest::qWaitForWindowExposed(&g));
        // The flexible columns get their width only after the table is shown; a picture taken
        // earlier would have cut-off texts.
        QTRY_VERIFY(g.columnWidth(g.col("TagName")) > 100);
        const QPixmap shot = g.grab();
        QVERIFY(!shot.isNull());
        const QByteArray dir = qgetenv("SELVANE_ARTIFACT_DIR");
        if (!dir.isEmpty())
            QVERIFY(shot.save(QString::fromLocal8Bit(dir) + QStringLiteral("/signal_table.png")));

        const QImage image = shot.toImage(); // the pixel helpers take widget pixels
        // Gives a cell's rectangle in the coordinates of the whole widget, which is what the
        // picture covers. Two pixels are trimmed on each side so that grid lines and neighbouring
        // cells do not count.
        const auto cell = [&](int row, const char *key) {
            const QRect r = g.visualRect(g.model()->index(row, g.col(key)));
            return QRect(g.viewport()->mapTo(&g, r.topLeft()), r.size()).adjusted(2, 2, -2, -2);
        };
        const QColor highlight = g.palette().color(QPalette::Active, QPalette::Highlight);
        const int ink_of_dash = dark_pixels(image, cell(5, "Cursor"));
        for (int row = 0; row < 16; ++row) {
            const QColor colour(rec(row).Color);
            // The colour button is filled with the row's colour; the line-style
            // chooser draws the row's line in it.
            QVERIFY2(share_of_hue(image, cell(row, "Color"), colour) > 0.5, qPrintable(QString::number(row)));
            // A thin line fills only a small part of its cell, so a minimum number of matching
            // pixels is asked for here, not a share of the area as for the button.
            QVERIFY2(pixels_near(image, cell(row, "LineStyle"), colour, 40) > 10, qPrintable(QString::number(row)));
            // The selected row, and only it, is highlighted.
            QCOMPARE(share_near(image, cell(row, "DBID"), highlight) > 0.5, row == 2);
            // Every current value and every cursor value but the missing one is
            // a number, longer than the dash that stands for no value.
            QVERIFY(dark_pixels(image, cell(row, "Current"), row == 2 ? 256 : 110) > 0);
            // Row 5 is the dash itself. Row 2 is selected and has the highlight behind its text,
            // so its dark pixels cannot be compared with those of a plain cell.
            if (row != 5 && row != 2)
                QVERIFY2(dark_pixels(image, cell(row, "Cursor")) > 2 * ink_of_dash, qPrintable(QString::number(row)));
        }
        // If the dash had left no ink, the comparisons above would ask for no more than a single
        // dark pixel, so its presence is checked too.
        QVERIFY(ink_of_dash > 0);
        // A ticked show box carries its mark, an unticked one is empty inside.
        const auto box_ink = [&](int row) {
            QCheckBox *box = show_box(g, row);
            const QRect inner(box->mapTo(&g, QPoint(0, 0)), box->size());
            return dark_pixels(image, inner.adjusted(3, 3, -3, -3));
        };
        // Two pairs of rows, each a ticked box against an unticked one. The margin of five pixels
        // keeps small differences in edge smoothing from passing as a mark.
        QVERIFY(box_ink(0) > box_ink(3) + 5);
        QVERIFY(box_ink(4) > box_ink(7) + 5);
    }
};

// Provides main() with an application object and runs every private slot above. The class is
// declared in a source file, so its generated meta-object code has to be included after this line;
// without it the program does not link.
QTEST_MAIN(TestSignalGrid)
#include "tst_signalGrid.moc"
