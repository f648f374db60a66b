/*
 * Checks the address helpers against tables of literal inputs and expected results. Slots come
 * from parse_ip through slot_of, or from inet_pton and hand-set fields where a test needs a form
 * that parse_ip does not give. The slots then go to addr_format, addr_is_refused_target,
 * addr_parse_prefix with addr_in_prefix, or addr_is_localhost. Each row runs under SCOPED_TRACE,
 * so a failed expectation names the row it came from.
 */
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "addr.h"

namespace {

// Parses a literal into a zeroed slot carrying the given port. A parse that does not return 0
// fails the test under the literal's name, but the slot is still returned so the caller's own
// checks run.
addr_slot slot_of(const char *literal, int port)
{
    addr_slot a = {};
    EXPECT_EQ(parse_ip(literal, static_cast<int>(strlen(literal)), &a, port), 0) << literal;
    return a;
}

// One formatter serves the attack log (no port), the trace and start-up messages (port)
// and configtest (port, IPv6 in brackets); each keeps the form its readers know.
TEST(AddrTest, FormatsEachFamilyInEachStyle)
{
    // The rows expect IPv4 to stay unbracketed even under ADDR_PORT_BRACKETED, and expect parse_ip
    // to accept an IPv6 literal that is already in brackets.
    struct row {
        const char *literal;
        int port;
        addr_port_style style;
        const char *text;
    } rows[] = {
        {"192.0.2.7", 80, ADDR_NO_PORT, "192.0.2.7"},
        {"192.0.2.7", 80, ADDR_PORT, "192.0.2.7:80"},
        {"0.0.0.0", 0, ADDR_PORT, "0.0.0.0:0"},
        {"255.255.255.254", 65535, ADDR_PORT_BRACKETED, "255.255.255.254:65535"},
        {"10.100.9.250", 8080, ADDR_PORT, "10.100.9.250:8080"},
        {"::1", 443, ADDR_NO_PORT, "::1"},
        {"::1", 443, ADDR_PORT, "::1:443"},
        {"[2001:db8::2]", 8080, ADDR_PORT_BRACKETED, "[2001:db8::2]:8080"},
        {"::ffff:127.0.0.1", 1, ADDR_PORT, "::ffff:127.0.0.1:1"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        addr_slot a = slot_of(r.literal, r.port);
        char text[ADDR_TEXT_MAX];
        int n = addr_format(&a, text, sizeof text, r.style);
        EXPECT_EQ(std::string(text), r.text);
        EXPECT_EQ(n, static_cast<int>(strlen(r.text)));
    }
}

// The longest IPv6 text, bracketed and with the longest port, fits the room promised.
TEST(AddrTest, LongestTextFits)
{
    // The literal is 45 characters. Bracketed and with port 65535 it becomes 1 + 45 + 2 + 5 = 53
    // characters plus a terminator, all within ADDR_TEXT_MAX.
    addr_slot a = slot_of("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", 65535);
    char text[ADDR_TEXT_MAX + 8];
    memset(text, 'x', sizeof text);
    int n = addr_format(&a, text, ADDR_TEXT_MAX, ADDR_PORT_BRACKETED);
    EXPECT_LT(n, ADDR_TEXT_MAX);
    EXPECT_EQ(text[n], 0);
    EXPECT_EQ(text[ADDR_TEXT_MAX], 'x');
}

TEST(AddrTest, TooSmallRoomWritesNothing)
{
    addr_slot a = slot_of("192.0.2.7", 80);
    char text[8] = "xxxxxxx";
    EXPECT_EQ(addr_format(&a, text, sizeof text, ADDR_PORT), 0);
    EXPECT_EQ(text[0], 0);
}

// Host mode's refusals, by class; with loopback allowed (the test suite's switch)
// only the proxy's own host stays refused among the loopback addresses.
TEST(AddrTest, RefusedTargetsByClass)
{
    struct row {
        const char *literal;
        bool refused;
        bool refused_with_loopback;
    } rows[] = {
        {"127.0.0.1", true, true},
        {"127.0.0.2", true, false},
        {"127.255.255.254", true, false},
        {"::1", true, true},
        {"::ffff:127.0.0.1", true, true},
        {"::ffff:127.0.0.2", true, false},
        {"0.0.0.0", true, true},
        {"0.1.2.3", true, true},
        {"::", true, true},
        {"169.254.169.254", true, true},
        {"::ffff:169.254.169.254", true, true},
        {"fe80::1", true, true},
        {"febf::1", true, true},
        {"224.0.0.1", true, true},
        {"239.255.255.255", true, true},
        {"ff02::1", true, true},
        {"::ffff:224.0.0.1", true, true},
        {"192.0.2.7", false, false},
        {"126.255.255.255", false, false},
        {"128.0.0.1", false, false},
        {"169.253.255.255", false, false},
        {"169.255.0.1", false, false},
        {"223.255.255.255", false, false},
        {"240.0.0.1", false, false},
        {"255.255.255.254", false, false},
        {"fec0::1", false, false},
        {"2001:db8::1", false, false},
        {"::ffff:192.0.2.7", false, false},
        {"::2", false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.literal);
        addr_slot a = slot_of(r.literal, 80);
        // The second argument is the loopback switch.
        EXPECT_EQ(addr_is_refused_target(&a, false), r.refused);
        EXPECT_EQ(addr_is_refused_target(&a, true), r.refused_with_loopback);
    }
    // parse_ip never gives the broadcast address, but a resolver may.
    addr_slot bcast = {};
    bcast.in4.sin_family = AF_INET;
    bcast.in4.sin_addr.s_addr = INADDR_BROADCAST;
    EXPECT_TRUE(addr_is_refused_target(&bcast, true));
    addr_slot none = {};
    EXPECT_TRUE(addr_is_refused_target(&none, true)) << "no address is no target";
}

// Networks for trusted_proxy: the prefix masks whole and partial bytes, a mapped
// peer matches an IPv4 network, and families never match each other.
TEST(AddrTest, PrefixMatching)
{
    // Worked bounds: /25 keeps the top bit of the last IPv4 byte, so 127 (0x7f) is inside and 128
    // (0x80) is outside. /33 keeps the top bit of the third IPv6 group, which 0x8000 sets.
    struct row {
        const char *net;
        const char *addr;
        bool inside;
    } rows[] = {
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"10.1.2.3/8", "10.9.9.9", true}, // host bits of the network are ignored
        {"192.0.2.0/25", "192.0.2.127", true},
        {"192.0.2.0/25", "192.0.2.128", false},
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.6", false},
        {"192.0.2.7/32", "::ffff:192.0.2.7", true},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "2001:db8::1", false},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"2001:db8::/127", "2001:db8::1", true},
        {"2001:db8::/127", "2001:db8::2", false},
        {"::1", "::1", true},
        {"::/0", "127.0.0.1", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.net).append(" ").append(r.addr));
        addr_slot net = {};
        int prefix = -1;
        // ASSERT ends the whole test on a parse failure, so the rows after it are not checked.
        ASSERT_EQ(addr_parse_prefix(r.net, &net, &prefix), 0);
        addr_slot a = slot_of(r.addr, 1234);
        EXPECT_EQ(addr_in_prefix(&a, &net, prefix), r.inside);
    }
    // Refused forms: prefixes beyond 32 or 128 bits, an empty, trailing-junk, negative or
    // zero-padded length, a host name, a missing address, and the empty string.
    for (const char *bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8x", "10.0.0.0/-1",
                            "host/8", "/8", "10.0.0.0/0008", ""}) {
        SCOPED_TRACE(bad);
        addr_slot net = {};
        // A prefix of 7 that survives each failed parse shows that the output is left untouched
        // when the call returns -1.
        int prefix = 7;
        EXPECT_EQ(addr_parse_prefix(bad, &net, &prefix), -1);
        EXPECT_EQ(prefix, 7);
    }
}

TEST(IsLocalhostTest, OnlyTheTwoLoopbackAddresses)
{
    const struct {
        const char *text;
        bool local;
    } rows[] = {{"127.0.0.1", true},         {"::1", true},      {"127.0.0.2", false},
                {"::ffff:127.0.0.1", false}, {"0.0.0.0", false}, {"192.0.2.1", false}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        addr_slot a = {};
        if (strchr(r.text, ':')) {
            a.in6.sin6_family = AF_INET6;
            ASSERT_EQ(inet_pton(AF_INET6, r.text, &a.in6.sin6_addr), 1);
        } else {
            a.in4.sin_family = AF_INET;
            ASSERT_EQ(inet_pton(AF_INET, r.text, &a.in4.sin_addr), 1);
        }
        EXPECT_EQ(addr_is_localhost(&a), r.local);
    }
    addr_slot none = {};
    EXPECT_FALSE(addr_is_localhost(&none));
}

} // namespace
