// The body readers over the shapes a hostile client sends: every case is read
// whole, then split at every offset and byte by byte, and each way must hand over
// the same fields, the same file bytes and the same end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "body.h"

namespace {

// The field limit handed to every reader. The cases size their bodies from it, so a text part of
// FIELD_MAX + 1 bytes is one byte too many.
constexpr int FIELD_MAX = 64;
// The hold handed to every reader. The judged test expects this many final bytes of a file part,
// just before a possible delimiter, to stay unjudged.
constexpr int HOLD = 4;

// What a reader handed over, as text: "F:<field>" per field, "B:name|file|type" at
// a file's start, "D:<bytes>" for its content (pieces joined), "E" at its end. A
// field holding "stop" stops the reader.
struct events {
    // Every callback appends in call order, so comparing lists also checks the order of fields,
    // file starts, file content and file ends.
    std::vector<std::string> list;
    bool stop_on = false; // stop at the first field that holds "stop"
};

// Each field is recorded before deciding. The callback returns false, which stops the reader, only
// when stop_on is set and "stop" appears anywhere in the field, so the stopping field is still in
// the list.
bool field_cb(void *data, const char *text, int len)
{
    auto *ev = static_cast<events *>(data);
    std::string f(text, static_cast<size_t>(len));
    ev->list.push_back(std::string("F:").append(f));
    return !(ev->stop_on && f.find("stop") != std::string::npos);
}

// The last pointer and length pair is ignored. Name, file name and type are each copied by their
// given length and joined with bars.
bool begin_cb(void *data, const char *name, int name_len, const char *file, int file_len,
              const char *type, int type_len, const char *, int)
{
    auto *ev = static_cast<events *>(data);
    ev->list.push_back(std::string("B:")
                           .append(name, static_cast<size_t>(name_len))
                           .append("|")
                           .append(file, static_cast<size_t>(file_len))
                           .append("|")
                           .append(type, static_cast<size_t>(type_len)));
    return true;
}

// Consecutive pieces are joined into one D: entry. A file's content therefore reads the same
// however the reader cut it, which the split comparisons in the first test rely on.
bool piece_cb(void *data, const char *piece, int len)
{
    auto *ev = static_cast<events *>(data);
    if (ev->list.empty() || ev->list.back().rfind("D:", 0) != 0)
        ev->list.push_back("D:");
    ev->list.back().append(piece, static_cast<size_t>(len));
    return true;
}

// Marks a file's end with a plain E, and always lets the reader go on.
bool end_cb(void *data)
{
    static_cast<events *>(data)->list.push_back("E");
    return true;
}

// A text window: "T:<window>". One holding "stop" stops the reader too.
bool text_cb(void *data, const char *text, int len)
{
    // Unlike file pieces, each window is recorded as its own T: entry, so window size and overlap
    // show in the list.
    auto *ev = static_cast<events *>(data);
    std::string t(text, static_cast<size_t>(len));
    ev->list.push_back(std::string("T:").append(t));
    return !(ev->stop_on && t.find("stop") != std::string::npos);
}

// Field buffers start small, so that every field makes them grow.
bufferpool *small_pool()
{
    // Static storage starts zeroed, so a size of 0 means the pool is not yet initialised. It is
    // set up on the first call and then shared by every read in the run.
    static bufferpool pool;
    if (pool.size == 0)
        bufferpool_init(&pool, 16, 4);
    return &pool;
}

// status is what body_reader_end returned; judged is read after that end.
struct outcome {
    std::vector<std::string> events;
    int status;
    uint64_t judged;
};

// Reads the body in pieces cut at the given offsets, each piece in a heap block of
// exactly its length so that ASan stops any read past it.
outcome read_body(const std::string &type, const std::string &body, const std::vector<size_t> &cuts,
                  bool stop_on = true)
{
    // Both buffers come from the small pool and are unreferenced only after the reader is deleted.
    buffer *field = buffer_alloc(small_pool());
    buffer *window = buffer_alloc(small_pool());
    events ev;
    ev.stop_on = stop_on;
    body_callbacks cb = {field_cb, begin_cb, piece_cb, end_cb, text_cb, &ev};
    const char *boundary = nullptr;
    int boundary_len = 0;
    body_kind kind =
        body_kind_of(type.data(), static_cast<int>(type.size()), &boundary, &boundary_len);
    body_reader *r = new body_reader;
    body_reader_init(r, kind, boundary, boundary_len, field, window, FIELD_MAX, HOLD, &cb);
    size_t from = 0;
    // The body's size is appended as the last cut, so the final piece always runs to the end. With
    // no cuts, the whole body is one piece.
    std::vector<size_t> ends = cuts;
    ends.push_back(body.size());
    for (size_t to : ends) {
        // A cut below the previous one is skipped, so a range is never negative.
        if (to < from)
            continue;
        std::vector<char> piece(body.begin() + static_cast<long>(from),
                                body.begin() + static_cast<long>(to));
        // The status of each feed is not checked here; only the status from body_reader_end goes
        // into the outcome.
        body_reader_feed(r, piece.data(), static_cast<int>(piece.size()));
        // Nothing past what was fed may ever count as judged.
        EXPECT_LE(body_reader_judged(r), r->pos);
        from = to;
    }
    // Called once after the last piece, even when a feed already stopped or failed.
    int status = body_reader_end(r);
    outcome out = {ev.list, status, body_reader_judged(r)};
    delete r;
    buffer_unref(field);
    buffer_unref(window);
    return out;
}

// One content type and body, the events the callbacks must record, and the status body_reader_end
// must return.
struct body_case {
    const char *name;
    const char *type;
    std::string body;
    std::vector<std::string> events;
    int status;
};

// With boundary XyZ, the delimiters in the bodies are --XyZ and the closing one is --XyZ--.
const std::string MP = "multipart/form-data; boundary=XyZ";

// Clean reads end in BODY_MORE. In the window row, windows are FIELD_MAX (64) bytes and start
// every 32. Over 40 a, 40 b, 20 c and "&d=1" (104 bytes) they cover bytes 0..63, 32..95 and a
// short last window 64..103. The 100-byte first form field is left to the windows, and only d=1 is
// reported as a field. In the sniffed JSON row, the one window holds the opening bracket and quote
// plus 62 a's, 64 bytes in all.
const std::vector<body_case> CASES = {
    {"form fields decoded alone",
     "application/x-www-form-urlencoded",
     "a=1&id=1%27+or+%271%27%3D%271&&b",
     {"F:a=1", "F:id=1' or '1'='1", "F:b"},
     BODY_MORE},
    {"form type with parameters and case",
     "Application/X-WWW-Form-URLEncoded; charset=UTF-8",
     "q=union+select",
     {"F:q=union select"},
     BODY_MORE},
    {"form percent at the very end",
     "application/x-www-form-urlencoded",
     "a=%2",
     {"F:a=2"},
     BODY_MORE},
    {"form field too long",
     "application/x-www-form-urlencoded",
     "a=1&b=" + std::string(FIELD_MAX, 'x'),
     {"F:a=1"},
     BODY_TOO_LONG},
    {"form stopped by a field",
     "application/x-www-form-urlencoded",
     "a=1&b=stop&c=2",
     {"F:a=1", "F:b=stop"},
     BODY_STOPPED},
    {"multipart text and file parts",
     MP.c_str(),
     "--XyZ\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n1' or 1=1\r\n"
     "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"a.php\"\r\n"
     "Content-Type: text/plain\r\n\r\n<?php x\r\n-XyZ\r\n--XyZ--\r\nepilogue",
     {"F:id", "F:1' or 1=1", "B:up|a.php|text/plain", "D:<?php x\r\n-XyZ", "E"},
     BODY_MORE},
    {"multipart quoted odd boundary",
     "multipart/form-data; boundary=\"a'(b)+_,-./:=? c\"",
     "preamble\r\n--a'(b)+_,-./:=? c\r\ncontent-disposition: form-data; name=q\r\n\r\nv"
     "\r\n--a'(b)+_,-./:=? c--",
     {"F:q", "F:v"},
     BODY_MORE},
    {"multipart missing final boundary",
     MP.c_str(),
     "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nlast\r\n--Xy",
     {"F:a", "F:last\r\n--Xy"},
     BODY_MORE},
    {"multipart filename star wins",
     MP.c_str(),
     "--XyZ\r\nContent-Disposition: form-data; name=f; filename=\"a.txt\"; "
     "filename*=UTF-8''sh%65ll.php\r\n\r\nx\r\n--XyZ--",
     {"B:f|shell.php|", "D:x", "E"},
     BODY_MORE},
    {"multipart bare line feeds and padding",
     MP.c_str(),
     "--XyZ \t\nContent-Disposition: form-data; name=\"a\\\"b\"\n\nv\r\n--XyZ--",
     {"F:a\"b", "F:v"},
     BODY_MORE},
    {"multipart longer boundary in the body",
     MP.c_str(),
     "--XyZW\r\n\r\nx\r\n--XyZ--",
     {},
     BODY_MALFORMED},
    {"multipart without any delimiter", MP.c_str(), "just text", {}, BODY_MALFORMED},
    {"multipart without a boundary parameter",
     "multipart/form-data",
     "--x\r\n",
     {},
     BODY_MALFORMED},
    {"multipart text part too long",
     MP.c_str(),
     "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n" + std::string(FIELD_MAX + 1, 'v'),
     {"F:a"},
     BODY_TOO_LONG},
    {"multipart file part may be long",
     MP.c_str(),
     "--XyZ\r\nContent-Disposition: form-data; name=a; filename=b\r\n\r\n" +
         std::string(3 * FIELD_MAX, 'v') + "\r\n--XyZ--",
     {"B:a|b|", "D:" + std::string(3 * FIELD_MAX, 'v'), "E"},
     BODY_MORE},
    {"json strings and keys unescaped",
     "application/json",
     "{\"k\\u0065y\": [\"a\\\"b\", 1.5e3, true, null, {\"x\": \"\\ud83d\\ude00\\n\"}], "
     "\"n\": -2}",
     {"F:key", "F:a\"b", "F:x", "F:\xf0\x9f\x98\x80\n", "F:n"},
     BODY_MORE},
    {"json type by suffix",
     "application/vnd.api+json; charset=utf-8",
     "\"s' or 1=1\"",
     {"F:s' or 1=1"},
     BODY_MORE},
    {"json lone surrogate", "application/json", "[\"\\ud800x\"]", {}, BODY_MALFORMED},
    {"json trailing garbage", "application/json", "{\"a\":1} ' or 1=1", {"F:a"}, BODY_MALFORMED},
    {"json bare word", "application/json", "[union]", {}, BODY_MALFORMED},
    {"json nesting too deep",
     "application/json",
     std::string(JSON_DEPTH_MAX + 1, '['),
     {},
     BODY_MALFORMED},
    {"json nesting at the limit",
     "application/json",
     std::string(JSON_DEPTH_MAX, '[') + std::string(JSON_DEPTH_MAX, ']'),
     {},
     BODY_MORE},
    {"json unterminated", "application/json", "{\"a\": \"b", {"F:a"}, BODY_MALFORMED},
    {"json raw control byte in a string", "application/json", "\"a\nb\"", {}, BODY_MALFORMED},
    {"json top-level number", "application/json", "42", {}, BODY_MORE},
    {"json string too long",
     "application/json",
     "[\"" + std::string(FIELD_MAX + 1, 'a') + "\"]",
     {},
     BODY_TOO_LONG},
    {"json escapes count against the limit",
     "application/json",
     "[\"" +
         [] {
             // FIELD_MAX / 6 + 1 is 11 escapes of six bytes each. That is 66 raw bytes against the
             // 64-byte limit, though they decode to only 11 letters, and the row expects
             // BODY_TOO_LONG.
             std::string s;
             for (int i = 0; i < FIELD_MAX / 6 + 1; i++)
                 s += "\\u0041";
             return s;
         }() +
         "\"]",
     {},
     BODY_TOO_LONG},
    {"json after a byte-order mark",
     "application/json",
     "\xEF\xBB\xBF{\"a\": \"b\"}",
     {"F:a", "F:b"},
     BODY_MORE},
    {"json after half a byte-order mark", "application/json", "\xEF\xBB{}", {}, BODY_MALFORMED},
    // A body of any other type, or of none, is read as text and as a form or JSON.
    {"text read as a form and as text",
     "text/plain",
     "a=' or 1=1&b=2",
     {"F:a=' or 1=1", "F:b=2", "T:a=' or 1=1&b=2"},
     BODY_MORE},
    {"no type at all", "", "q=x", {"F:q=x", "T:q=x"}, BODY_MORE},
    {"json labelled octet-stream, with a byte-order mark",
     "application/octet-stream",
     "\xEF\xBB\xBF [{\"q\": \"x\"}]",
     {"F:q", "F:x", "T:\xEF\xBB\xBF [{\"q\": \"x\"}]"},
     BODY_MORE},
    {"text that only starts like json is text",
     "application/x-json",
     "[quote] it's",
     {"T:[quote] it's"},
     BODY_MORE},
    {"json string too long in a sniffed body",
     "text/plain",
     "[\"" + std::string(FIELD_MAX + 1, 'a') + "\"]",
     {"T:[\"" + std::string(FIELD_MAX - 2, 'a')},
     BODY_TOO_LONG},
    {"long text in overlapping windows; a long form field is left to them",
     "text/plain",
     std::string(40, 'a') + std::string(40, 'b') + std::string(20, 'c') + "&d=1",
     {"T:" + std::string(40, 'a') + std::string(24, 'b'),
      "T:" + std::string(8, 'a') + std::string(40, 'b') + std::string(16, 'c'), "F:d=1",
      "T:" + std::string(16, 'b') + std::string(20, 'c') + "&d=1"},
     BODY_MORE},
    {"a stop in a window stops the reader",
     "text/plain",
     std::string(60, ' ') + "stop",
     {"T:" + std::string(60, ' ') + "stop"},
     BODY_STOPPED},
    {"binary image passes unread",
     "image/png",
     "\x89PNG\r\n\x1a\n" + std::string(8, 'x') + "a=' or stop",
     {},
     BODY_MORE},
    {"a PDF passes unread", "application/pdf", "%PDF-1.7 a=stop", {}, BODY_MORE},
    {"an image type holding text is text",
     "image/svg+xml",
     "<svg onload=alert(1)>",
     {"F:<svg onload=alert(1)>", "T:<svg onload=alert(1)>"},
     BODY_MORE},
    {"a short text body of an image type", "image/gif", "a=1", {"F:a=1", "T:a=1"}, BODY_MORE},
    {"binary labelled octet-stream passes unread",
     "application/octet-stream",
     std::string("PK\x03\x04\0\0", 6) + std::string(10, 'x') + "a=' or stop",
     {},
     BODY_MORE},
    {"text with a control byte past its first bytes is text",
     "application/octet-stream",
     std::string(16, 'x') + "\x01&a=1",
     {"F:xxxxxxxxxxxxxxxx ", "F:a=1", "T:" + std::string(16, 'x') + "\x01&a=1"},
     BODY_MORE},
    // Multipart part heads are read as the strictest server reads them, or refused.
    {"multipart name given twice",
     MP.c_str(),
     "--XyZ\r\nContent-Disposition: form-data; name=a; name=b\r\n\r\nv\r\n--XyZ--",
     {},
     BODY_MALFORMED},
    {"multipart filename given twice",
     MP.c_str(),
     "--XyZ\r\nContent-Disposition: form-data; name=a; filename=a.jpg; FileName=a.php\r\n\r\n"
     "v\r\n--XyZ--",
     {},
     BODY_MALFORMED},
    {"multipart disposition given twice",
     MP.c_str(),
     "--XyZ\r\nContent-Disposition: form-data; name=a\r\nContent-Disposition: form-data; "
     "name=b\r\n\r\nv\r\n--XyZ--",
     {},
     BODY_MALFORMED},
    {"multipart file name in pieces",
     MP.c_str(),
     "--XyZ\r\nContent-Disposition: form-data; name=a; filename*0*=UTF-8''a.php\r\n\r\n"
     "v\r\n--XyZ--",
     {},
     BODY_MALFORMED},
    {"multipart extended name",
     MP.c_str(),
     "--XyZ\r\nContent-Disposition: form-data; name*=UTF-8''a\r\n\r\nv\r\n--XyZ--",
     {},
     BODY_MALFORMED},
    {"multipart only filename star names a file",
     MP.c_str(),
     "--XyZ\r\nContent-Disposition: form-data; name=f; filename*=utf8'en'%3Cb%3E.php\r\n\r\n"
     "x\r\n--XyZ--",
     {"B:f|<b>.php|", "D:x", "E"},
     BODY_MORE},
    {"multipart filename star without a charset",
     MP.c_str(),
     "--XyZ\r\nContent-Disposition: form-data; name=f; filename*=a.php\r\n\r\nx\r\n--XyZ--",
     {},
     BODY_MALFORMED},
    {"multipart filename star in a foreign charset",
     MP.c_str(),
     "--XyZ\r\nContent-Disposition: form-data; name=f; filename*=koi8-r''a\r\n\r\nx\r\n--XyZ--",
     {},
     BODY_CHARSET},
    {"multipart single-quoted values",
     MP.c_str(),
     "--XyZ\r\nContent-Disposition: form-data; name='u p'; filename='a;b.php'\r\n\r\nx\r\n"
     "--XyZ--",
     {"B:u p|a;b.php|", "D:x", "E"},
     BODY_MORE},
    {"multipart base64 text part decoded",
     MP.c_str(),
     "--XyZ\r\nContent-Disposition: form-data; name=id\r\nContent-Transfer-Encoding: BASE64"
     "\r\n\r\nMScgb3Ig\r\nMT0x\r\n--XyZ--",
     {"F:id", "F:1' or 1=1"},
     BODY_MORE},
    {"multipart base64 file part decoded",
     MP.c_str(),
     "--XyZ\r\nContent-Disposition: form-data; name=f; filename=a\r\n"
     "Content-Transfer-Encoding: base64\r\n\r\nPD9waHAgc3lzdGVtKDEpOw==\r\n--XyZ--",
     {"B:f|a|", "D:<?php system(1);", "E"},
     BODY_MORE},
    {"multipart quoted-printable part decoded",
     MP.c_str(),
     "--XyZ\r\nContent-Disposition: form-data; name=q\r\nContent-Transfer-Encoding: "
     "quoted-printable\r\n\r\n1=27 or =\r\n1=3D1\r\n--XyZ--",
     {"F:q", "F:1' or 1=1"},
     BODY_MORE},
    {"multipart broken base64",
     MP.c_str(),
     "--XyZ\r\nContent-Disposition: form-data; name=q\r\nContent-Transfer-Encoding: base64"
     "\r\n\r\nMS=cg\r\n--XyZ--",
     {"F:q"},
     BODY_MALFORMED},
    {"multipart quoted-printable cut in an escape",
     MP.c_str(),
     "--XyZ\r\nContent-Disposition: form-data; name=q\r\nContent-Transfer-Encoding: "
     "quoted-printable\r\n\r\na=2\r\n--XyZ--",
     {"F:q"},
     BODY_MALFORMED},
    {"multipart unknown transfer encoding",
     MP.c_str(),
     "--XyZ\r\nContent-Disposition: form-data; name=q\r\nContent-Transfer-Encoding: "
     "x-uuencode\r\n\r\nv\r\n--XyZ--",
     {},
     BODY_MALFORMED},
    {"multipart part in a foreign charset",
     MP.c_str(),
     "--XyZ\r\nContent-Disposition: form-data; name=q\r\nContent-Type: text/plain; "
     "charset=utf-16\r\n\r\nv\r\n--XyZ--",
     {},
     BODY_CHARSET},
    {"multipart part in UTF-8 by its alias",
     MP.c_str(),
     "--XyZ\r\nContent-Disposition: form-data; name=q\r\nContent-Type: text/plain; "
     "charset=UTF8\r\n\r\nv\r\n--XyZ--",
     {"F:q", "F:v"},
     BODY_MORE},
};

// Each case is read three ways: whole, cut once at every inner offset, and one byte per piece. The
// split reads must reproduce the whole read's events and status exactly.
TEST(BodyReaderTest, SameFieldsHoweverTheBodyIsSplit)
{
    for (const body_case &c : CASES) {
        SCOPED_TRACE(c.name);
        outcome whole = read_body(c.type, c.body, {});
        EXPECT_EQ(whole.events, c.events);
        EXPECT_EQ(whole.status, c.status);
        // Only a BODY_MORE read must judge every byte; for the other statuses the judged count is
        // left unchecked.
        if (c.status == BODY_MORE) {
            EXPECT_EQ(whole.judged, c.body.size());
        }
        // Cuts run from 1 to size - 1, so both pieces are non-empty.
        for (size_t cut = 1; cut < c.body.size(); cut++) {
            outcome split = read_body(c.type, c.body, {cut});
            // ASSERT ends the test at the first differing cut, so the cases after it are not run.
            ASSERT_EQ(split.events, whole.events) << "cut at " << cut;
            ASSERT_EQ(split.status, whole.status) << "cut at " << cut;
        }
        // Cuts at every offset make each piece a single byte, so every state the reader carries
        // between feeds is crossed at every position.
        std::vector<size_t> bytes;
        for (size_t i = 1; i < c.body.size(); i++)
            bytes.push_back(i);
        outcome single = read_body(c.type, c.body, bytes);
        EXPECT_EQ(single.events, whole.events);
        EXPECT_EQ(single.status, whole.status);
    }
}

// Only bytes of fields already handed over count as judged: a field that is still
// being read, or a file's last bytes within the hold, are kept back.
TEST(BodyReaderTest, JudgedStopsAtTheFieldBeingRead)
{
    // judged is the count expected after one feed of the whole body, before body_reader_end.
    struct row {
        const char *name;
        const char *type;
        std::string body;
        uint64_t judged;
    };
    const std::string file_head = "--XyZ\r\nContent-Disposition: form-data; name=a; "
                                  "filename=b\r\n\r\n";
    // Worked counts: "a=1&" is 4 bytes. In the JSON row, the 16 bytes end just before the quote
    // that opens "un. The file row keeps the last HOLD (4) of its ten digits back. 100 a's give
    // 100 - (32 + 4) = 64. 20 a's and the & give 21.
    const std::vector<row> rows = {
        {"form: the open field", "application/x-www-form-urlencoded", "a=1&b=un", 4},
        {"json: the open string", "application/json", "{\"a\": \"1\", \"b\": \"un", 16},
        {"multipart: the open text part", MP.c_str(),
         "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XyZ\r\nContent-Di",
         sizeof "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XyZ\r\n" - 1},
        {"multipart: a file minus the hold and the possible delimiter", MP.c_str(),
         file_head + "0123456789\r\n--X", file_head.size() + 10 - HOLD},
        {"text: nothing before its first bytes tell it is not a file", "text/plain", "a=1&b=2", 0},
        {"text: the window being filled, with the end of the one before", "text/plain",
         std::string(100, 'a'), 100 - (FIELD_MAX / 2 + 100 % (FIELD_MAX / 2))},
        {"text: the form field being read", "text/plain",
         std::string(20, 'a') + "&" + std::string(50, 'b'), 21},
    };
    // Each row gets a fresh reader and fresh buffers, set up as in read_body but fed once, with no
    // call to body_reader_end.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        buffer *field = buffer_alloc(small_pool());
        buffer *window = buffer_alloc(small_pool());
        events ev;
        body_callbacks cb = {field_cb, begin_cb, piece_cb, end_cb, text_cb, &ev};
        const char *b = nullptr;
        int blen = 0;
        body_kind kind = body_kind_of(r.type, static_cast<int>(strlen(r.type)), &b, &blen);
        auto *reader = new body_reader;
        body_reader_init(reader, kind, b, blen, field, window, FIELD_MAX, HOLD, &cb);
        // A single feed of an unfinished body must still return BODY_MORE.
        EXPECT_EQ(body_reader_feed(reader, r.body.data(), static_cast<int>(r.body.size())),
                  BODY_MORE);
        EXPECT_EQ(body_reader_judged(reader), r.judged);
        delete reader;
        buffer_unref(field);
        buffer_unref(window);
    }
}

// The rows show body_kind_of unquoting a quoted boundary and not taking xboundary for boundary.
// They also show it sending jsonx, octet-stream, an image type, and a parameter that merely
// mentions form-urlencoded to BODY_TEXT.
TEST(BodyReaderTest, KindAndCharsetOfAContentType)
{
    struct row {
        const char *type;
        body_kind kind;
        const char *boundary;
        const char *charset;
    };
    const row rows[] = {
        {"application/x-www-form-urlencoded", BODY_FORM, "", ""},
        {"multipart/form-data; boundary=\"q b\"; charset=ibm037", BODY_MULTIPART, "q b", "ibm037"},
        {"multipart/form-data; xboundary=a", BODY_MULTIPART, "", ""},
        {"application/json;charset=\"utf-16le\"", BODY_JSON, "", "utf-16le"},
        {"text/json", BODY_JSON, "", ""},
        {"application/jsonx", BODY_TEXT, "", ""},
        {"text/plain; x=\"form-urlencoded\"", BODY_TEXT, "", ""},
        {"application/octet-stream", BODY_TEXT, "", ""},
        {"Image/PNG", BODY_TEXT, "", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.type);
        const char *b = nullptr;
        int blen = 0;
        int len = static_cast<int>(strlen(r.type));
        EXPECT_EQ(body_kind_of(r.type, len, &b, &blen), r.kind);
        // A null boundary or charset pointer is compared as the empty string, as in rows that give
        // none.
        EXPECT_EQ(std::string(b ? b : "", static_cast<size_t>(blen)), r.boundary);
        int clen = 0;
        const char *cs = body_charset(r.type, len, &clen);
        EXPECT_EQ(std::string(cs ? cs : "", static_cast<size_t>(clen)), r.charset);
    }
    // Names accepted as aliases of UTF-8, US-ASCII and ISO-8859-1, in varied case and punctuation.
    for (const char *known :
         {"utf-8", "UTF8", "us-ascii", "ASCII", "ISO-8859-1", "iso_8859-1", "Latin1", "iso8859-1"})
        EXPECT_TRUE(body_charset_known(known, static_cast<int>(strlen(known)))) << known;
    // Other charsets are refused, as are a UTF-8 name with a trailing space and the empty name.
    for (const char *other : {"utf-16", "koi8-r", "utf-7", "utf-8 ", "", "windows-1252"})
        EXPECT_FALSE(body_charset_known(other, static_cast<int>(strlen(other)))) << other;
}

} // namespace
