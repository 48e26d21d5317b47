// The summary line a benchmark ends with, one per goal, for scripts to read:
//   goal <name>: <value> <unit> (goal <op> <number>) met|missed
#pragma once

#include "sharedState.h"

#include <cmath>
#include <cstdio>
#include <string>

inline void print_goal(const std::string &name, double value, int decimals, const std::string &unit,
                       const std::string &op, double limit) {
    const bool met = op == "<"    ? value < limit
                     : op == "<=" ? value <= limit
                     : op == ">"  ? value > limit
                                  : value >= limit;
    const std::string limit_text = limit == std::trunc(limit) ? fixed_text(limit, 0) : number_text(limit);
    std::printf("goal %s: %s %s (goal %s %s) %s\n", name.c_str(), fixed_text(value, decimals).c_str(), unit.c_str(),
                op.c_str(), limit_text.c_str(), met ? "met" : "missed");
    std::fflush(stdout);
}
