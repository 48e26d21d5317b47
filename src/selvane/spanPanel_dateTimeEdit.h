// The date-time editor of the custom range dialog and the export tab: a
// QDateTimeEdit that reads a date and time typed in one go by its separators.
#pragma once

#include <QDateTime>
#include <QDateTimeEdit>
#include <QString>
#include <QStringList>
#include <QVector>

class QEvent;
class QFocusEvent;
class QKeyEvent;

// The numeric parts of a display format in order ("yyyy-MM-dd HH:mm:ss" has
// six), the text between two parts, and the range of values the field takes.
struct TypedLayout {
    enum class Unit { Year, Month, Day, Hour, Minute, Second };
    struct Part {
        Unit unit;
        int width; // the most digits the part shows
    };
    QVector<Part> parts;
    QStringList separators; // separators[i] stands between parts[i] and parts[i + 1]
    QDateTime minimum, maximum;

    bool isValid() const { return !parts.isEmpty(); }
};

// The layout of a format made of numeric parts only: years of four digits,
// months, days, 24-hour hours, minutes and seconds. Any other format (month
// names, AM/PM, milliseconds) gives an empty layout.
TypedLayout typed_layout(const QString &format, const QDateTime &minimum, const QDateTime &maximum);

// The keys typed in a row since the user placed the cursor or selection.
struct TypedRun {
    QString text;     // the keys, after the digits of a part left half typed where it began
    int part = 0;     // the part where the run began
    QDateTime before; // what the field held before the run
};

// What a run reads as: the value, and the part the next key goes on in,
// either begun by the run (the next digit adds to it) or not yet.
struct RunReading {
    QDateTime value;
    int part = 0;
    bool started = false;
};

// A run that holds separators is read by them: what stands between two of
// them is one part whatever its length, and the separators name the parts
// (a run from a later part whose first piece is a year and whose separators
// follow the format from the year is a whole date). A part reads as its number
// when that fits it, else as its longest leading digits that fit; a part that
// nothing fits, or that the run did not reach, keeps the value before the run.
// Separators that fit neither where the run began nor from the year are
// refused, and the digits read as digits alone: each part takes digits while
// they can still make a value it takes and moves on once full; a digit that
// nothing can follow is refused. The value has no milliseconds, is kept in the
// layout's range, and reads a local time that a clock change skips as
// local_date_time does.
RunReading read_typed_run(const TypedRun &run, const TypedLayout &layout);

// A local date and time as PostgreSQL reads one: a time in the gap that a
// clock change forward skips takes the offset in force before the change
// (02:30 on the night the clock goes from 02:00 to 03:00 is 03:30).
QDateTime local_date_time(const QDate &date, const QTime &time);

// A QDateTimeEdit whose printable keys go to read_typed_run: after each key
// the field holds and shows what the run typed so far reads as, so a slip in
// one part never moves another and the text shown is always the value held.
// The run begins in the part where the user placed the selection or cursor
// (a part left half typed by Backspace goes on from its digits). Any other
// key, a click, focus and any change the run did not make (a value set from
// outside, a step, a paste) end it; Left and Right step one character from
// the cursor on every platform, never from the far end of a selection.
// Everything else (stepping, Tab, Backspace, paste, Enter) is Qt's.
class TypedDateTimeEdit : public QDateTimeEdit {
    Q_OBJECT

public:
    explicit TypedDateTimeEdit(QWidget *parent = nullptr);
    explicit TypedDateTimeEdit(const QDateTime &datetime, QWidget *parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void end_run_on_changes();
    void begin_run(const TypedLayout &layout);
    void show_reading(const RunReading &reading);

    TypedRun run_;
    bool in_run_ = false;
    bool showing_ = false; // the field changes to show the run
};
