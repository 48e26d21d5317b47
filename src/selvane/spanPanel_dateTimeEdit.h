// The date-time editor of the custom range dialog and the export tab: a
// QDateTimeEdit that takes a date and time typed in full as typed.
#pragma once

#include <QDateTime>
#include <QDateTimeEdit>

class QFocusEvent;
class QKeyEvent;
class QMouseEvent;
class QString;

// QDateTimeEdit edits one section at a time, and three of its rules garble a
// date and time typed in one go:
// - A section that can take no further digit is left at once for the next one
//   (Qt selects it, the cursor at its start), so the separator typed next moves
//   on once more and the section after it is skipped ("2026-12" set the day).
// - A typed character replaces the selection, and text that spans several
//   sections (Ctrl+A, a triple click) cannot be one character: Qt refuses every
//   digit until a separator moves on from the current section.
// - A digit typed at a cursor inside a full section (after a click or the arrow
//   keys) makes that section too long, and Qt refuses it.
// Here a separator typed where Qt has just moved on by itself does nothing, and
// the first character typed where the user placed the cursor or selection,
// when Qt's own validation would refuse it there, first selects the one
// section where the selection or the cursor begins, so that it starts that
// section afresh. Left and Right step one character from the cursor on every
// platform, never from the far end of a selection, so that one Right from a
// double-clicked section reaches the next one. A date and time typed in full
// from a later section (the hour, say) cannot fit there: when Qt refuses a
// character of a run that holds a first section typed in full and the
// separator after it ("2026-"), the field goes back to what it held and the
// run is typed again from the first section. Anything else Qt refuses in the
// middle of a run stays refused, so a digit typed one too many never reaches an
// earlier section; a section it leaves unfinished ("2" after "24" in the hour)
// then holds what it shows. Backspace, the arrows, a click and focus end a run.
// Everything else, Tab, stepping, Backspace, a single section typed, is Qt's.
class TypedDateTimeEdit : public QDateTimeEdit {
    Q_OBJECT

public:
    explicit TypedDateTimeEdit(QWidget *parent = nullptr);
    explicit TypedDateTimeEdit(const QDateTime &datetime, QWidget *parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;

private:
    bool type(QKeyEvent *event);
    bool take(QKeyEvent *event);
    bool retyped_from_the_start();
    bool separator_passed(const QString &typed) const;
    bool fits(const QString &typed) const;
    void select_section_at_selection();

    // The characters typed in a row since the user last placed the cursor,
    // the section they began in and what the field held before them.
    QString run_;
    Section run_section_ = NoSection;
    QDateTime run_before_;
    bool retyping_ = false; // a run is being typed again
};
