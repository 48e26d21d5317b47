/*
 * Relays bytes between clients and one server from a single polling thread, and lets a test stop
 * that flow at a known point. The control methods set flags under m_, write to the wake pipe and,
 * apart from resume(), wait on cv_ until the loop takes the flags up at the top of a pass. The
 * thread that acknowledges is also the one that forwards, so no transfer is under way at that
 * moment. Other threads touch the session list only during an acknowledged pause or after the
 * join.
 */
#include "stallproxy.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>

namespace {

// One send may take only part of the data: of 10 bytes with 4 taken, the next round offers the
// last 6. MSG_NOSIGNAL turns a vanished peer into a false result instead of a SIGPIPE.
bool send_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// An early return leaves listen_fd_ at -1 and the thread unstarted, which ok() and the destructor
// go by.
StallProxy::StallProxy(std::string host, int port) : host_(std::move(host)), target_port_(port) {
    // Non-blocking, because the loop drains the pipe until a read fails and a wake on a full pipe
    // must not block its caller.
    if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in `a` is still 0, so the kernel picks a free one and getsockname reads it back.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ::close(fd);
        return;
    }
    listen_fd_ = fd;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

StallProxy::~StallProxy() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        wake();
        // The loop uses the sessions without a lock, so they are closed only after the join.
        thread_.join();
    }
    for (Session &s : sessions_)
        close_session(s);
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
    for (int fd : wake_pipe_)
        if (fd >= 0)
            ::close(fd);
}

void StallProxy::pause() {
    std::unique_lock<std::mutex> lock(m_);
    paused_ = true;
    // Cleared so that the wait below ends on this call's acknowledgement, not on one left from an
    // earlier pause.
    paused_seen_ = false;
    lock.unlock();
    wake();
    lock.lock();
    cv_.wait(lock, [this] { return paused_seen_ || stop_; });
}

void StallProxy::freeze_sessions() {
    std::unique_lock<std::mutex> lock(m_);
    // A one-time order: the loop marks the sessions it has and clears the flag, so connections
    // accepted later start unfrozen.
    freeze_ = true;
    freeze_seen_ = false;
    lock.unlock();
    wake();
    lock.lock();
    cv_.wait(lock, [this] { return freeze_seen_ || stop_; });
}

void StallProxy::hold_after_login(std::vector<int> spared) {
    std::unique_lock<std::mutex> lock(m_);
    hold_ = true;
    spared_ = std::move(spared);
    opened_in_hold_ = 0;
    hold_seen_ = false;
    lock.unlock();
    wake();
    lock.lock();
    cv_.wait(lock, [this] { return hold_seen_ || stop_; });
}

void StallProxy::watch_login(Session &s, const char *data, std::size_t size) {
    if (s.logged_in)
        return;
    // ReadyForQuery: 'Z', length 5, transaction status; it ends the login.
    static const std::string ready("Z\0\0\0\x05", 5);
    // If one read ends in Z 0 0 and the next begins with 0 5, the kept tail joins them into a
    // match. The last five bytes are enough to carry over.
    s.tail.append(data, size);
    s.logged_in = s.tail.find(ready) != std::string::npos;
    if (s.tail.size() > ready.size())
        s.tail.erase(0, s.tail.size() - ready.size());
}

void StallProxy::resume() {
    {
        std::lock_guard<std::mutex> lock(m_);
        paused_ = false;
        hold_ = false;
        freeze_ = false;
        // The frozen marks sit in the sessions, so the loop has to clear them; this call does not
        // wait for that.
        thaw_ = true;
    }
    wake();
}

bool StallProxy::holds_a_client() {
    // The proxy thread leaves the sessions alone once it has seen the pause.
    std::lock_guard<std::mutex> lock(m_);
    if (!paused_ || !paused_seen_)
        return false;
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
    for (const Session &s : sessions_) {
        fds.push_back({s.client, POLLIN, 0});
        fds.push_back({s.server, POLLIN, 0});
    }
    // A zero timeout only looks. The lock held meanwhile keeps resume() from letting the loop
    // change the sessions.
    return ::poll(fds.data(), fds.size(), 0) > 0;
}

void StallProxy::wake() {
    const char byte = 1;
    // A full pipe fails the write, but the bytes already in it wake the loop just as well.
    [[maybe_unused]] const ssize_t n = ::write(wake_pipe_[1], &byte, 1);
}

int StallProxy::connect_upstream() const {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host_.c_str(), std::to_string(target_port_).c_str(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    // Tries the resolved addresses in turn until one connects; the caller owns the returned
    // descriptor, or gets -1.
    for (addrinfo *ai = found; ai && fd < 0; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

void StallProxy::close_session(Session &s) {
    if (s.client >= 0)
        ::close(s.client);
    if (s.server >= 0)
        ::close(s.server);
    // The -1 marks the session closed for the rest of the pass and for the sweep at its end.
    s.client = s.server = -1;
}

void StallProxy::run() {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        bool paused = false;
        bool hold = false;
        {
            std::lock_guard<std::mutex> lock(m_);
            if (stop_)
                return;
            paused = paused_;
            hold = hold_;
            if (paused && !paused_seen_) {
                paused_seen_ = true;
                cv_.notify_all();
            }
            if (hold && !hold_seen_) {
                hold_seen_ = true;
                cv_.notify_all();
            }
            // With both flags set, after a resume and a new freeze, the freeze wins.
            if (thaw_ || freeze_) {
                for (Session &s : sessions_)
                    s.frozen = freeze_;
                thaw_ = false;
                if (freeze_) {
                    freeze_ = false;
                    freeze_seen_ = true;
                    cv_.notify_all();
                }
            }
        }
        // While paused only the wake pipe is watched: whatever arrives waits
        // in the kernel's buffers and in the listen queue.
        std::vector<pollfd> fds{{wake_pipe_[0], POLLIN, 0}};
        if (!paused) {
            fds.push_back({listen_fd_, POLLIN, 0});
            // A frozen or held session's descriptors are left out (poll skips negative ones).
            for (const Session &s : sessions_) {
                // A hold lets a session pass until its login is complete. A still session keeps
                // its two slots, so the index arithmetic below holds.
                const bool still = s.frozen || (hold && s.logged_in && !s.spared);
                fds.push_back({still ? -1 : s.client, POLLIN, 0});
                fds.push_back({still ? -1 : s.server, POLLIN, 0});
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            return;
        if (fds[0].revents) {
            char drain[64];
            // Drained before the flags are checked again: a wake that comes later stays in the
            // pipe and ends the next poll.
            while (::read(wake_pipe_[0], drain, sizeof drain) > 0) {
            }
        }
        if (paused)
            continue;
        {
            // A pause asked for meanwhile stops the forwarding before any byte moves.
            std::lock_guard<std::mutex> lock(m_);
            // The poll ran on flags read before it, so a change sends the loop back to the top to
            // acknowledge it.
            if (paused_ || stop_ || freeze_ || thaw_ || hold_ != hold)
                continue;
        }
        for (std::size_t i = 0; i < sessions_.size(); ++i) {
            Session &s = sessions_[i];
            // Slots 0 and 1 are the wake pipe and the listener, so session 0 has slots 2 and 3,
            // session 1 has 4 and 5.
            const short client_events = fds[2 + 2 * i].revents;
            const short server_events = fds[3 + 2 * i].revents;
            for (const auto &[events, from, to] :
                 {std::tuple{client_events, s.client, s.server}, std::tuple{server_events, s.server, s.client}}) {
                // The first direction may have closed both sockets, while `from` and `to` still
                // hold their old numbers.
                if (!events || s.client < 0)
                    continue;
                const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
                if (n <= 0 || !send_all(to, buffer.data(), static_cast<std::size_t>(n))) {
                    close_session(s);
                    continue;
                }
                // Checked after the send, so the client has been sent the end of its login before
                // a hold stops the session.
                if (from == s.server)
                    watch_login(s, buffer.data(), static_cast<std::size_t>(n));
            }
        }
        // Accepting comes after the forwarding, since a session added earlier would have no slots
        // in `fds`.
        if (fds[1].revents) {
            const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                ++accepted_;
                const int server = connect_upstream();
                if (server >= 0) {
                    Session added;
                    added.client = client;
                    added.server = server;
                    if (hold) {
                        std::lock_guard<std::mutex> lock(m_);
                        // Only connections that reached the server get a number, unlike accepted_.
                        // With `spared` {2}, the first is held after its login and the second
                        // passes.
                        const int number = ++opened_in_hold_;
                        added.spared = std::find(spared_.begin(), spared_.end(), number) != spared_.end();
                    }
                    sessions_.push_back(std::move(added));
                } else
                    ::close(client);
            }
        }
        std::vector<Session> open;
        for (const Session &s : sessions_)
            if (s.client >= 0)
                open.push_back(s);
        sessions_.swap(open);
    }
}
