// Logging: one named spdlog logger per module, all sharing the configured sinks.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <vector>

// The logger of one module ("seriesQuery", "feedScheduler", ...). Until the
// logging is configured it writes to standard error.
std::shared_ptr<spdlog::logger> module_logger(const std::string &name);

// Replaces the sinks and level of every module logger, present and future.
void set_module_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level);
