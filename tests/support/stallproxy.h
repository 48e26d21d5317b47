// A loopback TCP proxy for tests that stall a server. While paused it moves
// no byte and accepts no new connection, yet keeps every socket open: to the
// client the server looks like a process that stopped while its kernel still
// acknowledges, the case that TCP keepalives never detect.
#pragma once

#include "histlink/histlink.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class StallProxy {
public:
    // Forwards 127.0.0.1:port() to host:port.
    StallProxy(std::string host, int port);
    ~StallProxy();
    StallProxy(const StallProxy &) = delete;
    StallProxy &operator=(const StallProxy &) = delete;

    bool ok() const { return listen_fd_ >= 0; }
    int port() const { return port_; }
    // `settings` with the proxy in place of the server.
    histlink::ConnSettings routed(histlink::ConnSettings settings) const {
        settings.host = "127.0.0.1";
        settings.port = port_;
        return settings;
    }
    // Returns once no byte moves any more.
    void pause();
    // Returns once no byte moves any more on the connections open now, as on
    // a network that silently drops them; new connections still pass.
    void freeze_sessions();
    // Returns once no byte moves any more on the connections past their login,
    // while new connections are still forwarded up to the end of theirs: a
    // server that takes every login and then holds every statement, also the
    // ones that ask whether it still works. The connections opened from now
    // on whose numbers (1 for the first) `spared` lists pass whole.
    void hold_after_login(std::vector<int> spared = {});
    void resume(); // ends a pause or a hold and frees frozen sessions
    // While paused: a client waits on the pause: bytes it sent, or the
    // server's answer to it, are held, or its connection is not accepted.
    bool holds_a_client();
    // Connections accepted so far, each a client's attempt to reach the server.
    int accepted() const { return accepted_.load(); }

private:
    struct Session {
        int client = -1;
        int server = -1;
        bool frozen = false;
        bool logged_in = false; // the server said it is ready for a first statement
        bool spared = false;    // passes whole through a hold after login
        std::string tail;       // the server's last bytes before that, for a message cut in two
    };
    // Notes the end of the login in what the server sent the session.
    static void watch_login(Session &s, const char *data, std::size_t size);
    void run();
    void wake();
    int connect_upstream() const;
    static void close_session(Session &s);

    const std::string host_;
    const int target_port_;
    int listen_fd_ = -1;
    int port_ = 0;
    int wake_pipe_[2] = {-1, -1};
    std::vector<Session> sessions_; // proxy thread only

    std::mutex m_;
    std::condition_variable cv_;
    bool paused_ = false;
    bool paused_seen_ = false;
    bool freeze_ = false; // asked for, not yet applied
    bool thaw_ = false;   // asked for, not yet applied
    bool freeze_seen_ = false;
    bool hold_ = false;
    bool hold_seen_ = false;
    std::vector<int> spared_; // numbers of the connections a hold lets pass
    std::atomic<int> accepted_{0};
    int opened_in_hold_ = 0; // connections accepted since the hold was asked for
    bool stop_ = false;
    std::thread thread_;
};
