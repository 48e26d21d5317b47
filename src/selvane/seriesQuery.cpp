#include "seriesQuery.h"

#include <cmath>
#include <ctime>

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
