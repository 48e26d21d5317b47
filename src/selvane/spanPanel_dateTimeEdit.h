// The date-time editor of the custom range dialog and the export tab: a
// QDateTimeEdit that takes a date and time typed in full as typed.
#pragma once

#include <QDateTime>
#include <QDateTimeEdit>

class QKeyEvent;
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
// a character that Qt's own validation would refuse first selects the one
// section where the selection or the cursor begins, so that it starts that
// section afresh. Left and Right step one character from the cursor on every
// platform, never from the far end of a selection, so that one Right from a
// double-clicked section reaches the next one. Everything else, Tab, stepping,
// a single section typed, is Qt's.
class TypedDateTimeEdit : public QDateTimeEdit {
    Q_OBJECT

public:
    explicit TypedDateTimeEdit(QWidget *parent = nullptr);
    explicit TypedDateTimeEdit(const QDateTime &datetime, QWidget *parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    bool separator_passed(const QString &typed) const;
    bool fits(const QString &typed) const;
    void select_section_at_selection();
};
