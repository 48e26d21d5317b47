// The viewer's first screen at the main window's default size: the graph takes
// the larger part of the height, the table's headers show whole, and the
// floating value window with all 16 lines stays above the time axis. With
// SELVANE_ARTIFACT_DIR set the window is kept as a picture.
#include "peekPanel.h"
#include "shellFrame.h"
#include "signalGrid.h"
#include "trendCanvas.h"

#include <QHeaderView>
#include <QSplitter>
#include <QTest>

namespace {

// The records a full table shows: every slot a tag with a long name and description.
void fill_slots() {
    table_data_global = TableData();
    for (int row = 0; row < MAXLINE; ++row) {
        TableDatum &d = table_data_global.tableData[static_cast<std::size_t>(row)];
        d.DBID = 100 + row;
        d.TagName = QStringLiteral("FIC%1.PV").arg(1100 + row);
        d.Description = QStringLiteral("Reactor feed flow controller %1").arg(row + 1);
        d.Current = 1234.5678 * (row + 1);
    }
    table_data_global.tableData[3].Description = QString::fromUtf8("تدفق مياه التغذية");
    table_data_global.tableData[4].Description = QString::fromUtf8("Steam flow (吨/时)");
}

} // namespace

class TestShellFrameLayout : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Desktop fonts from 9 to 11 points (the offscreen platform's own 12 is
    // larger than desktops use).
    void first_screen_data() {
        QTest::addColumn<int>("points");
        for (int points : {9, 10, 11})
            QTest::addRow("%d pt", points) << points;
    }

    void first_screen() {
        QFETCH(int, points);
        const QFont saved = QApplication::font();
        QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), points));
        struct Restore {
            QFont font;
            ~Restore() { QApplication::setFont(font); }
        } restore{saved};
        fill_slots();
        ShellFrame w;
        QCOMPARE(w.size(), QSize(1320, 850));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        ViewerTabWidget *viewer = w.viewerTab_widget;
        viewer->table_widget->update_table();
        GraphWidget *graph = viewer->graph_widget;
        dataSignalGrid *table = viewer->table_widget;
        QVector<double> values(MAXLINE);
        for (int row = 0; row < MAXLINE; ++row)
            values[row] = -12345.678 * (row + 1);
        graph->cursor_window->update_values(values);
        table->update_cursor_value(values);
        // The table spreads its free width once it has been shown.
        QTRY_VERIFY(table->columnWidth(table->col("TagName")) > 60);
        QApplication::processEvents();

        const QByteArray dir = qgetenv("SELVANE_ARTIFACT_DIR");
        if (!dir.isEmpty())
            QVERIFY(w.grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/first_screen_%1pt.png").arg(points)));

        // The graph has the larger part of the height the two share.
        const int shared = graph->height() + table->height();
        QVERIFY2(graph->height() >= shared * 55 / 100,
                 qPrintable(QStringLiteral("graph %1 px of %2").arg(graph->height()).arg(shared)));
        // The table still shows a few rows.
        QVERIFY(table->rowAt(table->viewport()->height() - 1) >= 4);

        // Every header shows whole: its section is as wide as the header asks
        // and holds its bold text.
        QHeaderView *header = table->horizontalHeader();
        for (int c = 0; c < table->columnCount(); ++c) {
            const QString text = table->horizontalHeaderItem(c)->text();
            QFont bold = header->font();
            bold.setBold(true);
            const int need = QFontMetrics(bold).horizontalAdvance(text);
            QVERIFY2(
                header->sectionSize(c) >= std::max(need, header->sectionSizeHint(c)),
                qPrintable(
                    QStringLiteral("%1: %2 px for %3 px of text").arg(text).arg(header->sectionSize(c)).arg(need)));
        }
        // All columns are within the view: nothing to scroll sideways.
        QCOMPARE(header->length(), table->viewport()->width());

        // The floating window, all 16 lines shown, ends above the time axis.
        FloatingDataWindow *floating = graph->cursor_window;
        QVERIFY(floating->isVisible());
        for (QLabel *line : floating->value_labels)
            QVERIFY(!line->isHidden());
        const int axis = graph->xAxis->axisRect()->bottom();
        QVERIFY2(floating->geometry().bottom() < axis,
                 qPrintable(QStringLiteral("window bottom %1, axis %2").arg(floating->geometry().bottom()).arg(axis)));
        // Its lines are no smaller than the table's text.
        QVERIFY(floating->value_labels[0]->fontInfo().pixelSize() >= 11);
    }
};

QTEST_MAIN(TestShellFrameLayout)
#include "tst_shellFrame_layout.moc"
