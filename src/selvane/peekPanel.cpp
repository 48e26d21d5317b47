#include "peekPanel.h"

#include "modal_runner.h"
#include "sharedState.h"

#include <QAction>
#include <QColor>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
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
        auto *label = new QLabel(this);
        label->setTextFormat(Qt::RichText);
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

QString FloatingDataWindow::plain_line(const QString &name, double value) {
    // As the rich text shows it: runs of white space in the name fold into one.
    return QStringLiteral("\u25A0 ") + name.simplified() + QStringLiteral(": ") + value_text(value);
}

void FloatingDataWindow::update_values(const std::optional<QVector<double>> &cursor_values) {
    _last_cursor_values = cursor_values;
    bool any_visible = false;
    for (int i = 0; i < MAXLINE; ++i) {
        const TableDatum &rec = table_data_global.tableData[static_cast<std::size_t>(i)];
        QLabel *label = value_labels[static_cast<std::size_t>(i)];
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
        // An unchanged text is not laid out or repainted again.
        label->setText(value_line(rec.Color, name, value, i == highlight_row));
        const QString plain = plain_line(name, value);
        if (label->accessibleName() != plain)
            label->setAccessibleName(plain);
    }
    // It appears with the first values: a render without any (a colour or
    // highlight change before the cursor has values) would show only "-".
    if (!any_visible)
        hide();
    else if (cursor_values)
        show();
    adjustSize();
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
