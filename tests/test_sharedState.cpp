#include "sharedState.h"

#include <gtest/gtest.h>

TEST(SharedState, Placeholder) { EXPECT_EQ(MAXLINE, 16); }
