// The searchable tag list of the selection dialog and the export tab: the
// entries, with the flags the search and the selection set, and their view.
#pragma once

#include "histlink/histlink.h"

#include <QAbstractListModel>
#include <QListView>
#include <QString>
#include <QtGlobal>

#include <string>
#include <vector>

class QItemSelection;
class QPoint;

// A catalogue text (tag name or description) as the widgets show it: one
// longer than kMaxTagText is cut to it, its last unit an ellipsis. Every
// catalogue text reaches the widgets through here; the catalogue keeps it whole.
QString shown_tag_text(const std::string &utf8);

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
    // The entry that names tag `tag_id`: the first shown with `text`, else the
    // first with that id whatever its text; -1 when none names it.
    int find_entry(int tag_id, const QString &text) const;
    std::vector<int> selected_entries() const; // in the order they were selected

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
