#include "signalPicker.h"

#include "journal_setup.h"
#include "modal_runner.h"
#include "sharedState.h"

#include <QAction>
#include <QBrush>
#include <QColor>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPalette>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <limits>
#include <map>
#include <stdexcept>

namespace {

constexpr int kSlotRowHeight = 28;
constexpr int kButtonMinWidth = 70;

QString desc_of(const histlink::TagInfo &tag) {
    return QString::fromStdString(tag.desc());
}

SelectedSignal entry_of(const histlink::TagInfo &tag) {
    return SelectedSignal{tag.tag_id, QString::fromStdString(tag.tag_name), desc_of(tag)};
}

} // namespace

QString tag_display_text(const histlink::TagInfo &tag) {
    return QString::fromStdString(fixed_text(tag.tag_id, 0)) + QStringLiteral(": ") +
           QString::fromStdString(tag.tag_name) + QStringLiteral(" (") + desc_of(tag) + QStringLiteral(")");
}

SelectionDialog::SelectionDialog() : QDialog(nullptr) {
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

    selected_table = new QTableWidget(MAXLINE, 1, this);
    selected_table->setHorizontalHeaderLabels({QStringLiteral("Selected Signal")});
    selected_table->verticalHeader()->setVisible(true);
    selected_table->horizontalHeader()->setStretchLastSection(true);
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
    search_row->addWidget(search_box);
    right_column->addLayout(search_row);

    signal_list = new QListWidget(this);
    right_column->addWidget(signal_list, 1);
    signal_list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(signal_list, &QWidget::customContextMenuRequested, this, &SelectionDialog::show_signal_list_context_menu);
    signal_list->addItems(_taginfo_to_list());

    auto *bottom_row = new QHBoxLayout();
    cancel_button = new QPushButton(QStringLiteral("Cancel"), this);
    ok_button = new QPushButton(QStringLiteral("OK"), this);
    refresh_button = new QPushButton(QStringLiteral("Refresh"), this);
    for (QPushButton *b : {cancel_button, ok_button, refresh_button})
        b->setMinimumWidth(kButtonMinWidth);
    // Enter keeps the selection; otherwise the first button, Cancel, would take it.
    ok_button->setDefault(true);
    bottom_row->addStretch(1);
    bottom_row->addWidget(refresh_button);
    bottom_row->addWidget(cancel_button);
    bottom_row->addWidget(ok_button);

    connect(signal_list, &QListWidget::itemDoubleClicked, this, &SelectionDialog::insert_signal_to_selected);
    connect(refresh_button, &QPushButton::clicked, this, &SelectionDialog::refresh_tag_list);
    connect(ok_button, &QPushButton::clicked, this, &SelectionDialog::on_ok_button_clicked);
    connect(cancel_button, &QPushButton::clicked, this, &SelectionDialog::on_reset_button_clicked);
    main_layout->addLayout(bottom_row);
    // Connected last so that filling the list above runs no search.
    connect(search_box, &QLineEdit::textChanged, this, [this](const QString &) { search(); });
}

QStringList SelectionDialog::_taginfo_to_list() const {
    QStringList texts;
    texts.reserve(static_cast<int>(TSDBConn::tag_list.size()));
    for (const histlink::TagInfo &tag : TSDBConn::tag_list)
        texts << tag_display_text(tag);
    return texts;
}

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
    const std::optional<long long> id = parse_int(head.toStdString());
    if (!id || *id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*id);
}

std::vector<int> SelectionDialog::get_selected_tag_ids() const {
    std::vector<int> ids;
    ids.reserve(static_cast<std::size_t>(selected_table->rowCount()));
    for (int row = 0; row < selected_table->rowCount(); ++row)
        ids.push_back(_row_tag_id(row).value_or(-1));
    return ids;
}

void SelectionDialog::show_signal_list_context_menu(const QPoint &pos) {
    QListWidgetItem *item = signal_list->itemAt(pos);
    if (!item)
        return;
    QMenu menu(this);
    QAction *add = menu.addAction(QStringLiteral("Add to Selected"));
    if (exec_menu(&menu, signal_list->viewport()->mapToGlobal(pos)) == add)
        insert_signal_to_selected(item);
}

void SelectionDialog::populate_selected_signals(const QStringList &tag_names) {
    std::map<QString, const histlink::TagInfo *> by_name;
    for (const histlink::TagInfo &tag : TSDBConn::tag_list)
        by_name[QString::fromStdString(tag.tag_name)] = &tag;
    const int n = std::min(static_cast<int>(tag_names.size()), selected_table->rowCount());
    for (int row = 0; row < n; ++row) {
        const QString &name = tag_names[row];
        if (name.isEmpty())
            continue;
        auto it = by_name.find(name);
        if (it != by_name.end())
            selected_table->setItem(row, 0, new QTableWidgetItem(tag_display_text(*it->second)));
    }
    highlight_duplicates();
}

void SelectionDialog::refresh_tag_list() {
    try {
        if (!TSDBConn::tsdb_cfg)
            throw std::runtime_error("connection settings not loaded");
        // Without a timeout a silent host would freeze the dialog for ever.
        histlink::ConnSettings cfg = *TSDBConn::tsdb_cfg;
        if (!cfg.connect_timeout)
            cfg.connect_timeout = kRefreshConnectTimeoutSec;
        std::string why;
        histlink::ConnPtr conn = histlink::get_conn(cfg, &why);
        if (!conn)
            throw histlink::Error(why);
        try {
            TSDBConn::tag_list = histlink::get_all_tags(conn, false);
            conn->commit();
        } catch (...) {
            try {
                conn->rollback();
            } catch (...) {
            }
            conn->close();
            throw;
        }
        conn->close();
        signal_list->clear();
        signal_list->addItems(_taginfo_to_list());
    } catch (const std::exception &e) {
        module_logger("signalPicker")->error("刷新 tag 表失败: {}", e.what());
    }
}

bool SelectionDialog::_row_is_empty(int row) const {
    const QTableWidgetItem *item = selected_table->item(row, 0);
    return !item || item->text().trimmed().isEmpty();
}

void SelectionDialog::insert_signal_to_selected(QListWidgetItem *item) {
    const int row = selected_table->currentRow();
    if (row < 0 || !item)
        return;
    selected_table->setItem(row, 0, new QTableWidgetItem(item->text()));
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

void SelectionDialog::_swap_table_rows(int row1, int row2) {
    const int rows = selected_table->rowCount();
    if (row1 < 0 || row2 < 0 || row1 >= rows || row2 >= rows)
        return;
    auto text_of = [this](int row) {
        const QTableWidgetItem *item = selected_table->item(row, 0);
        return item ? item->text() : QString();
    };
    const QString text1 = text_of(row1);
    const QString text2 = text_of(row2);
    selected_table->setItem(row1, 0, new QTableWidgetItem(text2));
    selected_table->setItem(row2, 0, new QTableWidgetItem(text1));
}

void SelectionDialog::search() {
    const QString needle = search_box->text().toLower();
    for (int i = 0; i < signal_list->count(); ++i) {
        QListWidgetItem *item = signal_list->item(i);
        item->setHidden(!item->text().toLower().contains(needle));
    }
}

void SelectionDialog::on_ok_button_clicked() {
    std::map<int, SelectedSignal> by_id;
    for (const histlink::TagInfo &tag : TSDBConn::tag_list)
        by_id[tag.tag_id] = entry_of(tag);
    selected_signals.clear();
    for (int row = 0; row < selected_table->rowCount(); ++row) {
        const std::optional<int> id = _row_tag_id(row);
        auto it = id ? by_id.find(*id) : by_id.end();
        if (it == by_id.end())
            selected_signals.emplace_back(std::nullopt);
        else
            selected_signals.emplace_back(it->second);
    }
    accept();
}

void SelectionDialog::on_reset_button_clicked() {
    reject();
}

void SelectionDialog::highlight_duplicates() {
    const QColor base = selected_table->palette().color(QPalette::Base);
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
        auto it = first_row.find(text);
        if (it != first_row.end()) {
            item->setBackground(tint);
            selected_table->item(it->second, 0)->setBackground(tint);
        } else {
            first_row.emplace(text, row);
            item->setData(Qt::BackgroundRole, QVariant());
        }
    }
}
