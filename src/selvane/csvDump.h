// The export tab: picks tags from the catalogue into an export list, takes a
// time range and a sampling interval, confirms and runs one background
// export at a time with progress and cancel.
#pragma once

#include "dumpRunner.h"

#include <QString>
#include <QStringList>
#include <QWidget>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <vector>

class QDateTimeEdit;
class QLineEdit;
class QProgressBar;
class QPushButton;
class TagListView;

class CsvDumpWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 max_duration_seconds = 432000;

    explicit CsvDumpWidget(QWidget *parent = nullptr);
    ~CsvDumpWidget() override;

    void initUI();
    // The display text of every catalogue tag: "<id>: <name> (<desc>)".
    QStringList _taginfo_to_list() const;
    void populate_listWidget1();
    // `entry`: the clicked entry's place in `list_widget`, rows the search hides included.
    void handle_item_clicked(int entry, TagListView *list_widget, const QString &list_name);

    QLineEdit *search_box = nullptr;
    // Each entry carries its tag's id and name, so the export never parses them
    // back out of the display text.
    TagListView *listWidget1 = nullptr; // "DB tags"
    TagListView *listWidget2 = nullptr; // "Export tags", in export column order
    QDateTimeEdit *start_time_edit = nullptr;
    QDateTimeEdit *end_time_edit = nullptr;
    QLineEdit *sampling_time_edit = nullptr;
    QPushButton *export_button = nullptr;
    QPushButton *cancel_button = nullptr;
    QProgressBar *progress_bar = nullptr;
    int last_selected_row_list1 = -1;
    int last_selected_row_list2 = -1;
    std::unique_ptr<WorkerThread> worker_thread; // the latest export's worker, kept after it ends

    // Called on each new worker before it starts (tests inject a fake read here).
    std::function<void(WorkerThread &)> configure_worker;

public Q_SLOTS:
    // Hand-over from the viewer: refills both lists, moves the given tags to
    // the export list and sets the range. An end before 0 (the viewer has no
    // window end yet) means now, keeping the span.
    void load_screen_tags(const std::vector<int> &tag_ids, qint64 start_ts, qint64 end_ts);
    void search();
    // The int arguments are entries: places in the list, rows the search hides included.
    void handle_item_clicked_list1(int entry);
    void handle_item_clicked_list2(int entry);
    void move_single_item_to_right(int entry);
    void move_single_item_to_left(int entry);
    void move_to_right();
    void move_to_left();
    void export_data();
    void on_task_completed();

private:
    // Moves the entries (in this order) from the one list to the end of the other.
    static void move_items(TagListView *from, const std::vector<int> &entries, TagListView *to);
    void show_export_error(const QString &text);

    QString export_failure_; // reason sent by the current worker, shown when it finishes
};

// "<days> days, <hours> hours, <minutes> minutes" of the wall-clock time between two instants.
QString export_duration_text(qint64 start_ts, qint64 end_ts);
// "export_<end as %Y%m%d_%H%M%S>.csv"
QString default_export_file_name(qint64 end_ts);
