// Export speed on a historian's tables: 16 tags over the fixture's two days
// of samples at one per second, written to a CSV file by the export worker
// with its pause after each query on (the program's default) and off, beside
// psql's \copy of the same raw rows to CSV in the same run (JIT off, as the
// program's sessions run; the output says whether the server runs \copy's
// one statement as a parallel scan); with the plain index and with the
// covering indexes; medians of three runs each. Run inside the throw-away cluster:
//   bash scripts/with-pg.sh build/bench/bench_export [--keep]
// The fixture is bench_series's (bench/support/benchdb.h); --keep reuses it.
#include "bench_goal.h"
#include "benchdb.h"
#include "dumpRunner.h"
#include "sharedState.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace hist = benchdb::historian;
constexpr int kTags = 16;
constexpr int kRuns = 3;

struct Run {
    double seconds = 0;
    double read_seconds = 0; // inside the database read
    qint64 lines = 0;
};

qint64 count_lines(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    qint64 n = 0;
    while (!f.atEnd())
        n += f.read(1 << 20).count('\n');
    return n;
}

Run run_export(const QString &path, bool pause) {
    export_info info;
    for (int id : hist::tags(kTags)) {
        info.dbid_list.push_back(id);
        info.tag_list.push_back("tag" + std::to_string(id));
    }
    info.start_time_stamp = hist::kRawStart;
    info.end_time_stamp = hist::kRawEnd - 1;
    info.sampling_time = 1;
    info.file_name = path;
    WorkerThread worker(info);
    worker.set_db_sleep(pause);
    double read_s = 0;
    worker.set_fetch_function([&read_s](const histlink::ConnPtr &conn, const std::vector<int> &ids,
                                        const histlink::AwareTime &s, const histlink::AwareTime &e) {
        QElapsedTimer t;
        t.start();
        AlignedSeries out = fetch_tsdata_aligned_arrays(conn, ids, s, e);
        read_s += static_cast<double>(t.nsecsElapsed()) / 1e9;
        return out;
    });
    bool failed = false;
    QObject::connect(&worker, &WorkerThread::export_failed, [&failed](const QString &why) {
        std::fprintf(stderr, "export failed: %s\n", why.toUtf8().constData());
        failed = true;
    });
    QElapsedTimer timer;
    timer.start();
    worker.start();
    worker.wait();
    Run r;
    r.seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    r.read_seconds = read_s;
    if (failed)
        throw histlink::Error("export failed");
    r.lines = count_lines(path) - 1; // without the header
    return r;
}

// The bare raw rows of the exported range, as \copy reads them.
std::string copy_query() {
    return "SELECT time_stamp, tag_id, value, value_quality FROM public.tsdata WHERE tag_id = ANY('" +
           histlink::int_array_literal(hist::tags(kTags)) + "'::int[]) AND time_stamp BETWEEN to_timestamp(" +
           std::to_string(hist::kRawStart) + ") AND to_timestamp(" + std::to_string(hist::kRawEnd - 1) +
           ") ORDER BY tag_id, time_stamp";
}

// How the server plans \copy's query (COPY plans it as it plans the SELECT,
// parallel workers allowed): "a parallel scan (N workers planned)" when the
// plan gathers the rows from parallel workers, else "a serial scan".
std::string copy_plan() {
    const std::string plan =
        benchdb::run_psql(hist::kDb, {QStringLiteral("-A"), QStringLiteral("-t"), QStringLiteral("-c"),
                                      QString::fromStdString("EXPLAIN " + copy_query())});
    const std::string key = "Workers Planned: ";
    const auto at = plan.find(key);
    if (plan.find("Gather") == std::string::npos || at == std::string::npos)
        return "a serial scan";
    const auto end = plan.find('\n', at);
    return "a parallel scan (" + plan.substr(at + key.size(), end - at - key.size()) + " workers planned)";
}

// psql's \copy of the bare raw rows of the exported range to a CSV file, wall time.
double run_copy(const QString &path) {
    const std::string sql = "\\copy (" + copy_query() + ") TO '" + path.toStdString() + "' CSV";
    QElapsedTimer timer;
    timer.start();
    benchdb::run_psql(hist::kDb, {QStringLiteral("-c"), QString::fromStdString(sql)});
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

struct Medians {
    double off = 0, off_read = 0, on = 0, copy = 0;
    qint64 lines = 0, copy_rows = 0;
};

// Three runs of each, the order rotating, so that a busy spell of the shared
// machine weighs on all of them alike.
Medians measure(const QTemporaryDir &dir) {
    std::vector<double> off, off_read, on, copy;
    Medians m;
    for (int i = 0; i < kRuns; ++i) {
        for (int k = 0; k < 3; ++k) {
            switch ((i + k) % 3) {
            case 0: {
                const Run r = run_export(dir.filePath(QStringLiteral("off.csv")), false);
                off.push_back(r.seconds);
                off_read.push_back(r.read_seconds);
                m.lines = r.lines;
                break;
            }
            case 1:
                on.push_back(run_export(dir.filePath(QStringLiteral("on.csv")), true).seconds);
                break;
            default:
                copy.push_back(run_copy(dir.filePath(QStringLiteral("copy.csv"))));
                m.copy_rows = count_lines(dir.filePath(QStringLiteral("copy.csv")));
                break;
            }
        }
    }
    m.off = benchdb::median(off);
    m.off_read = benchdb::median(off_read);
    m.on = benchdb::median(on);
    m.copy = benchdb::median(copy);
    return m;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (!std::getenv("PGPORT") || !std::getenv("SELVANE_TEST_DB")) {
        std::fprintf(stderr, "run inside the test cluster: bash scripts/with-pg.sh %s\n", argv[0]);
        return 2;
    }
    try {
        std::printf("load average at start: %s\n", benchdb::load_average().c_str());
        const bool keep = argc > 1 && std::string(argv[1]) == "--keep";
        if (!keep || !hist::present())
            hist::load();
        TSDBConn::tsdb_cfg = benchdb::settings_for(hist::kDb, false); // the program's default: autocommit off
        QTemporaryDir dir;
        std::vector<std::pair<std::string, Medians>> results;
        for (const bool covering : {false, true}) {
            hist::set_covering(covering);
            const std::string name = covering ? "covering" : "plain";
            const Medians m = measure(dir);
            const std::string plan = copy_plan();
            std::printf("%-8s export, pauses on (the program's default): %s s; pauses off: %s s (read %s s), "
                        "%s lines; psql \\copy, %s: %s s, %s rows; ratio to \\copy pauses on %s, pauses off %s\n",
                        name.c_str(), fixed_text(m.on, 2).c_str(), fixed_text(m.off, 2).c_str(),
                        fixed_text(m.off_read, 2).c_str(), std::to_string(m.lines).c_str(), plan.c_str(),
                        fixed_text(m.copy, 2).c_str(), std::to_string(m.copy_rows).c_str(),
                        fixed_text(m.on / m.copy, 2).c_str(), fixed_text(m.off / m.copy, 2).c_str());
            std::fflush(stdout);
            results.emplace_back(name, m);
        }
        std::printf("load average at end: %s\n\n", benchdb::load_average().c_str());
        for (const auto &[name, m] : results)
            std::printf("export_%s_pauses_on_vs_copy (the program's default, no goal; \\copy as planned above): "
                        "%s x\n",
                        name.c_str(), fixed_text(m.on / m.copy, 2).c_str());
        for (const auto &[name, m] : results)
            print_goal("export_" + name + "_pauses_off_vs_copy", m.off / m.copy, 2, "x", "<=", 1.5);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_export: %s\n", e.what());
        return 1;
    }
    return 0;
}
