#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "proxyproto.h"

namespace {

// Keeps the parse result together with the header record it filled, so that a row can check both.
struct parsed {
    proxyproto_result result;
    proxyproto_header h;
};

// Parses from a heap block of exactly the input's length, so that ASan stops a read
// past it.
parsed parse(const std::string &input)
{
    // One byte for an empty input, so that the block is a real allocation even at cut 0 of the
    // prefix loop.
    char *block = static_cast<char *>(malloc(input.size() > 0 ? input.size() : 1));
    memcpy(block, input.data(), input.size());
    parsed p = {};
    p.h.len = -7; // must stay unless the header is whole
    p.result = proxyproto_parse(block, static_cast<int>(input.size()), &p.h);
    free(block);
    return p;
}

std::string text(const proxyproto_header &h)
{
    char out[ADDR_TEXT_MAX];
    addr_format(&h.source, out, sizeof out, ADDR_PORT_BRACKETED);
    return out;
}

// The explicit length 12 is needed because the signature holds a NUL byte. Built from the literal
// alone, the string would stop after 4 bytes.
const std::string V2_SIG("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: version/command, family/transport, the address block.
std::string v2(unsigned char ver_cmd, unsigned char fam, const std::string &block)
{
    // Signature, then the version/command byte, the family byte and a two-byte length, so every
    // header is 16 bytes plus its block. An empty block gives the 16 of the LOCAL rows, and 12
    // address bytes give their 28.
    std::string h = V2_SIG;
    h += static_cast<char>(ver_cmd);
    h += static_cast<char>(fam);
    // The block length goes out high byte first, as the protocol's network order requires.
    h += static_cast<char>(block.size() >> 8);
    h += static_cast<char>(block.size() & 0xff);
    return h + block;
}

// Builds the 12-byte IPv4 address block: source, destination, source port, destination port, each
// port two bytes high first. For example, 51000 becomes 0xC7 0x38.
std::string v2_inet(const char *src, const char *dst, int sport, int dport)
{
    unsigned char b[12];
    inet_pton(AF_INET, src, b);
    inet_pton(AF_INET, dst, b + 4);
    b[8] = static_cast<unsigned char>(sport >> 8);
    b[9] = static_cast<unsigned char>(sport);
    b[10] = static_cast<unsigned char>(dport >> 8);
    b[11] = static_cast<unsigned char>(dport);
    return std::string(reinterpret_cast<char *>(b), sizeof b);
}

// Builds the 36-byte IPv6 address block: two 16-byte addresses and two ports. The destination is
// fixed, and its port 80 sits in the last byte while the zero-initialised byte before it stays 0.
std::string v2_inet6(const char *src, int sport)
{
    unsigned char b[36] = {};
    inet_pton(AF_INET6, src, b);
    inet_pton(AF_INET6, "2001:db8::ff", b + 16);
    b[32] = static_cast<unsigned char>(sport >> 8);
    b[33] = static_cast<unsigned char>(sport);
    b[35] = 80;
    return std::string(reinterpret_cast<char *>(b), sizeof b);
}

struct row {
    const char *name;
    std::string input; // the header, then a request's first bytes
    proxyproto_result result;
    int len;            // header bytes when DONE
    const char *source; // "" when the peer stays the client
};

// Appended after a header so that a DONE row's len must stop at the header's end and never take
// the request's bytes.
const std::string REQ = "GET / HTTP/1.1\r\n";

// Lengths traced by hand: "PROXY UNKNOWN " is 14 bytes, so 91 x's plus CRLF make the longest
// accepted line of 107, and 92 make 108, which is refused. For version 2, a block of
// PROXYPROTO_V2_MAX - 16 bytes fills exactly the maximum, and one byte more is refused.
TEST(ProxyprotoTest, HeadersWholeAndSplitAtEveryByte)
{
    const std::string v1_4 = "PROXY TCP4 192.0.2.7 198.51.100.1 40000 80\r\n";
    const std::string v1_6 = "PROXY TCP6 2001:db8::7 2001:db8::1 1 65535\r\n";
    const std::string v2_4 = v2(0x21, 0x11, v2_inet("203.0.113.9", "10.0.0.1", 51000, 80));
    const std::string v2_tlv =
        v2(0x21, 0x11, v2_inet("203.0.113.9", "10.0.0.1", 1, 80) + std::string("\x04\x00\x01x", 4));
    const std::string v2_6 = v2(0x21, 0x21, v2_inet6("2001:db8::9", 443));
    const std::string v2_local = v2(0x20, 0x00, "");
    // 216 bytes for the UNIX family, which carries two 108-byte paths; the source is then not
    // taken.
    const std::string v2_unix = v2(0x21, 0x31, std::string(216, 'u'));
    const row rows[] = {
        {"v1 TCP4", v1_4 + REQ, PROXYPROTO_DONE, int(v1_4.size()), "192.0.2.7:40000"},
        {"v1 TCP6", v1_6 + REQ, PROXYPROTO_DONE, int(v1_6.size()), "[2001:db8::7]:1"},
        {"v1 UNKNOWN keeps the peer", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n" + REQ,
         PROXYPROTO_DONE, 35, ""},
        {"v1 UNKNOWN alone", "PROXY UNKNOWN\r\n", PROXYPROTO_DONE, 15, ""},
        {"v2 IPv4", v2_4 + REQ, PROXYPROTO_DONE, int(v2_4.size()), "203.0.113.9:51000"},
        {"v2 with an extension after the addresses", v2_tlv, PROXYPROTO_DONE, int(v2_tlv.size()),
         "203.0.113.9:1"},
        {"v2 IPv6", v2_6 + REQ, PROXYPROTO_DONE, int(v2_6.size()), "[2001:db8::9]:443"},
        {"v2 LOCAL keeps the peer", v2_local + REQ, PROXYPROTO_DONE, 16, ""},
        {"v2 LOCAL with addresses keeps the peer",
         v2(0x20, 0x11, v2_inet("203.0.113.9", "10.0.0.1", 1, 2)), PROXYPROTO_DONE, 28, ""},
        {"v2 UNIX family keeps the peer", v2_unix, PROXYPROTO_DONE, int(v2_unix.size()), ""},
        {"v2 unspecified family keeps the peer", v2(0x21, 0x00, ""), PROXYPROTO_DONE, 16, ""},
        {"plain request", REQ, PROXYPROTO_NONE, 0, ""},
        {"a method that starts like the signature", "PROPFIND / HTTP/1.1\r\n", PROXYPROTO_NONE, 0,
         ""},
        {"lower-case signature", "proxy TCP4 1.2.3.4 1.2.3.4 1 1\r\n", PROXYPROTO_NONE, 0, ""},
        {"v1 unknown family", "PROXY UDP4 1.2.3.4 1.2.3.4 1 1\r\n", PROXYPROTO_BAD, 0, ""},
        {"v1 IPv6 address under TCP4", "PROXY TCP4 ::1 ::1 1 1\r\n", PROXYPROTO_BAD, 0, ""},
        {"v1 short IPv4 form", "PROXY TCP4 127.1 1.2.3.4 1 1\r\n", PROXYPROTO_BAD, 0, ""},
        {"v1 two spaces", "PROXY TCP4 1.2.3.4  1.2.3.4 1 1\r\n", PROXYPROTO_BAD, 0, ""},
        {"v1 missing port", "PROXY TCP4 1.2.3.4 1.2.3.4 1\r\n", PROXYPROTO_BAD, 0, ""},
        {"v1 extra field", "PROXY TCP4 1.2.3.4 1.2.3.4 1 1 1\r\n", PROXYPROTO_BAD, 0, ""},
        {"v1 port too big", "PROXY TCP4 1.2.3.4 1.2.3.4 65536 1\r\n", PROXYPROTO_BAD, 0, ""},
        {"v1 signed port", "PROXY TCP4 1.2.3.4 1.2.3.4 +1 1\r\n", PROXYPROTO_BAD, 0, ""},
        {"v1 CR without LF", "PROXY TCP4 1.2.3.4 1.2.3.4 1 1\rX", PROXYPROTO_BAD, 0, ""},
        {"v1 LF alone", "PROXY TCP4 1.2.3.4 1.2.3.4 1 1\nGET", PROXYPROTO_BAD, 0, ""},
        {"v1 line of 108 bytes", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n", PROXYPROTO_BAD,
         0, ""},
        {"v1 line of 107 bytes", "PROXY UNKNOWN " + std::string(91, 'x') + "\r\n", PROXYPROTO_DONE,
         107, ""},
        {"v2 version 1", v2(0x11, 0x11, v2_inet("1.2.3.4", "1.2.3.4", 1, 1)), PROXYPROTO_BAD, 0,
         ""},
        {"v2 command 2", v2(0x22, 0x11, v2_inet("1.2.3.4", "1.2.3.4", 1, 1)), PROXYPROTO_BAD, 0,
         ""},
        {"v2 IPv4 block too short", v2(0x21, 0x11, std::string(11, 'a')), PROXYPROTO_BAD, 0, ""},
        {"v2 IPv6 block too short", v2(0x21, 0x21, std::string(35, 'a')), PROXYPROTO_BAD, 0, ""},
        {"v2 unknown family", v2(0x21, 0x41, ""), PROXYPROTO_BAD, 0, ""},
        {"v2 longer than taken", v2(0x21, 0x11, std::string(PROXYPROTO_V2_MAX - 15, 'a')),
         PROXYPROTO_BAD, 0, ""},
        {"v2 as long as taken", v2(0x21, 0x00, std::string(PROXYPROTO_V2_MAX - 16, 'a')),
         PROXYPROTO_DONE, PROXYPROTO_V2_MAX, ""},
    };
    // Each row is checked whole first, then through every prefix, and the trace names the row in
    // any failure.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        parsed whole = parse(r.input);
        ASSERT_EQ(whole.result, r.result);
        if (r.result == PROXYPROTO_DONE) {
            EXPECT_EQ(whole.h.len, r.len);
            // has_source is set exactly when the row expects a source text, which is an empty
            // string for the rows that keep the peer.
            EXPECT_EQ(whole.h.has_source, r.source[0] != 0);
            if (r.source[0]) {
                EXPECT_EQ(text(whole.h), r.source);
            }
        } else {
            EXPECT_EQ(whole.h.len, -7) << "the record is left alone";
        }
        // Every shorter prefix: a header still being read, or the same early answer.
        int end = r.result == PROXYPROTO_DONE ? r.len : static_cast<int>(r.input.size());
        for (int cut = 0; cut < end; cut++) {
            parsed part = parse(r.input.substr(0, static_cast<size_t>(cut)));
            SCOPED_TRACE(cut);
            // A prefix may always say PARTIAL. Otherwise a prefix of a good header may never give
            // an answer, since the assert asks for PARTIAL. A bad or non-PROXY input may only give
            // its final verdict early: "PROP" of PROPFIND may already be NONE.
            if (part.result != PROXYPROTO_PARTIAL) {
                ASSERT_EQ(part.result, r.result == PROXYPROTO_DONE ? PROXYPROTO_PARTIAL : r.result);
            }
        }
    }
}

} // namespace
