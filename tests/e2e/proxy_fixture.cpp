/*
 * Implements the client, the string builders and ProxyTest's methods that the proxy tests share. A
 * Client reads a reply head, then frames the body by status, chunked coding, Content-Length or the
 * close. It calls fill until one deadline per call. Bytes read past a reply stay in in_ for the
 * next read_reply or read_to_close. parse_chunks serves both read_reply's completeness check and
 * ClientReply::dechunked. ProxyTest builds a configuration from a list of web server ports plus
 * extra directives, and starts, restarts and inspects the daemon.
 */
#include "proxy_fixture.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>

std::string ClientReply::header(const char *name) const
{
    // The head is wrapped in a ScriptedRequest, so reply headers are found by the same lookup as
    // request headers on the server side.
    ScriptedRequest r{head, "", 0, 0};
    return r.header(name);
}

bool ClientReply::has_header(const char *name) const
{
    // The needle starts with CR LF, so it matches only at the start of a header line, never in the
    // status line or inside a value. "X-Content-Length:" does not match "Content-Length".
    std::string needle = "\r\n" + std::string(name) + ":";
    auto it = std::search(head.begin(), head.end(), needle.begin(), needle.end(),
                          [](char a, char b) { return tolower(a) == tolower(b); });
    return it != head.end();
}

// Parses a chunked body from pos: returns the payload, and in *end the offset after
// the blank line that follows the last chunk and its trailer lines (npos while the
// body is incomplete).
static std::string parse_chunks(const std::string &text, size_t pos, size_t *end)
{
    std::string payload;
    *end = std::string::npos;
    for (;;) {
        size_t lf = text.find("\r\n", pos);
        // With no full size line yet, the payload so far is returned and *end stays npos.
        if (lf == std::string::npos)
            return payload;
        // Base 16 parsing stops at the CR or at a ";" extension: "1a;x\r\n" gives 26.
        size_t size = strtoul(text.c_str() + pos, nullptr, 16);
        pos = lf + 2;
        // After the last chunk, trailer lines are skipped until an empty line (a CR LF at a line's
        // start): for "0\r\n\r\n", *end lands just past the second CR LF.
        if (size == 0) {
            for (size_t line = pos; (lf = text.find("\r\n", line)) != std::string::npos;
                 line = lf + 2)
                if (lf == line) {
                    *end = lf + 2;
                    break;
                }
            return payload;
        }
        // A chunk counts only once its data and the two bytes after it have arrived.
        if (text.size() < pos + size + 2)
            return payload;
        payload.append(text, pos, size);
        pos += size + 2;
    }
}

std::string ClientReply::dechunked() const
{
    size_t end;
    // The end offset is ignored, so an incomplete body yields the payload of its whole chunks.
    return parse_chunks(body, 0, &end);
}

// connect_port's failure leaves fd_ negative; connected() is then false and send returns false.
Client::Client(int port) : fd_(connect_port(port)) {}

Client::~Client()
{
    if (fd_ >= 0)
        close(fd_);
}

bool Client::send(std::string_view bytes) { return fd_ >= 0 && send_all(fd_, bytes); }

bool Client::readable(int timeout_ms)
{
    // Buffered bytes or a seen close count as readable without polling.
    if (!in_.empty() || eof_)
        return true;
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

// Appends what arrives within timeout_ms; false on a time-out or at the end of the stream.
bool Client::fill(int timeout_ms)
{
    // Once eof_ is set, no further recv is tried.
    if (eof_ || fd_ < 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    // An error is treated like the peer's close.
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
}

ClientReply Client::read_reply(bool head_only, int timeout_ms)
{
    ClientReply r;
    // One deadline covers all the fill calls, so the total wait stays within timeout_ms. left()
    // clamps at 0, because a negative poll time-out would block indefinitely.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto left = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
        return ms > 0 ? static_cast<int>(ms) : 0;
    };
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(left())) {
            // With no full head, the partial bytes become head, status stays 0 and complete stays
            // false.
            r.head = in_;
            in_.clear();
            r.closed = eof_;
            return r;
        }
    r.head = in_.substr(0, end + 4);
    in_.erase(0, end + 4);
    // The status is read after the first space: "HTTP/1.1 503 ..." gives 503. Without a space,
    // find's npos plus 1 wraps to 0 and atoi reads "HTTP" as 0.
    r.status = atoi(r.head.c_str() + r.head.find(' ') + 1);

    // Replies with status 1xx, 204 or 304, and replies to HEAD, carry no body. That is why an
    // interim "100 Continue" completes with its head alone.
    bool bodiless = head_only || r.status / 100 == 1 || r.status == 204 || r.status == 304;
    if (bodiless) {
        r.complete = true;
    } else if (strcasestr(r.header("Transfer-Encoding").c_str(), "chunked")) {
        size_t stop;
        while (parse_chunks(in_, 0, &stop), stop == std::string::npos)
            if (!fill(left()))
                break;
        r.complete = stop != std::string::npos;
        // A complete body is taken through its final blank line; any later bytes stay for the next
        // reply.
        size_t take = r.complete ? stop : in_.size();
        r.body = in_.substr(0, take);
        in_.erase(0, take);
    } else if (r.has_header("Content-Length")) {
        size_t length = strtoul(r.header("Content-Length").c_str(), nullptr, 10);
        while (in_.size() < length && fill(left())) {
        }
        r.complete = in_.size() >= length;
        size_t take = std::min(length, in_.size());
        r.body = in_.substr(0, take);
        in_.erase(0, take);
    } else {
        // With no framing, the body ends only at the close; a time-out leaves complete false.
        while (fill(left())) {
        }
        r.complete = eof_;
        r.body = in_;
        in_.clear();
    }
    r.closed = eof_;
    return r;
}

received Client::read_to_close(int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!eof_) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
        if (ms <= 0 || !fill(static_cast<int>(ms)))
            break;
    }
    received r;
    // The bytes include anything left over from an earlier read_reply.
    r.bytes = in_;
    r.closed = eof_;
    in_.clear();
    return r;
}

std::string request(const std::string &path, const std::string &extra, const char *method,
                    const char *version)
{
    // extra goes before the blank line, so each of its lines must end with CR LF.
    return std::string(method) + " " + path + " " + version + "\r\nHost: test.example\r\n" + extra +
           "\r\n";
}

std::string post_request(const std::string &path, const std::string &body, const std::string &extra)
{
    return request(path, "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra,
                   "POST") +
           body;
}

std::string error_reply(const char *status, const std::string &page)
{
    // The tests compare these bytes exactly against the proxy's error replies, so the header set
    // and its order must match the daemon's.
    return std::string("HTTP/1.1 ") + status +
           "\r\nServer: TarnVale/4.5.5\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n" +
           page;
}

std::string pattern_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>(i < 256 ? i : gen() & 0xff);
    return s;
}

std::string ProxyTest::proxy_config(const std::vector<int> &webserver_ports,
                                    const std::string &extra) const
{
    // Every configuration has these four directives, then one webserver line per port in list
    // order, then extra.
    std::string text = "listen 127.0.0.1 " + std::to_string(port) + "\n" + "user " +
                       current_user_name() + "\n" + "attacklog " + log_path + "\n" + "blockurl " +
                       BLOCK_URL + "\n";
    for (int p : webserver_ports)
        text += "webserver 127.0.0.1 " + std::to_string(p) + "\n";
    return text + extra;
}

bool ProxyTest::start_proxy(const std::vector<int> &webserver_ports, const std::string &extra)
{
    return start_daemon(proxy_config(webserver_ports, extra));
}

bool ProxyTest::restart_proxy(const std::vector<int> &webserver_ports, const std::string &extra)
{
    // A stop that fails is recorded as a test failure, but a new daemon is still started.
    if (daemon_pid > 0) {
        EXPECT_EQ(stop_daemon(), 0);
    }
    return start_proxy(webserver_ports, extra);
}

bool ProxyTest::enable_tracing()
{
    if (daemon_pid <= 0 || kill(daemon_pid, SIGUSR2) != 0)
        return false;
    // A connection that is accepted and closed writes "New client accepted." once
    // tracing is on; retry until the flag has been seen by the event loop.
    return wait_until(
        [&] {
            // Each probe connection is accepted and closed, which writes the trace line once the
            // daemon has applied the signal.
            int fd = connect_port(port);
            if (fd >= 0)
                close(fd);
            return attack_log().find("New client accepted.") != std::string::npos;
        },
        5000);
}

int ProxyTest::log_count(const std::string &text) const
{
    std::istringstream in(attack_log());
    int n = 0;
    // Lines are counted, not occurrences, so a line holding the text twice adds one.
    for (std::string line; std::getline(in, line);)
        n += line.find(text) != std::string::npos;
    return n;
}

int ProxyTest::open_fds() const
{
    std::error_code ec;
    // The error_code form does not throw; a missing or unreadable directory (no daemon) gives -1.
    std::filesystem::directory_iterator it("/proc/" + std::to_string(daemon_pid) + "/fd", ec);
    if (ec)
        return -1;
    int n = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec))
        n++;
    return n;
}
