/*
 * Sets up PostgreSQL for benchmarks, times statements through psql and reduces samples to summary
 * figures. Work on the cluster goes through connect, which turns a failed connection into an
 * exception; run_parallel gives each script its own thread and connection. The historian part
 * depends on order: load recreates the database, strips its indexes, writes rows in parallel, and
 * only then builds the plain indexes and vacuums. set_covering and tags then prepare single runs
 * against that database.
 */
#include "benchdb.h"

#include "sharedState.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace benchdb {

namespace {
// A variable that is set but empty counts as unset. The result points into the environment or at
// the fallback, so callers copy it.
const char *env_or(const char *name, const char *fallback) {
    const char *v = std::getenv(name);
    return (v && *v) ? v : fallback;
}
} // namespace

histlink::ConnSettings settings_for(const std::string &dbname, bool autocommit) {
    histlink::ConnSettings s;
    s.host = env_or("PGHOST", "localhost");
    // A PGPORT that does not parse as a number gives 5432, the same as no PGPORT at all.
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

// The calling thread blocks until all scripts have ended, so a caller may build its next batch on
// the results of the last one.
void run_parallel(const std::string &dbname, const std::vector<std::string> &scripts) {
    std::vector<std::thread> threads;
    std::vector<std::string> errors(scripts.size());
    for (std::size_t i = 0; i < scripts.size(); ++i)
        threads.emplace_back([&, i] {
            // An exception that leaves a thread's function ends the whole process, so its text is
            // kept here and thrown again on the calling thread.
            try {
                connect(dbname)->exec_script(scripts[i]);
            } catch (const std::exception &e) {
                // Each thread writes only its own slot, and the vector got its full size before
                // the first thread began, so no lock is needed.
                errors[i] = e.what();
            }
        });
    // The threads hold references to this function's arguments and locals, so all must be joined
    // before anything below may throw.
    for (auto &t : threads)
        t.join();
    // First means first in script order, not in time; the other failures are dropped.
    for (const auto &e : errors)
        if (!e.empty())
            throw std::runtime_error(e);
}

// Takes a copy, so sorting leaves the caller's samples in their order. {10, 1, 3, 2} sorts to {1,
// 2, 3, 10} and gives (2 + 3) / 2 = 2.5; no samples give 0.
double median(std::vector<double> v) {
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

double percentile(std::vector<double> v, double share) {
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    // Ranks count from 1. With 10 values and a share of 0.95, ceil(9.5) = 10 picks index 9, the
    // largest; a share of 0 gives rank 0, which is taken as index 0.
    const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string one, five, fifteen;
    // Where /proc/loadavg cannot be read the three strings stay empty and the result is just two
    // spaces; no exception is thrown.
    f >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string run_psql(const std::string &dbname, const QStringList &args, const std::string &script) {
    QProcess psql;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // This replaces any PGOPTIONS inherited from the environment; the rest, PGPASSWORD included,
    // passes through.
    env.insert(QStringLiteral("PGOPTIONS"), QStringLiteral("-c jit=off"));
    psql.setProcessEnvironment(env);
    // -X keeps a user's psqlrc from changing the output, -q drops the chatter, and ON_ERROR_STOP
    // makes a failed statement end psql with a non-zero exit code, which the check at the end
    // relies on.
    QStringList all{QStringLiteral("-X"), QStringLiteral("-q"),
                    QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
                    QStringLiteral("-d"), QString::fromStdString(dbname)};
    all += args;
    psql.start(QStringLiteral("psql"), all);
    if (!psql.waitForStarted(-1))
        throw std::runtime_error("cannot start psql");
    psql.write(script.data(), static_cast<qint64>(script.size()));
    // Closing the channel sends end of file; without it a psql that reads its script from standard
    // input would wait forever, and so would the unlimited wait below.
    psql.closeWriteChannel();
    psql.waitForFinished(-1);
    if (psql.exitStatus() != QProcess::NormalExit || psql.exitCode() != 0)
        throw std::runtime_error("psql failed: " + psql.readAllStandardError().toStdString());
    return psql.readAllStandardOutput().toStdString();
}

double psql_timed_ms(const std::string &dbname, const std::string &copy_statement) {
    // The statement must end in a semicolon, or its two copies would run together as one. Timing
    // is switched on only after the first run, so that run prints no time.
    const std::string script = "\\o /dev/null\n" + copy_statement + "\n\\timing on\n" + copy_statement + "\n";
    const std::string out = run_psql(dbname, {QStringLiteral("-f"), QStringLiteral("-")}, script);
    // The last match is the measured run. From "Time: 12.345 ms" the code skips the six characters
    // of "Time: " and parses "12.345".
    const auto at = out.rfind("Time: ");
    if (at != std::string::npos) {
        const auto end = out.find(" ms", at);
        if (end != std::string::npos)
            if (const auto v = parse_double(std::string_view(out).substr(at + 6, end - at - 6)))
                return *v;
    }
    throw std::runtime_error("psql printed no timing line");
}

namespace historian {

namespace {
constexpr int kJobs = 8;
using std::to_string;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Rows of every tag for each step k in [first, last], step by step: the
// LATERAL makes k the outer loop, so rows land in the heap in time order.
std::string time_major(const std::string &table, const std::string &columns, qint64 first, qint64 last,
                       const std::string &select) {
    // The term 0 * k changes no value but makes the inner series refer to k, so the join is truly
    // lateral and the planner cannot turn the loops round. The select text may use k and t.
    return "INSERT INTO public." + table + " (" + columns + ") SELECT " + select + " FROM generate_series(" +
           to_string(first) + ", " + to_string(last) + ") k CROSS JOIN LATERAL generate_series(1 + 0 * k, " +
           to_string(kTags) + ") t";
}

// An aggregate table's rows for `count` buckets of `step` seconds that end at kRawEnd.
std::vector<std::string> aggregate_jobs(const std::string &table, qint64 step, qint64 count, int jobs) {
    const std::string columns = "time_stamp, tag_id, first_value, avg_value, max_value, min_value";
    // With 24 buckets of 3600 s the first starts 86400 s before kRawEnd and the last, k = 23,
    // starts 3600 s before it.
    const qint64 first_bucket = kRawEnd - count * step;
    const std::string v = "(50 + 40 * sin(k / 60.0 + t))";
    std::vector<std::string> out;
    // Multiplying before dividing leaves no gap or overlap when the count does not divide evenly:
    // 10 buckets in 4 jobs give 0-1, 2-4, 5-6 and 7-9.
    for (int j = 0; j < jobs; ++j)
        out.push_back(time_major(table, columns, count * j / jobs, count * (j + 1) / jobs - 1,
                                 "to_timestamp(" + to_string(first_bucket) + " + k * " + to_string(step) + "), t, " +
                                     v + ", " + v + ", " + v + " + 1, " + v + " - 1"));
    return out;
}

std::string covering_indexes_sql() {
    // The path is fixed at compile time through SELVANE_SOURCE_DIR, so the source tree must still
    // be there when the benchmark runs.
    QFile f(QStringLiteral(SELVANE_SOURCE_DIR "/db/covering_indexes.sql"));
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read db/covering_indexes.sql");
    return f.readAll().toStdString();
}
} // namespace

bool present() {
    // Asks the maintenance database, since connecting to kDb itself would throw when it does not
    // exist.
    return connect("postgres")->exec("SELECT 1 FROM pg_database WHERE datname = $1", {kDb}).rows() == 1;
}

void load() {
    const auto t0 = std::chrono::steady_clock::now();
    {
        // CREATE and DROP DATABASE cannot run inside a transaction, so this relies on connect's
        // default of autocommit. FORCE ends sessions still open on the old copy; the template must
        // have no other sessions while it is copied.
        auto admin = connect("postgres");
        admin->exec("DROP DATABASE IF EXISTS " + kDb + " WITH (FORCE)");
        admin->exec("CREATE DATABASE " + kDb + " TEMPLATE " + env_or("SELVANE_TEST_DB", "tsdb_fixture"));
    }
    // Loading without indexes and building them afterwards is several times faster.
    connect(kDb)->exec_script("ALTER TABLE tsdata_minutely DROP CONSTRAINT tsdata_minutely_pkey;"
                              "ALTER TABLE tsdata_hourly DROP CONSTRAINT tsdata_hourly_pkey;"
                              "ALTER TABLE tsdata_daily DROP CONSTRAINT tsdata_daily_pkey;"
                              "DROP INDEX tsdata_tag_time");

    std::vector<std::string> jobs;
    // The 172800 seconds split into 8 jobs of 21600. Tag 420 is stamped 0.420 s after its second.
    // In the CASE the first match wins, so a row that meets both conditions gets quality 0, not
    // NULL.
    for (int j = 0; j < kJobs; ++j)
        jobs.push_back(
            time_major("tsdata", "time_stamp, tag_id, value, value_quality", kRawSeconds * j / kJobs,
                       kRawSeconds * (j + 1) / kJobs - 1,
                       "to_timestamp(" + to_string(kRawStart) +
                           " + k + t / 1000.0), t, 50 + 40 * sin(k / 600.0 + t) + t, "
                           "CASE WHEN (k * 7 + t) % 97 = 0 THEN 0 WHEN (k + t) % 89 = 0 THEN NULL ELSE 192 END"));
    for (auto &&j : aggregate_jobs("tsdata_minutely", 60, kMinuteDays * 1440, kJobs / 2))
        jobs.push_back(j);
    for (auto &&j : aggregate_jobs("tsdata_hourly", 3600, kHourDays * 24, 1))
        jobs.push_back(j);
    for (auto &&j : aggregate_jobs("tsdata_daily", 86400, kHourDays, 1))
        jobs.push_back(j);
    // Fourteen jobs run at once: 8 raw, 4 minute, 1 hour and 1 day.
    run_parallel(kDb, jobs);
    std::printf("historian fixture: rows written after %s s\n", fixed_text(seconds_since(t0), 0).c_str());
    std::fflush(stdout);

    // SET lasts for one session only, so the settings must travel in the same script as the build
    // they speed up.
    const std::string fast_build = "SET maintenance_work_mem = '1GB'; SET max_parallel_maintenance_workers = 4;";
    run_parallel(kDb, {fast_build + "CREATE INDEX tsdata_tag_time ON public.tsdata (tag_id, time_stamp)",
                       fast_build + "ALTER TABLE tsdata_minutely ADD PRIMARY KEY (tag_id, time_stamp)",
                       "ALTER TABLE tsdata_hourly ADD PRIMARY KEY (tag_id, time_stamp);"
                       "ALTER TABLE tsdata_daily ADD PRIMARY KEY (tag_id, time_stamp)"});
    // Marks every page all-visible, as on a historian whose autovacuum has caught up.
    run_parallel(kDb, {"VACUUM ANALYZE public.tsdata", "VACUUM ANALYZE public.tsdata_minutely",
                       "VACUUM ANALYZE public.tsdata_hourly", "VACUUM ANALYZE public.tsdata_daily"});
    std::printf("historian fixture: %d tags, %s raw rows (every tag each second over %s days), minute rows "
                "over %s days, hour and day rows over %s days; loaded in %s s\n",
                kTags, to_string(kRawSeconds * kTags).c_str(), to_string(kRawSeconds / 86400).c_str(),
                to_string(kMinuteDays).c_str(), to_string(kHourDays).c_str(), fixed_text(seconds_since(t0), 0).c_str());
    std::fflush(stdout);
}

void set_covering(bool on) {
    auto db = connect(kDb);
    // The indexes of db/covering_indexes.sql are named "..._covering".
    const auto existing = db->exec("SELECT indexname FROM pg_indexes WHERE schemaname = 'public' "
                                   "AND indexname LIKE '%\\_covering'");
    // Switching off drops whatever the pattern found, so it does nothing when no such index
    // exists.
    if (!on) {
        for (int i = 0; i < existing.rows(); ++i)
            db->exec("DROP INDEX public." + existing.text(i, 0));
        return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    // The SQL file runs whatever `existing` holds. ANALYZE then refreshes the planner's
    // statistics.
    db->exec_script("SET maintenance_work_mem = '1GB'; SET max_parallel_maintenance_workers = 7;" +
                    covering_indexes_sql() + "; ANALYZE");
    std::printf("covering indexes built in %s s\n", fixed_text(seconds_since(t0), 0).c_str());
    std::fflush(stdout);
}

std::vector<int> tags(int n) {
    // Spread over the catalogue, as a person picks them: neighbours in one
    // second share a heap page, which would flatter reads through the plain index.
    std::vector<int> ids(static_cast<std::size_t>(n));
    // For n = 10 the stride is 420 / 10 = 42, giving 1, 43, ... 379. n must not exceed kTags, or
    // the stride becomes 0 and every id is 1; n = 0 gives an empty list without dividing.
    for (int i = 0; i < n; ++i)
        ids[static_cast<std::size_t>(i)] = 1 + i * (kTags / n);
    return ids;
}

} // namespace historian
} // namespace benchdb
