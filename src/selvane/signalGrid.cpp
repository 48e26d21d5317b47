/*
 * Shows the shared signal records in table_data_global as a table with one grid row per record,
 * and writes the user's edits back to them. Edits arrive through cell texts, the widgets embedded
 * in cells, the context menu and modal dialogs; the handler stores the change in the record and
 * then emits a signal that says what kind of change it was. In the other direction update_table
 * renders the records into the cells with the table's own signals blocked, while the two value
 * updaters touch a single column. Widgets stay in their rows and records move between them, so a
 * row number captured by a handler stays right. The combo box at the top draws pen styles as
 * pictures, and its item positions follow LINE_STYLES. A DBID below zero marks an empty slot
 * throughout.
 */
#include "signalGrid.h"

#include "journal_setup.h"
#include "modal_runner.h"
#include "sharedState.h"
#include "signalPicker.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QColorDialog>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QPainter>
#include <QPen>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>

namespace {
// An emptied slot: no tag, no values, the default display range; its colour,
// pen and show flag stay.
void clear_slot_record(TableDatum &d) {
    // -1 is the "no tag" mark: the row searches, the value updaters and _any_tag test the sign of
    // DBID and nothing else. Only the record changes here, so the caller still has to bring the
    // cells into line.
    d.DBID = -1;
    d.TagName.clear();
    d.Description.clear();
    d.Cursor = kNaN;
    d.Current = kNaN;
    d.UpperLimit = 100.0;
    d.LowerLimit = 0.0;
}
} // namespace

namespace {

// The sample line in create_line_style_pixmap has fixed coordinates, x from 10 to 90 at y = 10,
// which centre it in a 100 by 20 picture. A change of size here needs a change there.
constexpr int kStylePixmapWidth = 100;
constexpr int kStylePixmapHeight = 20;
// Decimals of the limit texts written by _apply_limits. They also bound the stored precision,
// because that method stores what the texts read back as.
constexpr int kLimitDecimals = 4;
constexpr int kMenuLimitDecimals = 3;
constexpr int kMinFreeWidthToSplit = 100;
constexpr std::size_t kMinAutoScaleSamples = 5;
// Share of the computed window added at both its lower and its upper end, so the curve does not
// touch the edge of its band.
constexpr double kAutoScaleMargin = 0.05;

// Division rounding towards minus infinity, so an odd overhang goes left.
int floor_half(int v) {
    // Plain integer division rounds towards zero, which would give -5 / 2 = -2. Here -5 gives -((5
    // + 1) / 2) = -3, and the even -4 gives -(5 / 2) = -2.
    return v >= 0 ? v / 2 : -((-v + 1) / 2);
}

QString qtext(const std::string &s) {
    return QString::fromStdString(s);
}

// A live value is a 32-bit sample widened to double: written as the float it
// came from ("12.3456", not "12.345600128173828"). A value no float holds
// exactly keeps its own shortest text.
QString current_value_text(double v) {
    // The range test comes before the cast because converting a double beyond the float range is
    // undefined. NaN and the infinities skip the block too and get their text from qnumber_text.
    if (std::isfinite(v) && std::fabs(v) <= std::numeric_limits<float>::max()) {
        const float f = static_cast<float>(v);
        // Only a value that survives the round trip counts as a widened float. The double 0.1 does
        // not, since 0.1f widened differs from it, so it is written as a double.
        if (static_cast<double>(f) == v)
            return qtext(number_text(f));
    }
    return qnumber_text(v);
}

int style_index(Qt::PenStyle style) {
    // The result doubles as a combo box index. For a style outside LINE_STYLES it is -1, which
    // deselects the box, and on_line_style_change ignores that index.
    const auto it = std::find(LINE_STYLES.begin(), LINE_STYLES.end(), style);
    return it == LINE_STYLES.end() ? -1 : static_cast<int>(it - LINE_STYLES.begin());
}

// A limit text the table accepts: a finite number.
std::optional<double> parse_limit(const QString &text) {
    // A refused text is reported on standard output and comes back as nullopt, so on_cell_changed
    // leaves the stored range alone.
    const std::optional<double> v = parse_double(text);
    if (!v) {
        std::cout << "ValueError: could not convert string to float: '" << text.toStdString() << "'" << std::endl;
        return std::nullopt;
    }
    // An infinite or NaN limit would make the span of the display range meaningless, so it is
    // refused even when the text parses as a number.
    if (!std::isfinite(*v)) {
        std::cout << "ValueError: display limit must be a finite number: '" << text.toStdString() << "'" << std::endl;
        return std::nullopt;
    }
    return v;
}

// One AutoScale menu entry. The data range becomes one band out of `denominator` equal bands, and
// the numerator counts bands from the top: 1/3 puts the curve in the upper third, 3/3 in the lower
// third.
struct ScaleWindow {
    const char *text;
    int denominator;
    int numerator_start;
    int numerator_end;
    bool separator_after;
};

// Start and end are equal in these entries, so the window before the margin is exactly
// `denominator` times the data span. The order here is the order in the menu.
constexpr ScaleWindow kScales[] = {
    {"Full Window", 1, 1, 1, true}, {"1/2 Window", 2, 1, 1, false}, {"2/2 Window", 2, 2, 2, true},
    {"1/3 Window", 3, 1, 1, false}, {"2/3 Window", 3, 2, 2, false}, {"3/3 Window", 3, 3, 3, true},
    {"1/4 Window", 4, 1, 1, false}, {"2/4 Window", 4, 2, 2, false}, {"3/4 Window", 4, 3, 3, false},
    {"4/4 Window", 4, 4, 4, false},
};

} // namespace

// ------------------------------------------------------------------ value text

int span_decimals(double upper, double lower) {
    // The narrower the display range, the more decimals. The bounds are strict: a range of 0 to
    // 100 has a span of exactly 100, fails the test for 3 decimals and gets 4.
    const double span = std::fabs(upper - lower);
    if (span > 1000)
        return 2;
    if (span > 100)
        return 3;
    if (span > 10)
        return 4;
    if (span > 1)
        return 5;
    // Comparisons with NaN are false, so a NaN span falls through every test to this line.
    return 6; // also a NaN span
}

QString span_value_text(double value, double upper, double lower) {
    // NaN stands for "no value" and is shown as a dash. The limits serve only to choose the
    // decimals; a value outside them is still written in full.
    if (std::isnan(value))
        return QStringLiteral("-");
    return qtext(fixed_text(value, span_decimals(upper, lower)));
}

// ------------------------------------------------------------------ LineStyleComboBox

LineStyleComboBox::LineStyleComboBox(QWidget *parent, const QColor &pen_color)
    : QComboBox(parent), pen_color(pen_color) {
    // Filling the box here comes before a caller can connect to it, so the first item becoming
    // current announces nothing.
    populate_items();
}

void LineStyleComboBox::populate_items() {
    // Items are added in the order of LINE_STYLES without text, so an item's index is also its
    // style's index. on_line_style_change and style_index both depend on that.
    for (Qt::PenStyle style : LINE_STYLES) {
        const QPixmap picture = create_line_style_pixmap(style);
        addItem(QString());
        // paintEvent reads the picture back from this role, so the two must name the same one.
        setItemData(count() - 1, picture, Qt::DecorationRole);
    }
}

QPixmap LineStyleComboBox::create_line_style_pixmap(Qt::PenStyle line_style) const {
    QPixmap pixmap(kStylePixmapWidth, kStylePixmapHeight);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    QPen pen;
    pen.setColor(pen_color);
    pen.setWidth(2);
    pen.setStyle(line_style);
    painter.setPen(pen);
    painter.drawLine(10, 10, 90, 10);
    // Painting has to be finished before the pixmap is handed out.
    painter.end();
    return pixmap;
}

void LineStyleComboBox::set_pen_color(const QColor &color) {
    pen_color = color;
    {
        // A recolouring is not the user choosing a style: announce nothing.
        const QSignalBlocker blocker(this);
        // clear() drops the selection, and the first item added to an empty box becomes current.
        // The index is therefore saved and restored, -1 included; without the blocker the handler
        // would store the first style over the row's own.
        const int index = currentIndex();
        clear();
        populate_items();
        setCurrentIndex(index);
    }
    update();
}

void LineStyleComboBox::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRect r = rect();
    const int index = currentIndex();
    // The whole face of the closed box is this one picture, so with nothing selected it stays
    // blank. That is how a stored style without an entry appears.
    if (index < 0)
        return;
    const QVariant data = itemData(index, Qt::DecorationRole);
    if (data.userType() != QMetaType::QPixmap)
        return;
    const QPixmap picture = data.value<QPixmap>();
    // Centred in both directions. In a 130 pixel wide box the 100 pixel picture starts at 15; in a
    // 95 pixel wide box it starts at -3 and is cut on both sides.
    painter.drawPixmap(r.x() + floor_half(r.width() - picture.width()),
                       r.y() + floor_half(r.height() - picture.height()), picture);
}

// ------------------------------------------------------------------ dataSignalGrid

const std::array<std::pair<const char *, int>, 9> dataSignalGrid::FIXED_COLUMNS{{
    {"DBID", 60},
    {"Cursor", 160},
    {"Current", 160},
    {"UpperLimit", 130},
    {"LowerLimit", 130},
    {"Show", 70},
    {"Color", 100},
    {"LineStyle", 130},
    {"LineWidth", 130},
}};

dataSignalGrid::dataSignalGrid(QWidget *parent, const QString &language_code) : QTableWidget(parent) {
    // The position in this list is the column number, so LowerLimit is column 5 and UpperLimit
    // column 6. The header lists below must keep the same order, as labels are assigned by
    // position.
    const char *keys[] = {"DBID",       "TagName", "Description", "Cursor",    "Current",  "LowerLimit",
                          "UpperLimit", "Show",    "Color",       "LineStyle", "LineWidth"};
    for (int i = 0; i < 11; ++i)
        column_mapping[QString::fromLatin1(keys[i])] = i;
    column_headers[QStringLiteral("en")] =
        QStringList{QStringLiteral("DBID"),         QStringLiteral("Tag Name"),      QStringLiteral("Description"),
                    QStringLiteral("Cursor Value"), QStringLiteral("Current Value"), QStringLiteral("Low Limit"),
                    QStringLiteral("High Limit"),   QStringLiteral("Show"),          QStringLiteral("Color"),
                    QStringLiteral("Line Style"),   QStringLiteral("Line Width")};
    column_headers[QStringLiteral("zh")] =
        QStringList{QStringLiteral("DBID"),        QString::fromUtf8("位号"),   QString::fromUtf8("描述"),
                    QString::fromUtf8("游标值"),   QString::fromUtf8("当前值"), QString::fromUtf8("显示下限"),
                    QString::fromUtf8("显示上限"), QString::fromUtf8("显示"),   QString::fromUtf8("颜色"),
                    QString::fromUtf8("线型"),     QString::fromUtf8("线宽")};
    language = language_code;
    // Kept as plain numbers for on_cell_changed, which runs on every text write and has to dismiss
    // other columns quickly.
    upper_column_ = col("UpperLimit");
    lower_column_ = col("LowerLimit");

    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::DoubleClicked);
    setFocusPolicy(Qt::NoFocus);
    // Row numbers index tableData directly, so the grid has to keep this row count; adding or
    // removing table rows would break that link.
    setRowCount(MAXLINE);
    setColumnCount(static_cast<int>(column_mapping.size()));
    load_headers();
    _init_column_modes();

    // Seven columns get text items. The other four hold widgets and have no item, which is why
    // code that walks the cells tests item() for null.
    for (int row = 0; row < rowCount(); ++row)
        for (const char *key : {"DBID", "TagName", "Description", "Cursor", "Current", "UpperLimit", "LowerLimit"})
            setItem(row, col(key), new QTableWidgetItem());

    // The box sits in a container so that a layout can centre it in the cell. Code that needs it
    // must therefore search the container with findChild instead of casting the cell widget.
    for (int row = 0; row < rowCount(); ++row) {
        auto *check_box = new QCheckBox();
        connect(check_box, &QCheckBox::stateChanged, this,
                [this, row](int state) { on_checkbox_state_changed(state, row); });
        auto *container = new QWidget();
        auto *layout = new QHBoxLayout(container);
        layout->addWidget(check_box);
        layout->setAlignment(Qt::AlignCenter);
        layout->setContentsMargins(0, 0, 0, 0);
        setCellWidget(row, col("Show"), container);
    }
    for (int row = 0; row < rowCount(); ++row) {
        auto *button = new QPushButton(QString());
        connect(button, &QPushButton::clicked, this, [this, row](bool) { open_color_dialog(row); });
        setCellWidget(row, col("Color"), button);
    }
    for (int row = 0; row < rowCount(); ++row) {
        auto *box = new LineStyleComboBox(nullptr, QColor(table_data_global.tableData[row].Color));
        connect(box, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
                [this, row](int) { on_line_style_change(row); });
        setCellWidget(row, col("LineStyle"), box);
    }
    for (int row = 0; row < rowCount(); ++row) {
        // The entries are added before the connection is made, so the first one becoming current
        // does not overwrite the stored width.
        auto *width_box = new QComboBox();
        width_box->addItems(
            {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("4"), QStringLiteral("5")});
        width_box->setStyleSheet(QStringLiteral(
            "QComboBox { text-align: center; } QComboBox QAbstractItemView::item { text-align: center; }"));
        connect(width_box, &QComboBox::currentTextChanged, this,
                [this, row](const QString &) { on_linewidth_combobox_changed(row); });
        auto *container = new QWidget();
        auto *layout = new QHBoxLayout(container);
        layout->addWidget(width_box);
        layout->setContentsMargins(0, 0, 0, 0);
        setCellWidget(row, col("LineWidth"), container);
    }

    center_all_items();
    // The first render runs before the cell signals are connected below, so neither it nor the
    // flag changes that follow reach the handlers.
    update_table();
    for (const char *key : {"DBID", "TagName", "Description", "Cursor", "Current"})
        set_column_readonly(col(key));

    connect(this, &QTableWidget::cellDoubleClicked, this, &dataSignalGrid::on_cell_double_click);
    connect(this, &QTableWidget::cellChanged, this, &dataSignalGrid::on_cell_changed);
    connect(this, &QTableWidget::itemSelectionChanged, this, &dataSignalGrid::on_selection_changed);
}

void dataSignalGrid::_set_cell_text(int row, const char *key, const QString &text) {
    // A cell without an item is skipped. Unless signals are blocked, a changed text emits
    // cellChanged and so runs on_cell_changed before this call returns, which matters when a limit
    // cell is written.
    if (QTableWidgetItem *cell = item(row, col(key)))
        cell->setText(text);
}

LineStyleComboBox *dataSignalGrid::_line_style_box(int row) const {
    return qobject_cast<LineStyleComboBox *>(cellWidget(row, col("LineStyle")));
}

void dataSignalGrid::_select_stored_style(int row) {
    // Runs the box's change handler when the index changes. That handler stores the same style
    // again, or ignores -1 for a style the box does not offer.
    if (LineStyleComboBox *box = _line_style_box(row))
        box->setCurrentIndex(style_index(table_data_global.tableData[row].LineStyle));
}

bool dataSignalGrid::_any_tag() const {
    return std::any_of(table_data_global.tableData.begin(), table_data_global.tableData.end(),
                       [](const TableDatum &d) { return d.DBID >= 0; });
}

void dataSignalGrid::update_table() {
    // The re-render announces nothing; the signals come back on every exit.
    struct Unblock {
        // A guard object, so an exception also restores the signals. It switches them on without
        // regard to their earlier state, so a caller that blocked them finds them open after
        // update_table.
        dataSignalGrid *table;
        ~Unblock() { table->blockSignals(false); }
    } unblock{this};
    // This mutes the table's own signals, not those of the embedded widgets. Their handlers still
    // run during the loop, but they store the value just taken from the record, and the signal
    // they emit is swallowed. Muting cellChanged also keeps the limit texts from being parsed
    // back.
    blockSignals(true);

    for (int row = 0; row < rowCount(); ++row) {
        const TableDatum &d = table_data_global.tableData[row];
        _set_cell_text(row, "DBID", d.DBID >= 0 ? qtext(fixed_text(d.DBID, 0)) : QString());
        _set_cell_text(row, "TagName", d.TagName);
        _set_cell_text(row, "Description", d.Description);
        _set_cell_text(row, "Cursor", std::isnan(d.Cursor) ? QString() : qnumber_text(d.Cursor));
        // The full text of the stored value; the next update_current_value replaces it with one
        // cut to the decimals that suit the display range.
        _set_cell_text(row, "Current", std::isnan(d.Current) ? QStringLiteral("-") : current_value_text(d.Current));
        _set_cell_text(row, "UpperLimit", qnumber_text(d.UpperLimit));
        _set_cell_text(row, "LowerLimit", qnumber_text(d.LowerLimit));

        if (QWidget *show_cell = cellWidget(row, col("Show")))
            if (auto *check_box = show_cell->findChild<QCheckBox *>())
                check_box->setChecked(d.Show);
        if (auto *button = qobject_cast<QPushButton *>(cellWidget(row, col("Color"))))
            button->setStyleSheet(QStringLiteral("background-color: ") + d.Color + QStringLiteral(";"));
        if (LineStyleComboBox *box = _line_style_box(row)) {
            // The pictures are redrawn in the row's colour first, which keeps the box's old index;
            // then the style of the record now in this row is selected.
            box->set_pen_color(QColor(d.Color));
            _select_stored_style(row);
        }
        if (QWidget *width_cell = cellWidget(row, col("LineWidth")))
            if (auto *width_box = width_cell->findChild<QComboBox *>())
                width_box->setCurrentText(qtext(fixed_text(d.LineWidth, 0)));
    }
}

void dataSignalGrid::on_selection_changed() {
    const QList<QTableWidgetItem *> selected = selectedItems();
    // Selection works by whole rows, so the first selected item is enough to tell the row. -1
    // announces that nothing is selected.
    Q_EMIT rowSelectedSignal(selected.isEmpty() ? -1 : selected.first()->row());
}

void dataSignalGrid::on_linewidth_combobox_changed(int row) {
    if (!_valid_row(row))
        return;
    QWidget *cell = cellWidget(row, col("LineWidth"));
    auto *width_box = cell ? cell->findChild<QComboBox *>() : nullptr;
    if (!width_box || width_box->count() == 0)
        return;
    // The entries are plain numbers, so the text itself is the width. A text that does not parse
    // leaves the record as it is.
    const std::optional<long long> width = parse_int(width_box->currentText().toStdString());
    if (!width)
        return;
    table_data_global.tableData[row].LineWidth = static_cast<int>(*width);
    Q_EMIT lineStyleChangedSignal(row);
}

void dataSignalGrid::on_checkbox_state_changed(int state, int row) {
    if (!_valid_row(row))
        return;
    // Only the two definite states are stored; a partly checked state changes nothing and
    // announces nothing.
    if (state == Qt::Checked)
        table_data_global.tableData[row].Show = true;
    else if (state == Qt::Unchecked)
        table_data_global.tableData[row].Show = false;
    else
        return;
    Q_EMIT lineStyleChangedSignal(row);
}

// Both run for every cursor step or live tick: the column is looked up once.
// A cell whose text stays as it was is not repainted (QTableWidgetItem drops
// an equal value).
void dataSignalGrid::update_cursor_value(const QVector<double> &value_list) {
    // The list carries one value per row. A list of another length is dropped whole, since its
    // values could not be matched to rows.
    if (value_list.size() != MAXLINE)
        return;
    const int column = col("Cursor");
    for (int row = 0; row < rowCount(); ++row) {
        const TableDatum &d = table_data_global.tableData[row];
        if (d.DBID < 0)
            continue;
        // The value goes to the cell only. The record's Cursor is not written, so a later
        // update_table shows whatever the record holds.
        if (QTableWidgetItem *cell = item(row, column))
            cell->setText(span_value_text(value_list[row], d.UpperLimit, d.LowerLimit));
    }
}

void dataSignalGrid::update_current_value() {
    const int column = col("Current");
    for (int row = 0; row < rowCount(); ++row) {
        // The values come from the records, so Current has to be stored there before this is
        // called. Empty slots keep their text.
        const TableDatum &d = table_data_global.tableData[row];
        if (d.DBID < 0)
            continue;
        if (QTableWidgetItem *cell = item(row, column))
            cell->setText(span_value_text(d.Current, d.UpperLimit, d.LowerLimit));
    }
}

void dataSignalGrid::on_cell_changed(int row, int column) {
    // Called for every cell text written, value cells included: the test is kept cheap.
    if (column != upper_column_ && column != lower_column_)
        return;
    if (!_valid_row(row))
        return;
    // Both limits are read whichever one was edited, because they are valid only as a pair.
    const QTableWidgetItem *upper_cell = item(row, col("UpperLimit"));
    const QTableWidgetItem *lower_cell = item(row, col("LowerLimit"));
    if (!upper_cell || !lower_cell)
        return;
    const QString upper_text = upper_cell->text();
    const QString lower_text = lower_cell->text();
    // edit_name blanks the limit cells of an emptied slot, and each write lands here. Stopping at
    // an empty text avoids a parse message and keeps the record untouched.
    if (upper_text.isEmpty() || lower_text.isEmpty())
        return;
    const std::optional<double> upper = parse_limit(upper_text);
    if (!upper)
        return;
    const std::optional<double> lower = parse_limit(lower_text);
    if (!lower)
        return;
    // Equal limits are refused as well, as a range of 50 to 50 has no height. A refused pair
    // changes neither the record nor the cells, so the typed text stays visible until the cells
    // are next written.
    if (!(*upper > *lower))
        return;
    TableDatum &d = table_data_global.tableData[row];
    d.UpperLimit = *upper;
    d.LowerLimit = *lower;
    Q_EMIT yHiLOChangedSignal(row);
}

// ------------------------------------------------------------------ column widths

void dataSignalGrid::_init_column_modes() {
    _user_resized_flex = false;
    _is_distributing = false;
    // Fixed columns cannot be dragged by the user; only TagName and Description can. The resize
    // signal is connected after the widths below are set.
    QHeaderView *header = horizontalHeader();
    for (int c = 0; c < columnCount(); ++c)
        header->setSectionResizeMode(c, QHeaderView::Fixed);
    // The fixed columns start at their minimum widths, which leaves the
    // shared columns room for their headers.
    for (const auto &[key, minimum] : FIXED_COLUMNS)
        header->resizeSection(col(key), minimum);
    header->setSectionResizeMode(col("TagName"), QHeaderView::Interactive);
    header->setSectionResizeMode(col("Description"), QHeaderView::Interactive);
    connect(header, &QHeaderView::sectionResized, this, &dataSignalGrid::_on_flex_section_resized);
    // Widths that change while the table is built and first shown are not the user's.
    _is_distributing = true;
}

void dataSignalGrid::_on_flex_section_resized(int logicalIndex, int, int) {
    // The flag is up while the program sets widths itself, so what gets past this test counts as a
    // drag by the user.
    if (_is_distributing)
        return;
    if (logicalIndex == col("TagName") || logicalIndex == col("Description"))
        _user_resized_flex = true;
}

void dataSignalGrid::_apply_minimum_widths() {
    // Only widens: a column already at or above its minimum keeps its width.
    for (const auto &[key, minimum] : FIXED_COLUMNS) {
        const int c = col(key);
        if (columnWidth(c) < minimum)
            setColumnWidth(c, minimum);
    }
}

void dataSignalGrid::_distribute_remaining_space() {
    // The flag keeps the resizes below from being taken for a drag. It has to be lowered at the
    // end on each path; that also ends the start-up phase in which _init_column_modes left it
    // raised.
    _is_distributing = true;
    _apply_minimum_widths();
    int fixed_total = 0;
    for (const auto &entry : FIXED_COLUMNS)
        fixed_total += columnWidth(col(entry.first));
    const int free_width = viewport()->width() - fixed_total;
    const int flex_total = columnWidth(col("TagName")) + columnWidth(col("Description"));
    // Widths dragged by the user are kept only while the two columns together are wider than the
    // free space. Once they fit, the space is split anew. With 100 pixels or less to share, both
    // columns stay as they are.
    if (free_width > kMinFreeWidthToSplit && (!_user_resized_flex || flex_total <= free_width)) {
        // Halves, unless that cuts a header the free width can show whole.
        int tag_width = free_width / 2;
        const int tag_need = horizontalHeader()->sectionSizeHint(col("TagName"));
        const int description_need = horizontalHeader()->sectionSizeHint(col("Description"));
        // The test guarantees that the lower clamp bound does not exceed the upper one, which
        // std::clamp requires. With 400 free and needs of 90 and 250, the half of 200 is clamped
        // to the range 90 to 150, so TagName gets 150 and Description 250.
        if (tag_need + description_need <= free_width)
            tag_width = std::clamp(tag_width, tag_need, free_width - description_need);
        setColumnWidth(col("TagName"), tag_width);
        // Taking the remainder instead of a second half gives the odd pixel to Description, so the
        // two fill the free width exactly.
        setColumnWidth(col("Description"), free_width - tag_width);
        _user_resized_flex = false;
    }
    _is_distributing = false;
}

QSize dataSignalGrid::sizeHint() const {
    // Tall enough for the header, kHintRows rows of default height and the frame at top and
    // bottom; the width is left to the base class.
    const int height =
        horizontalHeader()->sizeHint().height() + kHintRows * verticalHeader()->defaultSectionSize() + 2 * frameWidth();
    return QSize(QTableWidget::sizeHint().width(), height);
}

void dataSignalGrid::showEvent(QShowEvent *event) {
    QTableWidget::showEvent(event);
    // Deferred to the event loop so that the viewport width is read after the current event has
    // been dealt with. Passing `this` as context drops the call if the table is destroyed first.
    QTimer::singleShot(0, this, &dataSignalGrid::_distribute_remaining_space);
}

void dataSignalGrid::resizeEvent(QResizeEvent *event) {
    QTableWidget::resizeEvent(event);
    QTimer::singleShot(0, this, &dataSignalGrid::_distribute_remaining_space);
}

// ------------------------------------------------------------------ construction helpers

void dataSignalGrid::load_headers() {
    // A language without a header list falls back to English, which the constructor enters. The
    // labels are matched to existing columns, so the column count must be set before this runs.
    auto it = column_headers.find(language);
    if (it == column_headers.end())
        it = column_headers.find(QStringLiteral("en"));
    setHorizontalHeaderLabels(it->second);
    horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
    horizontalHeader()->setStyleSheet(QStringLiteral("QHeaderView::section { font-weight: bold; }"));
}

void dataSignalGrid::center_all_items() {
    for (int row = 0; row < rowCount(); ++row)
        for (int c = 0; c < columnCount(); ++c)
            if (QTableWidgetItem *cell = item(row, c))
                cell->setTextAlignment(Qt::AlignCenter);
}

void dataSignalGrid::set_column_readonly(int column) {
    // Removing the editable flag stops a double click from opening an editor, which leaves that
    // gesture free for on_cell_double_click.
    for (int row = 0; row < rowCount(); ++row)
        if (QTableWidgetItem *cell = item(row, column))
            cell->setFlags(cell->flags() & ~Qt::ItemIsEditable);
}

// ------------------------------------------------------------------ context menu

void dataSignalGrid::on_cell_double_click(int row, int column) {
    // These are the columns the constructor made read-only. A double click on a limit cell falls
    // through the loop and opens the cell editor instead.
    for (const char *key : {"DBID", "TagName", "Description", "Cursor", "Current"}) {
        if (column == col(key)) {
            show_context_menu(row, column);
            return;
        }
    }
}

void dataSignalGrid::contextMenuEvent(QContextMenuEvent *event) {
    // Cells that hold a widget have no item, so nothing opens for them here. The row is selected
    // first so that the user sees which one the menu acts on.
    QTableWidgetItem *cell = itemAt(event->pos());
    if (!cell)
        return;
    const int row = cell->row();
    const int column = cell->column();
    selectRow(row);
    show_context_menu(row, column);
}

void dataSignalGrid::show_context_menu(int row, int column) {
    if (!_valid_row(row) || column < 0 || column >= columnCount())
        return;
    QMenu menu(this);
    auto *add_edit = new QAction(QStringLiteral("Add/Edit table"), &menu);
    QMenu *autoscale = new QMenu(QStringLiteral("AutoScale"), &menu);

    // The nearest rows with a tag above and below, empty slots skipped. Their display ranges are
    // offered for copying, and the separator appears only if at least one exists.
    const int prev_row = get_prev_valid_row(row);
    const int next_row = get_next_valid_row(row);
    auto add_range_entry = [&](int source_row) {
        const TableDatum &s = table_data_global.tableData[source_row];
        const QString text = QStringLiteral("Set Y range from ") + qtext(fixed_text(s.LowerLimit, kMenuLimitDecimals)) +
                             QStringLiteral(" to ") + qtext(fixed_text(s.UpperLimit, kMenuLimitDecimals));
        QAction *entry = autoscale->addAction(text);
        // The inner lambda captures the row numbers by value because it runs later, from the menu.
        // It copies the source row's stored range, not the three-decimal figures in the entry's
        // text.
        connect(entry, &QAction::triggered, this, [this, row, source_row] { set_limits_from_row(row, source_row); });
    };
    if (prev_row >= 0)
        add_range_entry(prev_row);
    if (next_row >= 0)
        add_range_entry(next_row);
    if (prev_row >= 0 || next_row >= 0)
        autoscale->addSeparator();
    for (const ScaleWindow &w : kScales) {
        QAction *entry = autoscale->addAction(QString::fromLatin1(w.text));
        connect(entry, &QAction::triggered, this,
                [this, row, w] { auto_scale_limits_range(row, w.denominator, w.numerator_start, w.numerator_end); });
        if (w.separator_after)
            autoscale->addSeparator();
    }

    auto *delete_entry = new QAction(QStringLiteral("Delete row"), &menu);
    auto *copy_entry = new QAction(QStringLiteral("Copy cell to clipboard"), &menu);
    auto *up_entry = new QAction(QStringLiteral("Move Up"), &menu);
    auto *down_entry = new QAction(QStringLiteral("Move Down"), &menu);
    connect(add_edit, &QAction::triggered, this, [this, row] { edit_name(row); });
    connect(delete_entry, &QAction::triggered, this, [this, row] { delete_row(row); });
    connect(copy_entry, &QAction::triggered, this, [this, row, column] { copy_item(row, column); });
    connect(up_entry, &QAction::triggered, this, [this, row] { move_row_up(row); });
    connect(down_entry, &QAction::triggered, this, [this, row] { move_row_down(row); });

    menu.addAction(add_edit);
    menu.addMenu(autoscale);
    menu.addSeparator();
    menu.addAction(up_entry);
    menu.addAction(down_entry);
    menu.addSeparator();
    menu.addAction(delete_entry);
    menu.addSeparator();
    menu.addAction(copy_entry);

    const QRect cell_rect = visualRect(model()->index(row, column));
    // The menu opens at the cell's lower right corner for a right click and a double click alike,
    // and the actions belong to the menu, so they go with it on return.
    exec_menu(&menu, viewport()->mapToGlobal(cell_rect.bottomRight()));
}

int dataSignalGrid::get_prev_valid_row(int current_row) const {
    // The minimum keeps the index inside the table even if current_row lies past the end. -1 means
    // that no tagged row exists above.
    for (int i = std::min(current_row, rowCount()) - 1; i >= 0; --i)
        if (table_data_global.tableData[i].DBID >= 0)
            return i;
    return -1;
}

int dataSignalGrid::get_next_valid_row(int current_row) const {
    for (int i = std::max(current_row + 1, 0); i < rowCount(); ++i)
        if (table_data_global.tableData[i].DBID >= 0)
            return i;
    return -1;
}

// ------------------------------------------------------------------ row operations

void dataSignalGrid::_apply_limits(int row, double upper, double lower) {
    TableDatum &d = table_data_global.tableData[row];
    d.UpperLimit = upper;
    d.LowerLimit = lower;
    // Each write runs on_cell_changed, which stores the values read back from
    // the two texts when they form a valid range.
    _set_cell_text(row, "UpperLimit", qtext(fixed_text(upper, kLimitDecimals)));
    // The upper text is written first, so in between the handler sees the new upper with the old
    // lower. Going from 0..100 to -20..-10, the first write gives -10 over 0 and is refused; the
    // second gives -10 over -20 and is stored.
    _set_cell_text(row, "LowerLimit", qtext(fixed_text(lower, kLimitDecimals)));
    // When the two four-decimal texts collide the handler refuses the pair and
    // would leave the new upper beside the old lower: keep the computed pair.
    const std::optional<double> shown_upper = parse_double(item(row, col("UpperLimit"))->text());
    const std::optional<double> shown_lower = parse_double(item(row, col("LowerLimit"))->text());
    // The values as shown win, so the record agrees with the cells: 0.333333 is stored as 0.3333.
    // Limits of 0.00002 and 0.00001 both read "0.0000", so there the computed pair is kept.
    if (shown_upper && shown_lower && std::isfinite(*shown_upper) && std::isfinite(*shown_lower) &&
        *shown_upper > *shown_lower) {
        d.UpperLimit = *shown_upper;
        d.LowerLimit = *shown_lower;
    } else {
        d.UpperLimit = upper;
        d.LowerLimit = lower;
    }
    // The handler may already have announced an intermediate pair; this last signal goes out once
    // the final pair is stored.
    Q_EMIT yHiLOChangedSignal(row);
}

void dataSignalGrid::set_limits_from_row(int target_row, int source_row) {
    if (!_valid_row(target_row) || !_valid_row(source_row))
        return;
    const TableDatum &source = table_data_global.tableData[source_row];
    _apply_limits(target_row, source.UpperLimit, source.LowerLimit);
}

void dataSignalGrid::auto_scale_limits_range(int row, int denominator, int numerator_start, int numerator_end) {
    if (!_valid_row(row))
        return;
    const std::vector<float> data = graph_data_global.get_data(table_data_global.tableData[row].DBID);
    // With fewer than five samples the range would say little about the signal, so the limits stay
    // as they are.
    if (data.size() < kMinAutoScaleSamples)
        return;
    bool any = false;
    double min_val = 0.0;
    double max_val = 0.0;
    for (float v : data) {
        // NaN and infinite samples are skipped. `any` marks the first finite one, which sets both
        // extremes, so the zero starting values do not enter the result.
        if (!std::isfinite(v))
            continue;
        if (!any || v < min_val)
            min_val = v;
        if (!any || v > max_val)
            max_val = v;
        any = true;
    }
    if (!any)
        return;
    double span = max_val - min_val;
    // A constant signal has no span to scale by. A flat 5 is treated as the range 4 to 6, which
    // keeps it in the middle of its band.
    if (span == 0.0) {
        min_val -= 1.0;
        span = 2.0;
    }
    // Whole data spans are added below and above the data. For samples from 10 to 20 and 2/4
    // Window: lower = 10 - 2 * 10 = -10, upper = 10 + 2 * 10 = 30, margin = 40 * 0.05 = 2, so the
    // limits become -12 and 32 and the data fills the second quarter from the top.
    double lower = min_val - (denominator - numerator_end) * span;
    double upper = min_val + numerator_start * span;
    const double margin = (upper - lower) * kAutoScaleMargin;
    lower -= margin;
    upper += margin;
    _apply_limits(row, upper, lower);
}

void dataSignalGrid::move_row_up(int row) {
    if (row <= 0 || row >= rowCount())
        return;
    // The selection follows the moved record, so repeated moves carry the same signal along. The
    // top row has nowhere to go and is left alone.
    swap_rows(row, row - 1);
    selectRow(row - 1);
}

void dataSignalGrid::move_row_down(int row) {
    if (row < 0 || row >= rowCount() - 1)
        return;
    swap_rows(row, row + 1);
    selectRow(row + 1);
}

void dataSignalGrid::swap_rows(int row1, int row2) {
    if (!_valid_row(row1) || !_valid_row(row2))
        return;
    // The whole record changes place, with its colour, pen, limits and values. The widgets stay
    // put and update_table refills them, so their captured row numbers remain valid.
    std::swap(table_data_global.tableData[row1], table_data_global.tableData[row2]);
    update_table();
    Q_EMIT tagChangedSignal();
}

void dataSignalGrid::copy_item(int row, int column) {
    if (const QTableWidgetItem *cell = item(row, column))
        QApplication::clipboard()->setText(cell->text());
}

void dataSignalGrid::edit_name(int row) {
    if (!_valid_row(row))
        return;
    // One name per row, blank for an empty slot, so that a position in the list is a slot number.
    // The dialog's answer is read back by position in the same way.
    QStringList names;
    for (int r = 0; r < rowCount(); ++r) {
        const QTableWidgetItem *cell = item(r, col("TagName"));
        names << (cell ? cell->text().trimmed() : QString());
    }
    std::unique_ptr<SelectionDialog> dialog;
    try {
        dialog = std::make_unique<SelectionDialog>();
    } catch (const std::exception &e) {
        // A dialog that cannot be built is logged and the table stays unchanged.
        module_logger("signalGrid")->error("cannot open the signal selection: {}", e.what());
        return;
    }
    dialog->populate_selected_signals(names);
    dialog->selected_table->selectRow(row);
    if (exec_dialog(dialog.get()) != QDialog::Accepted)
        return;

    const auto &chosen = dialog->selected_signals;
    // Slots beyond the end of the answer are left alone, and answers beyond the last row are
    // ignored.
    const int n = std::min(static_cast<int>(chosen.size()), rowCount());
    for (int i = 0; i < n; ++i) {
        TableDatum &d = table_data_global.tableData[i];
        if (const std::optional<SelectedSignal> &entry = chosen[static_cast<std::size_t>(i)]) {
            _set_cell_text(i, "DBID", qtext(fixed_text(entry->tag_id, 0)));
            _set_cell_text(i, "TagName", entry->tag_name);
            _set_cell_text(i, "Description", entry->desc);
            // The slot keeps its display range; writing it back also fills
            // cells that an earlier clearing left empty.
            _set_cell_text(i, "UpperLimit", qnumber_text(d.UpperLimit));
            _set_cell_text(i, "LowerLimit", qnumber_text(d.LowerLimit));
            d.DBID = entry->tag_id;
            d.TagName = entry->tag_name;
            d.Description = entry->desc;
        } else {
            // Signals are not blocked here, so the limit writes do run on_cell_changed, which
            // stops at the empty text. The cells stay blank although the record gets the default
            // range, whereas delete_row renders that range.
            for (const char *key : {"DBID", "TagName", "Description", "Cursor", "Current", "UpperLimit", "LowerLimit"})
                _set_cell_text(i, key, QString());
            clear_slot_record(d);
        }
    }
    Q_EMIT tagChangedSignal();
    // Without any tag the feed draws nothing new, so the old curves must go.
    if (!_any_tag())
        Q_EMIT clearPlotSignal();
}

void dataSignalGrid::delete_row(int row) {
    if (!_valid_row(row))
        return;
    TableDatum &d = table_data_global.tableData[row];
    // The slot is emptied in place and the rows below do not move up. Colour and pen stay for the
    // next tag; the show flag is set again so that a new tag is visible at once.
    clear_slot_record(d);
    d.Show = true;
    const bool any_tag = _any_tag();
    update_table();
    Q_EMIT tagChangedSignal();
    if (!any_tag)
        Q_EMIT clearPlotSignal();
}

void dataSignalGrid::open_color_dialog(int row) {
    if (!_valid_row(row))
        return;
    QColorDialog dialog(QColor(Qt::white));
    if (exec_dialog(&dialog) != QDialog::Accepted)
        return;
    const QColor chosen = dialog.selectedColor();
    if (!chosen.isValid())
        return;
    // The name has the form #rrggbb, which serves both the button's style sheet and the QColor
    // built for the pen. Cancelling the dialog or an invalid colour leaves before anything is
    // changed.
    const QString color_name = chosen.name();
    if (auto *button = qobject_cast<QPushButton *>(cellWidget(row, col("Color"))))
        button->setStyleSheet(QStringLiteral("background-color: ") + color_name + QStringLiteral(";"));
    table_data_global.tableData[row].Color = color_name;
    if (LineStyleComboBox *box = _line_style_box(row)) {
        // Rebuilding the pictures keeps the box's index; the stored style is then selected again
        // so that the box agrees with the record.
        box->set_pen_color(QColor(color_name));
        _select_stored_style(row);
    }
    Q_EMIT lineStyleChangedSignal(row);
}

void dataSignalGrid::on_line_style_change(int row) {
    if (!_valid_row(row))
        return;
    LineStyleComboBox *box = _line_style_box(row);
    if (!box || box->count() == 0)
        return;
    const int index = box->currentIndex();
    // -1 is "no entry": a stored style the chooser does not offer stays as it is.
    if (index < 0 || index >= static_cast<int>(LINE_STYLES.size()))
        return;
    // The index is used directly because populate_items adds the entries in the order of
    // LINE_STYLES.
    table_data_global.tableData[row].LineStyle = LINE_STYLES[static_cast<std::size_t>(index)];
    Q_EMIT lineStyleChangedSignal(row);
}

// ------------------------------------------------------------------ stand-alone run

int signalGrid_main(int argc, char **argv) {
    // The application object must exist before the first widget and outlive it. Declared first, it
    // is destroyed last.
    QApplication app(argc, argv);
    dataSignalGrid grid;
    grid.show();
    return exec_app(app);
}
