#pragma once

#include <cstdint>
#include <type_traits>

#include "buffer.h"

enum chunk_state : int {
    CHUNK_SIZE_LINE = 0, // expecting a size line
    CHUNK_DATA = 1,      // inside a chunk's data
    CHUNK_DATA_END = 2,  // after a chunk's data, up to its LF
    CHUNK_TRAILER = 3,   // after the last chunk: trailer lines up to an empty one
};

enum chunked_result : int {
    CHUNKED_BAD = 1,       // malformed framing: stop tracking
    CHUNKED_DONE = 2,      // the body's end was passed in this buffer
    CHUNKED_CONTINUE = 3,  // the whole buffer was passed; the body goes on
    CHUNKED_NEED_LINE = 4, // the buffer ends inside a size line; tracker unchanged
};

// Tracker of one chunked body.
struct chunked {
    int state;     // chunk_state
    int size;      // declared size of the current chunk; -1 after a malformed size line
    int remaining; // bytes of the current chunk not yet passed; in CHUNK_TRAILER the
                   // bytes of the current line: 0, 1 for a lone CR, 2 for more
};

// All fields 0: expecting the first size line.
void chunked_init(chunked *c);
// Walks the len bytes of buf (the next piece of the body) and advances the
// tracker; the bytes are not changed. The body ends with the empty line ("\n" or
// "\r\n") after the last chunk and any trailer lines, which are passed unexamined;
// with CHUNKED_DONE, *end is the offset in buf just past that empty line, so bytes
// from there on are no part of the body. Other results leave *end alone. After
// CHUNKED_NEED_LINE give the same piece again with more bytes appended. Sizes from
// 2147483648 up, which the tracker cannot count down, are CHUNKED_BAD.
chunked_result chunked_decode(chunked *c, const buffer *buf, int *end);
// 1 when chunked_decode would return CHUNKED_DONE for buf; the tracker stays as it is.
int chunked_is_done(const chunked *c, const buffer *buf);
// Prepares an empty buffer for one chunk's payload: six spaces for the size line,
// len 6, and size lowered by 2 so that a reader filling it leaves room for CR LF.
void chunk_encode_start(buffer *buf);
// Frames the payload written after the six reserved bytes as one complete chunk:
// the size in lower-case hexadecimal padded with spaces to four characters, CR LF,
// the payload, CR LF; size is raised by 2 again. An empty payload gives the last
// chunk. Returns 0, or -1 with the buffer untouched for a payload above 65535
// bytes, whose size does not fit the four digits.
int chunk_encode_end(buffer *buf);

// A client's chunked request body is read strictly, since the proxy's reading is the
// one the server gets: a size line is hexadecimal digits, then at most chunk
// extensions (blanks, ";" and printable bytes), then CR LF; a chunk's data is
// followed by CR LF exactly; after the last chunk come trailer lines ("name: value",
// the name a token) up to an empty line. A bare LF, a CR without its LF, a blank or
// "0x" before the digits, a size past 2^31 - 1, a size line longer than
// CHUNKED_BODY_LINE_MAX, trailers longer than CHUNKED_BODY_TRAILER_MAX in all, and a
// body longer than 2^32 - 1 bytes decoded are malformed. Extensions and trailers are
// read and dropped: only the data is handed over.
constexpr int CHUNKED_BODY_LINE_MAX = 4096;
constexpr int CHUNKED_BODY_TRAILER_MAX = 8192;

enum chunked_body_result : int {
    CHUNKED_BODY_MORE = 0, // every byte given was taken; the body goes on
    CHUNKED_BODY_DONE = 1, // the body ended: the bytes after it are no part of it
    CHUNKED_BODY_BAD = 2,  // malformed: the body cannot be read
};

// Decoder of one chunked request body, fed its bytes as they come.
struct chunked_body {
    uint8_t state;      // where in the framing the next byte falls (file-local states)
    uint8_t digits;     // the current size line has at least one digit
    uint16_t unused;    // keeps the counters aligned
    uint32_t line;      // bytes of the current size or trailer line so far
    uint32_t trailers;  // bytes of trailer lines so far
    uint32_t remaining; // data bytes of the current chunk not yet handed over
    uint64_t size;      // the size being read on the current size line
    uint64_t decoded;   // data bytes handed over so far
};
static_assert(std::is_trivially_copyable_v<chunked_body>);

// All fields 0: expecting the first size line.
void chunked_body_init(chunked_body *c);
// Decodes the n bytes at data in place: the chunks' data among them is moved to the
// front of data, *out bytes of it. *used is the bytes taken: n, except with
// CHUNKED_BODY_DONE, where the bytes from *used on follow the body. After
// CHUNKED_BODY_BAD the decoder takes no more bytes; *out and *used are still set.
chunked_body_result chunked_body_decode(chunked_body *c, char *data, int n, int *out, int *used);
