// The small frameless window over the trend graph that lists, for every shown
// signal slot, a colour square, the slot's name and its value at the cursor or
// its latest live value.
#pragma once

#include <QLabel>
#include <QPoint>
#include <QString>
#include <QVector>
#include <QWidget>

#include <optional>
#include <vector>

class FloatingDataWindow : public QWidget {
    Q_OBJECT
public:
    explicit FloatingDataWindow(const QString &title = QStringLiteral("Data"),
                                const QString &mode = QStringLiteral("cursor"), QWidget *parent = nullptr);

    void set_theme();
    void change_font_size(int delta);
    void switch_mode(const QString &mode);

    // The rich text of one value line; the name is escaped, so markup
    // characters in tag names and descriptions show as typed.
    static QString value_line(const QString &color, const QString &name, double value, bool highlighted);
    // The text a line shows, as a screen reader reads it.
    static QString plain_line(const QString &name, double value);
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
