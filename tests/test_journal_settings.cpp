// Reading the logging section of config.ini: defaults, conversions, and the
// values that must stop the start-up.
#include "sharedState_config.h"
#include "test_journal_support.h"
#include "unanswered_fifo.h"

#include <gtest/gtest.h>

#include <functional>

using namespace journal_test;

namespace {

LoggingSettings read_ini(const TempDir &tmp, const std::string &text) {
    const fs::path ini = tmp.path() / "config.ini";
    write_file(ini, text);
    return read_logging_settings(ini.string());
}

} // namespace

TEST(LoggingSettings, MissingSectionOrKeysTakeTheDefaults) {
    TempDir tmp;
    const std::string cwd = fs::current_path().string();
    for (const char *text : {"", "[TSDBConnection]\nhost = db\n",
                             "[selvanelogging]\nprefix = other\n", // the section is chosen by its exact name
                             "[SelvaneLogging]\n"}) {
        SCOPED_TRACE(text);
        const LoggingSettings s = read_ini(tmp, text);
        EXPECT_EQ(s.log_dir, (fs::path(cwd) / "log").string());
        EXPECT_EQ(s.prefix, "default");
        EXPECT_EQ(s.level, "INFO");
        EXPECT_EQ(s.spdlog_level, spdlog::level::info);
        EXPECT_EQ(s.max_bytes, 2097152);
        EXPECT_EQ(s.retention_days, 7);
        EXPECT_TRUE(s.console);
    }
}

TEST(LoggingSettings, ConvertsEachKey) {
    struct Case {
        const char *line;
        std::function<void(const LoggingSettings &)> check;
    };
    const Case cases[] = {
        {"level = warning",
         [](const LoggingSettings &s) {
             EXPECT_EQ(s.level, "WARNING");
             EXPECT_EQ(s.spdlog_level, spdlog::level::warn);
         }},
        {"level = Error", [](const LoggingSettings &s) { EXPECT_EQ(s.spdlog_level, spdlog::level::err); }},
        {"level = critical", [](const LoggingSettings &s) { EXPECT_EQ(s.spdlog_level, spdlog::level::critical); }},
        {"level = DEBUG", [](const LoggingSettings &s) { EXPECT_EQ(s.spdlog_level, spdlog::level::debug); }},
        {"max_bytes_mb = 0.5", [](const LoggingSettings &s) { EXPECT_EQ(s.max_bytes, 524288); }},
        // truncated toward zero, not rounded: 1363148.8 bytes
        {"max_bytes_mb = 1.3", [](const LoggingSettings &s) { EXPECT_EQ(s.max_bytes, 1363148); }},
        {"max_bytes_mb = 0", [](const LoggingSettings &s) { EXPECT_EQ(s.max_bytes, 0); }},
        {"max_bytes_mb = -1", [](const LoggingSettings &s) { EXPECT_EQ(s.max_bytes, -1048576); }},
        {"max_bytes_mb = 3", [](const LoggingSettings &s) { EXPECT_EQ(s.max_bytes, 3145728); }},
        {"retention_days = -3", [](const LoggingSettings &s) { EXPECT_EQ(s.retention_days, -3); }},
        {"retention_days = +14", [](const LoggingSettings &s) { EXPECT_EQ(s.retention_days, 14); }},
        {"retention_days = 0", [](const LoggingSettings &s) { EXPECT_EQ(s.retention_days, 0); }},
        {"console = false", [](const LoggingSettings &s) { EXPECT_FALSE(s.console); }},
        {"console = OFF", [](const LoggingSettings &s) { EXPECT_FALSE(s.console); }},
        {"console = no", [](const LoggingSettings &s) { EXPECT_FALSE(s.console); }},
        {"console = 0", [](const LoggingSettings &s) { EXPECT_FALSE(s.console); }},
        {"console = Yes", [](const LoggingSettings &s) { EXPECT_TRUE(s.console); }},
        {"console = on", [](const LoggingSettings &s) { EXPECT_TRUE(s.console); }},
        {"console = 1", [](const LoggingSettings &s) { EXPECT_TRUE(s.console); }},
        {"prefix = app-12-31", [](const LoggingSettings &s) { EXPECT_EQ(s.prefix, "app-12-31"); }},
        {"prefix = 日志", [](const LoggingSettings &s) { EXPECT_EQ(s.prefix, "日志"); }},
        {"log_dir = /srv/logs", [](const LoggingSettings &s) { EXPECT_EQ(s.log_dir, "/srv/logs"); }},
    };
    TempDir tmp;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        c.check(read_ini(tmp, std::string("[SelvaneLogging]\n") + c.line + "\n"));
    }
}

TEST(LoggingSettings, ValuesThatCannotBeUsedStopTheSetUp) {
    struct Case {
        const char *line;
        const char *key; // named in the message
    };
    const Case cases[] = {
        {"retention_days = 7.5", "retention_days"},
        {"retention_days = seven", "retention_days"},
        {"retention_days = 99999999999999999999", "retention_days"},
        {"retention_days =", "retention_days"},
        {"max_bytes_mb = two", "max_bytes_mb"},
        {"max_bytes_mb = 2 MB", "max_bytes_mb"},
        {"max_bytes_mb = inf", "max_bytes_mb"},
        {"max_bytes_mb = nan", "max_bytes_mb"},
        {"max_bytes_mb = 1e300", "max_bytes_mb"}, // no 64-bit byte count
        {"console = maybe", "console"},
        {"console =", "console"},
        // unknown names would switch logging off
        {"level = verbose", "level"},
        {"level = off", "level"},
        {"level =", "level"},
        // a separator would write outside the log folder; an empty prefix makes
        // names that are never recognised, so never removed
        {"prefix = ../elsewhere", "prefix"},
        {"prefix = logs/default", "prefix"},
        {"prefix =", "prefix"},
    };
    TempDir tmp;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        try {
            read_ini(tmp, std::string("[SelvaneLogging]\n") + c.line + "\n");
            ADD_FAILURE() << "accepted";
        } catch (const ConfigFileNotFoundError &e) {
            ADD_FAILURE() << "reported as a missing file: " << e.what();
        } catch (const LoggingConfigError &e) {
            EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
        }
    }
}

TEST(LoggingSettings, AFileThatCannotBeReadIsReportedWithItsPath) {
    TempDir tmp;
    // A named pipe would hold the start-up for ever, a huge file cost its size in memory.
    UnansweredFifo fifo(tmp.str("pipe.ini"));
    write_file(tmp.path() / "huge.ini", "[SelvaneLogging]\n" + std::string(CONFIG_MAX_BYTES, ';'));
    for (const std::string &path : {tmp.str("missing.ini"), tmp.str(), fifo.path(), tmp.str("huge.ini")}) {
        SCOPED_TRACE(path);
        try {
            read_logging_settings(path);
            ADD_FAILURE() << "accepted";
        } catch (const ConfigFileNotFoundError &e) {
            EXPECT_EQ(std::string(e.what()), "无法读取配置文件：" + path);
            EXPECT_NE(e.reason.find(path), std::string::npos) << e.reason;
        }
    }
    EXPECT_FALSE(fifo.released()) << "the set-up waited on the pipe";
    write_file(tmp.path() / "latin1.ini", "[SelvaneLogging]\nprefix = caf\xe9\n");
    try {
        read_logging_settings(tmp.str("latin1.ini"));
        ADD_FAILURE() << "accepted";
    } catch (const ConfigFileNotFoundError &e) {
        ADD_FAILURE() << "reported as a missing file: " << e.what();
    } catch (const LoggingConfigError &) {
    }
}

TEST(LoggingSettings, LogFolderIsResolvedAgainstTheWorkingDirectoryOnly) {
    const fs::path cwd = fs::current_path();
    struct Case {
        const char *raw;
        std::string expected;
    };
    const Case cases[] = {
        {"/srv/logs", "/srv/logs"},
        {"logs", (cwd / "logs").string()},
        {"a/b", (cwd / "a/b").string()},
        {"~/logs", (cwd / "~/logs").string()}, // no home expansion
        {"a/../b", (cwd / "a/../b").string()}, // no folding
        {"", (cwd / "").string()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(journal::_resolve_log_dir(c.raw), c.expected);
    }
}
