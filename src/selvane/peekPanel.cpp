#include "peekPanel.h"

#include "modal_runner.h"
#include "sharedState.h"

#include <QAction>
#include <QColor>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

FloatingDataWindow::FloatingDataWindow(const QString &title, const QString &mode, QWidget *parent)
    : QWidget(parent), _mode(mode) {
    setWindowFlags(Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(4);

    title_label = new QLabel(title, this);
    title_label->setObjectName(QStringLiteral("TitleLabel"));
    title_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(title_label);

    value_labels.reserve(MAXLINE);
    for (int i = 0; i < MAXLINE; ++i) {
        auto *label = new ValueLineLabel(this);
        label->hide();
        layout->addWidget(label);
        value_labels.push_back(label);
    }
    set_theme();
}

QString FloatingDataWindow::style_sheet_text(int font_size) {
    return QStringLiteral("\n"
                          "            QWidget {\n"
                          "                border-radius: 6px;\n"
                          "            }\n"
                          "            QLabel {\n"
                          "                background-color: transparent;\n"
                          "                font-family: \"Segoe UI\", Arial;\n"
                          "                font-size: ") +
           QString::fromStdString(fixed_text(font_size, 0)) +
           QStringLiteral("px;\n"
                          "                padding: 0px;\n"
                          "                border: none;\n"
                          "            }\n"
                          "            QLabel#TitleLabel {\n"
                          "                font-weight: bold;\n"
                          "                padding-bottom: 4px;\n"
                          "            }\n"
                          "        ");
}

void FloatingDataWindow::set_theme() {
    setStyleSheet(style_sheet_text(_font_size));
}

QString FloatingDataWindow::value_text(double value) {
    return std::isnan(value) ? QStringLiteral("-") : QString::fromStdString(fixed_text(value, 2));
}

QString FloatingDataWindow::value_line(const QString &color, const QString &name, double value, bool highlighted) {
    QString line = QStringLiteral("<span style=\"color:") + QColor(color).name() +
                   QStringLiteral(";\">\u25A0</span> <span>") + name.toHtmlEscaped() +
                   QStringLiteral(": </span><span style=\"font-weight:bold;\">") + value_text(value) +
                   QStringLiteral("</span>");
    if (highlighted)
        line =
            QStringLiteral("<span style=\"background-color:#ffd43b; color:#111;\">") + line + QStringLiteral("</span>");
    return line;
}

void FloatingDataWindow::update_values(const std::optional<QVector<double>> &cursor_values) {
    _last_cursor_values = cursor_values;
    bool any_visible = false;
    for (int i = 0; i < MAXLINE; ++i) {
        const TableDatum &rec = table_data_global.tableData[static_cast<std::size_t>(i)];
        auto *label = static_cast<ValueLineLabel *>(value_labels[static_cast<std::size_t>(i)]);
        if (!rec.Show || rec.DBID < 0) {
            label->hide();
            continue;
        }
        label->show();
        any_visible = true;
        double value = kNaN;
        if (_mode == QLatin1String("realtime"))
            value = rec.Current;
        else if (_mode == QLatin1String("cursor") && cursor_values && cursor_values->size() > i)
            value = cursor_values->at(i);
        const QString &name = rec.Description.isEmpty() ? rec.TagName : rec.Description;
        label->set_line(rec.Color, name, value, i == highlight_row);
    }
    // It appears with the first values: a render without any (a colour or
    // highlight change before the cursor has values) would show only "-".
    if (!any_visible)
        hide();
    else if (cursor_values)
        show();
    adjustSize();
}

// ---------------------------------------------------------------- one value line

ValueLineLabel::ValueLineLabel(QWidget *parent) : QLabel(parent) {
    // The picture is painted from the parts; the text is kept as plain text
    // so that a change does not build a rich-text document on every step.
    setTextFormat(Qt::PlainText);
}

void ValueLineLabel::set_line(const QString &color, const QString &name, double value, bool highlighted) {
    const QString line = FloatingDataWindow::value_line(color, name, value, highlighted);
    if (line == text())
        return;
    const QColor colour(color);
    const QString value_text = FloatingDataWindow::value_text(value);
    // Where only the value changed, only the value's place is painted again:
    // the square and the name stay as they are on the screen.
    const bool value_only = prepared_ && colour == colour_ && name == name_ && highlighted == highlighted_;
    if (colour != colour_ || name != name_)
        prepared_ = false;
    else if (value_text != value_)
        value_width_ = -1; // only the value is laid out again
    colour_ = colour;
    name_ = name;
    value_ = value_text;
    highlighted_ = highlighted;
    fit();
    if (!value_only) {
        setText(line); // repaints the whole line
        return;
    }
    // The label's own repaint would cover the whole line: it is held back
    // while the text changes. The value's place runs to the line's end, and
    // the line's size is the text's, so it covers the old value too.
    setAttribute(Qt::WA_UpdatesDisabled, true);
    setText(line);
    setAttribute(Qt::WA_UpdatesDisabled, false);
    update(value_area());
}

QRect ValueLineLabel::value_area() const {
    prepare();
    const QRectF area = contentsRect();
    // A glyph may reach a pixel beyond its advance: the place starts a pixel
    // early, in the blank after the name's colon, and runs to the line's end.
    const double left = area.left() + square_width_ + prefix_width_ - 1;
    return QRectF(QPointF(left, area.top()), QPointF(area.right() + 1, area.bottom() + 1)).toAlignedRect();
}

void ValueLineLabel::fit() {
    // A fixed size equal to the line's size: a new text of the same size then
    // leaves the window's layout as it is, and only a new size lays it out.
    const QSize size = sizeHint();
    if (minimumSize() != size || maximumSize() != size)
        setFixedSize(size);
}

void ValueLineLabel::changeEvent(QEvent *event) {
    const QEvent::Type type = event->type();
    const bool resized =
        type == QEvent::FontChange || type == QEvent::StyleChange || type == QEvent::ContentsRectChange;
    if (type == QEvent::FontChange || type == QEvent::StyleChange)
        prepared_ = false;
    QLabel::changeEvent(event);
    if (resized)
        fit();
}

void ValueLineLabel::prepare() const {
    if (!prepared_) {
        const QFontMetricsF plain(font());
        square_.setText(QStringLiteral("\u25A0"));
        prefix_.setText(QStringLiteral(" ") + name_ + QStringLiteral(": "));
        for (QStaticText *part : {&square_, &prefix_}) {
            part->setTextFormat(Qt::PlainText);
            part->prepare(QTransform(), font());
        }
        square_width_ = plain.horizontalAdvance(square_.text());
        prefix_width_ = plain.horizontalAdvance(prefix_.text());
        line_height_ = plain.height();
        // Kept, not built per value: a new font object looks its glyphs up again.
        bold_ = font();
        bold_.setBold(true);
        value_width_ = -1;
        prepared_ = true;
    }
    if (value_width_ < 0) {
        value_text_.setText(value_);
        value_text_.setTextFormat(Qt::PlainText);
        value_text_.prepare(QTransform(), bold_);
        // The laid-out text's width is its advance: laying it out once serves both.
        value_width_ = value_text_.size().width();
    }
}

QSize ValueLineLabel::sizeHint() const {
    prepare();
    const QMargins m = contentsMargins();
    return QSize(static_cast<int>(std::ceil(square_width_ + prefix_width_ + value_width_)) + m.left() + m.right(),
                 static_cast<int>(std::ceil(line_height_)) + m.top() + m.bottom());
}

QSize ValueLineLabel::minimumSizeHint() const {
    return sizeHint();
}

void ValueLineLabel::paintEvent(QPaintEvent *event) {
    prepare();
    QPainter painter(this);
    const QRectF area = contentsRect();
    const double top = area.top() + std::max(0.0, (area.height() - line_height_) / 2);
    QPointF at(area.left(), top);
    if (highlighted_)
        painter.fillRect(QRectF(at, QSizeF(square_width_ + prefix_width_ + value_width_, line_height_)),
                         QColor(QStringLiteral("#ffd43b")));
    const QColor text_colour = highlighted_ ? QColor(QStringLiteral("#111")) : palette().color(foregroundRole());
    // A repaint of the value alone leaves out the square and the name.
    if (event->rect().left() < value_area().left()) {
        painter.setPen(colour_);
        painter.setFont(font());
        painter.drawStaticText(at, square_);
        painter.setPen(text_colour);
        painter.drawStaticText(QPointF(at.x() + square_width_, at.y()), prefix_);
    }
    at.rx() += square_width_ + prefix_width_;
    painter.setPen(text_colour);
    painter.setFont(bold_);
    painter.drawStaticText(at, value_text_);
}

void FloatingDataWindow::set_highlight_row(int row) {
    if (row == highlight_row)
        return;
    highlight_row = row;
    update_values(_last_cursor_values);
}

void FloatingDataWindow::contextMenuEvent(QContextMenuEvent *event) {
    QMenu menu(this);
    QAction *increase = menu.addAction(QStringLiteral("Increase Font (+)"));
    QAction *decrease = menu.addAction(QStringLiteral("Decrease Font (-)"));
    menu.addSeparator();
    QAction *cursor = menu.addAction(QStringLiteral("Show Cursor Value"));
    QAction *current = menu.addAction(QStringLiteral("Show Current Value"));
    cursor->setCheckable(true);
    current->setCheckable(true);
    if (_mode == QLatin1String("cursor"))
        cursor->setChecked(true);
    else
        current->setChecked(true);

    QAction *chosen = exec_menu(&menu, event->globalPos());
    if (chosen == increase)
        change_font_size(2);
    else if (chosen == decrease)
        change_font_size(-2);
    else if (chosen == cursor)
        switch_mode(QStringLiteral("cursor"));
    else if (chosen == current)
        switch_mode(QStringLiteral("realtime"));
    event->accept();
}

void FloatingDataWindow::change_font_size(int delta) {
    const int size = _font_size + delta;
    if (size < 8 || size > 40)
        return;
    _font_size = size;
    set_theme();
    adjustSize();
}

void FloatingDataWindow::switch_mode(const QString &mode) {
    if (_mode == mode)
        return;
    _mode = mode;
    title_label->setText(mode == QLatin1String("cursor") ? QStringLiteral("Cursor Value")
                                                         : QStringLiteral("Current Value"));
    // The lines follow the new title at once, not at the next cursor move.
    update_values(_last_cursor_values);
    Q_EMIT modeChanged(mode);
}

void FloatingDataWindow::wheelEvent(QWheelEvent *event) {
    // Floor division: a partial step back counts as a whole step, a partial step forward as none.
    const int steps = static_cast<int>(std::floor(event->angleDelta().y() / 120.0));
    change_font_size(steps);
    event->accept();
}

void FloatingDataWindow::mousePressEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) {
        _dragging = true;
        _drag_start_pos = event->pos();
    }
    event->accept();
}

void FloatingDataWindow::mouseMoveEvent(QMouseEvent *event) {
    if (_dragging) {
        QPoint to = mapToParent(event->pos() - _drag_start_pos);
        if (const QWidget *p = parentWidget()) {
            to.setX(std::max(0, std::min(to.x(), p->width() - width())));
            to.setY(std::max(0, std::min(to.y(), p->height() - height())));
        }
        move(to);
    }
    event->accept();
}

void FloatingDataWindow::mouseReleaseEvent(QMouseEvent *event) {
    _dragging = false;
    event->accept();
}
