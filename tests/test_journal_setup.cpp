// Set-up in this process: module loggers made before and after it, entries
// from several threads through the queued writer, the once-only rule and the
// shut-down that writes out the queue. One test: the set-up holds for the process.
#include "test_journal_support.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>

using namespace journal_test;

TEST(LoggingSetUp, ModuleLoggersOfAnyAgeWriteEveryEntryToTheConfiguredFile) {
    TempDir tmp;
    const fs::path log = tmp.path() / "log";
    auto early = module_logger("earlyModule");

    // Failed set-ups change nothing and do not count as the one set-up.
    EXPECT_THROW(setup_logging_from_ini(tmp.str("missing.ini")), ConfigFileNotFoundError);
    write_file(tmp.path() / "blocked", "a plain file where the log folder should be");
    write_file(tmp.path() / "blocked.ini", "[SelvaneLogging]\nlog_dir = " + tmp.str("blocked") + "\n");
    EXPECT_THROW(setup_logging_from_ini(tmp.str("blocked.ini")), fs::filesystem_error);

    write_file(tmp.path() / "config.ini", "[SelvaneLogging]\nlog_dir = " + log.string() + "\nconsole = off\n");
    auto logger = setup_logging_from_ini(tmp.str("config.ini"));
    ASSERT_TRUE(logger);
    // Later calls read nothing and return the same logger.
    EXPECT_EQ(setup_logging_from_ini(tmp.str("missing.ini"), "Other"), logger);

    auto late = module_logger("lateModule");
    early->info("early entry");
    late->warn("late entry");
    late->debug("held back by the level");

    constexpr int kThreads = 4;
    constexpr int kEntries = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            auto worker = module_logger("worker" + std::to_string(t));
            for (int i = 0; i < kEntries; ++i)
                worker->info("entry {}", i);
        });
    }
    for (auto &th : threads)
        th.join();

    shutdown_logging(); // writes out the queue
    early->error("after shut-down");
    EXPECT_NO_THROW(shutdown_logging());

    const auto files = names_in(log);
    ASSERT_EQ(files.size(), 1u);
    const auto lines = lines_of(read_file(log / files.front()));
    ASSERT_EQ(lines.size(), 2u + kThreads * kEntries + 1u);

    const std::regex line_re(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} - (\w+) - (INFO|WARNING|ERROR) - (.*)$)");
    std::map<std::string, int> next_of_worker;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, line_re)) << lines[i];
        const std::string name = m[1].str(), level = m[2].str(), text = m[3].str();
        if (i == 0) {
            EXPECT_EQ(name + " " + level + " " + text, "earlyModule INFO early entry");
        } else if (i == 1) {
            EXPECT_EQ(name + " " + level + " " + text, "lateModule WARNING late entry");
        } else if (i + 1 == lines.size()) {
            EXPECT_EQ(name + " " + level + " " + text, "earlyModule ERROR after shut-down");
        } else {
            // each thread's entries arrive whole and in the order it made them
            EXPECT_EQ(text, "entry " + std::to_string(next_of_worker[name]++)) << lines[i];
        }
    }
    EXPECT_EQ(next_of_worker.size(), static_cast<std::size_t>(kThreads));
}
