// Display feed timing against a PostgreSQL cluster (run inside scripts/with-pg.sh):
// for live windows of 1 h and 12 h over 16 tags of one-second samples, the
// time from a refresh tick to graph_data_ready_signal, and how long the GUI
// thread is busy per tick: the tick itself, taking the result (the merge, the
// graph's update_plot and the table's values) and the repaint, on the viewer
// tab itself shown offscreen, its feed driving its graph and table. The GUI
// thread's share is given as wall time and as the thread's own CPU time,
// which a loaded machine disturbs far less; the goals are on the CPU time.
//
//   bash scripts/with-pg.sh build/bench/bench_feed [ticks, 60 unless given]
#include "bench_goal.h"
#include "bench_viewer.h"
#include "benchdb.h"
#include "feedScheduler.h"
#include "seriesQuery.h"
#include "sharedState.h"

#include <QApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <sched.h>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0, Clock::time_point t1) {
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

using benchdb::settings_for;

struct Stats {
    double median = 0, max = 0;
};

Stats stats(const std::vector<double> &v) {
    Stats s;
    if (v.empty())
        return s;
    s.median = benchdb::median(v);
    s.max = *std::max_element(v.begin(), v.end());
    return s;
}

// CPU time of the calling thread in milliseconds.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct TickTiming {
    double latency_ms = 0; // tick start to graph_data_ready_signal
    double blocked_ms = 0; // GUI thread: the tick call, taking the result and the repaint
    double cpu_ms = 0;     // the GUI thread's CPU time in those three steps
    double tick_ms = 0;    // of which the tick call (server clock, decision, dispatch)
    double result_ms = 0;  // taking the result: merge, update_plot, table values
    double paint_ms = 0;   // the repaint that follows
    std::size_t rows = 0;
};

// One refresh as the timer would run it; the wait for the pool stands for
// the event loop being free while the query runs.
TickTiming one_tick(DispDataTimer &feed, Clock::time_point &graph_at) {
    TickTiming t;
    const double c0 = thread_cpu_ms();
    const auto t0 = Clock::now();
    feed.start_worker_thread();
    const auto t1 = Clock::now();
    const double c1 = thread_cpu_ms();
    feed.thread_pool.waitForDone();
    const double c2 = thread_cpu_ms();
    const auto t2 = Clock::now();
    QCoreApplication::sendPostedEvents();
    const auto t3 = Clock::now();
    QApplication::processEvents(); // the repaint the redraw asked for
    const auto t4 = Clock::now();
    const double c4 = thread_cpu_ms();
    t.cpu_ms = (c1 - c0) + (c4 - c2);
    t.tick_ms = ms_since(t0, t1);
    t.result_ms = ms_since(t2, t3);
    t.paint_ms = ms_since(t3, t4);
    t.blocked_ms = t.tick_ms + t.result_ms + t.paint_ms;
    t.latency_ms = ms_since(t0, graph_at);
    t.rows = graph_data_global.time_array.size();
    return t;
}

// The medians of the GUI thread's wall and CPU time per live tick.
struct WindowResult {
    double gui_ms = -1;
    double gui_cpu_ms = -1;
};

WindowResult run_window(const std::string &label, int duration, int ticks) {
    table_data_global = TableData();
    graph_data_global = GraphData();
    for (int i = 0; i < MAXLINE; ++i) {
        TableDatum &row = table_data_global.tableData[static_cast<std::size_t>(i)];
        row.DBID = i + 1;
        row.TagName = QStringLiteral("tag%1").arg(i + 1);
        row.LowerLimit = i - 12;
        row.UpperLimit = i + 14;
    }
    BenchViewer viewer; // its time navigation announces a period of its own: set the window after it
    TimeInfo &ti = table_data_global.timeInfo;
    ti.running_mode = 1;
    ti.endtime = -1;
    ti.duration_sec = duration;
    ti.fresh_rate = 1;
    DispDataTimer &feed = *viewer.tab.disp_data_timer;
    // The feed opens its connection on its pool thread.
    for (int i = 0; i < 1000 && feed.link_state() == DispDataTimer::LinkState::Connecting; ++i) {
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    if (!feed.tsdb_conn) {
        std::cout << label << ": no connection" << std::endl;
        return {};
    }
    Clock::time_point graph_at;
    QObject::connect(&feed, &DispDataTimer::graph_data_ready_signal, [&] { graph_at = Clock::now(); });
    feed.change_reader();

    const TickTiming full = one_tick(feed, graph_at);
    std::vector<double> latency, blocked, cpu, tick, result, paint;
    std::size_t rows = 0;
    for (int i = 0; i < ticks; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const TickTiming t = one_tick(feed, graph_at);
        latency.push_back(t.latency_ms);
        blocked.push_back(t.blocked_ms);
        cpu.push_back(t.cpu_ms);
        tick.push_back(t.tick_ms);
        result.push_back(t.result_ms);
        paint.push_back(t.paint_ms);
        rows = t.rows;
    }
    // The server clock read that the pool thread makes after each read, on
    // the feed's connection and under its lock, from a thread of its own.
    std::vector<double> clock_ms;
    std::thread pool_side([&] {
        for (int i = 0; i < ticks; ++i) {
            std::lock_guard<std::recursive_mutex> guard(*feed.conn_lock);
            const auto c0 = Clock::now();
            feedScheduler::_fetch_server_now(feed.tsdb_conn);
            clock_ms.push_back(ms_since(c0, Clock::now()));
        }
    });
    pool_side.join();
    feed.cleanup();
    const Stats c = stats(clock_ms);
    const Stats l = stats(latency), b = stats(blocked), u = stats(cpu), k = stats(tick), r = stats(result),
                p = stats(paint);
    auto ms = [](double v) { return fixed_text(v, 2) + " ms"; };
    std::cout << label << ", 16 tags\n"
              << "  full reload (" << full.rows << " rows): tick to graph_data_ready_signal " << ms(full.latency_ms)
              << ", GUI thread busy " << ms(full.blocked_ms) << " (tick call " << ms(full.tick_ms) << ")\n"
              << "  live refresh (" << ticks << " ticks, " << rows
              << " rows cached): tick to graph_data_ready_signal median " << ms(l.median) << ", max " << ms(l.max)
              << "\n"
              << "  GUI thread busy per tick: median " << ms(b.median) << ", max " << ms(b.max)
              << " (medians: tick call " << ms(k.median) << ", taking the result with the graph's redraw "
              << ms(r.median) << ", repaint " << ms(p.median) << ")\n"
              << "  GUI thread CPU time per tick: median " << ms(u.median) << ", max " << ms(u.max) << "\n"
              << "  the pool thread's server clock read, back to back: median " << ms(c.median) << ", max " << ms(c.max)
              << "\n"
              << "  load average: " << benchdb::load_average() << "\n"
              << std::flush;
    return {b.median, u.median};
}

// ---------------------------------------------------------------- freshness
//
// How old the newest sample of the demo database is while the demo writer
// runs and the program reads 12 h windows of 16 tags back to back: a probe
// asks the server every 100 ms for clock_timestamp() minus the newest time
// stamp of one tag. The demo database is made by scripts/demo-db.sh, with
// its covering indexes, as run-demo.sh makes it. For a 2-core machine, pin
// the server, writer and reader to two cores:
//   taskset -c 0,1 bash scripts/with-pg.sh build/bench/bench_feed --freshness
// Options: --freshness (this section only), --freshness-seconds N (600),
// --history N (seconds of demo history, 172800).

struct FreshnessOptions {
    bool only = false;
    int seconds = 600;
    qint64 history = 172800;
};

FreshnessOptions freshness_options(int argc, char **argv) {
    FreshnessOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--freshness")
            o.only = true;
        else if (arg == "--freshness-seconds" && has_value)
            o.seconds = static_cast<int>(parse_int(argv[++i]).value_or(o.seconds));
        else if (arg == "--history" && has_value)
            o.history = parse_int(argv[++i]).value_or(o.history);
    }
    return o;
}

int cpus_of(pid_t pid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(pid, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
}

void make_demo_database(const std::string &dbname, qint64 history) {
    QProcess script;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SELVANE_DEMO_DB"), QString::fromStdString(dbname));
    script.setProcessEnvironment(env);
    script.setProcessChannelMode(QProcess::ForwardedChannels);
    script.start(QStringLiteral("bash"),
                 {QStringLiteral(SELVANE_SOURCE_DIR "/scripts/demo-db.sh"), QString::number(history)});
    if (!script.waitForFinished(-1) || script.exitStatus() != QProcess::NormalExit || script.exitCode() != 0)
        throw std::runtime_error("scripts/demo-db.sh failed");
}

// Seconds since the newest sample of a tag that has neither gaps nor bad samples.
double newest_sample_age(const histlink::ConnPtr &probe) {
    const auto r = probe->exec("SELECT extract(epoch FROM clock_timestamp() - max(time_stamp))::float8::text "
                               "FROM public.tsdata WHERE tag_id = 184");
    return parse_double(r.text(0, 0)).value_or(1e9);
}

// Runs `body(stopping)` on a thread of its own until stop(); `wake` ends a
// call that the body is blocked in.
class Background {
public:
    template <typename F> explicit Background(F body) : thread_([this, body] { body(stop_); }) {}
    ~Background() { stop(); }
    void stop(const std::function<void()> &wake = {}) {
        stop_ = true;
        if (wake)
            wake();
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double measure_freshness(const std::string &dbname, const FreshnessOptions &o) {
    // The demo writer, cancelled at the end.
    auto writer_conn = benchdb::connect(dbname);
    const int writer_pid = writer_conn->backend_pid(); // the connection is busy once the writer runs
    std::string writer_error;                          // read once the writer has ended
    std::atomic<bool> writer_ended{false};
    Background writer([&](const std::atomic<bool> &stopping) {
        try {
            writer_conn->exec("CALL public.demo_live_writer()");
        } catch (const std::exception &e) {
            if (!stopping)
                writer_error = e.what();
        }
        writer_ended = true;
    });
    auto probe = benchdb::connect(dbname);
    std::cout << "this process runs on " << cpus_of(0) << " CPUs, the writer's server backend on "
              << cpus_of(writer_pid) << " (of " << std::thread::hardware_concurrency() << " in the machine)"
              << std::endl;

    // The writer first catches up with the seconds the set-up took.
    const auto catch_up = Clock::now();
    while (newest_sample_age(probe) > 2.0) {
        if (writer_ended || ms_since(catch_up, Clock::now()) > 600000) {
            writer.stop([&] { writer_conn->cancel(); });
            throw std::runtime_error("the writer did not catch up: " + writer_error);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    // The program's read of 12 h windows of 16 tags, over and over.
    std::vector<int> tags;
    for (int i = 0; i < 16; ++i)
        tags.push_back(184 + 26 * i);
    std::vector<double> read_ms;
    Background reader([&](const std::atomic<bool> &stopping) {
        auto conn = benchdb::connect(dbname, false);
        while (!stopping) {
            const double now = static_cast<double>(std::time(nullptr));
            const auto t0 = Clock::now();
            fetch_tsdata_aligned_arrays(conn, tags, ts_to_aware(now - 43200), ts_to_aware(now));
            read_ms.push_back(ms_since(t0, Clock::now()));
        }
    });

    std::vector<double> ages;
    const auto t0 = Clock::now();
    auto next = t0;
    while (next - t0 < std::chrono::seconds(o.seconds)) {
        ages.push_back(newest_sample_age(probe));
        next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next);
    }
    reader.stop();
    writer.stop([&] { writer_conn->cancel(); });
    if (!writer_error.empty())
        throw std::runtime_error("the writer failed: " + writer_error);

    const double p99 = benchdb::percentile(ages, 0.99);
    std::cout << "newest sample age over " << o.seconds << " s (" << ages.size() << " probes): median "
              << fixed_text(benchdb::median(ages), 3) << " s, 99th percentile " << fixed_text(p99, 3) << " s, max "
              << fixed_text(*std::max_element(ages.begin(), ages.end()), 3) << " s\n"
              << "reads of 16 tags x 12 h meanwhile: " << read_ms.size() << ", median "
              << fixed_text(benchdb::median(read_ms), 0) << " ms, max "
              << fixed_text(read_ms.empty() ? 0.0 : *std::max_element(read_ms.begin(), read_ms.end()), 0) << " ms\n"
              << "load average at end: " << benchdb::load_average() << "\n"
              << std::endl;
    return p99;
}

// The 99th percentile of the newest sample's age, or nothing when the run failed.
std::optional<double> run_freshness_section(const FreshnessOptions &o) {
    std::cout << "\nfreshness of the demo writer's samples while 12 h windows are read (" << o.history
              << " s of demo history)\nload average at start: " << benchdb::load_average() << std::endl;
    const std::string dbname = "tsdb_bench_fresh_" + std::to_string(::getpid());
    std::optional<double> p99;
    try {
        make_demo_database(dbname, o.history);
        p99 = measure_freshness(dbname, o);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_feed freshness: %s\n", e.what());
    }
    benchdb::connect("postgres")->exec("DROP DATABASE IF EXISTS " + dbname + " WITH (FORCE)");
    return p99;
}

void print_freshness_goal(double p99) {
    print_goal("newest_sample_age_p99_s", p99, 2, "s", "<=", 2.0);
}

} // namespace

int main(int argc, char **argv) {
    use_offscreen_platform();
    QApplication app(argc, argv);
    const FreshnessOptions freshness = freshness_options(argc, argv);
    if (freshness.only) {
        const std::optional<double> p99 = run_freshness_section(freshness);
        if (p99)
            print_freshness_goal(*p99);
        return p99 ? 0 : 1;
    }
    const int ticks = argc > 1 ? static_cast<int>(parse_int(argv[1]).value_or(60)) : 60;
    const char *tmpl = std::getenv("SELVANE_TEST_DB");
    if (!std::getenv("PGPORT") || !tmpl) {
        std::fprintf(stderr, "run inside scripts/with-pg.sh\n");
        return 2;
    }
    const std::string dbname = "tsdb_bench_feed_" + std::to_string(::getpid());
    auto admin = histlink::get_conn(settings_for("postgres"));
    if (!admin) {
        std::fprintf(stderr, "cannot connect to the cluster\n");
        return 2;
    }
    admin->exec("CREATE DATABASE " + dbname + " TEMPLATE " + tmpl);
    int status = 0;
    WindowResult hour, half_day;
    try {
        auto conn = histlink::get_conn(settings_for(dbname));
        std::cout << "loading 12 h of one-second samples for 16 tags..." << std::endl;
        const auto l0 = Clock::now();
        conn->exec_script("INSERT INTO public.tsdata (time_stamp, tag_id, value, value_quality) "
                          "SELECT date_trunc('second', now()) - make_interval(secs => s), tag, "
                          "sin(s / 300.0) * 10 + tag, 192 "
                          "FROM generate_series(1, 43300) s, generate_series(1, 16) tag;"
                          "ANALYZE public.tsdata;");
        std::cout << "loaded in " << fixed_text(ms_since(l0, Clock::now()) / 1000.0, 1) << " s\n" << std::endl;

        // A writer adds the newest second of every tag, as a live plant would.
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            auto w = histlink::get_conn(settings_for(dbname));
            while (!stop) {
                w->exec("INSERT INTO public.tsdata (time_stamp, tag_id, value, value_quality) "
                        "SELECT now(), tag, tag, 192 FROM generate_series(1, 16) tag");
                std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            }
        });

        TSDBConn::tsdb_cfg = settings_for(dbname);
        std::cout << "load average at start: " << benchdb::load_average() << std::endl;
        hour = run_window("live 1 h window", 3600, ticks);
        half_day = run_window("live 12 h window", 43200, ticks);
        stop = true;
        writer.join();
        std::cout << std::endl;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_feed: %s\n", e.what());
        status = 1;
    }
    admin->exec("DROP DATABASE IF EXISTS " + dbname + " WITH (FORCE)");
    if (status == 0 && (hour.gui_cpu_ms < 0 || half_day.gui_cpu_ms < 0))
        status = 1; // a window without a connection measured nothing
    if (status != 0)
        return status;
    const std::optional<double> p99 = run_freshness_section(freshness);
    // The goal lines end the output, after every section's report.
    std::cout << std::endl;
    print_goal("live_tick_1h_gui_ms", hour.gui_ms, 2, "ms", "<", 5);
    print_goal("live_tick_12h_gui_ms", half_day.gui_ms, 2, "ms", "<", 10);
    print_goal("live_tick_1h_gui_cpu_ms", hour.gui_cpu_ms, 2, "ms", "<", 5);
    print_goal("live_tick_12h_gui_cpu_ms", half_day.gui_cpu_ms, 2, "ms", "<", 10);
    if (p99)
        print_freshness_goal(*p99);
    return p99 ? 0 : 1;
}
