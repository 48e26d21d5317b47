/*
 * Runs a dialog in which the user places catalogue tags into numbered table rows, and turns those
 * rows into a list of chosen tags. The row texts are the working state: inserting, moving and
 * clearing rewrite them, and OK parses the id before the first colon and looks it up in
 * TSDBConn::tag_list. That shared catalogue also feeds the searchable list, and a successful
 * refresh replaces it once a background read has finished. The connection settings must be loaded
 * before the dialog is constructed. The slots that change row texts call highlight_duplicates
 * afterwards, because a tint does not travel with its text.
 */
#include "signalPicker.h"

#include "journal_setup.h"
#include "modal_runner.h"
#include "sharedState.h"

#include <QAction>
#include <QBrush>
#include <QColor>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPalette>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace {

constexpr int kSlotRowHeight = 28;
constexpr int kButtonMinWidth = 70;

// Name and description go through shown_tag_text, so a chosen tag carries the cut text and not the
// whole one. populate_selected_signals cuts long catalogue names the same way, which lets it match
// such a name when it is handed back.
SelectedSignal entry_of(const histlink::TagInfo &tag) {
    return SelectedSignal{tag.tag_id, shown_tag_text(tag.tag_name), shown_tag_text(tag.desc())};
}

// Enter in the search box ends there: it would otherwise reach the dialog and
// press its default button, OK, closing the dialog halfway through a choice.
class KeepEnterInSearch : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::KeyPress) {
            // Qt reports the main key as Key_Return and the keypad key as Key_Enter, so both are
            // tested. Returning true consumes the event before the line edit handles it, and so
            // before it can pass on to the dialog.
            const int key = static_cast<const QKeyEvent *>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter)
                return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

SelectionDialog::SelectionDialog() : QDialog(nullptr) {
    // Tested before anything else because the window title below already dereferences the
    // settings.
    if (!TSDBConn::tsdb_cfg)
        throw std::runtime_error("connection settings not loaded: host");
    const histlink::ConnSettings &cfg = *TSDBConn::tsdb_cfg;
    setWindowTitle(QStringLiteral("Choose Signal from TSDB(") + QString::fromStdString(cfg.host) + QStringLiteral(":") +
                   QString::fromStdString(fixed_text(cfg.port, 0)) + QStringLiteral("/") +
                   QString::fromStdString(cfg.dbname) + QStringLiteral(")"));
    setWindowIcon(selvane_icon(QStringLiteral("selvane_red_icon.ico")));
    resize(900, 600);

    auto *main_layout = new QVBoxLayout(this);
    auto *top_row = new QHBoxLayout();
    main_layout->addLayout(top_row);

    // The row count is fixed here and no method of the dialog adds or removes rows, so a row
    // number identifies a slot for the dialog's whole life.
    selected_table = new QTableWidget(MAXLINE, 1, this);
    selected_table->setHorizontalHeaderLabels({QStringLiteral("Selected Signal")});
    selected_table->verticalHeader()->setVisible(true);
    selected_table->horizontalHeader()->setStretchLastSection(true);
    // With typing disabled, the cells take their texts from code, in the "id: name (description)"
    // form that _row_tag_id parses.
    selected_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    selected_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    selected_table->setSelectionMode(QAbstractItemView::SingleSelection);
    selected_table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(selected_table, &QWidget::customContextMenuRequested, this, &SelectionDialog::show_table_context_menu);
    selected_table->verticalHeader()->setDefaultSectionSize(kSlotRowHeight);
    top_row->addWidget(selected_table, 1);

    auto *right_column = new QVBoxLayout();
    top_row->addLayout(right_column, 1);
    auto *search_row = new QHBoxLayout();
    search_box = new QLineEdit(this);
    search_box->setPlaceholderText(QStringLiteral("Search"));
    // The search box is the filter's parent, so Qt deletes the filter together with the box.
    search_box->installEventFilter(new KeepEnterInSearch(search_box));
    search_row->addWidget(search_box);
    right_column->addLayout(search_row);

    signal_list = new TagListView(this);
    right_column->addWidget(signal_list, 1);
    signal_list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(signal_list, &QWidget::customContextMenuRequested, this, &SelectionDialog::show_signal_list_context_menu);
    // The first fill uses the catalogue already in memory; the database is read when Refresh is
    // clicked.
    signal_list->tags()->set_tags(TSDBConn::tag_list);

    auto *bottom_row = new QHBoxLayout();
    cancel_button = new QPushButton(QStringLiteral("Cancel"), this);
    ok_button = new QPushButton(QStringLiteral("OK"), this);
    refresh_button = new QPushButton(QStringLiteral("Refresh"), this);
    for (QPushButton *b : {cancel_button, ok_button, refresh_button})
        b->setMinimumWidth(kButtonMinWidth);
    // Enter keeps the selection; otherwise the first button, Cancel, would take it.
    // The search box keeps its Enter to itself (KeepEnterInSearch).
    ok_button->setDefault(true);
    bottom_row->addStretch(1);
    bottom_row->addWidget(refresh_button);
    bottom_row->addWidget(cancel_button);
    bottom_row->addWidget(ok_button);

    connect(signal_list, &TagListView::entryDoubleClicked, this, &SelectionDialog::insert_signal_to_selected);
    connect(refresh_button, &QPushButton::clicked, this, &SelectionDialog::refresh_tag_list);
    connect(ok_button, &QPushButton::clicked, this, &SelectionDialog::on_ok_button_clicked);
    connect(cancel_button, &QPushButton::clicked, this, &SelectionDialog::on_reset_button_clicked);
    // OK, Cancel, Escape and closing the window end a refresh under way.
    connect(this, &QDialog::finished, this, [this] {
        // The signal comes after both accept() and reject(). An abandoned wait does not deliver
        // its answer, so _take_refresh would not enable the button again; it is done here, ready
        // for the next time the dialog is shown.
        refresh_wait_.give_up();
        refresh_button->setEnabled(true);
    });
    main_layout->addLayout(bottom_row);
    // Connected last so that filling the list above runs no search.
    connect(search_box, &QLineEdit::textChanged, this, [this](const QString &) { search(); });
}

// Built straight from the catalogue in its own order, so the result does not depend on what the
// search currently hides.
QStringList SelectionDialog::_taginfo_to_list() const {
    QStringList texts;
    texts.reserve(static_cast<int>(TSDBConn::tag_list.size()));
    for (const histlink::TagInfo &tag : TSDBConn::tag_list)
        texts << tag_display_text(tag);
    return texts;
}

// Reads the id back out of a row's text: "17: FIC101 (Feed flow)" has its first colon at position
// 2, the head is "17" and the result is 17. Later colons, as in a tag name, do not matter. A
// missing item, blank text, no colon, or a head that is empty or not a number gives nullopt.
std::optional<int> SelectionDialog::_row_tag_id(int row) const {
    const QTableWidgetItem *item = selected_table->item(row, 0);
    if (!item)
        return std::nullopt;
    const QString text = item->text().trimmed();
    const int colon = text.indexOf(QLatin1Char(':'));
    if (text.isEmpty() || colon < 0)
        return std::nullopt;
    const QString head = text.left(colon).trimmed();
    if (head.isEmpty())
        return std::nullopt;
    // Parsed as long long and then range-checked, so that a number too large for int, such as
    // 3000000000, counts as no id instead of being narrowed to a different one.
    const std::optional<long long> id = parse_int(head.toStdString());
    if (!id || *id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*id);
}

// Returns one element per row, with -1 where no id can be read, so that positions still match
// slots. The ids are not checked against the catalogue, unlike in on_ok_button_clicked.
std::vector<int> SelectionDialog::get_selected_tag_ids() const {
    std::vector<int> ids;
    ids.reserve(static_cast<std::size_t>(selected_table->rowCount()));
    for (int row = 0; row < selected_table->rowCount(); ++row)
        ids.push_back(_row_tag_id(row).value_or(-1));
    return ids;
}

void SelectionDialog::show_signal_list_context_menu(const QPoint &pos) {
    const int entry = signal_list->entry_at(pos);
    if (entry < 0)
        return;
    // The tag, not its place: a refresh answer taken while the menu is open
    // replaces the list, so the clicked tag is found again afterwards by its
    // id (its name or description may have changed meanwhile).
    const TagEntry clicked = signal_list->tags()->entry(entry);
    QMenu menu(this);
    QAction *add = menu.addAction(QStringLiteral("Add to Selected"));
    if (exec_menu(&menu, signal_list->viewport()->mapToGlobal(pos)) != add)
        return;
    // The place is looked up after the menu closes and used at once, with no event loop in between
    // that could let another refresh move it. The id with the same text is preferred, then the id
    // alone.
    const int now = signal_list->tags()->find_entry(clicked.tag_id, clicked.text);
    if (now < 0) {
        message_box(this, QMessageBox::Information, QStringLiteral("Add to Selected"),
                    QStringLiteral("The tag %1 is no longer in the tag list: the refresh made while the menu "
                                   "was open no longer holds it. Nothing was added.")
                        .arg(clicked.text));
        return;
    }
    insert_signal_to_selected(now);
}

void SelectionDialog::populate_selected_signals(const QStringList &tag_names) {
    // Names beyond the last row are ignored, and with fewer names than rows the remaining rows are
    // left alone.
    const int n = std::min(static_cast<int>(tag_names.size()), selected_table->rowCount());
    // Only the handed names are looked up: one pass over the catalogue, the last record of a name wins.
    std::unordered_map<std::string, const histlink::TagInfo *> by_name;
    // Each wanted name starts with a null record, which still means "not found" after the
    // catalogue pass. A name given for several rows makes one key, and all those rows later read
    // the same record.
    for (int row = 0; row < n; ++row)
        if (!tag_names[row].isEmpty())
            by_name.emplace(tag_names[row].toStdString(), nullptr);
    for (const histlink::TagInfo &tag : TSDBConn::tag_list) {
        // The slots hold names as shown: cut past kMaxTagText units, which a name of no more bytes never is.
        const bool long_name = tag.tag_name.size() > static_cast<std::size_t>(kMaxTagText);
        auto it = by_name.find(long_name ? shown_tag_text(tag.tag_name).toStdString() : tag.tag_name);
        if (it != by_name.end())
            it->second = &tag;
    }
    // A row whose name is empty or missing from the catalogue keeps its present text; this method
    // does not clear rows.
    for (int row = 0; row < n; ++row) {
        const QString &name = tag_names[row];
        if (name.isEmpty())
            continue;
        auto it = by_name.find(name.toStdString());
        if (it != by_name.end() && it->second)
            selected_table->setItem(row, 0, new QTableWidgetItem(tag_display_text(*it->second)));
    }
    highlight_duplicates();
}

namespace {

// Runs on the reader thread: opens its own connection, reads, commits, closes.
// Throws what failed, after ending the transaction and closing.
std::vector<histlink::TagInfo> read_catalogue(const histlink::ConnSettings &cfg) {
    std::string why;
    histlink::ConnPtr conn = histlink::get_conn(cfg, &why);
    if (!conn)
        throw histlink::Error(why);
    std::vector<histlink::TagInfo> tags;
    try {
        tags = histlink::get_all_tags(conn, false);
        // The commit is inside the try block, so a failed commit takes the same path as a failed
        // read: roll back, close, rethrow.
        conn->commit();
    } catch (...) {
        // A rollback may fail too, for instance on a broken connection. That second error is
        // swallowed so that the connection is still closed and the rethrow below passes on the
        // original one.
        try {
            conn->rollback();
        } catch (...) {
        }
        conn->close();
        throw;
    }
    conn->close();
    return tags;
}

} // namespace

void SelectionDialog::refresh_tag_list() {
    if (refresh_wait_.running())
        return; // a refresh is under way
    if (!TSDBConn::tsdb_cfg) {
        module_logger("signalPicker")->error("刷新 tag 表失败: {}", "connection settings not loaded");
        return;
    }
    // Every wait is bounded: the connection, each reply (with its few
    // unanswered questions), and (in get_all_tags) a lock held on the
    // catalogue by another session.
    histlink::ConnSettings cfg = *TSDBConn::tsdb_cfg;
    // The defaults are filled into a local copy, so the shared settings keep their unset timeouts.
    if (!cfg.connect_timeout)
        cfg.connect_timeout = kRefreshConnectTimeoutSec;
    if (!cfg.reply_timeout)
        cfg.reply_timeout = histlink::kProgramReplyTimeout;
    // Both callbacks hold this vector: the reader fills it and the GUI side takes it over. Shared
    // ownership keeps it alive for a reader still at work after the dialog has dropped its
    // callback.
    auto tags = std::make_shared<std::vector<histlink::TagInfo>>();
    refresh_wait_.start(
        cfg, [tags](const histlink::ConnSettings &s) { *tags = read_catalogue(s); },
        [this, tags](const std::optional<ServerFailure> &failure) { _take_refresh(*tags, failure); });
    refresh_button->setEnabled(false);
}

void SelectionDialog::_take_refresh(std::vector<histlink::TagInfo> &tags, const std::optional<ServerFailure> &failure) {
    // Done before the outcome is examined, so Refresh becomes usable after a failure as well as
    // after a success.
    refresh_button->setEnabled(true);
    if (failure) {
        // The list, its search and the catalogue stay as they were.
        module_logger("signalPicker")->error("刷新 tag 表失败: {}", failure->what);
        // A dialog that is not on screen gets the log entry alone, without a box popping up over
        // other windows.
        if (isVisible())
            message_box(this, QMessageBox::Warning, QStringLiteral("Tag List Error"),
                        refresh_failure_text(failure->what, failure->sqlstate));
        return;
    }
    // The list must be filled from tag_list, since `tags` has been moved from. The slot rows keep
    // their old texts, but OK resolves them by id, so a tag renamed in the database is returned
    // under its new name.
    TSDBConn::tag_list = std::move(tags);
    signal_list->tags()->set_tags(TSDBConn::tag_list);
}

QString refresh_failure_text(const std::string &error, const std::string &sqlstate) {
    QString text = QStringLiteral("The tag list could not be read from the database.");
    if (sqlstate == histlink::kLockNotAvailable)
        text += QStringLiteral("\nAnother session holds a lock on the tag catalogue; try again when it is released.");
    return text + QStringLiteral("\n\n") + QString::fromStdString(error);
}

// A slot may have no item at all or, after Clear Row, an item with empty text; both count as
// empty, as does text of spaces alone.
bool SelectionDialog::_row_is_empty(int row) const {
    const QTableWidgetItem *item = selected_table->item(row, 0);
    return !item || item->text().trimmed().isEmpty();
}

void SelectionDialog::insert_signal_to_selected(int entry) {
    const int row = selected_table->currentRow();
    // Without a current row there is no target slot, so the double-click does nothing.
    if (row < 0 || entry < 0 || entry >= signal_list->tags()->entry_count())
        return;
    selected_table->setItem(row, 0, new QTableWidgetItem(signal_list->tags()->entry(entry).text));
    // Moves on to the next empty slot below, so repeated double-clicks fill the table downwards.
    // With row 0 current, row 1 filled and row 2 empty, the selection jumps to row 2. It does not
    // wrap round: with no empty slot below, the row stays current and the next insert replaces its
    // text.
    for (int below = row + 1; below < selected_table->rowCount(); ++below) {
        if (_row_is_empty(below)) {
            selected_table->selectRow(below);
            break;
        }
    }
    highlight_duplicates();
}

void SelectionDialog::show_table_context_menu(const QPoint &pos) {
    const QModelIndex index = selected_table->indexAt(pos);
    if (!index.isValid())
        return;
    const int row = index.row();
    QMenu menu(this);
    QAction *move_up = menu.addAction(QStringLiteral("Move Up"));
    QAction *move_down = menu.addAction(QStringLiteral("Move Down"));
    QAction *clear_row = menu.addAction(QStringLiteral("Clear Row"));
    QAction *chosen = exec_menu(&menu, selected_table->viewport()->mapToGlobal(pos));
    if (!chosen)
        return;
    // Clearing blanks the slot in place; the rows below do not move up, so their slot numbers
    // hold.
    if (chosen == clear_row) {
        selected_table->setItem(row, 0, new QTableWidgetItem(QString()));
        highlight_duplicates();
    } else if (chosen == move_up && row > 0) {
        _swap_table_rows(row, row - 1);
        selected_table->selectRow(row - 1);
        highlight_duplicates();
    } else if (chosen == move_down && row < selected_table->rowCount() - 1) {
        _swap_table_rows(row, row + 1);
        selected_table->selectRow(row + 1);
        highlight_duplicates();
    }
}

// Exchanges texts through new items instead of moving the existing ones, so tints are lost and the
// caller has to run highlight_duplicates. Rows out of range leave the table unchanged.
void SelectionDialog::_swap_table_rows(int row1, int row2) {
    const int rows = selected_table->rowCount();
    if (row1 < 0 || row2 < 0 || row1 >= rows || row2 >= rows)
        return;
    auto text_of = [this](int row) {
        const QTableWidgetItem *item = selected_table->item(row, 0);
        return item ? item->text() : QString();
    };
    // Both texts are copied before either cell is written, because setItem deletes the item it
    // replaces.
    const QString text1 = text_of(row1);
    const QString text2 = text_of(row2);
    selected_table->setItem(row1, 0, new QTableWidgetItem(text2));
    selected_table->setItem(row2, 0, new QTableWidgetItem(text1));
}

void SelectionDialog::search() {
    signal_list->tags()->filter(search_box->text());
}

// Builds the result from catalogue records, not from the row texts, which supply the ids alone.
// Two rows with the same id both receive that tag.
void SelectionDialog::on_ok_button_clicked() {
    // Only the rows' ids are looked up: one pass over the catalogue, the last record of an id wins.
    std::vector<std::optional<int>> ids;
    std::unordered_map<int, const histlink::TagInfo *> by_id;
    for (int row = 0; row < selected_table->rowCount(); ++row) {
        ids.push_back(_row_tag_id(row));
        if (ids.back())
            by_id.emplace(*ids.back(), nullptr);
    }
    for (const histlink::TagInfo &tag : TSDBConn::tag_list) {
        auto it = by_id.find(tag.tag_id);
        if (it != by_id.end())
            it->second = &tag;
    }
    selected_signals.clear();
    // Adds one entry per row, so the index in selected_signals is the slot number. A row without
    // an id and a row whose id has left the catalogue both become nullopt. The record pointers
    // stay valid because tag_list is not changed between the passes.
    for (const std::optional<int> &id : ids) {
        auto it = id ? by_id.find(*id) : by_id.end();
        if (it == by_id.end() || !it->second)
            selected_signals.emplace_back(std::nullopt);
        else
            selected_signals.emplace_back(entry_of(*it->second));
    }
    accept();
}

// Rejecting leaves selected_signals untouched and, through the finished signal, ends a refresh
// under way.
void SelectionDialog::on_reset_button_clicked() {
    reject();
}

// Recomputes the tint of every row with text, so it can be called after any change. Rows are
// compared by their whole trimmed text, not by id: one id with two different descriptions is not
// marked.
void SelectionDialog::highlight_duplicates() {
    const QColor base = selected_table->palette().color(QPalette::Base);
    // A base colour with lightness below 128 is taken as a dark theme and gets the dark red, so
    // that light text stays readable on it.
    const QBrush tint(QColor(base.lightness() < 128 ? QStringLiteral("#6B2C2C") : QStringLiteral("#FFD6D6")));
    std::map<QString, int> first_row;
    for (int row = 0; row < selected_table->rowCount(); ++row) {
        QTableWidgetItem *item = selected_table->item(row, 0);
        if (!item) {
            item = new QTableWidgetItem(QString());
            selected_table->setItem(row, 0, item);
            item->setData(Qt::BackgroundRole, QVariant());
            continue;
        }
        const QString text = item->text().trimmed();
        if (text.isEmpty())
            continue;
        // The map keeps the first row of each text. With the same text in rows 2, 5 and 9, row 2
        // is first cleared, then row 5 tints 5 and 2, and row 9 tints 9 and 2 again.
        auto it = first_row.find(text);
        if (it != first_row.end()) {
            item->setBackground(tint);
            selected_table->item(it->second, 0)->setBackground(tint);
        } else {
            first_row.emplace(text, row);
            // An empty QVariant removes the brush, so the cell follows the palette again once its
            // duplicate is gone.
            item->setData(Qt::BackgroundRole, QVariant());
        }
    }
}
