#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "addr.h"

namespace {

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

} // namespace
