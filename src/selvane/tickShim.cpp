/*
 * Keeps the ticks and labels at the very ends of a QCustomPlot axis by deciding in pixels, with a
 * small tolerance, what is drawn. The ticker hands over a wide band of ticks, the axis drops those
 * outside its pixel span, and the painter slides horizontal labels inward as it draws them. The
 * grid is drawn before its axis, so both run the same filter and the second pass finds nothing
 * more to drop. A plot gets all this through the function that swaps its four axes, which has to
 * run before anything holds on to the old ones.
 */
#include "tickShim.h"

#include "journal_setup.h"

#include <algorithm>

namespace tickShim {

bool tick_in_range(double pos, double lower, double upper) {
    return !(pos < lower - kTickTolerance || pos > upper + kTickTolerance);
}

std::optional<double> place_label(double left, double width, double bounds_left, double bounds_right) {
    // With bounds 50 to 450 and a width of 60, a left edge of 20 becomes 50 and one of 420 becomes
    // 390. The left bound is tested first, so a label wider than the axis that starts before it is
    // aligned left and runs over on the right.
    if (width > 0) {
        if (left < bounds_left)
            left = bounds_left;
        else if (left + width > bounds_right)
            left = bounds_right - width;
    }
    if (left + width <= bounds_left || left >= bounds_right)
        return std::nullopt;
    return left;
}

namespace {

bool g_patched = false;

// Draws tick labels of horizontal axes by the slide rule; vertical axes keep the
// toolkit's placement, their labels lie beside the axis and never reach its ends.
class EdgeAxisPainter : public QCPAxisPainterPrivate {
public:
    explicit EdgeAxisPainter(QCustomPlot *plot) : QCPAxisPainterPrivate(plot) {}

    // Refilled by each draw with horizontal labels only; vertical ones go through the base class
    // and are not recorded.
    QVector<QRectF> drawn;

    void draw(QCPPainter *painter) override {
        drawn.clear();
        QCPAxisPainterPrivate::draw(painter);
    }

protected:
    void placeTickLabel(QCPPainter *painter, double position, int distanceToAxis, const QString &text,
                        QSize *tickLabelsSize) override {
        if (text.isEmpty())
            return;
        if (QCPAxis::orientation(type) != Qt::Horizontal) {
            QCPAxisPainterPrivate::placeTickLabel(painter, position, distanceToAxis, text, tickLabelsSize);
            return;
        }
        const double y = type == QCPAxis::atTop ? axisRect.top() - distanceToAxis - offset
                                                : axisRect.bottom() + distanceToAxis + offset;
        const TickLabelData data = getTickLabelData(painter->font(), text);
        // The anchor is the tick's point beside the axis; the draw offset turns it into the
        // label's top left corner, which is what place_label expects.
        const QPointF at = QPointF(position, y) + getTickLabelDrawOffset(data);
        const QSize size = data.rotatedTotalBounds.size();
        const auto left = place_label(at.x(), size.width(), axisRect.left(), axisRect.left() + axisRect.width());
        if (!left)
            return;
        drawTickLabel(painter, *left, at.y(), data);
        drawn.append(QRectF(*left, at.y(), size.width(), size.height()));
        // The base painter uses the largest label size to keep the axis title clear of the labels,
        // so a skipped label must return before it is counted.
        if (tickLabelsSize) {
            tickLabelsSize->setWidth(std::max(tickLabelsSize->width(), size.width()));
            tickLabelsSize->setHeight(std::max(tickLabelsSize->height(), size.height()));
        }
    }
};

// A grid that asks its axis to drop out-of-range ticks before drawing, since the
// grid layer is drawn before the axis layer.
class EdgeGrid : public QCPGrid {
public:
    explicit EdgeGrid(EdgeLabelAxis *axis) : QCPGrid(axis), axis_(axis) {}

protected:
    void draw(QCPPainter *painter) override {
        axis_->keep_ticks_in_range();
        QCPGrid::draw(painter);
    }

private:
    EdgeLabelAxis *axis_;
};

// Gives a replacement painter the state the QCPAxis constructor gave its own. Paddings, tick
// lengths, line endings and the offset matter most, since EdgeLabelAxis::draw does not set them
// again; tick positions and labels are left out because it fills them each time.
void copy_painter_settings(const QCPAxisPainterPrivate &from, QCPAxisPainterPrivate &to) {
    to.type = from.type;
    to.basePen = from.basePen;
    to.lowerEnding = from.lowerEnding;
    to.upperEnding = from.upperEnding;
    to.labelPadding = from.labelPadding;
    to.labelFont = from.labelFont;
    to.labelColor = from.labelColor;
    to.label = from.label;
    to.tickLabelPadding = from.tickLabelPadding;
    to.tickLabelRotation = from.tickLabelRotation;
    to.tickLabelSide = from.tickLabelSide;
    to.substituteExponent = from.substituteExponent;
    to.numberMultiplyCross = from.numberMultiplyCross;
    to.tickLengthIn = from.tickLengthIn;
    to.tickLengthOut = from.tickLengthOut;
    to.subTickLengthIn = from.subTickLengthIn;
    to.subTickLengthOut = from.subTickLengthOut;
    to.tickPen = from.tickPen;
    to.subTickPen = from.subTickPen;
    to.tickLabelFont = from.tickLabelFont;
    to.tickLabelColor = from.tickLabelColor;
    to.axisRect = from.axisRect;
    to.viewportRect = from.viewportRect;
    to.offset = from.offset;
    to.abbreviateDecimalPowers = from.abbreviateDecimalPowers;
    to.reversedEndings = from.reversedEndings;
}

} // namespace

void _apply() {
    // The flag only keeps the log line from repeating; no axis code reads it.
    if (g_patched)
        return;
    g_patched = true;
    module_logger("tickShim")
        ->info("tickShim applied to QCPAxis.draw: edge tick markers keep their position and "
               "labels shift inward");
}

bool patched() {
    return g_patched;
}

void EdgeTextTicker::generate(const QCPRange &range, const QLocale &, QChar, int, QVector<double> &ticks,
                              QVector<double> *subTicks, QVector<QString> *tickLabels) {
    ticks.clear();
    if (tickLabels)
        tickLabels->clear();
    if (subTicks)
        subTicks->clear();
    // A generous margin in data units: the axis decides in pixels which survive.
    const double slack = std::max(range.size(), 1e-9);
    // The map is sorted by key, so ticks come out ascending. A range of 100 to 160 has a slack of
    // 60 and yields ticks from 40 to 220. Labels are appended in step with ticks, as
    // keep_ticks_in_range pairs them by index.
    for (auto it = mTicks.lowerBound(range.lower - slack); it != mTicks.constEnd() && it.key() <= range.upper + slack;
         ++it) {
        ticks.append(it.key());
        if (tickLabels)
            tickLabels->append(it.value());
    }
}

EdgeLabelAxis::EdgeLabelAxis(QCPAxisRect *parent, AxisType type) : QCPAxis(parent, type) {
    auto *painter = new EdgeAxisPainter(mParentPlot);
    // The settings have to be copied before the old painter is deleted. The base destructor frees
    // whatever mAxisPainter and mGrid point to, so the replacements need no cleanup here.
    copy_painter_settings(*mAxisPainter, *painter);
    delete mAxisPainter;
    mAxisPainter = painter;
    delete mGrid;
    mGrid = new EdgeGrid(this);
}

void EdgeLabelAxis::keep_ticks_in_range() {
    const double a = coordToPixel(mRange.lower);
    const double b = coordToPixel(mRange.upper);
    // Pixels grow downward, so on a vertical axis the lower coordinate has the larger pixel; a
    // reversed range swaps the ends too.
    const double lower = std::min(a, b);
    const double upper = std::max(a, b);
    QVector<double> ticks;
    QVector<QString> labels;
    for (int i = 0; i < mTickVector.size(); ++i) {
        if (!tick_in_range(coordToPixel(mTickVector.at(i)), lower, upper))
            continue;
        ticks.append(mTickVector.at(i));
        if (i < mTickVectorLabels.size())
            labels.append(mTickVectorLabels.at(i));
    }
    // Filtering only removes entries, so an equal count means equal contents and the vectors can
    // stay as they are.
    if (ticks.size() != mTickVector.size()) {
        mTickVector = ticks;
        mTickVectorLabels = labels;
    }
    QVector<double> sub;
    for (double t : qAsConst(mSubTickVector)) {
        if (tick_in_range(coordToPixel(t), lower, upper))
            sub.append(t);
    }
    if (sub.size() != mSubTickVector.size())
        mSubTickVector = sub;
}

const QVector<QRectF> &EdgeLabelAxis::drawn_label_rects() const {
    // The cast holds because the constructor installs an EdgeAxisPainter.
    return static_cast<const EdgeAxisPainter *>(mAxisPainter)->drawn;
}

// The toolkit's own draw step, with the ticks filtered in pixels first.
void EdgeLabelAxis::draw(QCPPainter *painter) {
    // Needed here as well as in EdgeGrid, because an axis whose grid is hidden gets no grid draw
    // to filter its ticks.
    keep_ticks_in_range();
    QVector<double> tickPositions;
    QVector<QString> tickLabels;
    QVector<double> subTickPositions;
    if (mTicks) {
        for (int i = 0; i < mTickVector.size(); ++i) {
            tickPositions.append(coordToPixel(mTickVector.at(i)));
            if (mTickLabels && i < mTickVectorLabels.size())
                tickLabels.append(mTickVectorLabels.at(i));
        }
        if (mSubTicks) {
            for (double t : qAsConst(mSubTickVector))
                subTickPositions.append(coordToPixel(t));
        }
    }
    mAxisPainter->type = mAxisType;
    mAxisPainter->basePen = getBasePen();
    mAxisPainter->labelFont = getLabelFont();
    mAxisPainter->labelColor = getLabelColor();
    mAxisPainter->label = mLabel;
    mAxisPainter->substituteExponent = mNumberBeautifulPowers;
    mAxisPainter->tickPen = getTickPen();
    mAxisPainter->subTickPen = getSubTickPen();
    mAxisPainter->tickLabelFont = getTickLabelFont();
    mAxisPainter->tickLabelColor = getTickLabelColor();
    mAxisPainter->axisRect = mAxisRect->rect();
    mAxisPainter->viewportRect = mParentPlot->viewport();
    mAxisPainter->abbreviateDecimalPowers = mScaleType == stLogarithmic;
    mAxisPainter->reversedEndings = mRangeReversed;
    mAxisPainter->tickPositions = tickPositions;
    mAxisPainter->tickLabels = tickLabels;
    mAxisPainter->subTickPositions = subTickPositions;
    mAxisPainter->draw(painter);
}

void install_edge_axes(QCustomPlot *plot) {
    QCPAxisRect *rect = plot->axisRect();
    // The list is a copy, so removing axes does not disturb the loop. removeAxis deletes the axis,
    // so curves and items must be created after this function has run.
    const QList<QCPAxis *> old = rect->axes();
    for (QCPAxis *axis : old)
        rect->removeAxis(axis);
    for (auto type : {QCPAxis::atLeft, QCPAxis::atRight, QCPAxis::atTop, QCPAxis::atBottom}) {
        auto *axis = new EdgeLabelAxis(rect, type);
        rect->addAxis(type, axis);
        axis->setLayer(QStringLiteral("axes"));
        axis->grid()->setLayer(QStringLiteral("grid"));
        const bool main = type == QCPAxis::atLeft || type == QCPAxis::atBottom;
        axis->setVisible(main);
        axis->grid()->setVisible(main);
        if (!main)
            axis->grid()->setZeroLinePen(Qt::NoPen);
    }
    // Read only after the loop, when the plot's pointers name the new axes.
    rect->setRangeDragAxes(plot->xAxis, plot->yAxis);
    rect->setRangeZoomAxes(plot->xAxis, plot->yAxis);
}

} // namespace tickShim

// The layout is in force as soon as this module is loaded.
namespace {
// The comma expression runs _apply while the module's statics are initialised and gives the
// constant its value.
[[maybe_unused]] const bool tick_shim_loaded = (tickShim::_apply(), true);
}
