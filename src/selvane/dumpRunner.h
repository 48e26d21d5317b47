// The background CSV export: reads the chosen tags over the chosen range in
// two-hour windows and chunks of at most 16 tags, fills each tag's gaps with
// its last value (carried across windows), keeps the seconds on the sampling
// grid and appends every finished window to the CSV file.
#pragma once

#include "histlink/histlink.h"
#include "seriesQuery.h"

#include <QString>
#include <QThread>
#include <QtGlobal>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CsvWriter;

inline constexpr std::size_t MAX_DBID_CHUNK_SIZE = 16;
inline constexpr qint64 MAX_TIME_INTERVAL = 7200; // seconds between the starts of two windows
inline constexpr bool ENABLE_DB_SLEEP = true;
inline constexpr unsigned long DB_SLEEP_INTERVAL_MS = 100; // pause after each query, spares the server
// A silent server must not keep the export (and so the program's close) waiting for ever.
inline constexpr int EXPORT_CONNECT_TIMEOUT = 30;

// One export request, filled by the export tab.
struct export_info {
    std::vector<int> dbid_list;        // value columns in order; an id may repeat
    std::vector<std::string> tag_list; // UTF-8 column headers, same length and order as dbid_list
    qint64 start_time_stamp = 0;       // first second, included
    qint64 end_time_stamp = 0;         // last second, included
    int sampling_time = 1;             // 1 or less: every second
    QString file_name;
};

using TimeWindow = std::pair<histlink::AwareTime, histlink::AwareTime>; // both ends included
using FetchFunction = std::function<AlignedSeries(const histlink::ConnPtr &, const std::vector<int> &,
                                                  const histlink::AwareTime &, const histlink::AwareTime &)>;
// Returns an open connection or throws with the reason.
using ConnectionOpener = std::function<histlink::ConnPtr()>;

// TSDBConn::tsdb_cfg with the export's connect timeout; throws when no settings were loaded.
histlink::ConnSettings export_connection_settings();
// Opens the export's own connection from those settings; throws with the reason.
// Triggering `interrupter` ends the connection attempt and every later wait on the server.
histlink::ConnPtr open_export_connection(std::shared_ptr<histlink::Interrupter> interrupter = nullptr);

// How an export ended.
enum class ExportEnd {
    completed, // every window written
    stopped,   // stopped by Cancel; the file ends early
    failed,    // an error ended it; the file ends at its last whole line
};

class WorkerThread : public QThread {
    Q_OBJECT
public:
    explicit WorkerThread(const export_info &info);
    ~WorkerThread() override;

    // Replace the database read and the connection opener (before start()).
    void set_fetch_function(FetchFunction fetch) { fetch_ = std::move(fetch); }
    void set_connection_opener(ConnectionOpener opener) { open_connection_ = std::move(opener); }
    void set_db_sleep(bool on) { db_sleep_ = on; }
    // Triggered by stop(); a replaced opener puts it into its settings so
    // that Cancel ends a wait on a stalled server at once. Null when the
    // system gave no event descriptor: then Cancel waits for the server.
    const std::shared_ptr<histlink::Interrupter> &interrupter() const { return interrupter_; }

    // What the finished export left; read after `finished`.
    ExportEnd export_end() const { return export_end_; }
    bool file_created() const { return file_created_; }
    // Every exported second is in the file (it may still have failed afterwards, closing the connection).
    bool file_complete() const { return file_complete_; }
    // The last exported second whose line is in the file; none while it holds the header alone.
    std::optional<qint64> last_written_second() const { return last_written_second_; }
    // All of the above, for the outcome box.
    CsvFileLeft file_left() const;

    std::vector<TimeWindow> get_time_intervals() const;
    std::vector<std::vector<int>> get_dbid_chunks() const;

    const std::vector<int> dbid_list;
    const std::vector<int> dbid_list2; // distinct ids of dbid_list in first-seen order
    const histlink::AwareTime start_time;
    const histlink::AwareTime end_time;
    const QString file_name;
    const int sampling_time;
    const std::vector<std::string> tag_list;

public Q_SLOTS:
    // Reports 0, clears the run flag and ends a wait on the server at once
    // (its connection is closed, the server is asked to cancel the query);
    // the export ends with the whole lines written so far. Callable from any thread.
    void stop();

Q_SIGNALS:
    void progress_updated(int percent);
    void stop_signal();
    // The reason an export failed; sent before `finished`, never for a stop.
    void export_failed(const QString &reason);

protected:
    void run() override;

private:
    std::unique_ptr<CsvWriter> _init_csv_writer();
    // Writes one window's lines and flushes them; notes how far the file got, also when a write fails.
    void _write_data_rows(CsvWriter &writer, const std::vector<qint64> &timestamps, const FloatMatrix &data);
    std::pair<std::vector<qint64>, FloatMatrix> _process_data_chunk(std::vector<qint64> timestamps, FloatMatrix data,
                                                                    const std::vector<int> &dbid_chunk);
    void _update_progress(int current, int total);
    // Reads every window; false when a stop ended it early.
    bool export_windows(CsvWriter &writer, const histlink::ConnPtr &conn);
    void set_connection(histlink::ConnPtr conn);

    std::atomic<bool> _is_running{true};
    std::map<int, float> first_fill_nan_value_dict; // per tag: fills the next window's leading gap

    FetchFunction fetch_;
    ConnectionOpener open_connection_;
    bool db_sleep_ = ENABLE_DB_SLEEP;

    ExportEnd export_end_ = ExportEnd::failed;
    bool file_created_ = false;
    bool header_written_ = false;
    bool file_complete_ = false;
    std::optional<qint64> last_written_second_;

    std::mutex conn_mutex_; // guards conn_ between run() and stop() on the GUI thread
    histlink::ConnPtr conn_;
    std::shared_ptr<histlink::Interrupter> interrupter_;
};
