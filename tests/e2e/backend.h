#pragma once

// A scriptable web server for end-to-end tests: it listens on a free loopback port,
// reads each request (head, then a Content-Length body), records the bytes it
// received, and answers with whatever the test's handler scripts for that request:
// bytes, pauses, a close or a reset, at any point of the reply. One thread per
// connection, so slow and silent replies never hold up other connections.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One request as the back-end received it.
struct BackendRequest {
    std::string head;  // request line and headers, through the empty line
    std::string body;  // the Content-Length bytes that followed
    int connection;    // 1-based number of the connection it came on, in accept order
    int on_connection; // 1-based position of the request on its connection
};

// One step of a scripted reply.
struct BackendStep {
    enum Kind { SEND, PAUSE, CLOSE, RESET } kind;
    std::string bytes; // SEND: written as one piece
    int ms = 0;        // PAUSE: milliseconds to wait
};

// A scripted reply: its steps run in order. Without a CLOSE or RESET step the
// connection stays open for the next request.
struct BackendReply {
    std::vector<BackendStep> steps;

    BackendReply &send(std::string bytes);
    BackendReply &pause(int ms);
    BackendReply &close();
    BackendReply &reset(); // close with an RST instead of a FIN
};

// A complete reply with a Content-Length body ("HTTP/1.1 <status>", extra header
// lines given whole with their CR LF).
BackendReply backend_reply(int status, const std::string &body, const std::string &headers = "");
// A chunked reply of the given chunks, each sent as its own write.
BackendReply backend_chunked(const std::vector<std::string> &chunks, const std::string &headers = "");
// A reply with neither length nor chunked coding: the body ends when the connection closes.
BackendReply backend_unframed(const std::string &body, const std::string &version = "HTTP/1.1");

class Backend {
public:
    using Handler = std::function<BackendReply(const BackendRequest &)>;

    // Starts listening on 127.0.0.1 at a free port; false when it cannot.
    bool start(Handler handler);
    void stop();
    ~Backend() { stop(); }

    int port() const { return port_; }
    // Written right after a head that carries "Expect: 100-continue", before its
    // body is read; empty (the default) keeps the server silent.
    void set_continue_reply(const std::string &bytes);
    std::vector<BackendRequest> requests();
    int connections() const { return accepted_.load(); }
    // Waits until n requests have been recorded; false after timeout_ms.
    bool wait_requests(size_t n, int timeout_ms);
    // Waits until every connection the back-end accepted is closed by its peer or
    // by the script; false after timeout_ms.
    bool wait_idle(int timeout_ms);

private:
    void accept_loop();
    void serve(int fd, int number);
    bool run(int fd, const BackendReply &reply);
    void reap();

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> open_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread> workers_;
    std::vector<std::thread::id> finished_; // workers that ended, to be joined
    std::vector<int> fds_;
    std::vector<BackendRequest> requests_;
    std::string continue_reply_;
};

// A loopback port with nothing listening on it (connects are refused).
int backend_closed_port();
