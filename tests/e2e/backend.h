#pragma once

// A scriptable web server for end-to-end tests, for the faults nginx will not
// make: it listens on a free loopback port, reads each request (head, then a
// Content-Length or chunked body), records the bytes it received, and answers with whatever
// the test's handler scripts for that request: bytes, pauses, a close or a reset,
// at any point of the reply. One thread per connection, so a slow or silent reply
// never holds up other connections.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One request as the server received it.
struct ScriptedRequest {
    std::string head;  // request line and headers, through the empty line
    std::string body;  // the Content-Length bytes that followed (fewer if cut short), or
                       //   a chunked body as it came, framing and all
    int connection;    // 1-based number of the connection it came on, in accept order
    int on_connection; // 1-based position of the request on its connection

    std::string path() const; // the request target
    // The value of the first header of that name (any letter case), or "".
    std::string header(const char *name) const;
};

// One step of a scripted reply.
struct ScriptedStep {
    enum Kind { SEND, PAUSE, CLOSE, RESET } kind;
    std::string bytes; // SEND: written as one piece
    int ms = 0;        // PAUSE: milliseconds to wait
};

// A scripted reply: its steps run in order. Without a CLOSE or RESET step the
// connection stays open for the next request.
struct ScriptedReply {
    std::vector<ScriptedStep> steps;

    ScriptedReply &send(std::string bytes);
    ScriptedReply &pause(int ms);
    ScriptedReply &close();
    ScriptedReply &reset();    // close with an RST instead of a FIN
    std::string bytes() const; // everything the SEND steps write, in order
};

// A complete reply with a Content-Length body ("HTTP/1.1 <status> Scripted"; extra
// header lines are given whole, with their CR LF).
ScriptedReply scripted_reply(int status, const std::string &body, const std::string &headers = "");
// A chunked reply with the given chunks, each chunk (size line, data, CR LF) its own write.
ScriptedReply scripted_chunked(const std::vector<std::string> &chunks,
                               const std::string &headers = "");
// A reply with neither length nor chunked coding: the body ends when the server closes.
ScriptedReply scripted_unframed(const std::string &body, const std::string &version = "HTTP/1.1");

class ScriptedServer {
  public:
    using Handler = std::function<ScriptedReply(const ScriptedRequest &)>;

    // Starts listening on address (an IPv4 or IPv6 loopback address) at a free port;
    // false when it cannot. The handler runs on the connection's thread.
    bool start(Handler handler, const char *address = "127.0.0.1");
    void stop();
    ~ScriptedServer() { stop(); }

    int port() const { return port_; }
    // Written right after a head that carries "Expect: 100-continue", before its
    // body is read; empty (the default) keeps the server silent. A final reply there
    // (a status outside 1xx) answers the request: the request is recorded without
    // its body, which is never read, and the handler is not asked.
    void set_continue_reply(const std::string &bytes);
    std::vector<ScriptedRequest> requests();
    int connections() const { return accepted_.load(); }
    // Waits until n requests have been recorded; false after timeout_ms.
    bool wait_requests(size_t n, int timeout_ms);
    // Waits until every accepted connection has been closed, by the peer or by a
    // script; false after timeout_ms.
    bool wait_idle(int timeout_ms);

  private:
    void accept_loop();
    void serve(int fd, int number);
    bool run(int fd, const ScriptedReply &reply);
    void reap();

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex mutex_; // guards everything below
    std::condition_variable changed_;
    int open_ = 0; // connections not yet closed
    std::vector<std::thread> workers_;
    std::vector<std::thread::id> finished_; // workers that ended, to be joined
    std::vector<int> fds_;                  // open connection sockets
    std::vector<ScriptedRequest> requests_;
    std::string continue_reply_;
};
