#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

// The socket address slot used for every address in the system: an IPv4 or IPv6
// socket address, port in network byte order; unused bytes stay zero.
union addr_slot {
    sockaddr sa;
    sockaddr_in in4;
    sockaddr_in6 in6;
};
static_assert(sizeof(addr_slot) == 28);

// The port a request goes to when it names none.
constexpr int HTTP_DEFAULT_PORT = 80;

// Room for the longest text addr_format writes: a bracketed IPv6 address with a
// scope, a colon, five digits of port, the terminator.
constexpr int ADDR_TEXT_MAX = 64;

// How addr_format writes the port.
enum addr_port_style : int {
    ADDR_NO_PORT,        // the address alone
    ADDR_PORT,           // "a.b.c.d:port", or an IPv6 address, a colon and the port
    ADDR_PORT_BRACKETED, // as ADDR_PORT, but an IPv6 address in brackets: "[::1]:80"
};

// Writes the text of the slot's address into out (size bytes, at least
// ADDR_TEXT_MAX), terminated, and returns its length. An IPv6 slot (family 10) is
// written as inet_ntop writes it; any other family is read as IPv4 and written as
// dotted decimal by hand, which costs a fraction of the C library's formatter on the
// path of every forwarded request.
int addr_format(const addr_slot *addr, char *out, int size, addr_port_style style);

// Fills `slot` from the first len characters of an address literal (IPv6 with or
// without brackets, or IPv4 in any form inet_addr takes) and a host-order port.
// Returns 0, or -1 with the slot unchanged.
int parse_ip(const char *text, int len, addr_slot *slot, int port);

// True when host mode must never connect to the address: the loopback range
// (127.0.0.0/8, ::1), 0.0.0.0/8 and ::, link-local 169.254.0.0/16 and fe80::/10,
// multicast 224.0.0.0/4 and ff00::/8, and 255.255.255.255; an IPv4-mapped IPv6
// address (::ffff:a.b.c.d) is judged as its IPv4 address. With loopback_allowed (a
// test's back-ends live on loopback) the loopback range is let through except the
// proxy's own host, 127.0.0.1 and ::1. A slot of another family is refused.
bool addr_is_refused_target(const addr_slot *addr, bool loopback_allowed);

// The IPv4 address an IPv4-mapped IPv6 slot stands for (port kept), or the slot as
// it is; a peer accepted on an IPv6 wildcard listener arrives in the mapped form.
addr_slot addr_unmapped(const addr_slot *addr);

// Reads "ADDRESS" or "ADDRESS/PREFIX" (prefix 0-32 for IPv4, 0-128 for IPv6; the
// whole address without one) from a NUL-terminated text. The bits past the prefix
// are cleared. Returns 0, or -1 with net and prefix unchanged.
int addr_parse_prefix(const char *text, addr_slot *net, int *prefix);

// True when the address (mapped forms read as IPv4) lies inside net/prefix, a
// network of the same family as addr_parse_prefix made it.
bool addr_in_prefix(const addr_slot *addr, const addr_slot *net, int prefix);

// True for exactly the two loopback addresses 127.0.0.1 and ::1 (no other form).
bool addr_is_localhost(const addr_slot *addr);
