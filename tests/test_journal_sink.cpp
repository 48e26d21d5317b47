// The sequenced daily log files: names, numbering, size rollover, day change,
// the closed state and the retention pass, all on a clock the test sets.
#include "file_limit.h"
#include "test_journal_support.h"

#include <fmt/args.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

using namespace journal_test;

namespace {

// The newline counts towards `bytes`, so entry(60) is 59 fill characters and a line end, and its
// length is just what the file grows by. `bytes` must be at least 1: with 0 the subtraction wraps
// to the largest size_t and the string cannot be built.
std::string entry(std::size_t bytes, char fill = 'x') {
    std::string s(bytes - 1, fill);
    return s + "\n";
}

// A missing file throws here, so it cannot pass for an empty one in a size comparison.
std::uintmax_t size_of(const fs::path &p) {
    return fs::file_size(p);
}

// The line that comes before the first entry written after `n` were lost.
std::string lost_notice(const std::string &when, int n) {
    // `when` is the time of the write that gets through, not of the entries lost before it. The
    // wording stays plural for a count of 1.
    return when + " - journal_setup - WARNING - " + std::to_string(n) +
           " log entries were lost: the log file could not be written\n";
}

} // namespace

// ---- names

TEST(LogFileName, RecognisesOnlyWholeNamesOfTheTemplate) {
    // For a name that is not recognised the last three fields stay empty and are not compared.
    struct Case {
        const char *name;
        bool recognised;
        const char *prefix;
        const char *date;
        const char *seq;
    };
    // Only the shape of the date is checked at this stage: "13-00" splits like a real date, and it
    // is left to the retention pass to find out that no such day exists.
    const Case cases[] = {
        {"default-01-05.001.log", true, "default", "01-05", "001"},
        {"default-01-05.1000.log", true, "default", "01-05", "1000"},
        // the prefix takes the longest run that still lets the rest match
        {"app-12-31-01-05.001.log", true, "app-12-31", "01-05", "001"},
        {"my-default-05-01.007.log", true, "my-default", "05-01", "007"},
        {"a.b-13-00.123456.log", true, "a.b", "13-00", "123456"},
        {"-01-05.001.log", false, "", "", ""},       // empty prefix
        {"default-01-05.01.log", false, "", "", ""}, // fewer than three digits
        {"default-01-05.log", false, "", "", ""},
        {"default-1-05.001.log", false, "", "", ""},
        {"default-01-05.001.LOG", false, "", "", ""}, // case-sensitive
        {"default-01-05.001.log.gz", false, "", "", ""},
        {"notes.txt", false, "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto parts = split_log_file_name(c.name);
        // This has to be an ASSERT: going on after a mismatch could read the parts of an empty
        // optional.
        ASSERT_EQ(parts.has_value(), c.recognised);
        if (!c.recognised)
            continue;
        EXPECT_EQ(parts->prefix, c.prefix);
        EXPECT_EQ(parts->date, c.date);
        EXPECT_EQ(parts->seq, c.seq);
    }
}

// Builds names with the pattern and splits them again, so pattern and splitter cannot drift apart
// unnoticed. The last prefix is itself a whole log name: "a.b-01-02.003.log-02-29.001.log" must
// split at its last date and number, not at the first ones that fit.
TEST(LogFileName, EveryNameOfTheTemplateSplitsBack) {
    for (const char *prefix : {"default", "app-12-31", "x", "a.b-01-02.003.log"}) {
        for (long long seq : {1LL, 42LL, 999LL, 1000LL, 123456LL}) {
            const std::string name = fmt::format(fmt::runtime(NAME_PATTERN), fmt::arg("prefix", prefix),
                                                 fmt::arg("date", "02-29"), fmt::arg("seq", seq));
            SCOPED_TRACE(name);
            auto parts = split_log_file_name(name);
            ASSERT_TRUE(parts);
            EXPECT_EQ(parts->prefix, prefix);
            EXPECT_EQ(parts->date, "02-29");
            // Compared as a number because of the zero padding: 1 is written as "001" and converts
            // back to 1, while 123456 keeps its six digits.
            EXPECT_EQ(std::stoll(parts->seq), seq);
            EXPECT_GE(parts->seq.size(), 3u);
        }
    }
}

// ---- construction and numbering

TEST(SequencedSink, FirstStartCreatesTheFolderAndAnEmptyFirstFile) {
    TempDir tmp;
    FakeClock clock(2025, 1, 5);
    // None of the three levels exists yet, so the constructor has to create the parents as well.
    const fs::path dir = tmp.path() / "a" / "b" / "log";
    // The arguments are folder, prefix, size limit in bytes, days of retention and the clock that
    // supplies the date in the file name.
    SequencedDailyRotatingSink sink(dir.string(), "default", 1000, 7, clock.clock());
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"default-01-05.001.log"});
    // The file is there before anything is written: construction alone opens it.
    EXPECT_EQ(size_of(dir / "default-01-05.001.log"), 0u);
    EXPECT_EQ(sink.current_path(), (dir / "default-01-05.001.log").string());
}

TEST(SequencedSink, StartsAfterTheHighestNumberOfItsOwnFilesOfTheDay) {
    // `files` and `dirs` are laid out in the folder before the sink is made; `expected` is the
    // name the sink must then open.
    struct Case {
        const char *what;
        const char *prefix;
        std::vector<std::string> files;
        std::vector<std::string> dirs;
        const char *expected;
    };
    // The rule is the highest number found plus one, counted as a number and not as text. With
    // 001, 002 and 005 the next is 006; with 999 and 1000 it is 1001, although "999" sorts after
    // "1000" as text. Twenty nines do not fit a 64-bit integer, so that file is ignored and 002
    // leads to 003.
    const Case cases[] = {
        {"restart opens the next number even when the last file is small",
         "default",
         {"default-01-05.001.log", "default-01-05.002.log", "default-01-05.003.log"},
         {},
         "default-01-05.004.log"},
        {"gaps are not filled",
         "default",
         {"default-01-05.001.log", "default-01-05.002.log", "default-01-05.005.log"},
         {},
         "default-01-05.006.log"},
        {"a file numbered 000 alone", "default", {"default-01-05.000.log"}, {}, "default-01-05.001.log"},
        {"999 is followed by 1000", "default", {"default-01-05.999.log"}, {}, "default-01-05.1000.log"},
        {"numbers of four digits count",
         "default",
         {"default-01-05.999.log", "default-01-05.1000.log"},
         {},
         "default-01-05.1001.log"},
        {"foreign names leave the numbering alone",
         "default",
         {"other-01-05.007.log", "my-default-01-05.007.log", "default-01-06.009.log", "default-01-05.log",
          "default-01-05.007.LOG", "notes.txt"},
         {},
         "default-01-05.001.log"},
        {"a directory with a log name counts", "default", {}, {"default-01-05.004.log"}, "default-01-05.005.log"},
        {"a prefix with dashes and digits",
         "app-12-31",
         {"app-12-31-01-05.002.log", "app-01-05.009.log"},
         {},
         "app-12-31-01-05.003.log"},
        {"a number too large to convert is passed over",
         "default",
         {"default-01-05.002.log", "default-01-05.99999999999999999999.log"},
         {},
         "default-01-05.003.log"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        for (const auto &f : c.files)
            write_file(tmp.path() / f, "old\n");
        for (const auto &d : c.dirs)
            fs::create_directory(tmp.path() / d);
        FakeClock clock(2025, 1, 5);
        // The folder must be filled before this line, because the constructor reads it to pick the
        // number. Retention is 0 here so that no pass can remove the prepared files.
        SequencedDailyRotatingSink sink(tmp.str(), c.prefix, 1000, 0, clock.clock());
        EXPECT_EQ(fs::path(sink.current_path()).filename().string(), c.expected);
        // current_path() could name a file that was not created, so the disk is checked too.
        EXPECT_TRUE(fs::exists(tmp.path() / c.expected));
    }
}

TEST(SequencedSink, RefusesAPrefixThatIsNoFileName) {
    TempDir tmp;
    // An empty prefix would give names the splitter does not recognise, and a slash would place
    // the file in a folder other than the one configured.
    for (const char *prefix : {"", "../outside", "sub/default"}) {
        SCOPED_TRACE(prefix);
        EXPECT_THROW(SequencedDailyRotatingSink(tmp.str(), prefix, 1000, 7), std::invalid_argument);
    }
    // The refusal comes before any file is made in the folder.
    EXPECT_TRUE(names_in(tmp.path()).empty());
}

TEST(SequencedSink, FailsWhenTheFolderCannotBeMade) {
    TempDir tmp;
    // A plain file with the folder's name makes creating the folder fail; the error must reach the
    // caller rather than leave a sink without a file.
    write_file(tmp.path() / "log", "a plain file in the way");
    EXPECT_THROW(SequencedDailyRotatingSink((tmp.path() / "log").string(), "default", 1000, 7), fs::filesystem_error);
}

// ---- size rollover

TEST(SequencedSink, RollsOverAfterTheEntryThatReachesTheLimit) {
    // `file_sizes` lists the expected size of each file in order of number, including an empty one
    // opened by a last rollover.
    struct Case {
        const char *what;
        long long max_bytes;
        std::vector<std::size_t> entries;
        std::vector<std::uintmax_t> file_sizes; // 001, 002, ...
    };
    // The size is checked after an entry is written, so an entry is not split and a file may end
    // above its limit. With limit 100, two entries of 60 make 120, which rolls over, and the third
    // starts 002. With limit 0 each entry reaches the limit at once, so three entries leave three
    // files of 10 bytes and an empty fourth.
    const Case cases[] = {
        {"two 60-byte entries fill a 100-byte file", 100, {60, 60, 60}, {120, 60}},
        {"exactly the limit ends the file", 120, {60, 60, 60}, {120, 60}},
        {"an entry larger than the limit is written whole", 100, {150, 10}, {150, 10}},
        {"below the limit nothing rolls", 100, {30, 30, 30}, {90}},
        {"limit 0: one file per entry", 0, {10, 10, 10}, {10, 10, 10, 0}},
        {"a negative limit acts as 0", -5, {10, 10}, {10, 10, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        FakeClock clock(2025, 1, 5);
        SequencedDailyRotatingSink sink(tmp.str(), "default", c.max_bytes, 0, clock.clock());
        for (std::size_t n : c.entries)
            sink.write(entry(n));
        std::vector<std::uintmax_t> sizes;
        // names_in sorts by text, which equals the order of the numbers as long as they have three
        // digits, so the sizes line up with 001, 002 and so on.
        for (const auto &name : names_in(tmp.path()))
            sizes.push_back(size_of(tmp.path() / name));
        EXPECT_EQ(sizes, c.file_sizes);
    }
}

TEST(SequencedSink, RolloverAppendsToAFileThatAlreadyHasTheNextNumber) {
    TempDir tmp;
    FakeClock clock(2025, 1, 5);
    SequencedDailyRotatingSink sink(tmp.str(), "default", 10, 0, clock.clock());
    // Made after the sink, which has already taken 001; had the file been there earlier, the sink
    // would have started at 003 and no rollover would meet it.
    write_file(tmp.path() / "default-01-05.002.log", "kept\n");
    // These 12 bytes pass the limit of 10, so the sink moves on to 002. It must open that file for
    // appending, or "kept" would be lost.
    sink.write("first entry\n");
    sink.write("second\n");
    EXPECT_EQ(read_file(tmp.path() / "default-01-05.002.log"), "kept\nsecond\n");
}

TEST(SequencedSink, KeepsWritingIntoAFileThatWasRemoved) {
    TempDir tmp;
    FakeClock clock(2025, 1, 5);
    SequencedDailyRotatingSink sink(tmp.str(), "default", 10, 0, clock.clock());
    // On POSIX systems an open file can still be written after its name is gone. The two entries
    // of 40 bytes go there although each exceeds the limit of 10.
    fs::remove(tmp.path() / "default-01-05.001.log");
    EXPECT_NO_THROW(sink.write(entry(40)));
    EXPECT_NO_THROW(sink.write(entry(40)));
    EXPECT_TRUE(names_in(tmp.path()).empty()); // no size, so no rollover to a new file
}

// ---- day change

TEST(SequencedSink, TheDateOfTheWriteChoosesTheFile) {
    TempDir tmp;
    FakeClock clock(2025, 1, 5, 23, 59, 59);
    SequencedDailyRotatingSink sink(tmp.str(), "default", 1000, 0, clock.clock());
    sink.write("before midnight\n");

    // One second later the date differs. The change is noticed by the next write, which switches
    // files before it writes, so the entry lands under the new date.
    clock.set(2025, 1, 6, 0, 0, 0);
    sink.write("after midnight\n");
    EXPECT_EQ(read_file(tmp.path() / "default-01-06.001.log"), "after midnight\n");

    // clock set back to a date with files: its next free number, not 001
    clock.set(2025, 1, 5, 23, 0, 0);
    // The folder is searched again for the date returned to: 001 exists, so 002 is opened and the
    // older file is left as it was.
    sink.write("back again\n");
    EXPECT_EQ(read_file(tmp.path() / "default-01-05.001.log"), "before midnight\n");
    EXPECT_EQ(read_file(tmp.path() / "default-01-05.002.log"), "back again\n");

    // a day change and a rollover in one write
    clock.set(2025, 1, 7);
    // The order shows in the sizes: first the new day's 001 is opened, then all 2000 bytes go into
    // it, and then the limit of 1000 is found to be reached and an empty 002 follows.
    sink.write(entry(2000));
    EXPECT_EQ(size_of(tmp.path() / "default-01-07.001.log"), 2000u);
    EXPECT_EQ(size_of(tmp.path() / "default-01-07.002.log"), 0u);
    EXPECT_EQ(sink.current_path(), tmp.str("default-01-07.002.log"));
}

// ---- closed state and failures

TEST(SequencedSink, AfterCloseWritesFailUntilTheDateChanges) {
    TempDir tmp;
    FakeClock clock(2025, 1, 5);
    SequencedDailyRotatingSink sink(tmp.str(), "default", 1000, 0, clock.clock());
    sink.write("open\n");
    sink.close();
    // The refused entry is not just reported to the caller but also counted, which the notice in
    // the next day's file shows.
    EXPECT_THROW(sink.write("lost\n"), std::system_error);
    // Flushing or closing a closed sink is harmless, so callers need not keep track of its state.
    EXPECT_NO_THROW(sink.flush());
    EXPECT_NO_THROW(sink.close());
    EXPECT_EQ(read_file(tmp.path() / "default-01-05.001.log"), "open\n");

    // A new date opens a new file even after close(). The notice goes ahead of the entry, with the
    // clock's default time of noon.
    clock.set(2025, 1, 6);
    EXPECT_NO_THROW(sink.write("next day\n"));
    EXPECT_EQ(read_file(tmp.path() / "default-01-06.001.log"), lost_notice("2025-01-06 12:00:00", 1) + "next day\n");
}

// A full disk: entries are kept whole or not at all, and the first entry that
// fits again follows one line counting those lost meanwhile.
TEST(SequencedSink, AFullDiskLosesWholeEntriesAndCountsThemWhenWritingResumes) {
    TempDir tmp;
    FakeClock clock(2025, 1, 5, 2, 50, 43);
    SequencedDailyRotatingSink sink(tmp.str(), "default", 1 << 20, 0, clock.clock());
    const std::string first = "02:50:43 - first\n";
    sink.write(first);
    {
        // The first entry has 17 bytes, so files may grow to 27 until the end of this block. The
        // limit has to end there, since the writes below must succeed.
        const ScopedFileSizeLimit full(first.size() + 10);
        // Without the limit in force the writes below would succeed and the test would prove
        // nothing.
        ASSERT_TRUE(full.ok());
        // 10 bytes of it would fit: they must not stay in the file.
        EXPECT_THROW(sink.write("02:50:44 - ERROR - Error in WorkTask: no connection\n"), std::system_error);
        EXPECT_THROW(sink.write("02:50:45 - nothing fits\n"), std::system_error);
        // Short enough alone, but not with the line that counts the lost ones.
        EXPECT_THROW(sink.write("ok\n"), std::system_error);
        // Byte for byte the first entry: neither a partial entry nor a partial notice is left
        // behind by the three failures.
        EXPECT_EQ(read_file(sink.current_path()), first);
    }
    clock.set(2025, 1, 5, 2, 51, 19);
    // Notice and entry go out together. The count of 3 includes the short "ok", and it starts
    // afresh afterwards, as the next entry follows without a notice.
    sink.write("02:51:19 - next\n");
    sink.write("02:51:20 - and on\n");
    EXPECT_EQ(read_file(sink.current_path()),
              first + lost_notice("2025-01-05 02:51:19", 3) + "02:51:19 - next\n02:51:20 - and on\n");
}

TEST(SequencedSink, AFileThatCouldNotBeOpenedIsTriedAgainOnTheNextWrite) {
    TempDir tmp;
    FakeClock clock(2025, 1, 5);
    SequencedDailyRotatingSink sink(tmp.str(), "default", 10, 0, clock.clock());
    const fs::path next = tmp.path() / "default-01-05.002.log";
    fs::create_directory(next); // the rollover target cannot be opened

    // The entry has exactly 10 bytes, the limit. It is already in 001 when the rollover throws, so
    // an exception from write() does not always mean that the entry is lost.
    EXPECT_THROW(sink.write("entry one\n"), std::system_error); // written, then the rollover fails
    EXPECT_THROW(sink.write("entry two\n"), std::system_error); // tried again, still failing
    fs::remove(next);
    EXPECT_NO_THROW(sink.write("three\n")); // same day: the sink recovers
    EXPECT_EQ(read_file(tmp.path() / "default-01-05.001.log"), "entry one\n");
    // The count is 1, not 2: "entry two" had no file to go to, whereas "entry one" was stored
    // before its write failed.
    EXPECT_EQ(read_file(next), lost_notice("2025-01-05 12:00:00", 1) + "three\n");
}

TEST(SequencedSink, ADayChangeThatCouldNotListTheFolderIsTriedAgain) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "log";
    FakeClock clock(2025, 1, 5);
    SequencedDailyRotatingSink sink(dir.string(), "default", 1000, 0, clock.clock());
    // A new day needs a look into the folder to find the next free number, and without the folder
    // that step fails.
    fs::remove_all(dir);
    clock.set(2025, 1, 6);
    // A filesystem_error would pass as well, since it derives from system_error.
    EXPECT_THROW(sink.write("lost\n"), std::system_error);

    fs::create_directory(dir);
    // Proves that the retry lists the folder anew: a sink that had settled on 001 after the
    // failure would not open 004.
    write_file(dir / "default-01-06.003.log", "");
    EXPECT_NO_THROW(sink.write("found again\n"));
    EXPECT_EQ(read_file(dir / "default-01-06.004.log"), lost_notice("2025-01-06 12:00:00", 1) + "found again\n");
}

// ---- retention

namespace {

// Every name in `removed` must also be in `names`, because the check walks `names` alone and would
// not notice a stray entry.
struct RetentionCase {
    const char *what;
    LocalDateTime today;
    long long retention_days;
    std::vector<std::string> names; // a trailing "/" makes a directory
    std::set<std::string> removed;
};

// Lays out the files, lets one write trigger the pass, then compares each name with the expected
// set. Of `today` just the date is used; the time is the clock's default noon.
void check_retention(const RetentionCase &c) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    for (const auto &n : c.names) {
        if (n.back() == '/')
            fs::create_directory(tmp.path() / n.substr(0, n.size() - 1));
        else
            write_file(tmp.path() / n, "old\n");
    }
    FakeClock clock(c.today.year, c.today.month, c.today.day);
    SequencedDailyRotatingSink sink(tmp.str(), "default", 1 << 20, c.retention_days, clock.clock());
    // Read before the write, while the path is the one chosen at construction. Where today's 001
    // is among the names, the sink's own file is 002.
    const std::string own = fs::path(sink.current_path()).filename().string();
    sink.write("entry\n");

    for (const auto &n : c.names) {
        const std::string name = n.back() == '/' ? n.substr(0, n.size() - 1) : n;
        // One comparison covers both directions: a name in `removed` must be gone, any other must
        // still exist.
        EXPECT_EQ(fs::exists(tmp.path() / name), c.removed.count(name) == 0) << name;
    }
    EXPECT_TRUE(fs::exists(tmp.path() / own));
}

} // namespace

TEST(Retention, RemovesOwnFilesDatedRetentionDaysOrMoreAgo) {
    // Names carry no year, so a date counts as its latest occurrence up to today, and the file
    // goes when its age is at least the retention. On 10 February 2025 with 60 days, 15 December
    // is 57 days old and stays, while 11 February means 2024, 365 days ago, and goes. On 5 March
    // 2025 with 365 days, 6 March is 364 days old and stays; 29 February 2024 is 370 days old and
    // goes.
    const RetentionCase cases[] = {
        {"7 days on 12 May: 5 May goes, 6 May stays",
         {2025, 5, 12},
         7,
         {"default-05-05.001.log", "default-05-05.014.log", "default-05-06.001.log", "default-05-12.001.log"},
         {"default-05-05.001.log", "default-05-05.014.log"}},
        {"other prefixes and unrecognised names are never touched",
         {2025, 5, 12},
         7,
         {"other-05-01.001.log", "notes.txt", "default-05-01.log", "my-default-05-01.001.log"},
         {}},
        {"1 day: only today stays",
         {2025, 5, 12},
         1,
         {"default-05-11.001.log", "default-05-12.001.log"},
         {"default-05-11.001.log"}},
        {"year turn: December files are judged by their true dates",
         {2025, 1, 3},
         7,
         {"default-12-27.001.log", "default-12-28.001.log", "default-01-02.001.log"},
         {"default-12-27.001.log"}},
        // A date after today lies in the year before: the previous November is
        // 82 days back, not a date later this year that would never expire.
        {"60 days on 10 February",
         {2025, 2, 10},
         60,
         {"default-11-20.001.log", "default-12-15.001.log", "default-02-11.001.log"},
         {"default-11-20.001.log", "default-02-11.001.log"}},
        {"no such date in any year: kept",
         {2025, 5, 12},
         7,
         {"default-13-01.001.log", "default-00-10.001.log", "default-04-31.001.log", "default-02-30.001.log"},
         {}},
        {"29 February belongs to the last leap year",
         {2025, 5, 12},
         7,
         {"default-02-29.001.log"},
         {"default-02-29.001.log"}},
        {"a year's retention keeps the day after today of last year",
         {2025, 3, 5},
         365,
         {"default-02-29.001.log", "default-03-06.001.log", "default-03-04.001.log"},
         {"default-02-29.001.log"}},
        {"a directory with a log name survives, the pass goes on",
         {2025, 5, 12},
         7,
         {"default-01-01.001.log/", "default-01-02.001.log", "default-05-01.001.log"},
         {"default-01-02.001.log", "default-05-01.001.log"}},
        {"retention 0 keeps everything", {2025, 5, 12}, 0, {"default-05-01.001.log", "default-01-01.001.log"}, {}},
        {"negative retention keeps everything", {2025, 5, 12}, -3, {"default-05-01.001.log"}, {}},
    };
    for (const auto &c : cases)
        check_retention(c);
}

TEST(Retention, ThePassRunsAtMostOnceInTenMinutesOfWallClock) {
    TempDir tmp;
    FakeClock clock(2025, 5, 12, 12, 0, 0);
    SequencedDailyRotatingSink sink(tmp.str(), "default", 1 << 20, 7, clock.clock());
    const fs::path old = tmp.path() / "default-05-01.001.log";
    // This write sets the start of the interval at 12:00:00. The old file does not exist yet, so
    // the pass has nothing to remove.
    sink.write("first entry runs a pass\n");

    struct Step {
        int h, m, s;
        bool removed;
    };
    // Each step is measured from the last pass that ran. The one at 12:10:00 stays the reference
    // while the clock is set back to 11:10:00, which is why 12:19:59 is still too early and
    // 12:20:00 is enough. If the step back had moved the reference, 12:19:59 would have run a
    // pass.
    const Step steps[] = {
        {12, 9, 59, false}, // 9:59 after the pass
        {12, 10, 0, true},  // exactly ten minutes is enough
        {11, 10, 0, false}, // clock set back an hour
        {12, 19, 59, false}, {12, 20, 0, true},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(testing::Message() << st.h << ":" << st.m << ":" << st.s);
        // Written anew for each step, as an earlier pass may have removed it. Dated 1 May, it is
        // 11 days old and due whenever a pass runs.
        write_file(old, "old\n");
        clock.set(2025, 5, 12, st.h, st.m, st.s);
        sink.write("entry\n");
        EXPECT_EQ(fs::exists(old), !st.removed);
    }
}

TEST(Retention, AFolderThatCannotBeListedFailsThePassWhichIsRetriedTenMinutesLater) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "log";
    FakeClock clock(2025, 5, 12, 12, 0, 0);
    SequencedDailyRotatingSink sink(dir.string(), "default", 1 << 20, 7, clock.clock());
    // Shares the folder and the clock but has retention 0, so the two sinks differ in whether they
    // run a pass at all.
    SequencedDailyRotatingSink off(dir.string(), "off", 1 << 20, 0, clock.clock());
    fs::remove_all(dir);

    // The open file can still be written on POSIX systems, so what fails here is listing the
    // folder for the first pass.
    EXPECT_THROW(sink.write("entry\n"), fs::filesystem_error);
    EXPECT_NO_THROW(off.write("entry\n")); // switched off: the folder is never listed
    // Nine minutes on, no pass is due: the failed one also started the interval, so a broken
    // folder does not make every write throw.
    clock.set(2025, 5, 12, 12, 9, 0);
    EXPECT_NO_THROW(sink.write("entry\n"));
    clock.set(2025, 5, 12, 12, 10, 0);
    EXPECT_THROW(sink.write("entry\n"), fs::filesystem_error);
}
