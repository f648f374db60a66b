#include "backend.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

BackendReply &BackendReply::send(std::string bytes)
{
    steps.push_back({BackendStep::SEND, std::move(bytes), 0});
    return *this;
}

BackendReply &BackendReply::pause(int ms)
{
    steps.push_back({BackendStep::PAUSE, "", ms});
    return *this;
}

BackendReply &BackendReply::close()
{
    steps.push_back({BackendStep::CLOSE, "", 0});
    return *this;
}

BackendReply &BackendReply::reset()
{
    steps.push_back({BackendStep::RESET, "", 0});
    return *this;
}

BackendReply backend_reply(int status, const std::string &body, const std::string &headers)
{
    BackendReply r;
    r.send("HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body);
    return r;
}

BackendReply backend_chunked(const std::vector<std::string> &chunks, const std::string &headers)
{
    BackendReply r;
    r.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + headers + "\r\n");
    for (const std::string &c : chunks) {
        char size[16];
        snprintf(size, sizeof(size), "%zx\r\n", c.size());
        r.send(size + c + "\r\n");
    }
    r.send("0\r\n\r\n");
    return r;
}

BackendReply backend_unframed(const std::string &body, const std::string &version)
{
    BackendReply r;
    r.send(version + " 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body).close();
    return r;
}

bool Backend::start(Handler handler)
{
    handler_ = std::move(handler);
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        return false;
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        listen(listen_fd_, 512) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

void Backend::stop()
{
    if (listen_fd_ < 0)
        return;
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    listen_fd_ = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : fds_)
            shutdown(fd, SHUT_RDWR); // wakes workers blocked in poll
    }
    for (std::thread &t : workers_)
        t.join();
    workers_.clear();
}

void Backend::set_continue_reply(const std::string &bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    continue_reply_ = bytes;
}

std::vector<BackendRequest> Backend::requests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool Backend::wait_requests(size_t n, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return requests_.size() >= n; });
}

bool Backend::wait_idle(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return open_.load() == 0; });
}

void Backend::accept_loop()
{
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_)
                return;
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        int number = ++accepted_;
        std::lock_guard<std::mutex> lock(mutex_);
        reap();
        open_++;
        fds_.push_back(fd);
        workers_.emplace_back([this, fd, number] { serve(fd, number); });
    }
}

// Joins the workers that have finished, so a long test does not pile up threads.
// Called with mutex_ held.
void Backend::reap()
{
    for (std::thread::id id : finished_)
        for (size_t i = 0; i < workers_.size(); i++)
            if (workers_[i].get_id() == id) {
                workers_[i].join();
                workers_.erase(workers_.begin() + static_cast<long>(i));
                break;
            }
    finished_.clear();
    std::erase(fds_, -1);
}

// Reads at least one more byte into in; false on end of stream, error or stop.
static bool read_more(int fd, std::string &in, const std::atomic<bool> &stopping)
{
    char chunk[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 100);
        if (stopping)
            return false;
        if (r == 0)
            continue;
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n > 0) {
            in.append(chunk, static_cast<size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

static bool send_all(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The value of a header in a head, or "" (names compared ignoring case).
static std::string header_value(const std::string &head, const char *name)
{
    size_t len = strlen(name);
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        size_t start = pos + 2;
        size_t end = head.find("\r\n", start);
        if (end == std::string::npos)
            break;
        if (end - start > len && head[start + len] == ':' &&
            strncasecmp(head.c_str() + start, name, len) == 0) {
            size_t v = start + len + 1;
            while (v < end && head[v] == ' ')
                v++;
            return head.substr(v, end - v);
        }
        pos = end;
    }
    return "";
}

void Backend::serve(int fd, int number)
{
    std::string in;
    bool open = true;
    for (int index = 1; open; index++) {
        size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos)
            if (!read_more(fd, in, stopping_)) {
                open = false;
                break;
            }
        if (!open)
            break;
        BackendRequest req;
        req.head = in.substr(0, end + 4);
        req.connection = number;
        req.on_connection = index;
        in.erase(0, end + 4);

        std::string expect = header_value(req.head, "Expect");
        std::string interim;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            interim = continue_reply_;
        }
        if (strcasecmp(expect.c_str(), "100-continue") == 0 && !interim.empty() &&
            !send_all(fd, interim))
            break;

        size_t length = strtoul(header_value(req.head, "Content-Length").c_str(), nullptr, 10);
        while (in.size() < length && read_more(fd, in, stopping_)) {
        }
        size_t take = std::min(length, in.size());
        req.body = in.substr(0, take);
        in.erase(0, take);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(req);
        }
        changed_.notify_all();
        if (req.body.size() < length)
            break; // the body was cut short: nothing to answer
        open = run(fd, handler_(req));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (int &f : fds_)
        if (f == fd)
            f = -1;
    ::close(fd);
    open_--;
    finished_.push_back(std::this_thread::get_id());
    changed_.notify_all();
}

// Runs a reply script; false when the connection is to end.
bool Backend::run(int fd, const BackendReply &reply)
{
    for (const BackendStep &step : reply.steps) {
        switch (step.kind) {
        case BackendStep::SEND:
            if (!send_all(fd, step.bytes))
                return false;
            break;
        case BackendStep::PAUSE:
            std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
            break;
        case BackendStep::CLOSE:
            return false;
        case BackendStep::RESET: {
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
            return false;
        }
        }
    }
    return true;
}

int backend_closed_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}
