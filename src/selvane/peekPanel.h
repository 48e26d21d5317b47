// The small frameless window over the trend graph that lists, for every shown
// signal slot, a colour square, the slot's name and its value at the cursor or
// its latest live value.
#pragma once

#include <QGlyphRun>
#include <QLabel>
#include <QPoint>
#include <QRawFont>
#include <QStaticText>
#include <QString>
#include <QVector>
#include <QWidget>

#include <optional>
#include <vector>

// The glyphs of `text` in `font`, each placed at the sum of the advances
// (kerning included) before it, and their whole advance in `width`; empty when
// the font lacks a glyph for one of the characters. Number and time texts take
// this instead of a text layout, whose shaping costs far more and places
// their glyphs the same.
QGlyphRun plain_glyph_run(const QRawFont &font, const QString &text, double &width);

// One value line. It holds the line's rich text like any label, but measures
// and draws it from its parts (the colour square, the name, the value), which
// gives the same picture without laying the text out as a document: that
// layout cost more than all the rest of a cursor drag step. The square and the
// name are laid out once, the value each time it changes.
class ValueLineLabel : public QLabel {
public:
    explicit ValueLineLabel(QWidget *parent = nullptr);

    // Sets the line; its text becomes FloatingDataWindow::value_line of the parts.
    void set_line(const QString &color, const QString &name, double value, bool highlighted);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void prepare() const;
    // The line's size from its parts, held as the label's fixed size.
    void fit();
    // The label's contents are the value's place: a new value repaints only
    // that (as the label repaints its contents on a new text), and the square
    // and the name are drawn in the left margin, which holds them.
    void place_value();
    // The whole line: the contents with the head's margin.
    QRect line_area() const;

    QColor colour_;
    QString color_name_; // the colour as given, and the line's text before its value
    QString head_;
    QString name_;
    QString value_;
    bool highlighted_ = false;
    int head_margin_ = 0; // the part of the left margin that holds the square and the name
    // Laid-out parts for the label's present font; rebuilt when it changes.
    mutable bool prepared_ = false;
    mutable QFont bold_; // the value's font
    mutable QRawFont bold_raw_;
    mutable QGlyphRun value_glyphs_; // the value's glyphs; empty: value_text_ holds it laid out
    mutable QStaticText square_, prefix_, value_text_;
    mutable double square_width_ = 0, prefix_width_ = 0, value_width_ = 0, line_height_ = 0;
};

class FloatingDataWindow : public QWidget {
    Q_OBJECT
public:
    explicit FloatingDataWindow(const QString &title = QStringLiteral("Data"),
                                const QString &mode = QStringLiteral("cursor"), QWidget *parent = nullptr);

    void set_theme();
    void change_font_size(int delta);
    void switch_mode(const QString &mode);

    // The rich text of one value line; the name is escaped, so tag names and
    // descriptions show as typed.
    static QString value_line(const QString &color, const QString &name, double value, bool highlighted);
    // "-" for NaN, else two decimals.
    static QString value_text(double value);
    // The window's style sheet for a label font of `font_size` pixels.
    static QString style_sheet_text(int font_size);

    int font_size() const { return _font_size; }
    const QString &mode() const { return _mode; }
    const std::optional<QVector<double>> &last_cursor_values() const { return _last_cursor_values; }

Q_SIGNALS:
    void modeChanged(const QString &mode);

public Q_SLOTS:
    // Renders the lines. The window hides when no line is shown, and shows
    // only when values come with the call: without them it stays as it is.
    void update_values(const std::optional<QVector<double>> &cursor_values = std::nullopt);
    void set_highlight_row(int row);

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

public:
    int highlight_row = -1; // slot whose line is highlighted; -1 = none
    QLabel *title_label = nullptr;
    std::vector<QLabel *> value_labels; // label i shows slot i

private:
    int _font_size = 12; // pixels, kept within 8..40
    QString _mode;       // "cursor", "realtime"; any other text shows "-"
    std::optional<QVector<double>> _last_cursor_values;
    bool _dragging = false;
    QPoint _drag_start_pos;
};
