#include "spanPanel_dateTimeEdit.h"

#include "sharedState.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QScopedValueRollback>

#include <algorithm>
#include <array>
#include <optional>

namespace {

using Unit = TypedLayout::Unit;

constexpr int kUnits = 6;

struct Range {
    long long low, high;
};

// A part's digits as a number; nothing when there are none or too many.
std::optional<long long> number(const QString &digits) {
    return parse_int(digits.toStdString());
}

bool fits(const QString &digits, Range range) {
    const std::optional<long long> value = number(digits);
    return value && *value >= range.low && *value <= range.high;
}

// Whether more digits, up to the part's width, can still make a value it takes.
bool can_become(const QString &digits, int width, Range range) {
    const std::optional<long long> value = number(digits);
    if (!value)
        return false;
    long long low = *value, span = 1;
    for (int more = 0; more <= width - digits.size(); ++more, low *= 10, span *= 10)
        if (low <= range.high && low + span - 1 >= range.low)
            return true;
    return false;
}

// No further digit can go into the part.
bool full(const QString &digits, int width, Range range) {
    if (digits.size() >= width)
        return true;
    for (char c = '0'; c <= '9'; ++c)
        if (can_become(digits + QLatin1Char(c), width, range))
            return false;
    return true;
}

// A part typed between separators: its number when that fits, else its
// longest leading digits that fit.
std::optional<long long> read_between_separators(const QString &digits, int width, Range range) {
    if (fits(digits, range))
        return number(digits);
    for (int n = std::min(width, int(digits.size())); n > 0; --n)
        if (fits(digits.left(n), range))
            return number(digits.left(n));
    return std::nullopt;
}

int unit_of(const QDateTime &value, Unit unit) {
    switch (unit) {
    case Unit::Year:
        return value.date().year();
    case Unit::Month:
        return value.date().month();
    case Unit::Day:
        return value.date().day();
    case Unit::Hour:
        return value.time().hour();
    case Unit::Minute:
        return value.time().minute();
    case Unit::Second:
        return value.time().second();
    }
    return 0;
}

// Reads the digits each part of the run received into a value.
class PartReader {
public:
    PartReader(const TypedLayout &layout, const QDateTime &before, bool between_separators)
        : layout_(layout), before_(before), between_separators_(between_separators), digits_(layout.parts.size()) {}

    QVector<QString> &digits() { return digits_; }

    Range range(int part) const {
        switch (layout_.parts[part].unit) {
        case Unit::Year: // QDate's years of four digits where the layout sets no range
            return {layout_.minimum.isValid() ? layout_.minimum.date().year() : 1000,
                    layout_.maximum.isValid() ? layout_.maximum.date().year() : 9999};
        case Unit::Month:
            return {1, 12};
        case Unit::Day:
            return {1, QDate(unit(Unit::Year), unit(Unit::Month), 1).daysInMonth()};
        case Unit::Hour:
            return {0, 23};
        case Unit::Minute:
        case Unit::Second:
            return {0, 59};
        }
        return {0, 0};
    }

    // The part's value as read, or what it held before the run.
    int unit(Unit unit) const {
        const int part = part_of(unit);
        if (part >= 0 && !digits_[part].isEmpty()) {
            const int width = layout_.parts[part].width;
            const std::optional<long long> value = between_separators_
                                                       ? read_between_separators(digits_[part], width, range(part))
                                                   : fits(digits_[part], range(part)) ? number(digits_[part])
                                                                                      : std::nullopt;
            if (value)
                return int(*value);
        }
        const int held = unit_of(before_, unit);
        if (unit == Unit::Day) // The 31st into a shorter month is its last day.
            return std::min(held, QDate(this->unit(Unit::Year), this->unit(Unit::Month), 1).daysInMonth());
        return held;
    }

    QDateTime value() const {
        const QDate date(unit(Unit::Year), unit(Unit::Month), unit(Unit::Day));
        const QTime time(unit(Unit::Hour), unit(Unit::Minute), unit(Unit::Second));
        QDateTime value = local_date_time(date, time);
        if (layout_.minimum.isValid() && value < layout_.minimum)
            value = layout_.minimum;
        if (layout_.maximum.isValid() && value > layout_.maximum)
            value = layout_.maximum;
        return value;
    }

private:
    int part_of(Unit unit) const {
        for (int i = 0; i < layout_.parts.size(); ++i)
            if (layout_.parts[i].unit == unit)
                return i;
        return -1;
    }

    const TypedLayout &layout_;
    const QDateTime &before_;
    const bool between_separators_;
    QVector<QString> digits_;
};

// The run as digit groups between separators. separators[i] is the text
// typed between groups[i] and groups[i + 1]; characters that are neither
// digits nor in any of the layout's separators are dropped.
struct Pieces {
    QStringList groups{QString()};
    QStringList separators;
};

Pieces pieces_of(const QString &text, const TypedLayout &layout) {
    const QString separator_chars = layout.separators.join(QString());
    Pieces pieces;
    bool after_separator = false;
    for (const QChar c : text) {
        if (c.isDigit() && c.unicode() < 128) {
            if (after_separator)
                pieces.groups << QString();
            pieces.groups.last() += c;
            after_separator = false;
        } else if (separator_chars.contains(c)) {
            if (!after_separator)
                pieces.separators << QString();
            pieces.separators.last() += c;
            after_separator = true;
        }
    }
    if (after_separator)
        pieces.groups << QString();
    return pieces;
}

// Whether the typed separators are those of the format from `first` on.
bool separators_follow(const Pieces &pieces, const TypedLayout &layout, int first) {
    if (first + pieces.separators.size() >= layout.parts.size())
        return false;
    for (int i = 0; i < pieces.separators.size(); ++i)
        for (const QChar c : pieces.separators[i])
            if (!layout.separators[first + i].contains(c))
                return false;
    return true;
}

RunReading read_by_separators(const Pieces &pieces, const TypedLayout &layout, const QDateTime &before, int first) {
    PartReader reader(layout, before, true);
    for (int i = 0; i < pieces.groups.size(); ++i)
        reader.digits()[first + i] = pieces.groups[i];
    const int last = first + int(pieces.groups.size()) - 1;
    return {reader.value(), last, !pieces.groups.last().isEmpty()};
}

RunReading read_digits_alone(const QString &digits, const TypedLayout &layout, const QDateTime &before, int first) {
    PartReader reader(layout, before, false);
    int part = first;
    for (const QChar c : digits) {
        const int width = layout.parts[part].width;
        if (full(reader.digits()[part], width, reader.range(part))) {
            if (part + 1 == layout.parts.size())
                continue; // a digit after the last part is full
            ++part;
        }
        const QString candidate = reader.digits()[part] + c;
        if (can_become(candidate, layout.parts[part].width, reader.range(part)))
            reader.digits()[part] = candidate;
    }
    const QString &typed = reader.digits()[part];
    if (!typed.isEmpty() && part + 1 < layout.parts.size() && full(typed, layout.parts[part].width, reader.range(part)))
        return {reader.value(), part + 1, false};
    return {reader.value(), part, !typed.isEmpty()};
}

} // namespace

TypedLayout typed_layout(const QString &format, const QDateTime &minimum, const QDateTime &maximum) {
    static const std::array<std::pair<QChar, Unit>, kUnits> letters = {{{QLatin1Char('y'), Unit::Year},
                                                                        {QLatin1Char('M'), Unit::Month},
                                                                        {QLatin1Char('d'), Unit::Day},
                                                                        {QLatin1Char('H'), Unit::Hour},
                                                                        {QLatin1Char('m'), Unit::Minute},
                                                                        {QLatin1Char('s'), Unit::Second}}};
    TypedLayout layout;
    QString between;
    for (int i = 0; i < format.size();) {
        const QChar c = format.at(i);
        int end = i;
        while (end < format.size() && format.at(end) == c)
            ++end;
        const int count = end - i;
        const auto letter = std::find_if(letters.begin(), letters.end(), [c](const auto &l) { return l.first == c; });
        if (c.isLetter() || c == QLatin1Char('\'')) {
            const bool numeric = letter != letters.end() && (letter->second == Unit::Year ? count == 4 : count <= 2);
            if (!numeric || std::any_of(layout.parts.begin(), layout.parts.end(),
                                        [&](const TypedLayout::Part &p) { return p.unit == letter->second; }))
                return {};
            // Parts need text between them to be told apart, and none before the first.
            if (layout.parts.isEmpty() ? !between.isEmpty() : between.isEmpty())
                return {};
            if (!layout.parts.isEmpty())
                layout.separators << between;
            layout.parts.append({letter->second, letter->second == Unit::Year ? 4 : 2});
            between.clear();
        } else {
            between += format.mid(i, count);
        }
        i = end;
    }
    if (!between.isEmpty())
        return {};
    layout.minimum = minimum;
    layout.maximum = maximum;
    return layout;
}

RunReading read_typed_run(const TypedRun &run, const TypedLayout &layout) {
    if (!layout.isValid() || run.part < 0 || run.part >= layout.parts.size())
        return {run.before, run.part, false};
    const Pieces pieces = pieces_of(run.text, layout);
    if (!pieces.separators.isEmpty()) {
        if (separators_follow(pieces, layout, run.part))
            return read_by_separators(pieces, layout, run.before, run.part);
        // Typed from a later part, a whole date begins with the first part.
        if (run.part > 0 && separators_follow(pieces, layout, 0)) {
            const PartReader first(layout, run.before, true);
            if (read_between_separators(pieces.groups.first(), layout.parts.first().width, first.range(0)))
                return read_by_separators(pieces, layout, run.before, 0);
        }
    }
    return read_digits_alone(pieces.groups.join(QString()), layout, run.before, run.part);
}

QDateTime local_date_time(const QDate &date, const QTime &time) {
    const QDateTime local(date, time, Qt::LocalTime);
    if (local.isValid() || !date.isValid() || !time.isValid())
        return local;
    // Read as universal time, the wall-clock time lies less than a day after
    // the change, so a day earlier the offset in force is the one before it.
    const qint64 wall = QDateTime(date, time, Qt::UTC).toSecsSinceEpoch();
    const int offset_before = QDateTime::fromSecsSinceEpoch(wall - 86400, Qt::LocalTime).offsetFromUtc();
    return QDateTime::fromSecsSinceEpoch(wall - offset_before, Qt::LocalTime);
}

TypedDateTimeEdit::TypedDateTimeEdit(QWidget *parent) : QDateTimeEdit(parent) {
    end_run_on_changes();
}

TypedDateTimeEdit::TypedDateTimeEdit(const QDateTime &datetime, QWidget *parent) : QDateTimeEdit(datetime, parent) {
    end_run_on_changes();
}

// A run goes on only while the field is as it left it: a click, a new value
// set from outside, a step or a paste ends it.
void TypedDateTimeEdit::end_run_on_changes() {
    const auto end_run = [this] {
        if (!showing_)
            in_run_ = false;
    };
    connect(lineEdit(), &QLineEdit::cursorPositionChanged, this, end_run);
    connect(lineEdit(), &QLineEdit::selectionChanged, this, end_run);
    connect(this, &QDateTimeEdit::dateTimeChanged, this, end_run);
    // A click where the cursor already stands moves nothing but ends the run too.
    lineEdit()->installEventFilter(this);
}

bool TypedDateTimeEdit::eventFilter(QObject *watched, QEvent *event) {
    if (watched == lineEdit() &&
        (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick))
        in_run_ = false;
    return QDateTimeEdit::eventFilter(watched, event);
}

void TypedDateTimeEdit::keyPressEvent(QKeyEvent *event) {
    const QString typed = event->text();
    // Text as Qt itself inserts it: printable, no modifier but Shift or the keypad's.
    // Modifier keys alone (the Shift pressed for ":") carry no text and pass.
    const bool inserts = !isReadOnly() && !typed.isEmpty() && typed.at(0).isPrint() &&
                         !(event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier));
    if (inserts) {
        const TypedLayout layout = typed_layout(displayFormat(), minimumDateTime(), maximumDateTime());
        if (layout.isValid() && layout.parts.size() == sectionCount()) {
            if (!in_run_)
                begin_run(layout);
            run_.text += typed;
            show_reading(read_typed_run(run_, layout));
            event->accept();
            return;
        }
    }
    if ((event->key() == Qt::Key_Left || event->key() == Qt::Key_Right) &&
        !(event->modifiers() & ~Qt::KeypadModifier)) {
        // One character from the cursor, never from the far end of a selection
        // (where text editing outside Windows would first collapse it): the
        // cursor's side of a selected section tells where the user stands.
        lineEdit()->deselect();
    }
    // Any other key but a modifier alone (Backspace, the arrows, Tab) ends the
    // run of typed characters.
    switch (event->key()) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
        break;
    default:
        in_run_ = false;
    }
    QDateTimeEdit::keyPressEvent(event);
}

void TypedDateTimeEdit::focusInEvent(QFocusEvent *event) {
    in_run_ = false;
    QDateTimeEdit::focusInEvent(event);
}

void TypedDateTimeEdit::begin_run(const TypedLayout &layout) {
    const QScopedValueRollback<bool> showing(showing_, true);
    QLineEdit *edit = lineEdit();
    in_run_ = true;
    run_ = TypedRun{};
    // Qt makes the section at the cursor the current one.
    if (edit->hasSelectedText())
        edit->setCursorPosition(edit->selectionStart());
    run_.part = currentSectionIndex();
    const QString shown = sectionText(currentSection());
    // A part that Backspace left half typed goes on from its digits when the
    // cursor stands at their end; a whole part is typed afresh.
    const int cursor = edit->cursorPosition();
    if (edit->text() != textFromDateTime(dateTime()) && shown.size() < layout.parts[run_.part].width &&
        edit->text().midRef(cursor - shown.size(), shown.size()) == shown) {
        run_.text = shown;
    }
    run_.before = dateTime();
}

void TypedDateTimeEdit::show_reading(const RunReading &reading) {
    const QScopedValueRollback<bool> showing(showing_, true);
    setDateTime(reading.value);
    // setDateTime leaves a text that Qt did not take as it was.
    if (lineEdit()->text() != textFromDateTime(dateTime()))
        lineEdit()->setText(textFromDateTime(dateTime()));
    setSelectedSection(sectionAt(reading.part));
    if (reading.started) {
        QLineEdit *edit = lineEdit();
        edit->setCursorPosition(edit->selectionStart() + edit->selectedText().size());
    }
}
