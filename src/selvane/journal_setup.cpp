#include "journal_setup.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace {

struct SharedSinks {
    std::mutex mutex;
    std::vector<spdlog::sink_ptr> sinks;
    spdlog::level::level_enum level = spdlog::level::info;
    bool initialised = false;
};

SharedSinks &shared_sinks() {
    static SharedSinks s;
    return s;
}

} // namespace

std::shared_ptr<spdlog::logger> module_logger(const std::string &name) {
    auto &s = shared_sinks();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (auto existing = spdlog::get(name))
        return existing;
    if (!s.initialised) {
        auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        err->set_pattern("%Y-%m-%d %H:%M:%S - %n - %l - %v");
        s.sinks = {err};
        s.initialised = true;
    }
    auto logger = std::make_shared<spdlog::logger>(name, s.sinks.begin(), s.sinks.end());
    logger->set_level(s.level);
    spdlog::register_logger(logger);
    return logger;
}

void set_module_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
    auto &s = shared_sinks();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sinks = std::move(sinks);
    s.level = level;
    s.initialised = true;
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger> &l) {
        l->sinks() = s.sinks;
        l->set_level(level);
    });
}
