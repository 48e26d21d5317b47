// The modal dialog that fills the 16 signal slots from the database's tag
// catalogue: the slots on the left, the searchable catalogue on the right.
// Also the searchable tag list it shows, which the export tab shows as well.
#pragma once

#include "histlink/histlink.h"
#include "server_wait.h"

#include <QAbstractListModel>
#include <QDialog>
#include <QListView>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>
#include <string>
#include <vector>

class QItemSelection;
class QLineEdit;
class QPoint;
class QPushButton;
class QTableWidget;

// "17: FIC101 (Feed flow)": how a tag is named wherever the user picks tags.
QString tag_display_text(const histlink::TagInfo &tag);

// One entry of a tag list: the display text, the tag it names, and the flags
// the search and the selection set.
struct TagEntry {
    QString text;
    QString folded; // text in lower case, what the search compares
    int tag_id = -1;
    QString tag_name;
    bool hidden = false;
    bool selected = false;
    quint64 selected_at = 0; // order of selection: the latest selection is the largest
};

// A list of tags, made for catalogues of tens of thousands: the entries in
// their order, and the rows a view shows, which are the entries not hidden.
// An entry is addressed by its place among all entries, hidden ones included;
// a view row only by a QModelIndex.
class TagListModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit TagListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    int entry_count() const { return static_cast<int>(entries_.size()); }
    const TagEntry &entry(int i) const { return entries_[static_cast<std::size_t>(i)]; }
    int entry_of(const QModelIndex &index) const; // -1 for an invalid index
    QModelIndex index_of(int entry) const;        // invalid for a hidden or missing entry
    std::vector<int> selected_entries() const;    // in the order they were selected

    // Every tag of `tags` as a shown, unselected entry, in order.
    void set_tags(const std::vector<histlink::TagInfo> &tags);
    void clear();
    // Appends the entries at the end, shown and unselected.
    void append(std::vector<TagEntry> added);
    // Removes the entries (indexes in any order) and returns them in the order given.
    std::vector<TagEntry> take(const std::vector<int> &entries);
    // Hides every entry whose lower-case text does not contain `needle` in
    // lower case; an empty needle shows all.
    void filter(const QString &needle);
    void set_selected(int entry, bool on);
    void clear_selection();

private:
    void rebuild_rows();

    std::vector<TagEntry> entries_;
    std::vector<int> rows_; // view row -> entry, ascending
    quint64 selection_clock_ = 0;
};

// A view of a TagListModel of its own: its selection is the entries' flags,
// so that an entry the search hides keeps its selection.
class TagListView : public QListView {
    Q_OBJECT
public:
    explicit TagListView(QWidget *parent = nullptr);

    TagListModel *tags() const { return model_; }
    int entry_at(const QPoint &viewport_pos) const; // -1 on an empty area
    QRect entry_rect(int entry) const;              // viewport coordinates; empty when not shown
    void set_entry_selected(int entry, bool on);
    // Selects the entries first..last (hidden ones too) in ascending order, at the cost of one.
    void select_entries(int first, int last);
    void clear_entry_selection();

Q_SIGNALS:
    void entryClicked(int entry);
    void entryDoubleClicked(int entry);

private:
    void view_selection_changed(const QItemSelection &selected, const QItemSelection &deselected);
    void show_entry_selection();

    TagListModel *model_ = nullptr;
    bool syncing_ = false;
};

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
