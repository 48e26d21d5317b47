#include "testdb.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace {
const char *env(const char *name) {
    const char *v = std::getenv(name);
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

histlink::ConnPtr TestDb::connect(bool autocommit) const { return histlink::get_conn(settings(autocommit)); }

void TestDb::exec(const std::string &sql) const {
    std::string why;
    auto c = histlink::get_conn(settings(true), &why);
    if (!c)
        throw histlink::Error(why);
    c->exec_script(sql);
}
