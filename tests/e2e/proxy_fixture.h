#pragma once

// What the forwarding and relaying tests share: a client that reads replies one
// at a time off a kept-alive connection, configurations with any set of web
// servers (or none, host mode), and a look at the daemon's open descriptors.

#include <string>
#include <string_view>
#include <vector>

#include "backend.h"
#include "harness.h"

// One reply as the client read it.
struct ClientReply {
    std::string head; // status line and headers, through the empty line
    std::string body; // the body bytes as they came (chunk framing included)
    int status = 0;
    bool complete = false; // the head and a body of known end arrived in time
    bool closed = false;   // the proxy closed the connection (a close-framed body ends so)

    // The value of the first header of that name (any letter case), or "".
    std::string header(const char *name) const;
    bool has_header(const char *name) const;
    // The payload of a chunked body without its framing.
    std::string dechunked() const;
};

// A blocking client connection to 127.0.0.1 that keeps the bytes it over-read, so
// pipelined replies can be read one after the other.
class Client {
  public:
    explicit Client(int port);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view bytes);
    // Reads one reply: its head, then the body by Content-Length, chunked coding or
    // the proxy's close; a reply to HEAD (head_only) has no body.
    ClientReply read_reply(bool head_only = false, int timeout_ms = 5000);
    // Reads whatever arrives until the proxy closes; closed is false on a time-out.
    received read_to_close(int timeout_ms = 5000);
    // True when bytes are waiting (or the connection closed) within timeout_ms.
    bool readable(int timeout_ms);

  private:
    bool fill(int timeout_ms);
    int fd_ = -1;
    std::string in_;
    bool eof_ = false;
};

// A GET (or another method) for path with a Host header; extra header lines are
// given whole with their CR LF.
std::string request(const std::string &path, const std::string &extra = "",
                    const char *method = "GET", const char *version = "HTTP/1.1");
// A request with a Content-Length body, head and body in one string.
std::string post_request(const std::string &path, const std::string &body,
                         const std::string &extra = "");
// The proxy's own error reply ("503 Service Unavailable", "404 Not Found") with the
// error page as its body.
std::string error_reply(const char *status, const std::string &page = "");
// n bytes of varied content (every byte value occurs), the same for the same seed.
std::string pattern_bytes(size_t n, unsigned seed = 1);

class ProxyTest : public TarnvaleTest {
  protected:
    // The harness's configuration, but with exactly these web servers on 127.0.0.1
    // (none: host mode). Extra directives are appended.
    std::string proxy_config(const std::vector<int> &webserver_ports,
                             const std::string &extra = "") const;
    // Writes the configuration and starts the daemon (a test failure when it does not come up).
    bool start_proxy(const std::vector<int> &webserver_ports, const std::string &extra = "");
    // Stops a running daemon (it must exit cleanly) and starts one with this configuration.
    bool restart_proxy(const std::vector<int> &webserver_ports, const std::string &extra = "");
    // Flips tracing on (SIGUSR2) and waits until a trace line proves it.
    bool enable_tracing();
    // Counts the lines of the log file that hold the text.
    int log_count(const std::string &text) const;
    // Open descriptors of the daemon (entries of /proc/PID/fd); -1 when unreadable.
    int open_fds() const;
};
