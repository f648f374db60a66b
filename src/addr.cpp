#include "addr.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>

// Longer than any address literal worth reading; a longer text fails.
constexpr int LITERAL_MAX = 64;

static int put_ipv4(char *out, const uint8_t *b);
static int put_port(char *out, unsigned port);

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
