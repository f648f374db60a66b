/*
 * A scripted HTTP backend for end-to-end tests. ScriptedServer listens on a given address and
 * gives each accepted connection its own worker thread. The worker splits the byte stream into
 * requests (a head, then a Content-Length or chunked body), records each one and runs the
 * ScriptedReply the handler returns. A ScriptedReply is a chained list of steps: send bytes,
 * pause, close or reset. mutex_ guards the recorded requests, open descriptors, worker threads,
 * finished ids, open count and interim reply. changed_ wakes waiters whenever a request is
 * recorded or a connection ends.
 */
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

#include <algorithm>

#include "harness.h"

// Upper bound on how long a blocked read waits before it looks at the stop flag.
constexpr int POLL_MS = 100;

// The value of a header in a head, or "" (names compared ignoring case).
static std::string header_value(const std::string &head, const char *name)
{
    // The first line (request or status line) is skipped, and the scan stops at the blank line
    // that ends the head. The name must be followed directly by ':', so "Content-Length" does not
    // match "Content-Length-X". Leading spaces of the value are dropped, nothing else is trimmed,
    // and a missing header and an empty one both give "".
    size_t len = strlen(name);
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
        size_t start = pos + 2;
        size_t end = head.find("\r\n", start);
        if (end == std::string::npos || end == start)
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

// A reply head whose status lies outside 1xx ("HTTP/1.1 417 ...").
static bool is_final_reply(const std::string &head) { return head.size() > 9 && head[9] != '1'; }

std::string ScriptedRequest::path() const
{
    // The text between the first and second spaces of the request line; "GET /a HTTP/1.1" gives
    // "/a", and a line with fewer than two spaces gives "".
    size_t a = head.find(' ');
    size_t b = a == std::string::npos ? a : head.find(' ', a + 1);
    return b == std::string::npos ? "" : head.substr(a + 1, b - a - 1);
}

std::string ScriptedRequest::header(const char *name) const { return header_value(head, name); }

ScriptedReply &ScriptedReply::send(std::string bytes)
{
    // Each builder returns *this so steps can be chained, as in send(...).close().
    steps.push_back({ScriptedStep::SEND, std::move(bytes), 0});
    return *this;
}

ScriptedReply &ScriptedReply::pause(int ms)
{
    steps.push_back({ScriptedStep::PAUSE, "", ms});
    return *this;
}

ScriptedReply &ScriptedReply::close()
{
    steps.push_back({ScriptedStep::CLOSE, "", 0});
    return *this;
}

ScriptedReply &ScriptedReply::reset()
{
    steps.push_back({ScriptedStep::RESET, "", 0});
    return *this;
}

// Only SEND steps carry bytes, so this is everything the script would write, in order.
std::string ScriptedReply::bytes() const
{
    std::string all;
    for (const ScriptedStep &s : steps)
        all += s.bytes;
    return all;
}

ScriptedReply scripted_reply(int status, const std::string &body, const std::string &headers)
{
    ScriptedReply r;
    // Content-Length comes from the body. Each extra header must end in "\r\n" of its own.
    r.send("HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body);
    return r;
}

ScriptedReply scripted_chunked(const std::vector<std::string> &chunks, const std::string &headers)
{
    ScriptedReply r;
    r.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + headers + "\r\n");
    for (const std::string &c : chunks) {
        char size[16];
        // The chunk size in hex: a 26-byte chunk starts with "1a\r\n".
        snprintf(size, sizeof(size), "%zx\r\n", c.size());
        r.send(size + c + "\r\n");
    }
    // The last chunk has size zero and no trailers.
    r.send("0\r\n\r\n");
    return r;
}

ScriptedReply scripted_unframed(const std::string &body, const std::string &version)
{
    ScriptedReply r;
    // No length is given, so the body ends where the connection does; the close step makes the
    // server drop it after sending.
    r.send(version + " 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body).close();
    return r;
}

bool ScriptedServer::start(Handler handler, const char *address)
{
    handler_ = std::move(handler);
    // A colon in the address picks IPv6.
    int family = strchr(address, ':') ? AF_INET6 : AF_INET;
    listen_fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        return false;
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_storage addr{};
    socklen_t len;
    bool parsed;
    if (family == AF_INET6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&addr);
        in6->sin6_family = AF_INET6;
        parsed = inet_pton(AF_INET6, address, &in6->sin6_addr) == 1;
        len = sizeof(sockaddr_in6);
    } else {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&addr);
        in4->sin_family = AF_INET;
        parsed = inet_pton(AF_INET, address, &in4->sin_addr) == 1;
        len = sizeof(sockaddr_in);
    }
    auto *sa = reinterpret_cast<sockaddr *>(&addr);
    // The zeroed port asks the kernel for a free one; getsockname writes the port it chose back
    // into addr.
    if (!parsed || bind(listen_fd_, sa, len) != 0 || listen(listen_fd_, 512) != 0 ||
        getsockname(listen_fd_, sa, &len) != 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    // The port sits at the same offset in both address forms.
    port_ = ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

void ScriptedServer::stop()
{
    // Returns at once when start never succeeded or stop already ran.
    if (listen_fd_ < 0)
        return;
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR); // ends the blocked accept
    acceptor_.join();
    ::close(listen_fd_);
    listen_fd_ = -1;
    // Workers are taken out under the lock but joined after it is released, since each worker
    // takes mutex_ as it ends.
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Shutting each connection down makes its worker's read fail, so the worker ends.
        for (int fd : fds_)
            shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    for (std::thread &t : workers) // workers see stopping_ within one poll period
        t.join();
}

// Sent as soon as a request with "Expect: 100-continue" arrives. A non-1xx status here also means
// the body is not read and the handler is not run.
void ScriptedServer::set_continue_reply(const std::string &bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    continue_reply_ = bytes;
}

std::vector<ScriptedRequest> ScriptedServer::requests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// True when at least n requests have been recorded within the timeout.
bool ScriptedServer::wait_requests(size_t n, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return requests_.size() >= n; });
}

// True when every accepted connection has ended within the timeout.
bool ScriptedServer::wait_idle(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return open_ == 0; });
}

void ScriptedServer::accept_loop()
{
    for (;;) {
        // After stop shuts the listener down, accept fails and stopping_ tells that apart from a
        // real error; any other error also ends the loop.
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_)
                return;
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        // Connections are numbered from 1 in accept order.
        int number = ++accepted_;
        std::lock_guard<std::mutex> lock(mutex_);
        reap();
        open_++;
        fds_.push_back(fd);
        workers_.emplace_back([this, fd, number] { serve(fd, number); });
    }
}

// Joins the workers that have ended, so a long test does not pile up threads.
// Called with mutex_ held; an ended worker no longer takes the mutex.
void ScriptedServer::reap()
{
    for (std::thread::id id : finished_) {
        auto it = std::find_if(workers_.begin(), workers_.end(),
                               [id](const std::thread &t) { return t.get_id() == id; });
        if (it != workers_.end()) {
            it->join();
            workers_.erase(it);
        }
    }
    finished_.clear();
}

// Reads at least one more byte into in; false on end of stream, error or stop.
static bool read_more(int fd, std::string &in, const std::atomic<bool> &stopping)
{
    // The poll timeout lets the loop see a stop request. It returns after the first recv that gets
    // data.
    char chunk[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, POLL_MS);
        if (stopping)
            return false;
        if (r == 0 || (r < 0 && errno == EINTR))
            continue;
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n > 0) {
            in.append(chunk, static_cast<size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // recv returned 0 (peer closed) or an error other than EINTR.
        return false;
    }
}

// Reads a chunked body's framing into `in` and returns the bytes it takes, framing
// and all; a malformed or cut body gives one byte more than `in` holds, so that it
// counts as cut short.
static size_t chunked_length(int fd, std::string &in, const std::atomic<bool> &stopping)
{
    // pos is where the current chunk-size line starts in in. Example: for
    // "5\r\nhello\r\n0\r\n\r\n", the first chunk puts pos at 1+2+5+2 = 10; the zero chunk then
    // gives 11+2+0+2 = 15, the whole length.
    size_t pos = 0;
    for (;;) {
        size_t lf;
        while ((lf = in.find("\r\n", pos)) == std::string::npos)
            if (!read_more(fd, in, stopping))
                return in.size() + 1;
        char *end = nullptr;
        // strtoul stops at the first non-hex character, so an extension after ';' is ignored.
        size_t size = strtoul(in.c_str() + pos, &end, 16);
        if (end == in.c_str() + pos)
            return in.size() + 1;
        pos = lf + 2 + size + 2;
        while (in.size() < pos)
            if (!read_more(fd, in, stopping))
                return in.size() + 1;
        // The chunk's data must be followed directly by CRLF.
        if (in.compare(pos - 2, 2, "\r\n") != 0)
            return in.size() + 1;
        // Trailers are not accepted: the zero chunk must be followed at once by CRLF.
        if (size == 0)
            return pos;
    }
}

void ScriptedServer::serve(int fd, int number)
{
    std::string in;
    for (int index = 1;; index++) {
        size_t end;
        bool open = true;
        // Bytes after the blank line stay in in, as body or as the next pipelined request.
        while (open && (end = in.find("\r\n\r\n")) == std::string::npos)
            open = read_more(fd, in, stopping_);
        if (!open)
            break;
        ScriptedRequest req;
        req.head = in.substr(0, end + 4);
        req.connection = number;
        req.on_connection = index;
        in.erase(0, end + 4);

        // Copied under the lock, because set_continue_reply may change it from the test thread.
        std::string interim;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            interim = continue_reply_;
        }
        bool expects = strcasecmp(req.header("Expect").c_str(), "100-continue") == 0;
        if (expects && !interim.empty() && !send_all(fd, interim))
            break;

        // A missing Content-Length gives 0. A chunked body replaces it with the framed length, and
        // the recorded body keeps its framing.
        size_t length = strtoul(req.header("Content-Length").c_str(), nullptr, 10);
        if (strcasecmp(req.header("Transfer-Encoding").c_str(), "chunked") == 0)
            length = chunked_length(fd, in, stopping_);
        if (expects && is_final_reply(interim))
            length = 0; // answered: the body is not wanted
        // Reads until the body is complete or the connection fails; on failure the body stays
        // short.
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
        // The interim reply already answered this request, so the handler is not run and the loop
        // waits for the next head.
        if (expects && is_final_reply(interim))
            continue;
        if (req.body.size() < length || !run(fd, handler_(req)))
            break; // a body cut short gets no answer
    }
    // fds_ is cleaned and the descriptor closed under the lock, so stop never shuts down a
    // descriptor number that is already closed and reused. finished_ lets reap join this thread
    // later.
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(fds_, fd);
    ::close(fd);
    open_--;
    finished_.push_back(std::this_thread::get_id());
    changed_.notify_all();
}

// Runs a reply script; false when the connection is to end.
bool ScriptedServer::run(int fd, const ScriptedReply &reply)
{
    for (const ScriptedStep &step : reply.steps) {
        switch (step.kind) {
        case ScriptedStep::SEND:
            if (!send_all(fd, step.bytes))
                return false;
            break;
        case ScriptedStep::PAUSE:
            std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
            break;
        // Returning false makes serve leave its loop and close the connection.
        case ScriptedStep::CLOSE:
            return false;
        case ScriptedStep::RESET: {
            // A zero linger time makes the close in serve send a reset instead of a normal close.
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
            return false;
        }
        }
    }
    // The connection stays open for the next request.
    return true;
}
