#include "linkSetup.h"

#include "journal_setup.h"
#include "modal_runner.h"
#include "sharedState.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QTextCodec>
#include <QVBoxLayout>

// Header-only, byte strings: the UTF-8 check is done here before parsing.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include <sys/stat.h>
#include <unistd.h>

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

// Reads the whole file into `ini`. SimpleIni copies bytes without checking
// them and stops at a NUL byte, so the text is checked here: a rewrite must
// never drop what the reader silently skipped.
void read_ini(const QString &path, CSimpleIniCaseA &ini) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("Cannot read configuration file ") + path + QStringLiteral(": ") + file.errorString());
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        fail(QStringLiteral("Cannot read configuration file ") + path + QStringLiteral(": ") + file.errorString());
    if (bytes.contains('\0'))
        fail(QStringLiteral("Configuration file is not text: ") + path);
    QTextCodec::ConverterState state;
    QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    if (state.invalidChars > 0 || state.remainingChars > 0)
        fail(QStringLiteral("Configuration file is not valid UTF-8: ") + path);
    ini.SetUnicode(true);
    if (ini.LoadData(bytes.constData(), static_cast<std::size_t>(bytes.size())) < 0)
        fail(QStringLiteral("Cannot parse configuration file: ") + path);
}

std::optional<std::string> raw_value(const CSimpleIniCaseA &ini, const char *key) {
    const char *v = ini.GetValue(TSDB_SECTION, key, nullptr);
    if (!v)
        return std::nullopt;
    return std::string(v);
}

QString malformed(const char *key, const std::string &value, const char *what) {
    return QStringLiteral("Invalid %1 for '%2' in section [%3]: '%4'")
        .arg(QLatin1String(what), QLatin1String(key), QLatin1String(TSDB_SECTION), QString::fromStdString(value));
}

// A decimal integer (optional sign, blanks around) that fits an int, else nullopt.
std::optional<int> int_value(std::string_view text) {
    const auto v = parse_int(text);
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*v);
}

int read_int(const CSimpleIniCaseA &ini, const char *key, int fallback) {
    const auto text = raw_value(ini, key);
    if (!text)
        return fallback;
    const auto v = int_value(*text);
    if (!v)
        fail(malformed(key, *text, "integer"));
    return *v;
}

bool read_bool(const CSimpleIniCaseA &ini, const char *key, bool fallback) {
    const auto text = raw_value(ini, key);
    if (!text)
        return fallback;
    const auto v = ini_bool(*text);
    if (!v)
        fail(malformed(key, *text, "boolean"));
    return *v;
}

std::string read_text(const CSimpleIniCaseA &ini, const char *key, const std::string &fallback) {
    return raw_value(ini, key).value_or(fallback);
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
    if (!QFileInfo(path).isFile()) {
        const QString text = QStringLiteral("Configuration file not found: ") + path;
        module_logger(LOG_NAME)->error("{}", text.toStdString());
        fail(text);
    }
    CSimpleIniCaseA ini;
    read_ini(path, ini);
    const histlink::ConnSettings defaults;
    histlink::ConnSettings s;
    s.host = read_text(ini, "host", defaults.host);
    s.port = read_int(ini, "port", defaults.port);
    s.user = read_text(ini, "user", defaults.user);
    s.password = read_text(ini, "password", defaults.password);
    s.dbname = read_text(ini, "dbname", defaults.dbname);
    s.autocommit = read_bool(ini, "autocommit", defaults.autocommit);
    return s;
}

void save_tsdb_settings(const QString &path, const QString &host, int port, const QString &dbname) {
    // A line break would start a new line in the file, and with it a key or section of its own.
    for (const QString *value : {&host, &dbname})
        if (value->contains(QLatin1Char('\n')) || value->contains(QLatin1Char('\r')))
            fail(QStringLiteral("Value contains a line break: ") + *value);

    CSimpleIniCaseA ini;
    ini.SetUnicode(true);
    const QFileInfo info(path);
    const bool existed = info.exists();
    if (existed)
        read_ini(path, ini);
    const std::string port_text = int_text(port).toStdString();
    if (ini.SetValue(TSDB_SECTION, "host", host.toStdString().c_str()) < 0 ||
        ini.SetValue(TSDB_SECTION, "port", port_text.c_str()) < 0 ||
        ini.SetValue(TSDB_SECTION, "dbname", dbname.toStdString().c_str()) < 0)
        fail(QStringLiteral("Cannot store the connection settings"));
    std::string text;
    if (ini.Save(text) < 0)
        fail(QStringLiteral("Cannot format configuration file: ") + path);

    // The rename below would replace a read-only file as long as the folder
    // is writable (and root passes every access check), so read-only is
    // judged from the permission bits.
    struct stat st {};
    const bool have_stat = existed && ::stat(QFile::encodeName(path).constData(), &st) == 0;
    if (have_stat && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        fail(QStringLiteral("Configuration file is read-only: ") + path);

    // QSaveFile writes a temporary file beside the target (following a
    // symbolic link), gives it the target's permissions and renames it over
    // the target on commit, so a failed write leaves the old file whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        fail(QStringLiteral("Cannot write configuration file ") + path + QStringLiteral(": ") + file.errorString());
    if (have_stat && ::geteuid() == 0 && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
        // Run as root, the new file would belong to root and lock its owner out.
        if (::fchown(file.handle(), st.st_uid, st.st_gid) != 0)
            fail(QStringLiteral("Cannot keep the owner of configuration file ") + path);
    }
    if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) || !file.commit())
        fail(QStringLiteral("Cannot write configuration file ") + path + QStringLiteral(": ") + file.errorString());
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
