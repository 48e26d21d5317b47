#include "seriesQuery.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <vector>

namespace {
const float N = std::numeric_limits<float>::quiet_NaN();

void set_zone(const char *tz) {
    setenv("TZ", tz, 1);
    tzset();
}

bool same(const std::vector<float> &a, const std::vector<float> &b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i]))))
            return false;
    return true;
}
} // namespace

TEST(TsToAware, UsesTheCurrentLocalOffset) {
    set_zone("Asia/Shanghai");
    const auto t = ts_to_aware(0);
    EXPECT_EQ(t.utc_offset_sec, 8 * 3600);
    EXPECT_EQ(t.epoch_us, 0);
    EXPECT_EQ(t.iso(), "1970-01-01T08:00:00.000000+08:00");
    EXPECT_EQ(ts_to_aware(1.5).epoch_us, 1500000);
    EXPECT_EQ(ts_to_aware(1.5).iso(), "1970-01-01T08:00:01.500000+08:00");
    // Ties of the microsecond round to even.
    EXPECT_EQ(ts_to_aware(0.0000005).epoch_us, 0);
    EXPECT_EQ(ts_to_aware(0.0000015).epoch_us, 2);
    // 64-bit seconds: far beyond 2038.
    EXPECT_EQ(ts_to_aware(4102444800.0).floor_seconds(), 4102444800LL);
}

TEST(TsToAware, OffsetOfNowEvenForAnInstantAcrossASummerTimeSwitch) {
    set_zone("Europe/Berlin");
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // Mid-July and mid-January instants both carry the offset in force now.
    const auto summer = ts_to_aware(1752580800.0); // 2025-07-15 12:00 UTC
    const auto winter = ts_to_aware(1736942400.0); // 2025-01-15 12:00 UTC
    EXPECT_EQ(summer.utc_offset_sec, tm.tm_gmtoff);
    EXPECT_EQ(winter.utc_offset_sec, tm.tm_gmtoff);
    EXPECT_EQ(summer.floor_seconds(), 1752580800LL); // the instant itself never moves
    unsetenv("TZ");
    tzset();
}

TEST(ForwardFill, Cases) {
    struct C {
        std::vector<float> in;
        double seed;
        std::vector<float> out;
    };
    const double dn = std::numeric_limits<double>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const C cases[] = {
        {{}, 0.0, {}},
        {{1, 2, 3}, 9.0, {1, 2, 3}},
        {{N, N, 3, N, 5, N}, dn, {N, N, 3, 3, 5, 5}},
        {{N, N, 3, N, 5, N}, 0.0, {0, 0, 3, 3, 5, 5}},
        {{N, N, N}, dn, {N, N, N}},
        {{N, N, N}, 0.0, {0, 0, 0}},
        {{7, N, N}, 1.0, {7, 7, 7}},
        {{inf, N, -inf, N}, 0.0, {inf, inf, -inf, -inf}},
        {{N, 2}, 0.1, {0.1f, 2}}, // a 64-bit seed is rounded to 32 bits
    };
    for (const auto &c : cases) {
        auto v = c.in;
        nan_forward_fill_1d_inplace(v, c.seed);
        EXPECT_TRUE(same(v, c.out));
    }
}

TEST(ForwardFill, OneColumnOfARowMajorMatrix) {
    // 3 rows x 2 columns; only column 1 is filled.
    std::vector<float> m = {N, N, 1, 5, N, N};
    nan_forward_fill_1d_inplace(m.data() + 1, 3, 2, 0.0);
    EXPECT_TRUE(same(m, {N, 0, 1, 5, N, 5}));
}
