// Chunked tracker: the tracker stays sane, NEED_LINE leaves it as it was, the body
// gives the same outcome and the same end whole, in pieces and byte by byte, and a
// payload framed by the encoder reads back as one complete body ending at its last byte.
// The strict request-body decoder hands over the same data and stops at the same byte
// however its input is cut, never writes past what it read, and whatever it accepts
// the lenient tracker frames the same way.

#include <cstdint>
#include <string>
#include <vector>

#include "chunked.h"
#include "fuzz_support.h"
#include "sizes.h"

namespace {

constexpr size_t INPUT_MAX = 65536;
constexpr int ENCODE_BUFFER = RELAY_BLOCK;

struct outcome {
    chunked_result result;
    size_t at;  // bytes handed over when the result came
    size_t end; // with CHUNKED_DONE: offset in the input just past the body's end
};

void check_tracker(const chunked &c)
{
    FUZZ_CHECK(c.state >= CHUNK_SIZE_LINE && c.state <= CHUNK_TRAILER);
    FUZZ_CHECK(c.size >= -1);
    FUZZ_CHECK(c.remaining >= 0);
    FUZZ_CHECK(c.state != CHUNK_DATA || (c.remaining > 0 && c.remaining <= c.size));
    FUZZ_CHECK(c.state != CHUNK_TRAILER || (c.size == 0 && c.remaining <= 2));
}

// Hands the body over `step` bytes at a time as the relay does: a piece that ends
// inside a size line is given again with the next bytes appended.
outcome feed(const uint8_t *data, size_t size, size_t step)
{
    chunked c;
    chunked_init(&c);
    size_t start = 0;
    chunked_result r = CHUNKED_CONTINUE;
    exact_buffer piece;
    for (size_t end = step < size ? step : size; start < size || end == 0;
         end = end + step < size ? end + step : size) {
        piece.set(data + start, end - start);
        chunked before = c;
        int done = chunked_is_done(&c, &piece.buf);
        FUZZ_CHECK(before.state == c.state && before.size == c.size &&
                   before.remaining == c.remaining);
        int body_end = -1;
        r = chunked_decode(&c, &piece.buf, &body_end);
        FUZZ_CHECK(done == (r == CHUNKED_DONE));
        FUZZ_CHECK((r == CHUNKED_DONE) == (body_end >= 0));
        if (r == CHUNKED_BAD)
            return {r, end, 0};
        check_tracker(c);
        if (r == CHUNKED_DONE) {
            // The body ends at a line feed within this piece.
            FUZZ_CHECK(body_end > 0 && static_cast<size_t>(body_end) <= end - start);
            FUZZ_CHECK(data[start + static_cast<size_t>(body_end) - 1] == '\n');
            return {r, end, start + static_cast<size_t>(body_end)};
        }
        if (r == CHUNKED_NEED_LINE) {
            FUZZ_CHECK(before.state == c.state && before.size == c.size &&
                       before.remaining == c.remaining);
        } else {
            FUZZ_CHECK(r == CHUNKED_CONTINUE);
            start = end;
        }
        if (end == size)
            break;
    }
    return {r, size, 0};
}

// The input as the payload of one encoded chunk, then the last chunk.
void check_encoded(const uint8_t *data, size_t size)
{
    std::vector<char> area(ENCODE_BUFFER);
    buffer buf = {area.data(), 0, ENCODE_BUFFER, 1, nullptr};
    chunk_encode_start(&buf);
    int room = buf.size - CHUNK_SIZE_ROOM;
    int payload = static_cast<int>(size) < room ? static_cast<int>(size) : room;
    memcpy(buf.data + CHUNK_SIZE_ROOM, data, static_cast<size_t>(payload));
    buf.len = CHUNK_SIZE_ROOM + payload;
    FUZZ_CHECK(chunk_encode_end(&buf) == 0);
    FUZZ_CHECK(buf.len == payload + 8 && buf.size == ENCODE_BUFFER);
    std::string body(buf.data, static_cast<size_t>(buf.len));
    if (payload > 0)
        body += "0   \r\n\r\n";
    chunked c;
    chunked_init(&c);
    exact_buffer whole;
    whole.set(reinterpret_cast<const uint8_t *>(body.data()), body.size());
    int end = -1;
    FUZZ_CHECK(chunked_decode(&c, &whole.buf, &end) == CHUNKED_DONE);
    FUZZ_CHECK(static_cast<size_t>(end) == body.size());
}

struct decoded {
    chunked_body_result result;
    std::string data;
    size_t used;
};

// The strict decoder fed `step` bytes at a time, each piece in a block of exactly its
// bytes and decoded in place.
decoded decode_body(const uint8_t *data, size_t size, size_t step)
{
    chunked_body c;
    chunked_body_init(&c);
    decoded d = {CHUNKED_BODY_MORE, "", 0};
    for (size_t start = 0; start < size; start += step) {
        size_t n = size - start < step ? size - start : step;
        std::vector<char> piece(data + start, data + start + n);
        int out = -1;
        int used = -1;
        d.result = chunked_body_decode(&c, piece.data(), static_cast<int>(n), &out, &used);
        FUZZ_CHECK(out >= 0 && used >= 0 && out <= used && static_cast<size_t>(used) <= n);
        d.data.append(piece.data(), static_cast<size_t>(out));
        d.used += static_cast<size_t>(used);
        FUZZ_CHECK(c.decoded == d.data.size());
        if (d.result != CHUNKED_BODY_MORE)
            break;
        FUZZ_CHECK(static_cast<size_t>(used) == n);
    }
    return d;
}

void check_strict(const uint8_t *data, size_t size, const outcome &lenient)
{
    decoded whole = decode_body(data, size, size > 0 ? size : 1);
    for (size_t step : {1, 7}) {
        decoded pieces = decode_body(data, size, step);
        FUZZ_CHECK(pieces.result == whole.result && pieces.data == whole.data &&
                   pieces.used == whole.used);
    }
    if (whole.result == CHUNKED_BODY_DONE)
        FUZZ_CHECK(lenient.result == CHUNKED_DONE && lenient.end == whole.used);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > INPUT_MAX)
        return 0;
    outcome whole = feed(data, size, size > 0 ? size : 1);
    outcome bytes = feed(data, size, 1);
    FUZZ_CHECK(whole.result == bytes.result);
    // One byte at a time, the body ends exactly at the byte that ends it; larger
    // pieces see the same end in the piece that holds that byte.
    FUZZ_CHECK(bytes.result != CHUNKED_DONE || (bytes.end == bytes.at && whole.end == bytes.end));
    for (size_t step : {3, 64}) {
        outcome pieces = feed(data, size, step);
        FUZZ_CHECK(pieces.result == bytes.result);
        if (bytes.result == CHUNKED_DONE) {
            FUZZ_CHECK(pieces.at >= bytes.at && pieces.at < bytes.at + step);
            FUZZ_CHECK(pieces.end == bytes.end);
        }
    }
    check_encoded(data, size);
    check_strict(data, size, whole);
    return 0;
}
