/*
 * Gives each test a database of its own on the cluster named by the environment, and helps tests
 * wait for what the server does. TestDb copies the template through an admin connection, keeps the
 * outcome in ok_ and error_ rather than throwing, and drops the copy only if it was made. Its
 * settings, connections and scripts all start from test_db_settings with the copy's name filled
 * in.
 */
#include "testdb.h"

#include "event_loop_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace {
const char *env(const char *name) {
    const char *v = std::getenv(name);
    // A variable set to nothing counts as unset, so the defaults apply to it too.
    return (v && *v) ? v : nullptr;
}
} // namespace

histlink::TagInfo test_tag(int id, const std::string &name, const char *desc) {
    histlink::TagInfo t;
    t.tag_id = id;
    t.tag_name = name;
    if (desc)
        t.description["desc"] = desc;
    return t;
}

bool test_db_settings(histlink::ConnSettings &out, const std::string &dbname) {
    const char *port = env("PGPORT");
    const char *tmpl = env("SELVANE_TEST_DB");
    // Returns before touching `out`, so the caller's settings stay as they were.
    if (!port || !tmpl)
        return false;
    out = histlink::ConnSettings{};
    out.host = env("PGHOST") ? env("PGHOST") : "localhost";
    out.port = std::atoi(port);
    out.user = env("PGUSER") ? env("PGUSER") : "postgres";
    out.password = env("PGPASSWORD") ? env("PGPASSWORD") : "";
    out.dbname = dbname.empty() ? tmpl : dbname;
    out.autocommit = true;
    out.connect_timeout = 10;
    return true;
}

bool test_db_required() {
    const char *ci = env("CI");
    return ci && std::string(ci) == "true";
}

std::string test_db_missing_reason() {
    return "PGPORT/SELVANE_TEST_DB not set: run the tests through scripts/with-pg.sh";
}

bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it is tried at least once even with a limit of
    // zero.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void run_past_the_question(const histlink::ConnPtr &holder, int key, const std::function<void()> &run) {
    holder->exec("SELECT pg_advisory_xact_lock($1)", {std::to_string(key)});
    // Made after the lock is taken, so that the holder's own wait is not counted.
    const EventLoopWatch watch;
    std::atomic<bool> done{false};
    std::thread releaser([&] {
        const auto until = [&](const std::function<bool()> &seen) {
            eventually([&] { return done || seen(); }, std::chrono::minutes(2));
            // Asked once more because the wait also ends when `run` has returned, which does not
            // mean the condition held.
            return seen();
        };
        // A question begun; then the next wait of the statement's thread,
        // which comes only once that question read the statement as running.
        std::uint64_t asked = 0;
        const bool first = until([&] {
            const histlink::EventLoopWaits w = histlink::event_loop_waits();
            asked = w.count;
            return w.last == "question";
        });
        // If the question was seen at count 3, this waits for count 4.
        const bool second = first && until([&] { return histlink::event_loop_waits().count > asked; });
        EXPECT_TRUE(second) << "the question was not " << (first ? "answered" : "asked");
        // Done even when the question never came: ending the transaction frees the lock, without
        // which the statement in `run` could stay blocked.
        holder->rollback();
    });
    try {
        run();
    } catch (const std::exception &e) {
        // Caught here so that the join below is reached; destroying a joinable thread would end
        // the process.
        ADD_FAILURE() << e.what();
    }
    done = true;
    releaser.join();
}

histlink::ConnSettings TestDb::admin_settings() {
    histlink::ConnSettings s;
    test_db_settings(s, "postgres");
    return s;
}

TestDb::TestDb() {
    histlink::ConnSettings admin;
    if (!test_db_settings(admin, "postgres")) {
        error_ = test_db_missing_reason();
        return;
    }
    static std::atomic<int> counter{0};
    // The process id keeps parallel test programs apart and the counter the databases within one,
    // as in tsdb_t_4711_0 and tsdb_t_4711_1.
    name_ = "tsdb_t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    std::string why;
    auto conn = histlink::get_conn(admin, &why);
    if (!conn) {
        error_ = why;
        return;
    }
    const char *tmpl = std::getenv("SELVANE_TEST_DB");
    // Copying a template fails while another copy is being made: retry a little.
    for (int attempt = 0; attempt < 50; ++attempt) {
        try {
            conn->exec("CREATE DATABASE " + name_ + " TEMPLATE " + tmpl);
            ok_ = true;
            return;
        } catch (const histlink::Error &e) {
            error_ = e.what();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

TestDb::~TestDb() {
    if (!ok_)
        return;
    auto conn = histlink::get_conn(admin_settings());
    if (!conn)
        return;
    try {
        // FORCE ends connections the test left open, which would otherwise block the drop. Errors
        // are swallowed because none may leave a destructor.
        conn->exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (...) {
    }
}

histlink::ConnSettings TestDb::settings(bool autocommit) const {
    histlink::ConnSettings s;
    test_db_settings(s, name_);
    s.autocommit = autocommit;
    return s;
}

histlink::ConnPtr TestDb::connect(bool autocommit) const {
    return histlink::get_conn(settings(autocommit));
}

void TestDb::exec(const std::string &sql) const {
    std::string why;
    // Autocommit makes the script's changes visible to the test's other connections.
    auto c = histlink::get_conn(settings(true), &why);
    if (!c)
        throw histlink::Error(why);
    c->exec_script(sql);
}
