// Database access for tests: the throw-away cluster started by scripts/with-pg.sh
// exports PGHOST, PGPORT, PGUSER, PGPASSWORD and SELVANE_TEST_DB (a template
// database holding the schema and a small fixture).
#pragma once

#include "histlink/histlink.h"

#include <chrono>
#include <functional>
#include <string>

// A catalogue record for tests; `desc` becomes the description's "desc" entry.
histlink::TagInfo test_tag(int id, const std::string &name, const char *desc = nullptr);

// Settings of the throw-away cluster for `dbname`; false when there is none.
bool test_db_settings(histlink::ConnSettings &out, const std::string &dbname = {});
// True when CI=true: then a missing server fails a test instead of skipping it.
bool test_db_required();
std::string test_db_missing_reason();

// Polls `done` off the event loop until it holds or `limit` has passed;
// whether it held. For conditions no Qt signal announces (a server's state,
// another thread's progress).
bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Runs `run`, whose statement waits for advisory lock `key`, while `holder`
// (autocommit off) holds that lock, and releases it only once the reply
// timeout has passed and the still-running question has been answered (a
// second question has begun): the statement stays silent past its reply
// timeout however slow the machine, and the server side is the test's to
// end. Counts this thread's waits meanwhile (histlink::set_event_loop_thread).
void run_past_the_question(const histlink::ConnPtr &holder, int key, const std::function<void()> &run);

// A database of its own for one test, copied from the fixture template and
// dropped at the end, so tests never see each other's rows.
class TestDb {
public:
    TestDb();
    ~TestDb();
    TestDb(const TestDb &) = delete;
    TestDb &operator=(const TestDb &) = delete;

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }
    const std::string &name() const { return name_; }
    histlink::ConnSettings settings(bool autocommit = true) const;
    histlink::ConnPtr connect(bool autocommit = true) const;
    // Runs SQL on a private autocommit connection; throws histlink::Error.
    void exec(const std::string &sql) const;
    // Settings of the maintenance database, for admin work (terminating backends).
    static histlink::ConnSettings admin_settings();

private:
    bool ok_ = false;
    std::string error_;
    std::string name_;
};

// In a GoogleTest body: skip without a cluster, or fail when CI requires one.
#define SELVANE_REQUIRE_DB(db)                                                                                         \
    do {                                                                                                               \
        if (!(db).ok()) {                                                                                              \
            if (test_db_required())                                                                                    \
                FAIL() << "no PostgreSQL test cluster: " << (db).error();                                              \
            GTEST_SKIP() << "no PostgreSQL test cluster: " << (db).error();                                            \
        }                                                                                                              \
    } while (0)

// In a Qt Test slot: the same with QFAIL/QSKIP.
#define SELVANE_QREQUIRE_DB(db)                                                                                        \
    do {                                                                                                               \
        if (!(db).ok()) {                                                                                              \
            if (test_db_required())                                                                                    \
                QFAIL(("no PostgreSQL test cluster: " + (db).error()).c_str());                                        \
            QSKIP(("no PostgreSQL test cluster: " + (db).error()).c_str());                                            \
        }                                                                                                              \
    } while (0)
