// Time-series reads: raw per-second samples and pre-aggregated minute/hour/day
// values, aligned into a time array and a values matrix; forward filling of
// gaps; epoch seconds to local-zone date-times.
#pragma once

#include "histlink/histlink.h"
#include "sharedState.h"

#include <QtGlobal>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

// times: epoch seconds on a fixed step, both ends included; values: one row
// per time, one column per requested tag in request order, NaN = no sample.
struct AlignedSeries {
    std::vector<qint64> times;
    FloatMatrix values;
};

// The instant `ts` (epoch seconds, a fraction counts) expressed with the UTC
// offset the local zone has now; rounded to the microsecond, ties to even.
histlink::AwareTime ts_to_aware(double ts);

// Fills NaN gaps with the last valid value before them, and the leading gap
// with `first_fill_value`. `stride` walks a column of a row-major matrix.
void nan_forward_fill_1d_inplace(float *data, std::size_t n, std::ptrdiff_t stride = 1,
                                 double first_fill_value = std::numeric_limits<double>::quiet_NaN());
void nan_forward_fill_1d_inplace(double *data, std::size_t n, std::ptrdiff_t stride = 1,
                                 double first_fill_value = std::numeric_limits<double>::quiet_NaN());
inline void nan_forward_fill_1d_inplace(std::vector<float> &arr,
                                        double first_fill_value = std::numeric_limits<double>::quiet_NaN()) {
    nan_forward_fill_1d_inplace(arr.data(), arr.size(), 1, first_fill_value);
}
inline void nan_forward_fill_1d_inplace(std::vector<double> &arr,
                                        double first_fill_value = std::numeric_limits<double>::quiet_NaN()) {
    nan_forward_fill_1d_inplace(arr.data(), arr.size(), 1, first_fill_value);
}

// The rows of one raw read, column by column, ordered by tag id and then by
// time stamp, so each tag's rows are contiguous.
struct RawRows {
    std::vector<qint64> ts_sec; // epoch second the sample falls in (floored)
    std::vector<int> tag_id;
    std::vector<double> value;                     // NaN for a NULL value
    std::vector<std::optional<int>> value_quality; // nullopt for a NULL quality
    std::size_t size() const { return ts_sec.size(); }
    void resize(std::size_t n);
};

// Every raw sample of `tag_ids` with start <= time_stamp <= end, in one query.
// Ends its read transaction when autocommit is off; on failure rolls the
// connection back and rethrows. Throws histlink::Error.
RawRows fetch_tsdata_raw(const histlink::ConnPtr &conn, const std::vector<int> &tag_ids,
                         const histlink::AwareTime &start, const histlink::AwareTime &end);

// Places raw rows on the one-second grid start_ts..end_ts. Only good-quality
// rows with a value count; rows of unrequested tags or off the grid are
// skipped; of two samples in one second the later one stays. A tag listed
// twice fills the column of its last occurrence.
AlignedSeries align_raw_rows(const RawRows &rows, const std::vector<int> &tag_ids, qint64 start_ts, qint64 end_ts);

// Grid step of an aggregate table, "public." ignored; 60 for an unknown name.
int aggregate_step(const std::string &table);

// Places aggregate rows on the grid start_ts, start_ts + step, ..., <= end_ts;
// a row belongs to the grid point at or before it. A row of an unrequested
// tag on the grid throws histlink::Error; a NaN value leaves its cell alone.
AlignedSeries align_aggregated_rows(const std::vector<histlink::AggRow> &rows, const std::vector<int> &tag_ids,
                                    qint64 start_ts, qint64 end_ts, int step);

// "YYYY-MM-DD HH:MM:SS[.ffffff]+HH:MM": microseconds only when not zero.
std::string aware_text(const histlink::AwareTime &t);

// The line a read logs when it took more than a second.
std::string read_timing_line(const std::string &function, double total_ms, double sql_ms, double align_ms,
                             std::size_t n_tags, const std::string &grid_label, std::size_t n_times);

// Aligned raw samples of `tag_ids` in [start, end] on a one-second grid, good
// quality only. Throws histlink::Error; leaves no transaction open.
AlignedSeries fetch_tsdata_aligned_arrays(const histlink::ConnPtr &conn, const std::vector<int> &tag_ids,
                                          const histlink::AwareTime &start, const histlink::AwareTime &end);

// Aligned aggregates of `value_column` from `table` ("tsdata_minutely",
// "tsdata_hourly", "tsdata_daily", optionally "public."-prefixed).
AlignedSeries fetch_aggregated_tsdata_aligned_arrays(const histlink::ConnPtr &conn, const std::string &table,
                                                     const std::string &value_column, const std::vector<int> &tag_ids,
                                                     const histlink::AwareTime &start, const histlink::AwareTime &end);
