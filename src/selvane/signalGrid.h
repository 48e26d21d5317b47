// The signal table of the viewer: one row per signal slot of table_data_global,
// with read-only tag and value columns, editable display limits and per-row
// show, colour, line-style and line-width controls. The records are the truth;
// the table renders them and announces every change by its signals.
#pragma once

#include <QColor>
#include <QComboBox>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QTableWidget>
#include <QVector>

#include <array>
#include <map>
#include <utility>
#include <vector>

class QContextMenuEvent;
class QPaintEvent;
class QResizeEvent;
class QShowEvent;

// A combo box whose entries are pictures of the five pen styles, drawn in the
// row's curve colour.
class LineStyleComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit LineStyleComboBox(QWidget *parent = nullptr, const QColor &pen_color = QColor(QStringLiteral("black")));

    void populate_items();
    QPixmap create_line_style_pixmap(Qt::PenStyle line_style) const;
    // Redraws the pictures in `color`; the current entry stays and no index
    // change is announced.
    void set_pen_color(const QColor &color);

    QColor pen_color;

protected:
    void paintEvent(QPaintEvent *event) override;
};

class dataSignalGrid : public QTableWidget {
    Q_OBJECT
public:
    explicit dataSignalGrid(QWidget *parent = nullptr, const QString &language = QStringLiteral("en"));

Q_SIGNALS:
    void yHiLOChangedSignal(int row);
    void tagChangedSignal();
    void rowSelectedSignal(int row);
    void lineStyleChangedSignal(int row);
    void clearPlotSignal();

public:
    void update_table();

public Q_SLOTS:
    void on_selection_changed();
    void on_linewidth_combobox_changed(int row);
    void on_checkbox_state_changed(int state, int row);
    // Exactly MAXLINE values, one per row; anything else is ignored.
    void update_cursor_value(const QVector<double> &value_list);
    void update_current_value();
    void on_cell_changed(int row, int column);

public:
    // (column key, minimum width in pixels) of the columns that do not share the free width.
    static const std::array<std::pair<const char *, int>, 9> FIXED_COLUMNS;

    void _init_column_modes();
    void _on_flex_section_resized(int logicalIndex, int oldSize, int newSize);
    void _apply_minimum_widths();
    void _distribute_remaining_space();

    // As wide as the view asks, as high as the header and kHintRows rows: the
    // graph above it takes the rest of the viewer's height.
    QSize sizeHint() const override;
    static constexpr int kHintRows = 8;

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

public:
    void load_headers();
    void center_all_items();
    void set_column_readonly(int column);

public Q_SLOTS:
    void on_cell_double_click(int row, int column);

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;

public:
    void show_context_menu(int row, int column);
    int get_prev_valid_row(int current_row) const;
    int get_next_valid_row(int current_row) const;

public Q_SLOTS:
    void set_limits_from_row(int target_row, int source_row);
    void auto_scale_limits_range(int row, int denominator, int numerator_start, int numerator_end);
    void move_row_up(int row);
    void move_row_down(int row);

public:
    void swap_rows(int row1, int row2);

public Q_SLOTS:
    void copy_item(int row, int column);
    void edit_name(int row);
    void delete_row(int row);
    void open_color_dialog(int row);
    void on_line_style_change(int row);

public:
    std::map<QString, int> column_mapping;
    std::map<QString, QStringList> column_headers;
    QString language;
    bool _user_resized_flex = false;
    bool _is_distributing = false;

    int col(const char *key) const { return column_mapping.at(QString::fromLatin1(key)); }

private:
    bool _valid_row(int row) const { return row >= 0 && row < rowCount(); }
    void _set_cell_text(int row, const char *key, const QString &text);
    LineStyleComboBox *_line_style_box(int row) const;
    // Makes the chooser show the record's stored style, or no entry for a
    // style it does not offer.
    void _select_stored_style(int row);
    // Writes an action's limits into the record and the two cells.
    void _apply_limits(int row, double upper, double lower);
    bool _any_tag() const;

    int upper_column_ = -1;
    int lower_column_ = -1;
};

// The value text of the Cursor and Current columns: "-" for NaN, otherwise
// 2 to 6 decimals, more for a narrower display span |upper - lower|.
QString span_value_text(double value, double upper, double lower);
int span_decimals(double upper, double lower);
