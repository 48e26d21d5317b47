// The program: start-up, the main window with its status bar, and the viewer
// tab that wires the feed, the graph, the table and the time navigation and
// saves and loads snapshots (their file format is shellFrame_snapshot.h).
#pragma once

#include "shellFrame_snapshot.h"

#include <QApplication>
#include <QMainWindow>
#include <QString>
#include <QWidget>

#include <memory>
#include <string>
#include <utility>
#include <vector>

class CsvDumpWidget;
class DispDataTimer;
class FeedDatabase;
class GraphWidget;
class SpanPanel;
class dataSignalGrid;
class QLabel;
class QTabWidget;

// The application object: an exception that escapes an event handler or slot
// is handed to qt_exception_hook instead of crossing Qt's event loop.
class SelvaneApplication : public QApplication {
    Q_OBJECT
public:
    SelvaneApplication(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
};

// Logs "Unhandled exception" and, on the GUI thread, shows "Unexpected Error"
// with the exception's type and text; the program keeps running.
void qt_exception_hook(const std::string &type_name, const std::string &message);
// The same for the exception being handled now (call inside a catch block).
void report_current_exception();

// Scales the application font by the primary screen's logical DPI / 96.
void adjust_font_for_dpi(QApplication &app);
// Runs the connection dialog; true when the user confirmed a connection.
bool init_tsdb_connection_via_dialog(QWidget *parent = nullptr);

// The viewer page: owns the feed, builds the graph above the signal table and
// the time navigation below them, wires them together and carries snapshots.
class ViewerTabWidget : public QWidget {
    Q_OBJECT
public:
    // The feed reads through `feed_db`; none means the program's PostgreSQL database.
    explicit ViewerTabWidget(QWidget *parent = nullptr, std::shared_ptr<FeedDatabase> feed_db = nullptr);
    ~ViewerTabWidget() override;

    void initUI();
    void load_screenshot(const QString &file_path);
    void take_screenshot(const QString &filepath);
    void save_screenshot_with_metadata(const QString &filepath, const SnapshotEntries &metadata);
    QString default_snapshot_name() const;

    std::unique_ptr<DispDataTimer> disp_data_timer;
    GraphWidget *graph_widget = nullptr;
    dataSignalGrid *table_widget = nullptr;
    SpanPanel *spanPanel = nullptr;

public Q_SLOTS:
    void open_save_dialog();
    void load_file();

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;
};

// The main window: the "Viewer" and "Exportor" tabs and the status bar.
class ShellFrame : public QMainWindow {
    Q_OBJECT
public:
    // The window shows without waiting for the feed's first opening or read;
    // `feed_db` as for ViewerTabWidget.
    explicit ShellFrame(std::shared_ptr<FeedDatabase> feed_db = nullptr);

    void initUI(std::shared_ptr<FeedDatabase> feed_db = nullptr);
    void create_status_bar();
    // The tag ids and the span handed to the export tab.
    std::vector<int> shown_tag_ids() const;
    std::pair<qint64, qint64> shown_span() const;

    QTabWidget *tab_widget = nullptr;
    ViewerTabWidget *viewerTab_widget = nullptr;
    CsvDumpWidget *exportor_widget = nullptr;
    QLabel *status_left_label = nullptr;
    QLabel *status_right_label = nullptr;

public Q_SLOTS:
    void update_status_bar_left();
    void update_status_bar_right();
    // The title and the left label say what the feed knows of its connection.
    void update_connection_text();
    void _on_add_to_exportor();

protected:
    void closeEvent(QCloseEvent *event) override;
};

// The program entry: logging, the connection dialog, the main window.
int shellFrame_main(int argc, char **argv);
// Demonstration of the selection dialog: the connection dialog, then the selection dialog.
int signalPicker_main(int argc, char **argv);
