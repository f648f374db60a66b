// Chunked body tracking and chunk framing. Bodies are fed as the relay feeds them:
// whole, split at every offset and byte by byte, a piece that ends inside a size
// line given again with the next bytes appended.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chunked.h"
#include "http_feed.h"
#include "sizes.h"

namespace {

using namespace std::string_literals;

// Two trackers count as the same when state, size and remaining agree; the feeding loop uses this
// to check that a look-ahead or a NEED_LINE answer leaves the tracker where it stood.
bool same_tracker(const chunked &a, const chunked &b)
{
    return a.state == b.state && a.size == b.size && a.remaining == b.remaining;
}

// What one feeding run ended with; the defaulted equality lets the byte-by-byte run compare
// result, delivered count and end in a single assertion.
struct Outcome {
    chunked_result result;
    size_t delivered; // body bytes handed over when the result came
    size_t end;       // with CHUNKED_DONE: offset in the body just past its end, else 0
    bool operator==(const Outcome &) const = default;
};

// Hands the body over in pieces ending at `ends` until the tracker says DONE or
// BAD. Each piece lives in a heap block of exactly its bytes (or one more with a
// terminating zero).
Outcome feed_body(const std::string &body, const std::vector<size_t> &ends, bool exact, chunked *c)
{
    // Resets the caller's tracker, so one chunked object serves every run a test makes in a loop.
    chunked_init(c);
    std::string piece;
    size_t start = 0; // of the piece in the body
    size_t prev = 0;
    chunked_result r = CHUNKED_CONTINUE;
    for (size_t end : ends) {
        // The piece grows from where the last one stopped; after NEED_LINE it is not cleared, so
        // the unfinished size line reaches the tracker again with the new bytes behind it.
        piece += body.substr(prev, end - prev);
        prev = end;
        // With exact the block holds just the piece's bytes, so a read past them leaves the
        // allocation; otherwise a terminating zero follows, and the answer must not depend on it.
        HeapBuffer buf(exact);
        buf.set(piece);
        // Snapshot taken before either call: chunked_is_done must leave the tracker as it was, and
        // a NEED_LINE answer must bring it back to exactly this state.
        chunked before = *c;
        // The look-ahead must agree with decoding the same bytes: 1 exactly when decode returns
        // DONE.
        int done = chunked_is_done(c, &buf.buf);
        EXPECT_TRUE(same_tracker(*c, before)) << "chunked_is_done moved the tracker";
        // Starts at -1 so that any answer other than DONE which writes an end is caught below.
        int body_end = -1;
        r = chunked_decode(c, &buf.buf, &body_end);
        EXPECT_EQ(done, r == CHUNKED_DONE) << "after " << end << " bytes";
        if (r == CHUNKED_NEED_LINE) {
            EXPECT_TRUE(same_tracker(*c, before)) << "NEED_LINE must restore the tracker";
            continue; // the same piece comes again with more bytes
        }
        if (r == CHUNKED_DONE) {
            EXPECT_GT(body_end, 0);
            EXPECT_LE(body_end, static_cast<int>(piece.size()));
            // body_end counts from the start of the current piece, and start is that piece's
            // offset in the body; a piece starting at offset 10 with body_end 5 gives end 15.
            return {r, end, start + static_cast<size_t>(body_end)};
        }
        EXPECT_EQ(body_end, -1) << "only DONE sets the end";
        // After CONTINUE the tracker has taken the whole piece, so the next piece starts empty at
        // this offset.
        start = end;
        piece.clear();
        // BAD ends the run at once; delivered then tells how many bytes it took the tracker to
        // refuse the body.
        if (r != CHUNKED_CONTINUE)
            return {r, end, 0};
    }
    // The ends ran out with CONTINUE or NEED_LINE: every byte was handed over and no end was
    // found.
    return {r, prev, 0};
}

struct BodyCase {
    const char *name;
    std::string body;
    chunked_result result;
    size_t done_at; // bytes up to the result when fed byte by byte; for DONE the body's end
};

// Each body is fed whole in an exact block, whole with a terminating zero, in two pieces at every
// cut, and one byte at a time. As a worked length, "size with an extension" is 15 bytes of size
// line, 26 of data, 2 of line end and 5 of last chunk: 48.
TEST(ChunkedTest, BodiesWholeAndInPieces)
{
    const std::string a26(26, 'a');
    const BodyCase cases[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", CHUNKED_DONE, 15},
        {"two chunks", "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n", CHUNKED_DONE, 22},
        {"bare LF line ends", "5\nhello\n0\n\n", CHUNKED_DONE, 11},
        {"size with an extension", "1A;name=value\r\n" + a26 + "\r\n0\r\n\r\n", CHUNKED_DONE, 48},
        {"blank before the size", " 1a\r\n" + a26 + "\r\n0\r\n\r\n", CHUNKED_DONE, 38},
        {"blank after the size", "5 \r\nhello\r\n0\r\n\r\n", CHUNKED_DONE, 16},
        {"0x after a blank", " 0x1a\r\n" + a26 + "\r\n0\r\n\r\n", CHUNKED_DONE, 40},
        {"empty size line is the last chunk", "\r\n\r\n", CHUNKED_DONE, 4},
        {"trailer line", "0\r\ntrailer: x\r\n\r\n", CHUNKED_DONE, 17},
        {"trailer lines after data", "5\r\nhello\r\n0\r\nA: 1\r\nB: 2\r\n\r\nsurplus", CHUNKED_DONE,
         27},
        {"trailers with bare LF", "0\nA: 1\n\nGET", CHUNKED_DONE, 8},
        {"trailer of one CR and a blank", "0\r\n\r \r\n\r\n", CHUNKED_DONE, 9},
        {"bytes after the end", "0\r\n\r\nGET / HTTP/1.1\r\n", CHUNKED_DONE, 5},
        {"trailer without the empty line", "0\r\nA: 1\r\n", CHUNKED_CONTINUE, 9},
        {"bad size digit", "1g\r\nx\r\n0\r\n\r\n", CHUNKED_BAD, 4},
        {"sign before the size", "-1\r\n", CHUNKED_BAD, 4},
        {"negative size after a blank", " -1\r\n", CHUNKED_BAD, 5},
        {"data longer than declared", "5\r\nhelloX\r\n0\r\n\r\n", CHUNKED_BAD, 9},
        {"size 2^31", "80000000\r\n" + a26, CHUNKED_BAD, 10},
        {"size 2^32 - 1", "ffffffff\r\n", CHUNKED_BAD, 10},
        {"size past 32 bits", "100000000\r\n", CHUNKED_BAD, 11},
        {"body cut in data", "5\r\nhel", CHUNKED_CONTINUE, 6},
        {"body cut in a size line", "5\r\nhello\r\n1", CHUNKED_NEED_LINE, 11},
        {"last chunk without its line end", "5\r\nhello\r\n0\r\n", CHUNKED_CONTINUE, 13},
        {"largest size", "7fffffff\r\n" + a26, CHUNKED_CONTINUE, 36},
    };
    for (const BodyCase &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t n = c.body.size();
        // feed_body reports an end only with DONE, so every other case expects 0.
        const size_t end = c.result == CHUNKED_DONE ? c.done_at : 0;
        chunked tracker;
        Outcome whole = feed_body(c.body, {n}, true, &tracker);
        EXPECT_EQ(whole.result, c.result);
        EXPECT_EQ(whole.end, end);
        // Only the result is compared here; the exact whole-body run above already checked the
        // end.
        EXPECT_EQ(feed_body(c.body, {n}, false, &tracker).result, c.result);
        // A cut inside a size line comes back as NEED_LINE and the second piece repeats those
        // bytes, so neither the result nor the end may move whatever the cut.
        for (size_t cut = 1; cut < n; cut++) {
            Outcome split = feed_body(c.body, {cut, n}, true, &tracker);
            EXPECT_EQ(split.result, c.result) << "split at " << cut;
            EXPECT_EQ(split.end, end) << "split at " << cut;
        }
        // Byte by byte, delivered must equal done_at: the answer comes at the very byte that
        // decides it. "bad size digit" is refused only once its line end arrives at byte 4, and
        // "data longer than declared" at byte 9, the X after five data bytes.
        std::vector<size_t> bytes;
        for (size_t at = 1; at <= n; at++)
            bytes.push_back(at);
        EXPECT_EQ(feed_body(c.body, bytes, true, &tracker), (Outcome{c.result, c.done_at, end}));
    }
}

// A piece ending inside a size line gets NEED_LINE, and the tracker goes back to where it stood
// before the piece even though data bytes in it were read; the whole piece must then come again.
TEST(ChunkedTest, NeedLineGivesTheSamePieceAgain)
{
    chunked c;
    chunked_init(&c);
    int unused;
    HeapBuffer buf(true);
    buf.set("5\r\nhe");
    ASSERT_EQ(chunked_decode(&c, &buf.buf, &unused), CHUNKED_CONTINUE);
    EXPECT_EQ(c.state, CHUNK_DATA);
    EXPECT_EQ(c.remaining, 3);
    // The data and its line end are complete, but the next size line has no end yet.
    buf.set("llo\r\n1a");
    ASSERT_EQ(chunked_decode(&c, &buf.buf, &unused), CHUNKED_NEED_LINE);
    EXPECT_EQ(c.state, CHUNK_DATA);
    EXPECT_EQ(c.remaining, 3);
    // The same bytes again, now with the line end and two data bytes: 0x1a is 26, so 24 remain.
    buf.set("llo\r\n1a\r\nxy");
    ASSERT_EQ(chunked_decode(&c, &buf.buf, &unused), CHUNKED_CONTINUE);
    EXPECT_EQ(c.state, CHUNK_DATA);
    EXPECT_EQ(c.size, 26);
    EXPECT_EQ(c.remaining, 24);
}

// Sizes the signed counters cannot hold are refused instead of counting the
// position backwards.
TEST(ChunkedTest, OversizedChunkMarksTheTrackerBad)
{
    chunked c;
    chunked_init(&c);
    int unused;
    HeapBuffer buf(true);
    buf.set("80000000\r\nabc");
    EXPECT_EQ(chunked_decode(&c, &buf.buf, &unused), CHUNKED_BAD);
    // After the refusal the size field holds -1.
    EXPECT_EQ(c.size, -1);
    chunked_init(&c);
    buf.set("7FFFFFFF\r\nabc");
    EXPECT_EQ(chunked_decode(&c, &buf.buf, &unused), CHUNKED_CONTINUE);
    // The largest size a signed 32-bit int holds is taken; three data bytes leave 2147483647 - 3.
    EXPECT_EQ(c.remaining, 2147483647 - 3);
}

TEST(ChunkedTest, DoneCheckDoesNotAdvance)
{
    chunked c;
    chunked_init(&c);
    HeapBuffer buf(true);
    buf.set("5\r\nhello\r\n0\r\n\r\n");
    // The look-ahead on a fresh tracker sees the end of the whole body; decode afterwards still
    // starts from the first byte, which shows nothing was consumed.
    EXPECT_EQ(chunked_is_done(&c, &buf.buf), 1);
    int end = 0;
    EXPECT_EQ(chunked_decode(&c, &buf.buf, &end), CHUNKED_DONE);
    // 15 is 3 bytes of size line, 5 of data, 2 of line end and 5 of last chunk.
    EXPECT_EQ(end, 15);
}

// A buffer of `size` bytes framed around `payload` bytes of 'x'.
std::string encode(int size, int payload, buffer *buf, std::vector<char> &area)
{
    // Filled with '#' so any byte the encoder leaves unwritten shows in the framed text.
    area.assign(static_cast<size_t>(size), '#');
    *buf = {area.data(), 0, size, 1, nullptr};
    // The start holds back two bytes at the end for the closing CR LF (size drops by 2) and fills
    // the head with six blanks and a zero, the room the size line is written into later.
    chunk_encode_start(buf);
    EXPECT_EQ(buf->size, size - 2);
    EXPECT_EQ(std::string(buf->data, 7), std::string("      \0", 7));
    // The payload goes right after the size room, where a caller writes it.
    memset(buf->data + CHUNK_SIZE_ROOM, 'x', static_cast<size_t>(payload));
    buf->len = CHUNK_SIZE_ROOM + payload;
    // A negative return is the refusal; the buffer is then left as it stands for the caller to
    // inspect.
    if (chunk_encode_end(buf) < 0)
        return "refused";
    return std::string(buf->data, static_cast<size_t>(buf->len));
}

// The size line is the hex size padded with blanks to four characters, then CR LF, so the frame
// adds 8 bytes. 4088 + 8 fills a 4096 buffer exactly and leaves no room for a zero; ffff is the
// widest size line, and 65543 framed bytes in 65544 leave one byte for it.
TEST(ChunkedTest, EncodeFramesOneChunk)
{
    struct {
        int size;
        int payload;
        const char *size_line;
    } cases[] = {
        {512, 26, "1a  \r\n"},    {512, 0, "0   \r\n"},       {4096, 4088, "ff8 \r\n"},
        {8192, 4096, "1000\r\n"}, {65544, 65535, "ffff\r\n"}, {512, 1, "1   \r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.payload);
        buffer buf;
        std::vector<char> area;
        std::string framed = encode(c.size, c.payload, &buf, area);
        EXPECT_EQ(framed, c.size_line + std::string(static_cast<size_t>(c.payload), 'x') + "\r\n");
        EXPECT_EQ(buf.len, c.payload + 8);
        // The two bytes held back by the start are given back.
        EXPECT_EQ(buf.size, c.size);
        // Where space is left after the frame, a zero terminates it.
        if (buf.len < buf.size) {
            EXPECT_EQ(buf.data[buf.len], 0);
        }
    }
}

TEST(ChunkedTest, EncodeRefusesAPayloadTooLongForItsSizeLine)
{
    buffer buf;
    std::vector<char> area;
    // 70000 bytes are room enough, so the refusal is for the size line alone; length and the blank
    // size room stay as the caller left them.
    EXPECT_EQ(encode(70000, CHUNK_PAYLOAD_MAX + 1, &buf, area), "refused");
    EXPECT_EQ(buf.len, CHUNK_SIZE_ROOM + CHUNK_PAYLOAD_MAX + 1);
    EXPECT_EQ(std::string(buf.data, CHUNK_SIZE_ROOM), "      ");
}

// What the encoder frames, the tracker reads back as one body.
TEST(ChunkedTest, EncodedChunksDecode)
{
    buffer buf;
    std::vector<char> area;
    // A 100-byte chunk followed by an empty one framed as "0   " plus two line ends; the tracker
    // accepts blanks after a size, so the padding does not stop it.
    std::string body = encode(512, 100, &buf, area) + encode(512, 0, &buf, area);
    chunked c;
    EXPECT_EQ(feed_body(body, {body.size()}, true, &c).result, CHUNKED_DONE);
}

// A client's chunked body, decoded in place: fed whole, split at every offset and byte
// by byte, each way must hand over the same data and stop at the same byte.
struct RequestBodyCase {
    const char *name;
    std::string body;
    chunked_body_result result;
    std::string data; // the data handed over up to the result
    size_t used;      // bytes taken up to the result: for DONE the body's end
};

// What decode_request_body collected: the last answer, all data handed over, and the bytes taken
// in total.
struct Decoded {
    chunked_body_result result;
    std::string data;
    size_t used;
};

// Feeds the body in pieces ending at `ends`, each piece in a heap block of exactly its
// bytes, until the decoder says DONE or BAD.
Decoded decode_request_body(const std::string &body, const std::vector<size_t> &ends)
{
    chunked_body c;
    chunked_body_init(&c);
    // Nothing fed yet counts as MORE with no data, which is what an empty list of ends reports.
    Decoded d = {CHUNKED_BODY_MORE, "", 0};
    size_t prev = 0;
    for (size_t end : ends) {
        // Each piece is copied into a block of exactly its bytes, so a read past the piece leaves
        // the block.
        std::vector<char> piece(body.begin() + static_cast<long>(prev),
                                body.begin() + static_cast<long>(end));
        // Both start at -1 so an answer that leaves them unset cannot pass for zero.
        int out = -1;
        int used = -1;
        d.result =
            chunked_body_decode(&c, piece.data(), static_cast<int>(piece.size()), &out, &used);
        // Decoding is in place: the out data bytes sit at the start of the piece, with sizes,
        // extensions, line ends and trailers taken out.
        d.data.append(piece.data(), static_cast<size_t>(out));
        d.used += static_cast<size_t>(used);
        if (d.result != CHUNKED_BODY_MORE)
            break;
        // Unlike the tracker's NEED_LINE, MORE means the decoder kept any partial line itself, so
        // the next piece starts right after this one.
        EXPECT_EQ(static_cast<size_t>(used), piece.size()) << "MORE takes every byte";
        prev = end;
    }
    // The decoder's own running count must equal all data handed over across the pieces.
    EXPECT_EQ(c.decoded, d.data.size());
    return d;
}

// used counts bytes up to and including the one that settles the answer: "5\nhello" fails at the
// LF, byte 2, and the folded trailer at its leading blank, byte 10. A size is refused at the digit
// that takes it past 2^31 - 1: "80000000" at its eighth, and "100000000000000005" at its ninth,
// where the value reaches 0x100000000.
TEST(ChunkedTest, RequestBodiesAreReadStrictly)
{
    const std::string a26(26, 'a');
    const RequestBodyCase cases[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", CHUNKED_BODY_DONE, "hello", 15},
        {"two chunks, upper-case size", "3\r\nabc\r\n1A\r\n" + a26 + "\r\n0\r\n\r\n",
         CHUNKED_BODY_DONE, "abc" + a26, 45},
        {"empty body", "0\r\n\r\n", CHUNKED_BODY_DONE, "", 5},
        {"leading zeros", "005\r\nhello\r\n000\r\n\r\n", CHUNKED_BODY_DONE, "hello", 19},
        {"extensions dropped", "5;a=b;c=\"d e\"\r\nhello\r\n0;x\r\n\r\n", CHUNKED_BODY_DONE,
         "hello", 29},
        {"blank before an extension", "5 \t;a\r\nhello\r\n0\r\n\r\n", CHUNKED_BODY_DONE, "hello",
         19},
        {"trailers dropped", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nY:\r\n\r\n", CHUNKED_BODY_DONE,
         "hello", 29},
        {"CR LF inside data is data", "4\r\n\r\n\r\n\r\n0\r\n\r\n", CHUNKED_BODY_DONE, "\r\n\r\n",
         14},
        {"next request after the end", "2\r\nhi\r\n0\r\n\r\nGET / HTTP/1.1\r\n", CHUNKED_BODY_DONE,
         "hi", 12},
        {"largest size", "7fffffff\r\nab", CHUNKED_BODY_MORE, "ab", 12},
        {"cut in data", "5\r\nhel", CHUNKED_BODY_MORE, "hel", 6},
        {"cut before the empty line", "0\r\nX: 1\r\n", CHUNKED_BODY_MORE, "", 9},
        // Each of these is a body another reader would frame otherwise.
        {"bare LF after the size", "5\nhello\r\n0\r\n\r\n", CHUNKED_BODY_BAD, "", 2},
        {"bare LF after data", "5\r\nhello\n0\r\n\r\n", CHUNKED_BODY_BAD, "hello", 9},
        {"bare LF ends the body", "0\r\n\n", CHUNKED_BODY_BAD, "", 4},
        {"CR without LF", "5\r\rhello", CHUNKED_BODY_BAD, "", 3},
        {"data longer than its size", "5\r\nhelloX\r\n0\r\n\r\n", CHUNKED_BODY_BAD, "hello", 9},
        {"blank before the size", " 5\r\nhello\r\n0\r\n\r\n", CHUNKED_BODY_BAD, "", 1},
        {"blank after the size", "5 \r\nhello\r\n0\r\n\r\n", CHUNKED_BODY_BAD, "", 3},
        {"0x before the size", "0x5\r\nhello\r\n0\r\n\r\n", CHUNKED_BODY_BAD, "", 2},
        {"sign before the size", "+5\r\nhello\r\n0\r\n\r\n", CHUNKED_BODY_BAD, "", 1},
        {"no size", "\r\n\r\n", CHUNKED_BODY_BAD, "", 1},
        {"letter in the size", "5g\r\nhello\r\n0\r\n\r\n", CHUNKED_BODY_BAD, "", 2},
        {"size 2^31", "80000000\r\n", CHUNKED_BODY_BAD, "", 8},
        {"size past 64 bits", "100000000000000005\r\n", CHUNKED_BODY_BAD, "", 9},
        {"control byte in an extension", "5;a\x01\r\nhello\r\n0\r\n\r\n", CHUNKED_BODY_BAD, "", 4},
        {"trailer without a colon", "0\r\nX\r\n\r\n", CHUNKED_BODY_BAD, "", 5},
        {"folded trailer", "0\r\nX: 1\r\n 2\r\n\r\n", CHUNKED_BODY_BAD, "", 10},
        {"NUL in a trailer", "0\r\nX: \0\r\n\r\n"s, CHUNKED_BODY_BAD, "", 7},
    };
    // Fed whole, split at every offset and byte by byte, the answer, the data and the byte count
    // must all come out the same.
    for (const RequestBodyCase &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t n = c.body.size();
        Decoded whole = decode_request_body(c.body, {n});
        EXPECT_EQ(whole.result, c.result);
        EXPECT_EQ(whole.data, c.data);
        EXPECT_EQ(whole.used, c.used);
        for (size_t cut = 1; cut < n; cut++) {
            Decoded split = decode_request_body(c.body, {cut, n});
            EXPECT_EQ(split.result, c.result) << "split at " << cut;
            EXPECT_EQ(split.data, c.data) << "split at " << cut;
            EXPECT_EQ(split.used, c.used) << "split at " << cut;
        }
        std::vector<size_t> bytes;
        for (size_t at = 1; at <= n; at++)
            bytes.push_back(at);
        Decoded one = decode_request_body(c.body, bytes);
        EXPECT_EQ(one.result, c.result);
        EXPECT_EQ(one.data, c.data);
        EXPECT_EQ(one.used, c.used);
    }
}

// Endless size lines and trailers, and a body past 32 bits decoded, are refused
// rather than followed.
TEST(ChunkedTest, RequestBodyLimits)
{
    // Line lengths count the CR LF: "5;" plus CHUNKED_BODY_LINE_MAX - 4 letters plus CR LF is
    // exactly CHUNKED_BODY_LINE_MAX bytes. The trailers from "X:" through the closing empty line
    // are 2 + (CHUNKED_BODY_TRAILER_MAX - 6) + 4, exactly CHUNKED_BODY_TRAILER_MAX.
    struct {
        const char *name;
        std::string body;
        chunked_body_result result;
    } cases[] = {
        {"longest size line", "5;" + std::string(CHUNKED_BODY_LINE_MAX - 4, 'e') + "\r\n",
         CHUNKED_BODY_MORE},
        {"size line one byte longer", "5;" + std::string(CHUNKED_BODY_LINE_MAX - 3, 'e') + "\r\n",
         CHUNKED_BODY_BAD},
        {"trailers at their limit",
         "0\r\nX:" + std::string(CHUNKED_BODY_TRAILER_MAX - 6, 't') + "\r\n\r\n",
         CHUNKED_BODY_DONE},
        {"trailers one byte longer",
         "0\r\nX:" + std::string(CHUNKED_BODY_TRAILER_MAX - 5, 't') + "\r\n\r\n", CHUNKED_BODY_BAD},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_request_body(c.body, {c.body.size()}).result, c.result);
    }
    // Two chunks of 2^31 - 1 and one of 2: past 2^32 - 1 decoded bytes.
    chunked_body c;
    chunked_body_init(&c);
    // Two chunks of 2^31 - 1 already decoded make 4294967294, two short of 2^32; a chunk of 2
    // would reach 2^32 and is refused at its size line, before any data arrives.
    c.decoded = 2u * 0x7fffffffu;
    std::string last = "2\r\n";
    int out = 0;
    int used = 0;
    EXPECT_EQ(chunked_body_decode(&c, last.data(), 3, &out, &used), CHUNKED_BODY_BAD);
    chunked_body_init(&c);
    c.decoded = 2u * 0x7fffffffu;
    std::string fits = "1\r\n";
    // A chunk of 1 brings the total to 2^32 - 1, which is still taken.
    EXPECT_EQ(chunked_body_decode(&c, fits.data(), 3, &out, &used), CHUNKED_BODY_MORE);
}

} // namespace
