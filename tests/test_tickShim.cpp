// The two axis layout rules: which ticks an axis draws and where an edge label goes.
#include "tickShim.h"

#include <gtest/gtest.h>

#include <optional>

TEST(TickShim, TicksWithinTheToleranceOfTheEndsAreDrawn) {
    struct Case {
        double pos;
        bool drawn;
    };
    // A tick computed a hair outside an end must keep its mark and label; one clearly outside must not.
    const Case cases[] = {{0.0, true},         {-1e-10, true},      {-1e-8, false}, {100.0, true},
                          {100 + 1e-10, true}, {100 + 1e-8, false}, {50.0, true},   {-5.0, false}};
    for (const Case &c : cases)
        EXPECT_EQ(tickShim::tick_in_range(c.pos, 0.0, 100.0), c.drawn) << c.pos;
}

TEST(TickShim, EdgeLabelsSlideInwardAndAreDroppedOnlyWhenWhollyOutside) {
    struct Case {
        double left, width;
        std::optional<double> drawn_at;
    };
    // Bounds 0..100.
    const Case cases[] = {
        {-20, 40, 0.0},       // first label centred on the left end: slid right onto the bound
        {80, 40, 60.0},       // last label centred on the right end: slid left onto the bound
        {30, 40, 30.0},       // fits: left where the toolkit put it
        {-10, 150, 0.0},      // wider than the axis, starting outside: left edge on the bound
        {10, 150, -50.0},     // wider, starting inside: right edge on the bound
        {-500, 40, 0.0},      // any label of positive width is brought onto the axis
        {0, 0, std::nullopt}, // zero width on a bound is skipped, never moved
        {50, 0, 50.0},        // zero width inside stays
        {100, 0, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tickShim::place_label(c.left, c.width, 0, 100), c.drawn_at) << c.left << " " << c.width;
    // An axis of zero width shows no label.
    EXPECT_EQ(tickShim::place_label(-5, 10, 50, 50), std::nullopt);
    EXPECT_EQ(tickShim::place_label(50, 0, 50, 50), std::nullopt);
}

TEST(TickShim, InstalledOnceWhenLoaded) {
    EXPECT_TRUE(tickShim::patched());
    tickShim::_apply(); // a second call changes nothing
    EXPECT_TRUE(tickShim::patched());
}
