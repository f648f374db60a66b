// Every byte the application will read is judged before it reaches the server:
// each probe is an attack in one place of a request (a field after a long one, a
// field cut by a pause, a cookie of a long or a second Cookie header, User-Agent,
// Referer, JSON, a multipart text part, a web shell anywhere in an upload, two
// Content-Types, a foreign charset), sent next to a benign twin of the same shape.
// The attack gets the block reply and nothing of it reaches the server; the twin
// reaches it byte for byte.
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "proxy_fixture.h"

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

const std::string FORM = "Content-Type: application/x-www-form-urlencoded\r\n";

// A request as the client sends it: pieces with a pause between them.
struct probe {
    const char *name;
    std::vector<std::string> pieces;
    std::string label;   // the attack record's label; empty for a benign twin
    std::string payload; // a text of the attack that must never reach the server
};

std::string post_head(const std::string &path, const std::string &headers, size_t length)
{
    return request(path, headers + "Content-Length: " + std::to_string(length) + "\r\n", "POST");
}

// A POST of body, cut at the given offsets.
std::vector<std::string> cut_post(const std::string &headers, const std::string &body,
                                  std::vector<size_t> cuts = {})
{
    std::vector<std::string> out = {post_head("/form", headers, body.size())};
    size_t from = 0;
    cuts.push_back(body.size());
    for (size_t to : cuts) {
        out.back() += body.substr(from, to - from);
        out.push_back("");
        from = to;
    }
    out.pop_back();
    return out;
}

std::string multipart(const std::string &name, const std::string &file, const std::string &content)
{
    std::string disposition = "form-data; name=\"" + name + "\"";
    if (!file.empty())
        disposition += "; filename=\"" + file + "\"";
    return "--BoUnD\r\nContent-Disposition: " + disposition + "\r\n\r\n" + content +
           "\r\n--BoUnD--\r\n";
}

const std::string MULTIPART = "Content-Type: multipart/form-data; boundary=BoUnD\r\n";
const std::string SHELL = "<?php system($_GET['c']); ?>";

} // namespace

class BodyInspectionTest : public ProxyTest {
  protected:
    void SetUp() override
    {
        ProxyTest::SetUp();
        ASSERT_TRUE(server.start([](const ScriptedRequest &r) {
            return scripted_reply(200, "got " + std::to_string(r.body.size()));
        }));
    }

    bool start(const std::string &extra = "")
    {
        return start_proxy({server.port()}, "enable_sec_upload yes\nenable_sec_xss yes\n" + extra);
    }

    // Sends the pieces with a pause between them and reads to the reply's end.
    received send_probe(const probe &p)
    {
        int fd = connect_port(port);
        EXPECT_GE(fd, 0);
        for (size_t i = 0; i < p.pieces.size(); i++) {
            if (i > 0)
                std::this_thread::sleep_for(milliseconds(pause_ms));
            if (!send_all(fd, p.pieces[i]))
                break;
        }
        received r = recv_until_close(fd, 5000);
        close(fd);
        return r;
    }

    // The attack is blocked with its record and no byte of its payload reached the
    // server; a twin reaches it whole.
    void expect_probe(const probe &p)
    {
        SCOPED_TRACE(p.name);
        size_t before = server.requests().size();
        received r = send_probe(p);
        // The proxy's own answer to Expect: 100-continue may come first.
        const std::string continued = "HTTP/1.1 100 Continue\r\n\r\n";
        if (r.bytes.compare(0, continued.size(), continued) == 0)
            r.bytes.erase(0, continued.size());
        if (!p.label.empty()) {
            EXPECT_EQ(r.bytes, block_reply(BLOCK_URL));
            std::this_thread::sleep_for(milliseconds(50));
            for (const ScriptedRequest &got : server.requests()) {
                EXPECT_EQ((got.head + got.body).find(p.payload), std::string::npos)
                    << "the payload reached the server";
            }
            return;
        }
        EXPECT_NE(r.bytes.find("HTTP/1.1 200 Scripted"), std::string::npos) << r.bytes;
        ASSERT_TRUE(server.wait_requests(before + 1, 3000));
        std::string sent;
        for (const std::string &piece : p.pieces)
            sent += piece;
        ScriptedRequest got = server.requests().back();
        EXPECT_EQ(sent.substr(sent.size() - got.body.size()), got.body);
        EXPECT_NE((got.head + got.body).find(p.payload), std::string::npos);
    }

    ScriptedServer server;
    int pause_ms = 150; // between the pieces of a probe
};

TEST_F(BodyInspectionTest, EachPlaceOfARequestIsJudged)
{
    ASSERT_TRUE(start());
    const std::string pad = "pad=" + std::string(3000, 'a') + "&";
    const std::string cookie_pad = "big=" + std::string(5000, 'c');
    const std::string ua = std::string("1' or '1'='1");
    const std::vector<probe> probes = {
        {"SQL after a long field", cut_post(FORM, pad + "id=1'+or+'1'%3D'1"),
         "Post SQL Attack:", "id=1'+or"},
        {"twin: a number after a long field", cut_post(FORM, pad + "id=1+or+11"), "", "id=1+or"},
        {"a pause inside a field", cut_post(FORM, "id=1+union+select+password+from+users--", {14}),
         "Post SQL Attack:", "union+sel"},
        {"twin: a pause inside a plain field",
         cut_post(FORM, "id=1+onion+soup+with+password+and+users", {14}), "", "onion+sou"},
        {"a pause inside a percent escape", cut_post(FORM, "id=1%27+or+%271%27%3D%271", {6}),
         "Post SQL Attack:", "%27+or"},
        {"twin: a pause inside a plain escape", cut_post(FORM, "id=1%20or%20more", {6}), "",
         "%20or"},
        {"a 1 KB head with Expect: 100-continue",
         cut_post(FORM + "X-Pad: " + std::string(1000, 'p') + "\r\nExpect: 100-continue\r\n",
                  "a=1&id=1'+or+'1'%3D'1", {0}),
         "Post SQL Attack:", "id=1'"},
        {"twin: a 1 KB head with Expect: 100-continue",
         cut_post(FORM + "X-Pad: " + std::string(1000, 'p') + "\r\nExpect: 100-continue\r\n",
                  "a=1&id=12", {0}),
         "", "id=12"},
        {"JSON string",
         cut_post("Content-Type: application/json\r\n", "{\"id\": \"1' or '1'='1\"}"),
         "Post SQL Attack:", "1' or"},
        {"twin: JSON string",
         cut_post("Content-Type: application/json\r\n", "{\"id\": \"1 or 11\"}"), "", "1 or 11"},
        {"multipart text part", cut_post(MULTIPART, multipart("id", "", "1' or '1'='1")),
         "Post SQL Attack:", "1' or"},
        {"twin: multipart text part", cut_post(MULTIPART, multipart("id", "", "1 or 11")), "",
         "1 or 11"},
        {"two Content-Type headers",
         cut_post("Content-Type: text/plain\r\n" + FORM, "id=1'+or+'1'%3D'1"), "-", "id=1'"},
        {"twin: one Content-Type", cut_post("Content-Type: text/plain\r\n", "id=1"), "", "id=1"},
        {"a foreign charset",
         cut_post("Content-Type: application/x-www-form-urlencoded; charset=ibm037\r\n", "cs=ibm"),
         "Body Charset Attack:", "cs=ibm"},
        {"twin: UTF-8",
         cut_post("Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n", "cs=utf"),
         "", "cs=utf"},
        {"a cookie of a long Cookie header",
         {request("/", "Cookie: " + cookie_pad + "; id=1' or '1'='1\r\n")},
         "Cookie SQL Attack:",
         "id=1'"},
        {"twin: a long Cookie header",
         {request("/", "Cookie: " + cookie_pad + "; id=1 or 11\r\n")},
         "",
         "id=1 or 11"},
        {"a second Cookie header",
         {request("/", "Cookie: a=1\r\nCookie: id=1' or '1'='1\r\n")},
         "Cookie SQL Attack:",
         "id=1'"},
        {"twin: a second Cookie header",
         {request("/", "Cookie: a=1\r\nCookie: id=2\r\n")},
         "",
         "id=2"},
        {"User-Agent", {request("/", "User-Agent: " + ua + "\r\n")}, "Header SQL Attack:", ua},
        {"twin: User-Agent", {request("/", "User-Agent: curl/8.0 (or 11)\r\n")}, "", "or 11"},
        {"Referer",
         {request("/", "Referer: http://a/?id=" + ua + "\r\n")},
         "Header SQL Attack:",
         ua},
        {"twin: Referer", {request("/", "Referer: http://a/?id=1\r\n")}, "", "?id=1"},
    };
    for (const probe &p : probes)
        expect_probe(p);
    for (const char *label :
         {"Post SQL Attack:", "Cookie SQL Attack:", "Header SQL Attack:", "Body Charset Attack:"})
        EXPECT_TRUE(wait_for_log(label)) << label;
}

// A web shell anywhere in a 5.6 KB upload, the body cut in two right after or
// inside the shell, is found before any byte of it reaches the server, though the
// body streams past a small client_body_buffer.
TEST_F(BodyInspectionTest, WebShellAtEveryOffsetOfAnUpload)
{
    ASSERT_TRUE(start("client_body_buffer 1k\n"));
    pause_ms = 20;
    const size_t size = 5600;
    std::vector<size_t> offsets;
    for (size_t at = 0; at + SHELL.size() <= size; at += 37)
        offsets.push_back(at);
    for (size_t at = 1400; at < 1600; at++) // where the first body part used to end
        offsets.push_back(at);
    for (size_t at : offsets) {
        std::string content = std::string(size, 'x');
        content.replace(at, SHELL.size(), SHELL);
        std::string body = multipart("up", "a.jpg", content);
        size_t shell_at = body.find(SHELL);
        size_t cut = shell_at + (at % 2 ? SHELL.size() / 2 : SHELL.size());
        probe p = {"shell", cut_post(MULTIPART, body, {cut}),
                   "Upload Webshell Attack:", "system($_GET"};
        SCOPED_TRACE("at " + std::to_string(at));
        expect_probe(p);
        if (HasFailure())
            break;
    }
    probe twin = {"twin", cut_post(MULTIPART, multipart("up", "a.jpg", std::string(size, 'x'))), "",
                  "xxxx"};
    expect_probe(twin);
}

// Limits: a field longer than max_field_length, streamed past client_body_buffer,
// leaves only the head at the server; a body above max_body_size is refused before
// any server is asked.
TEST_F(BodyInspectionTest, LongFieldsAndLargeBodiesAreRefused)
{
    ASSERT_TRUE(start("max_body_size 200k\nclient_body_buffer 16k\nmax_field_length 32k\n"));
    std::string field = "a=" + std::string(40 * 1024, 'f');
    size_t before = server.requests().size();
    received r = send_probe({"long field", cut_post(FORM, field + "&b=1", {20000}), "", ""});
    EXPECT_EQ(r.bytes, block_reply(BLOCK_URL));
    EXPECT_TRUE(wait_for_log("Field Too Long Attack:"));
    EXPECT_TRUE(server.wait_idle(3000));
    for (size_t i = before; i < server.requests().size(); i++) {
        EXPECT_EQ(server.requests()[i].body, "") << "a byte of the long field reached the server";
    }

    int connections = server.connections();
    int fd = connect_port(port);
    ASSERT_TRUE(send_all(fd, post_head("/form", FORM, 300 * 1024) + "a=1"));
    received big = recv_until_close(fd, 5000);
    close(fd);
    EXPECT_EQ(big.bytes, block_reply(BLOCK_URL));
    EXPECT_TRUE(wait_for_log("Body Too Large Attack:"));
    EXPECT_EQ(server.connections(), connections);

    // A long file is not a field: it streams through whole.
    std::string file = multipart("up", "big.bin", std::string(100 * 1024, 'z'));
    expect_probe({"long file", cut_post(MULTIPART, file, {30000, 70000}), "", "zzzz"});
}

// A slow poster whose body is below client_body_buffer holds no server connection;
// its body reaches the server whole once complete. One that stops is closed after
// client_body_timeout, and so is one that trickles below the minimum rate.
TEST_F(BodyInspectionTest, SlowPostersHoldNoServerConnection)
{
    ASSERT_TRUE(start("client_body_timeout 2\n"));
    const std::string body = "a=" + std::string(30000, 's');
    int connections = server.connections();
    int fd = connect_port(port);
    ASSERT_TRUE(send_all(fd, post_head("/slow", FORM, body.size())));
    for (size_t at = 0; at < 20000; at += 5000) {
        ASSERT_TRUE(send_all(fd, body.substr(at, 5000)));
        std::this_thread::sleep_for(milliseconds(200));
    }
    EXPECT_EQ(server.connections(), connections) << "a slow body held a server connection";
    ASSERT_TRUE(send_all(fd, body.substr(20000)));
    received r = recv_until_close(fd, 500);
    close(fd);
    EXPECT_NE(r.bytes.find("got " + std::to_string(body.size())), std::string::npos) << r.bytes;
    EXPECT_TRUE(server.requests().back().body == body);

    struct trickler {
        const char *name;
        int every_ms; // one byte every this often; 0: nothing after the head
    };
    for (trickler t : {trickler{"silent", 0}, trickler{"one byte every 400 ms", 400}}) {
        SCOPED_TRACE(t.name);
        int slow = connect_port(port);
        ASSERT_GE(slow, 0);
        auto start = steady_clock::now();
        ASSERT_TRUE(send_all(slow, post_head("/slow", FORM, 100000) + "a=1"));
        bool closed = false;
        while (!closed && steady_clock::now() - start < milliseconds(10000)) {
            std::this_thread::sleep_for(milliseconds(t.every_ms ? t.every_ms : 100));
            if (t.every_ms && !send_all(slow, "x"))
                closed = true;
            char byte;
            ssize_t n = recv(slow, &byte, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                closed = true;
        }
        auto took = steady_clock::now() - start;
        close(slow);
        EXPECT_TRUE(closed);
        EXPECT_GE(took, milliseconds(1500));
        // The deadline, plus the time-out scan that runs every four seconds at most.
        EXPECT_LE(took, milliseconds(7500));
    }
    EXPECT_EQ(server.connections(), connections + 1);
}

// curl as the client: a body is judged whatever its Content-Type says, multipart part
// heads are read as the strictest server reads them or refused, and real clients'
// charset names pass. Each attack gets the block reply and its record, and nothing
// of it reaches the server; each twin reaches it.
TEST_F(BodyInspectionTest, EveryBodyTypeAsRealClientsSendIt)
{
    ASSERT_TRUE(start());
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/in";
    const std::string sqli = "1' or '1'='1";
    std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "id=" + sqli;
    write_file(dir + "/image.png", png);
    write_file(dir + "/photo.jpg", "plain bytes");
    auto raw_part = [](const std::string &head, const std::string &content) {
        return "--B\r\n" + head + "\r\n\r\n" + content + "\r\n--B--\r\n";
    };
    const std::string mp = "Content-Type: multipart/form-data; boundary=B";
    const std::string cd = "Content-Disposition: form-data; ";
    struct row {
        const char *name;
        std::vector<std::string> args; // curl arguments before the URL
        std::string label;             // empty: a twin, which must pass
        std::string payload;           // never at the server for an attack; there for a twin
    };
    const std::vector<row> rows = {
        {"JSON sent as text/plain",
         {"-H", "Content-Type: text/plain", "--data-binary", "{\"id\": \"" + sqli + "\"}"},
         "Post SQL Attack:",
         sqli},
        {"twin: JSON sent as text/plain",
         {"-H", "Content-Type: text/plain", "--data-binary", "{\"id\": \"1 or 11\"}"},
         "",
         "1 or 11"},
        {"form without a Content-Type",
         {"-H", "Content-Type:", "--data-binary", "id=" + sqli},
         "Post SQL Attack:",
         sqli},
        {"twin: form without a Content-Type",
         {"-H", "Content-Type:", "--data-binary", "id=12"},
         "",
         "id=12"},
        {"JSON with a byte-order mark as octet-stream",
         {"-H", "Content-Type: application/octet-stream", "--data-binary",
          "\xEF\xBB\xBF{\"q\": \"<script>alert(1)</script>\"}"},
         "XSS Attack:",
         "alert(1)"},
        {"JSON as application/x-json",
         {"-H", "Content-Type: application/x-json", "--data-binary", "[\"" + sqli + "\"]"},
         "Post SQL Attack:",
         sqli},
        {"text in an image's clothes",
         {"-H", "Content-Type: image/png", "--data-binary", "id=" + sqli},
         "Post SQL Attack:",
         sqli},
        {"twin: a real image passes unread",
         {"-H", "Content-Type: image/png", "--data-binary", "@" + dir + "/image.png"},
         "",
         "IHDR"},
        {"script in an upload's file name",
         {"-F", "f=@" + dir + "/photo.jpg;filename=<img src=x onerror=alert(1)>.jpg"},
         "XSS Attack:",
         "onerror"},
        {"twin: a plain file name",
         {"-F", "f=@" + dir + "/photo.jpg;filename=my photo.jpg"},
         "",
         "plain bytes"},
        {"a file named only by filename*",
         {"-H", mp, "--data-binary",
          raw_part(cd + "name=f; filename*=UTF-8''sh.php", "<?php system($_GET['c']); ?>")},
         "Upload Webshell Attack:",
         "system("},
        {"a file name given twice",
         {"-H", mp, "--data-binary",
          raw_part(cd + "name=f; filename=a.jpg; filename=a.php", "<?php echo 1; ?>")},
         "Malformed Body Attack:",
         "echo 1"},
        {"a single-quoted script name",
         {"-H", mp, "--data-binary",
          raw_part(cd + "name=f; filename='a;.php'", "<?php echo 1; ?>")},
         "Upload Webshell Attack:",
         "echo 1"},
        {"a base64 part",
         {"-H", mp, "--data-binary",
          raw_part(cd + "name=id\r\nContent-Transfer-Encoding: base64", "MScgb3IgJzEnPScx")},
         "Post SQL Attack:",
         "MScgb3Ig"},
        {"twin: a base64 part",
         {"-H", mp, "--data-binary",
          raw_part(cd + "name=id\r\nContent-Transfer-Encoding: base64", "aGVsbG8=")},
         "",
         "aGVsbG8="},
        // A payload no random multipart boundary of curl's would hold by chance.
        {"a part in a foreign charset",
         {"-F", "q=cyrillic-text;type=text/plain; charset=koi8-r"},
         "Body Charset Attack:",
         "cyrillic-text"},
        {"twin: charset=utf8",
         {"-H", "Content-Type: application/x-www-form-urlencoded; charset=utf8", "--data",
          "a=utf8"},
         "",
         "a=utf8"},
        {"twin: JSON in latin1",
         {"-H", "Content-Type: application/json; charset=Latin1", "--data-binary",
          "{\"a\": \"latin\"}"},
         "",
         "latin"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        size_t before = server.requests().size();
        std::vector<std::string> args = {"-o", "/dev/null", "-w", "%{http_code}"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        args.push_back(url);
        run_result got = curl(args);
        ASSERT_EQ(got.status, 0) << got.err;
        if (r.label.empty()) {
            EXPECT_EQ(got.out, "200");
            ASSERT_TRUE(server.wait_requests(before + 1, 3000));
            ScriptedRequest req = server.requests().back();
            EXPECT_NE(req.body.find(r.payload), std::string::npos) << req.body;
            continue;
        }
        EXPECT_EQ(got.out, "302");
        EXPECT_TRUE(wait_for_log(r.label)) << r.label;
        for (const ScriptedRequest &req : server.requests())
            EXPECT_EQ(req.body.find(r.payload), std::string::npos) << "reached the server";
    }
}
