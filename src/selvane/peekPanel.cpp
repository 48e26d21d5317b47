#include "peekPanel.h"

#include "modal_runner.h"
#include "sharedState.h"

#include <QAction>
#include <QColor>
#include <QContextMenuEvent>
#include <QGlyphRun>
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

namespace {

// A value line's rich text is head + value text + tail.
QString value_line_head(const QString &color, const QString &name, bool highlighted) {
    QString head = QStringLiteral("<span style=\"color:") + QColor(color).name() +
                   QStringLiteral(";\">\u25A0</span> <span>") + name.toHtmlEscaped() +
                   QStringLiteral(": </span><span style=\"font-weight:bold;\">");
    if (highlighted)
        head.prepend(QStringLiteral("<span style=\"background-color:#ffd43b; color:#111;\">"));
    return head;
}

QString value_line_tail(bool highlighted) {
    return highlighted ? QStringLiteral("</span></span>") : QStringLiteral("</span>");
}

} // namespace

QString FloatingDataWindow::value_line(const QString &color, const QString &name, double value, bool highlighted) {
    return value_line_head(color, name, highlighted) + value_text(value) + value_line_tail(highlighted);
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

QGlyphRun plain_glyph_run(const QRawFont &font, const QString &text, double &width) {
    width = 0;
    if (!font.isValid() || text.isEmpty())
        return {};
    const QVector<quint32> glyphs = font.glyphIndexesForString(text);
    if (glyphs.size() != text.size() || glyphs.contains(0u))
        return {};
    const QVector<QPointF> advances = font.advancesForGlyphIndexes(glyphs, QRawFont::KernedAdvances);
    QVector<QPointF> positions;
    positions.reserve(glyphs.size());
    for (const QPointF &advance : advances) {
        positions.append(QPointF(width, 0));
        width += advance.x();
    }
    QGlyphRun run;
    run.setRawFont(font);
    run.setGlyphIndexes(glyphs);
    run.setPositions(positions);
    return run;
}

ValueLineLabel::ValueLineLabel(QWidget *parent) : QLabel(parent) {
    // The picture is painted from the parts; the text is kept as plain text
    // so that a change does not build a rich-text document on every step.
    setTextFormat(Qt::PlainText);
    // The window's style sheet keeps every line's background transparent:
    // nothing is painted behind the line but what lies under the window.
    setAttribute(Qt::WA_NoSystemBackground);
}

void ValueLineLabel::set_line(const QString &color, const QString &name, double value, bool highlighted) {
    const QString value_text = FloatingDataWindow::value_text(value);
    const bool same_head = !head_.isNull() && color == color_name_ && name == name_ && highlighted == highlighted_;
    if (same_head && value_text == value_)
        return;
    if (!same_head) {
        const QColor colour(color);
        if (colour != colour_ || name != name_)
            prepared_ = false;
        colour_ = colour;
        color_name_ = color;
        name_ = name;
        highlighted_ = highlighted;
        head_ = value_line_head(color, name, highlighted);
    }
    value_ = value_text;
    value_width_ = -1; // the value is laid out again
    fit();
    setText(head_ + value_ + value_line_tail(highlighted_)); // repaints the value's place
    if (!same_head)
        update(); // and the square and the name
}

QRect ValueLineLabel::line_area() const {
    return contentsRect().adjusted(-head_margin_, 0, 0, 0);
}

void ValueLineLabel::place_value() {
    prepare();
    // A glyph may reach a pixel beyond its advance: the value's place starts a
    // pixel early, in the blank after the name's colon.
    const int head = std::max(0, static_cast<int>(std::floor(square_width_ + prefix_width_ - 1)));
    if (head == head_margin_)
        return;
    // The frame keeps what lies outside its contents (its border and padding
    // under a style sheet) when its style changes, so the head's share of the
    // left margin is ours to move.
    QMargins m = contentsMargins();
    m.setLeft(m.left() - head_margin_ + head);
    head_margin_ = head;
    setContentsMargins(m);
}

void ValueLineLabel::fit() {
    place_value();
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
        bold_raw_ = QRawFont::fromFont(bold_);
        value_width_ = -1;
        prepared_ = true;
    }
    if (value_width_ < 0) {
        // A value's characters are digits, a point and a sign: their glyphs and
        // advances come straight from the font, with no text shaping, which
        // would cost more than everything else a value change does. A font
        // without one of them takes the general layout.
        value_glyphs_ = plain_glyph_run(bold_raw_, value_, value_width_);
        if (value_glyphs_.isEmpty()) {
            value_text_.setText(value_);
            value_text_.setTextFormat(Qt::PlainText);
            value_text_.prepare(QTransform(), bold_);
            value_width_ = value_text_.size().width();
        }
    }
}

QSize ValueLineLabel::sizeHint() const {
    prepare();
    const QMargins m = contentsMargins();
    return QSize(static_cast<int>(std::ceil(square_width_ + prefix_width_ + value_width_)) + m.left() - head_margin_ +
                     m.right(),
                 static_cast<int>(std::ceil(line_height_)) + m.top() + m.bottom());
}

QSize ValueLineLabel::minimumSizeHint() const {
    return sizeHint();
}

void ValueLineLabel::paintEvent(QPaintEvent *event) {
    prepare();
    QPainter painter(this);
    const QRectF area = line_area();
    const double top = area.top() + std::max(0.0, (area.height() - line_height_) / 2);
    QPointF at(area.left(), top);
    if (highlighted_)
        painter.fillRect(QRectF(at, QSizeF(square_width_ + prefix_width_ + value_width_, line_height_)),
                         QColor(QStringLiteral("#ffd43b")));
    const QColor text_colour = highlighted_ ? QColor(QStringLiteral("#111")) : palette().color(foregroundRole());
    // A repaint of the value alone leaves out the square and the name.
    if (event->rect().left() < contentsRect().left()) {
        painter.setPen(colour_);
        painter.setFont(font());
        painter.drawStaticText(at, square_);
        painter.setPen(text_colour);
        painter.drawStaticText(QPointF(at.x() + square_width_, at.y()), prefix_);
    }
    at.rx() += square_width_ + prefix_width_;
    painter.setPen(text_colour);
    if (!value_glyphs_.isEmpty()) {
        painter.drawGlyphRun(QPointF(at.x(), at.y() + bold_raw_.ascent()), value_glyphs_);
        return;
    }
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
