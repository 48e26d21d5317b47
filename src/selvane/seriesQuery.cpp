#include "seriesQuery.h"

#include "journal_setup.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <endian.h>
#include <random>
#include <utility>

histlink::AwareTime ts_to_aware(double ts) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    histlink::AwareTime t;
    t.utc_offset_sec = static_cast<int>(tm.tm_gmtoff);
    // nearbyint rounds half to even in the default rounding mode.
    t.epoch_us = static_cast<std::int64_t>(std::nearbyint(ts * 1e6));
    return t;
}

namespace {
template <typename T> void forward_fill(T *data, std::size_t n, std::ptrdiff_t stride, double seed) {
    if (n == 0)
        return;
    // One pass: carry the last valid value; the leading gap takes the seed.
    bool seen_valid = false;
    T last = T();
    const T fill = static_cast<T>(seed);
    T *p = data;
    for (std::size_t i = 0; i < n; ++i, p += stride) {
        if (std::isnan(*p)) {
            *p = seen_valid ? last : fill;
        } else {
            last = *p;
            seen_valid = true;
        }
    }
}
} // namespace

void nan_forward_fill_1d_inplace(float *data, std::size_t n, std::ptrdiff_t stride, double first_fill_value) {
    forward_fill(data, n, stride, first_fill_value);
}

void nan_forward_fill_1d_inplace(double *data, std::size_t n, std::ptrdiff_t stride, double first_fill_value) {
    forward_fill(data, n, stride, first_fill_value);
}

// ------------------------------------------------------------------ alignment

namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

qint64 floor_div(qint64 a, qint64 b) {
    qint64 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

std::vector<qint64> step_grid(qint64 first, qint64 last, qint64 step) {
    std::vector<qint64> times;
    if (last < first)
        return times;
    times.resize(static_cast<std::size_t>((last - first) / step + 1));
    qint64 t = first;
    for (auto &v : times) {
        v = t;
        t += step;
    }
    return times;
}

AlignedSeries empty_series() {
    AlignedSeries s;
    s.values = FloatMatrix::filled(0, 0, kNaNf);
    return s;
}

AlignedSeries nan_series(std::vector<qint64> times, std::size_t n_tags) {
    AlignedSeries s;
    s.values = FloatMatrix::filled(times.size(), n_tags, kNaNf);
    s.times = std::move(times);
    return s;
}

// Tag id -> column, the last occurrence of a repeated id winning. Rows come
// grouped by tag, so callers look up only when the tag changes.
class ColumnMap {
public:
    explicit ColumnMap(const std::vector<int> &tag_ids) {
        cols_.reserve(tag_ids.size());
        for (std::size_t i = 0; i < tag_ids.size(); ++i)
            cols_.emplace_back(tag_ids[i], i);
        // Stable sort keeps list order among equal ids; the last one is kept.
        std::stable_sort(cols_.begin(), cols_.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        std::vector<std::pair<int, std::size_t>> unique;
        unique.reserve(cols_.size());
        for (const auto &c : cols_) {
            if (!unique.empty() && unique.back().first == c.first)
                unique.back().second = c.second;
            else
                unique.push_back(c);
        }
        cols_ = std::move(unique);
    }
    std::optional<std::size_t> find(int tag_id) const {
        auto it =
            std::lower_bound(cols_.begin(), cols_.end(), tag_id, [](const auto &c, int id) { return c.first < id; });
        if (it == cols_.end() || it->first != tag_id)
            return std::nullopt;
        return it->second;
    }

private:
    std::vector<std::pair<int, std::size_t>> cols_;
};

} // namespace

void RawRows::resize(std::size_t n) {
    ts_sec.resize(n);
    tag_id.resize(n);
    value.resize(n);
    value_quality.resize(n);
}

namespace {
// Places raw rows, one at a time as they arrive, on the one-second grid.
class RawAligner {
public:
    RawAligner(const std::vector<int> &tag_ids, qint64 start_ts, qint64 end_ts)
        : columns_(tag_ids), out_(nan_series(step_grid(start_ts, end_ts, 1), tag_ids.size())), start_ts_(start_ts),
          n_times_(static_cast<qint64>(out_.times.size())), n_tags_(tag_ids.size()), values_(out_.values.data.data()) {}

    void add(qint64 ts_sec, int tag, double value, std::optional<int> quality) {
        const int q = quality.value_or(histlink::Quality::HIGH_GOOD);
        if ((q & histlink::Quality::HIGH_MASK) != histlink::Quality::HIGH_GOOD)
            return;
        any_good_ = true;
        // Rows come grouped by tag: look the column up only when the tag changes.
        if (tag_ != tag) {
            tag_ = tag;
            col_ = columns_.find(tag);
        }
        if (!col_)
            return;
        // A NULL value is a missing sample: it must not blank a good one.
        if (std::isnan(value))
            return;
        const qint64 r = ts_sec - start_ts_;
        if (r < 0 || r >= n_times_)
            return;
        values_[static_cast<std::size_t>(r) * n_tags_ + *col_] = static_cast<float>(value);
    }
    bool any_good() const { return any_good_; }
    AlignedSeries take() { return std::move(out_); }

private:
    ColumnMap columns_;
    AlignedSeries out_;
    qint64 start_ts_;
    qint64 n_times_;
    std::size_t n_tags_;
    // out_'s values, written in place: the block is this aligner's alone, so
    // no row needs the copy-on-write check.
    float *values_;
    bool any_good_ = false;
    std::optional<int> tag_; // the tag `col_` belongs to
    std::optional<std::size_t> col_;
};
} // namespace

AlignedSeries align_raw_rows(const RawRows &rows, const std::vector<int> &tag_ids, qint64 start_ts, qint64 end_ts) {
    RawAligner aligner(tag_ids, start_ts, end_ts);
    for (std::size_t i = 0; i < rows.size(); ++i)
        aligner.add(rows.ts_sec[i], rows.tag_id[i], rows.value[i], rows.value_quality[i]);
    return aligner.take();
}

int aggregate_step(const std::string &table) {
    return histlink::aggregate_step_seconds(table);
}

namespace {
// Places aggregate rows, one at a time as they arrive, on the step grid.
class AggAligner {
public:
    AggAligner(const std::vector<int> &tag_ids, qint64 start_ts, qint64 end_ts, int step)
        : columns_(tag_ids), out_(nan_series(step_grid(start_ts, end_ts, step), tag_ids.size())), start_ts_(start_ts),
          step_(step), n_times_(static_cast<qint64>(out_.times.size())), n_tags_(tag_ids.size()),
          values_(out_.values.data.data()) {}

    void add(qint64 ts, int tag, double value) {
        const qint64 t = floor_div(ts - start_ts_, step_);
        if (t < 0 || t >= n_times_)
            return;
        // Rows come grouped by tag: look the column up only when the tag changes.
        if (tag_ != tag) {
            tag_ = tag;
            col_ = columns_.find(tag);
        }
        if (!col_)
            throw histlink::Error("aggregate row of unrequested tag id " + std::to_string(tag));
        if (std::isnan(value))
            return;
        values_[static_cast<std::size_t>(t) * n_tags_ + *col_] = static_cast<float>(value);
    }
    AlignedSeries take() { return std::move(out_); }

private:
    ColumnMap columns_;
    AlignedSeries out_;
    qint64 start_ts_;
    qint64 step_;
    qint64 n_times_;
    std::size_t n_tags_;
    // out_'s values, written in place: the block is this aligner's alone.
    float *values_;
    std::optional<int> tag_; // the tag `col_` belongs to
    std::optional<std::size_t> col_;
};
} // namespace

AlignedSeries align_aggregated_rows(const std::vector<histlink::AggRow> &rows, const std::vector<int> &tag_ids,
                                    qint64 start_ts, qint64 end_ts, int step) {
    AggAligner aligner(tag_ids, start_ts, end_ts, step);
    for (const auto &row : rows)
        aligner.add(row.ts, row.tag_id, row.value);
    return aligner.take();
}

std::string aware_text(const histlink::AwareTime &t) {
    // iso() gives "YYYY-MM-DDTHH:MM:SS.ffffff+HH:MM".
    std::string s = t.iso();
    const auto tpos = s.find('T');
    if (tpos != std::string::npos)
        s[tpos] = ' ';
    const auto dot = s.find('.');
    if (dot != std::string::npos && s.compare(dot, 7, ".000000") == 0)
        s.erase(dot, 7);
    return s;
}

std::string read_timing_line(const std::string &function, double total_ms, double sql_ms, double align_ms,
                             std::size_t n_tags, const std::string &grid_label, std::size_t n_times) {
    return "[" + function + "] | total: " + fixed_text(total_ms, 1) + " ms | SQL: " + fixed_text(sql_ms, 1) +
           " ms | align: " + fixed_text(align_ms, 1) + " ms | tags: " + std::to_string(n_tags) + " | " + grid_label +
           ": " + std::to_string(n_times) + " | points: " + std::to_string(n_tags * n_times);
}

// ------------------------------------------------------------------ database reads

namespace {

// Rows in a 1 Hz table: one per tag and second. Reserving that many up front
// spares the regrowth in the common case; the cap bounds an absurd range.
std::size_t expected_rows(std::size_t n_tags, const histlink::AwareTime &start, const histlink::AwareTime &end) {
    constexpr std::size_t kMaxReserve = std::size_t{1} << 23;
    const qint64 seconds = end.floor_seconds() - start.floor_seconds() + 1;
    if (seconds <= 0 || n_tags == 0)
        return 0;
    const auto s = static_cast<std::size_t>(std::min<qint64>(seconds, static_cast<qint64>(kMaxReserve)));
    return std::min(kMaxReserve, s * n_tags);
}

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

constexpr double kSlowReadMs = 1000.0;

} // namespace

namespace {

// Streams the raw rows of `tag_ids` in [start, end] to
// on_row(ts_sec, tag_id, value, quality), ordered by tag id and then time.
// Ends the read transaction when autocommit is off; on failure rolls back and
// rethrows.
template <typename OnRow>
void read_raw(const histlink::ConnPtr &conn, const std::vector<int> &tag_ids, const histlink::AwareTime &start,
              const histlink::AwareTime &end, OnRow &&on_row) {
    // Binary COPY: the client then does next to nothing per row, where a
    // stored result costs it more than the server's whole query. time_stamp
    // comes as it is and is floored here, exact and much cheaper for the
    // server than EXTRACT (numeric). The ids go as int4[], the column's own
    // type: another array type changes the planner's costs and so its plan.
    // COPY takes no parameters: every literal below is formatted from integers.
    const std::string sql = "COPY (\n"
                            "        SELECT time_stamp, tag_id, value::float8, value_quality\n"
                            "        FROM public.tsdata\n"
                            "        WHERE tag_id = ANY('" +
                            histlink::int_array_literal(tag_ids) + "'::int4[]) AND time_stamp BETWEEN '" + start.iso() +
                            "'::timestamptz AND '" + end.iso() +
                            "'::timestamptz\n"
                            "        ORDER BY tag_id, time_stamp ASC\n"
                            "    ) TO STDOUT (FORMAT binary)";
    if (!conn)
        throw histlink::Error("connection already closed");
    try {
        histlink::BinaryCopyReader reader([&](const histlink::BinaryCopyReader::Field *f, int count) {
            if (count != 4 || f[0].size != 8 || (f[2].size != 8 && f[2].size != -1))
                throw histlink::Error("raw read: unexpected row layout");
            // Microseconds since 2000-01-01 UTC, floored to the whole second.
            const qint64 ts_sec = floor_div(histlink::read_be_int64(f[0].data), 1000000) + histlink::kPgEpochOffsetSec;
            const double value =
                f[2].size == 8 ? histlink::read_be_float8(f[2].data) : std::numeric_limits<double>::quiet_NaN();
            on_row(ts_sec, histlink::copy_field_int32(f[1], "tag_id"), value,
                   f[3].size == -1 ? std::optional<int>()
                                   : std::optional<int>(histlink::copy_field_int32(f[3], "value_quality")));
        });
        conn->copy_out(sql, [&](const char *data, std::size_t size) { reader.feed(data, size); });
    } catch (...) {
        try {
            conn->rollback();
        } catch (...) {
            // The first error is the one worth reporting.
        }
        throw;
    }
    // Without autocommit the read opened a transaction: end it, so the
    // connection is never left idle in transaction.
    if (!conn->autocommit())
        conn->rollback();
}

} // namespace

RawRows fetch_tsdata_raw(const histlink::ConnPtr &conn, const std::vector<int> &tag_ids,
                         const histlink::AwareTime &start, const histlink::AwareTime &end) {
    RawRows rows;
    const std::size_t expected = expected_rows(tag_ids.size(), start, end);
    rows.ts_sec.reserve(expected);
    rows.tag_id.reserve(expected);
    rows.value.reserve(expected);
    rows.value_quality.reserve(expected);
    read_raw(conn, tag_ids, start, end, [&](qint64 ts_sec, int tag, double value, std::optional<int> quality) {
        rows.ts_sec.push_back(ts_sec);
        rows.tag_id.push_back(tag);
        rows.value.push_back(value);
        rows.value_quality.push_back(quality);
    });
    return rows;
}

AlignedSeries fetch_tsdata_aligned_arrays(const histlink::ConnPtr &conn, const std::vector<int> &tag_ids,
                                          const histlink::AwareTime &start, const histlink::AwareTime &end) {
    if (tag_ids.empty())
        return empty_series();
    const auto t0_total = std::chrono::steady_clock::now();
    // The matrix is filled while the rows stream in, so the SQL time of the
    // timing line includes placing them; no row is stored on the way.
    RawAligner aligner(tag_ids, start.floor_seconds(), end.floor_seconds());
    const auto t0_sql = std::chrono::steady_clock::now();
    read_raw(conn, tag_ids, start, end, [&](qint64 ts_sec, int tag, double value, std::optional<int> quality) {
        aligner.add(ts_sec, tag, value, quality);
    });
    const auto t1_sql = std::chrono::steady_clock::now();
    const bool any_good = aligner.any_good();
    AlignedSeries out = aligner.take();
    if (!any_good)
        return out;
    const auto t1_total = std::chrono::steady_clock::now();
    const double total_ms = ms_between(t0_total, t1_total);
    if (total_ms > kSlowReadMs)
        module_logger("seriesQuery")
            ->info(read_timing_line("fetch_tsdata_aligned_arrays", total_ms, ms_between(t0_sql, t1_sql),
                                    ms_between(t1_sql, t1_total), tag_ids.size(), "seconds", out.times.size()));
    return out;
}

AlignedSeries fetch_aggregated_tsdata_aligned_arrays(const histlink::ConnPtr &conn, const std::string &table,
                                                     const std::string &value_column, const std::vector<int> &tag_ids,
                                                     const histlink::AwareTime &start, const histlink::AwareTime &end) {
    if (tag_ids.empty()) {
        module_logger("seriesQuery")->warn("tag_ids 为空");
        return empty_series();
    }
    if (start > end) {
        module_logger("seriesQuery")->error("start(" + aware_text(start) + ") > end(" + aware_text(end) + ")");
        return empty_series();
    }
    const auto t0_total = std::chrono::steady_clock::now();
    const int step = aggregate_step(table);
    const auto [start_ts, end_ts] = histlink::align_time_range(start, end, step, 0);
    // As for raw rows: each row goes into the matrix as it arrives, none is
    // stored, so the read holds little more than the arrays it returns. The
    // SQL time of the timing line includes placing them.
    AggAligner aligner(tag_ids, start_ts, end_ts, step);
    const auto t0_sql = std::chrono::steady_clock::now();
    histlink::read_aggregated_tsdata(conn, table, value_column, tag_ids, start, end,
                                     [&](const histlink::AggRow &row) { aligner.add(row.ts, row.tag_id, row.value); });
    const auto t1_sql = std::chrono::steady_clock::now();
    AlignedSeries out = aligner.take();
    const auto t1_total = std::chrono::steady_clock::now();
    const double total_ms = ms_between(t0_total, t1_total);
    if (total_ms > kSlowReadMs)
        module_logger("seriesQuery")
            ->info(read_timing_line("fetch_aggregated_tsdata_aligned_arrays", total_ms, ms_between(t0_sql, t1_sql),
                                    ms_between(t1_sql, t1_total), tag_ids.size(), "steps", out.times.size()));
    return out;
}

// ------------------------------------------------------------------ stand-alone run

namespace {

std::string int_list_text(const std::vector<int> &ids) {
    std::string s = "[";
    for (std::size_t i = 0; i < ids.size(); ++i)
        s += (i ? ", " : "") + std::to_string(ids[i]);
    return s + "]";
}

std::string times_text(const std::vector<qint64> &t, std::size_t from, std::size_t to) {
    std::string s = "[";
    for (std::size_t i = from; i < to; ++i)
        s += (i > from ? " " : "") + std::to_string(t[i]);
    return s + "]";
}

std::string rows_text(const FloatMatrix &m, std::size_t from, std::size_t to) {
    std::string s = "[";
    for (std::size_t r = from; r < to; ++r) {
        s += r > from ? "\n [" : "[";
        for (std::size_t c = 0; c < m.cols; ++c)
            s += (c ? " " : "") + number_text(m.at(r, c));
        s += "]";
    }
    return s + "]";
}

// A zone-less "YYYY-MM-DDTHH:MM:SS" read as local time.
histlink::AwareTime local_aware(int y, int mon, int d, int h, int min, int sec) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = min;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    return ts_to_aware(static_cast<double>(std::mktime(&tm)));
}

const char *env_or_null(const char *name) {
    const char *v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

int usage(const char *argv0) {
    std::fprintf(stderr,
                 "usage: %s [--host HOST] [--password PASSWORD] [--port PORT] [--dbname NAME]\n"
                 "HOST, PORT and PASSWORD default to the environment variables PGHOST, PGPORT and\n"
                 "PGPASSWORD; PORT otherwise to 37201.\n",
                 argv0);
    return 2;
}

} // namespace

int seriesQuery_main(int argc, char **argv) {
    histlink::ConnSettings cfg;
    cfg.port = 37201;
    cfg.user = "postgres";
    cfg.dbname = "tsdb_default";
    cfg.autocommit = true;
    std::optional<std::string> host;
    if (const char *h = env_or_null("PGHOST"))
        host = h;
    if (const char *p = env_or_null("PGPASSWORD"))
        cfg.password = p;
    if (const char *p = env_or_null("PGPORT")) {
        const auto port = parse_int(p);
        if (!port || *port <= 0 || *port > 65535) {
            std::fprintf(stderr, "PGPORT is no port number: %s\n", p);
            return usage(argv[0]);
        }
        cfg.port = static_cast<int>(*port);
    }

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage(argv[0]);
        const std::string val = argv[++i];
        if (arg == "--host") {
            host = val;
        } else if (arg == "--password") {
            cfg.password = val;
        } else if (arg == "--dbname") {
            cfg.dbname = val;
        } else if (arg == "--port") {
            const auto port = parse_int(val);
            if (!port || *port <= 0 || *port > 65535)
                return usage(argv[0]);
            cfg.port = static_cast<int>(*port);
        } else {
            return usage(argv[0]);
        }
    }
    if (!host) {
        std::fprintf(stderr, "no database host: pass --host or set PGHOST\n");
        return usage(argv[0]);
    }
    cfg.host = *host;

    std::string why;
    histlink::ConnPtr conn = histlink::get_conn(cfg, &why);
    if (!conn) {
        std::fprintf(stderr, "cannot connect: %s\n", why.c_str());
        return 1;
    }

    std::vector<int> pool(599 - 184 + 1);
    for (std::size_t i = 0; i < pool.size(); ++i)
        pool[i] = 184 + static_cast<int>(i);
    std::mt19937 gen{std::random_device{}()};
    std::shuffle(pool.begin(), pool.end(), gen);
    const std::vector<int> tags(pool.begin(), pool.begin() + 5);
    std::printf("Times = 0, RandomTags: %s\n", int_list_text(tags).c_str());

    int status = 0;
    try {
        const AlignedSeries s = fetch_tsdata_aligned_arrays(conn, tags, local_aware(2025, 12, 18, 8, 0, 0),
                                                            local_aware(2025, 12, 18, 8, 0, 25));
        const std::size_t n = s.times.size();
        const std::size_t head = std::min<std::size_t>(5, n);
        const std::size_t tail = n - std::min<std::size_t>(5, n);
        std::printf("times: %s ... %s\n", times_text(s.times, 0, head).c_str(), times_text(s.times, tail, n).c_str());
        std::printf("values: %s ... %s\n", rows_text(s.values, 0, head).c_str(), rows_text(s.values, tail, n).c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "read failed: %s\n", e.what());
        status = 1;
    }
    conn->close();
    return status;
}
