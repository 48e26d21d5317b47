// What the database benchmarks share: connections to the cluster named by the
// PG* environment, psql as the yardstick, summary lines, and the historian
// fixture: a table written the way a plant historian writes it.
#pragma once

#include "histlink/histlink.h"

#include <QStringList>
#include <QtGlobal>

#include <string>
#include <vector>

namespace benchdb {

// Settings for `dbname` from PGHOST, PGPORT, PGUSER and PGPASSWORD.
histlink::ConnSettings settings_for(const std::string &dbname, bool autocommit = true);
// An open connection or an exception with the reason.
histlink::ConnPtr connect(const std::string &dbname, bool autocommit = true);
// Runs each script at once, each on a connection of its own; rethrows the first failure.
void run_parallel(const std::string &dbname, const std::vector<std::string> &scripts);

double median(std::vector<double> v);
// The value below which `share` (0..1) of the values lie, nearest rank.
double percentile(std::vector<double> v, double share);

// The load averages of the machine ("1.20 1.35 1.10"), for the record.
std::string load_average();

// Runs psql on `dbname` with JIT off (as the program's sessions run), `args`
// after the connection options and `script` on its standard input; returns its
// standard output. The password comes from PGPASSWORD in the environment,
// never the command line. Throws when psql fails.
std::string run_psql(const std::string &dbname, const QStringList &args, const std::string &script = {});
// psql's own \timing (ms) of `copy_statement` after an unmeasured run of it
// that warms the backend and the caches; the data goes to /dev/null.
double psql_timed_ms(const std::string &dbname, const std::string &copy_statement);

// A historian's tables: kTags tags written together every second over two
// days (so one tag's rows are spread over the whole heap, a few rows on each
// page), minute rows over 30 days, hour and day rows over a year, each bucket
// written for all tags at once. Samples are stamped a fraction of a second
// after their second; some have bad quality, some none.
namespace historian {
inline const std::string kDb = "tsdb_bench_historian";
constexpr int kTags = 420;
constexpr qint64 kRawEnd = 1765929600; // 2025-12-17 00:00:00 UTC, first second not written
constexpr qint64 kRawSeconds = 2 * 86400;
constexpr qint64 kRawStart = kRawEnd - kRawSeconds;
constexpr qint64 kMinuteDays = 30;
constexpr qint64 kHourDays = 365;

bool present();
// Creates kDb from the test template and fills it with the plain indexes
// only (the schema's); takes a few minutes.
void load();
// The covering indexes of db/covering_indexes.sql: built (when missing) or dropped.
void set_covering(bool on);
// `n` tag ids spread evenly over the kTags.
std::vector<int> tags(int n);
} // namespace historian

} // namespace benchdb
