// Hostile clients against the running daemon: thousands of random and mangled
// heads, slow and stalled clients, resets and closes at every stage of an exchange,
// long pipelines, and heads and URLs at their limits. Whatever a client does, the
// daemon answers the next client and, once the rude ones are gone, holds exactly
// the descriptors it held when idle.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "../unit/corpus.h"
#include "load_support.h"
#include "proxy_fixture.h"
#include "sizes.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The same text backend::start writes to index.html, compared with served bodies.
constexpr const char INDEX_BODY[] = "hello from the backend\n";
// What follows the status line of the daemon's own 503 and 404 replies.
constexpr const char OWN_REPLY_HEADERS[] =
    "\r\nServer: TarnVale/4.5.5\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n";

// ---- random heads ---------------------------------------------------------------

template <class T, size_t N> const T &pick(std::mt19937 &g, const T (&items)[N])
{
    // N comes from the array type, so every table below can grow without a count to update.
    return items[g() % N];
}

std::string random_bytes(std::mt19937 &g, size_t n)
{
    // Any byte value, NUL and bytes above 0x7f included.
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(g() & 0xff);
    return s;
}

// A request target from pieces the parsers and checks treat specially.
std::string random_target(std::mt19937 &g)
{
    static const char *const pieces[] = {
        "/",        "index.html", "a",     "?",      "&",         "=",        "%",
        "%00",      "%0a",        "%0d",   "%u0000", "%u003c",    "%2e%2e/",  "%zz",
        "+",        "..",         "//",    ".php",   ".asp;.jpg", ".cer",     "'",
        "<script>", " or 1=1--",  "union", "select", "#",         ";",        "\t",
        "http://",  "127.0.0.1",  ":",     "[::1]",  "*",         "\xff\xfe", "~",
    };
    // One target in eight is in absolute form; its port runs up to 69999, past the 65535 a port
    // can hold, so out-of-range ports are tried too.
    std::string t = g() % 8 == 0 ? "http://127.0.0.1:" + std::to_string(g() % 70000) : "";
    // One to twelve pieces, picked with repeats.
    int n = 1 + static_cast<int>(g() % 12);
    for (int i = 0; i < n; i++)
        t += pick(g, pieces);
    if (g() % 50 == 0)
        t += std::string(4000 + g() % 200, 'a'); // around the URL limit
    return t;
}

std::string random_header(std::mt19937 &g)
{
    // Includes an empty name, a lowercase duplicate, names with a space inside or at the end, and
    // a control byte.
    static const char *const names[] = {
        "Host",
        "Content-Length",
        "Transfer-Encoding",
        "Connection",
        "Proxy-Connection",
        "Cookie",
        "Content-Type",
        "Expect",
        "X-Any",
        "host",
        "",
        "Bad Name",
        "Content-Length ",
        "\x01",
        "Range",
    };
    // Lengths at and past 32 and 64 bits, negative, signed and comma-listed numbers, besides
    // ordinary values and stray bytes.
    static const char *const values[] = {
        "",
        "127.0.0.1",
        "127.0.0.1:8080",
        "[::1]:80",
        "0",
        "5",
        "-1",
        "+7",
        "4294967296",
        "99999999999999999999",
        "5, 6",
        "chunked",
        "gzip, chunked",
        "keep-alive",
        "close",
        "100-continue",
        "tarnvale=1",
        "tarnvale=99999999999",
        "a=1' or '1'='1",
        "application/x-www-form-urlencoded",
        "multipart/form-data; boundary=x",
        " spaced ",
        "\x7f\x80",
    };
    std::string line = pick(g, names);
    // Nine lines in ten get a colon, three quarters of those followed by a space; the rest are
    // lines without any colon.
    if (g() % 10)
        line += g() % 4 ? ": " : ":";
    // One value in six is up to 19 random bytes instead of a listed one.
    line += g() % 6 == 0 ? random_bytes(g, g() % 20) : pick(g, values);
    return line;
}

std::string random_head(std::mt19937 &g)
{
    static const char *const methods[] = {"GET",    "POST",     "HEAD",   "OPTIONS", "PUT",
                                          "get",    "CONNECT",  "TRACE",  "G ET",    "",
                                          "DELETE", "PROPFIND", "\x00GET"};
    static const char *const versions[] = {"HTTP/1.1", "HTTP/1.0",  "HTTP/0.9",
                                           "HTTP/2.0", "http/1.1",  "HTTP/1.1 x",
                                           "",         "HTTP/1.10", "HTTP/"};
    // CRLF fills three of the seven entries, so most heads use it; one line end is drawn per head
    // and kept, except where a header line draws its own.
    static const char *const eols[] = {"\r\n", "\r\n", "\r\n", "\n", "\r", "\n\r", "\r\r\n"};
    const char *eol = pick(g, eols);
    std::string method = pick(g, methods);
    // One head in a hundred gets a 5000-byte method.
    if (g() % 100 == 0)
        method = std::string(5000, 'M');
    std::string head = method + " " + random_target(g) + " " + pick(g, versions) + eol;
    // Zero to seven headers, or forty in one head out of forty.
    int nheaders = static_cast<int>(g() % 8);
    if (g() % 40 == 0)
        nheaders = 40; // past the headers that are parsed
    for (int i = 0; i < nheaders; i++)
        head += random_header(g) + (g() % 10 ? eol : pick(g, eols));
    // A line starting with a space, the old folding form, in one head in twenty.
    if (g() % 20 == 0)
        head += " folded continuation" + std::string(eol);
    // One head in ten lacks its empty line, so the daemon holds an unfinished head when the client
    // half closes.
    if (g() % 10)
        head += eol;
    if (g() % 4 == 0)
        head += random_bytes(g, g() % 200); // a body, or the next request's start
    return head;
}

// ---- mangled corpus requests ------------------------------------------------------

std::string corpus_request(const corpus_record &r)
{
    // Host is always added, and Content-Length is derived from the body, e.g. a 7-byte body gets
    // "Content-Length: 7"; a record without a body gets no length header.
    std::string s = r.method + " " + r.target + " HTTP/1.1\r\nHost: test.example\r\n";
    for (const auto &[name, value] : r.headers)
        s += name + ": " + value + "\r\n";
    if (!r.body.empty())
        s += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    return s + "\r\n" + r.body;
}

std::string mangle(std::mt19937 &g, std::string s, const std::string &other)
{
    // One to four edits; the loop stops early once deletions or a cut have emptied the string,
    // since every edit needs a position inside it.
    int edits = 1 + static_cast<int>(g() % 4);
    for (int e = 0; e < edits && !s.empty(); e++) {
        size_t at = g() % s.size();
        // Edits: flip one bit, insert a random byte, delete up to 16 bytes, duplicate up to 64
        // bytes in place, cut off the rest, insert a line end, put a NUL, or splice in a prefix of
        // other whose length runs from 0 to its whole size.
        switch (g() % 8) {
        case 0:
            s[at] = static_cast<char>(s[at] ^ (1 << (g() % 8)));
            break;
        case 1:
            s.insert(at, 1, static_cast<char>(g() & 0xff));
            break;
        case 2:
            s.erase(at, 1 + g() % 16);
            break;
        case 3:
            // substr is taken before the insert, so the copy is of the original bytes starting at
            // at.
            s.insert(at, s.substr(at, 1 + g() % 64));
            break;
        case 4:
            s.resize(at);
            break;
        case 5:
            s.insert(at, g() % 2 ? "\r\n" : "\n");
            break;
        case 6:
            s[at] = '\0';
            break;
        case 7: // the start of another request spliced in
            s.insert(at, other.substr(0, g() % (other.size() + 1)));
            break;
        }
    }
    return s;
}

// ---- one exchange -----------------------------------------------------------------

enum outcome { BLOCKED, SERVED, UNAVAILABLE, CLOSED_SILENTLY, MALFORMED, HUNG, OUTCOMES };
// Indexed by outcome in the enum's order; OUTCOMES is the count that sizes this table and the
// counters.
constexpr const char *OUTCOME_NAMES[OUTCOMES] = {
    "blocked",         "answered by the server", "the daemon's 503 or 404", "closed without reply",
    "malformed reply", "no end in time"};

// Sends the bytes and ends the exchange one of three ways: a half close (the
// daemon then finishes whatever it can and closes), a plain close after a short
// read, or a reset.
outcome exchange(int port, const std::string &bytes, int how, const std::string &block)
{
    // A refused connection counts as HUNG, one of the outcomes the test forbids.
    int fd = connect_port(port);
    if (fd < 0)
        return HUNG;
    send_all(fd, bytes);
    // how 1 and 2 leave after at most 50 ms of reading and give no verdict on any reply; they only
    // leave a connection for the daemon to clean up.
    if (how == 1 || how == 2) {
        recv_until_close(fd, 50);
        if (how == 2)
            reset_close(fd);
        else
            close(fd);
        return CLOSED_SILENTLY;
    }
    // With the write side shut, the daemon sees the end of input after the bytes and must reply or
    // close; 15 s without a close is HUNG.
    shutdown(fd, SHUT_WR);
    received r = recv_until_close(fd, 15000);
    close(fd);
    if (!r.closed)
        return HUNG;
    if (r.bytes.empty())
        return CLOSED_SILENTLY;
    // The block reply is checked first: it is itself HTTP/1.1 and would otherwise count as SERVED,
    // and the daemon's own 503 and 404 are told apart the same way before the generic check.
    if (r.bytes.rfind(block, 0) == 0)
        return BLOCKED;
    for (const char *status : {"503 Service Unavailable", "404 Not Found"})
        if (r.bytes.rfind(std::string("HTTP/1.1 ") + status + OWN_REPLY_HEADERS, 0) == 0)
            return UNAVAILABLE;
    // Any other reply starting with "HTTP/1." is taken as the back-end's; anything else, including
    // a reply cut short before its status line, is MALFORMED.
    if (r.bytes.rfind("HTTP/1.", 0) == 0)
        return SERVED;
    return MALFORMED;
}

class HostileTest : public ProxyTest {
  protected:
    // nginx behind the daemon, with a large file to be cut off in mid-reply.
    bool start_all(const std::string &extra = "")
    {
        if (!start_backend()) {
            ADD_FAILURE() << "nginx did not start";
            return false;
        }
        // A file of 4 << 20 (4194304) pattern bytes, big enough that a client can leave while its
        // reply is still being written.
        write_file(web.root + "/big.bin", pattern_bytes(4 << 20));
        if (!start_proxy({web.port}, extra))
            return false;
        // The proxy must be running before the idle count is taken; a count of 0 or less fails
        // start_all.
        return measure_idle();
    }

    // The idle descriptor count, once the harness's own probe connection is gone.
    bool measure_idle()
    {
        idle = settled_count([&] { return open_fds(); });
        return idle > 0;
    }

    // Rude clients are noticed when their next read or write fails, or by the
    // time-out scan; then the daemon is back to its idle descriptors.
    void expect_idle(int timeout_ms = 15000)
    {
        EXPECT_TRUE(wait_until([&] { return open_fds() == idle; }, timeout_ms))
            << "open descriptors: " << open_fds() << ", idle: " << idle;
    }

    void expect_serving()
    {
        // One normal request for index.html must get a complete 200 with the known body, showing
        // the daemon still serves after whatever came before.
        Client c(port);
        ASSERT_TRUE(c.send(request("/index.html")));
        ClientReply r = c.read_reply();
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, INDEX_BODY);
    }

    // -1 until measure_idle has run.
    int idle = -1;
};

} // namespace

TEST_F(HostileTest, RandomAndMangledHeadsLeaveTheDaemonServing)
{
    // The XSS, overflow and upload checks are turned on so the random traffic also goes through
    // them.
    ASSERT_TRUE(start_all("enable_sec_xss yes\nenable_sec_overflow yes\nenable_sec_upload yes\n"));
    std::vector<corpus_record> corpus;
    // The corpus must hold at least one record; each becomes a well-formed request for mangle to
    // damage.
    ASSERT_GT(corpus_load(TARNVALE_SOURCE_DIR "/tests/corpus/dev.jsonl", &corpus), 0);
    std::vector<std::string> requests;
    for (const corpus_record &r : corpus)
        requests.push_back(corpus_request(r));

    constexpr int TOTAL = 20000;
    constexpr int THREADS = 8;
    const std::string block = block_reply(BLOCK_URL);
    // The 200 s deadline stops the workers early; the sent == TOTAL check below then fails instead
    // of the test hanging.
    auto deadline = steady_clock::now() + std::chrono::seconds(200);
    // A shared index: each worker takes the next number, so exactly TOTAL exchanges run in all
    // unless the deadline comes first.
    std::atomic<int> next{0};
    std::mutex mutex;
    int counts[OUTCOMES] = {};
    std::map<outcome, std::string> examples;
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; t++)
        workers.emplace_back([&, t] {
            // A fixed seed per thread gives each thread the same random sequence in every run,
            // though which indexes it takes depends on timing.
            std::mt19937 g(1234 + t);
            for (int i = next++; i < TOTAL && steady_clock::now() < deadline; i = next++) {
                std::string bytes;
                // Even indexes get a random head, odd ones a mangled corpus request with a second
                // corpus request as splice material.
                if (i % 2 == 0) {
                    bytes = random_head(g);
                } else {
                    const std::string &base = requests[g() % requests.size()];
                    bytes = mangle(g, base, requests[g() % requests.size()]);
                }
                if (g() % 10 == 0) // pipelined with a second one
                    bytes += random_head(g);
                // One exchange in ten ends early by close or reset, drawn evenly; the rest half
                // close and are judged.
                int how = g() % 10 == 0 ? 1 + static_cast<int>(g() % 2) : 0;
                outcome o = exchange(port, bytes, how, block);
                // The counters and the first example of each outcome are shared by all workers,
                // hence the lock.
                std::lock_guard<std::mutex> lock(mutex);
                counts[o]++;
                if (!examples.count(o))
                    examples[o] = bytes;
            }
        });
    for (std::thread &w : workers)
        w.join();

    int sent = 0;
    for (int o = 0; o < OUTCOMES; o++) {
        sent += counts[o];
        std::cout << "  " << OUTCOME_NAMES[o] << ": " << counts[o] << "\n";
    }
    std::cout << "  requests sent: " << sent << "\n";
    EXPECT_EQ(sent, TOTAL) << "the traffic did not finish in time";
    EXPECT_EQ(counts[HUNG], 0) << "an exchange without end, e.g.:\n" << examples[HUNG];
    EXPECT_EQ(counts[MALFORMED], 0) << "a reply that is no HTTP, e.g.:\n" << examples[MALFORMED];
    // Both must occur, so the traffic is known to have reached the checks and the back-end and not
    // to have been turned away wholesale.
    EXPECT_GT(counts[BLOCKED], 0);
    EXPECT_GT(counts[SERVED], 0);
    // After the storm the daemon must still serve and return to its idle descriptor count.
    expect_serving();
    expect_idle();
}

TEST_F(HostileTest, SlowClientsDoNotHoldUpOthers)
{
    ASSERT_TRUE(start_all());
    // Heads that trickle in over about three seconds, a few bytes at a time.
    constexpr int SLOW = 10;
    // Connection: close makes the daemon end each slow exchange, so recv_until_close returns at
    // the close.
    const std::string head = request("/index.html", "Connection: close\r\n");
    std::atomic<int> slow_done{0};
    std::atomic<int> slow_ok{0};
    std::vector<std::thread> slow;
    for (int i = 0; i < SLOW; i++)
        slow.emplace_back([&] {
            int fd = connect_port(port);
            if (fd < 0)
                return;
            // About ten pieces: a 60-byte head gives step 7 and nine sends 300 ms apart, about 2.7
            // s in all.
            size_t step = head.size() / 10 + 1;
            for (size_t at = 0; at < head.size(); at += step) {
                send_all(fd, head.substr(at, step));
                std::this_thread::sleep_for(milliseconds(300));
            }
            received r = recv_until_close(fd, 10000);
            close(fd);
            if (r.bytes.rfind("HTTP/1.1 200", 0) == 0 &&
                r.bytes.find(INDEX_BODY) != std::string::npos)
                slow_ok++;
            slow_done++;
        });
    // Meanwhile other clients are answered as usual.
    int served_meanwhile = 0;
    // Normal clients keep going until the first slow client finishes or 50 of them got a 200;
    // other replies are not counted.
    while (slow_done.load() == 0 && served_meanwhile < 50) {
        Client c(port);
        c.send(request("/index.html"));
        if (c.read_reply().status == 200)
            served_meanwhile++;
    }
    for (std::thread &t : slow)
        t.join();
    EXPECT_GT(served_meanwhile, 0) << "nobody was served while slow heads trickled in";
    // Every slow client must get its 200 with the index body, however slowly its head came in.
    EXPECT_EQ(slow_ok.load(), SLOW) << "slow but complete heads must still be served";
    expect_idle();
}

TEST_F(HostileTest, ClientsThatLeaveAtEveryStage)
{
    ASSERT_TRUE(start_all());
    const std::string body = pattern_bytes(20000);
    const std::string post = post_request("/index.html", body);
    // post_head is the length of the POST's head, so post_head + 3000 cuts 3000 bytes into the
    // body.
    const size_t post_head = post.size() - body.size();
    struct Stage {
        const char *name;
        std::string bytes; // sent first
        int read_bytes;    // read before leaving (0: none)
        bool reset;        // RST rather than FIN
        bool half_close;   // shut the sending side and read what comes
        // Half close only: the reply must begin so; "" for no reply at all, NULL
        // when either is right.
        const char *want;
    };
    // Stages without a half close pass once the client has connected and left; what they test is
    // that the daemon then still serves and returns to idle.
    const Stage stages[] = {
        {"reset in mid-head", "GET /index.html HTTP/1.1\r\nHo", 0, true, false, ""},
        {"close in mid-head", "GET /index.html HTTP/1.1\r\nHo", 0, false, false, ""},
        {"reset in mid-body", post.substr(0, post_head + 3000), 0, true, false, ""},
        {"close in mid-body", post.substr(0, post_head + 3000), 0, false, false, ""},
        {"reset while the reply is written", request("/big.bin"), 1000, true, false, ""},
        {"close while the reply is written", request("/big.bin"), 1000, false, false, ""},
        {"reset before reading any reply", request("/big.bin"), 0, true, false, ""},
        {"half close after a complete head", request("/index.html"), 0, false, true,
         "HTTP/1.1 200"},
        // A close that comes in the same read as the last body bytes drops the body.
        {"half close after a complete body", post, 0, false, true, nullptr},
        {"half close in mid-head", "GET /index.html HTTP/1.1\r\nHo", 0, false, true, ""},
        {"half close in mid-body", post.substr(0, post_head + 100), 0, false, true, ""},
    };
    // Ten clients per stage, all run at once.
    constexpr int EACH = 10;
    for (const Stage &s : stages) {
        SCOPED_TRACE(s.name);
        std::vector<std::thread> clients;
        std::atomic<int> good{0};
        for (int i = 0; i < EACH; i++)
            clients.emplace_back([&] {
                int fd = connect_port(port);
                if (fd < 0)
                    return;
                send_all(fd, s.bytes);
                if (s.half_close) {
                    shutdown(fd, SHUT_WR);
                    received r = recv_until_close(fd, 10000);
                    close(fd);
                    // A NULL want accepts no reply or any HTTP/1.1 reply, an empty want accepts
                    // only no reply, any other want must begin the reply; in every case the daemon
                    // must also close within 10 s.
                    bool as_wanted = !s.want ? r.bytes.empty() || r.bytes.rfind("HTTP/1.1 ", 0) == 0
                                     : s.want[0] ? r.bytes.rfind(s.want, 0) == 0
                                                 : r.bytes.empty();
                    if (r.closed && as_wanted)
                        good++;
                    return;
                }
                if (s.read_bytes > 0) {
                    std::string got;
                    char buf[512];
                    // Reads until at least read_bytes have arrived or the daemon closed, so the
                    // client leaves in mid-reply of the big file.
                    while (got.size() < static_cast<size_t>(s.read_bytes)) {
                        ssize_t n = recv(fd, buf, sizeof buf, 0);
                        if (n <= 0)
                            break;
                        got.append(buf, static_cast<size_t>(n));
                    }
                } else {
                    // A short pause so the sent bytes reach the daemon before the close or reset.
                    std::this_thread::sleep_for(milliseconds(50));
                }
                if (s.reset)
                    reset_close(fd);
                else
                    close(fd);
                // Counted once the client has connected, whichever way it left.
                good++;
            });
        for (std::thread &t : clients)
            t.join();
        EXPECT_EQ(good.load(), EACH);
        expect_serving();
        // Checked after each stage, so a leak is pinned to the stage SCOPED_TRACE names.
        expect_idle();
    }
}

TEST_F(HostileTest, StalledBodyHoldsOnlyItsOwnConnection)
{
    ASSERT_TRUE(start_all());
    // A body that stops coming: the daemon waits on it without stalling anyone else.
    int stalled = connect_port(port);
    ASSERT_GE(stalled, 0);
    // Declares 5000 body bytes but sends only 100, so the daemon keeps waiting for the rest on
    // this connection.
    ASSERT_TRUE(send_all(stalled, request("/index.html", "Content-Length: 5000\r\n", "POST") +
                                      std::string(100, 'a')));
    for (int i = 0; i < 5; i++)
        expect_serving();
    // Closing the stalled client must release its descriptors too.
    close(stalled);
    expect_idle();
}

TEST_F(HostileTest, PipelineOfAHundredRequestsAnsweredInOrder)
{
    ASSERT_TRUE(start_all());
    std::string burst;
    for (int i = 0; i < 100; i++)
        burst += request(i % 2 ? "/index.html" : "/missing-" + std::to_string(i));
    Client c(port);
    ASSERT_TRUE(c.send(burst));
    for (int i = 0; i < 100; i++) {
        SCOPED_TRACE(i);
        ClientReply r = c.read_reply();
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, i % 2 ? 200 : 404);
        if (i % 2) {
            EXPECT_EQ(r.body, INDEX_BODY);
        }
    }
    EXPECT_FALSE(c.readable(200)) << "no reply beyond the hundredth";
}

TEST_F(HostileTest, HeadsAndUrlsAtTheirLimits)
{
    ASSERT_TRUE(start_all());
    // A head is complete within REQUEST_HEAD_MAX bytes, counting its empty line.
    auto head_of = [](size_t total) {
        std::string start = "GET /index.html HTTP/1.1\r\nHost: test.example\r\n"
                            "Connection: close\r\nX-Pad: ";
        // The padding makes the head exactly total bytes: the fixed start, the X-Pad value and the
        // four bytes of CRLF CRLF; the check after the loop confirms the length for
        // REQUEST_HEAD_MAX.
        return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
    };
    auto url_of = [](size_t len) {
        // The path is "/" plus len - 1 letters, so the URL is len bytes long.
        return request(std::string("/").append(len - 1, 'u'), "Connection: close\r\n");
    };
    const std::string block = block_reply(BLOCK_URL);
    struct Case {
        const char *name;
        std::string bytes;
        bool blocked;
    };
    // Each limit is tried at its value and one byte past it: the first must get an HTTP reply that
    // is not the block, the second exactly the block reply.
    const Case cases[] = {
        {"head of the longest size", head_of(REQUEST_HEAD_MAX), false},
        {"head one byte longer", head_of(REQUEST_HEAD_MAX + 1), true},
        {"URL of the default limit, 4096 bytes", url_of(4096), false},
        {"URL one byte longer", url_of(4097), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        received r = round_trip(port, c.bytes);
        if (c.blocked) {
            EXPECT_EQ(r.bytes, block);
        } else {
            EXPECT_EQ(r.bytes.rfind("HTTP/1.1 ", 0), 0u) << r.bytes.substr(0, 200);
            EXPECT_NE(r.bytes.rfind(block, 0), 0u);
        }
    }
    EXPECT_EQ(head_of(REQUEST_HEAD_MAX).size(), static_cast<size_t>(REQUEST_HEAD_MAX));

    // A configured limit, exactly and one past it.
    ASSERT_TRUE(restart_proxy({web.port}, "max_url_length 100\n"));
    // With a 100-byte limit, a 100-byte URL passes to the back-end, which has no such file and
    // answers 404; 101 bytes are blocked.
    EXPECT_EQ(round_trip(port, url_of(100)).bytes.rfind("HTTP/1.1 404", 0), 0u);
    EXPECT_EQ(round_trip(port, url_of(101)).bytes, block);
    expect_serving();
}

// Bytes a client sends past the length its head declares are never passed on with
// the body: a second request hidden there would reach the server uninspected.
TEST_F(HostileTest, BytesBeyondTheDeclaredBodyNeverReachTheServer)
{
    ScriptedServer server;
    // The server answers every request with 200; the 100 Continue reply serves the Expect case.
    ASSERT_TRUE(server.start([](const ScriptedRequest &) { return scripted_reply(200, "ok"); }));
    server.set_continue_reply("HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(start_proxy({server.port()}));
    ASSERT_TRUE(measure_idle());

    const std::string hidden = request("/x.asp;.jpg"); // a CGI hit when inspected
    const std::string big = pattern_bytes(3000);
    auto head = [](size_t length, const std::string &extra = "") {
        return request("/form", "Content-Length: " + std::to_string(length) + "\r\n" + extra,
                       "POST");
    };
    struct Case {
        const char *name;
        std::string first; // sent at once
        std::string then;  // sent a moment later, in one piece
        std::string body;  // what the server must receive as the body
    };
    // Each case ends the declared body at a different place among the reads: in the second read,
    // after several pieces, in the first read with the head, after an interim 100 Continue, or
    // halfway with the head.
    const Case cases[] = {
        {"in the read that completes the body", head(10), "0123456789" + hidden, "0123456789"},
        {"after a body of several pieces", head(big.size()), big + hidden, big},
        {"with the head", head(10) + "0123456789" + hidden, "", "0123456789"},
        {"after a 100-continue", head(10, "Expect: 100-continue\r\n"), "0123456789" + hidden,
         "0123456789"},
        {"after part of the body came with the head", head(10) + "01234", "56789" + hidden,
         "0123456789"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Requests are counted from before, since the server keeps those of earlier cases.
        size_t before = server.requests().size();
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, c.first));
        if (!c.then.empty()) {
            // The pause makes the second part arrive in a read of its own.
            std::this_thread::sleep_for(milliseconds(300));
            ASSERT_TRUE(send_all(fd, c.then));
        }
        // The reply to the form, then either the block reply for the hidden request
        // (when the bytes were kept and inspected) or a close.
        received r = recv_until_close(fd, 8000);
        close(fd);
        EXPECT_TRUE(r.closed) << "the connection must not wait for more after dropped bytes";
        EXPECT_NE(r.bytes.find("HTTP/1.1 200 Scripted"), std::string::npos) << r.bytes;
        EXPECT_TRUE(server.wait_requests(before + 1, 5000));
        // Time for any further forwarded request to reach the server before the list is checked.
        std::this_thread::sleep_for(milliseconds(200));
        std::vector<ScriptedRequest> got = server.requests();
        ASSERT_GE(got.size(), before + 1);
        // Exactly the declared bytes, with nothing of the hidden request appended.
        EXPECT_EQ(got[before].body, c.body);
        for (size_t i = before; i < got.size(); i++)
            EXPECT_NE(got[i].path(), "/x.asp;.jpg") << "a request passed uninspected";
    }
    expect_idle();
}
