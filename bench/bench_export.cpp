// Export speed: 16 tags x 5 days at one sample per second, written to a CSV
// file by the export worker with the pause after each query on and off, beside
// psql's \copy of the same raw rows to CSV. Run inside the throw-away cluster:
//   bash scripts/with-pg.sh build/bench/bench_export
#include "dumpRunner.h"
#include "sharedState.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

constexpr qint64 kStart = 1700000000;
constexpr qint64 kSeconds = 432000;
constexpr int kFirstTag = 101;
constexpr int kTags = 16;

const char *env(const char *name) {
    const char *v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

histlink::ConnSettings settings_for(const std::string &dbname) {
    histlink::ConnSettings s;
    s.host = env("PGHOST") ? env("PGHOST") : "localhost";
    s.port = static_cast<int>(parse_int(env("PGPORT")).value_or(5432));
    s.user = env("PGUSER") ? env("PGUSER") : "postgres";
    s.password = env("PGPASSWORD") ? env("PGPASSWORD") : "";
    s.dbname = dbname;
    s.autocommit = true;
    return s;
}

std::string tag_array() {
    std::string s = "{";
    for (int t = 0; t < kTags; ++t)
        s += (t ? "," : "") + std::to_string(kFirstTag + t);
    return s + "}";
}

struct Run {
    double seconds = 0;
    double read_seconds = 0; // inside the database read
    qint64 lines = 0;
    qint64 bytes = 0;
};

qint64 count_lines(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    qint64 n = 0;
    while (!f.atEnd()) {
        const QByteArray chunk = f.read(1 << 20);
        n += chunk.count('\n');
    }
    return n;
}

Run run_export(const QString &path, bool pause) {
    export_info info;
    for (int t = 0; t < kTags; ++t) {
        info.dbid_list.push_back(kFirstTag + t);
        info.tag_list.push_back("tag" + std::to_string(kFirstTag + t));
    }
    info.start_time_stamp = kStart;
    info.end_time_stamp = kStart + kSeconds;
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
        std::exit(1);
    r.bytes = QFileInfo(path).size();
    r.lines = count_lines(path) - 1; // without the header
    return r;
}

void print_run(const char *label, const Run &r) {
    std::printf("%-22s %s s (read %s s), %s lines, %s lines/s, %s MB/s\n", label, fixed_text(r.seconds, 2).c_str(),
                fixed_text(r.read_seconds, 2).c_str(), std::to_string(r.lines).c_str(),
                fixed_text(static_cast<double>(r.lines) / r.seconds, 0).c_str(),
                fixed_text(static_cast<double>(r.bytes) / 1e6 / r.seconds, 1).c_str());
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const char *tmpl = env("SELVANE_TEST_DB");
    if (!env("PGPORT") || !tmpl) {
        std::fprintf(stderr, "run inside the test cluster: bash scripts/with-pg.sh %s\n", argv[0]);
        return 2;
    }
    const std::string dbname = "tsdb_bench_export_" + std::to_string(::getpid());
    std::string why;
    auto admin = histlink::get_conn(settings_for("postgres"), &why);
    if (!admin) {
        std::fprintf(stderr, "cannot connect: %s\n", why.c_str());
        return 1;
    }
    admin->exec("CREATE DATABASE " + dbname + " TEMPLATE " + tmpl);
    int rc = 0;
    try {
        auto conn = histlink::get_conn(settings_for(dbname), &why);
        if (!conn)
            throw histlink::Error(why);
        std::printf("filling %d tags x %s s ...\n", kTags, std::to_string(kSeconds).c_str());
        conn->exec_script("DROP INDEX IF EXISTS public.tsdata_tag_time;"
                          "INSERT INTO public.tsdata (time_stamp, tag_id, value, value_quality) "
                          "SELECT to_timestamp(" +
                          std::to_string(kStart) +
                          " + g), t, "
                          "sin(g / 97.0 + t) * 100.0 + t, 192 "
                          "FROM generate_series(" +
                          std::to_string(kFirstTag) + ", " + std::to_string(kFirstTag + kTags - 1) +
                          ") t, generate_series(0, " + std::to_string(kSeconds) +
                          ") g;"
                          "CREATE INDEX tsdata_tag_time ON public.tsdata (tag_id, time_stamp);");
        conn->exec("VACUUM ANALYZE public.tsdata");
        conn->close();

        QTemporaryDir dir;
        histlink::ConnSettings cfg = settings_for(dbname);
        cfg.autocommit = false;
        TSDBConn::tsdb_cfg = cfg;

        const Run off = run_export(dir.filePath(QStringLiteral("off.csv")), false);
        const Run on = run_export(dir.filePath(QStringLiteral("on.csv")), true);

        // psql gets the password from PGPASSWORD in the environment, never on its command line.
        const QString copy_path = dir.filePath(QStringLiteral("copy.csv"));
        const QString copy =
            QStringLiteral("\\copy (SELECT time_stamp, tag_id, value, value_quality FROM public.tsdata "
                           "WHERE tag_id = ANY('") +
            QString::fromStdString(tag_array()) + QStringLiteral("'::int[]) AND time_stamp BETWEEN to_timestamp(") +
            QString::fromStdString(std::to_string(kStart)) + QStringLiteral(") AND to_timestamp(") +
            QString::fromStdString(std::to_string(kStart + kSeconds)) +
            QStringLiteral(") ORDER BY tag_id, time_stamp) TO '") + copy_path + QStringLiteral("' CSV");
        QProcess psql;
        QElapsedTimer timer;
        timer.start();
        psql.start(QStringLiteral("psql"),
                   {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
                    QStringLiteral("-d"), QString::fromStdString(dbname), QStringLiteral("-c"), copy});
        psql.waitForFinished(-1);
        const double copy_s = static_cast<double>(timer.nsecsElapsed()) / 1e9;
        if (psql.exitStatus() != QProcess::NormalExit || psql.exitCode() != 0) {
            std::fprintf(stderr, "psql failed: %s\n", psql.readAllStandardError().constData());
            throw histlink::Error("psql \\copy failed");
        }
        const qint64 copy_rows = count_lines(copy_path);

        print_run("export, pause off:", off);
        print_run("export, pause on:", on);
        std::printf("%-22s %s s, %s rows, %s MB\n", "psql \\copy raw rows:", fixed_text(copy_s, 2).c_str(),
                    std::to_string(copy_rows).c_str(),
                    fixed_text(static_cast<double>(QFileInfo(copy_path).size()) / 1e6, 1).c_str());
        std::printf("ratio export (pause off) / copy: %s (goal <= 1.5)\n", fixed_text(off.seconds / copy_s, 2).c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        rc = 1;
    }
    admin->exec("DROP DATABASE IF EXISTS " + dbname + " WITH (FORCE)");
    return rc;
}
