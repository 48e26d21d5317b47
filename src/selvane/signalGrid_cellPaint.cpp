#include "signalGrid_cellPaint.h"

#include <QAbstractItemModel>
#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <QRawFont>
#include <QStringList>
#include <QStyle>
#include <QTextLine>
#include <QTextOption>
#include <QWidget>

#include <array>
#include <cmath>

namespace {

// The characters of the value texts: numbers in fixed and exponent notation,
// and "-" for no value.
constexpr char kNumberChars[] = "0123456789.-+e";

// Texts beyond the pairs that must come out as the sum of their characters.
const char *const kLongSamples[] = {"-1234567890.0e+99", "0.000001", "-98765.4321", "1e-05", "12.3456", "-"};

// Cells whose drawing a delegate keeps; a table larger than this starts afresh.
constexpr std::size_t kMaxKeptCells = 4096;

// How far a glyph's image may reach beyond its outline's box: antialiasing,
// hinting and the rounding of its position, with room to spare.
constexpr qreal kInkMargin = 3;

// The kinds of cell whose quick painting a delegate has checked and keeps.
constexpr std::size_t kMaxStyleChecks = 64;

// The fonts whose number glyphs a delegate keeps at once.
constexpr std::size_t kMaxKeptFonts = 4;

// `text` laid out alone on one left-aligned line.
struct LaidOut {
    QList<QGlyphRun> runs;
    qreal width = 0;
    qreal height = 0;
    int lines = 0;
};

LaidOut lay_out(const QString &text, const QFont &font) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::ManualWrap);
    layout.setTextOption(option);
    LaidOut out;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(1e6);
        line.setPosition(QPointF(0, 0));
        out.width = line.naturalTextWidth();
        ++out.lines;
    }
    layout.endLayout();
    out.runs = layout.glyphRuns();
    out.height = layout.boundingRect().height();
    return out;
}

int ascii_index(QChar c) {
    return c.unicode() < 128 ? c.unicode() : 0;
}

} // namespace

// The glyph, advance and ink of each number character in one font, each laid out
// alone. They are used only when laying out any text of them gives exactly the
// sum of its characters: the same glyphs on one line at the summed advances (no
// kerning, ligature or contextual form among them) from the same font engine,
// which then draws them from its own glyph cache as it draws the laid-out text.
struct ValueCellDelegate::NumberGlyphs {
    QFont font;
    bool usable = false;
    QRawFont raw;
    std::array<bool, 128> known{};
    std::array<quint32, 128> glyph{};
    std::array<int, 128> advance{}; // in 1/64 pixel, as the layout adds them
    std::array<QRectF, 128> ink{};
    qreal baseline = 0; // from the line's top
    qreal height = 0;   // of the laid-out line's bounding box

    explicit NumberGlyphs(const QFont &f) : font(f) {
        // Decorations are drawn by the text line, not by the glyphs.
        if (font.underline() || font.overline() || font.strikeOut())
            return;
        for (const char *c = kNumberChars; *c; ++c) {
            const LaidOut one = lay_out(QString(QLatin1Char(*c)), font);
            if (one.lines != 1 || one.runs.size() != 1 || one.runs[0].glyphIndexes().size() != 1)
                return;
            const QGlyphRun &run = one.runs[0];
            const QPointF at = run.positions().value(0);
            if (c == kNumberChars) {
                raw = run.rawFont();
                baseline = at.y();
                height = one.height;
            } else if (run.rawFont() != raw || at.y() != baseline || one.height != height) {
                return;
            }
            const double advance64 = one.width * 64;
            if (at.x() != 0 || advance64 != std::round(advance64))
                return;
            const int i = static_cast<unsigned char>(*c);
            known[i] = true;
            glyph[i] = run.glyphIndexes()[0];
            advance[i] = static_cast<int>(advance64);
            ink[i] = raw.boundingRect(glyph[i]);
        }
        QStringList samples;
        for (const char *a = kNumberChars; *a; ++a)
            for (const char *b = kNumberChars; *b; ++b)
                samples << QString(QLatin1Char(*a)) + QLatin1Char(*b);
        for (const char *s : kLongSamples)
            samples << QString::fromLatin1(s);
        for (const QString &s : samples)
            if (!is_sum(s))
                return;
        usable = true;
    }

    bool covers(const QString &text) const {
        for (QChar c : text)
            if (!known[static_cast<std::size_t>(ascii_index(c))])
                return false;
        return true;
    }

    bool is_sum(const QString &text) const {
        const LaidOut laid = lay_out(text, font);
        if (laid.lines != 1 || laid.runs.size() != 1 || laid.height != height || laid.runs[0].rawFont() != raw)
            return false;
        const QVector<quint32> indexes = laid.runs[0].glyphIndexes();
        const QVector<QPointF> positions = laid.runs[0].positions();
        if (indexes.size() != text.size() || positions.size() != text.size())
            return false;
        int x = 0;
        for (int i = 0; i < text.size(); ++i) {
            const int c = ascii_index(text[i]);
            if (indexes[i] != glyph[static_cast<std::size_t>(c)] || positions[i].x() != x / 64.0 ||
                positions[i].y() != baseline)
                return false;
            x += advance[static_cast<std::size_t>(c)];
        }
        return laid.width * 64 == x;
    }
};

ValueCellDelegate::ValueCellDelegate(QObject *parent) : QStyledItemDelegate(parent) {}

ValueCellDelegate::~ValueCellDelegate() = default;

void ValueCellDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const {
    if (paint_quick(painter, option, index)) {
        ++counts_.quick;
        return;
    }
    ++counts_.standard;
    QStyledItemDelegate::paint(painter, option, index);
}

const ValueCellDelegate::NumberGlyphs &ValueCellDelegate::number_glyphs(const QFont &font) const {
    for (const auto &glyphs : fonts_)
        if (glyphs->font == font)
            return *glyphs;
    if (fonts_.size() >= kMaxKeptFonts)
        fonts_.erase(fonts_.begin());
    fonts_.push_back(std::make_unique<const NumberGlyphs>(font));
    return *fonts_.back();
}

// Fills `cell` with the drawing of `option`'s text as QCommonStyle places it
// (viewItemDrawText: the cell less the focus frame margin on each side, one line
// as wide as that, aligned in it, the line's box aligned in the cell), or says
// no where that text would be elided or wrapped.
bool ValueCellDelegate::prepare(CellText &cell, const QStyleOptionViewItem &option, int text_margin) const {
    const int alignment = static_cast<int>(option.displayAlignment);
    const bool wrap = option.features & QStyleOptionViewItem::WrapText;
    if ((cell.layout || !cell.glyphs.isEmpty()) && cell.text == option.text && cell.size == option.rect.size() &&
        cell.alignment == alignment && cell.wrap == wrap && cell.font == option.font)
        return true;

    cell = CellText();
    const QRect text_rect(text_margin, 0, option.rect.width() - 2 * text_margin, option.rect.height());
    const int width = text_rect.width();
    const Qt::Alignment visual = QStyle::visualAlignment(Qt::LeftToRight, option.displayAlignment);
    if (visual & Qt::AlignJustify)
        return false;

    const NumberGlyphs &numbers = number_glyphs(option.font);
    if (numbers.usable && numbers.covers(option.text)) {
        int total = 0;
        for (QChar c : option.text)
            total += numbers.advance[static_cast<std::size_t>(ascii_index(c))];
        if (total > width * 64)
            return false;
        int x = 0; // QTextEngine::alignLine, in 1/64 pixel
        if (visual & Qt::AlignRight)
            x = width * 64 - total;
        else if (visual & Qt::AlignHCenter)
            x = (width * 64 - total) / 2;
        const int top = QStyle::alignedRect(Qt::LayoutDirectionAuto, option.displayAlignment,
                                            QSizeF(width, numbers.height).toSize(), text_rect)
                            .top();
        QVector<quint32> indexes;
        QVector<QPointF> positions;
        indexes.reserve(option.text.size());
        positions.reserve(option.text.size());
        for (QChar c : option.text) {
            const std::size_t i = static_cast<std::size_t>(ascii_index(c));
            const QPointF at(text_margin + x / 64.0, top + numbers.baseline);
            indexes << numbers.glyph[i];
            positions << at;
            cell.ink |= numbers.ink[i].translated(at).adjusted(-kInkMargin, -kInkMargin, kInkMargin, kInkMargin);
            x += numbers.advance[i];
        }
        cell.glyphs.setRawFont(numbers.raw);
        cell.glyphs.setGlyphIndexes(indexes);
        cell.glyphs.setPositions(positions);
    } else {
        QTextOption text_option;
        text_option.setWrapMode(wrap ? QTextOption::WordWrap : QTextOption::ManualWrap);
        text_option.setTextDirection(Qt::LeftToRight);
        text_option.setAlignment(visual);
        auto layout = std::make_unique<QTextLayout>(option.text, option.font);
        layout->setTextOption(text_option);
        layout->beginLayout();
        qreal height = 0;
        qreal natural = 0;
        int lines = 0;
        for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
            line.setLineWidth(width);
            line.setPosition(QPointF(0, height));
            height += line.height();
            natural = line.naturalTextWidth();
            ++lines;
        }
        layout->endLayout();
        if (lines != 1 || natural > width)
            return false;
        const int top = QStyle::alignedRect(Qt::LayoutDirectionAuto, option.displayAlignment,
                                            layout->boundingRect().size().toSize(), text_rect)
                            .top();
        cell.layout_position = QPointF(text_margin, top);
        cell.layout = std::move(layout);
    }
    cell.text = option.text;
    cell.font = option.font;
    cell.size = option.rect.size();
    cell.alignment = alignment;
    cell.wrap = wrap;
    return true;
}

bool ValueCellDelegate::paint_quick(QPainter *painter, const QStyleOptionViewItem &option,
                                    const QModelIndex &index) const {
    const QWidget *widget = option.widget;
    const QAbstractItemModel *model = index.model();
    if (!widget || !model)
        return false;
    QStyle *style = widget->style();
    // A focus or editing frame, right-to-left text or a decoration beside the
    // text are left to the standard painting.
    if (option.state & (QStyle::State_HasFocus | QStyle::State_Editing))
        return false;
    // The glyphs are placed in device pixels as the text line places them only
    // by the raster engine under a whole-pixel translation (no high-DPI scale,
    // no rotation, no printer).
    if (!painter->paintEngine() || painter->paintEngine()->type() != QPaintEngine::Raster)
        return false;
    const QTransform &device = painter->deviceTransform();
    if (device.type() > QTransform::TxTranslate || device.dx() != std::floor(device.dx()) ||
        device.dy() != std::floor(device.dy()))
        return false;
    if (option.direction != Qt::LeftToRight || !option.showDecorationSelected ||
        option.decorationPosition != QStyleOptionViewItem::Left ||
        (option.features & (QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDecoration)))
        return false;

    // The roles QStyledItemDelegate::initStyleOption reads, in one query: only
    // the text and its alignment may be set.
    QVariant display;
    QVariant alignment;
    const QMap<int, QVariant> roles = model->itemData(index);
    for (auto it = roles.cbegin(); it != roles.cend(); ++it) {
        switch (it.key()) {
        case Qt::DisplayRole:
            display = it.value();
            break;
        case Qt::TextAlignmentRole:
            alignment = it.value();
            break;
        case Qt::FontRole:
        case Qt::ForegroundRole:
        case Qt::BackgroundRole:
        case Qt::CheckStateRole:
        case Qt::DecorationRole:
            return false;
        default:
            break;
        }
    }
    QStyleOptionViewItem opt = option;
    opt.index = index;
    opt.styleObject = nullptr;
    if (alignment.isValid() && !alignment.isNull())
        opt.displayAlignment = Qt::Alignment(alignment.toInt());
    if (display.isValid() && !display.isNull()) {
        opt.features |= QStyleOptionViewItem::HasDisplay;
        opt.text = displayText(display, opt.locale);
    }

    CellText *cell = nullptr;
    if (!opt.text.isEmpty()) {
        if (cells_.size() > kMaxKeptCells)
            cells_.clear();
        const quint64 key = (quint64(quint32(index.row())) << 32) | quint32(index.column());
        cell = &cells_[key];
        const int text_margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
        if (!prepare(*cell, opt, text_margin))
            return false;
    }

    // A cell without text is the style's own painting. Otherwise as QCommonStyle
    // paints an item: the style's background, then the text in the colour of
    // the cell's state; that this gives the standard pixels under the style in
    // use (a style sheet's among them) is checked once for each kind of cell
    // (state, palette, font, size, alignment) before it is trusted.
    if (!cell) {
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
        return true;
    }
    if (!matches_standard(opt, *cell))
        return false;
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, widget);
    draw_text(painter, opt, *cell);
    return true;
}

void ValueCellDelegate::draw_text(QPainter *painter, const QStyleOptionViewItem &opt, const CellText &cell) {
    QPalette::ColorGroup group = (opt.state & QStyle::State_Enabled) ? QPalette::Normal : QPalette::Disabled;
    if (group == QPalette::Normal && !(opt.state & QStyle::State_Active))
        group = QPalette::Inactive;
    const QColor colour =
        opt.palette.color(group, (opt.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text);
    const QPointF origin(opt.rect.topLeft());
    // The standard painting clips the text to the cell. Glyphs that cannot
    // mark beyond it are drawn without the clip, which gives the same pixels
    // for less work (a changed pen is all there is to put back).
    if (!cell.layout && QRectF(QPointF(0, 0), QSizeF(opt.rect.size())).contains(cell.ink)) {
        const QPen pen = painter->pen();
        painter->setPen(colour);
        painter->drawGlyphRun(origin, cell.glyphs);
        painter->setPen(pen);
        return;
    }
    painter->save();
    painter->setClipRect(opt.rect);
    painter->setPen(colour);
    if (cell.layout)
        cell.layout->draw(painter, origin + cell.layout_position);
    else
        painter->drawGlyphRun(origin, cell.glyphs);
    painter->restore();
}

bool ValueCellDelegate::matches_standard(const QStyleOptionViewItem &opt, const CellText &cell) const {
    QStyle *style = opt.widget->style();
    const auto same_kind = [&](const StyleCheck &c) {
        return c.style == style && c.state == int(opt.state) && c.features == int(opt.features) &&
               c.palette == opt.palette.cacheKey() && c.size == opt.rect.size() &&
               c.alignment == int(opt.displayAlignment) && c.font == opt.font;
    };
    for (const StyleCheck &c : checks_)
        if (same_kind(c))
            return c.matches;

    // Both paintings of this very cell, on the same opaque ground.
    QStyleOptionViewItem local = opt;
    local.rect = QRect(QPoint(0, 0), opt.rect.size());
    QImage standard(local.rect.size(), QImage::Format_ARGB32_Premultiplied);
    standard.fill(opt.palette.color(QPalette::Base).rgb());
    QImage quick = standard.copy();
    {
        QPainter painter(&standard);
        style->drawControl(QStyle::CE_ItemViewItem, &local, &painter, opt.widget);
    }
    {
        QPainter painter(&quick);
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &local, &painter, opt.widget);
        draw_text(&painter, local, cell);
    }
    if (checks_.size() >= kMaxStyleChecks)
        checks_.clear();
    StyleCheck check;
    check.style = style;
    check.state = int(opt.state);
    check.features = int(opt.features);
    check.palette = opt.palette.cacheKey();
    check.size = opt.rect.size();
    check.alignment = int(opt.displayAlignment);
    check.font = opt.font;
    check.matches = quick == standard;
    checks_.push_back(check);
    return check.matches;
}
