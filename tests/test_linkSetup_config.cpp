// The connection section of config.ini: strict loading and the write-back.
#include "journal_setup.h"
#include "linkSetup.h"
#include "sharedState_config.h"
#include "unanswered_fifo.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives each test its own folder, the path of a config.ini that does not exist until write() makes
// it, and a text stream that collects what the module loggers write.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test works on an
        // invalid folder.
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("config.ini"));
        log_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
        // Level and text without a time stamp, so that whole log lines can be compared, such as
        // "error - Configuration file not found: ...".
        log_sink->set_pattern("%l - %v");
        // At level info both the message of a successful save and the errors of a failed load
        // reach the stream.
        set_module_sinks({log_sink}, spdlog::level::info);
    }

    // Replaces the content in place, so an existing file keeps its permissions. A failed ASSERT
    // leaves just this helper, and the calling test goes on.
    void write(const QByteArray &text) const {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }

    // The marker text keeps a missing or unreadable file from comparing equal to an empty one.
    // ASSERT cannot be used here, as it needs a function that returns void.
    QByteArray read() const {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
    }

    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
    // The struct starts zeroed, so a failed stat yields 0 and not a random value.
    mode_t mode() const {
        struct stat st {};
        ::stat(QFile::encodeName(path).constData(), &st);
        return st.st_mode & 07777;
    }

    QTemporaryDir dir;
    QString path;
    std::ostringstream log;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> log_sink;
};

// ------------------------------------------------------------------ load

TEST_F(ConfigFile, MissingSectionOrKeysGiveTheDefaults) {
    write("[SelvaneLogging]\nlevel = INFO\n");
    const histlink::ConnSettings s = load_tsdb_settings(path);
    EXPECT_EQ(s.host, "localhost");
    EXPECT_EQ(s.port, 5432);
    EXPECT_EQ(s.user, "postgres");
    EXPECT_EQ(s.password, "");
    EXPECT_EQ(s.dbname, "tsdb_default");
    EXPECT_FALSE(s.autocommit);
    EXPECT_FALSE(s.connect_timeout.has_value()); // histlink's default bounds the dialog's calls
    // Every connection made from these settings gives up on a stalled server.
    EXPECT_EQ(s.reply_timeout, histlink::kProgramReplyTimeout);

    // One key is enough to show that defaults apply key by key: the port comes from the file while
    // the host still falls back.
    write("[TSDBConnection]\nport = 6000\n");
    const histlink::ConnSettings p = load_tsdb_settings(path);
    EXPECT_EQ(p.port, 6000);
    EXPECT_EQ(p.host, "localhost");
}

TEST_F(ConfigFile, ReadsEveryKeyAndKeepsEmptyTextValues) {
    // Three traps in one file: a UTF-8 byte order mark before the first section, a port with a
    // leading zero and a trailing blank, which is decimal 5432 and not octal, and a user name
    // outside ASCII.
    write("\xEF\xBB\xBF[TSDBConnection]\nhost =\nport = 05432 \nuser = 操作员\npassword =\ndbname = tsdb_plant\n"
          "autocommit = On\n");
    const histlink::ConnSettings s = load_tsdb_settings(path);
    EXPECT_EQ(s.host, ""); // present but empty: no fallback
    EXPECT_EQ(s.password, "");
    EXPECT_EQ(s.port, 5432);
    EXPECT_EQ(s.user, "操作员");
    EXPECT_EQ(s.dbname, "tsdb_plant");
    EXPECT_TRUE(s.autocommit);
    // No range check on reading: accept() is where a port is refused.
    write("[TSDBConnection]\nport = -7\n");
    EXPECT_EQ(load_tsdb_settings(path).port, -7);
}

TEST_F(ConfigFile, BooleanSpellings) {
    // Four words and two digits are accepted, in any of the letter cases shown here.
    const std::pair<const char *, bool> cases[] = {{"true", true}, {"True", true},   {"yes", true}, {"ON", true},
                                                   {"1", true},    {"false", false}, {"No", false}, {"off", false},
                                                   {"0", false},   {"FALSE", false}};
    for (const auto &[text, expected] : cases) {
        write(QByteArray("[TSDBConnection]\nautocommit = ") + text + "\n");
        EXPECT_EQ(load_tsdb_settings(path).autocommit, expected) << text;
    }
}

TEST_F(ConfigFile, MalformedValuesAreErrorsNotFallbacks) {
    // An empty value is an error for a number or a boolean, unlike for the text keys, where it is
    // kept as empty. "0x10" is refused because ports are read as decimal, and "5432x" because the
    // whole value has to be a number.
    const char *cases[] = {
        "port = abc",         "port =",       "port = 54.32",   "port = 5432x", "port = 0x10",
        "port = 99999999999", // does not fit an int
        "autocommit = maybe", "autocommit =", "autocommit = 2",
    };
    for (const char *line : cases) {
        write(QByteArray("[TSDBConnection]\n") + line + "\n");
        // Falling back to the default here would connect to port 5432 although the user had asked
        // for something else.
        EXPECT_THROW(load_tsdb_settings(path), std::runtime_error) << line;
    }
}

TEST_F(ConfigFile, UnreadableTextIsRejected) {
    // Invalid UTF-8, and a NUL byte that would hide the rest of the file from the parser.
    for (const QByteArray &text : {QByteArray("[TSDBConnection]\nhost = \xC3\x28\n"),
                                   QByteArray("[TSDBConnection]\nhost = a\0b\nport = x\n", 33)}) {
        // In the first text 0xC3 announces a two-byte character, but 0x28 is no continuation byte.
        // The second needs its explicit length, since a byte array made from a plain C string
        // would end at the NUL and the test would miss its point.
        write(text);
        EXPECT_THROW(load_tsdb_settings(path), std::runtime_error);
    }
}

TEST_F(ConfigFile, MissingFileIsLoggedAndThrown) {
    const QString expected = QStringLiteral("Configuration file not found: ") + path;
    // Caught by hand rather than with EXPECT_THROW, because the message must name the path and
    // match the logged line.
    try {
        load_tsdb_settings(path);
        FAIL() << "no error for a missing file";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(QString::fromStdString(e.what()), expected);
    }
    // Compares the entire log, so the error must be reported exactly once.
    EXPECT_EQ(QString::fromStdString(log.str()), QStringLiteral("error - ") + expected + QStringLiteral("\n"));

    // Neither a folder nor a named pipe is a settings file; reading the pipe would block for ever.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("config.ini")));
    UnansweredFifo fifo(dir.filePath(QStringLiteral("pipe.ini")).toStdString());
    for (const QString &p : {path, QString::fromStdString(fifo.path())}) {
        // Emptied for each path, or the lines of earlier loads would spoil the comparison below.
        log.str({});
        try {
            load_tsdb_settings(p);
            // ADD_FAILURE does not leave the test, so the second path is tried even when the first
            // one fails.
            ADD_FAILURE() << "no error for " << p.toStdString();
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(QString::fromStdString(e.what()), QStringLiteral("Configuration file not found: ") + p);
        }
        EXPECT_EQ(QString::fromStdString(log.str()),
                  QStringLiteral("error - Configuration file not found: ") + p + QStringLiteral("\n"));
    }
    EXPECT_FALSE(fifo.released()) << "the load waited on the pipe";
}

TEST_F(ConfigFile, OversizedFileIsRefused) {
    // The filler is one long comment line, so the text would be valid settings if it were shorter.
    // With the 26 bytes ahead of it the file is just over the limit, and size is the one reason
    // left to refuse it.
    write(QByteArray("[TSDBConnection]\nhost = h\n") + QByteArray(int(CONFIG_MAX_BYTES), ';'));
    try {
        load_tsdb_settings(path);
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(QString::fromStdString(e.what()),
                  QStringLiteral("Cannot read configuration file ") + path + QStringLiteral(": larger than 1 MiB"));
    }
}

// ------------------------------------------------------------------ write-back

TEST_F(ConfigFile, WriteBackChangesOnlyTheThreeValues) {
    // The file mixes what a rewrite could easily flatten: a byte order mark, CRLF line ends,
    // comments, another section, keys with and without blanks around "=", and no dbname at all.
    const std::string before = "\xEF\xBB\xBF; Selvane settings\r\n\r\n[SelvaneLogging]\r\nlevel=INFO\r\n\r\n"
                               "[TSDBConnection]\r\nhost = old\r\nuser=me\r\npassword = s3cret;x\r\nport=1\r\n"
                               "autocommit = yes\r\n; kept after the last key\r\n";
    write(QByteArray::fromStdString(before));
    save_tsdb_settings(path, QStringLiteral("db.example"), 5433, QStringLiteral("tsdb_new"));
    // Each changed line keeps its own spacing: "host = " with blanks, "port=" without. The missing
    // dbname goes after the section's last key, ahead of the closing comment, and takes over the
    // CRLF line end.
    EXPECT_EQ(read().toStdString(), "\xEF\xBB\xBF; Selvane settings\r\n\r\n[SelvaneLogging]\r\nlevel=INFO\r\n\r\n"
                                    "[TSDBConnection]\r\nhost = db.example\r\nuser=me\r\npassword = s3cret;x\r\n"
                                    "port=5433\r\nautocommit = yes\r\ndbname = tsdb_new\r\n"
                                    "; kept after the last key\r\n");
    const histlink::ConnSettings s = load_tsdb_settings(path);
    // The semicolon belongs to the password and does not start a comment, neither for the save nor
    // for the load.
    EXPECT_EQ(s.password, "s3cret;x");
    EXPECT_EQ(s.user, "me");
    EXPECT_TRUE(s.autocommit);
    // The one line comes from the save; the load in between adds nothing at this level.
    EXPECT_EQ(QString::fromStdString(log.str()), QStringLiteral("info - Configuration saved to ") + path + "\n");
}

TEST_F(ConfigFile, SectionAddedWhenMissingAndFileCreatedWhenGone) {
    write("[SelvaneLogging]\nlevel = INFO\n");
    save_tsdb_settings(path, QStringLiteral("h"), 1, QStringLiteral("tsdb_a"));
    // The new section is appended behind the existing text, with its three keys in the order host,
    // port, dbname.
    EXPECT_EQ(read().toStdString(),
              "[SelvaneLogging]\nlevel = INFO\n[TSDBConnection]\nhost = h\nport = 1\ndbname = tsdb_a\n");

    ASSERT_TRUE(QFile::remove(path));
    save_tsdb_settings(path, QStringLiteral("h2"), 65535, QStringLiteral("tsdb_b"));
    EXPECT_EQ(read().toStdString(), "[TSDBConnection]\nhost = h2\nport = 65535\ndbname = tsdb_b\n");
}

TEST_F(ConfigFile, WriteBackKeepsPermissionsOwnerAndLinks) {
    write("[TSDBConnection]\npassword = pw\n");
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0600), 0);
    save_tsdb_settings(path, QStringLiteral("h"), 2, QStringLiteral("tsdb_c"));
    EXPECT_EQ(mode(), 0600u);
    // Hidden files are listed too, so a leftover whose name starts with a dot would be counted.
    // config.ini must be the single entry.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1) << "temporary file left behind";

    // Giving a file to another user takes root rights, so this part is skipped in ordinary runs.
    if (::geteuid() == 0) {
        // Saved by root, a user's file must stay the user's.
        const passwd *nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        save_tsdb_settings(path, QStringLiteral("h"), 3, QStringLiteral("tsdb_c"));
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody->pw_uid);
        EXPECT_EQ(st.st_gid, nobody->pw_gid);
    }

    // A linked settings file is updated where it lives; the link stays a link.
    const QString target = dir.filePath(QStringLiteral("real.ini"));
    // The file moves to real.ini and a link takes its old name. A save that simply renamed a new
    // file onto `path` would replace the link and leave real.ini with the old values.
    ASSERT_TRUE(QFile::rename(path, target));
    ASSERT_TRUE(QFile::link(target, path));
    save_tsdb_settings(path, QStringLiteral("linked"), 4, QStringLiteral("tsdb_d"));
    EXPECT_TRUE(QFileInfo(path).isSymLink());
    EXPECT_EQ(load_tsdb_settings(target).host, "linked");
}

TEST_F(ConfigFile, FailedWriteBackLeavesTheFileUntouched) {
    // `mode` is set before the save and must be unchanged after it; `dbname` is the value passed
    // in, which in one case is itself the reason for the refusal.
    struct Case {
        const char *name;
        QByteArray before;
        mode_t mode;
        QString dbname;
    };
    // The dbname with a line break would otherwise end its own line and add a section of its own
    // to the file. In the last case the existing text cannot be decoded, so it cannot be carried
    // over faithfully and nothing is written.
    const Case cases[] = {
        {"read-only file", "[TSDBConnection]\nhost = a\n", 0444, QStringLiteral("tsdb_x")},
        {"line break in a value", "[TSDBConnection]\nhost = a\n", 0644, QStringLiteral("tsdb_x\n[Evil]\nk = v")},
        {"not UTF-8", "[TSDBConnection]\nhost = \xFF\n", 0644, QStringLiteral("tsdb_x")},
    };
    for (const Case &c : cases) {
        write(c.before);
        // Set after the content is written, because an ordinary user could not open a 0444 file
        // for writing.
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), c.mode), 0);
        EXPECT_THROW(save_tsdb_settings(path, QStringLiteral("b"), 5432, c.dbname), std::runtime_error) << c.name;
        EXPECT_EQ(read(), c.before) << c.name;
        EXPECT_EQ(mode(), c.mode) << c.name;
        // Makes the file writable again for the next round's write().
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    }
}

} // namespace
