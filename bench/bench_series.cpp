// Speed of the viewer's reads of long windows on a historian's tables, with
// the plain (tag_id, time_stamp) index and with the covering indexes of
// db/covering_indexes.sql, beside psql's binary COPY of the same bare rows.
//
// Run inside the throw-away cluster, from an optimised build:
//   bash scripts/with-pg.sh build/bench/bench_series [--keep]
//
// The fixture (see bench/support/benchdb.h) has 420 tags written together
// every second over two days, so one tag's rows are spread thinly over the
// whole heap, as in a real historian; loading it takes a few minutes and
// needs about 12 GB of disk. --keep reuses the fixture of an earlier run in
// the same cluster (e.g. `with-pg.sh bash -c 'bench_series && bench_export --keep'`).
//
// Every session runs with JIT off: the program's through histlink, psql's
// through PGOPTIONS, so the yardstick is the best psql can do. Each case
// prints the median time of our whole read (query, transfer, alignment)
// beside psql's own timing of COPY (the bare rows) TO STDOUT (FORMAT binary)
// to /dev/null, the plan the server chose, and the ratio.
//
// Then the memory of one read each of a 12 h raw, a 30 d minute and a 365 d
// hour window of 16 tags, against its cache (the arrays the read returns: 8
// bytes per time, 4 per value): each in a fresh run of this program, where
// the peak RSS (VmHWM) is reset to the present RSS just before the read; the
// peak's and the final RSS's growth over the RSS before the read. Beside it
// the peak of storing the rows first and aligning them afterwards.
#include "bench_goal.h"
#include "bench_rss.h"
#include "benchdb.h"
#include "journal_setup.h"
#include "seriesQuery.h"

#include <QCoreApplication>
#include <QProcess>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace hist = benchdb::historian;

double elapsed_ms(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double cpu_ms() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto ms = [](const timeval &t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0; };
    return ms(ru.ru_utime) + ms(ru.ru_stime);
}

struct Case {
    const char *label;
    const char *table; // "tsdata" for the raw read, else the aggregate table
    qint64 window;
};

// The reads of 16 tags that the viewer makes for its long periods.
const std::vector<Case> kCases = {
    {"raw 12 h", "tsdata", 43200},
    {"raw 1 h", "tsdata", 3600},
    {"minute 1 d", "tsdata_minutely", 86400},
    {"minute 30 d", "tsdata_minutely", 2592000}, // what a 30 d period reads
    {"hour 30 d", "tsdata_hourly", 2592000},
};
constexpr int kTagCount = 16;

struct Result {
    std::size_t rows = 0;
    double ours = 0, ours_cpu = 0, copy = 0;
    std::string plan;
};

std::string literal(const histlink::AwareTime &t) {
    return "'" + t.iso() + "'::timestamptz";
}

// The scan the server chooses for `select`, e.g. "Index Only Scan".
std::string plan_of(const histlink::ConnPtr &conn, const std::string &select) {
    const auto r = conn->exec("EXPLAIN " + select);
    for (int i = 0; i < r.rows(); ++i) {
        const std::string line = r.text(i, 0);
        for (const char *scan : {"Index Only Scan", "Bitmap Heap Scan", "Index Scan", "Seq Scan"})
            if (line.find(scan) != std::string::npos)
                return scan;
    }
    return "?";
}

Result run_case(const histlink::ConnPtr &conn, const Case &c) {
    const std::vector<int> tags = hist::tags(kTagCount);
    const bool raw = std::string(c.table) == "tsdata";
    // Windows end shortly before the newest data, like a live view.
    const qint64 end_sec = hist::kRawEnd - 600;
    const histlink::AwareTime start = ts_to_aware(static_cast<double>(end_sec - c.window));
    const histlink::AwareTime end = ts_to_aware(static_cast<double>(end_sec));
    auto ours = [&] {
        if (raw)
            return fetch_tsdata_aligned_arrays(conn, tags, start, end);
        return fetch_aggregated_tsdata_aligned_arrays(conn, c.table, "avg_value", tags, start, end);
    };
    const std::string select =
        std::string("SELECT time_stamp, tag_id, ") + (raw ? "value, value_quality" : "avg_value") + " FROM public." +
        c.table + " WHERE tag_id = ANY('" + histlink::int_array_literal(tags) + "'::int[]) AND time_stamp BETWEEN " +
        literal(start) + " AND " + literal(end) + " ORDER BY tag_id, time_stamp";
    const std::string copy = "COPY (" + select + ") TO STDOUT (FORMAT binary);";

    Result r;
    r.plan = plan_of(conn, select);
    if (!conn->autocommit())
        conn->rollback();
    r.rows = raw ? fetch_tsdata_raw(conn, tags, start, end).size()
                 : histlink::fetch_aggregated_tsdata_raw(conn, c.table, "avg_value", tags, start, end).size();
    const int reps = r.rows > 100000 ? 9 : 15;
    ours(); // warm, like psql's unmeasured run
    std::vector<double> o, oc, p;
    // Ours and psql in turn, the order alternating, so that a busy spell of
    // the shared machine weighs on both alike.
    for (int i = 0; i < reps; ++i) {
        for (int k = 0; k < 2; ++k) {
            if ((i + k) % 2 == 0) {
                const double c0 = cpu_ms();
                const auto t0 = std::chrono::steady_clock::now();
                ours();
                o.push_back(elapsed_ms(t0));
                oc.push_back(cpu_ms() - c0);
            } else {
                p.push_back(benchdb::psql_timed_ms(hist::kDb, copy));
            }
        }
    }
    r.ours = benchdb::median(o);
    r.ours_cpu = benchdb::median(oc);
    r.copy = benchdb::median(p);
    return r;
}

// The windows of the memory goal: label, goal name, table, seconds.
struct MemoryCase {
    const char *label;
    const char *goal;
    const char *table;
    qint64 window;
};
const std::vector<MemoryCase> kMemoryCases = {
    {"raw 12 h", "peak_rss_12h_of_cache", "tsdata", 43200},
    {"minute 30 d", "peak_rss_30d_of_cache", "tsdata_minutely", 2592000},
    {"hour 365 d", "peak_rss_365d_of_cache", "tsdata_hourly", 365 * 86400},
};

// One read of `window` seconds of `table` in this process: prints the RSS
// before it, the peak during it and the RSS after it (kB), the cache's bytes,
// and whether the peak could be reset. `stored` reads the rows into memory
// first and aligns them afterwards.
int memory_child(const std::string &table, qint64 window, bool stored) {
    const std::vector<int> tags = hist::tags(kTagCount);
    const bool raw = table == "tsdata";
    const int step = raw ? 1 : aggregate_step(table);
    const qint64 end_sec = hist::kRawEnd - 600;
    auto conn = benchdb::connect(hist::kDb, false);
    auto read = [&](qint64 seconds) {
        const histlink::AwareTime start = ts_to_aware(static_cast<double>(end_sec - seconds));
        const histlink::AwareTime end = ts_to_aware(static_cast<double>(end_sec));
        if (!stored)
            return raw ? fetch_tsdata_aligned_arrays(conn, tags, start, end)
                       : fetch_aggregated_tsdata_aligned_arrays(conn, table, "avg_value", tags, start, end);
        if (raw)
            return align_raw_rows(fetch_tsdata_raw(conn, tags, start, end), tags, start.floor_seconds(),
                                  end.floor_seconds());
        const auto [first, last] = histlink::align_time_range(start, end, step);
        return align_aggregated_rows(histlink::fetch_aggregated_tsdata_raw(conn, table, "avg_value", tags, start, end),
                                     tags, first, last, step);
    };
    read(10 * step); // a short read first: the connection and the code paths are then in place
    const long before = rss_kb();
    const bool reset = reset_peak_rss();
    const AlignedSeries s = read(window);
    const long peak = peak_rss_kb();
    const long after = rss_kb();
    const std::size_t cache = s.times.size() * sizeof(qint64) + s.values.rows * s.values.cols * sizeof(float);
    std::printf("%ld %ld %ld %zu %d\n", before, peak, after, cache, reset ? 1 : 0);
    conn->close();
    return 0;
}

struct Memory {
    double cache_mb = -1, peak_mb = -1, after_mb = -1;
    bool reset = false;
};

// memory_child in a fresh run of this program.
Memory run_memory(const MemoryCase &c, bool stored) {
    QStringList args{"--peak-rss", c.table, QString::number(c.window)};
    if (stored)
        args << "stored";
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), args);
    if (!child.waitForFinished(600000) || child.exitCode() != 0)
        throw std::runtime_error(std::string("the memory run of ") + c.label + " failed");
    const QStringList f = QString::fromUtf8(child.readAllStandardOutput()).trimmed().split(' ');
    if (f.size() != 5)
        throw std::runtime_error(std::string("the memory run of ") + c.label + " printed no figures");
    const auto num = [&](int i) { return parse_double(f[i]).value_or(-1); };
    Memory m;
    m.cache_mb = num(3) / 1e6;
    m.peak_mb = (num(1) - num(0)) * 1024 / 1e6;
    m.after_mb = (num(2) - num(0)) * 1024 / 1e6;
    m.reset = num(4) == 1;
    return m;
}

std::string pad(const std::string &text, std::size_t width, bool left = false) {
    if (text.size() >= width)
        return text;
    const std::string fill(width - text.size(), ' ');
    return left ? text + fill : fill + text;
}

void print_header() {
    std::puts((pad("indexes", 10, true) + pad("read", 12, true) + pad("rows", 8) + " | " + pad("plan", 17, true) +
               " |" + pad("ours ms", 9) + pad("client CPU", 11) + pad("COPY ms", 9) + pad("ours/COPY", 10))
                  .c_str());
}

void print_row(const char *indexes, const Case &c, const Result &r) {
    std::puts((pad(indexes, 10, true) + pad(c.label, 12, true) + pad(std::to_string(r.rows), 8) + " | " +
               pad(r.plan, 17, true) + " |" + pad(fixed_text(r.ours, 1), 9) + pad(fixed_text(r.ours_cpu, 1), 11) +
               pad(fixed_text(r.copy, 1), 9) + pad(fixed_text(r.ours / r.copy, 2) + "x", 10))
                  .c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // The reads' slow-read lines would break up the table.
    set_module_sinks({}, spdlog::level::warn);
    if (!std::getenv("PGPORT")) {
        std::fprintf(stderr, "run me inside the throw-away cluster: bash scripts/with-pg.sh %s\n", argv[0]);
        return 2;
    }
    if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--peak-rss") {
        try {
            return memory_child(argv[2], parse_int(argv[3]).value_or(0), argc == 5);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "bench_series --peak-rss: %s\n", e.what());
            return 1;
        }
    }
    try {
        std::printf("load average at start: %s\n", benchdb::load_average().c_str());
        const bool keep = argc > 1 && std::string(argv[1]) == "--keep";
        if (!keep || !hist::present())
            hist::load();
        std::map<std::string, Result> first_case; // by index set: the 16 x 12 h read
        for (const bool covering : {false, true}) {
            hist::set_covering(covering);
            // The program's default: autocommit off, so each read also ends its transaction.
            auto conn = benchdb::connect(hist::kDb, false);
            if (!covering)
                std::printf("the program's sessions run with jit = %s\n\n", conn->exec("SHOW jit").text(0, 0).c_str());
            conn->rollback();
            print_header();
            const char *name = covering ? "covering" : "plain";
            for (const Case &c : kCases) {
                const Result r = run_case(conn, c);
                print_row(name, c, r);
                if (&c == &kCases.front())
                    first_case[name] = r;
            }
            std::puts("");
            conn->close();
        }
        std::printf("memory of one read of 16 tags (a fresh run each, covering indexes in place), growth over "
                    "the RSS before the read\n");
        std::printf("load average: %s\n", benchdb::load_average().c_str());
        std::puts((pad("read", 12, true) + pad("cache MB", 9) + pad("after MB", 9) + pad("peak MB", 9) +
                   pad("peak/cache", 11) + pad("rows stored first: peak MB", 28) + pad("peak/cache", 11))
                      .c_str());
        std::vector<double> peak_of_cache;
        for (const MemoryCase &c : kMemoryCases) {
            const Memory m = run_memory(c, false);
            const Memory s = run_memory(c, true);
            if (!m.reset || !s.reset)
                std::printf("(the peak could not be reset: it counts from the start of the run)\n");
            std::puts((pad(c.label, 12, true) + pad(fixed_text(m.cache_mb, 2), 9) + pad(fixed_text(m.after_mb, 2), 9) +
                       pad(fixed_text(m.peak_mb, 2), 9) + pad(fixed_text(m.peak_mb / m.cache_mb, 2) + "x", 11) +
                       pad(fixed_text(s.peak_mb, 2), 28) + pad(fixed_text(s.peak_mb / s.cache_mb, 2) + "x", 11))
                          .c_str());
            std::fflush(stdout);
            peak_of_cache.push_back(m.peak_mb / m.cache_mb);
        }
        std::printf("\nload average at end: %s\n\n", benchdb::load_average().c_str());
        const Result &plain = first_case["plain"];
        const Result &cov = first_case["covering"];
        print_goal("read_16x12h_covering_s", cov.ours / 1000.0, 2, "s", "<", 1.0);
        print_goal("read_16x12h_covering_vs_copy", cov.ours / cov.copy, 2, "x", "<=", 1.2);
        print_goal("read_16x12h_plain_vs_copy", plain.ours / plain.copy, 2, "x", "<=", 1.2);
        for (std::size_t i = 0; i < kMemoryCases.size(); ++i)
            print_goal(kMemoryCases[i].goal, peak_of_cache[i], 2, "x", "<=", 2);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_series: %s\n", e.what());
        return 1;
    }
    return 0;
}
