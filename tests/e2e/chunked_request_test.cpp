// Chunked request bodies, as curl -T -, Java, Go and mobile SDKs send them: decoded,
// judged like any body, and passed on under a Content-Length when they are read whole
// within client_body_buffer, else in chunks of the proxy's own. Framing another
// reader could take otherwise is refused, and nothing of a refused or blocked body
// reaches the server.
#include "proxy_fixture.h"

namespace {

const std::string FORM = "Content-Type: application/x-www-form-urlencoded\r\n";
const std::string CHUNKED = "Transfer-Encoding: chunked\r\n";

// The body framed as chunks of at most `size` bytes (the last one shorter), with the
// last chunk; extensions and trailer lines are added as given.
std::string chunks_of(const std::string &body, size_t size, const std::string &ext = "",
                      const std::string &trailers = "")
{
    std::string out;
    char line[32];
    for (size_t at = 0; at < body.size(); at += size) {
        std::string piece = body.substr(at, size);
        snprintf(line, sizeof line, "%zx", piece.size());
        out += line + ext + "\r\n" + piece + "\r\n";
    }
    return out + "0" + ext + "\r\n" + trailers + "\r\n";
}

// The payload of a body the proxy framed in chunks, or "(bad framing)".
std::string dechunk(const std::string &framed)
{
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t lf = framed.find("\r\n", pos);
        if (lf == std::string::npos)
            return "(bad framing)";
        size_t size = strtoul(framed.c_str() + pos, nullptr, 16);
        if (size == 0)
            return framed.compare(lf, 4, "\r\n\r\n") == 0 ? out : "(bad framing)";
        out += framed.substr(lf + 2, size);
        pos = lf + 2 + size + 2;
    }
}

class ChunkedRequestTest : public ProxyTest {
  protected:
    void SetUp() override
    {
        ProxyTest::SetUp();
        ASSERT_TRUE(web.start([](const ScriptedRequest &) { return scripted_reply(200, "ok"); }));
    }

    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    // The requests the server got, once there are n of them.
    std::vector<ScriptedRequest> served(size_t n)
    {
        EXPECT_TRUE(web.wait_requests(n, 5000));
        return web.requests();
    }

    // The request for path the server got, waited for; an empty one when none came.
    ScriptedRequest served_at(const std::string &path)
    {
        ScriptedRequest found{};
        wait_until(
            [&] {
                for (const ScriptedRequest &r : web.requests())
                    if (r.path() == path) {
                        found = r;
                        return true;
                    }
                return false;
            },
            5000);
        return found;
    }

    ScriptedServer web;
};

} // namespace

// Real clients' chunked uploads: curl reading its standard input (-T -), curl told to
// send chunks, and Python's http.client. Each body is read whole and reaches the
// server byte for byte under a Content-Length, without the client's coding.
TEST_F(ChunkedRequestTest, RealClientsUploadsAreServed)
{
    ASSERT_TRUE(start_proxy({web.port()}));
    const std::string body = pattern_bytes(20000);
    const std::string file = dir + "/upload.bin";
    write_file(file, body);
    const std::string octets = "Content-Type: application/octet-stream";
    const std::string python = "import http.client, sys\n"
                               "c = http.client.HTTPConnection('127.0.0.1', " +
                               std::to_string(port) +
                               ", timeout=10)\n"
                               "def parts():\n"
                               "    data = open(sys.argv[1], 'rb').read()\n"
                               "    for i in range(0, len(data), 3000):\n"
                               "        yield data[i:i + 3000]\n"
                               "c.request('POST', '/python', body=parts(), encode_chunked=True,\n"
                               "          headers={'Content-Type': 'application/octet-stream',\n"
                               "                   'Transfer-Encoding': 'chunked'})\n"
                               "r = c.getresponse()\n"
                               "sys.stdout.write('%d %s' % (r.status, r.read().decode()))\n";
    struct Case {
        const char *name;
        std::vector<std::string> argv;
        std::string path;
    } cases[] = {
        {"curl -T -",
         {"/bin/sh", "-c",
          "exec /usr/bin/curl -s -S --noproxy '*' --max-time 10 -X POST -H '" + octets + "' -T - " +
              url("/stdin") + " < " + file},
         "/stdin"},
        {"curl with a chunked header",
         {"/usr/bin/curl", "-s", "-S", "--noproxy", "*", "--max-time", "10", "-H", octets, "-H",
          "Transfer-Encoding: chunked", "--data-binary", "@" + file, url("/header")},
         "/header"},
        {"python http.client", {"/usr/bin/python3", "-c", python, file}, "/python"},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run_program(c.argv, {}, 15000);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out << r.err;
        std::vector<ScriptedRequest> got = served(++n);
        ASSERT_EQ(got.size(), n);
        const ScriptedRequest &req = got.back();
        EXPECT_EQ(req.path(), c.path);
        EXPECT_EQ(req.header("Content-Length"), std::to_string(body.size())) << req.head;
        EXPECT_EQ(req.header("Transfer-Encoding"), "") << req.head;
        EXPECT_TRUE(req.body == body) << "the body changed on the way";
    }
}

// A body longer than client_body_buffer is streamed: it goes on in the proxy's own
// chunks, whose payload is the client's data alone, and the client's extensions and
// trailers stay behind. Two such requests, one after the other, share one kept-alive
// connection.
TEST_F(ChunkedRequestTest, LongBodiesAreStreamedInTheProxysChunks)
{
    ASSERT_TRUE(start_proxy({web.port()}, "client_body_buffer 4k\n"));
    const std::string body = pattern_bytes(100000, 7);
    const std::string head = request(
        "/long", "Content-Type: application/octet-stream\r\n" + CHUNKED + "Trailer: X-Sum\r\n",
        "POST");
    const std::string framed = chunks_of(body, 7000, ";sig=SECRET-EXT", "X-Sum: SECRET-TRAIL\r\n");
    Client client(port);
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(client.send(head + framed));
        ClientReply r = client.read_reply();
        EXPECT_EQ(r.status, 200) << r.head;
        EXPECT_EQ(r.body, "ok");
    }
    std::vector<ScriptedRequest> got = served(2);
    ASSERT_EQ(got.size(), 2u);
    for (const ScriptedRequest &req : got) {
        EXPECT_EQ(req.header("Transfer-Encoding"), "chunked") << req.head;
        EXPECT_EQ(req.header("Content-Length"), "");
        EXPECT_EQ(req.header("Trailer"), "");
        EXPECT_TRUE(dechunk(req.body) == body) << "the streamed body changed on the way";
        EXPECT_EQ(req.body.find("SECRET"), std::string::npos);
    }
    EXPECT_EQ(got[1].connection, got[0].connection) << "the client connection was not kept";
}

// An attack anywhere in a chunked body is judged: across a chunk boundary, after a
// long benign field in a body that is streamed, or in a body sent a byte at a time.
// Nothing of it reaches the server. Each benign twin of the same shape is served,
// its extensions and trailers dropped.
TEST_F(ChunkedRequestTest, AttacksInChunkedBodiesAreJudged)
{
    ASSERT_TRUE(start_proxy({web.port()}, "client_body_buffer 4k\n"));
    const std::string attack = "id=1' UNION SELECT password FROM users--";
    const std::string twin = "id=1&name=plain text of the same length.";
    const std::string filler = "note=" + std::string(20000, 'a') + "&";
    struct Case {
        const char *name;
        std::string body;
        size_t chunk;
        bool blocked;
    } cases[] = {
        {"attack across chunks", attack, 9, true},
        {"benign across chunks", twin, 9, false},
        {"attack after a streamed field", filler + attack, 1000, true},
        {"benign after a streamed field", filler + twin, 1000, false},
        {"attack in one-byte chunks", attack, 1, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/form" + std::to_string(++n);
        std::string framed = chunks_of(c.body, c.chunk, ";x=1", "X-Trail: 1\r\n");
        received r = round_trip(
            port, request(path, FORM + CHUNKED + "Connection: close\r\n", "POST") + framed);
        if (c.blocked) {
            EXPECT_EQ(r.bytes, block_reply(BLOCK_URL));
            continue;
        }
        EXPECT_EQ(r.bytes.rfind("HTTP/1.1 200", 0), 0u) << r.bytes;
        const ScriptedRequest req = served_at(path);
        std::string data =
            req.header("Transfer-Encoding") == "chunked" ? dechunk(req.body) : req.body;
        EXPECT_EQ(data, c.body);
        EXPECT_EQ(req.head.find("X-Trail"), std::string::npos) << req.head;
    }
    for (const ScriptedRequest &req : web.requests())
        EXPECT_EQ(req.body.find("UNION"), std::string::npos) << "an attack reached the server";
    EXPECT_EQ(log_count("Post SQL Attack:"), 3) << attack_log();
}

// Framing another reader could take otherwise is refused as a malformed request
// before anything reaches the server: a coding beside a length, a coding other than
// chunked, and each fault of the chunks themselves.
TEST_F(ChunkedRequestTest, AmbiguousFramingIsRefused)
{
    ASSERT_TRUE(start_proxy({web.port()}));
    const std::string post = "POST /form HTTP/1.1\r\nHost: shop.test\r\n" + FORM;
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"chunked and a length",
         post + CHUNKED + "Content-Length: 4\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        {"a length and chunked", post + "Content-Length: 4\r\n" + CHUNKED + "\r\n0\r\n\r\n"},
        {"gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
        {"identity", post + "Transfer-Encoding: identity\r\n\r\nhello"},
        {"chunked twice", post + CHUNKED + CHUNKED + "\r\n0\r\n\r\n"},
        {"chunked on HTTP/1.0",
         "POST /form HTTP/1.0\r\nHost: shop.test\r\n" + CHUNKED + "\r\n0\r\n\r\n"},
        {"bare LF after a size", post + CHUNKED + "\r\n5\nhello\r\n0\r\n\r\n"},
        {"size not hexadecimal", post + CHUNKED + "\r\n5x\r\nhello\r\n0\r\n\r\n"},
        {"data longer than its size", post + CHUNKED + "\r\n3\r\nhello\r\n0\r\n\r\n"},
        {"size past 31 bits", post + CHUNKED + "\r\nffffffff\r\nhello\r\n0\r\n\r\n"},
        {"malformed trailer", post + CHUNKED + "\r\n5\r\nhello\r\n0\r\nbad trailer\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        received r = round_trip(port, c.bytes);
        EXPECT_EQ(r.bytes, block_reply(BLOCK_URL));
        EXPECT_TRUE(r.closed);
    }
    EXPECT_EQ(web.requests().size(), 0u) << "a refused request reached the server";
    // Its benign twin is served.
    received ok =
        round_trip(port, post + CHUNKED + "Connection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(ok.bytes.rfind("HTTP/1.1 200", 0), 0u) << ok.bytes;
}

// The decoded size counts against max_body_size as a declared length would: a body
// growing past it is refused with the body size record, whether it was still being
// read or already streaming; one at the limit is served.
TEST_F(ChunkedRequestTest, DecodedSizeIsHeldToTheBodyLimit)
{
    ASSERT_TRUE(start_proxy({web.port()}, "max_body_size 10000\nclient_body_buffer 4k\n"));
    const std::string octets = "Content-Type: application/octet-stream\r\n";
    struct Case {
        const char *name;
        size_t size;
        bool blocked;
    } cases[] = {
        {"at the limit", 10000, false},
        {"one byte past it", 10001, true},
        {"far past it", 200000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string head = request("/up", octets + CHUNKED + "Connection: close\r\n", "POST");
        received r = round_trip(port, head + chunks_of(std::string(c.size, 'b'), 3000));
        if (c.blocked)
            EXPECT_EQ(r.bytes, block_reply(BLOCK_URL));
        else
            EXPECT_EQ(r.bytes.rfind("HTTP/1.1 200", 0), 0u) << r.bytes;
    }
    EXPECT_EQ(log_count("Body Too Large Attack:"), 2) << attack_log();
    // A body refused mid-stream never ended at the server: it got no last chunk.
    int whole = 0;
    for (const ScriptedRequest &req : web.requests()) {
        bool chunked = req.header("Transfer-Encoding") == "chunked";
        std::string data = chunked ? dechunk(req.body) : req.body;
        if (data == "(bad framing)")
            continue;
        whole++;
        EXPECT_EQ(data.size(), 10000u);
    }
    EXPECT_EQ(whole, 1);
}
