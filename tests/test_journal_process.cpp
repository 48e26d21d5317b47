// The logging module's stand-alone run as a separate process in a temporary
// working directory: the files it leaves, standard error and its exit status.
// The process must not start threads before these forks.
#include "file_limit.h"
#include "sharedState_config.h"
#include "test_journal_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

using namespace journal_test;

int journal_setup_main(int argc, char **argv);

namespace {

struct RunResult {
    int status = -1;
    std::string err;
};

int standalone_run() {
    char name[] = "journal_setup_run";
    char *argv[] = {name, nullptr};
    return journal_setup_main(1, argv);
}

// Runs `body` (the module's stand-alone run unless told) in a child process
// with `dir` as working directory; the child ends through exit() like the
// program does.
RunResult run_in(const fs::path &dir, int (*body)() = standalone_run) {
    const std::string err_path = (dir / "stderr.txt").string();
    const std::string dir_s = dir.string();
    std::fflush(nullptr); // the child must not repeat the parent's buffered output
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int out = ::open("/dev/null", O_WRONLY);
        if (err < 0 || out < 0 || ::dup2(err, STDERR_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
            ::chdir(dir_s.c_str()) != 0)
            ::_exit(127);
        std::exit(body());
    }
    RunResult r;
    int wstatus = 0;
    if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    r.err = read_file(err_path);
    fs::remove(err_path);
    return r;
}

const std::regex kLine(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} - journal_setup - INFO - 测试日志 (\d+)$)");

// The numbers of the entries in the lines of the given files, in order; every
// line must match the line format.
std::vector<int> entries_of(const fs::path &dir, const std::vector<std::string> &files) {
    std::vector<int> numbers;
    for (const auto &f : files) {
        for (const auto &line : lines_of(read_file(dir / f))) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(line, m, kLine)) << f << ": " << line;
            if (!m.empty())
                numbers.push_back(std::stoi(m[1].str()));
        }
    }
    return numbers;
}

// Log files of one run, in the order of their numbers.
std::vector<std::string> log_files(const fs::path &dir) {
    std::vector<std::string> names = names_in(dir);
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        return std::stoll(split_log_file_name(a)->seq) < std::stoll(split_log_file_name(b)->seq);
    });
    return names;
}

std::vector<int> zero_to_49() {
    std::vector<int> v(50);
    for (int i = 0; i < 50; ++i)
        v[i] = i;
    return v;
}

class StandaloneRun : public ::testing::Test {
protected:
    TempDir tmp;
};

} // namespace

TEST_F(StandaloneRun, SmallFilesHoldEveryEntryInOrderAndASecondRunStartsANewNumber) {
    write_file(tmp.path() / "config.ini", "[SelvaneLogging]\nmax_bytes_mb = 0.0005\nconsole = false\n");
    const fs::path log = tmp.path() / "log";

    RunResult first = run_in(tmp.path());
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, ""); // console off: nothing on standard error
    const std::vector<std::string> run1 = log_files(log);
    ASSERT_GE(run1.size(), 3u);
    EXPECT_EQ(entries_of(log, run1), zero_to_49());
    for (std::size_t i = 0; i + 1 < run1.size(); ++i)
        EXPECT_GE(fs::file_size(log / run1[i]), 524u) << run1[i]; // 0.0005 MiB, truncated

    RunResult second = run_in(tmp.path());
    ASSERT_EQ(second.status, 0) << second.err;
    std::vector<std::string> all = log_files(log);
    const std::vector<std::string> run2(all.begin() + static_cast<long>(run1.size()), all.end());
    ASSERT_FALSE(run2.empty());
    EXPECT_EQ(std::stoll(split_log_file_name(run2.front())->seq),
              std::stoll(split_log_file_name(run1.back())->seq) + 1);
    EXPECT_EQ(entries_of(log, run2), zero_to_49());
}

TEST_F(StandaloneRun, ConsoleCopyGoesToStandardErrorWithoutColourOffATerminal) {
    write_file(tmp.path() / "config.ini", "[SelvaneLogging]\nprefix = app\n");
    RunResult r = run_in(tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 50u) << r.err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
        EXPECT_EQ(m[1].str(), std::to_string(i));
    }
    EXPECT_EQ(entries_of(tmp.path() / "log", log_files(tmp.path() / "log")), zero_to_49());
}

TEST_F(StandaloneRun, TheLevelHoldsBackLowerEntriesInBothSinks) {
    write_file(tmp.path() / "config.ini", "[SelvaneLogging]\nlevel = warning\nconsole = true\n");
    RunResult r = run_in(tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto files = log_files(tmp.path() / "log");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::file_size(tmp.path() / "log" / files.front()), 0u);
}

TEST_F(StandaloneRun, AConfigurationThatCannotBeUsedStopsBeforeAnyLogFolderExists) {
    struct Case {
        const char *ini; // nullptr: no config.ini at all
        const char *message;
    };
    const Case cases[] = {
        {nullptr, "无法读取配置文件：config.ini\nConfiguration file not found: config.ini\n"},
        {"[SelvaneLogging]\nretention_days = 7.5\n", "retention_days"},
        {"[SelvaneLogging]\nprefix = ../outside\n", "prefix"},
        {"[SelvaneLogging]\nlevel = loud\n", "level"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        TempDir dir;
        if (c.ini)
            write_file(dir.path() / "config.ini", c.ini);
        RunResult r = run_in(dir.path());
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir.path() / "log"));
    }
}

// A config.ini that is there but cannot be read: the start-up message, and
// why on the next line.
TEST_F(StandaloneRun, AConfigIniThatCannotBeReadIsReportedWithTheReason) {
    struct Case {
        const char *kind;
        const char *reason;
    };
    const Case cases[] = {
        {"folder", "Configuration file is not a regular file: config.ini"},
        {"larger than 1 MiB", "Cannot read configuration file config.ini: larger than 1 MiB"},
        {"no read permission", "Cannot read configuration file config.ini: Permission denied"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        TempDir dir;
        const fs::path ini = dir.path() / "config.ini";
        const std::string kind = c.kind;
        if (kind == "folder") {
            fs::create_directory(ini);
        } else if (kind == "larger than 1 MiB") {
            write_file(ini, "[SelvaneLogging]\n" + std::string(CONFIG_MAX_BYTES, ';'));
        } else {
            if (::geteuid() == 0)
                continue; // the superuser reads it all the same
            write_file(ini, "[SelvaneLogging]\n");
            fs::permissions(ini, fs::perms::none);
        }
        RunResult r = run_in(dir.path());
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.err, std::string("无法读取配置文件：config.ini\n") + c.reason + "\n");
        EXPECT_FALSE(fs::exists(dir.path() / "log"));
    }
}

namespace {

// Configured logging writes 5 entries; then the disk is full 10 bytes past the
// file's end while 3 entries go through the queue (drained with the disk
// still full), and one more entry is written once there is room again.
int log_onto_a_full_disk() {
    setup_logging_from_ini("config.ini");
    auto log = module_logger("journal_setup");
    for (int i = 0; i < 5; ++i)
        log->info("测试日志 {}", i);
    // Bounded wait for the writer thread to put the five entries on disk.
    const fs::path dir = fs::current_path() / "log";
    for (int tries = 0; tries < 500; ++tries) {
        const auto names = names_in(dir);
        if (names.size() == 1 && lines_of(read_file(dir / names.front())).size() == 5)
            break;
        ::usleep(10000);
    }
    const auto names = names_in(dir);
    if (names.size() != 1)
        return 2;
    {
        const ScopedFileSizeLimit full(fs::file_size(dir / names.front()) + 10);
        if (!full.ok())
            return 3;
        for (int i = 5; i < 8; ++i)
            log->error("测试日志 {}", i);
        shutdown_logging(); // the queued entries meet the full disk
    }
    log->info("测试日志 {}", 8);
    return 0;
}

} // namespace

// Through the queued writer: a full disk loses whole entries, and the next
// entry written says how many.
TEST_F(StandaloneRun, AFullDiskLeavesNoTornEntryAndCountsTheLostOnes) {
    write_file(tmp.path() / "config.ini", "[SelvaneLogging]\nconsole = false\n");
    RunResult r = run_in(tmp.path(), log_onto_a_full_disk);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto files = log_files(tmp.path() / "log");
    ASSERT_EQ(files.size(), 1u);
    const auto lines = lines_of(read_file(tmp.path() / "log" / files.front()));
    ASSERT_EQ(lines.size(), 7u) << read_file(tmp.path() / "log" / files.front());
    for (int i = 0; i < 5; ++i) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(lines[i], m, kLine) && m[1].str() == std::to_string(i)) << lines[i];
    }
    EXPECT_TRUE(std::regex_match(lines[5], std::regex(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} - journal_setup - )"
                                                      R"(WARNING - 3 log entries were lost: the log file could not )"
                                                      R"(be written$)")))
        << lines[5];
    std::smatch m;
    EXPECT_TRUE(std::regex_match(lines[6], m, kLine) && m[1].str() == "8") << lines[6];
}
