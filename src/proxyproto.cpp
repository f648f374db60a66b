#include "proxyproto.h"

#include <arpa/inet.h>
#include <cstring>

constexpr char V1_SIGNATURE[] = "PROXY ";
constexpr int V1_SIGNATURE_LEN = 6;
constexpr unsigned char V2_SIGNATURE[] = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d,
                                          0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};
constexpr int V2_SIGNATURE_LEN = 12;
constexpr int V2_FIXED = 16;     // signature, version and command, family, length
constexpr int V2_INET_LEN = 12;  // two IPv4 addresses, two ports
constexpr int V2_INET6_LEN = 36; // two IPv6 addresses, two ports
constexpr int V1_FIELDS = 5;     // family, source, destination, source port, destination port
constexpr int V1_FIELD_MAX = 46; // an IPv6 address's longest text and a terminator
static_assert(sizeof V2_SIGNATURE == V2_SIGNATURE_LEN);

static bool begins_with(const char *data, int len, const void *sig, int sig_len);
static proxyproto_result parse_v1(const char *data, int len, proxyproto_header *out);
static proxyproto_result parse_v2(const unsigned char *data, int len, proxyproto_header *out);
static int v1_port(const char *text);

proxyproto_result proxyproto_parse(const char *data, int len, proxyproto_header *out)
{
    if (len <= 0)
        return PROXYPROTO_PARTIAL;
    if (begins_with(data, len, V1_SIGNATURE, V1_SIGNATURE_LEN))
        return len < V1_SIGNATURE_LEN ? PROXYPROTO_PARTIAL : parse_v1(data, len, out);
    if (begins_with(data, len, V2_SIGNATURE, V2_SIGNATURE_LEN))
        return len < V2_SIGNATURE_LEN
                   ? PROXYPROTO_PARTIAL
                   : parse_v2(reinterpret_cast<const unsigned char *>(data), len, out);
    return PROXYPROTO_NONE;
}

// The bytes there are (up to the signature's length) agree with the signature.
static bool begins_with(const char *data, int len, const void *sig, int sig_len)
{
    return memcmp(data, sig, static_cast<size_t>(len < sig_len ? len : sig_len)) == 0;
}

// "PROXY TCP4|TCP6 SRC DST SPORT DPORT\r\n" or "PROXY UNKNOWN ...\r\n", single spaces,
// the whole line within 107 bytes.
static proxyproto_result parse_v1(const char *data, int len, proxyproto_header *out)
{
    int scan = len < PROXYPROTO_V1_MAX ? len : PROXYPROTO_V1_MAX;
    const char *cr = static_cast<const char *>(memchr(data, '\r', static_cast<size_t>(scan)));
    int line = cr ? static_cast<int>(cr - data) : scan;
    if (memchr(data, '\n', static_cast<size_t>(line)))
        return PROXYPROTO_BAD; // a line end without its CR
    if (!cr)
        return len >= PROXYPROTO_V1_MAX ? PROXYPROTO_BAD : PROXYPROTO_PARTIAL;
    if (line + 2 > PROXYPROTO_V1_MAX)
        return PROXYPROTO_BAD; // its LF would be the 108th byte
    if (line + 1 >= len)
        return PROXYPROTO_PARTIAL; // the LF may still come
    if (cr[1] != '\n')
        return PROXYPROTO_BAD;
    proxyproto_header h = {};
    h.len = line + 2;
    h.version = 1;
    const char *p = data + V1_SIGNATURE_LEN;
    int rest = line - V1_SIGNATURE_LEN;
    if (rest >= 7 && memcmp(p, "UNKNOWN", 7) == 0) {
        *out = h; // whatever follows is ignored, as is the family
        return PROXYPROTO_DONE;
    }
    // Five fields, each followed by one space but the last.
    char field[V1_FIELDS][V1_FIELD_MAX];
    int n = 0;
    int start = 0;
    for (int i = 0; i <= rest; i++) {
        if (i < rest && p[i] != ' ')
            continue;
        int flen = i - start;
        if (n >= V1_FIELDS || flen <= 0 || flen >= V1_FIELD_MAX)
            return PROXYPROTO_BAD;
        memcpy(field[n], p + start, static_cast<size_t>(flen));
        field[n][flen] = 0;
        n++;
        start = i + 1;
    }
    if (n != V1_FIELDS)
        return PROXYPROTO_BAD;
    int family;
    if (strcmp(field[0], "TCP4") == 0)
        family = AF_INET;
    else if (strcmp(field[0], "TCP6") == 0)
        family = AF_INET6;
    else
        return PROXYPROTO_BAD;
    addr_slot src = {};
    addr_slot dst = {};
    void *src_bytes = family == AF_INET ? static_cast<void *>(&src.in4.sin_addr)
                                        : static_cast<void *>(&src.in6.sin6_addr);
    void *dst_bytes = family == AF_INET ? static_cast<void *>(&dst.in4.sin_addr)
                                        : static_cast<void *>(&dst.in6.sin6_addr);
    int sport = v1_port(field[3]);
    if (inet_pton(family, field[1], src_bytes) != 1 ||
        inet_pton(family, field[2], dst_bytes) != 1 || sport < 0 || v1_port(field[4]) < 0)
        return PROXYPROTO_BAD;
    if (family == AF_INET) {
        src.in4.sin_family = AF_INET;
        src.in4.sin_port = htons(static_cast<uint16_t>(sport));
    } else {
        src.in6.sin6_family = AF_INET6;
        src.in6.sin6_port = htons(static_cast<uint16_t>(sport));
    }
    h.has_source = 1;
    h.source = src;
    *out = h;
    return PROXYPROTO_DONE;
}

// A decimal port 0-65535 of one to five digits; -1 otherwise.
static int v1_port(const char *text)
{
    int n = static_cast<int>(strlen(text));
    if (n < 1 || n > 5)
        return -1;
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        v = v * 10 + (text[i] - '0');
    }
    return v <= 65535 ? v : -1;
}

// Signature, then version 2 with command LOCAL (0) or PROXY (1), the family and
// transport byte, and the length of what follows, in network order.
static proxyproto_result parse_v2(const unsigned char *data, int len, proxyproto_header *out)
{
    if (len < V2_FIXED)
        return (len <= V2_SIGNATURE_LEN || (data[V2_SIGNATURE_LEN] >> 4) == 2) ? PROXYPROTO_PARTIAL
                                                                               : PROXYPROTO_BAD;
    int version = data[12] >> 4;
    int command = data[12] & 0x0f;
    if (version != 2 || command > 1)
        return PROXYPROTO_BAD;
    int body = (data[14] << 8) | data[15];
    if (V2_FIXED + body > PROXYPROTO_V2_MAX)
        return PROXYPROTO_BAD;
    if (len < V2_FIXED + body)
        return PROXYPROTO_PARTIAL;
    proxyproto_header h = {};
    h.len = V2_FIXED + body;
    h.version = 2;
    int family = data[13] >> 4;
    int transport = data[13] & 0x0f;
    const unsigned char *a = data + V2_FIXED;
    // A LOCAL connection is the proxy's own (a health check); an unspecified, UNIX or
    // datagram source names no TCP client. Either way the peer stays the client.
    if (command == 1 && transport == 1 && family == 1) {
        if (body < V2_INET_LEN)
            return PROXYPROTO_BAD;
        h.source.in4.sin_family = AF_INET;
        memcpy(&h.source.in4.sin_addr, a, 4);
        memcpy(&h.source.in4.sin_port, a + 8, 2);
        h.has_source = 1;
    } else if (command == 1 && transport == 1 && family == 2) {
        if (body < V2_INET6_LEN)
            return PROXYPROTO_BAD;
        h.source.in6.sin6_family = AF_INET6;
        memcpy(&h.source.in6.sin6_addr, a, 16);
        memcpy(&h.source.in6.sin6_port, a + 32, 2);
        h.has_source = 1;
    } else if (family > 3 || transport > 2) {
        return PROXYPROTO_BAD;
    }
    *out = h;
    return PROXYPROTO_DONE;
}
