/*
 * Checks how epoch seconds become local date-times with an offset, and how NaN gaps in a sample
 * array are filled from the value before them. The time tests steer the conversion through the TZ
 * variable of the process, so each sets its zone before the first call. The fill tests change
 * arrays in place and compare them with a helper that takes two NaNs as equal.
 */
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
    // Changing the environment is not enough: tzset makes the C library read TZ again, which
    // localtime_r is not required to do.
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
    EXPECT_EQ(aware_text(t), "1970-01-01 08:00:00+08:00");
    EXPECT_EQ(aware_text(ts_to_aware(1.5)), "1970-01-01 08:00:01.500000+08:00");
    EXPECT_EQ(ts_to_aware(1.5).epoch_us, 1500000);
    EXPECT_EQ(ts_to_aware(1.5).iso(), "1970-01-01T08:00:01.500000+08:00");
    // Ties of the microsecond round to even.
    EXPECT_EQ(ts_to_aware(0.0000005).epoch_us, 0);
    // 1.5 microseconds lies between 1 and 2 and goes to the even 2, while 0.5 above goes to 0.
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
    // The expected offset is read at run time, 3600 or 7200 in Berlin, so the test holds in either
    // half of the year.
    EXPECT_EQ(summer.utc_offset_sec, tm.tm_gmtoff);
    EXPECT_EQ(winter.utc_offset_sec, tm.tm_gmtoff);
    EXPECT_EQ(summer.floor_seconds(), 1752580800LL); // the instant itself never moves
    unsetenv("TZ");
    tzset();
}

TEST(ForwardFill, Cases) {
    struct C {
        std::vector<double> in;
        double seed;
        std::vector<double> out;
    };
    const double dn = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The seed reaches only the NaNs before the first number; a NaN seed leaves them as they are.
    // Infinities count as numbers and are carried forward.
    const C cases[] = {
        {{}, 0.0, {}},
        {{1, 2, 3}, 9.0, {1, 2, 3}},
        {{dn, dn, 3, dn, 5, dn}, dn, {dn, dn, 3, 3, 5, 5}},
        {{dn, dn, 3, dn, 5, dn}, 0.0, {0, 0, 3, 3, 5, 5}},
        {{dn, dn, dn}, dn, {dn, dn, dn}},
        {{dn, dn, dn}, 0.0, {0, 0, 0}},
        {{7, dn, dn}, 1.0, {7, 7, 7}},
        {{inf, dn, -inf, dn}, 0.0, {inf, inf, -inf, -inf}},
    };
    // The same rule for 64-bit and 32-bit arrays.
    for (const auto &c : cases) {
        auto d = c.in;
        nan_forward_fill_1d_inplace(d, c.seed);
        EXPECT_TRUE(same(std::vector<float>(d.begin(), d.end()), std::vector<float>(c.out.begin(), c.out.end())));
        std::vector<float> f(c.in.begin(), c.in.end());
        nan_forward_fill_1d_inplace(f, c.seed);
        EXPECT_TRUE(same(f, std::vector<float>(c.out.begin(), c.out.end())));
    }
    // A 64-bit seed in a 32-bit array is rounded to 32 bits.
    std::vector<float> f{N, 2};
    nan_forward_fill_1d_inplace(f, 0.1);
    EXPECT_EQ(f[0], 0.1f);
}

TEST(ForwardFill, OneColumnOfARowMajorMatrix) {
    // 3 rows x 2 columns; only column 1 is filled.
    std::vector<float> m = {N, N, 1, 5, N, N};
    // Start, count 3 and stride 2 visit indices 1, 3 and 5: the seed 0 fills index 1, and the 5 at
    // index 3 fills index 5.
    nan_forward_fill_1d_inplace(m.data() + 1, 3, 2, 0.0);
    EXPECT_TRUE(same(m, {N, 0, 1, 5, N, 5}));
}
