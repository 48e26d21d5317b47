// The modal dialog that fills the 16 signal slots from the database's tag
// catalogue: the slots on the left, the searchable catalogue on the right.
#pragma once

#include "histlink/histlink.h"
#include "modal_runner_serverWait.h"
#include "signalPicker_tagList.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <vector>

class QLineEdit;
class QPoint;
class QPushButton;
class QTableWidget;

// One slot of the dialog's result: a tag, or std::nullopt for "no tag".
struct SelectedSignal {
    int tag_id = -1;
    QString tag_name;
    QString desc;
    friend bool operator==(const SelectedSignal &a, const SelectedSignal &b) {
        return a.tag_id == b.tag_id && a.tag_name == b.tag_name && a.desc == b.desc;
    }
};

class SelectionDialog : public QDialog {
    Q_OBJECT
public:
    // Throws std::runtime_error when the connection settings are not loaded.
    SelectionDialog();

    QStringList _taginfo_to_list() const;
    std::vector<int> get_selected_tag_ids() const;

public Q_SLOTS:
    void show_signal_list_context_menu(const QPoint &pos);

public:
    void populate_selected_signals(const QStringList &tag_names);

public Q_SLOTS:
    // Starts reading the catalogue off the GUI thread and returns; the dialog
    // stays responsive and its other buttons usable while it waits, with
    // Refresh disabled until the answer has been taken. Closing the dialog
    // ends the wait at once and drops its answer, logging nothing.
    void refresh_tag_list();
    // `entry`: the catalogue entry's place in signal_list, hidden entries included.
    void insert_signal_to_selected(int entry);
    void show_table_context_menu(const QPoint &pos);

public:
    void _swap_table_rows(int row1, int row2);

public Q_SLOTS:
    void search();
    void on_ok_button_clicked();
    void on_reset_button_clicked();

public:
    void highlight_duplicates();

    QTableWidget *selected_table = nullptr;
    QLineEdit *search_box = nullptr;
    TagListView *signal_list = nullptr;
    QPushButton *cancel_button = nullptr;
    QPushButton *ok_button = nullptr;
    QPushButton *refresh_button = nullptr;
    // Empty until OK; then one entry per slot, in slot order.
    std::vector<std::optional<SelectedSignal>> selected_signals;

private:
    // Steps shared by OK and get_selected_tag_ids: the id before the first ":".
    std::optional<int> _row_tag_id(int row) const;
    bool _row_is_empty(int row) const;
    // Takes the catalogue read's answer on the GUI thread.
    void _take_refresh(std::vector<histlink::TagInfo> &tags, const std::optional<ServerFailure> &failure);

    ServerWait refresh_wait_{"signalPicker"};
};

// Seconds the catalogue refresh waits for the server before giving up, when
// the settings name no connect timeout.
inline constexpr int kRefreshConnectTimeoutSec = 10;

// The box a failed refresh shows: what failed, why (a lock held on the
// catalogue by another session said in words), and the server's text.
QString refresh_failure_text(const std::string &error, const std::string &sqlstate);
