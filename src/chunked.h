#pragma once

#include "buffer.h"

enum chunk_state : int { CHUNK_SIZE_LINE = 0, CHUNK_DATA = 1, CHUNK_DATA_END = 2 };

enum chunked_result : int {
    CHUNKED_BAD = 1,       // malformed framing: stop tracking
    CHUNKED_DONE = 2,      // the last chunk and its line end were passed in this buffer
    CHUNKED_CONTINUE = 3,  // the whole buffer was passed; the body goes on
    CHUNKED_NEED_LINE = 4, // the buffer ends inside a size line; tracker unchanged
};

// Tracker of one chunked body.
struct chunked {
    int state;     // chunk_state
    int size;      // declared size of the current chunk; -1 after a malformed size line
    int remaining; // bytes of the current chunk not yet passed
};

void chunked_init(chunked *c);
chunked_result chunked_decode(chunked *c, const buffer *buf);
int chunked_is_done(const chunked *c, const buffer *buf);
// Reserve six bytes for the size line and lower size by 2 for the closing CR LF.
void chunk_encode_start(buffer *buf);
// Frame the payload written after the reserved bytes as one complete chunk.
void chunk_encode_end(buffer *buf);
