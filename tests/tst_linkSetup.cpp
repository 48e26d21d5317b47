// The connection dialog and its test window, against the throw-away PostgreSQL
// cluster (and, for an empty database list, a scratch cluster of its own).
#include "event_loop_watch.h"
#include "gap_watch.h"
#include "linkSetup.h"
#include "modal_runner.h"
#include "sharedState.h"
#include "stallproxy.h"
#include "testdb.h"

#include <QAbstractItemView>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>

// Runs events until the dialog's wait on the server has ended (its OK is
// enabled again), for at most `ms`.
#define WAIT_FOR_ANSWER(dialog, ms) QTRY_VERIFY_WITH_TIMEOUT((dialog).ok_button->isEnabled(), ms)

namespace {

// The same where no test macro may return: true once the wait has ended.
bool wait_for_answer(TsdbConnectDialog &dialog, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!dialog.ok_button->isEnabled() && clock.elapsed() < ms)
        QTest::qWait(20);
    return dialog.ok_button->isEnabled();
}

// Threads of this process now.
int thread_count() {
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

struct Box {
    QMessageBox::Icon icon;
    QString title;
    QString text;
};

// Answers every modal loop: message boxes are recorded and closed with OK,
// a connection dialog goes to `on_dialog` (Rejected when there is none).
class ModalRecorder {
public:
    std::vector<Box> boxes;
    std::function<int(TsdbConnectDialog *)> on_dialog;

    ModalRecorder()
        : hook_([this](QDialog *d) -> int {
              if (auto *box = qobject_cast<QMessageBox *>(d)) {
                  boxes.push_back({box->icon(), box->windowTitle(), box->text()});
                  return QMessageBox::Ok;
              }
              if (auto *dialog = qobject_cast<TsdbConnectDialog *>(d); dialog && on_dialog)
                  return on_dialog(dialog);
              return QDialog::Rejected;
          }) {}

private:
    ScopedDialogHook hook_;
};

QString q(const std::string &s) {
    return QString::fromStdString(s);
}

QByteArray config_text(const histlink::ConnSettings &s) {
    return ("[SelvaneLogging]\nlevel = INFO\n\n[TSDBConnection]\nhost = " + s.host +
            "\nport = " + std::to_string(s.port) + "\nuser = " + s.user + "\npassword = " + s.password +
            "\ndbname = " + s.dbname + "\nautocommit = " + (s.autocommit ? "true" : "false") + "\nextra = kept\n")
        .c_str();
}

// A TCP socket bound to 127.0.0.1 on a free port. Listening, it stands for a
// server that takes connections (the kernel completes them) and never answers.
class LoopbackSocket {
public:
    explicit LoopbackSocket(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
            (listening && ::listen(fd_, 8) != 0) || ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        port = ntohs(addr.sin_port);
    }
    ~LoopbackSocket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    LoopbackSocket(const LoopbackSocket &) = delete;
    LoopbackSocket &operator=(const LoopbackSocket &) = delete;

    // A connection waits to be accepted: a client is in its wait on the silence.
    bool has_pending() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    int port = 0;

private:
    int fd_;
};

// Counts the presses of Return that reach the focus widget of a window or of
// a box over it, and those of them that Qt marked as repeats.
class ReturnPresses : public QObject {
public:
    explicit ReturnPresses(QWidget *window) : window_(window) { qApp->installEventFilter(this); }

    int all = 0;
    int marked = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::KeyPress && watched == QApplication::focusWidget() &&
            (QApplication::activeWindow() == window_ || QApplication::activeModalWidget())) {
            const auto *key = static_cast<const QKeyEvent *>(event);
            if (key->key() == Qt::Key_Return) {
                ++all;
                marked += key->isAutoRepeat() ? 1 : 0;
            }
        }
        return false;
    }

private:
    QWidget *window_;
};

// A port on 127.0.0.1 where nothing listens.
int closed_port() {
    return LoopbackSocket(false).port;
}

// A PostgreSQL cluster of its own, for the one case the shared cluster cannot
// show: a server without any "tsdb" database.
class ScratchCluster {
public:
    ScratchCluster() {
        const QString initdb =
            QStandardPaths::findExecutable(QStringLiteral("initdb"), {QStringLiteral("/usr/lib/postgresql/15/bin")});
        const QString pg_ctl =
            QStandardPaths::findExecutable(QStringLiteral("pg_ctl"), {QStringLiteral("/usr/lib/postgresql/15/bin")});
        if (initdb.isEmpty() || pg_ctl.isEmpty() || !dir_.isValid()) {
            error = "no initdb/pg_ctl";
            return;
        }
        // The server refuses to run as root.
        if (::geteuid() == 0) {
            const passwd *pg = ::getpwnam("postgres");
            if (!pg || ::chown(QFile::encodeName(dir_.path()).constData(), pg->pw_uid, pg->pw_gid) != 0) {
                error = "no postgres user";
                return;
            }
            runner_ = QStringList{QStringLiteral("runuser"), QStringLiteral("-u"), QStringLiteral("postgres"),
                                  QStringLiteral("--")};
        }
        pg_ctl_ = pg_ctl;
        port = closed_port();
        data_ = dir_.filePath(QStringLiteral("data"));
        if (!run({initdb, QStringLiteral("-D"), data_, QStringLiteral("-A"), QStringLiteral("trust"),
                  QStringLiteral("-U"), QStringLiteral("postgres"), QStringLiteral("-N"), QStringLiteral("-E"),
                  QStringLiteral("UTF8"), QStringLiteral("--no-instructions")}))
            return;
        const QString options =
            QStringLiteral("-p %1 -k %2 -c listen_addresses=127.0.0.1 -c fsync=off").arg(port).arg(dir_.path());
        started_ = run({pg_ctl, QStringLiteral("-D"), data_, QStringLiteral("-o"), options, QStringLiteral("-l"),
                        dir_.filePath(QStringLiteral("log")), QStringLiteral("-w"), QStringLiteral("-s"),
                        QStringLiteral("start")});
    }
    ~ScratchCluster() {
        if (started_)
            run({pg_ctl_, QStringLiteral("-D"), data_, QStringLiteral("-m"), QStringLiteral("immediate"),
                 QStringLiteral("-s"), QStringLiteral("stop")});
    }
    bool ok() const { return started_; }

    std::string error;
    int port = 0;

private:
    bool run(QStringList args) {
        args = runner_ + args;
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(args.takeFirst(), args);
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            error = "scratch cluster: " + p.readAll().toStdString();
            return false;
        }
        return true;
    }

    QTemporaryDir dir_;
    QStringList runner_;
    QString pg_ctl_;
    QString data_;
    bool started_ = false;
};

} // namespace

class TestLinkSetup : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> dir_;
    QString old_cwd_;

    void write_config(const QByteArray &text) {
        QFile f(QStringLiteral("config.ini"));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }
    static histlink::ConnSettings db_settings(const TestDb &db) {
        histlink::ConnSettings s;
        test_db_settings(s, db.name());
        s.connect_timeout.reset(); // as config.ini gives them
        return s;
    }

    // config.ini through `proxy` to the test database, with a password that
    // the server refuses.
    void write_refused_login(histlink::ConnSettings s, const StallProxy &proxy) {
        QVERIFY(proxy.ok());
        s = proxy.routed(s);
        s.password = "not-the-password";
        write_config(config_text(s));
    }
    // Shows the dialog as the active window (on X with the window system's
    // focus too), the focus in the host field.
    static void show_with_focus(TsdbConnectDialog &dialog) {
        dialog.show();
        dialog.activateWindow();
        QApplication::setActiveWindow(&dialog);
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        dialog.host_input->setFocus();
        QTRY_VERIFY(dialog.host_input->hasFocus());
    }

private Q_SLOTS:
    // Each test runs in a folder of its own that holds its config.ini.
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        old_cwd_ = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir_->path()));
        TSDBConn::tsdb_cfg.reset();
        TSDBConn::tag_list.clear();
        TSDBConn::ini_path = QStringLiteral("config.ini");
    }
    void cleanup() {
        QDir::setCurrent(old_cwd_);
        dir_.reset();
    }

    void builds_from_config() {
        write_config("[TSDBConnection]\nhost = plant-db\nport = 6000\nuser = viewer\npassword = pw\n"
                     "dbname = tsdb_plant\nautocommit = yes\n");
        TsdbConnectDialog dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Connect to TSDB"));
        QVERIFY(!dialog.windowIcon().pixmap(32, 32).isNull()); // the .ico decodes
        QCOMPARE(dialog.host_input->text(), QStringLiteral("plant-db"));
        QCOMPARE(dialog.port_input->text(), QStringLiteral("6000"));
        QCOMPARE(dialog.dbname_combo->currentText(), QStringLiteral("tsdb_plant"));
        QCOMPARE(dialog.dbname_combo->count(), 0);
        QVERIFY(dialog.dbname_combo->isEditable());
        QCOMPARE(TSDBConn::ini_path, QDir::current().absoluteFilePath(QStringLiteral("config.ini")));
        QVERIFY(TSDBConn::tsdb_cfg.has_value());
        QCOMPARE(TSDBConn::tsdb_cfg->user, std::string("viewer"));
        QCOMPARE(TSDBConn::tsdb_cfg->password, std::string("pw"));
        QVERIFY(TSDBConn::tsdb_cfg->autocommit);
        // The password is never put into a widget of the dialog.
        for (const QLineEdit *edit : dialog.findChildren<QLineEdit *>())
            QVERIFY(!edit->text().contains(QStringLiteral("pw")));
    }

    void bad_config_stops_construction() {
        histlink::ConnSettings before;
        before.host = "before";
        for (const QByteArray &text : {QByteArray(), QByteArray("[TSDBConnection]\nport = letters\n"),
                                       QByteArray("[TSDBConnection]\nautocommit = perhaps\n")}) {
            QFile::remove(QStringLiteral("config.ini"));
            if (!text.isNull())
                write_config(text);
            TSDBConn::tsdb_cfg = before;
            QVERIFY_EXCEPTION_THROWN(TsdbConnectDialog dialog, std::runtime_error);
            QCOMPARE(TSDBConn::tsdb_cfg->host, std::string("before"));
        }
        // The path is set before the file is looked at.
        QCOMPARE(TSDBConn::ini_path, QDir::current().absoluteFilePath(QStringLiteral("config.ini")));
    }

    // Each check runs after the earlier ones passed and stores its value at once.
    void accept_validation_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("dbname");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("stored_host");
        QTest::addColumn<int>("stored_port");
        const QString host_msg = QStringLiteral("Host cannot be empty");
        const QString port_msg = QStringLiteral("Port must be a valid integer between 1 and 65535");
        const QString db_msg = QStringLiteral("Please select or enter a database name");
        // clang-format off
        // columns: host, port, dbname, message, then the host and port stored
        QTest::newRow("blank host")               << "  \t" << "1"          << "x"   << host_msg << "cfg-host" << 5555;
        QTest::newRow("port 0")                   << " new " << "0"          << "x"   << port_msg << "new" << 5555;
        QTest::newRow("port 65536")               << "new"   << "65536"      << "x"   << port_msg << "new" << 5555;
        QTest::newRow("negative port")            << "new"   << "-1"         << "x"   << port_msg << "new" << 5555;
        QTest::newRow("letters")                  << "new"   << "abc"        << "x"   << port_msg << "new" << 5555;
        QTest::newRow("decimal point")            << "new"   << "54.32"      << "x"   << port_msg << "new" << 5555;
        QTest::newRow("beyond int")               << "new"   << "4294972728" << "x"   << port_msg << "new" << 5555;
        QTest::newRow("empty port")               << "new"   << ""           << "x"   << port_msg << "new" << 5555;
        QTest::newRow("blank dbname, port 05432") << "new"   << " 05432 "    << "   " << db_msg   << "new" << 5432;
        QTest::newRow("blank dbname, port 1")     << "new"   << "1"          << ""    << db_msg   << "new" << 1;
        QTest::newRow("blank dbname, port 65535") << "new"   << "65535"      << ""    << db_msg   << "new" << 65535;
        // clang-format on
    }
    void accept_validation() {
        QFETCH(QString, host);
        QFETCH(QString, port);
        QFETCH(QString, dbname);
        QFETCH(QString, message);
        QFETCH(QString, stored_host);
        QFETCH(int, stored_port);
        write_config("[TSDBConnection]\nhost = cfg-host\nport = 5555\ndbname = tsdb_cfg\n");
        TsdbConnectDialog dialog;
        ModalRecorder modal;
        dialog.host_input->setText(host);
        dialog.port_input->setText(port);
        dialog.dbname_combo->setEditText(dbname);
        dialog.accept();
        QCOMPARE(modal.boxes.size(), std::size_t(1));
        QCOMPARE(modal.boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(modal.boxes[0].title, QStringLiteral("Error"));
        QCOMPARE(modal.boxes[0].text, message);
        QCOMPARE(q(TSDBConn::tsdb_cfg->host), stored_host);
        QCOMPARE(TSDBConn::tsdb_cfg->port, stored_port);
        QCOMPARE(TSDBConn::tsdb_cfg->dbname, std::string("tsdb_cfg"));
        QVERIFY(dialog.result() != QDialog::Accepted);
    }

    void accept_loads_tags_and_saves() {
        TestDb db;
        SELVANE_QREQUIRE_DB(db);
        db.exec("INSERT INTO public.tag_info (tag_id, tag_name, description, is_deleted) VALUES "
                "(9001, 'KEEP.PV', '{\"desc\": \"kept\"}', false), (9002, 'GONE.PV', NULL, true)");
        histlink::ConnSettings s = db_settings(db);
        s.autocommit = false;
        write_config(config_text(s));
        TsdbConnectDialog dialog;
        ModalRecorder modal;
        dialog.host_input->setText(q(" " + s.host + " "));
        dialog.dbname_combo->setEditText(q(db.name())); // typed by hand, not from the list
        dialog.accept();
        WAIT_FOR_ANSWER(dialog, 20000);
        QCOMPARE(modal.boxes.size(), std::size_t(0));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));

        const auto expected = histlink::get_all_tags(db.connect(), false);
        QCOMPARE(TSDBConn::tag_list.size(), expected.size());
        std::vector<int> ids;
        for (const auto &t : TSDBConn::tag_list)
            ids.push_back(t.tag_id);
        QVERIFY(std::find(ids.begin(), ids.end(), 9001) != ids.end());
        QVERIFY(std::find(ids.begin(), ids.end(), 9002) == ids.end());
        QVERIFY(std::find(ids.begin(), ids.end(), 9) != ids.end());  // fixture tag without a name
        QVERIFY(std::find(ids.begin(), ids.end(), 10) != ids.end()); // fixture tag with its deleted flag unset
        QVERIFY(std::is_sorted(ids.begin(), ids.end()));

        const histlink::ConnSettings saved = load_tsdb_settings(QStringLiteral("config.ini"));
        QCOMPARE(saved.host, s.host);
        QCOMPARE(saved.port, s.port);
        QCOMPARE(saved.dbname, db.name());
        QCOMPARE(saved.password, s.password);
        QVERIFY(!saved.autocommit);
        QFile f(QStringLiteral("config.ini"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The same host, port and database written back: the file is left byte for byte.
        QCOMPARE(f.readAll(), config_text(s));
    }

    void accept_with_read_only_config_still_accepts() {
        TestDb db;
        SELVANE_QREQUIRE_DB(db);
        write_config(config_text(db_settings(db)));
        QVERIFY(QFile::setPermissions(QStringLiteral("config.ini"), QFileDevice::ReadOwner | QFileDevice::ReadGroup));
        TsdbConnectDialog dialog;
        ModalRecorder modal;
        dialog.host_input->setText(QStringLiteral("127.0.0.1"));
        dialog.accept();
        WAIT_FOR_ANSWER(dialog, 20000);
        QCOMPARE(modal.boxes.size(), std::size_t(1));
        QCOMPARE(modal.boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(modal.boxes[0].title, QStringLiteral("Config Save Warning"));
        QVERIFY(modal.boxes[0].text.startsWith(QStringLiteral("Connection successful but failed to save config:\n")));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!TSDBConn::tag_list.empty());
        QCOMPARE(TSDBConn::tsdb_cfg->host, std::string("127.0.0.1"));
        QCOMPARE(load_tsdb_settings(QStringLiteral("config.ini")).host, db_settings(db).host);
    }

    void accept_connection_failures_data() {
        QTest::addColumn<bool>("wrong_password");
        QTest::newRow("wrong password") << true;
        QTest::newRow("closed port") << false;
    }
    void accept_connection_failures() {
        QFETCH(bool, wrong_password);
        TestDb db;
        SELVANE_QREQUIRE_DB(db);
        histlink::ConnSettings s = db_settings(db);
        s.host = "127.0.0.1"; // one address: the client library's text names it once
        if (wrong_password)
            s.password = "not-the-password";
        else
            s.port = closed_port();
        write_config(config_text(s));
        TSDBConn::tag_list = {histlink::TagInfo{77, "EARLIER", {}}};
        TsdbConnectDialog dialog;
        ModalRecorder modal;
        dialog.accept();
        WAIT_FOR_ANSWER(dialog, 20000);
        QCOMPARE(modal.boxes.size(), std::size_t(1));
        QCOMPARE(modal.boxes[0].icon, QMessageBox::Critical);
        QCOMPARE(modal.boxes[0].title, QStringLiteral("Connection Failed"));
        // The whole text: the fixed line, then the client library's own reason, nothing more.
        const QString server = QStringLiteral("connection to server at \"127.0.0.1\", port %1 failed: ").arg(s.port);
        const QString reason =
            wrong_password
                ? QStringLiteral("FATAL:  password authentication failed for user \"%1\"").arg(q(s.user))
                : QStringLiteral("Connection refused\n\tIs the server running on that host and accepting TCP/IP "
                                 "connections?");
        QCOMPARE(modal.boxes[0].text, QStringLiteral("Cannot connect to TSDB\uFF1A\n") + server + reason);
        QCOMPARE(TSDBConn::tag_list.size(), std::size_t(1)); // the earlier catalogue stays
        QCOMPARE(TSDBConn::tag_list[0].tag_id, 77);
        QVERIFY(dialog.result() != QDialog::Accepted);
        QCOMPARE(TSDBConn::tsdb_cfg->port, s.port);
    }

    // A host that accepts the connection and never answers: the test
    // connection gives up after the settings' connect timeout, and meanwhile
    // the dialog runs its events with its inputs and OK disabled.
    void accept_returns_from_a_silent_server() {
        LoopbackSocket silent(true);
        QVERIFY(silent.port > 0);
        histlink::ConnSettings s;
        s.host = "127.0.0.1";
        s.port = silent.port;
        write_config(config_text(s));
        TsdbConnectDialog dialog;
        TSDBConn::tsdb_cfg->connect_timeout = 1;
        ModalRecorder modal;
        EventLoopWatch waits;
        GapWatch probe;
        QElapsedTimer clock;
        clock.start();
        dialog.accept();
        QVERIFY(!dialog.ok_button->isEnabled());
        QVERIFY(!dialog.host_input->isEnabled());
        QVERIFY(!dialog.port_input->isEnabled());
        QVERIFY(!dialog.dbname_combo->isEnabled());
        dialog.accept(); // a second OK meanwhile starts nothing
        WAIT_FOR_ANSWER(dialog, 20000);
        QVERIFY2(clock.elapsed() >= 900, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(waits.waits() == 0, waits.text().c_str());
        QVERIFY2(probe.max_gap_ms() < kGrossFreezeMs, qPrintable(QString::number(probe.max_gap_ms())));
        QVERIFY(dialog.host_input->isEnabled());
        QCOMPARE(modal.boxes.size(), std::size_t(1));
        QCOMPARE(modal.boxes[0].title, QStringLiteral("Connection Failed"));
        QVERIFY2(modal.boxes[0].text.startsWith(QStringLiteral("Cannot connect to TSDB\uFF1A\n")),
                 qPrintable(modal.boxes[0].text));
        QVERIFY2(modal.boxes[0].text.contains(QStringLiteral("timeout")), qPrintable(modal.boxes[0].text));
        QVERIFY(dialog.result() != QDialog::Accepted);
    }

    // A server that takes the login and then stalls while it sends the
    // catalogue: the read gives up after the settings' reply timeout, the
    // dialog responsive meanwhile. The catalogue is held locked until the
    // read waits on it, so that the stall comes after the login.
    void accept_returns_from_a_server_stalled_after_login() {
        TestDb db;
        SELVANE_QREQUIRE_DB(db);
        StallProxy proxy(db.settings().host, db.settings().port);
        QVERIFY(proxy.ok());
        const histlink::ConnSettings s = proxy.routed(db_settings(db));
        write_config(config_text(s));
        TsdbConnectDialog dialog;
        TSDBConn::tsdb_cfg->reply_timeout = std::chrono::milliseconds(500);
        const histlink::ConnPtr locker = db.connect(false);
        locker->exec("LOCK TABLE public.tag_info IN ACCESS EXCLUSIVE MODE");
        const histlink::ConnPtr watcher = db.connect();
        ModalRecorder modal;
        EventLoopWatch waits;
        GapWatch probe;
        dialog.accept();
        QTRY_VERIFY_WITH_TIMEOUT(off_event_loop([&] {
                                     return watcher
                                         ->exec("SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                                                "'selvane' AND wait_event_type = 'Lock' AND datname = $1",
                                                {db.name()})
                                         .text(0, 0);
                                 }) == "1",
                                 20000);
        proxy.pause();
        off_event_loop([&] { locker->rollback(); }); // the server answers now, into the stalled network
        // The reply limit, then the still-running question's, which cannot reach the server either.
        WAIT_FOR_ANSWER(dialog, 500 + std::chrono::milliseconds(histlink::kQuestionLimit).count() + 20000);
        proxy.resume();
        QVERIFY2(waits.waits() == 0, waits.text().c_str());
        QVERIFY2(probe.max_gap_ms() < kGrossFreezeMs, qPrintable(QString::number(probe.max_gap_ms())));
        QCOMPARE(modal.boxes.size(), std::size_t(1));
        QCOMPARE(modal.boxes[0].title, QStringLiteral("Connection Failed"));
        QVERIFY2(
            modal.boxes[0].text.startsWith(QStringLiteral("Cannot connect to TSDB\uFF1A\nno answer from the server "
                                                          "for 500 ms")),
            qPrintable(modal.boxes[0].text));
        QVERIFY(TSDBConn::tag_list.empty());
        QVERIFY(dialog.result() != QDialog::Accepted);
    }

    // Another session holds the catalogue locked (an administrator's LOCK
    // TABLE): the server reports the read as working, so only the
    // catalogue's lock timeout ends the wait, with a message that says so.
    void accept_gives_up_on_a_locked_catalogue() {
        TestDb db;
        SELVANE_QREQUIRE_DB(db);
        write_config(config_text(db_settings(db)));
        TsdbConnectDialog dialog;
        const histlink::ConnPtr locker = db.connect(false);
        locker->exec("LOCK TABLE public.tag_info IN ACCESS EXCLUSIVE MODE");
        ModalRecorder modal;
        EventLoopWatch waits;
        GapWatch probe;
        QElapsedTimer clock;
        clock.start();
        dialog.accept();
        WAIT_FOR_ANSWER(dialog, histlink::kCatalogueLockTimeout.count() + 30000);
        const qint64 waited = clock.elapsed();
        QVERIFY2(waits.waits() == 0, waits.text().c_str());
        locker->rollback();
        QVERIFY2(probe.max_gap_ms() < kGrossFreezeMs, qPrintable(QString::number(probe.max_gap_ms())));
        QVERIFY2(waited >= histlink::kCatalogueLockTimeout.count() - 100, qPrintable(QString::number(waited)));
        QCOMPARE(modal.boxes.size(), std::size_t(1));
        QCOMPARE(modal.boxes[0].title, QStringLiteral("Connection Failed"));
        QVERIFY2(modal.boxes[0].text.startsWith(QStringLiteral("Cannot connect to TSDB\uFF1A\nthe tag catalogue is "
                                                               "locked by another session; gave up after 5 s")),
                 qPrintable(modal.boxes[0].text));
        // The server's first line only, not the statement it quotes back.
        QCOMPARE(modal.boxes[0].text, QStringLiteral("Cannot connect to TSDB\uFF1A\nthe tag catalogue is locked by "
                                                     "another session; gave up after 5 s (ERROR:  canceling "
                                                     "statement due to lock timeout)"));
        QVERIFY(TSDBConn::tag_list.empty());
        QVERIFY(dialog.result() != QDialog::Accepted);
    }

    // A server that takes every login and then holds every statement, also
    // the questions whether it still works: OK ends within a few reply
    // timeouts with the failure box, nothing of the wait stays on the server,
    // and the dialog takes another try.
    void accept_ends_when_the_server_holds_every_statement() {
        TestDb db;
        SELVANE_QREQUIRE_DB(db);
        StallProxy proxy(db.settings().host, db.settings().port);
        QVERIFY(proxy.ok());
        write_config(config_text(proxy.routed(db_settings(db))));
        TsdbConnectDialog dialog;
        TSDBConn::tsdb_cfg->reply_timeout = std::chrono::milliseconds(300);
        ModalRecorder modal;
        proxy.hold_after_login();
        dialog.accept();
        QVERIFY(!dialog.ok_button->isEnabled());
        // A backstop only: three reply timeouts and three question limits, a few seconds here.
        WAIT_FOR_ANSWER(dialog, 60000);
        QCOMPARE(modal.boxes.size(), std::size_t(1));
        QCOMPARE(modal.boxes[0].title, QStringLiteral("Connection Failed"));
        QVERIFY2(modal.boxes[0].text.startsWith(
                     QStringLiteral("Cannot connect to TSDB\uFF1A\nno answer from the server for ")),
                 qPrintable(modal.boxes[0].text));
        QVERIFY(dialog.result() != QDialog::Accepted);
        QVERIFY(TSDBConn::tag_list.empty());
        QVERIFY(dialog.host_input->isEnabled() && dialog.port_input->isEnabled() && dialog.dbname_combo->isEnabled());

        // Once the held bytes move, the ended wait leaves no session behind.
        proxy.resume();
        const histlink::ConnPtr watcher = db.connect();
        QTRY_VERIFY_WITH_TIMEOUT(watcher->exec("SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                                               "'selvane' AND datname = $1 AND pid <> pg_backend_pid()",
                                               {db.name()})
                                         .text(0, 0) == "0",
                                 20000);
        dialog.accept();
        WAIT_FOR_ANSWER(dialog, 20000);
        QCOMPARE(modal.boxes.size(), std::size_t(1));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!TSDBConn::tag_list.empty());
    }

    // Enter while OK waits does nothing, wherever the focus fell; the focus
    // comes back where it was; only Cancel (here Escape) ends the dialog.
    void enter_during_a_wait_does_nothing() {
        auto silent = std::make_unique<LoopbackSocket>(true);
        QVERIFY(silent->port > 0);
        histlink::ConnSettings s;
        s.host = "127.0.0.1";
        s.port = silent->port;
        write_config(config_text(s));
        TsdbConnectDialog dialog;
        TSDBConn::tsdb_cfg->connect_timeout = 120;
        QVERIFY(dialog.ok_button->isDefault());
        ModalRecorder modal;
        QSignalSpy finished(&dialog, &QDialog::finished);
        dialog.show();
        QApplication::setActiveWindow(&dialog);
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        dialog.port_input->setFocus();
        QTRY_VERIFY(dialog.port_input->hasFocus());

        QTest::keyClick(dialog.port_input, Qt::Key_Return); // OK
        QVERIFY(!dialog.ok_button->isEnabled());
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Return}) {
            QWidget *focus = QApplication::focusWidget();
            QVERIFY(focus);
            QTest::keyClick(focus, key);
        }
        QCOMPARE(finished.count(), 0);
        QVERIFY(dialog.isVisible());
        QVERIFY(!dialog.ok_button->isEnabled()); // still the first wait

        silent.reset(); // the connection waiting in its queue is reset: the wait ends
        WAIT_FOR_ANSWER(dialog, 30000);
        QCOMPARE(modal.boxes.size(), std::size_t(1));
        QCOMPARE(modal.boxes[0].title, QStringLiteral("Connection Failed"));
        QTRY_VERIFY(dialog.port_input->hasFocus());
        QCOMPARE(finished.count(), 0);

        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
    }

    // The Return that answers the "Connection Failed" box, as a remote-input
    // tool sends it to the box's window: press and release; the release at
    // once followed by the next Return; the release lost or sent to the
    // dialog; or the key held down on the box, repeated as the window system
    // repeats it. The box answers on the release after its press, so it stays
    // up until one comes (the next Return then answers it). The one OK makes
    // the one attempt, whatever the key does, and the next Return at the
    // dialog makes the next one.
    void return_sent_to_the_failure_box_data() {
        QTest::addColumn<QString>("release"); // where the tool's release goes
        QTest::addColumn<bool>("held");
        QTest::addColumn<ulong>("next"); // ms from the box's answer to the next Return
        QTest::newRow("press and release to the box") << "box" << false << 3000UL;
        // The next press a millisecond after the release: at the same
        // millisecond the pair would be the window system's repeat.
        QTest::newRow("press and release to the box, next Return at once") << "box" << false << 1UL;
        QTest::newRow("release lost") << "" << false << 3000UL;
        QTest::newRow("release to the dialog") << "dialog" << false << 3000UL;
        QTest::newRow("held on the box, the key repeats") << "" << true << 3000UL;
    }
    void return_sent_to_the_failure_box() {
        QFETCH(QString, release);
        QFETCH(bool, held);
        QFETCH(ulong, next);
        TestDb db;
        SELVANE_QREQUIRE_DB(db);
        histlink::ConnSettings s = db_settings(db);
        StallProxy proxy(s.host, s.port); // passes everything on, and counts the connections
        write_refused_login(s, proxy);
        TsdbConnectDialog dialog;
        show_with_focus(dialog);
        if (QTest::currentTestFailed())
            return;

        // A key event the way the window system hands it over: to the window
        // with the focus, or the one named, stamped with the window system's
        // clock (ms).
        ulong now = 5000000;
        auto send = [&dialog, &now](QEvent::Type type, bool repeat, QWindow *to = nullptr) {
            if (!to)
                to = QGuiApplication::focusWindow() ? QGuiApplication::focusWindow() : dialog.windowHandle();
            QKeyEvent key(type, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), repeat);
            key.setTimestamp(now);
            QCoreApplication::sendEvent(to, &key);
        };
        // The held key: every 40 ms a release and a press of one timestamp,
        // only some of them marked as repeats (the mark depends on both
        // having arrived by the time the release is read); then the release.
        int repeats = 0;
        bool key_up = !held;
        QTimer repeat;
        repeat.setInterval(40);
        QObject::connect(&repeat, &QTimer::timeout, [&] {
            now += 40;
            if (++repeats > 40) {
                repeat.stop();
                send(QEvent::KeyRelease, false);
                key_up = true;
                return;
            }
            send(QEvent::KeyRelease, repeats % 3 == 0);
            send(QEvent::KeyPress, repeats % 3 == 0);
        });
        // The user's Return: press and release where the focus is.
        auto user_return = [&] {
            send(QEvent::KeyPress, false);
            now += 9;
            send(QEvent::KeyRelease, false);
        };
        QStringList boxes;
        int answered_by_user = 0;
        ScopedDialogHook hook([&](QDialog *d) -> int {
            auto *box = qobject_cast<QMessageBox *>(d);
            if (!box)
                return QDialog::Rejected;
            boxes << box->windowTitle();
            if (boxes.size() > 1) {
                QTimer::singleShot(2000, box, &QDialog::reject); // a retry's box: closed, so that the test ends
                return box->exec();
            }
            QTimer::singleShot(0, box, [&, box] {
                dialog.ok_button->click(); // beneath the box: no attempt
                now += 2000;
                send(QEvent::KeyPress, false, box->windowHandle()); // the tool's press
                if (held) {
                    now += 660;
                    repeat.start();
                    return;
                }
                now += 8;
                if (release == QLatin1String("box"))
                    send(QEvent::KeyRelease, false, box->windowHandle());
                else if (release == QLatin1String("dialog"))
                    send(QEvent::KeyRelease, false, dialog.windowHandle());
                if (release != QLatin1String("box")) {
                    // The box stays up; the user's next Return answers it.
                    QTimer::singleShot(200, box, [&, box] {
                        QVERIFY(box->isVisible());
                        now += 3000;
                        ++answered_by_user;
                        user_return();
                    });
                }
            });
            return box->exec();
        });

        user_return(); // the user's OK
        QTRY_VERIFY_WITH_TIMEOUT(!boxes.isEmpty(), 20000);
        const int one_attempt = proxy.accepted();
        QVERIFY(one_attempt >= 1);
        QTRY_VERIFY_WITH_TIMEOUT(key_up, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(dialog.ok_button->isEnabled() && !QApplication::activeModalWidget(), 20000);
        QCOMPARE(boxes, QStringList{QStringLiteral("Connection Failed")});
        QCOMPARE(answered_by_user, release.isEmpty() && !held ? 1 : release == QLatin1String("dialog") ? 1 : 0);
        QCOMPARE(proxy.accepted(), one_attempt);
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));

        // A fresh Return afterwards is the user's: one more attempt.
        ScopedDialogHook answer_boxes([&boxes](QDialog *d) -> int {
            boxes << d->windowTitle();
            return QMessageBox::Ok;
        });
        now += next;
        user_return();
        QTRY_COMPARE_WITH_TIMEOUT(boxes.size(), 2, 20000);
        QCOMPARE(proxy.accepted(), 2 * one_attempt);
    }

    // On a real X server (the run tst_linkSetup_x11), with xdotool:
    // - the remote-input case: `xdotool key --window <box> Return` on the
    //   "Connection Failed" box, with time between press and release for the
    //   box to react. The box answers on the release, so the tool sends the
    //   release to the focused box as well and leaves no key held down in the
    //   server: the next Return at the dialog makes an attempt.
    // - Return held down at the dialog: one attempt, whose box stays up
    //   through the server's repeats (many of which Qt does not mark as
    //   repeats) and after the key is let go; the next Return answers it
    //   and makes no attempt; the one after makes the next attempt.
    void return_on_an_x_server() {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X server: the run tst_linkSetup_x11");
        const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
        QVERIFY2(!xdotool.isEmpty(), "xdotool is missing (scripts/install-deps.sh)");
        const auto type = [&xdotool](const QStringList &args) { return QProcess::execute(xdotool, args) == 0; };
        const QStringList one_return = {QStringLiteral("key"), QStringLiteral("Return")};
        TestDb db;
        SELVANE_QREQUIRE_DB(db);
        histlink::ConnSettings s = db_settings(db);
        StallProxy proxy(s.host, s.port); // passes everything on, and counts the connections
        write_refused_login(s, proxy);
        TsdbConnectDialog dialog;
        show_with_focus(dialog);
        if (QTest::currentTestFailed())
            return;

        // Each box runs for real and is answered by the keys its step sends
        // from another process; once it is gone the dialog gets the focus
        // back, which here no window manager gives.
        QStringList boxes;
        QProcess tool;
        ReturnPresses presses(&dialog);
        int presses_at_box = 0;
        bool up_after_keyup = false;
        const auto answer_with = [&](const QStringList &args) {
            QTimer::singleShot(300, &dialog, [&, args] { tool.start(xdotool, args); });
        };
        ScopedDialogHook hook([&](QDialog *d) -> int {
            boxes << d->windowTitle();
            if (boxes.size() == 1) {
                answer_with({QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("400"),
                             QStringLiteral("--window"), QString::number(d->winId()), QStringLiteral("Return")});
            } else if (boxes.size() == 3) {
                // Up while Return is held; let go once 100 presses came.
                presses_at_box = presses.all;
                auto *poll = new QTimer(d);
                QObject::connect(poll, &QTimer::timeout, d, [&, poll, d] {
                    if (presses.all - presses_at_box < 100)
                        return;
                    poll->stop();
                    presses_at_box = presses.all - presses_at_box;
                    QVERIFY(type({QStringLiteral("keyup"), QStringLiteral("Return")}));
                    QTimer::singleShot(500, d, [&, d] {
                        up_after_keyup = d->isVisible();
                        answer_with(one_return);
                    });
                });
                poll->start(50);
            } else {
                answer_with(one_return);
            }
            const int answer = d->exec();
            dialog.activateWindow();
            return answer;
        });
        const auto dialog_back = [&] {
            return !QApplication::activeModalWidget() && dialog.isActiveWindow() && dialog.ok_button->isEnabled() &&
                   tool.state() == QProcess::NotRunning;
        };

        QVERIFY(type(one_return));
        QTRY_VERIFY_WITH_TIMEOUT(boxes.size() == 1 && dialog_back(), 30000);
        QCOMPARE(tool.exitCode(), 0); // the release went to the box, which was still there
        const int one_attempt = proxy.accepted();
        QVERIFY(one_attempt >= 1);
        QVERIFY(type(one_return));
        QTRY_VERIFY_WITH_TIMEOUT(boxes.size() == 2 && dialog_back(), 30000);
        QCOMPARE(proxy.accepted(), 2 * one_attempt);

        QVERIFY(type({QStringLiteral("keydown"), QStringLiteral("Return")}));
        QTRY_VERIFY_WITH_TIMEOUT(boxes.size() == 3 && dialog_back(), 60000);
        qInfo("Return presses at the box while held: %d, of them marked as repeats: %d", presses_at_box,
              presses.marked);
        QVERIFY(up_after_keyup);
        QCOMPARE(proxy.accepted(), 3 * one_attempt);
        QVERIFY(type(one_return));
        QTRY_VERIFY_WITH_TIMEOUT(boxes.size() == 4 && dialog_back(), 30000);
        QCOMPARE(proxy.accepted(), 4 * one_attempt);
        QVERIFY(dialog.isVisible());
    }

    // Cancel, or the dialog's end, while a wait runs: the wait ends at once
    // (its thread is gone), and its late answer shows nothing.
    void cancel_ends_a_wait_at_once_data() {
        QTest::addColumn<bool>("refresh"); // the database list, else OK
        QTest::addColumn<bool>("destroy"); // the dialog is deleted, else cancelled
        QTest::newRow("Cancel during OK") << false << false;
        QTest::newRow("dialog deleted during OK") << false << true;
        QTest::newRow("Cancel during the list") << true << false;
        QTest::newRow("dialog deleted during the list") << true << true;
    }
    void cancel_ends_a_wait_at_once() {
        QFETCH(bool, refresh);
        QFETCH(bool, destroy);
        LoopbackSocket silent(true);
        QVERIFY(silent.port > 0);
        histlink::ConnSettings s;
        s.host = "127.0.0.1";
        s.port = silent.port;
        write_config(config_text(s));
        TSDBConn::tag_list = {histlink::TagInfo{77, "EARLIER", {}}};
        auto dialog = std::make_unique<TsdbConnectDialog>();
        TSDBConn::tsdb_cfg->connect_timeout = 20;
        dialog->dbname_combo->addItem(QStringLiteral("tsdb_earlier")); // a list without items never opens
        ModalRecorder modal;
        const int threads_before = thread_count();
        if (refresh)
            dialog->dbname_combo->showPopup();
        else
            dialog->accept();
        QVERIFY(!dialog->ok_button->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(thread_count(), threads_before + 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(silent.has_pending(), 10000); // the attempt waits on the silence
        EventLoopWatch waits;
        QElapsedTimer clock;
        clock.start();
        if (destroy) {
            dialog.reset();
        } else {
            dialog->reject();
            QCOMPARE(dialog->result(), int(QDialog::Rejected));
            QVERIFY(dialog->ok_button->isEnabled());
        }
        QVERIFY2(waits.waits() == 0, waits.text().c_str());
        QVERIFY2(clock.elapsed() < kGrossFreezeMs, qPrintable(QString::number(clock.elapsed())));
        QTRY_COMPARE_WITH_TIMEOUT(thread_count(), threads_before, 10000);
        // The thread is gone, so the answer of the ended wait, had it been sent, is queued by now.
        QCoreApplication::sendPostedEvents();
        QCOMPARE(modal.boxes.size(), std::size_t(0));
        QCOMPARE(TSDBConn::tag_list.size(), std::size_t(1));
        if (dialog) {
            QCOMPARE(dialog->dbname_combo->count(), 1);
            QVERIFY(!dialog->dbname_combo->view()->isVisible());
        }
    }

    // The database list call is bounded by the settings' connect timeout too,
    // and the dialog runs its events while it waits; the list opens after it.
    void refresh_returns_from_a_silent_server() {
        LoopbackSocket silent(true);
        QVERIFY(silent.port > 0);
        histlink::ConnSettings s;
        s.host = "127.0.0.1";
        s.port = silent.port;
        write_config(config_text(s));
        TsdbConnectDialog dialog;
        TSDBConn::tsdb_cfg->connect_timeout = 1;
        dialog.dbname_combo->addItem(QStringLiteral("tsdb_earlier")); // a list without items never opens
        ModalRecorder modal;
        EventLoopWatch waits;
        GapWatch probe;
        dialog.dbname_combo->showPopup();
        QVERIFY(!dialog.dbname_combo->isEnabled());
        QVERIFY(!dialog.dbname_combo->view()->isVisible());
        WAIT_FOR_ANSWER(dialog, 20000);
        QVERIFY2(waits.waits() == 0, waits.text().c_str());
        QVERIFY2(probe.max_gap_ms() < kGrossFreezeMs, qPrintable(QString::number(probe.max_gap_ms())));
        QVERIFY(dialog.dbname_combo->view()->isVisible());
        dialog.dbname_combo->hidePopup();
        QCOMPARE(modal.boxes.size(), std::size_t(1));
        QCOMPARE(modal.boxes[0].title, QStringLiteral("Database List Error"));
        QVERIFY2(modal.boxes[0].text.contains(QStringLiteral("timeout")), qPrintable(modal.boxes[0].text));
    }

    void refresh_lists_databases() {
        TestDb db;
        SELVANE_QREQUIRE_DB(db);
        const histlink::ConnSettings s = db_settings(db);
        write_config(config_text(s));
        TsdbConnectDialog dialog;
        ModalRecorder modal;
        dialog.host_input->setText(q("  " + s.host + " "));
        dialog.port_input->setText(q(" " + std::to_string(s.port) + " "));
        dialog.dbname_combo->setEditText(QStringLiteral("typed_by_hand"));
        dialog.dbname_combo->showPopup();
        WAIT_FOR_ANSWER(dialog, 20000);
        QVERIFY(dialog.dbname_combo->view()->isVisible()); // the list opens after the refresh
        dialog.dbname_combo->hidePopup();
        QCOMPARE(modal.boxes.size(), std::size_t(0));
        QCOMPARE(TSDBConn::tsdb_cfg->host, s.host);
        QCOMPARE(TSDBConn::tsdb_cfg->port, s.port);

        QStringList items;
        for (int i = 0; i < dialog.dbname_combo->count(); ++i)
            items << dialog.dbname_combo->itemText(i);
        QVERIFY2(items.contains(q(db.name())) && items.contains(QStringLiteral("tsdb_fixture")),
                 qPrintable(items.join(',')));
        QVERIFY(!items.contains(QStringLiteral("postgres")));
        QStringList sorted = items;
        std::sort(sorted.begin(), sorted.end());
        QCOMPARE(items, sorted); // shown in the library's order
        QCOMPARE(dialog.dbname_combo->currentText(), items.first());
        QCOMPARE(dialog.dbname_combo->currentIndex(), 0);
    }

    void refresh_failures() {
        write_config("[TSDBConnection]\nhost = 127.0.0.1\nport = 1\n");
        TsdbConnectDialog dialog;
        dialog.dbname_combo->addItem(QStringLiteral("tsdb_earlier"));
        dialog.dbname_combo->setEditText(QStringLiteral("typed"));

        { // a port that is no integer: no library call, the list opens as it was
            ModalRecorder modal;
            dialog.host_input->setText(QStringLiteral(" new-host "));
            dialog.port_input->setText(QStringLiteral("54x"));
            dialog.dbname_combo->showPopup();
            dialog.dbname_combo->hidePopup();
            QCOMPARE(modal.boxes.size(), std::size_t(1));
            QCOMPARE(modal.boxes[0].title, QStringLiteral("Error"));
            QCOMPARE(modal.boxes[0].text, QStringLiteral("Port must be an integer"));
            QCOMPARE(TSDBConn::tsdb_cfg->host, std::string("new-host"));
            QCOMPARE(TSDBConn::tsdb_cfg->port, 1);
        }
        { // a port beyond an int is no integer either
            ModalRecorder modal;
            dialog.port_input->setText(QStringLiteral("2147483648"));
            dialog.dbname_combo->showPopup();
            dialog.dbname_combo->hidePopup();
            QCOMPARE(modal.boxes.size(), std::size_t(1));
            QCOMPARE(modal.boxes[0].text, QStringLiteral("Port must be an integer"));
            QCOMPARE(TSDBConn::tsdb_cfg->port, 1);
        }
        { // nothing listens: the error box, then items and text unchanged
            ModalRecorder modal;
            const int port = closed_port();
            dialog.host_input->setText(QStringLiteral("127.0.0.1"));
            dialog.port_input->setText(QString::fromStdString(std::to_string(port)));
            dialog.dbname_combo->showPopup();
            WAIT_FOR_ANSWER(dialog, 20000);
            QVERIFY(dialog.dbname_combo->view()->isVisible());
            dialog.dbname_combo->hidePopup();
            QCOMPARE(modal.boxes.size(), std::size_t(1));
            QCOMPARE(modal.boxes[0].icon, QMessageBox::Warning);
            QCOMPARE(modal.boxes[0].title, QStringLiteral("Database List Error"));
            QVERIFY(modal.boxes[0].text.startsWith(QStringLiteral("Failed to fetch database list:\n")));
            QVERIFY(modal.boxes[0].text.size() > 31);
            QCOMPARE(TSDBConn::tsdb_cfg->port, port); // stored before the call, range unchecked
            QCOMPARE(dialog.dbname_combo->count(), 1);
            QCOMPARE(dialog.dbname_combo->currentText(), QStringLiteral("typed"));
        }
    }

    void refresh_with_no_tsdb_database() {
        ScratchCluster cluster;
        if (!cluster.ok()) {
            if (test_db_required())
                QFAIL(cluster.error.c_str());
            QSKIP(cluster.error.c_str());
        }
        write_config(QByteArray("[TSDBConnection]\nhost = 127.0.0.1\nport = ") + QByteArray::number(cluster.port) +
                     "\n");
        TsdbConnectDialog dialog;
        dialog.dbname_combo->addItem(QStringLiteral("tsdb_earlier"));
        ModalRecorder modal;
        dialog.dbname_combo->showPopup();
        WAIT_FOR_ANSWER(dialog, 20000);
        dialog.dbname_combo->hidePopup();
        QCOMPARE(modal.boxes.size(), std::size_t(1));
        QCOMPARE(modal.boxes[0].icon, QMessageBox::Information);
        QCOMPARE(modal.boxes[0].title, QStringLiteral("Info"));
        QCOMPARE(modal.boxes[0].text, QStringLiteral("No database found starting with 'tsdb'"));
        QCOMPARE(dialog.dbname_combo->count(), 0);
    }

    void test_window_outcomes() {
        TestDb db;
        SELVANE_QREQUIRE_DB(db);
        const histlink::ConnSettings s = db_settings(db);
        write_config(config_text(s));
        TsdbDialogTestWindow window;
        QCOMPARE(window.windowTitle(), QStringLiteral("TSDB Dialog Test"));
        auto *button = window.findChild<QPushButton *>();
        QVERIFY(button);
        QCOMPARE(button->text(), QStringLiteral("Open Connection Dialog"));

        std::ostringstream out;
        std::streambuf *old = std::cout.rdbuf(out.rdbuf());
        ModalRecorder modal;
        // Accepted with a new host spelling: the next press shows what was saved.
        modal.on_dialog = [](TsdbConnectDialog *d) {
            d->host_input->setText(QStringLiteral("127.0.0.1"));
            d->accept();
            wait_for_answer(*d, 20000);
            return d->result();
        };
        button->click();
        QString host_seen;
        modal.on_dialog = [&host_seen](TsdbConnectDialog *d) {
            host_seen = d->host_input->text();
            return int(QDialog::Rejected);
        };
        button->click();
        std::cout.rdbuf(old);

        QCOMPARE(host_seen, QStringLiteral("127.0.0.1"));
        QCOMPARE(out.str(), std::string("User cancelled or connection failed\n"));
        QCOMPARE(modal.boxes.size(), std::size_t(1)); // cancelling shows no box
        QCOMPARE(modal.boxes[0].icon, QMessageBox::Information);
        QCOMPARE(modal.boxes[0].title, QStringLiteral("Test Connection Successful"));
        QCOMPARE(modal.boxes[0].text, QStringLiteral("Test connected to database:\nHost: 127.0.0.1\nPort: ") +
                                          q(std::to_string(s.port)) + QStringLiteral("\nDatabase: ") + q(db.name()));
    }

    void test_window_reports_a_missing_config() {
        TsdbDialogTestWindow window;
        ModalRecorder modal;
        window.show_dialog(); // must not throw into the event loop
        QCOMPARE(modal.boxes.size(), std::size_t(1));
        QCOMPARE(modal.boxes[0].icon, QMessageBox::Critical);
        QCOMPARE(modal.boxes[0].text, QStringLiteral("Configuration file not found: ") +
                                          QDir::current().absoluteFilePath(QStringLiteral("config.ini")));
    }
};

QTEST_MAIN(TestLinkSetup)
#include "tst_linkSetup.moc"
