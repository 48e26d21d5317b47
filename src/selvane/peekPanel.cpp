#include "peekPanel.h"

#include "modal_runner.h"
#include "sharedState.h"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QColor>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtMath>

#include <algorithm>
#include <cmath>

namespace {

// A value line: a rich-text label whose document is laid out once for each
// new text. A plain QLabel lays a rich text out about ten times per change
// (for its size hints and again to paint), and the cursor changes all 16 lines
// on every pass of a drag. The document is built from the label's own text,
// with the label's font, options and palette, and drawn as QLabel draws it.
class ValueLineLabel : public QLabel {
public:
    explicit ValueLineLabel(QWidget *parent) : QLabel(parent) {
        setTextFormat(Qt::RichText);
        document_.setUndoRedoEnabled(false);
        document_.setDocumentMargin(0);
    }

    // Shows head + value + tail, where the value is plain text at the end of
    // the line. When only the value changed, its characters are replaced in
    // the laid-out document, in the format they had: the line is laid out
    // again without reading the rich text anew.
    void set_line(const QString &head, const QString &value, const QString &tail) {
        const QString line = head + value + tail;
        if (line == text())
            return;
        if (laid_out_ && laid_text_ == text() && head == head_ && tail == tail_ && value == value.toHtmlEscaped()) {
            const int end = document_.characterCount() - 1; // before the closing paragraph separator
            const int start = end - static_cast<int>(value_.size());
            if (start >= 0 && document_.toPlainText().endsWith(value_)) {
                QTextCursor cursor(&document_);
                cursor.setPosition(start + 1);
                const QTextCharFormat format = cursor.charFormat();
                cursor.setPosition(start);
                cursor.setPosition(end, QTextCursor::KeepAnchor);
                cursor.insertText(value, format);
                laid_text_ = line;
                measure();
            }
        }
        head_ = head;
        value_ = value;
        tail_ = tail;
        setText(line);
    }

    QSize sizeHint() const override {
        ensurePolished();
        lay_out();
        const QMargins margins = contentsMargins();
        int width_extra = 2 * margin();
        int height_extra = width_extra;
        const int in = frame_indent(fontMetrics().horizontalAdvance(QLatin1Char('x')) - 2 * margin());
        if (in > 0) {
            const Qt::Alignment align = visual_alignment();
            if (align & (Qt::AlignLeft | Qt::AlignRight))
                width_extra += in;
            if (align & (Qt::AlignTop | Qt::AlignBottom))
                height_extra += in;
        }
        return QSize(natural_.width() + width_extra + margins.left() + margins.right(),
                     natural_.height() + height_extra + margins.top() + margins.bottom())
            .expandedTo(minimumSize());
    }

    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        drawFrame(&painter);
        const QRect cr = text_rect();
        lay_out();
        // Laid out across the line's width, so that the alignment (a right-to-left
        // line stands on the right) is the label's.
        if (document_.textWidth() != cr.width())
            document_.setTextWidth(cr.width());
        const qreal height = document_.documentLayout()->documentSize().height();
        qreal top = 0;
        if (alignment() & Qt::AlignVCenter)
            top = std::max((cr.height() - height) / 2, qreal(0));
        else if (alignment() & Qt::AlignBottom)
            top = std::max(cr.height() - height, qreal(0));
        const QRect shown = QRectF(cr.x(), cr.y() + top, cr.width(), cr.height()).toAlignedRect();

        QStyleOption option;
        option.initFrom(this);
        QAbstractTextDocumentLayout::PaintContext context;
        context.palette = option.palette;
        if (foregroundRole() != QPalette::Text && isEnabled())
            context.palette.setColor(QPalette::Text, context.palette.color(foregroundRole()));
        painter.translate(shown.topLeft());
        painter.setClipRect(shown.translated(-shown.topLeft()));
        document_.documentLayout()->draw(&painter, context);
    }

    void changeEvent(QEvent *event) override {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::FontChange || event->type() == QEvent::ApplicationFontChange)
            laid_out_ = false;
    }

private:
    Qt::Alignment visual_alignment() const {
        return QStyle::visualAlignment(document_.defaultTextOption().textDirection(), alignment());
    }

    // A label with a frame (a padded or bordered style) and no indent of its
    // own keeps its text off the frame by an indent.
    int frame_indent(int x_width) const { return indent() < 0 && frameWidth() ? x_width : indent(); }

    // Where the document stands: the contents less the margin and the indent.
    QRect text_rect() const {
        const int m = margin();
        QRect cr = contentsRect().adjusted(m, m, -m, -m);
        const int in = frame_indent(fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2 - m);
        if (in > 0) {
            const Qt::Alignment align = visual_alignment();
            if (align & Qt::AlignLeft)
                cr.setLeft(cr.left() + in);
            if (align & Qt::AlignRight)
                cr.setRight(cr.right() - in);
            if (align & Qt::AlignTop)
                cr.setTop(cr.top() + in);
            if (align & Qt::AlignBottom)
                cr.setBottom(cr.bottom() - in);
        }
        return cr;
    }

    // The document for the text the label holds now, read from its rich text.
    void lay_out() const {
        if (laid_out_ && laid_text_ == text())
            return;
        if (document_.defaultFont() != font())
            document_.setDefaultFont(font());
        QTextOption option = document_.defaultTextOption();
        if (option.alignment() != alignment() || option.wrapMode() != QTextOption::ManualWrap) {
            option.setAlignment(alignment());
            option.setWrapMode(QTextOption::ManualWrap);
            document_.setDefaultTextOption(option);
        }
        laid_text_ = text();
        document_.setHtml(laid_text_);
        // The shaped text is kept from the layout to the paint, which would
        // otherwise shape it again; a new value keeps the line's layout.
        for (QTextBlock block = document_.begin(); block.isValid(); block = block.next())
            block.layout()->setCacheEnabled(true);
        measure();
        laid_out_ = true;
    }

    // The size QLabel gives the text: its natural width and height, rounded up.
    void measure() const {
        natural_ = QSize(qCeil(document_.idealWidth()), qCeil(document_.documentLayout()->documentSize().height()));
    }

    mutable QTextDocument document_;
    mutable QString laid_text_;
    mutable QSize natural_;
    mutable bool laid_out_ = false;
    QString head_, value_, tail_; // the parts of the last set_line
};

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
    return value_line_head(color, name, highlighted) + value_text(value) + value_line_tail(highlighted);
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
        // An unchanged text is not laid out or repainted again.
        const bool highlighted = i == highlight_row;
        label->set_line(value_line_head(rec.Color, name, highlighted), value_text(value), value_line_tail(highlighted));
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
