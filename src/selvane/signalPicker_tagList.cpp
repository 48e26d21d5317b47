/*
 * Keeps a filterable tag list in which hiding and selecting are flags on the entries, not
 * properties of the view. The model maps view rows to the entries not hidden through rows_, which
 * is rebuilt whenever the flags or the entries change places. User selections travel from the view
 * into the flags, and after a reset, insertion or removal the flags are painted back onto the
 * view. The syncing_ flag separates the two directions, so that repainting does not count as a new
 * selection. Display texts are shortened here before they reach a widget.
 */
#include "signalPicker_tagList.h"

#include "sharedState.h"

#include <QItemSelectionModel>

#include <algorithm>

QString shown_tag_text(const std::string &utf8) {
    // A UTF-16 unit takes at most 3 bytes of UTF-8, so this prefix holds more
    // units than are shown: a text of megabytes is never decoded whole.
    constexpr std::size_t kPrefixBytes = 3 * static_cast<std::size_t>(kMaxTagText) + 3;
    // Cutting by bytes can split the last character, but the damage lies beyond the kMaxTagText -
    // 1 units kept below, so it is not shown.
    const bool clipped = utf8.size() > kPrefixBytes;
    const QString text = QString::fromUtf8(utf8.data(), static_cast<int>(clipped ? kPrefixBytes : utf8.size()));
    if (!clipped && text.size() <= kMaxTagText)
        return text;
    // One unit is left for the ellipsis. If the last kept unit is the first half of a surrogate
    // pair, it is dropped too, so the result may be one unit shorter than the limit.
    int keep = kMaxTagText - 1;
    if (text.at(keep - 1).isHighSurrogate())
        --keep;
    return text.left(keep) + QChar(0x2026);
}

// The selection dialog parses the id back from this text, so the id must stay in front of the
// first colon. Name and description are shortened separately, so a long name cannot push the
// description out.
QString tag_display_text(const histlink::TagInfo &tag) {
    return QString::fromStdString(fixed_text(tag.tag_id, 0)) + QStringLiteral(": ") + shown_tag_text(tag.tag_name) +
           QStringLiteral(" (") + shown_tag_text(tag.desc()) + QStringLiteral(")");
}

TagListModel::TagListModel(QObject *parent) : QAbstractListModel(parent) {}

int TagListModel::rowCount(const QModelIndex &parent) const {
    // A list has no children, so Qt expects 0 rows under any valid parent.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant TagListModel::data(const QModelIndex &index, int role) const {
    const int e = entry_of(index);
    if (e < 0 || role != Qt::DisplayRole)
        return {};
    return entry(e).text;
}

int TagListModel::entry_of(const QModelIndex &index) const {
    // Refuses an index of another model, or one whose row is past the present end, since its row
    // number would pick an unrelated entry.
    if (!index.isValid() || index.model() != this || index.row() >= static_cast<int>(rows_.size()))
        return -1;
    return rows_[static_cast<std::size_t>(index.row())];
}

QModelIndex TagListModel::index_of(int entry) const {
    // The binary search relies on rows_ being ascending. With rows_ = {0, 2, 5}, entry 2 is found
    // at row 1, while entry 3 lands on 5, does not match and gives an invalid index.
    const auto it = std::lower_bound(rows_.begin(), rows_.end(), entry);
    if (it == rows_.end() || *it != entry)
        return {};
    return index(static_cast<int>(it - rows_.begin()));
}

// An exact match ends the scan at once; the first entry with the id but another text is remembered
// as the fallback, so a renamed tag is still found.
int TagListModel::find_entry(int tag_id, const QString &text) const {
    int first = -1;
    for (int i = 0; i < entry_count(); ++i) {
        const TagEntry &e = entry(i);
        if (e.tag_id != tag_id)
            continue;
        if (e.text == text)
            return i;
        if (first < 0)
            first = i;
    }
    return first;
}

std::vector<int> TagListModel::selected_entries() const {
    std::vector<int> out;
    for (int i = 0; i < entry_count(); ++i)
        if (entry(i).selected)
            out.push_back(i);
    // Sorted by the stamp from set_selected: selecting entry 4 and then entry 1 gives {4, 1}.
    std::stable_sort(out.begin(), out.end(),
                     [this](int a, int b) { return entry(a).selected_at < entry(b).selected_at; });
    return out;
}

void TagListModel::set_tags(const std::vector<histlink::TagInfo> &tags) {
    beginResetModel();
    // The old entries go first, so that two catalogues are never held at once.
    std::vector<TagEntry>().swap(entries_);
    entries_.reserve(tags.size());
    for (const histlink::TagInfo &tag : tags) {
        TagEntry e;
        e.text = tag_display_text(tag);
        // The whole display text is folded once here, so a search matches id, name and description
        // without converting every entry at each keystroke.
        e.folded = e.text.toLower();
        e.tag_id = tag.tag_id;
        e.tag_name = QString::fromStdString(tag.tag_name);
        entries_.push_back(std::move(e));
    }
    rebuild_rows();
    endResetModel();
}

void TagListModel::clear() {
    beginResetModel();
    std::vector<TagEntry>().swap(entries_);
    rebuild_rows();
    endResetModel();
}

void TagListModel::rebuild_rows() {
    rows_.clear();
    for (int i = 0; i < entry_count(); ++i)
        if (!entry(i).hidden)
            rows_.push_back(i);
}

void TagListModel::append(std::vector<TagEntry> added) {
    if (added.empty())
        return;
    // Rows and entries are numbered apart. With 10 entries of which 7 are shown, appending 2
    // announces rows 7 and 8, which map to entries 10 and 11. New entries have the highest places,
    // so rows_ stays ascending.
    const int first = static_cast<int>(rows_.size());
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(added.size()) - 1);
    for (TagEntry &e : added) {
        e.hidden = false;
        e.selected = false;
        rows_.push_back(entry_count());
        entries_.push_back(std::move(e));
    }
    endInsertRows();
}

std::vector<TagEntry> TagListModel::take(const std::vector<int> &taken) {
    // The marks also filter the request: places out of range and repeated ones are skipped, so an
    // entry is returned once at most.
    std::vector<char> gone(entries_.size(), 0);
    std::vector<TagEntry> out;
    out.reserve(taken.size());
    for (int e : taken) {
        if (e < 0 || e >= entry_count() || gone[static_cast<std::size_t>(e)])
            continue;
        gone[static_cast<std::size_t>(e)] = 1;
        out.push_back(entry(e));
    }
    // Few shown rows go one by one, so the view keeps its place; many at once
    // are cheaper as a reset than as thousands of removals.
    std::vector<int> rows;
    for (std::size_t r = 0; r < rows_.size(); ++r)
        if (gone[static_cast<std::size_t>(rows_[r])])
            rows.push_back(static_cast<int>(r));
    constexpr std::size_t kRowByRow = 64;
    const bool reset = rows.size() > kRowByRow;
    if (reset)
        beginResetModel();
    else
        for (auto r = rows.rbegin(); r != rows.rend(); ++r) {
            beginRemoveRows(QModelIndex(), *r, *r);
            rows_.erase(rows_.begin() + *r);
            endRemoveRows();
        }
    // The entries are compacted after the row removals, because each removal makes the view read
    // the flags through the old places in rows_. Taking {3, 1} from five shown entries returns 3
    // and then 1, and the remaining rows {0, 2, 4} are renumbered to {0, 1, 2}.
    std::vector<TagEntry> kept;
    kept.reserve(entries_.size() - out.size());
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (!gone[i])
            kept.push_back(std::move(entries_[i]));
    entries_ = std::move(kept);
    // The shown rows stay as they are; only their entries' places change.
    rebuild_rows();
    if (reset)
        endResetModel();
    return out;
}

// Changes the hidden flags alone, so selected entries that vanish are still selected, and the
// reset makes the view show them as such when they return.
void TagListModel::filter(const QString &needle) {
    const QString folded = needle.toLower();
    beginResetModel();
    for (TagEntry &e : entries_)
        e.hidden = !e.folded.contains(folded);
    rebuild_rows();
    endResetModel();
}

void TagListModel::set_selected(int e, bool on) {
    if (e < 0 || e >= entry_count())
        return;
    TagEntry &t = entries_[static_cast<std::size_t>(e)];
    t.selected = on;
    // Selecting an entry again renews its stamp and moves it to the end of the order.
    if (on)
        t.selected_at = ++selection_clock_;
}

void TagListModel::clear_selection() {
    for (TagEntry &e : entries_)
        e.selected = false;
}

TagListView::TagListView(QWidget *parent) : QListView(parent), model_(new TagListModel(this)) {
    // Rows of one height: the view lays out tens of thousands without asking each.
    setUniformItemSizes(true);
    setModel(model_);
    // Connected after setModel, which gives the view a new selection model.
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, &TagListView::view_selection_changed);
    // After the selection model's own handling, which drops what it held.
    connect(model_, &QAbstractItemModel::modelReset, this, &TagListView::show_entry_selection);
    connect(model_, &QAbstractItemModel::rowsInserted, this, &TagListView::show_entry_selection);
    connect(model_, &QAbstractItemModel::rowsRemoved, this, &TagListView::show_entry_selection);
    connect(this, &QAbstractItemView::clicked, this,
            [this](const QModelIndex &index) { Q_EMIT entryClicked(model_->entry_of(index)); });
    connect(this, &QAbstractItemView::doubleClicked, this,
            [this](const QModelIndex &index) { Q_EMIT entryDoubleClicked(model_->entry_of(index)); });
}

int TagListView::entry_at(const QPoint &viewport_pos) const {
    return model_->entry_of(indexAt(viewport_pos));
}

QRect TagListView::entry_rect(int entry) const {
    const QModelIndex index = model_->index_of(entry);
    return index.isValid() ? visualRect(index) : QRect();
}

void TagListView::set_entry_selected(int entry, bool on) {
    model_->set_selected(entry, on);
    // A hidden entry has no row, so just its flag changes; the view shows it after the next reset
    // that brings the entry back.
    const QModelIndex index = model_->index_of(entry);
    if (!index.isValid())
        return;
    syncing_ = true;
    selectionModel()->select(index, on ? QItemSelectionModel::Select : QItemSelectionModel::Deselect);
    syncing_ = false;
}

// Sets all the flags first and updates the view once, instead of once per entry.
void TagListView::select_entries(int first, int last) {
    for (int entry = std::max(first, 0); entry <= last && entry < model_->entry_count(); ++entry)
        model_->set_selected(entry, true);
    show_entry_selection();
}

void TagListView::clear_entry_selection() {
    model_->clear_selection();
    syncing_ = true;
    selectionModel()->clearSelection();
    syncing_ = false;
}

void TagListView::view_selection_changed(const QItemSelection &selected, const QItemSelection &deselected) {
    if (syncing_)
        return;
    // The signal carries just the differences, so rows that stay selected keep their stamps and
    // their place in the order.
    for (const QItemSelectionRange &range : deselected)
        for (int row = range.top(); row <= range.bottom(); ++row)
            model_->set_selected(model_->entry_of(model_->index(row)), false);
    for (const QItemSelectionRange &range : selected)
        for (int row = range.top(); row <= range.bottom(); ++row)
            model_->set_selected(model_->entry_of(model_->index(row)), true);
}

void TagListView::show_entry_selection() {
    QItemSelection shown;
    const int rows = model_->rowCount();
    for (int row = 0; row < rows;) {
        if (!model_->entry(model_->entry_of(model_->index(row))).selected) {
            ++row;
            continue;
        }
        // Neighbouring selected rows are joined into one range, which keeps the selection small:
        // rows 2, 3, 4 and 7 become 2 to 4 and 7 to 7.
        const int first = row;
        while (row < rows && model_->entry(model_->entry_of(model_->index(row))).selected)
            ++row;
        shown.select(model_->index(first), model_->index(row - 1));
    }
    // Without the guard, the change signal would write this selection back into the flags and
    // renew the stamps, putting the entries in row order.
    syncing_ = true;
    selectionModel()->select(shown, QItemSelectionModel::ClearAndSelect);
    syncing_ = false;
}
