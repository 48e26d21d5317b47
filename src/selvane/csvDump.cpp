/*
 * Lets the user move tags between a catalogue list and an export list, choose a time span and a
 * sampling interval, and write the result to a csv file on a background thread. export_data reads
 * the right-hand list and the editors, refuses bad input, asks for a file and a confirmation, then
 * starts a WorkerThread with the collected export_info. The thread's finished signal leads to
 * on_task_completed, which restores the buttons and reports how the export ended. worker_thread
 * keeps the worker after it ends, so its result can still be read, until the next export replaces
 * it.
 */
#include "csvDump.h"

#include "modal_runner.h"
#include "sharedState.h"
#include "signalPicker_tagList.h"
#include "spanPanel_dateTimeEdit.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDateTime>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QSet>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <ctime>
#include <optional>

namespace {

// Local wall-clock seconds: the instant shifted by the zone offset in force at it.
qint64 wall_seconds(qint64 ts) {
    const std::time_t t = static_cast<std::time_t>(ts);
    std::tm tm{};
    localtime_r(&t, &tm);
    return ts + tm.tm_gmtoff;
}

// C++ division truncates towards zero, so this takes one off when the remainder is nonzero and the
// signs differ: -1800 / 86400 gives 0, but the result here is -1. The divisor must not be zero.
qint64 floor_div(qint64 a, qint64 b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

QString decimal(qint64 v) {
    return QString::fromStdString(std::to_string(v));
}

} // namespace

QString export_duration_text(qint64 start_ts, qint64 end_ts) {
    // Like a signed day/second split: a negative wall-clock span (an hour
    // gained at the end of daylight-saving time) gives -1 days and a positive rest.
    const qint64 diff = wall_seconds(end_ts) - wall_seconds(start_ts);
    const qint64 days = floor_div(diff, 86400);
    // Flooring the days keeps this in 0..86399. From 01:50 to 01:20 on the wall clock the
    // difference is -1800, so days is -1 and rest is 84600, shown as 23 hours, 30 minutes.
    const qint64 rest = diff - days * 86400;
    // Leftover seconds are dropped, not rounded: a span of 59 seconds reads as 0 minutes.
    return decimal(days) + QStringLiteral(" days, ") + decimal(rest / 3600) + QStringLiteral(" hours, ") +
           decimal(rest % 3600 / 60) + QStringLiteral(" minutes");
}

// The name depends on the end time alone, so two exports with the same end are offered the same
// file name.
QString default_export_file_name(qint64 end_ts) {
    return QStringLiteral("export_") + qlocal_time_text(end_ts, "%Y%m%d_%H%M%S") + QStringLiteral(".csv");
}

CsvDumpWidget::CsvDumpWidget(QWidget *parent) : QWidget(parent) {
    initUI();
}

CsvDumpWidget::~CsvDumpWidget() {
    if (worker_thread && worker_thread->isRunning()) {
        // Nothing may reach this half-destroyed tab any more.
        QObject::disconnect(worker_thread.get(), nullptr, this, nullptr);
        // The progress bar is a receiver of its own, so disconnecting this tab does not cover it.
        QObject::disconnect(worker_thread.get(), nullptr, progress_bar, nullptr);
        // Stop comes before wait; otherwise closing the tab would block for the rest of the
        // export.
        worker_thread->stop();
        // Destroying a QThread that is still running aborts the program, so the thread must have
        // ended before the worker_thread member is released.
        worker_thread->wait();
    }
}

void CsvDumpWidget::initUI() {
    auto *main_layout = new QVBoxLayout(this);
    auto *content_layout = new QHBoxLayout();

    auto *db_tags_group = new QGroupBox(QStringLiteral("DB tags"), this);
    auto *db_tags_layout = new QVBoxLayout(db_tags_group);
    auto *search_layout = new QHBoxLayout();
    search_box = new QLineEdit(db_tags_group);
    search_box->setPlaceholderText(QStringLiteral("Search"));
    search_layout->addWidget(search_box);
    listWidget1 = new TagListView(db_tags_group);
    db_tags_layout->addLayout(search_layout);
    db_tags_layout->addWidget(listWidget1);
    connect(search_box, &QLineEdit::textChanged, this, &CsvDumpWidget::search);

    auto *export_tags_group = new QGroupBox(QStringLiteral("Export tags"), this);
    auto *export_tags_layout = new QVBoxLayout(export_tags_group);
    listWidget2 = new TagListView(export_tags_group);
    export_tags_layout->addWidget(listWidget2);

    auto *button_layout = new QVBoxLayout();
    button_layout->addStretch();
    auto *move_to_right_button = new QPushButton(QStringLiteral(">>"), this);
    connect(move_to_right_button, &QPushButton::clicked, this, &CsvDumpWidget::move_to_right);
    auto *move_to_left_button = new QPushButton(QStringLiteral("<<"), this);
    connect(move_to_left_button, &QPushButton::clicked, this, &CsvDumpWidget::move_to_left);
    button_layout->addWidget(move_to_right_button);
    button_layout->addWidget(move_to_left_button);
    button_layout->addStretch();

    content_layout->addWidget(db_tags_group);
    content_layout->addLayout(button_layout);
    content_layout->addWidget(export_tags_group);
    main_layout->addLayout(content_layout);

    auto *export_settings_group = new QGroupBox(QStringLiteral("Export Settings"), this);
    auto *export_settings_layout = new QFormLayout(export_settings_group);
    start_time_edit = new TypedDateTimeEdit(QDateTime::currentDateTime(), export_settings_group);
    end_time_edit = new TypedDateTimeEdit(QDateTime::currentDateTime(), export_settings_group);
    for (QDateTimeEdit *edit : {start_time_edit, end_time_edit}) {
        edit->setCalendarPopup(true);
        edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        // Stepping a value starts at the hours instead of the year, the first section of the
        // format.
        edit->setCurrentSection(QDateTimeEdit::HourSection);
    }
    const QLocale english_locale(QLocale::English);
    start_time_edit->setLocale(english_locale);
    end_time_edit->setLocale(english_locale);

    sampling_time_edit = new QLineEdit(QStringLiteral("1"), export_settings_group);
    // Restricts typing only; export_data parses the text again, because unfinished input can
    // remain in the field.
    sampling_time_edit->setValidator(new QIntValidator(1, 1000000, sampling_time_edit));

    export_settings_layout->addRow(QStringLiteral("Start Time:"), start_time_edit);
    export_settings_layout->addRow(QStringLiteral("End Time:"), end_time_edit);
    export_settings_layout->addRow(QStringLiteral("Sampling Time (s):"), sampling_time_edit);
    main_layout->addWidget(export_settings_group);

    auto *export_button_layout = new QHBoxLayout();
    export_button_layout->addStretch();
    export_button = new QPushButton(QStringLiteral("Export"), this);
    connect(export_button, &QPushButton::clicked, this, &CsvDumpWidget::export_data);
    export_button_layout->addWidget(export_button);
    cancel_button = new QPushButton(QStringLiteral("Cancel"), this);
    // There is no worker to cancel yet; export_data enables the button and connects it to the
    // worker it creates.
    cancel_button->setEnabled(false);
    export_button_layout->addWidget(cancel_button);
    progress_bar = new QProgressBar(this);
    progress_bar->setValue(0);
    export_button_layout->addWidget(progress_bar);
    main_layout->addLayout(export_button_layout);

    listWidget1->setSelectionMode(QAbstractItemView::MultiSelection);
    listWidget2->setSelectionMode(QAbstractItemView::MultiSelection);

    // Needs both lists to exist, since it fills the left one and clears the right one.
    populate_listWidget1();

    connect(listWidget1, &TagListView::entryDoubleClicked, this, &CsvDumpWidget::move_single_item_to_right);
    connect(listWidget2, &TagListView::entryDoubleClicked, this, &CsvDumpWidget::move_single_item_to_left);
    // -1 means that no row was clicked yet; a Shift-click then acts like a plain click.
    last_selected_row_list1 = -1;
    last_selected_row_list2 = -1;
    connect(listWidget1, &TagListView::entryClicked, this, &CsvDumpWidget::handle_item_clicked_list1);
    connect(listWidget2, &TagListView::entryClicked, this, &CsvDumpWidget::handle_item_clicked_list2);

    auto *instructions_label = new QLabel(
        QStringLiteral("Hints: Use Shift or Ctrl to select multiple items. Double-click to move items."), this);
    instructions_label->setAlignment(Qt::AlignCenter);
    main_layout->addWidget(instructions_label);

    // An empty pointer marks that no export was started; the destructor and on_task_completed test
    // for it.
    worker_thread.reset();
}

// Reads the catalogue itself, not the list models, so moved or filtered tags do not change the
// result.
QStringList CsvDumpWidget::_taginfo_to_list() const {
    QStringList texts;
    for (const histlink::TagInfo &tag : TSDBConn::tag_list)
        texts.append(tag_display_text(tag));
    return texts;
}

// Resets both lists together, because a tag left on the right would otherwise also appear on the
// left.
void CsvDumpWidget::populate_listWidget1() {
    listWidget1->tags()->set_tags(TSDBConn::tag_list);
    listWidget2->tags()->clear();
}

// Runs at each change of the search text and filters the left list; the export list is not
// affected.
void CsvDumpWidget::search() {
    listWidget1->tags()->filter(search_box->text());
}

// Replaces the current choice of tags and the time span. Ids that are not in the catalogue are
// silently ignored.
void CsvDumpWidget::load_screen_tags(const std::vector<int> &tag_ids, qint64 start_ts, qint64 end_ts) {
    listWidget2->tags()->clear();
    populate_listWidget1();
    // The set drops repeated ids and spares a scan of tag_ids for each catalogue entry.
    const QSet<int> wanted(tag_ids.begin(), tag_ids.end());
    // Last catalogue entry first, as the export list has always received them.
    std::vector<int> moved;
    const TagListModel &tags = *listWidget1->tags();
    // Entry numbers are gathered first and moved together, so the list does not change under the
    // scan. With catalogue ids 10, 20, 30 and wanted ids 10 and 30, moved becomes 2, 0.
    for (int entry = tags.entry_count() - 1; entry >= 0; --entry)
        if (wanted.contains(tags.entry(entry).tag_id))
            moved.push_back(entry);
    move_items(listWidget1, moved, listWidget2);
    if (end_ts < 0) {
        // No window end yet (live, before the first sample): the span ends now.
        const qint64 span = std::max<qint64>(0, end_ts - start_ts);
        // The span was taken from the old end before this overwrites it: start -3601 and end -1
        // give 3600, so the editors show the last hour. A start after the end gives a span of 0.
        end_ts = QDateTime::currentSecsSinceEpoch();
        start_ts = end_ts - span;
    }
    start_time_edit->setDateTime(QDateTime::fromSecsSinceEpoch(start_ts));
    end_time_edit->setDateTime(QDateTime::fromSecsSinceEpoch(end_ts));
}

void CsvDumpWidget::handle_item_clicked_list1(int entry) {
    handle_item_clicked(entry, listWidget1, QStringLiteral("list1"));
}

void CsvDumpWidget::handle_item_clicked_list2(int entry) {
    handle_item_clicked(entry, listWidget2, QStringLiteral("list2"));
}

// Turns clicks into the usual Shift and Ctrl behaviour on top of MultiSelection mode, in which a
// press merely toggles a row.
void CsvDumpWidget::handle_item_clicked(int entry, TagListView *list_widget, const QString &list_name) {
    if (entry < 0)
        return;
    // The signal carries the entry alone, so the keys are read from the application.
    const Qt::KeyboardModifiers modifiers = QGuiApplication::keyboardModifiers();
    const int current_row = entry;
    // A reference, so that the assignment at the end updates the member belonging to the clicked
    // list.
    int &anchor = list_name == QLatin1String("list1") ? last_selected_row_list1 : last_selected_row_list2;

    // The comparison is exact: Shift together with Ctrl falls through to the plain click.
    if (modifiers == Qt::ShiftModifier && anchor >= 0) {
        // Adds the range to the selection; hidden rows count, vanished rows do not.
        list_widget->select_entries(std::min(anchor, current_row), std::max(anchor, current_row));
    } else if (modifiers == Qt::ControlModifier) {
        // The press already toggled the entry.
    } else {
        // Clearing first undoes whatever the press toggled, so a plain click leaves just this
        // entry selected.
        list_widget->clear_entry_selection();
        list_widget->set_entry_selected(current_row, true);
    }
    // The anchor follows Shift-clicks too: with anchor 2, Shift-clicking 5 adds 2 to 5, and
    // Shift-clicking 8 next adds 5 to 8.
    anchor = current_row;
}

// Double-clicks, the two arrow buttons and load_screen_tags all move tags through here. The
// numbers in entries refer to the source list, not to the target.
void CsvDumpWidget::move_items(TagListView *from, const std::vector<int> &entries, TagListView *to) {
    // Fresh entries: unselected and shown in the target, carrying the tag's id and name.
    to->tags()->append(from->tags()->take(entries));
}

// Moves the double-clicked entry alone, whatever else is selected.
void CsvDumpWidget::move_single_item_to_right(int entry) {
    move_items(listWidget1, {entry}, listWidget2);
}

void CsvDumpWidget::move_single_item_to_left(int entry) {
    move_items(listWidget2, {entry}, listWidget1);
}

void CsvDumpWidget::move_to_right() {
    move_items(listWidget1, listWidget1->tags()->selected_entries(), listWidget2);
}

void CsvDumpWidget::move_to_left() {
    move_items(listWidget2, listWidget2->tags()->selected_entries(), listWidget1);
}

void CsvDumpWidget::show_export_error(const QString &text) {
    message_box(this, QMessageBox::Information, QStringLiteral("Export Error"), text);
}

// Each refusal or cancelled dialog returns before the worker is created, so the buttons and the
// previous worker stay as they were.
void CsvDumpWidget::export_data() {
    export_info info;
    const TagListModel &chosen = *listWidget2->tags();
    for (int entry = 0; entry < chosen.entry_count(); ++entry) {
        // The two vectors run in parallel: the same index must mean the same tag in both.
        info.dbid_list.push_back(chosen.entry(entry).tag_id);
        info.tag_list.push_back(chosen.entry(entry).tag_name.toStdString());
    }
    if (info.dbid_list.empty()) {
        show_export_error(QStringLiteral("No tags selected for export!"));
        return;
    }

    const qint64 start_ts = start_time_edit->dateTime().toSecsSinceEpoch();
    const qint64 end_ts = end_time_edit->dateTime().toSecsSinceEpoch();
    // Equal times are refused as well, so the span is at least one second.
    if (end_ts <= start_ts) {
        show_export_error(QStringLiteral("End time must be greater than start time!"));
        return;
    }
    // Measured in elapsed seconds, so an hour gained at a clock change counts here although
    // export_duration_text leaves it out. The message states the limit as text and must be changed
    // along with the constant.
    if (end_ts - start_ts > max_duration_seconds) {
        show_export_error(QStringLiteral("Time range cannot exceed 5 days!"));
        return;
    }

    // The validator still lets the field hold "", "+" and the like while it is edited.
    const std::optional<long long> sampling = parse_int(sampling_time_edit->text().toStdString());
    // The range is tested before narrowing to int, so 3000000000 brings the message rather than a
    // changed value.
    if (!sampling || *sampling < INT_MIN || *sampling > INT_MAX) {
        show_export_error(QStringLiteral("Sampling time must be a whole number!"));
        return;
    }
    const int sampling_time = static_cast<int>(*sampling);

    QFileDialog dialog(this, QStringLiteral("Save File"), QString(),
                       QStringLiteral("Text Files (*.csv);;All Files (*)"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.selectFile(default_export_file_name(end_ts));
    if (exec_dialog(&dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString path = dialog.selectedFiles().constFirst();
    if (path.isEmpty())
        return;

    info.start_time_stamp = start_ts;
    info.end_time_stamp = end_ts;
    info.sampling_time = sampling_time;
    info.file_name = path;

    const QString text = QStringLiteral("Do you want to export data to csv as following?\nFile name: ") + path +
                         QStringLiteral("\nFrom: ") + qlocal_time_text(start_ts) + QStringLiteral("\nTo: ") +
                         qlocal_time_text(end_ts) + QStringLiteral("\nDuaration: ") +
                         export_duration_text(start_ts, end_ts) + QStringLiteral("\nNumber of tags: ") +
                         decimal(static_cast<qint64>(info.dbid_list.size())) + QStringLiteral("\nSampling Time: ") +
                         decimal(sampling_time) + QStringLiteral(" seconds");
    // Anything but Yes, including closing the box, ends the export before it starts.
    if (message_box(this, QMessageBox::Question, QStringLiteral("Export Confirmation"), text,
                    QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;

    // The previous worker has finished: Export stays disabled until its `finished` was handled.
    worker_thread = std::make_unique<WorkerThread>(info);
    export_failure_.clear();
    WorkerThread *worker = worker_thread.get();
    // QThread emits finished after run() returns, so a failure reason sent from run() is queued
    // ahead of it and is stored by the time on_task_completed reads it.
    connect(worker, &QThread::finished, this, &CsvDumpWidget::on_task_completed);
    connect(worker, &WorkerThread::progress_updated, progress_bar, &QProgressBar::setValue);
    // Connected anew for each export. Qt drops the old worker's connections when it is destroyed,
    // so a click reaches the current worker alone.
    connect(cancel_button, &QPushButton::clicked, worker, &WorkerThread::stop);
    // Taken at once: the export ends within moments, even on a stalled server.
    connect(cancel_button, &QPushButton::clicked, worker, [this] { cancel_button->setEnabled(false); });
    connect(worker, &WorkerThread::export_failed, this, [this](const QString &reason) { export_failure_ = reason; });
    // An optional hook, called while the worker is connected but not yet running, so its changes
    // are in place before the thread starts.
    if (configure_worker)
        configure_worker(*worker);

    export_button->setEnabled(false);
    cancel_button->setEnabled(true);
    progress_bar->setValue(0);
    worker->start();
}

namespace {

// What a failed or stopped export left in its file, for the outcome box.
QString kept_file_text(const WorkerThread &worker, const QString &ends) {
    // The caller picks the closing phrase by outcome, and it is passed on with its leading space.
    return csv_file_left_text(worker.file_name, worker.file_left(), ends);
}

} // namespace

void CsvDumpWidget::on_task_completed() {
    // Restored before any box opens and before the null check, so every path out leaves Export
    // usable.
    export_button->setEnabled(true);
    cancel_button->setEnabled(false);
    // Copied before clearing, because the failed case below still needs the text.
    const QString reason = export_failure_;
    export_failure_.clear();
    if (!worker_thread)
        return;
    const WorkerThread &worker = *worker_thread;
    // There is no default branch: a further ExportEnd value would show no box.
    switch (worker.export_end()) {
    case ExportEnd::completed:
        message_box(this, QMessageBox::Information, QStringLiteral("Export Complete"),
                    QStringLiteral("Data export to csv successfully!"));
        break;
    case ExportEnd::stopped:
        message_box(this, QMessageBox::Information, QStringLiteral("Export Cancelled"),
                    QStringLiteral("Data export to csv was cancelled.\n") +
                        kept_file_text(worker, QStringLiteral(" ends early")));
        break;
    case ExportEnd::failed:
        show_export_error(QStringLiteral("Data export to csv failed: ") + reason + QStringLiteral("\n") +
                          kept_file_text(worker, QStringLiteral(" is incomplete")));
        break;
    }
}

// Shows the tab alone; its lists stay empty, since no catalogue was loaded.
int csvDump_main(int argc, char **argv) {
    // Must exist before any widget is created. The widget is declared after it and so is destroyed
    // first, while the application is still there.
    QApplication app(argc, argv);
    CsvDumpWidget widget;
    widget.show();
    return exec_app(app);
}
