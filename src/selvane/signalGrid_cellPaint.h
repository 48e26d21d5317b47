// Painting of the signal table's value cells (Cursor Value and Current Value),
// whose texts change on every step of a cursor drag and on every live tick.
// The standard delegate lays each text out three times per paint (size, elision,
// drawing) and asks the style for every rectangle; this one gives the same
// pixels for a fraction of the work, as QCommonStyle paints an item: the style
// fills the cell's background, then the glyphs of a number text come from a
// per-font table, placed exactly as the text layout places them (any other text
// keeps one layout per cell). That this matches the standard painting under the
// style in use (Fusion, or the dark theme's style sheet) is checked once for
// each kind of cell. A focus or editing frame, a text too wide for its cell,
// roles beyond text and alignment, and any kind of cell whose check fails are
// painted by QStyledItemDelegate itself.
#pragma once

#include <QFont>
#include <QGlyphRun>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTextLayout>

#include <memory>
#include <unordered_map>
#include <vector>

class ValueCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit ValueCellDelegate(QObject *parent = nullptr);
    ~ValueCellDelegate() override;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // How many cells each way has painted, so that a check can tell which way a
    // picture was made.
    struct PaintCounts {
        int quick = 0;
        int standard = 0;
    };
    const PaintCounts &paint_counts() const { return counts_; }

private:
    struct NumberGlyphs;

    // What a cell last drew, kept until its text, font, size or alignment changes.
    struct CellText {
        QString text;
        QFont font;
        QSize size;
        int alignment = 0;
        bool wrap = false;
        QGlyphRun glyphs;                    // a number text: its glyphs, placed from the cell's top left
        QRectF ink;                          // where those glyphs may mark, from the cell's top left
        std::unique_ptr<QTextLayout> layout; // any other text: its layout and where it is drawn
        QPointF layout_position;
    };

    // Whether a cell of this kind painted the quick way gives the standard
    // pixels, as checked once on one such cell.
    struct StyleCheck {
        QPointer<QStyle> style; // a style deleted since compares as none
        int state = 0;
        int features = 0;
        qint64 palette = 0;
        QSize size;
        int alignment = 0;
        QFont font;
        bool matches = false;
    };

    bool paint_quick(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const;
    static void draw_text(QPainter *painter, const QStyleOptionViewItem &opt, const CellText &cell);
    bool matches_standard(const QStyleOptionViewItem &opt, const CellText &cell) const;
    bool prepare(CellText &cell, const QStyleOptionViewItem &option, int text_margin) const;
    const NumberGlyphs &number_glyphs(const QFont &font) const;

    mutable std::unordered_map<quint64, CellText> cells_;
    mutable std::vector<std::unique_ptr<const NumberGlyphs>> fonts_;
    mutable std::vector<StyleCheck> checks_;
    mutable PaintCounts counts_;
};
