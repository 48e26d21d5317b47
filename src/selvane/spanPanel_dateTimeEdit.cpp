#include "spanPanel_dateTimeEdit.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QString>
#include <QValidator>

#include <vector>

namespace {

// One numeric section of a display format: its most digits and the literal
// text that follows it.
struct FormatField {
    int width = 0;
    QString after;
};

std::vector<FormatField> format_fields(const QString &format) {
    static const QString kSectionLetters = QStringLiteral("yMdHhms");
    std::vector<FormatField> fields;
    for (int i = 0; i < format.size();) {
        int end = i;
        while (end < format.size() && format.at(end) == format.at(i))
            ++end;
        if (kSectionLetters.contains(format.at(i)))
            fields.push_back({end - i, {}});
        else if (!fields.empty())
            fields.back().after += format.mid(i, end - i);
        i = end;
    }
    return fields;
}

// Whether `run` can be the start of text typed from field `first` on: each
// field one digit up to its width, then its literal text, which a full field
// may leave out because Qt moves on by itself.
bool run_fits(const std::vector<FormatField> &fields, size_t first, const QString &run) {
    int pos = 0;
    for (size_t f = first; f < fields.size(); ++f) {
        int digits = 0;
        while (pos < run.size() && digits < fields[f].width && run.at(pos).isDigit())
            ++pos, ++digits;
        if (pos == run.size())
            return true;
        if (digits == 0)
            return false;
        const QString &literal = fields[f].after;
        if (digits == fields[f].width && !run.midRef(pos).startsWith(literal.left(run.size() - pos)))
            continue;
        for (const QChar expected : literal) {
            if (pos == run.size())
                return true;
            if (run.at(pos++) != expected)
                return false;
        }
    }
    return pos == run.size();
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
        if (retyped_from_the_start(typed)) {
            event->accept();
            return;
        }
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
    // Any other key but a modifier alone ends the run of typed characters.
    switch (event->key()) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
        break;
    default:
        if (!inserts)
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

// Adds `typed` to the run. When the run no longer fits from the section it
// began in but fits the whole format, the field gets back what it held before
// the run, and the run is typed again from the first section.
bool TypedDateTimeEdit::retyped_from_the_start(const QString &typed) {
    if (run_.isEmpty()) {
        run_section_ = currentSection();
        run_before_ = dateTime();
    }
    run_ += typed;
    const std::vector<FormatField> fields = format_fields(displayFormat());
    size_t first = 0;
    while (first < size_t(sectionCount()) && sectionAt(int(first)) != run_section_)
        ++first;
    if (first == 0 || first >= fields.size() || run_fits(fields, first, run_) || !run_fits(fields, 0, run_))
        return false;
    const QString run = run_;
    run_.clear();
    setDateTime(run_before_);
    setSelectedSection(sectionAt(0));
    for (const QChar c : run) {
        QKeyEvent key(QEvent::KeyPress, c.toUpper().unicode(), Qt::NoModifier, QString(c));
        keyPressEvent(&key);
    }
    return true;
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
