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
class QListWidget;
class QListWidgetItem;
class QProgressBar;
class QPushButton;

namespace histlink {
struct TagInfo;
}

class CsvDumpWidget : public QWidget {
    Q_OBJECT
public:
    // Item data of a list entry: the tag id and the tag name, so the export
    // never has to parse them back out of the display text.
    static constexpr int TagIdRole = Qt::UserRole;
    static constexpr int TagNameRole = Qt::UserRole + 1;
    static constexpr qint64 max_duration_seconds = 432000;

    explicit CsvDumpWidget(QWidget *parent = nullptr);
    ~CsvDumpWidget() override;

    void initUI();
    // The display text of every catalogue tag: "<id>: <name> (<desc>)".
    QStringList _taginfo_to_list() const;
    void populate_listWidget1();
    void handle_item_clicked(QListWidgetItem *item, QListWidget *list_widget, const QString &list_name);

    QLineEdit *search_box = nullptr;
    QListWidget *listWidget1 = nullptr; // "DB tags"
    QListWidget *listWidget2 = nullptr; // "Export tags", in export column order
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
    void handle_item_clicked_list1(QListWidgetItem *item);
    void handle_item_clicked_list2(QListWidgetItem *item);
    void move_single_item_to_right(QListWidgetItem *item);
    void move_single_item_to_left(QListWidgetItem *item);
    void move_to_right();
    void move_to_left();
    void export_data();
    void on_task_completed();

private:
    static QListWidgetItem *make_tag_item(const histlink::TagInfo &tag);
    static void move_item(QListWidget *from, QListWidgetItem *item, QListWidget *to);
    void show_export_error(const QString &text);

    QString export_failure_; // reason sent by the current worker, shown when it finishes
};

// "<days> days, <hours> hours, <minutes> minutes" of the wall-clock time between two instants.
QString export_duration_text(qint64 start_ts, qint64 end_ts);
// "export_<end as %Y%m%d_%H%M%S>.csv"
QString default_export_file_name(qint64 end_ts);
