// Time-series reads: raw per-second samples and pre-aggregated minute/hour/day
// values, aligned into a time array and a values matrix; forward filling of
// gaps; epoch seconds to local-zone date-times.
#pragma once

#include "histlink/histlink.h"
#include "sharedState.h"

#include <QtGlobal>

#include <cstddef>
#include <limits>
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

// Aligned raw samples of `tag_ids` in [start, end] on a one-second grid, good
// quality only. Throws histlink::Error; leaves no transaction open.
AlignedSeries fetch_tsdata_aligned_arrays(const histlink::ConnPtr &conn, const std::vector<int> &tag_ids,
                                          const histlink::AwareTime &start, const histlink::AwareTime &end);

// Aligned aggregates of `value_column` from `table` ("tsdata_minutely",
// "tsdata_hourly", "tsdata_daily", optionally "public."-prefixed).
AlignedSeries fetch_aggregated_tsdata_aligned_arrays(const histlink::ConnPtr &conn, const std::string &table,
                                                     const std::string &value_column,
                                                     const std::vector<int> &tag_ids,
                                                     const histlink::AwareTime &start,
                                                     const histlink::AwareTime &end);
