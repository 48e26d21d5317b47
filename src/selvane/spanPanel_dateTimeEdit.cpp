#include "spanPanel_dateTimeEdit.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QString>
#include <QValidator>

TypedDateTimeEdit::TypedDateTimeEdit(QWidget *parent) : QDateTimeEdit(parent) {}

TypedDateTimeEdit::TypedDateTimeEdit(const QDateTime &datetime, QWidget *parent) : QDateTimeEdit(datetime, parent) {}

void TypedDateTimeEdit::keyPressEvent(QKeyEvent *event) {
    const QString typed = event->text();
    // Text as Qt itself inserts it: printable, no modifier but Shift or the keypad's.
    // Modifier keys alone (the Shift pressed for ":") carry no text and pass.
    const bool inserts = !isReadOnly() && !typed.isEmpty() && typed.at(0).isPrint() &&
                         !(event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier));
    if (inserts) {
        if (separator_passed(typed)) {
            event->accept();
            return;
        }
        if (!fits(typed))
            select_section_at_selection();
    } else if ((event->key() == Qt::Key_Left || event->key() == Qt::Key_Right) &&
               !(event->modifiers() & ~Qt::KeypadModifier)) {
        // One character from the cursor, never from the far end of a selection
        // (where text editing outside Windows would first collapse it): the
        // cursor's side of a selected section tells where the user stands.
        lineEdit()->deselect();
    }
    QDateTimeEdit::keyPressEvent(event);
}

// The current section is selected whole with the cursor at its start, as Qt
// leaves it when it moved on by itself, and the text typed is the separator
// just before it.
bool TypedDateTimeEdit::separator_passed(const QString &typed) const {
    const QLineEdit *edit = lineEdit();
    const int start = edit->selectionStart();
    return edit->hasSelectedText() && edit->cursorPosition() == start &&
           edit->selectedText() == sectionText(currentSection()) && start >= typed.size() &&
           edit->text().midRef(start - typed.size(), typed.size()) == typed;
}

// Whether Qt's validation takes the text the line edit would make of this key.
bool TypedDateTimeEdit::fits(const QString &typed) const {
    const QLineEdit *edit = lineEdit();
    QString text = edit->text();
    int pos = edit->hasSelectedText() ? edit->selectionStart() : edit->cursorPosition();
    text.replace(pos, edit->selectedText().size(), typed);
    pos += typed.size();
    return validate(text, pos) != QValidator::Invalid;
}

void TypedDateTimeEdit::select_section_at_selection() {
    QLineEdit *edit = lineEdit();
    // Qt makes the section at the cursor the current one.
    if (edit->hasSelectedText())
        edit->setCursorPosition(edit->selectionStart());
    setSelectedSection(currentSection());
}
