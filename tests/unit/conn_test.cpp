// Connection phases in-process: a real listener on 127.0.0.1 driven turn by turn
// through the engine, the proxy's own replies byte for byte, the table entry after
// close, and the masking of secrets in traced heads.
#include "conn.h"
#include "status.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "currenttime.h"
#include "sizes.h"
#include "tarnvale.h"

namespace {

// Bounds every polling loop in the fixture, so an engine that never acts fails the test instead of
// hanging it.
constexpr int MAX_TURNS = 3000; // about three seconds of 1-ms turns
// The block verdict's redirect is these two pieces with the configured block URL spliced between
// them, so an empty block URL leaves a Location header with no value.
constexpr const char BLOCK[] = "HTTP/1.1 302 Moved Temporarily\r\nServer: TarnVale/4.5.5\r\n"
                               "Content-Type: text/html\r\nLocation: ";
constexpr const char BLOCK_END[] = "\r\nConnection: close\r\n\r\n";

// A file that cannot be opened inserts nothing into the stream, so the result is an empty string;
// the trace tests measure sizes this way.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One server record, engine and listener for the whole suite: the daemon makes
// them once and never frees them.
class ConnTest : public ::testing::Test {
  protected:
    // Runs once before the whole suite. The conn table is calloc'ed, so every entry starts all
    // zero, which is the state record_is_clear later demands of a closed connection.
    static void SetUpTestSuite()
    {
        set_current_time();
        Config.max_fds = 1024;
        Config.nwebservers = 1; // web server mode: no resolver threads
        Config.whiteurl = whiteurl;
        Config.max_url_length = 4096;
        // Matches any path containing ".bak" or a semicolon; the /site.bak and /a.bak requests
        // below rely on it.
        Config.cgi_filter = config_compile_pattern("\\.bak|;");
        tarnvale = static_cast<server *>(calloc(1, sizeof(server)));
        tarnvale->stats = status_init(-1);
        sockets_params params = {};
        params.max_fds = Config.max_fds;
        // With 1024 descriptors this allows 512 clients.
        params.max_clients = Config.max_fds / 2;
        params.connect_seconds = 80;
        params.client_seconds = 40;
        params.server_seconds = 40;
        ASSERT_EQ(sockets_init(&tarnvale->sockets, &params), 0);
        // One entry per descriptor, indexed by fd; accept_client finds a new client by looking for
        // the entry whose client_fd equals its own index.
        tarnvale->conns = static_cast<conn *>(calloc(Config.max_fds, sizeof(conn)));
        bufferpool_init(&tarnvale->request_pool, REQUEST_BLOCK, 16);
        bufferpool_init(&tarnvale->decode_pool, DECODE_BLOCK, 16);
        bufferpool_init(&tarnvale->reply_pool, REPLY_BLOCK, 16);
        bufferpool_init(&tarnvale->key64_pool, KEY_SHORT_BLOCK, 16);
        bufferpool_init(&tarnvale->key128_pool, KEY_BLOCK, 16);
        bufferpool_init(&tarnvale->body_pool, RELAY_BLOCK, 16);
        pool_init(&tarnvale->request_states, sizeof(conn_request), 16);
        // sin_port is still zero from the initializer, so bind lets the kernel choose a free port,
        // and getsockname then reads that port back.
        int fd = sockets_new(&tarnvale->sockets, AF_INET);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
        ASSERT_EQ(listen(fd, 16), 0);
        // Accepts only happen inside turn(); the callback receives the server record as its
        // argument.
        sockets_listen(&tarnvale->sockets, fd, conn_accept_cb, tarnvale);
        listen_port = ntohs(a.sin_port);
    }

    void SetUp() override
    {
        // A loaded machine may take seconds over a test; no read may time out meanwhile.
        Config.client_header_timeout = 60;
        // The .bak probes in the tests below expect the block reply with this set.
        Config.enable_sec_cgi = 1;
        Config.blockurl = blockurl;
        Config.errorpage = nullptr;
        Config.errorpage_len = 0;
    }

    // client is still open here only when an assertion cut a row short, because every row closes
    // its own socket and sets client back to -1.
    void TearDown() override
    {
        if (client >= 0)
            close(client);
        if (tarnvale->errorlog) {
            errorlog_close(tarnvale->errorlog);
            free(tarnvale->errorlog);
            tarnvale->errorlog = nullptr;
        }
        // The log directory is removed so the next test starts without an error log;
        // NothingIsTracedWhileTracingIsOff expects a fresh, empty file.
        if (!log_dir.empty())
            std::filesystem::remove_all(log_dir);
    }

    // One engine pass that waits at most 1 ms for events, followed by a refresh of the time the
    // engine reads.
    static void turn()
    {
        sockets_checkevents(&tarnvale->sockets, 1);
        set_current_time();
    }

    // Connects a client and runs the engine until the daemon side has its record.
    conn *accept_client()
    {
        // The client socket is blocking, so connect returns once the kernel completes the
        // handshake, before the daemon has accepted anything.
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(listen_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        for (int i = 0; i < MAX_TURNS; i++) {
            turn();
            // fd 0 is skipped because any zeroed entry has client_fd 0 and would match at index 0.
            // Because each test closes its previous client and that entry is cleared, the first
            // match is the new client.
            for (int fd = 0; fd < Config.max_fds; fd++)
                if (fd != 0 && tarnvale->conns[fd].client_fd == fd)
                    return &tarnvale->conns[fd];
        }
        ADD_FAILURE() << "the client was never accepted";
        return nullptr;
    }

    // Runs the engine and collects what the client receives until the daemon closes.
    std::string receive_until_close()
    {
        std::string got;
        // Without O_NONBLOCK, recv would block with nothing pending and the engine would never get
        // another turn.
        fcntl(client, F_SETFL, O_NONBLOCK);
        for (int i = 0; i < MAX_TURNS; i++) {
            turn();
            char buf[4096];
            ssize_t n;
            while ((n = recv(client, buf, sizeof buf, 0)) > 0)
                got.append(buf, static_cast<size_t>(n));
            // recv returns 0 only after the daemon's orderly close; -1 with nothing pending just
            // leads to another turn.
            if (n == 0)
                return got;
        }
        ADD_FAILURE() << "the daemon never closed the connection";
        return got;
    }

    void open_errorlog()
    {
        // mkdtemp replaces the XXXXXX with a unique name; the directory is removed in TearDown.
        char tmpl[] = "/tmp/tarnvale-conn-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        log_dir = tmpl;
        log_path = log_dir + "/trace.log";
        // calloc leaves the trace flag at 0, so tracing stays off until a test sets it.
        tarnvale->errorlog = static_cast<errorlog *>(calloc(1, sizeof(errorlog)));
        errorlog_init(tarnvale->errorlog, log_path.c_str());
    }

    // Every byte is checked, padding included, so closing a connection has to clear the whole
    // entry rather than reset it field by field.
    static bool record_is_clear(int fd)
    {
        const char *bytes = reinterpret_cast<const char *>(&tarnvale->conns[fd]);
        return std::all_of(bytes, bytes + sizeof(conn), [](char b) { return b == 0; });
    }

    // These are char arrays because the Config fields they are assigned to take a char pointer.
    static inline char whiteurl[] = "|";
    static inline char blockurl[] = "http://127.0.0.1/blocked";
    static inline int listen_port = 0;
    // -1 means no client socket is open.
    int client = -1;
    std::string log_dir, log_path;
};

TEST(ConnStatusTest, CodesOutsideTheTableHaveEmptyTexts)
{
    // Out-of-range codes return an empty string rather than null, whether the code is negative or
    // too large.
    EXPECT_STREQ(conn_status_string(CONN_AMBIGUOUS_REPLY), "Ambiguous HTTP Reply from server");
    for (int code : {-1, 12, 500})
        EXPECT_STREQ(conn_status_string(code), "") << code;
}

TEST_F(ConnTest, ErrorRepliesByteForByte)
{
    // The reply is compared whole, so a page that is cut or duplicated at the block boundary fails
    // the row.
    std::string page(RELAY_BLOCK + 904, 'e'); // more than one relay block
    char empty[] = "";
    const std::string head503 = "HTTP/1.1 503 Service Unavailable\r\nServer: TarnVale/4.5.5\r\n"
                                "Content-Type: text/html\r\nConnection: close\r\n\r\n";
    const std::string head404 = "HTTP/1.1 404 Not Found\r\nServer: TarnVale/4.5.5\r\n"
                                "Content-Type: text/html\r\nConnection: close\r\n\r\n";
    // The block row has an error page configured, yet its expected reply has no body: the redirect
    // never carries the page. The 503 and 404 replies append the page after the head, and a gone
    // client is sent nothing.
    const struct {
        const char *name;
        conn_outcome outcome;
        char *blockurl;
        const std::string *errorpage;
        std::string expected;
    } rows[] = {
        {"block", CONN_BLOCKED, blockurl, &page, std::string(BLOCK) + blockurl + BLOCK_END},
        {"block to an empty URL", CONN_MALFORMED, empty, nullptr, std::string(BLOCK) + BLOCK_END},
        {"503 without a page", CONN_SERVER_FAILED, blockurl, nullptr, head503},
        {"503 with a page", CONN_SERVER_FAILED, blockurl, &page, head503 + page},
        {"404 with a page", CONN_HOST_UNKNOWN, blockurl, &page, head404 + page},
        {"no reply when the client is gone", CONN_CLIENT_GONE, blockurl, &page, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Config.blockurl = r.blockurl;
        // Points into the strings in the rows, which outlive the loop; SetUp clears these fields
        // again before the next test.
        Config.errorpage = r.errorpage ? const_cast<char *>(r.errorpage->data()) : nullptr;
        Config.errorpage_len = r.errorpage ? static_cast<int>(r.errorpage->size()) : 0;
        conn *c = accept_client();
        ASSERT_NE(c, nullptr);
        int fd = c->client_fd;
        // conn_finish is called before any request arrives, so the reply depends only on the
        // outcome and the Config fields.
        conn_finish(c, r.outcome);
        EXPECT_EQ(receive_until_close(), r.expected);
        EXPECT_TRUE(record_is_clear(fd)) << "a closed connection leaves its entry all zero";
        // Resetting client keeps TearDown from closing this descriptor a second time.
        close(client);
        client = -1;
    }
}

// From accept to close through the read callback: the verdict, the reply, and every
// buffer back in its pool.
TEST_F(ConnTest, RequestHeadsToTheirVerdicts)
{
    const std::string block = std::string(BLOCK) + blockurl + BLOCK_END;
    // "GET / HTTP/1.0\r\nX: " is 19 bytes, so 8173 'x' bytes bring the head to exactly 8192 with
    // no blank line ending it.
    std::string incomplete = "GET / HTTP/1.0\r\nX: ";
    incomplete += std::string(8192 - incomplete.size(), 'x');
    const struct {
        const char *name;
        std::string sent;
        bool close_after;
        std::string expected;
    } rows[] = {
        {"CGI probe", "GET /site.bak HTTP/1.0\r\n\r\n", false, block},
        {"malformed head", "\r\n\r\n", false, block},
        {"head still incomplete at 8192 bytes", incomplete, false, block},
        {"client closes mid-head", "GET / HTTP/1.0\r\n", true, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        conn *c = accept_client();
        ASSERT_NE(c, nullptr);
        int fd = c->client_fd;
        // The whole head goes out in one call, before receive_until_close switches the socket to
        // non-blocking.
        ASSERT_EQ(send(client, r.sent.data(), r.sent.size(), 0), ssize_t(r.sent.size()));
        // SHUT_WR sends end-of-stream halfway through the head while the client can still read
        // whatever reply comes back, which must be none.
        if (r.close_after)
            shutdown(client, SHUT_WR);
        EXPECT_EQ(receive_until_close(), r.expected);
        EXPECT_TRUE(record_is_clear(fd));
        // Each request pool the read path may draw from has to be full again once the connection
        // has closed.
        for (const bufferpool *bp : {&tarnvale->request_pool, &tarnvale->decode_pool,
                                     &tarnvale->body_pool, &tarnvale->key64_pool})
            EXPECT_EQ(bp->data.nfree, bp->data.total) << "a buffer was not given back";
        close(client);
        client = -1;
    }
}

// A kept connection starts its next request with nothing of the last one but its
// descriptors and addresses: its request record and every buffer of the last request
// are back in their pools, the relay buffers held back for chunk framing included,
// so that a connection waiting between requests holds none of them.
TEST_F(ConnTest, ResetForNextKeepsOnlyTheConnections)
{
    // The connection is built by hand, without the engine, so the reset alone is what gets
    // checked.
    conn c;
    memset(&c, 0, sizeof c);
    c.srv = tarnvale;
    c.client_fd = 7;
    c.server_fd = 9;
    c.client_addr.in4.sin_family = AF_INET;
    c.client_addr.in4.sin_port = htons(1000);
    c.kept_addr.in4.sin_port = htons(3000); // of an earlier server connection
    // error and head_started belong to the request, so both must come back zero.
    c.error = 104;
    c.head_started = 5;
    ASSERT_TRUE(conn_take_request(&c));
    conn_request *r = c.cur;
    r->server_addr.in4.sin_family = AF_INET;
    r->server_addr.in4.sin_port = htons(2000);
    http_init_request(&r->request, buffer_alloc(&tarnvale->request_pool), &r->parse_state);
    r->request.key = buffer_alloc(&tarnvale->key64_pool);
    http_init_reply(&r->reply, buffer_alloc(&tarnvale->reply_pool), &r->parse_state);
    r->rbuf = buffer_alloc(&tarnvale->body_pool);
    r->wbuf = buffer_alloc(&tarnvale->body_pool);
    r->body_buf = buffer_alloc(&tarnvale->body_pool);
    chunk_encode_start(r->rbuf);
    chunk_encode_start(r->wbuf);
    r->server_id = 2;
    // The address is copied before the reset, since the request record goes back to its pool.
    addr_slot server_addr = r->server_addr;
    c.hop_addr.in4.sin_family = AF_INET; // who speaks for the client stays with the connection
    c.hop_addr.in4.sin_port = htons(4000);
    c.hop_trusted = 1;

    conn_reset_for_next(&c);

    // expected starts all zero and sets only the fields that survive, so memcmp fails on any other
    // field, padding included. kept_addr takes the last request's port 2000 in place of the
    // earlier 3000, kept_id comes from server_id 2, and the reset sets proxy_checked to 1.
    conn expected;
    memset(&expected, 0, sizeof expected);
    expected.client_fd = 7;
    expected.server_fd = 9;
    expected.client_addr = c.client_addr;
    expected.srv = tarnvale;
    expected.kept_addr = server_addr;
    expected.kept_id = 2; // the server connection stays with the server it was made to
    expected.hop_addr = c.hop_addr;
    expected.hop_trusted = 1;
    expected.proxy_checked = 1;
    // These port checks give a readable failure before the opaque memcmp below.
    EXPECT_EQ(ntohs(c.client_addr.in4.sin_port), 1000);
    EXPECT_EQ(ntohs(c.kept_addr.in4.sin_port), 2000);
    EXPECT_EQ(ntohs(c.hop_addr.in4.sin_port), 4000);
    EXPECT_EQ(memcmp(&c, &expected, sizeof c), 0) << "a field of the last request survived";
    for (const bufferpool *bp : {&tarnvale->request_pool, &tarnvale->key64_pool,
                                 &tarnvale->reply_pool, &tarnvale->body_pool})
        EXPECT_EQ(bp->data.nfree, bp->data.total) << "a buffer was not given back";
    EXPECT_EQ(tarnvale->request_states.nfree, tarnvale->request_states.total)
        << "the request record was not given back";
}

// A client that has connected and sent nothing holds its record alone; the first
// bytes take the request record and a buffer, and a kept-alive client that waits
// again gives both back.
TEST_F(ConnTest, BuffersAreTakenWhenBytesArrive)
{
    // Returns (request buffers in use, request records in use), each computed as total minus
    // nfree.
    auto held = [] {
        const bufferpool *bp = &tarnvale->request_pool;
        return std::make_pair(bp->data.total - bp->data.nfree,
                              tarnvale->request_states.total - tarnvale->request_states.nfree);
    };
    conn *c = accept_client();
    ASSERT_NE(c, nullptr);
    // Twenty idle turns give the engine every chance to take something for a client that has sent
    // nothing.
    for (int i = 0; i < 20; i++)
        turn();
    EXPECT_EQ(c->cur, nullptr);
    EXPECT_EQ(held(), std::make_pair(0, 0)) << "a silent client holds a buffer";

    ASSERT_EQ(send(client, "GET / HTTP/1.1\r\n", 16, 0), 16);
    // cur is tested first because it stays null until the first bytes are read.
    for (int i = 0; i < MAX_TURNS && !(c->cur && c->cur->request.buffer->len > 0); i++)
        turn();
    ASSERT_NE(c->cur, nullptr);
    // Reads the data as a C string, so the buffer must be NUL-terminated after its 16 bytes.
    EXPECT_EQ(std::string(c->cur->request.buffer->data), "GET / HTTP/1.1\r\n");
    EXPECT_EQ(held(), std::make_pair(1, 1));

    // As if a kept-alive reply had just ended: the wait for the next request.
    int fd = c->client_fd;
    // Reset and then wait, the order the engine uses after a kept-alive reply; together they must
    // give back the buffer and the request record.
    conn_reset_for_next(c);
    conn_wait_next(c);
    for (int i = 0; i < 20; i++)
        turn();
    EXPECT_EQ(held(), std::make_pair(0, 0)) << "an idle kept-alive client holds a buffer";

    // The next request on the same socket is a .bak probe, so the block reply closes it and the
    // entry has to clear.
    ASSERT_EQ(send(client, "GET /a.bak HTTP/1.0\r\n\r\n", 23, 0), 23);
    EXPECT_EQ(receive_until_close(), std::string(BLOCK) + blockurl + BLOCK_END)
        << "the next request is read and judged";
    EXPECT_TRUE(record_is_clear(fd));
    EXPECT_EQ(held(), std::make_pair(0, 0));
}

TEST_F(ConnTest, NothingIsTracedWhileTracingIsOff)
{
    // The log is open, but its trace flag is still 0 from calloc.
    open_errorlog();
    conn *c = accept_client();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(send(client, "GET /a.bak HTTP/1.0\r\n\r\n", 23, 0), 23);
    receive_until_close();
    EXPECT_EQ(read_file(log_path), "");
}

TEST_F(ConnTest, TracedHeadsMaskSecrets)
{
    open_errorlog();
    tarnvale->errorlog->trace = 1;
    // Authorization, Proxy-Authorization and Cookie values are masked in requests whatever their
    // case; Set-Cookie is masked only in replies. Blanks before the colon still match, and a
    // folded line is masked with its indent cut to one blank. Masking stops at the blank line, so
    // "Cookie:" in a body is kept, and a head with no end is masked up to its last byte.
    const struct {
        const char *name;
        bool reply;
        std::string head;
        std::string logged;
    } rows[] = {
        {"request credentials and cookies", false,
         "GET / HTTP/1.1\r\nAuthorization: Basic c2VjcmV0\r\nPROXY-AUTHORIZATION: x\r\n"
         "Cookie: sid=1\r\nSet-Cookie: not-a-request-secret\r\n\r\nbody: Cookie: kept",
         "GET / HTTP/1.1\r\nAuthorization: ***\r\nPROXY-AUTHORIZATION: ***\r\n"
         "Cookie: ***\r\nSet-Cookie: not-a-request-secret\r\n\r\nbody: Cookie: kept"},
        {"blank before the colon and a folded value", false,
         "GET / HTTP/1.0\nCookie : a=1\n  b=2\nHost: h\n\n",
         "GET / HTTP/1.0\nCookie : ***\n ***\nHost: h\n\n"},
        {"incomplete head", false,
         "GET / HTTP/1.1\r\nCookie: sid=", "GET / HTTP/1.1\r\nCookie: ***"},
        {"reply cookies", true,
         "HTTP/1.1 200 OK\r\nSet-Cookie: sid=2; Path=/\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nSet-Cookie: ***\r\nContent-Length: 0\r\n\r\n"},
    };
    // Only srv and the client address are set; the address appears in the entry's "{AttackIP}:"
    // line.
    conn c = {};
    c.srv = tarnvale;
    c.client_addr.in4.sin_family = AF_INET;
    c.client_addr.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The log is measured before each call, so each row sees only what it added; only the tail
        // is compared, so whatever the log writes before the address line goes unchecked.
        size_t before = read_file(log_path).size();
        conn_trace_head(&c, r.head.data(), static_cast<int>(r.head.size()), r.reply);
        std::string entry = read_file(log_path).substr(before);
        const std::string expected = "{AttackIP}:127.0.0.1\n" + r.logged + "\n";
        ASSERT_GE(entry.size(), expected.size());
        EXPECT_EQ(entry.substr(entry.size() - expected.size()), expected);
    }
    // With trace off, the same head that was logged above must add no bytes.
    tarnvale->errorlog->trace = 0;
    size_t before = read_file(log_path).size();
    conn_trace_head(&c, rows[0].head.data(), static_cast<int>(rows[0].head.size()), false);
    EXPECT_EQ(read_file(log_path).size(), before) << "tracing off writes nothing";
}

// A full table may close a client whose request waits on a name lookup, as it closes
// the oldest unfinished head; the lookup is called off with it.
TEST_F(ConnTest, AClientWaitingOnALookupCanBeEvicted)
{
    conn *c = accept_client();
    ASSERT_NE(c, nullptr);
    int fd = c->client_fd;
    for (int i = 0; i < 20; i++)
        turn();
    // The lookup wait is set by hand, with no lookup actually started, so the eviction path is
    // tested without any resolver.
    ASSERT_TRUE(conn_take_request(c));
    c->waiting = CONN_WAIT_LOOKUP;
    // Eviction returns 1 here, and the client sees the connection close with no reply.
    EXPECT_EQ(conn_evict_one(tarnvale), 1);
    EXPECT_TRUE(record_is_clear(fd));
    EXPECT_EQ(receive_until_close(), "");
}

} // namespace
