#include "linkSetup.h"

#include "journal_setup.h"
#include "modal_runner.h"
#include "sharedState.h"
#include "sharedState_config.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

const char *const LOG_NAME = "linkSetup";

QString int_text(long long v) {
    return QString::fromStdString(fixed_text(static_cast<double>(v), 0));
}

[[noreturn]] void fail(const QString &text) {
    throw std::runtime_error(text.toStdString());
}

// A decimal integer (optional sign, blanks around) that fits an int, else nullopt.
std::optional<int> int_value(std::string_view text) {
    const auto v = parse_int(text);
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*v);
}

std::optional<int> port_number(const QString &text) {
    return int_value(text.trimmed().toStdString());
}

histlink::ConnSettings &cfg() {
    return *TSDBConn::tsdb_cfg;
}

} // namespace

// ------------------------------------------------------------------ settings file

histlink::ConnSettings load_tsdb_settings(const QString &path) {
    const ConfigIni ini = [&] {
        try {
            return ConfigIni::read(QFile::encodeName(path).toStdString());
        } catch (const ConfigFileError &e) {
            if (e.kind != ConfigFileError::Kind::absent && e.kind != ConfigFileError::Kind::not_regular)
                throw;
            const QString text = QStringLiteral("Configuration file not found: ") + path;
            module_logger(LOG_NAME)->error("{}", text.toStdString());
            fail(text);
        }
    }();
    const histlink::ConnSettings defaults;
    histlink::ConnSettings s;
    s.host = ini.text(TSDB_SECTION, "host").value_or(defaults.host);
    s.port = static_cast<int>(
        ini.integer(TSDB_SECTION, "port", std::numeric_limits<int>::min(), std::numeric_limits<int>::max())
            .value_or(defaults.port));
    s.user = ini.text(TSDB_SECTION, "user").value_or(defaults.user);
    s.password = ini.text(TSDB_SECTION, "password").value_or(defaults.password);
    s.dbname = ini.text(TSDB_SECTION, "dbname").value_or(defaults.dbname);
    s.autocommit = ini.boolean(TSDB_SECTION, "autocommit").value_or(defaults.autocommit);
    // Every connection the program makes from these settings (dialogs, feed,
    // export) gives up on a server that stalls mid-statement, and waits on
    // one that is only slow.
    s.reply_timeout = histlink::kProgramReplyTimeout;
    return s;
}

void save_tsdb_settings(const QString &path, const QString &host, int port, const QString &dbname) {
    write_config_values(
        QFile::encodeName(path).toStdString(), TSDB_SECTION,
        {{"host", host.toStdString()}, {"port", int_text(port).toStdString()}, {"dbname", dbname.toStdString()}});
    module_logger(LOG_NAME)->info("Configuration saved to {}", path.toStdString());
}

// ------------------------------------------------------------------ dialog

void PopupHookComboBox::showPopup() {
    if (popup_hook_)
        popup_hook_();
    QComboBox::showPopup();
}

TsdbConnectDialog::TsdbConnectDialog(QWidget *parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Connect to TSDB"));
    setWindowIcon(selvane_icon(QStringLiteral("selvane_red_icon.ico")));
    _build_ui();
    _load_config();
    _hook_combo_popup();
}

void TsdbConnectDialog::_build_ui() {
    const histlink::ConnSettings defaults;
    host_input = new QLineEdit(QString::fromStdString(defaults.host));
    port_input = new QLineEdit(int_text(defaults.port));
    dbname_combo = new PopupHookComboBox;
    dbname_combo->setEditable(true);

    auto *grid = new QGridLayout;
    grid->addWidget(new QLabel(QStringLiteral("TSDB Host:")), 0, 0);
    grid->addWidget(host_input, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("TSDB Port:")), 1, 0);
    grid->addWidget(port_input, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("Database Name:")), 2, 0);
    grid->addWidget(dbname_combo, 2, 1);

    auto *ok = new QPushButton(QStringLiteral("OK"));
    auto *cancel = new QPushButton(QStringLiteral("Cancel"));
    connect(ok, &QPushButton::clicked, this, &TsdbConnectDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &TsdbConnectDialog::reject);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(ok);
    buttons->addWidget(cancel);

    auto *layout = new QVBoxLayout;
    layout->addLayout(grid);
    layout->addLayout(buttons);
    setLayout(layout);
}

void TsdbConnectDialog::_load_config() {
    TSDBConn::ini_path = QDir::current().absoluteFilePath(QStringLiteral("config.ini"));
    // Stored only once all six values were read, so a bad file changes nothing.
    TSDBConn::tsdb_cfg = load_tsdb_settings(TSDBConn::ini_path);
    host_input->setText(QString::fromStdString(cfg().host));
    port_input->setText(int_text(cfg().port));
    dbname_combo->setEditText(QString::fromStdString(cfg().dbname));
}

void TsdbConnectDialog::_hook_combo_popup() {
    dbname_combo->set_popup_hook([this] { _refresh_databases(); });
}

void TsdbConnectDialog::_refresh_databases() {
    try {
        cfg().host = host_input->text().trimmed().toStdString();
        const auto port = port_number(port_input->text());
        if (!port) {
            message_box(this, QMessageBox::Warning, QStringLiteral("Error"), QStringLiteral("Port must be an integer"));
            return;
        }
        cfg().port = *port;
        try {
            const std::vector<std::string> names = histlink::fetch_available_tsdbs(cfg());
            dbname_combo->clear();
            for (const std::string &name : names)
                dbname_combo->addItem(QString::fromStdString(name));
            if (!names.empty()) {
                dbname_combo->setCurrentIndex(0);
            } else {
                message_box(this, QMessageBox::Information, QStringLiteral("Info"),
                            QStringLiteral("No database found starting with 'tsdb'"));
            }
        } catch (const std::exception &e) {
            message_box(this, QMessageBox::Warning, QStringLiteral("Database List Error"),
                        QStringLiteral("Failed to fetch database list:\n") + QString::fromStdString(e.what()));
        }
    } catch (const std::exception &e) {
        // Runs inside a Qt event handler: nothing may leave it.
        module_logger(LOG_NAME)->error("Database list refresh failed: {}", e.what());
    }
}

void TsdbConnectDialog::accept() {
    try {
        _accept_checked();
    } catch (const std::exception &e) {
        // A slot must not let an exception into Qt's event loop; the dialog stays open.
        module_logger(LOG_NAME)->error("Unhandled exception: {}", e.what());
        message_box(this, QMessageBox::Critical, QStringLiteral("Unexpected Error"), QString::fromStdString(e.what()));
    }
}

void TsdbConnectDialog::_accept_checked() {
    const QString host = host_input->text().trimmed();
    if (host.isEmpty()) {
        message_box(this, QMessageBox::Warning, QStringLiteral("Error"), QStringLiteral("Host cannot be empty"));
        return;
    }
    cfg().host = host.toStdString();

    const auto port = port_number(port_input->text());
    if (!port || *port < 1 || *port > 65535) {
        message_box(this, QMessageBox::Warning, QStringLiteral("Error"),
                    QStringLiteral("Port must be a valid integer between 1 and 65535"));
        return;
    }
    cfg().port = *port;

    const QString dbname = dbname_combo->currentText().trimmed();
    if (dbname.isEmpty()) {
        message_box(this, QMessageBox::Warning, QStringLiteral("Error"),
                    QStringLiteral("Please select or enter a database name"));
        return;
    }
    cfg().dbname = dbname.toStdString();

    // The connect timeout of the settings (histlink's default unless set)
    // bounds the wait for a silent host.
    histlink::ConnPtr conn;
    std::optional<std::string> failure;
    try {
        std::string why;
        conn = histlink::get_conn(cfg(), &why);
        if (!conn)
            throw std::runtime_error(why.empty() ? std::string("Failed to connect to TSDB") : why);
        TSDBConn::tag_list = histlink::get_all_tags(conn, false);
    } catch (const std::exception &e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (failure) {
        message_box(this, QMessageBox::Critical, QStringLiteral("Connection Failed"),
                    QStringLiteral("Cannot connect to TSDB\uFF1A\n") + QString::fromStdString(*failure));
        if (conn)
            conn->close();
        return;
    }
    conn->close();

    _save_config(host, *port, dbname);
    QDialog::accept();
}

void TsdbConnectDialog::_save_config(const QString &host, int port, const QString &dbname) {
    try {
        save_tsdb_settings(TSDBConn::ini_path, host, port, dbname);
    } catch (const std::exception &e) {
        message_box(this, QMessageBox::Warning, QStringLiteral("Config Save Warning"),
                    QStringLiteral("Connection successful but failed to save config:\n") +
                        QString::fromStdString(e.what()));
    }
}

// ------------------------------------------------------------------ test window

TsdbDialogTestWindow::TsdbDialogTestWindow() {
    setWindowTitle(QStringLiteral("TSDB Dialog Test"));
    auto *button = new QPushButton(QStringLiteral("Open Connection Dialog"));
    connect(button, &QPushButton::clicked, this, &TsdbDialogTestWindow::show_dialog);
    auto *central = new QWidget;
    auto *layout = new QVBoxLayout(central);
    layout->addWidget(button);
    setCentralWidget(central);
}

void TsdbDialogTestWindow::show_dialog() {
    try {
        TsdbConnectDialog dialog(this);
        if (exec_dialog(&dialog) == QDialog::Accepted) {
            const histlink::ConnSettings &s = cfg();
            message_box(this, QMessageBox::Information, QStringLiteral("Test Connection Successful"),
                        QStringLiteral("Test connected to database:\nHost: ") + QString::fromStdString(s.host) +
                            QStringLiteral("\nPort: ") + int_text(s.port) + QStringLiteral("\nDatabase: ") +
                            QString::fromStdString(s.dbname));
        } else {
            std::cout << "User cancelled or connection failed" << std::endl;
        }
    } catch (const std::exception &e) {
        // A missing or malformed config.ini stops the dialog being built.
        message_box(this, QMessageBox::Critical, QStringLiteral("Unexpected Error"), QString::fromStdString(e.what()));
    }
}

int linkSetup_main(int argc, char **argv) {
    QApplication app(argc, argv);
    TsdbDialogTestWindow window;
    window.show();
    return exec_app(app);
}
