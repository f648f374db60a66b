#pragma once

#include <cstdint>
#include <type_traits>

#include "addr.h"

// The PROXY protocol header a proxy in front may send before the first request of a
// connection, naming the client it relays: version 1 is one text line
// ("PROXY TCP4 192.0.2.7 198.51.100.1 40000 80\r\n"), version 2 a binary block behind
// a 12-byte signature. The reader is pure: bytes in, a result out, no state kept.

// The longest version 1 line, CR LF included.
constexpr int PROXYPROTO_V1_MAX = 107;
// The longest version 2 header taken: the 16 fixed bytes and an address block with
// room for the extensions a proxy may add. A longer one is refused.
constexpr int PROXYPROTO_V2_MAX = 16 + 1024;

enum proxyproto_result : int {
    PROXYPROTO_NONE = 0, // the bytes begin with neither signature: no header at all
    PROXYPROTO_PARTIAL,  // a header has begun and is not complete: read on
    PROXYPROTO_DONE,     // a whole header: the record is filled
    PROXYPROTO_BAD,      // a header that is malformed or too long
};

// What a whole header said.
struct proxyproto_header {
    int len;            // bytes the header takes at the start of the input
    uint8_t version;    // 1 or 2
    uint8_t has_source; // 0: a LOCAL command or an UNKNOWN / unspecified / UNIX family,
                        //   and the connection's own peer stays the client
    addr_slot source;   // the client's address and port when has_source
};
static_assert(std::is_trivially_copyable_v<proxyproto_header>);

// Reads a header from the first len bytes of a connection. Call it again with more
// bytes after PROXYPROTO_PARTIAL; the same bytes give the same answer however they
// were split across reads. PROXYPROTO_NONE when the bytes begin with neither
// signature (with fewer bytes than a signature, only when they already differ from
// both). On PROXYPROTO_DONE, out is filled and the request's bytes begin at out->len;
// otherwise out is left unchanged. Never reads past len.
proxyproto_result proxyproto_parse(const char *data, int len, proxyproto_header *out);
