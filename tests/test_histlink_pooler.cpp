// histlink behind Debian's pgbouncer. scripts/with-pgbouncer.sh runs this in
// session and in transaction pooling (SELVANE_POOL_MODE): PGPORT then leads to
// the pooler, SELVANE_SERVER_PORT to the server itself. Run without it, the
// cases that need a pooler skip.
#include "histlink/histlink.h"
#include "seriesQuery.h"
#include "testdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string pool_mode() {
    const char *m = std::getenv("SELVANE_POOL_MODE");
    return m ? m : "";
}

histlink::AwareTime at(std::int64_t sec) {
    return histlink::AwareTime{sec * 1000000, 0};
}

std::string copied(const histlink::ConnPtr &c, const std::string &select) {
    std::string out;
    c->copy_out("COPY (" + select + ") TO STDOUT", [&](const char *d, std::size_t n) { out.append(d, n); });
    return out;
}

} // namespace

#define REQUIRE_POOLER()                                                                                               \
    do {                                                                                                               \
        if (pool_mode().empty())                                                                                       \
            GTEST_SKIP() << "no pooler: run through scripts/with-pgbouncer.sh session|transaction";                    \
    } while (0)

// The program connects through the pooler at all (it sends no start-up
// options) and every kind of read answers, leaving no transaction open.
TEST(HistlinkPooler, EveryReadAnswersThroughThePooler) {
    REQUIRE_POOLER();
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    SCOPED_TRACE(pool_mode());
    db.exec("INSERT INTO tsdata (time_stamp, tag_id, value, value_quality) "
            "SELECT to_timestamp(1000 + s), 1 + s % 2, s, 192 FROM generate_series(0, 9) s;"
            "INSERT INTO tsdata_minutely (time_stamp, tag_id, first_value, avg_value, max_value, min_value) "
            "VALUES (to_timestamp(960), 1, 1, 2, 3, 0), (to_timestamp(1020), 1, 1, 4, 5, 0)");
    for (bool autocommit : {true, false}) {
        SCOPED_TRACE(autocommit ? "autocommit" : "transaction");
        std::string why;
        auto c = histlink::get_conn(db.settings(autocommit), &why);
        ASSERT_TRUE(c) << why;
        EXPECT_EQ(histlink::get_all_tags(c).size(), 9u);
        const RawRows raw = fetch_tsdata_raw(c, {1, 2}, at(1000), at(1009));
        EXPECT_EQ(raw.ts_sec.size(), 10u);
        const auto agg =
            histlink::fetch_aggregated_tsdata_raw(c, "tsdata_minutely", "avg_value", {1}, at(960), at(1020));
        ASSERT_EQ(agg.size(), 2u);
        EXPECT_EQ(agg[1].value, 4.0);
        EXPECT_FALSE(c->in_transaction());
        const auto names = histlink::fetch_available_tsdbs(db.settings(autocommit));
        EXPECT_NE(std::find(names.begin(), names.end(), db.name()), names.end());
    }
}

// JIT is off inside the reads and nowhere else: in transaction pooling the
// next client on the same server connection finds the database's own setting.
TEST(HistlinkPooler, JitOffStaysInsideTheRead) {
    REQUIRE_POOLER();
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    SCOPED_TRACE(pool_mode());
    db.exec("ALTER DATABASE " + db.name() + " SET jit = on");
    auto reader = db.connect(true);
    auto other = db.connect(true);
    ASSERT_TRUE(reader && other);
    const std::string read = copied(reader, "SELECT current_setting('jit') || ' ' || pg_backend_pid()");
    EXPECT_EQ(read.substr(0, 4), "off ") << read;
    const auto after = other->exec("SELECT current_setting('jit'), pg_backend_pid()::text");
    EXPECT_EQ(after.text(0, 0), "on");
    if (pool_mode() == "transaction") { // serial use: the pooler hands the same server connection on
        EXPECT_EQ(read.substr(4), after.text(0, 1) + "\n");
    }
    EXPECT_EQ(reader->exec("SHOW jit").text(0, 0), "on");
    reader->begin();
    EXPECT_EQ(reader->exec("SHOW jit").text(0, 0), "off");
    reader->rollback();
}

// A statement the server still runs (waiting for a lock the test holds) is
// waited for past the reply timeout: the backend pid that libpq knows is the
// pooler's, so the question finds the statement by its marker.
TEST(HistlinkPooler, ReplyTimeoutSparesAStatementTheServerIsStillRunning) {
    REQUIRE_POOLER();
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    SCOPED_TRACE(pool_mode());
    const auto holder = db.connect(false);
    const int key = ::getpid();
    const std::string held = "SELECT pg_advisory_xact_lock_shared(" + std::to_string(key) + ")::text || 'done'";
    for (bool autocommit : {true, false}) {
        SCOPED_TRACE(autocommit ? "autocommit" : "transaction");
        auto c = db.connect(autocommit);
        ASSERT_TRUE(c);
        c->set_reply_timeout(std::chrono::seconds(1));
        run_past_the_question(holder, key, [&] { EXPECT_EQ(c->exec(held).text(0, 0), "done"); });
        c->rollback();
        run_past_the_question(holder, key, [&] { EXPECT_EQ(copied(c, held), "done\n"); });
        EXPECT_FALSE(c->closed());
    }
}

// The catalogue reads' lock timeout is local to their transaction: on the same
// connection afterwards (behind a pooler, the server connection it hands on)
// the server's own setting holds again. Also run straight against the server.
TEST(HistlinkPooler, LockTimeoutStaysInsideTheRead) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    SCOPED_TRACE(pool_mode().empty() ? "no pooler" : pool_mode());
    for (bool autocommit : {true, false}) {
        SCOPED_TRACE(autocommit ? "autocommit" : "transaction");
        auto c = db.connect(autocommit);
        ASSERT_TRUE(c);
        const auto setting = [&c] {
            const std::string value = c->exec("SHOW lock_timeout").text(0, 0);
            c->rollback(); // ends what a connection without autocommit opened
            return value;
        };
        const std::string server_default = setting();
        ASSERT_EQ(histlink::get_all_tags(c).size(), 9u);
        EXPECT_EQ(setting(), server_default) << "after the catalogue read";
        // A committed transaction too, which a session-wide setting would outlive.
        c->begin(histlink::kCatalogueLockTimeout);
        EXPECT_EQ(c->exec("SHOW lock_timeout").text(0, 0), "5s");
        c->commit();
        EXPECT_EQ(setting(), server_default) << "after a committed transaction with the limit";
    }
}
