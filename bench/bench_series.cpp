// Speed of the aligned reads against psql's binary COPY of the same rows.
//
// Run inside the throw-away cluster, from an optimised build:
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release -j4 --target bench_series
//   bash scripts/with-pg.sh build-release/bench/bench_series
//
// It loads a fixture into a database of its own (40 tags, one day of raw
// samples at 1 Hz in time order, minute, hour and day aggregates for a year),
// then prints for each case the median time of our whole aligned read (query,
// transfer, alignment) beside the median time psql takes to COPY the same
// SELECT in binary to /dev/null, and the ratio.
#include "journal_setup.h"
#include "seriesQuery.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kBenchDb = "tsdb_bench";
constexpr int kTagCount = 40;
constexpr qint64 kDayStart = 1765929600;  // 2025-12-17 00:00:00 UTC: the raw day
constexpr qint64 kYearStart = 1734393600; // 2024-12-17 00:00:00 UTC: a year of aggregates
constexpr qint64 kYearSeconds = 365 * 86400;
constexpr int kLoadThreads = 4;

const char *env_or(const char *name, const char *fallback) {
    const char *v = std::getenv(name);
    return (v && *v) ? v : fallback;
}

histlink::ConnSettings settings_for(const std::string &dbname, bool autocommit) {
    histlink::ConnSettings s;
    s.host = env_or("PGHOST", "localhost");
    s.port = static_cast<int>(parse_int(env_or("PGPORT", "5432")).value_or(5432));
    s.user = env_or("PGUSER", "postgres");
    s.password = env_or("PGPASSWORD", "");
    s.dbname = dbname;
    s.autocommit = autocommit;
    return s;
}

histlink::ConnPtr connect(const std::string &dbname, bool autocommit) {
    std::string why;
    auto c = histlink::get_conn(settings_for(dbname, autocommit), &why);
    if (!c)
        throw std::runtime_error("cannot connect to " + dbname + ": " + why);
    return c;
}

double elapsed_ms(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

double peak_rss_mb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Runs `jobs` at once, each on a connection of its own.
void run_parallel(const std::vector<std::string> &jobs) {
    std::vector<std::thread> threads;
    std::vector<std::string> errors(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i)
        threads.emplace_back([&, i] {
            try {
                connect(kBenchDb, true)->exec_script(jobs[i]);
            } catch (const std::exception &e) {
                errors[i] = e.what();
            }
        });
    for (auto &t : threads)
        t.join();
    for (const auto &e : errors)
        if (!e.empty())
            throw std::runtime_error(e);
}

bool fixture_present() {
    auto admin = connect("postgres", true);
    return admin->exec("SELECT 1 FROM pg_database WHERE datname = $1", {kBenchDb}).rows() == 1;
}

void load_fixture() {
    const auto t0 = std::chrono::steady_clock::now();
    const char *tmpl = env_or("SELVANE_TEST_DB", "tsdb_fixture");
    auto admin = connect("postgres", true);
    admin->exec("DROP DATABASE IF EXISTS " + kBenchDb + " WITH (FORCE)");
    admin->exec("CREATE DATABASE " + kBenchDb + " TEMPLATE " + tmpl);
    admin->close();

    auto db = connect(kBenchDb, true);
    db->exec_script("ALTER TABLE tsdata_minutely DROP CONSTRAINT tsdata_minutely_pkey;"
                    "ALTER TABLE tsdata_hourly DROP CONSTRAINT tsdata_hourly_pkey;"
                    "ALTER TABLE tsdata_daily DROP CONSTRAINT tsdata_daily_pkey;"
                    "DROP INDEX tsdata_tag_time");

    const std::string tags = "generate_series(1, " + std::to_string(kTagCount) + ") t";
    std::vector<std::string> jobs;
    // Raw samples arrive second by second for every tag, as a historian writes
    // them; a few are bad and a few have no quality.
    const qint64 raw_chunk = 86400 / kLoadThreads;
    for (int i = 0; i < kLoadThreads; ++i)
        jobs.push_back("INSERT INTO tsdata (time_stamp, tag_id, value, value_quality) "
                       "SELECT to_timestamp(" +
                       std::to_string(kDayStart) +
                       " + s + t / 1000.0), t, "
                       "50 + 40 * sin(s / 600.0 + t) + t, "
                       "CASE WHEN (s * 7 + t) % 97 = 0 THEN 0 WHEN (s + t) % 89 = 0 THEN NULL ELSE 192 END "
                       "FROM generate_series(" +
                       std::to_string(i * raw_chunk) + ", " + std::to_string((i + 1) * raw_chunk - 1) +
                       ") s CROSS JOIN " + tags + " ORDER BY s, t");
    auto aggregate = [&](const std::string &table, qint64 step, qint64 first, qint64 last) {
        return "INSERT INTO " + table + " SELECT to_timestamp(" + std::to_string(kYearStart) + " + k * " +
               std::to_string(step) + "), t, v, v, v + 1, v - 1 FROM generate_series(" + std::to_string(first) + ", " +
               std::to_string(last) + ") k CROSS JOIN " + tags +
               " CROSS JOIN LATERAL (SELECT 50 + 40 * sin(k / 60.0 + t) AS v) x";
    };
    const qint64 minutes = kYearSeconds / 60;
    const qint64 minute_chunk = minutes / kLoadThreads;
    for (int i = 0; i < kLoadThreads; ++i)
        jobs.push_back(aggregate("tsdata_minutely", 60, i * minute_chunk,
                                 i + 1 == kLoadThreads ? minutes - 1 : (i + 1) * minute_chunk - 1));
    jobs.push_back(aggregate("tsdata_hourly", 3600, 0, kYearSeconds / 3600 - 1) + ";" +
                   aggregate("tsdata_daily", 86400, 0, 364));
    run_parallel(jobs);

    run_parallel({"CREATE INDEX tsdata_tag_time ON public.tsdata (tag_id, time_stamp)",
                  "ALTER TABLE tsdata_minutely ADD PRIMARY KEY (tag_id, time_stamp)",
                  "ALTER TABLE tsdata_hourly ADD PRIMARY KEY (tag_id, time_stamp);"
                  "ALTER TABLE tsdata_daily ADD PRIMARY KEY (tag_id, time_stamp)"});
    db->exec_script("VACUUM ANALYZE");
    std::puts(("fixture: " + std::to_string(kTagCount) + " tags, " + std::to_string(86400LL * kTagCount) +
               " raw rows, " + std::to_string(minutes * kTagCount) + " minute rows, loaded in " +
               fixed_text(elapsed_ms(t0) / 1000.0, 1) + " s\n")
                  .c_str());
}

// psql's own \timing of one COPY of `sql` in binary to /dev/null, after an
// unmeasured run of the same COPY that warms the backend and the caches.
double psql_copy_ms(const std::string &sql) {
    const std::string copy = "COPY (" + sql + ") TO STDOUT (FORMAT binary);\n";
    const std::string script = "\\o /dev/null\n" + copy + "\\timing on\n" + copy;
    QProcess psql;
    psql.start(QStringLiteral("psql"),
               {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
                QStringLiteral("-d"), QString::fromStdString(kBenchDb), QStringLiteral("-f"), QStringLiteral("-")});
    if (!psql.waitForStarted(-1))
        throw std::runtime_error("cannot start psql");
    psql.write(script.data(), static_cast<qint64>(script.size()));
    psql.closeWriteChannel();
    psql.waitForFinished(-1);
    if (psql.exitStatus() != QProcess::NormalExit || psql.exitCode() != 0)
        throw std::runtime_error("psql failed: " + psql.readAllStandardError().toStdString());
    for (const QByteArray &line : psql.readAllStandardOutput().split('\n')) {
        const int end = line.indexOf(" ms");
        if (!line.startsWith("Time: ") || end < 6)
            continue;
        if (const auto v = parse_double(std::string_view(line.constData() + 6, static_cast<std::size_t>(end - 6))))
            return *v;
    }
    throw std::runtime_error("psql printed no timing line");
}

double cpu_ms() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto ms = [](const timeval &t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0; };
    return ms(ru.ru_utime) + ms(ru.ru_stime);
}

struct Medians {
    double ours, ours_cpu, copy, bare;
};

// Each repetition runs our read and the two COPYs in turn, the order rotating,
// so that a busy spell of the shared machine weighs on all of them alike.
template <typename F> Medians measure(F &&ours, const std::string &copy_sql, const std::string &bare_sql, int reps) {
    ours(); // warm, like psql's unmeasured run
    std::vector<double> o, oc, c, b;
    for (int i = 0; i < reps; ++i) {
        for (int k = 0; k < 3; ++k) {
            switch ((i + k) % 3) {
            case 0: {
                const double c0 = cpu_ms();
                const auto t0 = std::chrono::steady_clock::now();
                ours();
                o.push_back(elapsed_ms(t0));
                oc.push_back(cpu_ms() - c0);
                break;
            }
            case 1:
                c.push_back(psql_copy_ms(copy_sql));
                break;
            default:
                b.push_back(psql_copy_ms(bare_sql));
                break;
            }
        }
    }
    return {median(o), median(oc), median(c), median(b)};
}

std::string literal(const histlink::AwareTime &t) {
    return "'" + t.iso() + "'::timestamptz";
}

std::vector<int> first_tags(int n) {
    std::vector<int> ids(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        ids[static_cast<std::size_t>(i)] = i + 1;
    return ids;
}

int reps_for(std::size_t rows) {
    return rows > 100000 ? 11 : rows > 10000 ? 15 : 21;
}

std::string pad(const std::string &text, std::size_t width, bool left = false) {
    if (text.size() >= width)
        return text;
    const std::string fill(width - text.size(), ' ');
    return left ? text + fill : fill + text;
}

void print_header() {
    std::puts((pad("read", 8, true) + pad("tags", 5) + pad("window s", 10) + pad("rows", 9) + " |" +
               pad("ours ms", 10) + pad("client CPU", 11) + pad("COPY ms", 10) + pad("bare ms", 10) + " |" +
               pad("ours/COPY", 10) + pad("ours/bare", 10) + " |" + pad("peak MB", 9))
                  .c_str());
}

void print_row(const char *read, int tags, qint64 window, std::size_t rows, const Medians &m) {
    std::puts((pad(read, 8, true) + pad(std::to_string(tags), 5) + pad(std::to_string(window), 10) +
               pad(std::to_string(rows), 9) + " |" + pad(fixed_text(m.ours, 1), 10) +
               pad(fixed_text(m.ours_cpu, 1), 11) + pad(fixed_text(m.copy, 1), 10) + pad(fixed_text(m.bare, 1), 10) +
               " |" + pad(fixed_text(m.ours / m.copy, 2) + "x", 10) + pad(fixed_text(m.ours / m.bare, 2) + "x", 10) +
               " |" + pad(fixed_text(peak_rss_mb(), 1), 9))
                  .c_str());
    std::fflush(stdout);
}

void bench_raw(const histlink::ConnPtr &conn, int n_tags, qint64 window) {
    const std::vector<int> tags = first_tags(n_tags);
    // Windows end in the last hour of the day, like a live view.
    const qint64 end_sec = kDayStart + 86400 - 600;
    const histlink::AwareTime start = ts_to_aware(static_cast<double>(end_sec - window));
    const histlink::AwareTime end = ts_to_aware(static_cast<double>(end_sec));
    const std::size_t rows = fetch_tsdata_raw(conn, tags, start, end).size();
    const int reps = reps_for(rows);

    const std::string where = " FROM public.tsdata WHERE tag_id = ANY('" + histlink::int_array_literal(tags) +
                              "'::int[]) AND time_stamp BETWEEN " + literal(start) + " AND " + literal(end) +
                              " ORDER BY tag_id, time_stamp ASC";
    const Medians m =
        measure([&] { fetch_tsdata_aligned_arrays(conn, tags, start, end); },
                "SELECT FLOOR(EXTRACT(EPOCH FROM time_stamp))::int AS ts_sec, tag_id, value, value_quality" + where,
                "SELECT time_stamp, tag_id, value, value_quality" + where, reps);
    print_row("raw", n_tags, window, rows, m);
}

void bench_aggregate(const histlink::ConnPtr &conn, const char *label, const std::string &table, int n_tags,
                     qint64 window) {
    const std::vector<int> tags = first_tags(n_tags);
    const qint64 end_sec = kYearStart + kYearSeconds - 3600;
    const histlink::AwareTime start = ts_to_aware(static_cast<double>(end_sec - window));
    const histlink::AwareTime end = ts_to_aware(static_cast<double>(end_sec));
    const std::size_t rows = histlink::fetch_aggregated_tsdata_raw(conn, table, "avg_value", tags, start, end).size();
    const int reps = reps_for(rows);

    const std::string where = " FROM public." + table + " WHERE tag_id = ANY('" + histlink::int_array_literal(tags) +
                              "'::int[]) AND time_stamp BETWEEN " + literal(start) + " AND " + literal(end) +
                              " ORDER BY tag_id, time_stamp";
    // The client library's own SELECT, and the bare columns.
    const Medians m = measure(
        [&] { fetch_aggregated_tsdata_aligned_arrays(conn, table, "avg_value", tags, start, end); },
        "SELECT time_stamp, tag_id, avg_value::float8" + where, "SELECT time_stamp, tag_id, avg_value" + where, reps);
    print_row(label, n_tags, window, rows, m);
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
    try {
        // --keep reuses the fixture of an earlier run in the same cluster.
        const bool keep = argc > 1 && std::string(argv[1]) == "--keep";
        if (!keep || !fixture_present())
            load_fixture();
        // The program's default: autocommit off, so each read also ends its transaction.
        auto conn = connect(kBenchDb, false);
        std::puts("median of each case; COPY = psql COPY (the read's own SELECT) TO STDOUT (FORMAT binary) "
                  "to /dev/null;\nbare = the same for the bare columns; peak MB = this process's peak "
                  "resident memory so far\n");
        print_header();
        for (int tags : {1, 4, 16})
            for (qint64 window : {300, 3600, 43210})
                bench_raw(conn, tags, window);
        for (int tags : {1, 4, 16})
            bench_aggregate(conn, "minute", "tsdata_minutely", tags, 2592000);
        for (int tags : {1, 4, 16})
            bench_aggregate(conn, "hour", "tsdata_hourly", tags, kYearSeconds - 86400);
        conn->close();
        std::puts(("\npeak resident memory: " + fixed_text(peak_rss_mb(), 1) + " MB").c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_series: %s\n", e.what());
        return 1;
    }
    return 0;
}
