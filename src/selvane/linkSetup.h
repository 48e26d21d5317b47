// The database connection dialog that runs before the main window opens, the
// connection section of config.ini behind it, and the module's test window.
#pragma once

#include "histlink/histlink.h"
#include "modal_runner_serverWait.h"

#include <QComboBox>
#include <QDialog>
#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QLineEdit;
class QMessageBox;
class QPushButton;

// Section of config.ini that holds the connection settings.
inline constexpr const char *TSDB_SECTION = "TSDBConnection";

// Reads the connection section of the settings file at `path`. Missing keys
// take their defaults; present keys are converted strictly (port an integer
// that fits an int, autocommit a boolean). Logs and throws std::runtime_error
// "Configuration file not found: <path>" when `path` is no regular file, and
// throws std::runtime_error for a file that cannot be read, is larger than
// 1 MiB, is not UTF-8 text or holds a malformed value. The result leaves
// `connect_timeout` unset.
histlink::ConnSettings load_tsdb_settings(const QString &path);

// Stores host, port and dbname in the connection section of the settings file
// at `path` and logs the save. The file's own bytes are edited in place: only
// those three values change (keys or the section are added when missing), and
// comments, line ends and a byte-order mark stay. The file is replaced
// atomically and keeps its permissions and owner; a missing file is created.
// Throws std::runtime_error when the file cannot be read or written, when it
// is read-only, or when a value holds a line break.
void save_tsdb_settings(const QString &path, const QString &host, int port, const QString &dbname);

// An editable combo box whose requests to open its list (arrow click,
// keyboard or a call of showPopup) go to a hook, which opens the list with
// open_list() when it is ready, at once or later.
class PopupHookComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit PopupHookComboBox(QWidget *parent = nullptr) : QComboBox(parent) {}
    void set_popup_hook(std::function<void()> hook) { popup_hook_ = std::move(hook); }
    void showPopup() override;
    void open_list() { QComboBox::showPopup(); }

private:
    std::function<void()> popup_hook_;
};

// What a wait on the server brought back to the dialog.
struct LinkAnswer {
    std::optional<std::string> failure; // the reason, when it failed
    std::vector<histlink::TagInfo> tags;
    std::vector<std::string> databases;
};

class TsdbConnectDialog : public QDialog {
    Q_OBJECT
public:
    // Loads config.ini from the working directory; throws what
    // load_tsdb_settings throws, and then no dialog exists.
    explicit TsdbConnectDialog(QWidget *parent = nullptr);
    // Ends a wait still under way at once; its answer is dropped.
    ~TsdbConnectDialog() override = default;

    QLineEdit *host_input = nullptr;
    QLineEdit *port_input = nullptr;
    PopupHookComboBox *dbname_combo = nullptr;
    QPushButton *ok_button = nullptr;

public Q_SLOTS:
    // Validates the inputs, then test-connects and loads the tag catalogue on
    // a thread of its own while the dialog keeps running its events with its
    // inputs and OK disabled and Enter doing nothing; the answer saves the
    // settings and closes the dialog, or reports and leaves it open for
    // another try, focus back where it was. Does nothing while a wait or a
    // box of the dialog is up; a repeated (held) Enter never calls it.
    void accept() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _build_ui();
    void _load_config();
    void _hook_combo_popup();
    void _refresh_databases();
    void _accept_checked();
    void _save_config(const QString &host, int port, const QString &dbname);
    // Runs `work` off the GUI thread with settings that a Cancel interrupts,
    // and hands its answer to `done` on the GUI thread unless the wait was
    // given up meanwhile.
    void _wait_for_server(const histlink::ConnSettings &settings,
                          std::function<void(const histlink::ConnSettings &, LinkAnswer &)> work,
                          std::function<void(LinkAnswer &)> done);
    void _give_up_wait();
    void _show_waiting(bool waiting);
    // `object` is a widget in the dialog's window or in a window opened over it.
    bool _owns(const QObject *object) const;

    QPushButton *cancel_button_ = nullptr;
    QPointer<QWidget> focus_before_wait_;
    // Key and timestamp of a release of Return or Enter that was the last key
    // event at the dialog's widgets.
    std::optional<std::pair<int, ulong>> enter_released_;
    // The box of the dialog that saw the last fresh press of Return or Enter,
    // which it answers on the release.
    QPointer<QMessageBox> box_pressed_;
    bool replaying_ = false; // the press handed to a box on its release
    ServerWait wait_{"linkSetup"};
};

// The window of the module's stand-alone run: one button that opens the
// connection dialog again and again and shows its outcome.
class TsdbDialogTestWindow : public QMainWindow {
    Q_OBJECT
public:
    TsdbDialogTestWindow();

public Q_SLOTS:
    void show_dialog();
};

int linkSetup_main(int argc, char **argv);
