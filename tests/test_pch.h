// Headers nearly every test translation unit parses; compiled once and reused
// by every test executable to keep the build short on small machines.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tickShim.h" // QCustomPlot, with the keyword names it needs
#include <QtTest>
#include <QtWidgets>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
