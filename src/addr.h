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
