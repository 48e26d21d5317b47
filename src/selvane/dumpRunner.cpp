/*
 * Runs one CSV export on a worker thread. The header line is flushed before the database is
 * contacted, then run() goes window by window: each chunk of distinct tags is read, gap-filled and
 * thinned, the columns are joined by tag id, and the rows are written. Windows must be handled in
 * time order, because each tag's last value is carried from one to the next. stop() may come from
 * another thread; it shares the run flag, the mutex-guarded connection and the interrupter with
 * run(). Errors travel as exceptions to run(), which decides whether the export stopped or failed.
 */
#include "dumpRunner.h"

#include "journal_setup.h"
#include "sharedState.h"

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <iostream>
#include <unordered_set>

namespace {

// insert() reports true only for an id not met before, so {7, 3, 7} gives {7, 3}. Each tag is thus
// queried and gap-filled once, however many columns show it.
std::vector<int> distinct_ids(const std::vector<int> &ids) {
    std::vector<int> out;
    std::unordered_set<int> seen;
    for (int id : ids)
        if (seen.insert(id).second)
            out.push_back(id);
    return out;
}

constexpr std::int64_t kMicro = 1000000;

} // namespace

histlink::ConnSettings export_connection_settings() {
    if (!TSDBConn::tsdb_cfg)
        throw histlink::Error("no connection settings");
    // Works on a copy, so the export's timeout, and the interrupter the caller adds, do not leak
    // into the settings held by TSDBConn.
    histlink::ConnSettings settings = *TSDBConn::tsdb_cfg;
    settings.connect_timeout = EXPORT_CONNECT_TIMEOUT;
    return settings;
}

histlink::ConnPtr open_export_connection(std::shared_ptr<histlink::Interrupter> interrupter) {
    histlink::ConnSettings settings = export_connection_settings();
    settings.interrupter = std::move(interrupter);
    std::string why;
    // A refused connection arrives here as a null pointer with the reason in `why`; it is turned
    // into an exception so that run() has a single failure path.
    histlink::ConnPtr conn = histlink::get_conn(settings, &why);
    if (!conn)
        throw histlink::Error(why.empty() ? std::string("cannot connect to the database") : why);
    return conn;
}

WorkerThread::WorkerThread(const export_info &info)
    : QThread(nullptr), dbid_list(info.dbid_list), dbid_list2(distinct_ids(info.dbid_list)),
      start_time(ts_to_aware(static_cast<double>(info.start_time_stamp))),
      end_time(ts_to_aware(static_cast<double>(info.end_time_stamp))), file_name(info.file_name),
      sampling_time(info.sampling_time), tag_list(info.tag_list), fetch_(&fetch_tsdata_aligned_arrays) {
    try {
        interrupter_ = std::make_shared<histlink::Interrupter>();
    } catch (const histlink::Error &e) {
        module_logger("dumpRunner")->warn("Cancel will wait for a running query: {}", e.what());
    }
    // The lambda holds its own share of the interrupter, the same object stop() triggers. It has
    // to be built after the try block above, or it would capture a null pointer.
    open_connection_ = [interrupter = interrupter_] { return open_export_connection(interrupter); };
    // The worker object belongs to the thread that created it, not to the one run() executes in,
    // so a stop_signal emitted from elsewhere is queued to that creating thread's event loop.
    connect(this, &WorkerThread::stop_signal, this, &WorkerThread::stop);
}

// A running QThread must not be destroyed; the owner waits, this is the last guard.
WorkerThread::~WorkerThread() {
    // The wait has to happen here and not in the base class: run() uses this class's members,
    // which are gone by the time ~QThread starts.
    if (isRunning()) {
        stop();
        wait();
    }
}

// Windows do not share a second: all but the last end one second before the next begins. For a
// range of 0 to 10000 the result is 0..7199 and 7200..10000. A range of 0 to 7200 stays one
// window, 0..7200, because the end second is included. A reversed range gives no windows.
std::vector<TimeWindow> WorkerThread::get_time_intervals() const {
    std::vector<TimeWindow> windows;
    const std::int64_t step = MAX_TIME_INTERVAL * kMicro;
    histlink::AwareTime current = start_time;
    while (current < end_time) {
        histlink::AwareTime next = current;
        next.epoch_us = std::min(current.epoch_us + step, end_time.epoch_us);
        if (next < end_time) {
            histlink::AwareTime last = next;
            last.epoch_us -= kMicro;
            windows.emplace_back(current, last);
        } else {
            windows.emplace_back(current, end_time);
        }
        current = next;
    }
    return windows;
}

std::vector<std::vector<int>> WorkerThread::get_dbid_chunks() const {
    std::vector<std::vector<int>> chunks;
    for (std::size_t i = 0; i < dbid_list2.size(); i += MAX_DBID_CHUNK_SIZE) {
        // Clamped so that the last chunk takes what remains: 35 ids give chunks of 16, 16 and 3.
        const std::size_t end = std::min(i + MAX_DBID_CHUNK_SIZE, dbid_list2.size());
        chunks.emplace_back(dbid_list2.begin() + static_cast<std::ptrdiff_t>(i),
                            dbid_list2.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return chunks;
}

void WorkerThread::stop() {
    Q_EMIT progress_updated(0);
    // Cleared before the cancel and the trigger below: these make the blocked call in run() throw,
    // and its catch block reads this flag to tell a stop from a failure. Nothing sets it back to
    // true, so a stopped worker cannot export again.
    _is_running = false;
    // A query blocked on the server (a lock, a long scan) would otherwise
    // hold the export open: the server is asked to drop it, and the export
    // stops waiting for its answer at once, since on a stalled network the
    // cancel request is held as long as the query.
    histlink::ConnPtr conn;
    {
        // Only the pointer is copied under the lock. The copy keeps the connection object alive
        // during cancel(), even if run() drops its own meanwhile, and run() is not held up in
        // set_connection().
        std::lock_guard<std::mutex> lock(conn_mutex_);
        conn = conn_;
    }
    if (conn)
        conn->cancel();
    if (interrupter_)
        interrupter_->trigger();
}

void WorkerThread::set_connection(histlink::ConnPtr conn) {
    std::lock_guard<std::mutex> lock(conn_mutex_);
    conn_ = std::move(conn);
}

std::unique_ptr<CsvWriter> WorkerThread::_init_csv_writer() {
    auto writer = std::make_unique<CsvWriter>(QFile::encodeName(file_name).toStdString());
    std::string line;
    CsvWriter::append_field(line, "TimeStamp", true);
    for (const std::string &name : tag_list)
        CsvWriter::append_field(line, name, false);
    writer->write_line(line);
    // On disk before the connection is tried, which may take long or fail.
    try {
        writer->flush();
    } catch (const CsvWriteError &e) {
        // A file that was there before is left empty; one made here is gone.
        file_created_ = e.file_left;
        throw;
    }
    file_created_ = true;
    header_written_ = true;
    return writer;
}

CsvFileLeft WorkerThread::file_left() const {
    return {file_created_, file_complete_, header_written_, last_written_second_};
}

void WorkerThread::_write_data_rows(CsvWriter &writer, const std::vector<qint64> &timestamps, const FloatMatrix &data) {
    // The writer's count spans the whole file, header included, so this window's rows are the
    // difference. If it goes from 1 to 4 before a write fails, three rows got through and the last
    // written second is timestamps[2].
    const std::size_t lines_before = writer.lines_written();
    const auto note_written = [&] {
        const std::size_t rows = std::min(writer.lines_written() - lines_before, timestamps.size());
        if (rows > 0)
            last_written_second_ = timestamps[rows - 1];
    };
    std::string line;
    try {
        for (std::size_t i = 0; i < timestamps.size(); ++i) {
            line.clear();
            CsvWriter::append_field(line, local_time_text(timestamps[i]), true);
            const float *row = data.row(i);
            // A number text never holds a comma, quote or line break: always a bare field.
            for (std::size_t c = 0; c < data.cols; ++c) {
                line += ',';
                line += number_text(row[c]);
            }
            writer.write_line(line);
        }
        // Each finished window goes to the file at once.
        writer.flush();
    } catch (...) {
        note_written();
        throw;
    }
    note_written();
}

std::pair<std::vector<qint64>, FloatMatrix> WorkerThread::_process_data_chunk(std::vector<qint64> timestamps,
                                                                              FloatMatrix data,
                                                                              const std::vector<int> &dbid_chunk) {
    const std::size_t rows = timestamps.size();
    for (std::size_t i = 0; i < dbid_chunk.size(); ++i) {
        // A reference into the map, so the assignment below is what the next window starts from.
        // With no rows the carried value stays as it was.
        float &carry = first_fill_nan_value_dict[dbid_chunk[i]];
        if (rows == 0)
            continue;
        // The table is stored row by row, so tag i's column starts at offset i and its next second
        // lies `cols` floats further on.
        nan_forward_fill_1d_inplace(data.data.data() + i, rows, static_cast<std::ptrdiff_t>(data.cols), carry);
        // Carried from the window's last second even when sampling drops it.
        carry = data.at(rows - 1, i);
    }
    // Thinning comes after the fill on purpose: a sample that falls between two kept seconds still
    // reaches the next kept one as its last known value.
    if (sampling_time <= 1)
        return {std::move(timestamps), std::move(data)};

    std::vector<qint64> kept_times;
    FloatMatrix kept = FloatMatrix::filled(0, data.cols, 0.0f);
    for (std::size_t r = 0; r < rows; ++r) {
        // With a sampling time of 60, a range starting at second 100 keeps 120, 180 and so on; 100
        // itself is dropped.
        if (timestamps[r] % sampling_time != 0) // anchored at epoch 0, not at the range start
            continue;
        kept_times.push_back(timestamps[r]);
        kept.data.insert(kept.data.end(), data.row(r), data.row(r) + data.cols);
        ++kept.rows;
    }
    return {std::move(kept_times), std::move(kept)};
}

void WorkerThread::_update_progress(int current, int total) {
    // Integer division rounds down: 1 of 3 windows reports 33. `total` is never zero here, as the
    // call sits inside the loop over the windows.
    Q_EMIT progress_updated(current * 100 / total);
}

bool WorkerThread::export_windows(CsvWriter &writer, const histlink::ConnPtr &conn) {
    const std::vector<TimeWindow> time_intervals = get_time_intervals();
    const std::vector<std::vector<int>> dbid_chunks = get_dbid_chunks();
    const int total = static_cast<int>(time_intervals.size());

    for (int k = 0; k < total; ++k) {
        if (!_is_running)
            return false;
        const auto &[interval_start, interval_end] = time_intervals[static_cast<std::size_t>(k)];
        // Read up to just before the next window's start, so a sample stamped
        // inside the last second of a window is not lost between two reads.
        // The grid still ends at interval_end, since the read floors its end.
        histlink::AwareTime read_end = interval_end;
        // For a window of 0..7199 followed by one starting at 7200, the read runs to 7199.999999.
        // The last window has no successor and keeps its own end.
        if (k + 1 < total) {
            read_end = time_intervals[static_cast<std::size_t>(k + 1)].first;
            read_end.epoch_us -= 1;
        }

        std::optional<std::vector<qint64>> timestamps_union;
        std::map<int, std::vector<float>> data_dict;
        for (const std::vector<int> &dbid_chunk : dbid_chunks) {
            // Leaving here discards the chunks already read for this window. Rows are written only
            // once all chunks are in, so no line goes out with part of its tags missing.
            if (!_is_running)
                return false;
            AlignedSeries series = fetch_(conn, dbid_chunk, interval_start, read_end);
            // The code below indexes by row and by tag position without further checks, so a table
            // that does not match its time list or the chunk is rejected first.
            if (series.values.rows != series.times.size() ||
                (series.values.rows > 0 && series.values.cols != dbid_chunk.size()))
                throw histlink::Error("the read returned a table of unexpected shape");
            auto [timestamps, data] =
                _process_data_chunk(std::move(series.times), std::move(series.values), dbid_chunk);
            // The first chunk's seconds serve for the whole window. Later chunks are joined by row
            // position, not by time, which relies on every chunk of a window coming back on the
            // same grid.
            if (!timestamps_union)
                timestamps_union = std::move(timestamps);
            for (std::size_t i = 0; i < dbid_chunk.size(); ++i)
                data_dict[dbid_chunk[i]] = data.column(i);
            if (db_sleep_)
                QThread::msleep(DB_SLEEP_INTERVAL_MS);
        }

        if (timestamps_union) {
            const std::size_t rows = timestamps_union->size();
            FloatMatrix final_data = FloatMatrix::filled(rows, dbid_list.size(), std::nanf(""));
            float *cells = final_data.data.data(); // a new block: written in place
            // Goes over the requested columns, not the distinct ids: for {5, 7, 5} tags 5 and 7
            // are read once and 5 fills two columns. Cells beyond a shorter column stay NaN.
            for (std::size_t col = 0; col < dbid_list.size(); ++col) {
                const std::vector<float> &column = data_dict[dbid_list[col]];
                for (std::size_t r = 0; r < rows && r < column.size(); ++r)
                    cells[r * final_data.cols + col] = column[r];
            }
            _write_data_rows(writer, *timestamps_union, final_data);
        }
        _update_progress(k + 1, total);
    }
    return true;
}

void WorkerThread::run() {
    auto log = module_logger("dumpRunner");
    std::unique_ptr<CsvWriter> writer;
    histlink::ConnPtr conn;
    file_created_ = false;
    header_written_ = false;
    file_complete_ = false;
    last_written_second_.reset();
    try {
        first_fill_nan_value_dict.clear();
        // The carry starts at 0, so seconds before a tag's first value in the range are filled
        // with 0 and not left empty.
        for (int id : dbid_list2)
            first_fill_nan_value_dict[id] = 0.0f;
        writer = _init_csv_writer();
        conn = open_connection_();
        set_connection(conn);

        const bool completed = export_windows(*writer, conn);
        if (completed)
            Q_EMIT progress_updated(100);
        // The file is closed before the transaction ends, and file_complete_ is set in between. If
        // commit() then throws, the export counts as failed while the file is still known to be
        // complete.
        writer->close();
        file_complete_ = completed;
        if (conn) {
            conn->commit();
            conn->close();
        }
        // Withdraws the connection so that a later stop() finds none to cancel.
        set_connection(nullptr);
        export_end_ = completed ? ExportEnd::completed : ExportEnd::stopped;
        if (!completed)
            log->info("export stopped: {}", file_name.toStdString());
    } catch (const std::exception &e) {
        if (writer) {
            try {
                writer->close();
            } catch (const std::exception &) {
                // The first error is the one reported.
            }
        }
        if (conn) {
            try {
                conn->rollback();
            } catch (const std::exception &) {
            }
            conn->close();
        }
        set_connection(nullptr);
        if (!_is_running) {
            // The stop ended the wait for the server; nothing failed. The
            // file holds the whole lines written before it.
            export_end_ = ExportEnd::stopped;
            log->info("export stopped: {}", file_name.toStdString());
            return;
        }
        export_end_ = ExportEnd::failed;
        log->error("导出错误: {}", e.what());
        Q_EMIT export_failed(QString::fromUtf8(e.what()));
        // Puts the progress back to 0 and clears the run flag after the reason has been sent.
        stop();
    }
}

// Prints the windows and tag chunks of a one-day export of 100 tags; connects nowhere, writes nothing.
int dumpRunner_main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    export_info info;
    for (int id = 100000; id < 100100; ++id) {
        info.dbid_list.push_back(id);
        info.tag_list.push_back("tag_" + std::to_string(id));
    }
    // One day is 86400 seconds, which gives 12 windows; the 100 tags give 7 chunks, six of 16 and
    // one of 4.
    info.end_time_stamp = static_cast<qint64>(std::time(nullptr));
    info.start_time_stamp = info.end_time_stamp - 86400;
    info.file_name = QStringLiteral("export.csv");
    WorkerThread worker(info);

    const auto windows = worker.get_time_intervals();
    std::cout << "time windows: " << windows.size() << "\n";
    for (const auto &[start, end] : windows)
        std::cout << "  " << start.iso() << " .. " << end.iso() << "\n";
    const auto chunks = worker.get_dbid_chunks();
    std::cout << "tag chunks: " << chunks.size() << "\n";
    for (const auto &chunk : chunks) {
        std::cout << " ";
        for (int id : chunk)
            std::cout << " " << id;
        std::cout << "\n";
    }
    return 0;
}
