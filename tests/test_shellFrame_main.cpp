/*
 * Runs the whole program entry inside a temporary directory and judges it from outside, by its
 * exit status, its stderr, the dialogs it opens and the files it leaves. Each test first prepares
 * config.ini there, or leaves it missing, and installs a ScopedDialogHook whose return value
 * answers a dialog, so that no test waits for a user.
 */
#include "modal_runner.h"
#include "sharedState_config.h"
#include "shellFrame.h"
#include "unanswered_fifo.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>
#include <unistd.h>

namespace {
// Runs the program entry in `dir` as its working directory.
int run_main_in(const QString &dir) {
    // The working directory belongs to the whole process, so it is saved here and put back for the
    // tests that follow.
    const QString old = QDir::currentPath();
    EXPECT_EQ(::chdir(dir.toLocal8Bit().constData()), 0);
    char name[] = "selvane";
    char platform[] = "-platform";
    char offscreen[] = "offscreen";
    char *argv[] = {name, platform, offscreen, nullptr};
    const int status = shellFrame_main(3, argv);
    EXPECT_EQ(::chdir(old.toLocal8Bit().constData()), 0);
    return status;
}
} // namespace

// No config.ini, a named pipe in its place (reading it would block the
// start-up for ever) or one too large to read: the same start-up error.
TEST(ProgramStart, WithoutAReadableConfigIniItStopsBeforeAnyWindow) {
    for (const char *kind : {"missing", "named pipe", "larger than 1 MiB"}) {
        SCOPED_TRACE(kind);
        QTemporaryDir dir;
        const QString ini = dir.filePath(QStringLiteral("config.ini"));
        std::unique_ptr<UnansweredFifo> fifo;
        if (std::string(kind) == "named pipe") {
            fifo = std::make_unique<UnansweredFifo>(ini.toStdString());
        } else if (std::string(kind) == "larger than 1 MiB") {
            QFile f(ini);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            // The 33 bytes before the filler put the file just over CONFIG_MAX_BYTES. QFile's
            // destructor flushes it at the end of this block, before the program starts.
            f.write("[SelvaneLogging]\nconsole = false\n" + QByteArray(int(CONFIG_MAX_BYTES), ';'));
        }
        int dialogs = 0;
        ScopedDialogHook hook([&](QDialog *) {
            ++dialogs;
            return 0;
        });
        testing::internal::CaptureStderr();
        const int status = run_main_in(dir.path());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(status, 0);
        EXPECT_NE(err.find("无法读取配置文件：config.ini"), std::string::npos) << err;
        EXPECT_EQ(dialogs, 0);
        EXPECT_FALSE(QDir(dir.filePath(QStringLiteral("log"))).exists());
        if (fifo) {
            EXPECT_FALSE(fifo->released()) << "the start-up waited on the pipe";
        }
    }
}

TEST(ProgramStart, CancellingTheConnectionDialogEndsWithStatusZero) {
    QTemporaryDir dir;
    QFile ini(dir.filePath(QStringLiteral("config.ini")));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[TSDBConnection]\nhost = 127.0.0.1\nport = 1\ndbname = tsdb_none\n\n"
              "[SelvaneLogging]\nconsole = false\n");
    ini.close();
    QStringList titles;
    // Rejected plays the user's cancelling. Collecting the titles lets the comparison below catch
    // a second dialog as well as a missing one.
    ScopedDialogHook hook([&](QDialog *d) {
        titles << d->windowTitle();
        return int(QDialog::Rejected);
    });
    EXPECT_EQ(run_main_in(dir.path()), 0);
    EXPECT_EQ(titles, QStringList{QStringLiteral("Connect to TSDB")});
}
