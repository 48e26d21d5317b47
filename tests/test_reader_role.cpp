// The README's read-only login role, made with the README's statements on a
// database where PUBLIC may neither connect nor use the schema: as that role,
// everything the program reads works (the database list, the catalogue, the
// raw and aggregate reads of the display and the export with the server
// clock, the still-running question) in both autocommit modes, and writing
// or creating is refused. The role makes temporary tables through PUBLIC's
// TEMP right on the database until the README's REVOKE takes it away.
#include "feedScheduler_tasks.h"
#include "testdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

const std::string kRole = "selvane_reader";
// The database the README's statements name; the test's own takes its place.
const std::string kReadmeDb = "tsdb_plant";
const std::string kRoleStatements = R"(CREATE ROLE selvane_reader LOGIN;
GRANT CONNECT ON DATABASE tsdb_plant TO selvane_reader;
GRANT USAGE ON SCHEMA public TO selvane_reader;
GRANT SELECT ON public.tag_info, public.tsdata, public.tsdata_minutely, public.tsdata_hourly
    TO selvane_reader;)";
const std::string kRevokeTemp = "REVOKE TEMPORARY ON DATABASE tsdb_plant FROM PUBLIC;";

std::string readme() {
    const char *root = std::getenv("SELVANE_SOURCE_DIR");
    std::ifstream in(std::string(root ? root : ".") + "/README.md");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text as the README shows a block: each line indented by four spaces.
std::string as_readme_block(const std::string &text) {
    std::string out = "    ";
    for (char c : text) {
        out += c;
        if (c == '\n')
            out += "    ";
    }
    return out;
}

std::string replaced(std::string text, const std::string &from, const std::string &to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

histlink::AwareTime at(qint64 sec) {
    histlink::AwareTime t;
    t.epoch_us = sec * 1000000;
    return t;
}

// 2025-12-18 00:00:00 UTC.
constexpr qint64 T0 = 1766016000;

// Drops the role once the test's database, which holds its grants, is gone.
struct RoleDropper {
    ~RoleDropper() {
        if (auto admin = histlink::get_conn(TestDb::admin_settings())) {
            try {
                admin->exec("DROP ROLE IF EXISTS " + kRole);
            } catch (...) {
            }
        }
    }
};

} // namespace

TEST(ReaderRole, ReadsWhatTheProgramReadsAndNothingMore) {
    for (const std::string &statements : {kRoleStatements, kRevokeTemp})
        ASSERT_NE(readme().find(as_readme_block(statements) + "\n"), std::string::npos) << "the README does not show:\n"
                                                                                        << statements;
    const RoleDropper dropper; // declared first: runs after the database is dropped
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    auto admin = histlink::get_conn(TestDb::admin_settings());
    ASSERT_TRUE(admin);
    admin->exec("DROP ROLE IF EXISTS " + kRole);
    // PUBLIC keeps the TEMP right every database gives it by default.
    admin->exec("REVOKE CONNECT ON DATABASE " + db.name() + " FROM PUBLIC");
    db.exec("REVOKE ALL ON SCHEMA public FROM PUBLIC;"
            "INSERT INTO public.tsdata SELECT to_timestamp(" +
            std::to_string(T0) +
            " + s), t, s, 192 FROM generate_series(0, 119) s, generate_series(1, 2) t;"
            "INSERT INTO public.tsdata_minutely SELECT to_timestamp(" +
            std::to_string(T0) +
            " + m * 60), t, m, m + 0.5, m, m FROM generate_series(0, 1) m, generate_series(1, 2) t;"
            "INSERT INTO public.tsdata_hourly SELECT to_timestamp(" +
            std::to_string(T0) + "), t, 7, 7.5, 7, 7 FROM generate_series(1, 2) t");
    db.exec(replaced(kRoleStatements, kReadmeDb, db.name()));
    // The README gives the password with psql's \password, which sends it hashed.
    const std::string password = "reader-" + std::to_string(::getpid());
    admin->exec("ALTER ROLE " + kRole + " PASSWORD '" + password + "'");
    const auto role_settings = [&](bool autocommit) {
        histlink::ConnSettings s = db.settings(autocommit);
        s.user = kRole;
        s.password = password;
        return s;
    };

    // Temporary tables are open to the role until the README's REVOKE; a
    // session checks the right when it makes its first one.
    {
        const histlink::ConnPtr c = histlink::get_conn(role_settings(true));
        ASSERT_TRUE(c);
        EXPECT_NO_THROW(c->exec("CREATE TEMP TABLE t (a int)"));
        c->close();
    }
    admin->exec(replaced(kRevokeTemp, kReadmeDb, db.name()));

    for (bool autocommit : {true, false}) {
        SCOPED_TRACE(autocommit ? "autocommit" : "transaction");
        const histlink::ConnSettings s = role_settings(autocommit);

        const auto names = histlink::fetch_available_tsdbs(s);
        EXPECT_NE(std::find(names.begin(), names.end(), db.name()), names.end());

        const auto feed_db = postgres_feed_database();
        std::string why;
        const histlink::ConnPtr c = feed_db->open(s, why);
        ASSERT_TRUE(c) << why;
        const auto tags = histlink::get_all_tags(c);
        ASSERT_FALSE(tags.empty());
        EXPECT_EQ(tags.front().tag_name, "FIC101.PV");
        EXPECT_EQ(tags.front().desc(), "Feed flow");

        const AlignedSeries raw = feed_db->read_raw(c, {1, 2}, at(T0), at(T0 + 119));
        ASSERT_EQ(raw.times.size(), 120u);
        EXPECT_EQ(raw.values.at(119, 1), 119.0f);
        const AlignedSeries minutes =
            feed_db->read_aggregated(c, "tsdata_minutely", "avg_value", {1, 2}, at(T0), at(T0 + 119));
        ASSERT_EQ(minutes.times.size(), 2u);
        EXPECT_EQ(minutes.values.at(1, 0), 1.5f);
        const AlignedSeries hours =
            feed_db->read_aggregated(c, "tsdata_hourly", "avg_value", {1, 2}, at(T0), at(T0 + 3599));
        ASSERT_EQ(hours.times.size(), 1u);
        EXPECT_EQ(hours.values.at(0, 1), 7.5f);
        EXPECT_TRUE(feed_db->server_now(c).has_value());
        EXPECT_FALSE(c->in_transaction());

        // A silent statement of the role's own is found running by the
        // question, asked with the same login.
        const auto holder = db.connect(false);
        c->set_reply_timeout(std::chrono::seconds(1));
        run_past_the_question(holder, ::getpid(), [&] {
            c->exec("SELECT pg_advisory_xact_lock_shared(" + std::to_string(::getpid()) + ")");
        });
        EXPECT_FALSE(c->closed());
        c->rollback();

        for (const char *write :
             {"INSERT INTO public.tsdata VALUES (now(), 1, 1, 192)", "UPDATE public.tag_info SET tag_name = 'x'",
              "CREATE TABLE public.x (a int)", "CREATE TEMP TABLE t (a int)"}) {
            SCOPED_TRACE(write);
            try {
                c->exec(write);
                ADD_FAILURE() << "the role could write";
            } catch (const histlink::Error &e) {
                EXPECT_NE(std::string(e.what()).find("permission denied"), std::string::npos) << e.what();
            }
            c->rollback();
        }
        feed_db->close(c);
    }
}
