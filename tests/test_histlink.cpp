#include "event_loop_watch.h"
#include "histlink/histlink.h"
#include "stallproxy.h"
#include "testdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using histlink::AwareTime;

namespace {
const std::string kRolePassword = "hl-test-role";

// Bounds a wait that a fault could make endless: unless disarmed (destroyed)
// within `limit`, fails the running case with a message and calls `unstick`
// (a resumed proxy, a released lock), so that the wait ends and the case goes
// on to report instead of holding the executable until the ctest timeout.
class Watchdog {
public:
    Watchdog(std::chrono::milliseconds limit, std::string what, std::function<void()> unstick)
        : thread_([this, limit, what = std::move(what), unstick = std::move(unstick)] {
              std::unique_lock<std::mutex> lock(m_);
              if (cv_.wait_for(lock, limit, [this] { return done_; }))
                  return;
              ADD_FAILURE() << what << " did not end within " << limit.count() << " ms";
              unstick();
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_; // last: starts once the members above exist
};

AwareTime at(std::int64_t sec) {
    return AwareTime{sec * 1000000, 0};
}

// State of a backend as the server sees it ("idle", "idle in transaction", ...).
std::string backend_state(int pid) {
    auto admin = histlink::get_conn(TestDb::admin_settings());
    auto r = admin->exec("SELECT state FROM pg_stat_activity WHERE pid = $1", {std::to_string(pid)});
    return r.rows() ? r.text(0, 0) : std::string("gone");
}

// Whether the server shows backend `pid` running a statement that contains `text`.
bool running_on_server(const histlink::ConnPtr &admin, int pid, const std::string &text) {
    return admin
               ->exec("SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND state = 'active' "
                      "AND strpos(query, $2) > 0",
                      {std::to_string(pid), text})
               .text(0, 0) == "1";
}

int closed_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(s); // nothing listens there any more
    return ntohs(a.sin_port);
}
} // namespace

TEST(HistlinkConnect, FailuresGiveNullWithAReason) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    auto s = db.settings();
    s.password = "definitely-wrong";
    std::string why;
    EXPECT_EQ(histlink::get_conn(s, &why), nullptr);
    EXPECT_NE(why.find("password"), std::string::npos) << why;

    s = db.settings();
    s.port = closed_port();
    why.clear();
    EXPECT_EQ(histlink::get_conn(s, &why), nullptr);
    EXPECT_FALSE(why.empty());

    s = db.settings();
    s.dbname = "tsdb_fixture host=elsewhere"; // a name is only a name
    why.clear();
    EXPECT_EQ(histlink::get_conn(s, &why), nullptr);
    EXPECT_NE(why.find("does not exist"), std::string::npos) << why;
}

// JIT is off inside the program's reads (a copy, a transaction the
// connection opens) and nowhere else: a session keeps the server's own
// setting, so nothing is left behind on a server connection a pooler hands on.
TEST(HistlinkConnect, ReadsRunWithJitOffWithoutLeavingItBehind) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    db.exec("ALTER DATABASE " + db.name() + " SET jit = on");
    const auto copied = [](const histlink::ConnPtr &c, const std::string &sql) {
        std::string out;
        c->copy_out("COPY (" + sql + ") TO STDOUT", [&](const char *d, std::size_t n) { out.append(d, n); });
        return out;
    };
    for (bool autocommit : {true, false}) {
        SCOPED_TRACE(autocommit ? "autocommit" : "transaction");
        auto c = db.connect(autocommit);
        ASSERT_TRUE(c);
        EXPECT_EQ(copied(c, "SELECT current_setting('jit')"), "off\n");
        c->rollback();
        c->begin();
        EXPECT_EQ(c->exec("SHOW jit").text(0, 0), "off");
        c->rollback();
        c->set_autocommit(true);
        EXPECT_EQ(c->exec("SHOW jit").text(0, 0), "on") << "the session keeps its own setting";
    }
}

// A server that refuses the setting (here: the function that sets it is not
// open to the role) still serves every read.
TEST(HistlinkConnect, ReadsGoOnWhereTheJitSettingIsRefused) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    const std::string role = "hl_nojit_" + std::to_string(::getpid());
    auto admin = histlink::get_conn(TestDb::admin_settings());
    auto s = db.settings(false);
    admin->exec("CREATE ROLE " + role + " LOGIN PASSWORD '" + kRolePassword + "'");
    s.password = kRolePassword;
    db.exec("REVOKE EXECUTE ON FUNCTION pg_catalog.set_config(text, text, boolean) FROM PUBLIC; "
            "GRANT SELECT ON ALL TABLES IN SCHEMA public TO " +
            role);
    s.user = role;
    for (bool autocommit : {true, false}) {
        SCOPED_TRACE(autocommit ? "autocommit" : "transaction");
        s.autocommit = autocommit;
        auto c = histlink::get_conn(s);
        ASSERT_TRUE(c);
        EXPECT_THROW(c->exec("SELECT pg_catalog.set_config('jit', 'off', true)"), histlink::Error); // refused indeed
        c->rollback();
        for (int round = 0; round < 2; ++round) { // when refused, and once it is known to be
            std::string out;
            c->copy_out("COPY (SELECT count(*) FROM public.tag_info) TO STDOUT",
                        [&](const char *d, std::size_t n) { out.append(d, n); });
            EXPECT_EQ(out, "10\n");
            EXPECT_EQ(histlink::get_all_tags(c).size(), 9u);
            EXPECT_EQ(c->exec("SELECT count(*) FROM public.tag_info").text(0, 0), "10");
            c->rollback();
        }
    }
    db.exec("DROP OWNED BY " + role);
    admin->exec("DROP ROLE " + role);
}

TEST(HistlinkConnect, CloseIsIdempotentAndLaterCallsFailClearly) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    auto c = db.connect();
    ASSERT_TRUE(c);
    EXPECT_TRUE(histlink::ping(c));
    c->close();
    c->close();
    EXPECT_TRUE(c->closed());
    EXPECT_FALSE(histlink::ping(c));
    EXPECT_FALSE(histlink::ping(nullptr));
    try {
        c->exec("SELECT 1");
        FAIL() << "exec on a closed connection";
    } catch (const histlink::Error &e) {
        EXPECT_STREQ(e.what(), "connection already closed");
    }
}

// A session the server ended is closed as soon as libpq can tell: idle or in
// a transaction, without a statement to find out; and after a statement that
// broke on it.
TEST(HistlinkConnect, ABrokenConnectionIsClosedAtOnce) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    auto admin = histlink::get_conn(TestDb::admin_settings());
    const auto terminate = [&](int pid) {
        admin->exec("SELECT pg_terminate_backend($1, 5000)", {std::to_string(pid)});
    };
    const auto closed_soon = [](const histlink::ConnPtr &c) {
        // The farewell reaches the socket a moment after the backend exits.
        for (int i = 0; i < 100 && !c->closed(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return c->closed();
    };
    for (bool in_transaction : {false, true}) {
        SCOPED_TRACE(in_transaction ? "idle in transaction" : "idle");
        auto c = db.connect(!in_transaction);
        ASSERT_TRUE(c);
        c->exec("SELECT 1");
        EXPECT_FALSE(c->closed());
        terminate(c->backend_pid());
        EXPECT_TRUE(closed_soon(c));
        EXPECT_FALSE(histlink::ping(c));
        EXPECT_THROW(c->exec("SELECT 1"), histlink::Error);
    }
    {
        SCOPED_TRACE("statement");
        auto c = db.connect(false);
        ASSERT_TRUE(c);
        const int pid = c->backend_pid(); // asked before: the statement holds the connection
        std::thread killer([&] {
            // Once the server runs it: a kill before the statement is another case.
            EXPECT_TRUE(eventually([&] { return running_on_server(admin, pid, "pg_sleep(5)"); }));
            terminate(pid);
        });
        EXPECT_THROW(c->exec("SELECT pg_sleep(5)"), histlink::Error);
        killer.join();
        EXPECT_TRUE(c->closed()); // at once, no wait
        EXPECT_FALSE(histlink::ping(c));
    }
}

// A server that stops answering while its kernel still acknowledges holds a
// statement only for the reply timeout; then the connection is closed.
TEST(HistlinkConnect, ReplyTimeoutEndsEveryKindOfStatementOnAStalledServer) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    StallProxy proxy(db.settings().host, db.settings().port);
    ASSERT_TRUE(proxy.ok());
    histlink::ConnSettings s = proxy.routed(db.settings(false));
    const std::vector<std::pair<const char *, std::function<void(const histlink::ConnPtr &)>>> statements{
        {"exec", [](const histlink::ConnPtr &c) { c->exec("SELECT 1"); }},
        {"copy",
         [](const histlink::ConnPtr &c) {
             c->copy_out("COPY (SELECT 1) TO STDOUT", [](const char *, std::size_t) {});
         }},
        {"ping",
         [](const histlink::ConnPtr &c) {
             if (!histlink::ping(c))
                 throw histlink::Error("ping: no answer");
         }},
    };
    for (const auto &[name, run] : statements) {
        SCOPED_TRACE(name);
        auto c = histlink::get_conn(s);
        ASSERT_TRUE(c);
        c->set_reply_timeout(std::chrono::milliseconds(500));
        run(c); // an answering server is not affected
        c->rollback();
        proxy.pause();
        const auto t0 = std::chrono::steady_clock::now();
        // The reply timeout, then the question's limit, which the stalled server holds too.
        const auto bound = std::chrono::milliseconds(500) + histlink::kQuestionLimit + std::chrono::seconds(20);
        {
            Watchdog dog(bound, std::string(name) + " on a stalled server", [&] { proxy.resume(); });
            EXPECT_THROW(run(c), histlink::Error);
        }
        const auto waited = std::chrono::steady_clock::now() - t0;
        proxy.resume();
        EXPECT_GE(waited, std::chrono::milliseconds(450) + histlink::kQuestionLimit);
        EXPECT_TRUE(c->closed());
        try {
            c->exec("SELECT 1");
            ADD_FAILURE() << "a dropped connection answered";
        } catch (const histlink::Error &e) {
            EXPECT_STREQ(e.what(), "connection already closed");
        }
    }
}

// A connection the network silently drops while the server and new
// connections are fine: the question finds the session idle after an earlier
// statement (the new one never arrived), so the statement ends at the reply
// timeout, as it does when the server has finished and only the answer is held.
TEST(HistlinkConnect, ReplyTimeoutEndsAStatementTheServerIsNotRunning) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    StallProxy proxy(db.settings().host, db.settings().port);
    ASSERT_TRUE(proxy.ok());
    for (bool autocommit : {true, false}) {
        SCOPED_TRACE(autocommit ? "autocommit" : "transaction");
        auto c = histlink::get_conn(proxy.routed(db.settings(autocommit)));
        ASSERT_TRUE(c);
        c->set_reply_timeout(std::chrono::milliseconds(500));
        c->exec("SELECT 1");
        proxy.freeze_sessions();
        const auto t0 = std::chrono::steady_clock::now();
        try {
            Watchdog dog(std::chrono::seconds(30), "a statement on a dropped connection", [&] { proxy.resume(); });
            c->exec("SELECT 2");
            ADD_FAILURE() << "a statement on a dropped connection answered";
        } catch (const histlink::Error &e) {
            EXPECT_STREQ(e.what(), "no answer from the server for 500 ms; the connection was closed");
        }
        const auto waited = std::chrono::steady_clock::now() - t0;
        proxy.resume();
        EXPECT_LT(waited, histlink::kQuestionLimit) << "one question settles it, long before its own limit";
        EXPECT_TRUE(c->closed());
    }
}

// A server that is silent because it is still working (a long sort sends
// nothing before its first row, here a lock the test holds) is waited for
// past the reply timeout, the question asked and answered meanwhile.
TEST(HistlinkConnect, ReplyTimeoutSparesAStatementTheServerIsStillRunning) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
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
        std::string copied;
        run_past_the_question(holder, key, [&] {
            c->copy_out("COPY (" + held + ") TO STDOUT",
                        [&](const char *data, std::size_t size) { copied.append(data, size); });
        });
        EXPECT_EQ(copied, "done\n");
        EXPECT_FALSE(c->closed());
    }
}

// A statement the server runs while every question whether it still does
// tells nothing. Blocked on advisory lock `key` (held by `holder`), `run` the
// statement on this thread; `run` returns what it threw ("" when it answered).
// Then checks: the error, the connection closed, how many questions were
// asked, and the statement ended on the server too (cancelled).
struct GivenUp {
    std::string error;
    std::uint64_t questions = 0;
};
GivenUp run_until_given_up(const histlink::ConnPtr &c, const histlink::ConnPtr &holder, int key,
                           const std::function<void()> &unstick) {
    GivenUp out;
    const auto admin = histlink::get_conn(TestDb::admin_settings());
    const int pid = c->backend_pid();
    holder->exec("SELECT pg_advisory_xact_lock($1)", {std::to_string(key)});
    {
        const EventLoopWatch watch;
        Watchdog dog(std::chrono::seconds(90), "a statement whose questions tell nothing", [&] {
            unstick();
            holder->rollback();
        });
        try {
            c->exec("SELECT pg_advisory_xact_lock_shared(" + std::to_string(key) + ")");
        } catch (const histlink::Error &e) {
            out.error = e.what();
        }
        out.questions = watch.waits() - 1; // the wait for the reply, then one per question
    }
    EXPECT_TRUE(c->closed());
    // Given up, the statement ends on the server too: else it would hold its
    // locks and its backend for as long as it runs.
    EXPECT_TRUE(eventually([&] { return !running_on_server(admin, pid, "pg_advisory_xact_lock_shared"); },
                           std::chrono::seconds(10)))
        << "still running on the server after the give-up";
    holder->rollback();
    return out;
}

// Questions the server takes and never answers (a stalled pooler, a server
// past its login) tell nothing: the third in a row gives the statement up,
// and an answered question in between starts the count again.
TEST(HistlinkConnect, ThreeUntoldQuestionsInARowGiveAStatementUp) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    StallProxy proxy(db.settings().host, db.settings().port);
    ASSERT_TRUE(proxy.ok());
    const auto holder = db.connect(false);
    struct Case {
        const char *name;
        std::vector<int> answered; // questions let through: 1 for the first
        std::uint64_t questions;   // asked until the give-up
    };
    // Three, not histlink::kUntoldQuestionsLimit: the bound that the program's
    // waits are built on (3 x (reply timeout + question limit)).
    const Case cases[] = {
        {"none answered", {}, 3},
        {"the third answered", {3}, 6},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Connection 1 is the statement's own, which passes whole; question n
        // is connection n + 1.
        std::vector<int> spared{1};
        for (int q : k.answered)
            spared.push_back(q + 1);
        proxy.hold_after_login(spared);
        histlink::ConnSettings s = proxy.routed(db.settings(true));
        s.question_limit = std::chrono::seconds(2);
        auto c = histlink::get_conn(s);
        ASSERT_TRUE(c);
        c->set_reply_timeout(std::chrono::milliseconds(300));
        const GivenUp given_up = run_until_given_up(c, holder, ::getpid(), [&] { proxy.resume(); });
        EXPECT_EQ(given_up.questions, k.questions);
        EXPECT_EQ(given_up.error.rfind("no answer from the server for ", 0), 0u) << given_up.error;
        EXPECT_EQ(given_up.error.substr(given_up.error.find(';')), "; the connection was closed") << given_up.error;
        proxy.resume();
    }
}

// A role at its connection limit cannot ask on a second connection: the
// question is refused, which tells nothing. A statement that ends within two
// questions runs to its end; one still silent at the third is given up like
// one whose questions go unanswered, but its message says that the server
// could not be asked, not that it did not answer.
TEST(HistlinkConnect, QuestionsRefusedAtTheRolesConnectionLimit) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    const std::string role = "hl_limit_" + std::to_string(::getpid());
    auto admin = histlink::get_conn(TestDb::admin_settings());
    admin->exec("CREATE ROLE " + role + " LOGIN CONNECTION LIMIT 1 PASSWORD '" + kRolePassword + "'");
    auto s = db.settings(true);
    s.user = role;
    s.password = kRolePassword;
    {
        auto c = histlink::get_conn(s);
        ASSERT_TRUE(c);
        std::string why;
        EXPECT_EQ(histlink::get_conn(s, &why), nullptr);
        EXPECT_NE(why.find("too many connections"), std::string::npos) << why;
        c->set_reply_timeout(std::chrono::milliseconds(500));
        try {
            EXPECT_EQ(c->exec("SELECT pg_sleep(1.2)::text || 'done'").text(0, 0), "done");
        } catch (const histlink::Error &e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_FALSE(c->closed());

        const GivenUp given_up = run_until_given_up(c, db.connect(false), ::getpid(), [] {});
        EXPECT_EQ(given_up.questions, 3u);
        const std::string head = "the server could not be asked whether the statement was still running, as it "
                                 "allowed no further connection (";
        EXPECT_EQ(given_up.error.rfind(head, 0), 0u) << given_up.error;
        EXPECT_NE(given_up.error.find("too many connections for role \"" + role + "\"", head.size()), std::string::npos)
            << given_up.error;
        EXPECT_NE(given_up.error.find("); gave up after "), std::string::npos) << given_up.error;
        EXPECT_EQ(given_up.error.substr(given_up.error.rfind(';')), "; the connection was closed") << given_up.error;
        EXPECT_EQ(given_up.error.find("no answer"), std::string::npos) << given_up.error;
    }
    admin->exec("DROP ROLE " + role);
}

// An interrupter ends, from another thread, a connection attempt or a
// statement that a stalled server holds; without it the attempt still ends at
// the connect timeout.
TEST(HistlinkConnect, InterrupterEndsWaitsOnAStalledServerAtOnce) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    StallProxy proxy(db.settings().host, db.settings().port);
    ASSERT_TRUE(proxy.ok());
    histlink::ConnSettings s = proxy.routed(db.settings(false));
    s.connect_timeout = 30;
    using Clock = std::chrono::steady_clock;
    // Triggers once this thread has begun its wait on the stalled server.
    EventLoopWatch watch;
    const auto trigger_later = [](const std::shared_ptr<histlink::Interrupter> &i) {
        histlink::reset_event_loop_waits();
        return std::thread([i] {
            EXPECT_TRUE(eventually([] { return histlink::event_loop_waits().count > 0; }));
            i->trigger();
        });
    };

    {
        SCOPED_TRACE("statement");
        s.interrupter = std::make_shared<histlink::Interrupter>();
        auto c = histlink::get_conn(s);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->exec("SELECT 1").text(0, 0), "1"); // an answering server is not affected
        proxy.pause();
        std::thread t = trigger_later(s.interrupter);
        const auto t0 = Clock::now();
        try {
            Watchdog dog(std::chrono::seconds(10), "an interrupted statement", [&] { proxy.resume(); });
            c->exec("SELECT 2");
            ADD_FAILURE() << "the statement ended without an answer";
        } catch (const histlink::Error &e) {
            EXPECT_STREQ(e.what(), "the wait for the server was interrupted; the connection was closed");
        }
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
        t.join();
        proxy.resume();
        EXPECT_TRUE(c->closed());
    }
    {
        SCOPED_TRACE("connection attempt");
        s.interrupter = std::make_shared<histlink::Interrupter>();
        proxy.pause();
        std::thread t = trigger_later(s.interrupter);
        const auto t0 = Clock::now();
        std::string why;
        {
            Watchdog dog(std::chrono::seconds(10), "an interrupted connection attempt", [&] { proxy.resume(); });
            EXPECT_EQ(histlink::get_conn(s, &why), nullptr);
        }
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
        EXPECT_EQ(why, "the connection attempt was interrupted");
        t.join();
        // Made after the trigger: fails without waiting at all.
        why.clear();
        EXPECT_EQ(histlink::get_conn(s, &why), nullptr);
        EXPECT_EQ(why, "the connection attempt was interrupted");
        proxy.resume();
    }
    {
        SCOPED_TRACE("connect timeout");
        s.interrupter = std::make_shared<histlink::Interrupter>();
        s.connect_timeout = 1; // libpq's least, two seconds, applies
        proxy.pause();
        const auto t0 = Clock::now();
        std::string why;
        {
            Watchdog dog(std::chrono::seconds(10), "a connection attempt on a stalled server", [&] { proxy.resume(); });
            EXPECT_EQ(histlink::get_conn(s, &why), nullptr);
        }
        const auto waited = Clock::now() - t0;
        proxy.resume();
        EXPECT_GE(waited, std::chrono::milliseconds(1900));
        EXPECT_LT(waited, std::chrono::seconds(10));
        EXPECT_NE(why.find("timeout expired"), std::string::npos) << why;
    }
}

// The waits of the thread registered as the event loop's are counted, with
// what they waited for; those of other threads are not.
TEST(HistlinkWaits, WaitsOnTheEventLoopThreadAreCounted) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    const auto admin = histlink::get_conn(TestDb::admin_settings());
    ASSERT_TRUE(admin);
    EventLoopWatch watch;
    // What `act` adds to the count, and the last kind then.
    const auto counted = [](const std::function<void()> &act) {
        const std::uint64_t before = histlink::event_loop_waits().count;
        act();
        const histlink::EventLoopWaits after = histlink::event_loop_waits();
        return std::make_pair(after.count - before, after.last);
    };
    histlink::ConnPtr c;
    std::thread([&] {
        c = db.connect();
        c->exec("SELECT 1");
    }).join();
    ASSERT_TRUE(c);
    EXPECT_EQ(histlink::event_loop_waits().count, 0u) << "another thread's waits";

    {
        SCOPED_TRACE("a connection attempt to a silent listener");
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), len), 0);
        ASSERT_EQ(::listen(fd, 4), 0); // accepts in the kernel, never answers
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
        histlink::ConnSettings s;
        s.host = "127.0.0.1";
        s.port = ntohs(a.sin_port);
        s.connect_timeout = 1;
        EXPECT_EQ(counted([&] { EXPECT_EQ(histlink::get_conn(s), nullptr); }),
                  std::make_pair(std::uint64_t{1}, std::string("connect")));
        ::close(fd);
    }
    EXPECT_EQ(counted([&] { c->exec("SELECT 1"); }), std::make_pair(std::uint64_t{1}, std::string("reply")));
    {
        SCOPED_TRACE("a connection that a statement on another thread holds");
        const auto holder = db.connect(false);
        const std::string key = std::to_string(::getpid());
        holder->exec("SELECT pg_advisory_xact_lock(" + key + ")");
        const int pid = c->backend_pid();
        std::thread reader([&] { EXPECT_NO_THROW(c->exec("SELECT pg_advisory_xact_lock_shared(" + key + ")")); });
        ASSERT_TRUE(eventually([&] { return running_on_server(admin, pid, "pg_advisory_xact_lock_shared"); }));
        std::thread releaser([&] {
            EXPECT_TRUE(eventually([] { return histlink::event_loop_waits().last == "lock"; }));
            holder->rollback();
        });
        EXPECT_EQ(counted([&] { c->close(); }), // waits for the statement to end
                  std::make_pair(std::uint64_t{1}, std::string("lock")));
        releaser.join();
        reader.join();
    }
    {
        SCOPED_TRACE("the still-running question");
        const auto holder = db.connect(false);
        auto q = db.connect();
        ASSERT_TRUE(q);
        q->set_reply_timeout(std::chrono::seconds(1));
        run_past_the_question(holder, ::getpid(), [&] {
            q->exec("SELECT pg_advisory_xact_lock_shared(" + std::to_string(::getpid()) + ")");
        });
    }
}

TEST(HistlinkConnect, AutocommitOffOpensATransactionThatRollbackEnds) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    auto c = db.connect(false);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->in_transaction());
    c->exec("SELECT 1");
    EXPECT_TRUE(c->in_transaction());
    c->rollback();
    EXPECT_FALSE(c->in_transaction());
    // A failed statement leaves the transaction failed; ping rolls it back.
    EXPECT_THROW(c->exec("SELECT no_such_column FROM public.tag_info"), histlink::Error);
    EXPECT_TRUE(histlink::ping(c));
    EXPECT_FALSE(c->in_transaction());

    auto a = db.connect(true);
    a->exec("SELECT 1");
    EXPECT_FALSE(a->in_transaction());
}

TEST(HistlinkCatalogue, OnlyTsdbDatabasesSorted) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    auto admin = histlink::get_conn(TestDb::admin_settings());
    const std::string suffix = std::to_string(::getpid());
    for (const char *n : {"tsdb_zz_", "tsdb_aa_", "other_"})
        admin->exec(std::string("CREATE DATABASE ") + n + suffix);
    const auto names = histlink::fetch_available_tsdbs(db.settings());
    for (const char *n : {"tsdb_zz_", "tsdb_aa_", "other_"})
        admin->exec(std::string("DROP DATABASE ") + n + suffix);

    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    for (const auto &n : names)
        EXPECT_EQ(n.rfind("tsdb", 0), 0u) << n;
    EXPECT_NE(std::find(names.begin(), names.end(), "tsdb_aa_" + suffix), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "tsdb_zz_" + suffix), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "other_" + suffix), names.end());

    auto bad = db.settings();
    bad.port = closed_port();
    EXPECT_THROW(histlink::fetch_available_tsdbs(bad), histlink::Error);
}

TEST(HistlinkCatalogue, TagsLeaveOutDeletedOnesAndCarryDescriptions) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    for (bool autocommit : {true, false}) {
        auto c = db.connect(autocommit);
        const auto tags = histlink::get_all_tags(c);
        std::vector<int> ids;
        for (const auto &t : tags)
            ids.push_back(t.tag_id);
        EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 6, 7, 8, 9, 10})); // an unset deleted flag lists
        EXPECT_EQ(tags[7].tag_name, "");                                // no name: an empty one
        EXPECT_EQ(tags[7].desc(), "No name");
        EXPECT_EQ(tags[0].tag_name, "FIC101.PV");
        EXPECT_EQ(tags[0].desc(), "Feed flow");
        EXPECT_EQ(tags[0].description.at("unit"), "m3/h");
        EXPECT_EQ(tags[2].desc(), "反应器压力");
        EXPECT_EQ(tags[3].desc(), "");            // no "desc" key
        EXPECT_TRUE(tags[4].description.empty()); // NULL description
        EXPECT_EQ(histlink::get_all_tags(c, true).size(), 10u);
        EXPECT_EQ(backend_state(c->backend_pid()), "idle");
    }
}

// A catalogue read behind a lock held by another session gives up after the
// lock timeout with a clear message, even though the server reports the wait
// as a working statement, and leaves its connection usable.
TEST(HistlinkCatalogue, TagsBehindAHeldLockFailWithinTheLockTimeout) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    auto locker = db.connect(false);
    ASSERT_TRUE(locker);
    locker->exec("LOCK TABLE public.tag_info IN ACCESS EXCLUSIVE MODE");
    using Clock = std::chrono::steady_clock;
    struct Outcome {
        std::string sqlstate = "none";
        std::string message;
        Clock::duration waited{};
        bool usable = false;
    };
    const bool modes[] = {true, false};
    Outcome outcomes[2];
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i)
        readers.emplace_back([&, i] {
            auto c = db.connect(modes[i]);
            if (!c)
                return;
            c->set_reply_timeout(std::chrono::seconds(1)); // asks, and goes on waiting
            const auto t0 = Clock::now();
            try {
                histlink::get_all_tags(c);
            } catch (const histlink::Error &e) {
                outcomes[i].sqlstate = e.sqlstate();
                outcomes[i].message = e.what();
            }
            outcomes[i].waited = Clock::now() - t0;
            try {
                outcomes[i].usable = !c->in_transaction() && !c->closed() && c->exec("SELECT 1").rows() == 1;
            } catch (const histlink::Error &) {
            }
        });
    {
        Watchdog dog(histlink::kCatalogueLockTimeout * 3, "catalogue reads behind a held lock",
                     [&] { locker->rollback(); });
        for (auto &t : readers)
            t.join();
    }
    locker->rollback();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(modes[i] ? "autocommit" : "transaction");
        EXPECT_EQ(outcomes[i].sqlstate, histlink::kLockNotAvailable);
        EXPECT_EQ(outcomes[i].message.rfind("the tag catalogue is locked by another session; gave up after 5 s", 0), 0u)
            << outcomes[i].message;
        EXPECT_GE(outcomes[i].waited, histlink::kCatalogueLockTimeout - std::chrono::milliseconds(100));
        EXPECT_LT(outcomes[i].waited, histlink::kCatalogueLockTimeout + std::chrono::seconds(10));
        EXPECT_TRUE(outcomes[i].usable);
    }
    // Released: the same read answers, and leaves no lock limit behind.
    auto c = db.connect(true);
    EXPECT_EQ(histlink::get_all_tags(c).size(), 9u);
    EXPECT_EQ(c->exec("SHOW lock_timeout").text(0, 0), "0");
}

TEST(HistlinkAggregates, FixedNamesOnlyAndRowsInOrder) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    db.exec("INSERT INTO tsdata_minutely (time_stamp, tag_id, first_value, avg_value, max_value, min_value) VALUES"
            " (to_timestamp(120), 2, 1, 2.5, 3, 0),"
            " (to_timestamp(60), 2, 1, NULL, 3, 0),"
            " (to_timestamp(60), 1, 4, 4.5, 5, 4),"
            " (to_timestamp(180), 1, 4, 9.5, 5, 4)");
    for (bool autocommit : {true, false}) {
        auto c = db.connect(autocommit);
        auto rows =
            histlink::fetch_aggregated_tsdata_raw(c, "public.tsdata_minutely", "avg_value", {2, 1}, at(60), at(120));
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0].tag_id, 1);
        EXPECT_EQ(rows[0].ts, 60);
        EXPECT_EQ(rows[0].value, 4.5);
        EXPECT_EQ(rows[1].tag_id, 2);
        EXPECT_EQ(rows[1].ts, 60);
        EXPECT_TRUE(std::isnan(rows[1].value)); // NULL aggregate
        EXPECT_EQ(rows[2].ts, 120);
        EXPECT_EQ(rows[2].value, 2.5);
        EXPECT_EQ(backend_state(c->backend_pid()), "idle");

        EXPECT_THROW(
            histlink::fetch_aggregated_tsdata_raw(c, "tsdata; DROP TABLE tag_info", "avg_value", {1}, at(0), at(200)),
            histlink::Error);
        EXPECT_THROW(
            histlink::fetch_aggregated_tsdata_raw(c, "tsdata_minutely", "avg_value, pg_sleep(1)", {1}, at(0), at(200)),
            histlink::Error);
        EXPECT_THROW(
            histlink::fetch_aggregated_tsdata_raw(c, "other.tsdata_minutely", "avg_value", {1}, at(0), at(200)),
            histlink::Error);
        EXPECT_TRUE(
            histlink::fetch_aggregated_tsdata_raw(c, "tsdata_hourly", "max_value", {1}, at(0), at(200)).empty());
        // The schema prefix follows the rule of the step lookup: every "public." is ignored.
        EXPECT_EQ(
            histlink::fetch_aggregated_tsdata_raw(c, "public.public.tsdata_minutely", "avg_value", {1}, at(0), at(200))
                .size(),
            2u);
        // A start off the grid still reads the bucket that holds it.
        auto off = histlink::fetch_aggregated_tsdata_raw(c, "tsdata_minutely", "avg_value", {1}, at(90), at(200));
        ASSERT_EQ(off.size(), 2u);
        EXPECT_EQ(off[0].ts, 60);
        EXPECT_EQ(off[1].ts, 180);
        EXPECT_EQ(backend_state(c->backend_pid()), "idle");
    }
}

TEST(HistlinkAlign, BothEndsFlooredToTheGrid) {
    struct C {
        std::int64_t start, end;
        int step;
        std::int64_t a, b;
    };
    const C cases[] = {
        {0, 59, 60, 0, 0},
        {61, 179, 60, 60, 120},
        {3599, 7201, 3600, 0, 7200},
        {-1, 1, 60, -60, 0},
        {86399, 172800, 86400, 0, 172800},
        {4102444801, 4102444861, 60, 4102444800, 4102444860}, // after 2038
    };
    for (const auto &c : cases) {
        auto r = histlink::align_time_range(at(c.start), at(c.end), c.step, 0);
        EXPECT_EQ(r.first, c.a);
        EXPECT_EQ(r.second, c.b);
    }
    // A fraction belongs to the second it falls in.
    EXPECT_EQ(histlink::align_time_range(AwareTime{59999999, 3600}, AwareTime{60000000, 0}, 60).first, 0);
    EXPECT_THROW(histlink::align_time_range(at(0), at(1), 0), histlink::Error);
}
