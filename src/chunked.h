#pragma once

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
