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
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScopedValueRollback>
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
    else
        open_list();
}

TsdbConnectDialog::TsdbConnectDialog(QWidget *parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Connect to TSDB"));
    setWindowIcon(selvane_icon(QStringLiteral("selvane_red_icon.ico")));
    _build_ui();
    _load_config();
    _hook_combo_popup();
    // Cancel, Escape and closing the window end a wait under way at once.
    connect(this, &QDialog::rejected, this, &TsdbConnectDialog::_give_up_wait);
    // Sees Return and Enter at the dialog's own widgets before they act on them.
    installEventFilter(this);
    for (QWidget *w : findChildren<QWidget *>())
        w->installEventFilter(this);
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

    ok_button = new QPushButton(QStringLiteral("OK"));
    cancel_button_ = new QPushButton(QStringLiteral("Cancel"));
    // Enter means OK wherever the focus is, but on Cancel itself.
    ok_button->setDefault(true);
    connect(ok_button, &QPushButton::clicked, this, &TsdbConnectDialog::accept);
    connect(cancel_button_, &QPushButton::clicked, this, &TsdbConnectDialog::reject);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(ok_button);
    buttons->addWidget(cancel_button_);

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

bool TsdbConnectDialog::_owns(const QObject *object) const {
    if (!object->isWidgetType())
        return false;
    // The dialog's own window, or a box or other window opened over it.
    for (const QWidget *w = static_cast<const QWidget *>(object)->window(); w;
         w = w->parentWidget() ? w->parentWidget()->window() : nullptr) {
        if (w == this)
            return true;
    }
    return false;
}

// The dialog's own message box that `object` belongs to, if any.
static QMessageBox *box_of(const QObject *object, const QWidget *dialog) {
    if (!object->isWidgetType())
        return nullptr;
    auto *box = qobject_cast<QMessageBox *>(static_cast<const QWidget *>(object)->window());
    return box && box->parentWidget() == dialog ? box : nullptr;
}

bool TsdbConnectDialog::eventFilter(QObject *watched, QEvent *event) {
    const QEvent::Type type = event->type();
    if (type == QEvent::ChildPolished && watched == this) {
        // A box of the dialog, about to show: its keys are filtered too.
        if (auto *box = qobject_cast<QMessageBox *>(static_cast<QChildEvent *>(event)->child())) {
            box->installEventFilter(this);
            for (QWidget *w : box->findChildren<QWidget *>())
                w->installEventFilter(this);
        }
        return QDialog::eventFilter(watched, event);
    }
    if (replaying_ || (type != QEvent::KeyPress && type != QEvent::KeyRelease))
        return QDialog::eventFilter(watched, event);
    const auto *key = static_cast<const QKeyEvent *>(event);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    // X11 sends each repeat of a held key as a release and a press of one
    // timestamp, and Qt marks the pair as a repeat only when the press has
    // arrived by the time it reads the release. Only that pair counts: a
    // release followed by the same key's press of the same time, nothing
    // between them.
    const std::pair<int, ulong> stamp{key->key(), key->timestamp()};
    const bool repeat =
        key->isAutoRepeat() || (type == QEvent::KeyPress && stamp.second != 0 && enter_released_ == stamp);
    enter_released_.reset();
    if (!enter)
        return QDialog::eventFilter(watched, event);
    if (QMessageBox *box = box_of(watched, this)) {
        // A box answers Return on its release, after the press it saw: closed
        // on the press, it would leave the release to whatever window comes
        // next, and a remote-input tool that sends that release to the closed
        // box leaves the key held down in the window system, so that the
        // user's next press never arrives.
        if (type == QEvent::KeyPress) {
            if (!repeat)
                box_pressed_ = box;
            return true;
        }
        enter_released_ = stamp;
        if (key->isAutoRepeat() || box_pressed_ != box)
            return true;
        box_pressed_ = nullptr;
        QKeyEvent press(QEvent::KeyPress, key->key(), key->modifiers(), key->text());
        const QScopedValueRollback<bool> replay(replaying_, true);
        QCoreApplication::sendEvent(watched, &press);
        return true;
    }
    if (type == QEvent::KeyRelease) {
        enter_released_ = stamp;
        return QDialog::eventFilter(watched, event);
    }
    // One press, one action: a held Enter repeats nothing.
    if (repeat)
        return true;
    // While a wait disables OK the focus falls to Cancel, where Enter would
    // end the program.
    if (watched == cancel_button_ && wait_.running())
        return true;
    return QDialog::eventFilter(watched, event);
}

void TsdbConnectDialog::_refresh_databases() {
    if (wait_.running())
        return; // the list opens when the wait under way ends
    try {
        cfg().host = host_input->text().trimmed().toStdString();
        const auto port = port_number(port_input->text());
        if (!port) {
            message_box(this, QMessageBox::Warning, QStringLiteral("Error"), QStringLiteral("Port must be an integer"));
            dbname_combo->open_list();
            return;
        }
        cfg().port = *port;
        _wait_for_server(
            cfg(),
            [](const histlink::ConnSettings &settings, LinkAnswer &answer) {
                answer.databases = histlink::fetch_available_tsdbs(settings);
            },
            [this](LinkAnswer &answer) {
                if (answer.failure) {
                    message_box(this, QMessageBox::Warning, QStringLiteral("Database List Error"),
                                QStringLiteral("Failed to fetch database list:\n") +
                                    QString::fromStdString(*answer.failure));
                } else {
                    dbname_combo->clear();
                    for (const std::string &name : answer.databases)
                        dbname_combo->addItem(QString::fromStdString(name));
                    if (!answer.databases.empty()) {
                        dbname_combo->setCurrentIndex(0);
                    } else {
                        message_box(this, QMessageBox::Information, QStringLiteral("Info"),
                                    QStringLiteral("No database found starting with 'tsdb'"));
                    }
                }
                dbname_combo->open_list();
            });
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
    if (wait_.running())
        return; // one test connection at a time
    // A box of the dialog is up (its own event loop runs the dialog's events):
    // an attempt starts from the dialog only, once the box was answered.
    if (QWidget *modal = QApplication::activeModalWidget(); modal && modal != this && _owns(modal))
        return;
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

    // The connect timeout, the reply timeout (with its few unanswered
    // questions, histlink::kUntoldQuestionsLimit) and the catalogue's lock
    // timeout bound the wait: about 10 s + 2 minutes against a server that
    // takes the login and then holds every statement. Cancel ends it at once.
    _wait_for_server(
        cfg(),
        [](const histlink::ConnSettings &settings, LinkAnswer &answer) {
            std::string why;
            const histlink::ConnPtr conn = histlink::get_conn(settings, &why);
            if (!conn)
                throw std::runtime_error(why.empty() ? std::string("Failed to connect to TSDB") : why);
            answer.tags = histlink::get_all_tags(conn, false);
            conn->close();
        },
        [this, host, port = *port, dbname](LinkAnswer &answer) {
            if (answer.failure) {
                message_box(this, QMessageBox::Critical, QStringLiteral("Connection Failed"),
                            QStringLiteral("Cannot connect to TSDB\uFF1A\n") + QString::fromStdString(*answer.failure));
                return;
            }
            TSDBConn::tag_list = std::move(answer.tags);
            _save_config(host, port, dbname);
            QDialog::accept();
        });
}

void TsdbConnectDialog::_wait_for_server(const histlink::ConnSettings &settings,
                                         std::function<void(const histlink::ConnSettings &, LinkAnswer &)> work,
                                         std::function<void(LinkAnswer &)> done) {
    auto answer = std::make_shared<LinkAnswer>();
    wait_.start(
        settings, [answer, work = std::move(work)](const histlink::ConnSettings &s) { work(s, *answer); },
        [this, answer, done = std::move(done)](const std::optional<ServerFailure> &failure) {
            if (failure)
                answer->failure = failure->what;
            _show_waiting(false);
            try {
                done(*answer);
            } catch (const std::exception &e) {
                // A slot must not let an exception into Qt's event loop; the dialog stays open.
                module_logger(LOG_NAME)->error("Unhandled exception: {}", e.what());
                message_box(this, QMessageBox::Critical, QStringLiteral("Unexpected Error"),
                            QString::fromStdString(e.what()));
            }
        });
    _show_waiting(true);
}

void TsdbConnectDialog::_give_up_wait() {
    if (!wait_.running())
        return;
    wait_.give_up();
    _show_waiting(false);
}

void TsdbConnectDialog::_show_waiting(bool waiting) {
    if (waiting)
        focus_before_wait_ = focusWidget();
    for (QWidget *w : std::initializer_list<QWidget *>{host_input, port_input, dbname_combo, ok_button})
        w->setEnabled(!waiting);
    // Back where the user was: Enter then means OK again.
    if (!waiting && focus_before_wait_)
        focus_before_wait_->setFocus();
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
