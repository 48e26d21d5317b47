// config.ini: which files the reader takes, and the write-back in place.
#include "sharedState_config.h"
#include "unanswered_fifo.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const std::string &path, const std::string &text) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes it,
    // so the text can be read back as soon as the function returns.
    std::ofstream(path, std::ios::binary) << text;
}

// Gives the kind of refusal, or nullopt when the file was taken. An exception of another type is
// not caught and fails the calling test.
std::optional<ConfigFileError::Kind> refusal(const std::string &path) {
    try {
        ConfigIni::read(path);
        return std::nullopt;
    } catch (const ConfigFileError &e) {
        return e.kind;
    }
}

// The order counts: the write-back cases expect missing keys to be added as host, port, dbname.
const ConfigValues kConnection{{"host", "db.example"}, {"port", "5433"}, {"dbname", "tsdb_new"}};

} // namespace

TEST(ConfigRead, TakesOnlyASmallRegularUtf8File) {
    using Kind = ConfigFileError::Kind;
    QTemporaryDir dir;
    const auto path = [&](const char *name) { return dir.filePath(name).toStdString(); };

    // Exactly the limit is taken; one byte more is refused before it is read.
    const std::string at_limit = "[A]\nk = v\n;" + std::string(CONFIG_MAX_BYTES - 11, 'x');
    // The text before the filler is 11 bytes long, which is what the filler's length subtracts;
    // this check notices if the two drift apart.
    ASSERT_EQ(at_limit.size(), CONFIG_MAX_BYTES);
    write_text(path("limit.ini"), at_limit);
    EXPECT_EQ(ConfigIni::read(path("limit.ini")).text("A", "k"), "v");
    write_text(path("big.ini"), at_limit + "x");
    // In UTF-8 the byte E9 must be followed by two continuation bytes. A line feed follows here,
    // so the text is invalid.
    write_text(path("latin1.ini"), "[A]\nk = caf\xe9\n");
    // The length is given because a plain C string would end at the NUL byte and the file would
    // lose the part under test.
    write_text(path("nul.ini"), std::string("[A]\nk = a\0b\n", 12));
    ASSERT_EQ(::mkdir(path("folder.ini").c_str(), 0755), 0);

    // /dev/zero never reaches an end, so the kind of file has to be settled before its content is
    // read. A path below a missing name counts as absent, not as unreadable.
    const std::pair<std::string, Kind> cases[] = {
        {path("missing.ini"), Kind::absent},     {path("missing.ini/x"), Kind::absent},
        {path("folder.ini"), Kind::not_regular}, {"/dev/zero", Kind::not_regular},
        {path("big.ini"), Kind::unreadable},     {path("latin1.ini"), Kind::not_text},
        {path("nul.ini"), Kind::not_text},
    };
    for (const auto &[p, kind] : cases)
        EXPECT_EQ(refusal(p), kind) << p;

    write_text(path("locked.ini"), "[A]\n");
    ASSERT_EQ(::chmod(path("locked.ini").c_str(), 0), 0);
    if (::geteuid() != 0) { // root reads it all the same
        EXPECT_EQ(refusal(path("locked.ini")), Kind::unreadable);
    }

    // A named pipe is refused without waiting for a writer.
    UnansweredFifo fifo(path("pipe.ini"));
    // By default, opening a pipe for reading blocks until a writer opens it, so a reader that
    // opened this one in the plain way would hang.
    EXPECT_EQ(refusal(fifo.path()), Kind::not_regular);
    EXPECT_FALSE(fifo.released()) << "the reader waited on the pipe";
}

TEST(ConfigRead, LooksKeysUpAsTheIniReaderDoes) {
    // Covers a byte-order mark before a comment, CRLF line ends, and blanks before a key and
    // around its value, none of which may end up in a result. Section [a] comes last and must not
    // answer for [A].
    const ConfigIni ini = ConfigIni::parse("\xEF\xBB\xBF; comment\r\n[A]\r\nk = first\r\n  k=  last  \r\n"
                                           "empty =\r\n[a]\r\nk = other case\r\n",
                                           "mem");
    EXPECT_EQ(ini.text("A", "k"), "last"); // a repeated key gives its last value
    EXPECT_EQ(ini.text("A", "empty"), "");
    EXPECT_EQ(ini.text("a", "k"), "other case");
    // A missing key or section gives nullopt, which callers can tell from the empty text of a key
    // without a value.
    EXPECT_EQ(ini.text("A", "missing"), std::nullopt);
    EXPECT_EQ(ini.text("B", "k"), std::nullopt);
    // The mark is skipped for the lookup but stays in the stored bytes.
    EXPECT_EQ(ini.bytes().substr(0, 3), "\xEF\xBB\xBF");
    try {
        ini.integer("A", "k");
        FAIL() << "no error";
    } catch (const ConfigValueError &e) {
        EXPECT_STREQ(e.what(), "Invalid integer for 'k' in section [A]: 'last'");
    }
}

// Each case: the file before and after host, port and dbname are written back.
TEST(ConfigWriteBack, ChangesOnlyTheThreeValuesInPlace) {
    struct Case {
        const char *name;
        std::string before;
        std::string after;
    };
    // Only the value is exchanged: the blanks after "old" and the tabs around the equals sign
    // stay. A line splits at its first equals sign, so the whole of "x=y" is the old dbname. A key
    // is added only if no section of that name has it: in the last case port and dbname stand in
    // the second section, so the first gets neither.
    const Case cases[] = {
        {"values replaced between their own key text and line end, other sections and comments kept",
         "; Selvane settings\n\n[SelvaneLogging]\nlog_dir = log\n; level comment\nlevel=INFO\n\n# connection\n"
         "[TSDBConnection]\nhost = old   \nuser=me\npassword = s3cret;x\nport=1\nautocommit = yes\ndbname\t=\tx=y\n"
         "; after the last key\n",
         "; Selvane settings\n\n[SelvaneLogging]\nlog_dir = log\n; level comment\nlevel=INFO\n\n# connection\n"
         "[TSDBConnection]\nhost = db.example   \nuser=me\npassword = s3cret;x\nport=5433\nautocommit = yes\n"
         "dbname\t=\ttsdb_new\n; after the last key\n"},
        {"CRLF and byte-order mark kept; a missing key added after the last key with the file's line end",
         "\xEF\xBB\xBF[TSDBConnection]\r\nhost = a\r\nport = 1\r\n\r\n; logging\r\n[SelvaneLogging]\r\nlevel = INFO",
         "\xEF\xBB\xBF[TSDBConnection]\r\nhost = db.example\r\nport = 5433\r\ndbname = tsdb_new\r\n\r\n; logging\r\n"
         "[SelvaneLogging]\r\nlevel = INFO"},
        {"section added at the end without a blank line; no final line end stays so", "[SelvaneLogging]\nlevel = INFO",
         "[SelvaneLogging]\nlevel = INFO\n[TSDBConnection]\nhost = db.example\n"
         "port = 5433\ndbname = tsdb_new"},
        {"section added to a file that ends with its line end", "[SelvaneLogging]\r\nlevel = INFO\r\n",
         "[SelvaneLogging]\r\nlevel = INFO\r\n[TSDBConnection]\r\nhost = db.example\r\nport = 5433\r\n"
         "dbname = tsdb_new\r\n"},
        {"empty file", "", "[TSDBConnection]\nhost = db.example\nport = 5433\ndbname = tsdb_new\n"},
        {"keys added after a header that ends the file", "a = 1\n[ TSDBConnection ] ; spaced",
         "a = 1\n[ TSDBConnection ] ; spaced\nhost = db.example\nport = 5433\ndbname = tsdb_new"},
        {"every occurrence of a repeated key and section is written; look-alikes are not",
         "[TSDBConnection]\nhost = a\n; host = commented\nhost\n[Other]\nhost = other\n[TSDBConnection]\nhost=b\n"
         "port = 2\ndbname = c\n",
         "[TSDBConnection]\nhost = db.example\n; host = commented\nhost\n[Other]\nhost = other\n[TSDBConnection]\n"
         "host=db.example\nport = 5433\ndbname = tsdb_new\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Works on text alone, so these cases need no file; write_config_values is tested on disk
        // below.
        const std::string after = config_with_values(c.before, "TSDBConnection", kConnection);
        EXPECT_EQ(after, c.after);
        // What the reader makes of the result: the three values, everything else as before.
        const ConfigIni back = ConfigIni::parse(after, "mem");
        for (const auto &[key, value] : kConnection)
            EXPECT_EQ(back.text("TSDBConnection", key), value) << key;
    }
}

TEST(ConfigWriteBack, RefusesWhatCannotBeReadBackAndLeavesTheFile) {
    QTemporaryDir dir;
    const std::string path = dir.filePath("config.ini").toStdString();
    const std::string before = "[TSDBConnection]\nhost = a\n";
    write_text(path, before);
    const ConfigValues refused[] = {
        {{"dbname", "tsdb_x\n[Evil]\nk = v"}}, // a line break would add a section
        {{"host", " padded "}},                // blanks around would not read back
        {{"host", std::string("a\0b", 3)}},    // nor would a NUL byte
    };
    for (const ConfigValues &values : refused) {
        EXPECT_THROW(write_config_values(path, "TSDBConnection", values), std::runtime_error);
        // Compared after each refusal, so damage done by one set of values cannot be hidden by the
        // next.
        EXPECT_EQ(file_text(path), before);
    }

    // A named pipe in the file's place is neither read nor replaced.
    UnansweredFifo fifo(dir.filePath("pipe.ini").toStdString());
    // The values are valid here, so the error must be the one about the file.
    EXPECT_THROW(write_config_values(fifo.path(), "TSDBConnection", kConnection), ConfigFileError);
    struct stat st {};
    // stat looks at the path without opening it, so the check itself cannot disturb the pipe. A
    // write-back that renamed a new file over the path would show up here as a regular file.
    ASSERT_EQ(::stat(fifo.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(fifo.released());
}
