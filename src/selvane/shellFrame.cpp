/*
 * Starts the program and joins its parts: logging, the connection dialog, then a main window whose
 * viewer tab links feed, graph, signal table and time navigation through Qt signals. Both window
 * classes build their widgets in initUI before connecting them, because the connections need
 * existing objects. The status bar, the snapshots and the hand-over to the export tab read the
 * shared table_data_global and graph_data_global. Saving a snapshot turns the shared table into
 * text entries inside a PNG of the viewer; loading goes the other way and then announces the new
 * tags. Exceptions that escape a Qt handler end in one hook that logs them and lets the event loop
 * go on.
 */
#include "shellFrame.h"

#include "csvDump.h"
#include "feedScheduler.h"
#include "journal_setup.h"
#include "linkSetup.h"
#include "modal_runner.h"
#include "signalGrid.h"
#include "signalPicker.h"
#include "spanPanel.h"
#include "trendCanvas.h"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cxxabi.h>
#include <memory>
#include <thread>
#include <typeinfo>

// ======================================================================
// Exception hook, font scaling, connection dialog

namespace {

// The demangler returns a malloc'ed buffer, hence std::free as the deleter. "St13runtime_error"
// becomes "std::runtime_error"; when demangling fails the raw name is returned, so the caller gets
// some text either way.
std::string demangled(const char *name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && d ? std::string(d.get()) : std::string(name);
}

} // namespace

void qt_exception_hook(const std::string &type_name, const std::string &message) {
    // Logged before the box is tried, so the record exists even when the box is skipped or fails.
    module_logger("shellFrame")->error("Unhandled exception: {}: {}", type_name, message);
    // The hook runs inside catch blocks, so a second exception from building or showing the box is
    // swallowed here instead of escaping the handler that reports the first.
    try {
        // A message box needs the GUI thread; elsewhere the log entry is all.
        if (!qApp || QThread::currentThread() != qApp->thread())
            return;
        const QString text = QString::fromStdString(type_name + ": " + message + "\n");
        message_box(nullptr, QMessageBox::Critical, QStringLiteral("Unexpected Error"), text);
    } catch (...) {
    }
}

void report_current_exception() {
    try {
        // A bare throw raises the exception being handled again with its full type, which lets one
        // function serve every catch block that calls it. Called with no exception in flight it
        // would end in std::terminate.
        throw;
    } catch (const std::exception &e) {
        // Through the reference, typeid yields the thrown class and not std::exception, so the
        // report names the derived type.
        qt_exception_hook(demangled(typeid(e).name()), e.what());
    } catch (...) {
        qt_exception_hook("unknown exception", "an exception of unknown type");
    }
}

// QApplication keeps a reference to argc, so it is passed on by reference and the caller's
// variable must outlive this object.
SelvaneApplication::SelvaneApplication(int &argc, char **argv) : QApplication(argc, argv) {}

bool SelvaneApplication::notify(QObject *receiver, QEvent *event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        report_current_exception();
    }
    // Reached after an exception: the event counts as not handled, and the loop carries on with
    // the next one.
    return false;
}

void adjust_font_for_dpi(QApplication &app) {
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return; // no screen to measure: keep the font
    const double factor = screen->logicalDotsPerInch() / 96.0;
    QFont font = QApplication::font();
    // A 9 point font at 120 DPI gives 9 * 1.25 = 11.25, and the fraction is kept. At 96 DPI the
    // factor is 1 and the size stays the same.
    const double size = font.pointSize() * factor;
    if (size > 0) // a pixel-sized font reports -1: keep it
        font.setPointSizeF(size);
    app.setFont(font);
}

// Blocks until the dialog closes. Any result but Accepted gives false, on which both program
// entries return 0.
bool init_tsdb_connection_via_dialog(QWidget *parent) {
    TsdbConnectDialog dialog(parent);
    return exec_dialog(&dialog) == QDialog::Accepted;
}

// ======================================================================
// Viewer tab

ViewerTabWidget::ViewerTabWidget(QWidget *parent, std::shared_ptr<FeedDatabase> feed_db) : QWidget(parent) {
    // The pointer is tested before it is moved, so the database falls back to PostgreSQL just when
    // the caller passed none.
    disp_data_timer = std::make_unique<DispDataTimer>(feed_db ? std::move(feed_db) : postgres_feed_database());
    // Sets graph_widget, table_widget and spanPanel. They are null until then, so this must come
    // before the connections below.
    initUI();

    DispDataTimer *feed = disp_data_timer.get();
    // Edits of limits and line style in the table go straight to the graph as changes to a single
    // plot, without passing through the feed.
    connect(table_widget, &dataSignalGrid::yHiLOChangedSignal, graph_widget, &GraphWidget::update_single_plot);
    connect(table_widget, &dataSignalGrid::lineStyleChangedSignal, graph_widget,
            &GraphWidget::update_single_line_style);
    connect(table_widget, &dataSignalGrid::rowSelectedSignal, graph_widget, &GraphWidget::on_selected_row_changed);
    connect(feed, &DispDataTimer::graph_data_ready_signal, graph_widget, &GraphWidget::on_graph_data_ready);
    // The time panel steers the feed and not the graph; the graph hears of the outcome through
    // graph_data_ready_signal.
    connect(spanPanel, &SpanPanel::time_ctrl_change_signal, feed, &DispDataTimer::set_runtime_mode);
    connect(spanPanel, &SpanPanel::set_history_mode_signal, feed, &DispDataTimer::set_history_mode);
    connect(spanPanel, &SpanPanel::read_history_data_signal, feed, &DispDataTimer::read_history_data);
    // Values flow back to the table from two sides: the graph supplies those at the cursor, the
    // feed the current ones.
    connect(graph_widget, &GraphWidget::cursorValueChangedSignal, table_widget, &dataSignalGrid::update_cursor_value);
    connect(feed, &DispDataTimer::current_data_ready_signal, table_widget, &dataSignalGrid::update_current_value);
    connect(graph_widget, &GraphWidget::zoom_in_signal, spanPanel, &SpanPanel::cursor_zoom_in);
    // A changed tag concerns what is fetched, so it goes to the feed. load_screenshot emits the
    // same signal after it has replaced the rows.
    connect(table_widget, &dataSignalGrid::tagChangedSignal, feed, &DispDataTimer::edit_addr_tags);
    connect(graph_widget, &GraphWidget::save_screenshot_signal, this, &ViewerTabWidget::open_save_dialog);
    connect(table_widget, &dataSignalGrid::clearPlotSignal, graph_widget, &GraphWidget::clear_plot);
    connect(graph_widget, &GraphWidget::load_setting_signal, this, &ViewerTabWidget::load_file);

    // Without this Qt delivers no drag events here and dropEvent would not run.
    setAcceptDrops(true);
}

// The feed has no Qt parent; the widgets that read the cache go first.
ViewerTabWidget::~ViewerTabWidget() = default;

void ViewerTabWidget::initUI() {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);

    auto *splitter = new QSplitter(Qt::Vertical);
    // Created without a parent: the splitter takes ownership when the widget is added, and the
    // same holds for the table. The raw member pointers are therefore for access and must not be
    // deleted by hand.
    graph_widget = new GraphWidget();
    splitter->setContentsMargins(0, 0, 0, 0);
    splitter->addWidget(graph_widget);
    table_widget = new dataSignalGrid();
    splitter->addWidget(table_widget);
    // The table keeps the height it asks for; the graph takes the rest.
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 0);
    layout->addWidget(splitter);

    auto *group = new QGroupBox(QString());
    auto *group_layout = new QVBoxLayout();
    group_layout->setContentsMargins(0, 0, 0, 0);
    spanPanel = new SpanPanel();
    group_layout->addWidget(spanPanel);
    group->setLayout(group_layout);
    layout->addWidget(group);
}

// Looks just for URLs, not for their type. A dragged text file is accepted here and then ignored
// by dropEvent.
void ViewerTabWidget::dragEnterEvent(QDragEnterEvent *event) {
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

void ViewerTabWidget::dropEvent(QDropEvent *event) {
    const QList<QUrl> urls = event->mimeData()->urls();
    if (urls.isEmpty())
        return;
    // Only the first item counts, and only a local .png file.
    const QString path = urls.first().toLocalFile();
    // A URL that is not local yields an empty path, which fails this test too. Lower-casing lets
    // "FIG.PNG" through.
    if (path.toLower().endsWith(QStringLiteral(".png")))
        load_screenshot(path);
}

// The name carries the end of the displayed window, not the moment of saving. A missing end time
// is formatted as second 0.
QString ViewerTabWidget::default_snapshot_name() const {
    const auto &t = table_data_global.timeInfo;
    return QStringLiteral("fig_") + qlocal_time_text(t.endtime.value_or(0), "%Y_%m_%d_%H_%M_%S") +
           QStringLiteral(".png");
}

void ViewerTabWidget::open_save_dialog() {
    QFileDialog dialog(this, QStringLiteral("Save File"), QString(),
                       QStringLiteral("PNG files (*.png);;All files (*.*)"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // Fills in the suggested name; the user may still change it.
    dialog.selectFile(default_snapshot_name());
    if (exec_dialog(&dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString name = dialog.selectedFiles().first();
    if (!name.isEmpty())
        take_screenshot(name);
}

void ViewerTabWidget::take_screenshot(const QString &filepath) {
    // A "|" inside a text field would make a file that cannot be read back.
    const QString problem = snapshot_save_problem(table_data_global);
    if (!problem.isEmpty()) {
        message_box(this, QMessageBox::Warning, QStringLiteral("Fail to save file"), problem);
        return;
    }
    // save_time is the present moment in seconds, while end_time inside the entries comes from the
    // displayed window, so the two can differ widely in history mode.
    const auto metadata = build_snapshot_metadata(table_data_global, static_cast<qint64>(std::time(nullptr)));
    try {
        save_screenshot_with_metadata(filepath, metadata);
    } catch (const std::exception &e) {
        // A failed write ends here as a log entry and a box. The method returns nothing, so
        // callers cannot tell it from success.
        module_logger("shellFrame")->error("Fail to save file {}: {}", filepath.toStdString(), e.what());
        message_box(this, QMessageBox::Critical, QStringLiteral("Fail to save file"),
                    QStringLiteral("Fail to save file: \n e = ") + QString::fromStdString(e.what()));
    }
}

void ViewerTabWidget::save_screenshot_with_metadata(const QString &filepath, const SnapshotEntries &metadata) {
    // The picture shows the cursor's own time and values, also right after a drag.
    graph_widget->flush_pointer_update();
    // grab() renders this widget with its children, so graph, table and time panel are all in the
    // picture. RGBA8888 fixes the byte order in memory to R, G, B, A on every platform, as PNG
    // rows need it.
    const QImage image = grab().toImage().convertToFormat(QImage::Format_RGBA8888);
    write_png_with_text(filepath.toStdString(), image, metadata);
}

void ViewerTabWidget::load_file() {
    QFileDialog dialog(this, QStringLiteral("Open File"), QString(),
                       QStringLiteral("PNG files (*.png);;All files (*.*)"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    if (exec_dialog(&dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString name = dialog.selectedFiles().first();
    // Unlike a drop, the suffix is not tested here, since the filter offers all files.
    // read_png_text_entries decides by the file's signature.
    if (!name.isEmpty())
        load_screenshot(name);
}

// Works as all or nothing: reading and parsing throw before the shared table is touched, and the
// catch block returns before the grid or the feed is told anything.
void ViewerTabWidget::load_screenshot(const QString &file_path) {
    try {
        // Everything is read and checked before any row changes.
        const auto entries = read_png_text_entries(file_path.toStdString());
        const SnapshotRows rows = parse_snapshot_entries(entries);
        apply_snapshot_rows(rows, table_data_global);
    } catch (const std::exception &e) {
        QMessageBox box(QMessageBox::Information, QStringLiteral("Fail to load file"),
                        QStringLiteral("Fail to load file: \n e = ") + QString::fromStdString(e.what()),
                        QMessageBox::Ok);
        exec_dialog(&box);
        return;
    }
    // The shared rows have changed by now. The grid is updated first, then the signal takes the
    // new tags to the feed along the same path as an edit by the user.
    table_widget->update_table();
    Q_EMIT table_widget->tagChangedSignal();
}

// ======================================================================
// Main window

ShellFrame::ShellFrame(std::shared_ptr<FeedDatabase> feed_db) : QMainWindow(nullptr) {
    // Creates the viewer tab, whose feed the next line dereferences.
    initUI(std::move(feed_db));
    DispDataTimer *feed = viewerTab_widget->disp_data_timer.get();
    connect(feed, &DispDataTimer::current_data_ready_signal, this, &ShellFrame::update_status_bar_left);
    connect(viewerTab_widget->spanPanel, &SpanPanel::set_history_mode_signal, this,
            &ShellFrame::update_status_bar_right);
    // The right label follows both the mode switch above and each delivery of graph data, because
    // its text shows the mode together with the refresh time.
    connect(feed, &DispDataTimer::graph_data_ready_signal, this, &ShellFrame::update_status_bar_right);
    connect(feed, &DispDataTimer::link_state_changed, this, &ShellFrame::update_connection_text);
}

void ShellFrame::initUI(std::shared_ptr<FeedDatabase> feed_db) {
    resize(1320, 850);
    setWindowIcon(selvane_icon(QStringLiteral("selvane_red_icon.ico")));

    auto *central = new QWidget();
    setCentralWidget(central);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    tab_widget = new QTabWidget();
    layout->addWidget(tab_widget);

    viewerTab_widget = new ViewerTabWidget(this, std::move(feed_db));
    tab_widget->addTab(viewerTab_widget, QStringLiteral("Viewer"));
    exportor_widget = new CsvDumpWidget(this);
    // This becomes tab index 1, the number _on_add_to_exportor switches to. Adding a tab before it
    // would break that jump.
    tab_widget->addTab(exportor_widget, QStringLiteral("Exportor"));
    tab_widget->setCurrentIndex(0);

    connect(viewerTab_widget->graph_widget, &GraphWidget::add_to_exportor_signal, this,
            &ShellFrame::_on_add_to_exportor);
    // Must follow the creation of the viewer tab: the first connection text asks its feed for the
    // link state.
    create_status_bar();
}

void ShellFrame::create_status_bar() {
    auto *bar = new QStatusBar();
    setStatusBar(bar);
    status_left_label = new QLabel(QString());
    bar->addWidget(status_left_label);
    status_right_label = new QLabel(QString());
    bar->addPermanentWidget(status_right_label);
    // Gives title and left label their first text without waiting for a signal. Both labels exist
    // at this point, as the call writes to the left one.
    update_connection_text();
}

void ShellFrame::update_connection_text() {
    // With no settings stored yet, the title shows the default ones.
    const histlink::ConnSettings settings = TSDBConn::tsdb_cfg.value_or(histlink::ConnSettings{});
    const QString server = QString::fromStdString(settings.host) + QLatin1Char(':') +
                           QString::fromStdString(std::to_string(settings.port)) + QLatin1Char('/') +
                           QString::fromStdString(settings.dbname);
    QString state;
    QString label;
    switch (viewerTab_widget->disp_data_timer->link_state()) {
    case DispDataTimer::LinkState::Connecting:
        state = QStringLiteral("Connecting to TSDB with ");
        label = QStringLiteral("  Connecting to TSDB...  ");
        break;
    case DispDataTimer::LinkState::Connected:
        state = QStringLiteral("Connected to TSDB with ");
        label = QStringLiteral("  Connected to TSDB  ");
        break;
    case DispDataTimer::LinkState::Lost:
        state = QStringLiteral("No connection to TSDB with ");
        label = QStringLiteral("  Fail to connect to TSDB!  ");
        break;
    }
    setWindowTitle(QStringLiteral("Selvane ") + QString::fromLatin1(SELVANE_VERSION) + QStringLiteral(" (") + state +
                   server + QLatin1Char(')'));
    // The left label is shared with update_status_bar_left: the latest call wins, so the
    // connection text stands until a current time arrives.
    status_left_label->setText(label);
}

void ShellFrame::update_status_bar_left() {
    const auto &current = table_data_global.timeInfo.currenttime;
    // No time, or 0.0, means there is nothing to show yet, and the connection text stays in place.
    if (!current || *current == 0.0)
        return;
    status_left_label->setText(QStringLiteral("  Current Time: ") +
                               qlocal_time_text(static_cast<qint64>(std::floor(*current))) + QStringLiteral("  "));
}

void ShellFrame::update_status_bar_right() {
    const TimeInfo &t = table_data_global.timeInfo;
    const QString arrival = qlocal_time_text(static_cast<qint64>(std::floor(graph_data_global.fresh_time)));
    // Mode 1 is live; any other value is shown as history, where a refresh rate has no meaning.
    // The time is floored to whole seconds, so 12.9 shows second 12.
    if (t.running_mode == 1)
        status_right_label->setText(QStringLiteral("  Running Mode, Figure data freshed at ") + arrival +
                                    QStringLiteral(", Fresh rate: ") +
                                    QString::fromStdString(std::to_string(t.fresh_rate)) + QStringLiteral(" sec  "));
    else
        status_right_label->setText(QStringLiteral("  History Mode, Figure data freshed at ") + arrival +
                                    QStringLiteral(", Fresh rate: N/A  "));
}

// Rows with a negative DBID or with Show off are left out. The rest keep table order, and a tag
// that sits in two rows appears twice.
std::vector<int> ShellFrame::shown_tag_ids() const {
    std::vector<int> ids;
    for (const auto &d : table_data_global.tableData)
        if (d.DBID >= 0 && d.Show)
            ids.push_back(d.DBID);
    return ids;
}

std::pair<qint64, qint64> ShellFrame::shown_span() const {
    const auto &times = graph_data_global.time_array;
    // Loaded data decides the span. The first and last elements are taken as its limits, which
    // relies on times in ascending order.
    if (!times.empty())
        return {times.front(), times.back()};
    const TimeInfo &t = table_data_global.timeInfo;
    // While live before the first refresh the window ends now (endtime is -1 then).
    const qint64 end = (t.endtime && *t.endtime >= 0) ? *t.endtime : static_cast<qint64>(std::time(nullptr));
    // An end of 1000 with a duration of 600 gives 400 to 1000.
    return {end - t.duration_sec, end};
}

void ShellFrame::_on_add_to_exportor() {
    const auto [start, end] = shown_span();
    // The export tab is filled before it comes to the front.
    exportor_widget->load_screen_tags(shown_tag_ids(), start, end);
    tab_widget->setCurrentIndex(1);
}

void ShellFrame::closeEvent(QCloseEvent *event) {
    // The thread pointer may be null, so it is tested first. While an export runs the close is
    // refused and the feed is left working.
    if (exportor_widget->worker_thread && exportor_widget->worker_thread->isRunning()) {
        message_box(this, QMessageBox::Warning, QStringLiteral("Data Exporting"),
                    QStringLiteral("Selvane is exporting data, please wait or cancel before close."));
        event->ignore();
        return;
    }
    // Done after the check above, because a refused close must leave the feed usable.
    viewerTab_widget->disp_data_timer->cleanup();
    QMainWindow::closeEvent(event);
}

// ======================================================================
// Program entry

int shellFrame_main(int argc, char **argv) {
    // Logging comes first; a config.ini that cannot be read stops the program
    // before any window opens.
    try {
        // No application object exists yet, so a failure goes to stderr and exit code 1 instead of
        // a message box.
        setup_logging_from_ini("config.ini");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", logging_setup_failure_text(e).c_str());
        return 1;
    }
    // Declared before the application, so it is destroyed after it: messages logged while window
    // and application go down still reach the log before shutdown. It also covers every return
    // below.
    struct LoggingDrain {
        ~LoggingDrain() { shutdown_logging(); }
    } drain;

    // Qt reads these attributes while the application object is built, so they have to be set
    // before it.
    QGuiApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QGuiApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    SelvaneApplication app(argc, argv);
    // Every wait on the server belongs off this thread: histlink counts any that is not.
    histlink::set_event_loop_thread(std::this_thread::get_id());
    try {
        // Comes before the first dialog so that it already uses the scaled font.
        adjust_font_for_dpi(app);
        // Cancelling the dialog is a normal end, hence exit code 0 and no main window.
        if (!init_tsdb_connection_via_dialog())
            return 0;
        ShellFrame window;
        window.show();
        return exec_app(app);
    } catch (...) {
        // Start-up failed after the hook exists: report it, then end.
        report_current_exception();
        return 1;
    }
}

// Shorter than shellFrame_main: it sets up no log file, scales no font and opens no main window.
int signalPicker_main(int argc, char **argv) {
    SelvaneApplication app(argc, argv);
    histlink::set_event_loop_thread(std::this_thread::get_id());
    try {
        if (!init_tsdb_connection_via_dialog())
            return 0;
        SelectionDialog dialog;
        // The dialog's result is not used; closing it either way gives exit code 0.
        exec_dialog(&dialog);
        return 0;
    } catch (...) {
        report_current_exception();
        return 1;
    }
}
