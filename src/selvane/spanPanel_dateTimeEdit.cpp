#include "spanPanel_dateTimeEdit.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QString>
#include <QValidator>

namespace {

// The literal text between the first two sections of a display format: "-" in
// "yyyy-MM-dd HH:mm:ss".
QString first_separator(const QString &format) {
    int start = 0;
    while (start < format.size() && format.at(start) == format.at(0))
        ++start;
    int end = start;
    while (end < format.size() && !format.at(end).isLetter())
        ++end;
    return format.mid(start, end - start);
}

} // namespace

TypedDateTimeEdit::TypedDateTimeEdit(QWidget *parent) : QDateTimeEdit(parent) {}

TypedDateTimeEdit::TypedDateTimeEdit(const QDateTime &datetime, QWidget *parent) : QDateTimeEdit(datetime, parent) {}

void TypedDateTimeEdit::keyPressEvent(QKeyEvent *event) {
    const QString typed = event->text();
    // Text as Qt itself inserts it: printable, no modifier but Shift or the keypad's.
    // Modifier keys alone (the Shift pressed for ":") carry no text and pass.
    const bool inserts = !isReadOnly() && !typed.isEmpty() && typed.at(0).isPrint() &&
                         !(event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier));
    if (inserts) {
        type(event);
        return;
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
        run_.clear();
    }
    QDateTimeEdit::keyPressEvent(event);
}

void TypedDateTimeEdit::mousePressEvent(QMouseEvent *event) {
    run_.clear();
    QDateTimeEdit::mousePressEvent(event);
}

void TypedDateTimeEdit::focusInEvent(QFocusEvent *event) {
    run_.clear();
    QDateTimeEdit::focusInEvent(event);
}

// Types one character of a run; tells whether the field took it.
bool TypedDateTimeEdit::type(QKeyEvent *event) {
    if (take(event) || (!retyping_ && retyped_from_the_start()))
        return true;
    // A digit Qt refused ends the section as typed so far ("2" in the hour
    // after "24"): it then holds what it shows, as Enter or leaving the field
    // would make it. Anything else refused leaves the section open to digits.
    if (event->text().at(0).isDigit() && lineEdit()->text() != textFromDateTime(dateTime()))
        interpretText();
    return false;
}

// Adds the key's text to the run and hands it to Qt; tells whether the field
// took it (changed its text, cursor or selection) or Qt refused it.
bool TypedDateTimeEdit::take(QKeyEvent *event) {
    const QString typed = event->text();
    const bool starts_run = run_.isEmpty();
    const bool passed = separator_passed(typed);
    if (starts_run) {
        run_before_ = dateTime();
        // Only where the user placed the cursor or selection: once Qt moves
        // through the sections by itself, what it refuses stays refused.
        if (!passed && !fits(typed))
            select_section_at_selection();
        run_section_ = currentSection();
    }
    run_ += typed;
    if (passed) {
        event->accept();
        return true;
    }
    const QLineEdit *edit = lineEdit();
    const QString text = edit->text();
    const int cursor = edit->cursorPosition(), selection = edit->selectionStart();
    QDateTimeEdit::keyPressEvent(event);
    return edit->text() != text || edit->cursorPosition() != cursor || edit->selectionStart() != selection;
}

// Called when Qt refused the run's last character. A run begun after the first
// section that holds a first section typed in full and the separator after it
// ("2026-" typed from the hour) is a date and time typed in full: the field
// gets back what it held before the run, and the run is typed again from the
// first section. Kept only when the first section was full by itself (Qt moved
// on before the separator) and every character was taken; otherwise the field
// is put back as the run left it.
bool TypedDateTimeEdit::retyped_from_the_start() {
    const QString separator = first_separator(displayFormat());
    const int separator_at = separator.isEmpty() ? -1 : run_.indexOf(separator);
    if (separator_at <= 0 || run_section_ == sectionAt(0))
        return false;
    const QString run = run_;
    const Section section = run_section_;
    const QDateTime before = run_before_;
    retyping_ = true;
    const auto type_run = [&](Section from, int separator_must_be_passed) {
        run_.clear();
        setDateTime(before);
        setSelectedSection(from);
        bool all_taken = true;
        for (int i = 0; i < run.size(); ++i) {
            QKeyEvent key(QEvent::KeyPress, run.at(i).toUpper().unicode(), Qt::NoModifier, QString(run.at(i)));
            if (i == separator_must_be_passed && !separator_passed(QString(run.at(i))))
                return false;
            all_taken = type(&key) && all_taken;
        }
        return all_taken;
    };
    const bool retyped = type_run(sectionAt(0), separator_at);
    if (!retyped)
        type_run(section, -1);
    retyping_ = false;
    return retyped;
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
