#include "addr.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>

// Longer than any address literal worth reading; a longer text fails.
constexpr int LITERAL_MAX = 64;

static int put_ipv4(char *out, const uint8_t *b);
static int put_port(char *out, unsigned port);
static bool ipv4_refused(uint32_t a, bool loopback_allowed);
static bool ipv6_refused(const in6_addr *a);

int addr_format(const addr_slot *addr, char *out, int size, addr_port_style style)
{
    if (size < ADDR_TEXT_MAX) {
        if (size > 0)
            out[0] = 0;
        return 0;
    }
    int n = 0;
    unsigned port;
    if (addr->sa.sa_family == AF_INET6) {
        bool brackets = style == ADDR_PORT_BRACKETED;
        if (brackets)
            out[n++] = '[';
        if (!inet_ntop(AF_INET6, &addr->in6.sin6_addr, out + n, static_cast<socklen_t>(size - n)))
            out[n] = 0;
        n += static_cast<int>(strlen(out + n));
        if (brackets)
            out[n++] = ']';
        port = ntohs(addr->in6.sin6_port);
    } else {
        n = put_ipv4(out, reinterpret_cast<const uint8_t *>(&addr->in4.sin_addr));
        port = ntohs(addr->in4.sin_port);
    }
    if (style != ADDR_NO_PORT) {
        out[n++] = ':';
        n += put_port(out + n, port);
    }
    out[n] = 0;
    return n;
}

int parse_ip(const char *text, int len, addr_slot *slot, int port)
{
    // The literal is copied so that it can be terminated; a slice of a request buffer
    // goes on with other bytes. A NUL inside it means it is no literal at all.
    if (!text || len <= 0 || len >= LITERAL_MAX || memchr(text, 0, len))
        return -1;
    char buf[LITERAL_MAX];
    memcpy(buf, text, len);
    buf[len] = 0;

    // Built whole and stored only on success, so a slot used before keeps no stale
    // bytes of an address of the other family.
    addr_slot out = {};
    if (memchr(buf, ':', len)) {
        char *p = buf;
        int n = len;
        if (*p == '[') {
            p++;
            n--;
        }
        if (n > 0 && p[n - 1] == ']')
            p[--n] = 0;
        if (inet_pton(AF_INET6, p, &out.in6.sin6_addr) != 1)
            return -1;
        out.in6.sin6_family = AF_INET6;
        out.in6.sin6_port = htons(static_cast<uint16_t>(port));
    } else {
        in_addr_t a = inet_addr(buf);
        if (a == INADDR_NONE) // so 255.255.255.255 can never be given
            return -1;
        out.in4.sin_family = AF_INET;
        out.in4.sin_port = htons(static_cast<uint16_t>(port));
        out.in4.sin_addr.s_addr = a;
    }
    *slot = out;
    return 0;
}

bool addr_is_refused_target(const addr_slot *addr, bool loopback_allowed)
{
    addr_slot a = addr_unmapped(addr);
    if (a.sa.sa_family == AF_INET)
        return ipv4_refused(ntohl(a.in4.sin_addr.s_addr), loopback_allowed);
    if (a.sa.sa_family == AF_INET6)
        return ipv6_refused(&a.in6.sin6_addr);
    return true;
}

addr_slot addr_unmapped(const addr_slot *addr)
{
    if (addr->sa.sa_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&addr->in6.sin6_addr))
        return *addr;
    addr_slot out = {};
    out.in4.sin_family = AF_INET;
    out.in4.sin_port = addr->in6.sin6_port;
    memcpy(&out.in4.sin_addr, addr->in6.sin6_addr.s6_addr + 12, 4);
    return out;
}

int addr_parse_prefix(const char *text, addr_slot *net, int *prefix)
{
    const char *slash = strchr(text, '/');
    int len = slash ? static_cast<int>(slash - text) : static_cast<int>(strlen(text));
    addr_slot a = {};
    if (parse_ip(text, len, &a, 0) != 0)
        return -1;
    int bits = a.sa.sa_family == AF_INET6 ? 128 : 32;
    int n = bits;
    if (slash) {
        const char *p = slash + 1;
        if (*p == 0 || strlen(p) > 3)
            return -1;
        n = 0;
        for (; *p; p++) {
            if (*p < '0' || *p > '9')
                return -1;
            n = n * 10 + (*p - '0');
        }
        if (n > bits)
            return -1;
    }
    // Host bits cleared, so that a match compares whole bytes and one masked byte.
    uint8_t *b = a.sa.sa_family == AF_INET6 ? a.in6.sin6_addr.s6_addr
                                            : reinterpret_cast<uint8_t *>(&a.in4.sin_addr);
    for (int i = 0; i < bits / 8; i++) {
        int keep = n - i * 8;
        if (keep <= 0)
            b[i] = 0;
        else if (keep < 8)
            b[i] = static_cast<uint8_t>(b[i] & (0xff00 >> keep));
    }
    *net = a;
    *prefix = n;
    return 0;
}

bool addr_in_prefix(const addr_slot *addr, const addr_slot *net, int prefix)
{
    addr_slot a = addr_unmapped(addr);
    if (a.sa.sa_family != net->sa.sa_family)
        return false;
    const uint8_t *x = a.sa.sa_family == AF_INET6
                           ? a.in6.sin6_addr.s6_addr
                           : reinterpret_cast<const uint8_t *>(&a.in4.sin_addr);
    const uint8_t *y = a.sa.sa_family == AF_INET6
                           ? net->in6.sin6_addr.s6_addr
                           : reinterpret_cast<const uint8_t *>(&net->in4.sin_addr);
    int whole = prefix / 8;
    if (memcmp(x, y, static_cast<size_t>(whole)) != 0)
        return false;
    int rest = prefix % 8;
    return rest == 0 || (x[whole] & (0xff00 >> rest) & 0xff) == y[whole];
}

// Host-order IPv4 address.
static bool ipv4_refused(uint32_t a, bool loopback_allowed)
{
    uint32_t top = a >> 24;
    if (top == 127)
        return !loopback_allowed || a == INADDR_LOOPBACK;
    return top == 0                  // 0.0.0.0/8: "this network", 0.0.0.0 is any
           || (a >> 16) == 0xa9fe    // 169.254.0.0/16, link-local (metadata services)
           || (a >> 28) == 0xe       // 224.0.0.0/4, multicast
           || a == INADDR_BROADCAST; // 255.255.255.255
}

// IPv6 loopback is a single address, the proxy's own host: refused even when
// loopback is allowed.
static bool ipv6_refused(const in6_addr *a)
{
    if (IN6_IS_ADDR_LOOPBACK(a) || IN6_IS_ADDR_UNSPECIFIED(a))
        return true;
    const uint8_t *b = a->s6_addr;
    return (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) // fe80::/10, link-local
           || b[0] == 0xff;                        // ff00::/8, multicast
}

// Dotted decimal of the four bytes, unterminated; returns its length (7 to 15).
static int put_ipv4(char *out, const uint8_t *b)
{
    int n = 0;
    for (int i = 0; i < 4; i++) {
        unsigned v = b[i];
        if (v >= 100)
            out[n++] = static_cast<char>('0' + v / 100);
        if (v >= 10)
            out[n++] = static_cast<char>('0' + v / 10 % 10);
        out[n++] = static_cast<char>('0' + v % 10);
        if (i < 3)
            out[n++] = '.';
    }
    return n;
}

// The decimal digits of a port, unterminated; returns how many (1 to 5).
static int put_port(char *out, unsigned port)
{
    char digits[5];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + port % 10);
        port /= 10;
    } while (port > 0 && n < 5);
    for (int i = 0; i < n; i++)
        out[i] = digits[n - 1 - i];
    return n;
}

bool addr_is_localhost(const addr_slot *addr)
{
    if (addr->sa.sa_family == AF_INET)
        return addr->in4.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    if (addr->sa.sa_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&addr->in6.sin6_addr);
    return false;
}
