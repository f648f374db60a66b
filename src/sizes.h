#pragma once

// Block sizes of the buffer pools and the limits of the reply relay, named once:
// start-up sizes the pools with them, the relay and the chunk coder work within
// them, and the tests build their edge cases from them. The relay block may be
// changed here alone; the checks below say what every choice must satisfy.

constexpr int REQUEST_BLOCK = 1024; // request heads, heads for servers, request body pieces
constexpr int DECODE_BLOCK = 1024;  // scratch copies for inspection
constexpr int REPLY_BLOCK = 512;    // reply heads to clients
constexpr int KEY_SHORT_BLOCK = 64; // request keys shorter than this
constexpr int KEY_BLOCK = 128;      // all other request keys
constexpr int RELAY_BLOCK = 16384;  // error replies, reply heads read from servers, each piece of
                                    // a reply body: a 64 KiB reply moves in four reads and writes

// A request head must be complete within this many bytes, counting any body bytes
// that came with it: its first request block grows to the middle size, then to this.
constexpr int REQUEST_HEAD_GROWN = 4096;
constexpr int REQUEST_HEAD_MAX = 8192;
static_assert(REQUEST_BLOCK < REQUEST_HEAD_GROWN && REQUEST_HEAD_GROWN < REQUEST_HEAD_MAX);

// A reply head must be complete within this many bytes.
constexpr int REPLY_HEAD_MAX = 4096;
// A chunk-size line that does not end within two relay blocks is not followed further.
constexpr int CHUNK_LINE_MAX = 2 * RELAY_BLOCK;
// Room a chunk framed by the proxy keeps in front of its payload for the size line:
// four hexadecimal digits, space padded, and CR LF.
constexpr int CHUNK_SIZE_ROOM = 6;
// The largest payload whose size those four digits can write.
constexpr int CHUNK_PAYLOAD_MAX = 0xffff;

constexpr int hex_digits(int n) { return n < 16 ? 1 : 1 + hex_digits(n / 16); }

static_assert(CHUNK_PAYLOAD_MAX == (1 << 4 * (CHUNK_SIZE_ROOM - 2)) - 1,
              "the size line's digits write exactly the sizes up to the largest payload");
// A block framed as one chunk keeps its size line's room and two bytes for the CR LF
// after the payload.
static_assert(hex_digits(RELAY_BLOCK - CHUNK_SIZE_ROOM - 2) + 2 <= CHUNK_SIZE_ROOM,
              "the size line of a block's largest payload fits the reserved room");
static_assert(RELAY_BLOCK <= CHUNK_PAYLOAD_MAX, "one chunk frames a whole block");
// A reply head is read into a relay block and read on there until it is complete;
// a head limit above the block would start such a read on a full buffer.
static_assert(REPLY_HEAD_MAX <= RELAY_BLOCK, "the longest reply head fits a relay block");
// The shortest reply head a server can send: "HTTP/1.1 200\n\n".
constexpr int REPLY_HEAD_MIN = 14;
// A reply head is read into a relay block; the body bytes that came with it are
// copied into the first relay block of the body, which may be framed as a chunk.
static_assert(CHUNK_SIZE_ROOM + 2 <= REPLY_HEAD_MIN,
              "the body bytes read with a head fit a chunk-framed relay block");
// A size line cut at the end of a block is completed by growing that buffer.
static_assert(CHUNK_LINE_MAX > RELAY_BLOCK, "a block ending inside a size line may grow");
