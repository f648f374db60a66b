/*
 * Exercises the configuration reader: each fixture test writes a file into its own temporary
 * directory, loads it with config_init (the daemon's "Config ERROR (line N)" messages, lines
 * counted from 0) or config_test (the configtest explanation, path and line counted from 1 plus
 * the expected form), and reads the result from the global Config. Each load starts again from
 * defaults, so a test may load several files in turn and only the last one counts, while err holds
 * the standard error of that last load. Besides directive values and messages, the tests cover the
 * tokenizer, line counting over long lines, the rules applied after a good read, hostile bytes,
 * the README reference against ConfigDirectives, and parse_ip.
 */
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <pwd.h>
#include <span>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "../readme_table.h"
#include "checks.h"
#include "conf.h"
#include "low_fd_limit.h"

namespace {

// A literal with its NUL bytes, less the terminator.
template <size_t N> std::string bytes(const char (&s)[N]) { return std::string(s, N - 1); }

// n copies of s back to back; builds the many-line files that fill a table to its limit.
std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

// n listen lines on 127.0.0.1, ports 1 to n.
std::string listen_lines(int n)
{
    // Each line gets its own port, so none repeats an address and port an earlier line holds,
    // which the reader refuses.
    std::string out;
    for (int i = 1; i <= n; i++)
        out += "listen 127.0.0.1 " + std::to_string(i) + "\n";
    return out;
}

// "name0 name1 ..." for host-name lists.
std::string words(const char *prefix, int n)
{
    // Each name follows a blank, so the result appends straight onto a directive line: words("h",
    // 3) is " h0 h1 h2".
    std::string out;
    for (int i = 0; i < n; i++) {
        out += ' ';
        out += prefix;
        out += std::to_string(i);
    }
    return out;
}

// The address as inet_ntop prints it, chosen by the slot's family; a slot of any other family
// gives an empty string.
std::string slot_text(const addr_slot &slot)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (slot.sa.sa_family == AF_INET)
        inet_ntop(AF_INET, &slot.in4.sin_addr, text, sizeof text);
    else if (slot.sa.sa_family == AF_INET6)
        inet_ntop(AF_INET6, &slot.in6.sin6_addr, text, sizeof text);
    return text;
}

// The port in host order; only AF_INET6 reads the IPv6 field, every other family the IPv4 one.
int slot_port(const addr_slot &slot)
{
    return ntohs(slot.sa.sa_family == AF_INET6 ? slot.in6.sin6_port : slot.in4.sin_port);
}

// Only a hit counts: a miss, a match stopped at the limit and an error all read as false.
bool matches(const pcre2_code *re, const std::string &s)
{
    return checks_match(re, s.data(), static_cast<int>(s.size())) == MATCH_HIT;
}

// Writes configuration files into a fresh temporary directory and loads them,
// keeping what config_init printed on standard error.
class ConfTest : public testing::Test {
  protected:
    // Each test gets a fresh directory from mkdtemp, so the files of one test never meet
    // another's.
    void SetUp() override
    {
        char tmpl[] = "/tmp/tarnvale-conf-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }

    // rmdir only removes an empty directory, so every file a test creates must be listed in files
    // to be unlinked first.
    void TearDown() override
    {
        for (const std::string &f : files)
            unlink(f.c_str());
        rmdir(dir.c_str());
    }

    // Written in binary, so NUL, CR and high bytes reach the reader unchanged.
    std::string write_file(const std::string &name, const std::string &content)
    {
        std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f) {
            fwrite(content.data(), 1, content.size(), f);
            fclose(f);
        }
        files.push_back(path);
        return path;
    }

    // Standard error is captured only around config_init, so err holds what this load printed and
    // nothing of earlier ones.
    int load_path(const std::string &path)
    {
        testing::internal::CaptureStderr();
        int rc = config_init(path.c_str());
        err = testing::internal::GetCapturedStderr();
        return rc;
    }

    // Every load rewrites the same tarnvale.conf, so a test may load one file after another.
    int load(const std::string &content) { return load_path(write_file("tarnvale.conf", content)); }

    // As tarnvale-configtest reads a file: every problem explained.
    int check(const std::string &content)
    {
        // config_test names the file in its messages, so expected texts carry the directory and
        // site.conf before the line number.
        std::string path = write_file("site.conf", content);
        testing::internal::CaptureStderr();
        int rc = config_test(path.c_str());
        err = testing::internal::GetCapturedStderr();
        return rc;
    }

    std::string dir;
    std::vector<std::string> files;
    std::string err; // standard error of the last load
};

TEST_F(ConfTest, EmptyFileGivesDefaults)
{
    // A file that set everything first: the next config_init must reset it all.
    std::string page = write_file("page.html", "oops");
    ASSERT_EQ(load("listen 127.0.0.1 8080\nwebserver 10.0.0.1 80 a\nwebserver 10.0.0.2 80\n"
                   "backendip 10.0.0.9\ndns_expires 2\nuser daemon\nattacklog /tmp/a.log\n"
                   "errorpage " +
                   page +
                   "\nblockurl http://x/\nwhiteurl |/a\nenable_sessions no\n"
                   "enable_sec_error no\nenable_sec_method no\nenable_sec_cgi no\n"
                   "enable_sec_getsql no\nenable_sec_postsql no\nenable_sec_cookiesql no\n"
                   "enable_sec_xss yes\nenable_sec_overflow yes\nenable_sec_upload yes\n"
                   "max_url_length 100\nget_sqlfilter x\npost_sqlfilter x\ncookie_sqlfilter x\n"
                   "cgi_filter x\naccesslog /tmp/b.log json\nstatus_listen 127.0.0.1 8319\n"
                   "pid /tmp/other.pid\nclient_timeout 5\nserver_timeout 6\n"
                   "server_connect_timeout 7\n"),
              0)
        << err;

    ASSERT_EQ(load(""), 0);
    // An empty file is host mode open to any host: valid, with a warning.
    EXPECT_EQ(err, "WARNING: host mode forwards to any host a request names; hostmode_allow "
                   "limits it\n");
    ASSERT_EQ(Config.nlisten, 1);
    EXPECT_EQ(Config.listen[0].sa.sa_family, AF_INET);
    EXPECT_EQ(slot_text(Config.listen[0]), "0.0.0.0");
    EXPECT_EQ(slot_port(Config.listen[0]), 80);
    EXPECT_EQ(Config.nwebservers, 0);
    // The first web server slot keeps no host names from the file loaded before.
    EXPECT_EQ(Config.webservers[0].nhosts, 0);
    EXPECT_EQ(Config.webservers[0].hosts[0], nullptr);
    // With no backendip line the slot is the IPv4 any address with port 0.
    EXPECT_EQ(Config.backendip.sa.sa_family, AF_INET);
    EXPECT_EQ(slot_text(Config.backendip), "0.0.0.0");
    EXPECT_EQ(slot_port(Config.backendip), 0);
    // Caching stays on because no web server is configured; FinishingRules shows it turned off
    // once one is.
    EXPECT_EQ(Config.enable_dns_caching, 1);
    EXPECT_EQ(Config.dns_expires, 3600);
    // Without a user line the process's own ids are kept.
    EXPECT_EQ(Config.uid, static_cast<int>(getuid()));
    EXPECT_EQ(Config.gid, static_cast<int>(getgid()));
    EXPECT_EQ(Config.attacklog, nullptr);
    EXPECT_EQ(Config.accesslog, nullptr);
    EXPECT_EQ(Config.accesslog_json, 0);
    EXPECT_EQ(Config.status_listen.sa.sa_family, 0);
    EXPECT_EQ(Config.errorpage, nullptr);
    EXPECT_EQ(Config.errorpage_len, 0);
    EXPECT_STREQ(Config.blockurl, CONFIG_DEFAULT_BLOCKURL);
    EXPECT_STREQ(Config.whiteurl, "|");
    EXPECT_STREQ(Config.pidfile, "/var/run/tarnvale.pid");
    EXPECT_EQ(Config.client_timeout, 40);
    EXPECT_EQ(Config.server_timeout, 40);
    EXPECT_EQ(Config.tunnel_timeout, 60);
    EXPECT_EQ(Config.server_connect_timeout, 0) << "80, or 10 with two or more web servers";
    EXPECT_EQ(Config.enable_sessions, 0); // no web servers: nothing to stick to
    // The descriptor probe adds 5 to what it counts, so 5 is the floor;
    // DescriptorProbeCountsFreeDescriptors checks the exact number.
    EXPECT_GE(Config.max_fds, 5);
    // The buffer is zeroed and one byte less is passed, so the expected name stays terminated even
    // when gethostname fills it.
    char host[HOSTNAME_SIZE] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_STREQ(Config.hostname, host);
    EXPECT_EQ(Config.enable_sec_error, 1);
    EXPECT_EQ(Config.enable_sec_method, 1);
    EXPECT_EQ(Config.enable_sec_cgi, 1);
    EXPECT_EQ(Config.enable_sec_getsql, 1);
    EXPECT_EQ(Config.enable_sec_postsql, 1);
    EXPECT_EQ(Config.enable_sec_cookiesql, 1);
    // XSS, overflow and upload start off, unlike the checks above them.
    EXPECT_EQ(Config.enable_sec_xss, 0);
    EXPECT_EQ(Config.enable_sec_overflow, 0);
    EXPECT_EQ(Config.enable_sec_upload, 0);
    // The default is 4096, one more than any max_url_length line can set: NumberDirectives shows
    // 4096 and above stored as 4095.
    EXPECT_EQ(Config.max_url_length, 4096);
    // A slot holds only what a directive gave: the checks' built-in texts come later
    // (checks_init), and the SQL, probe and XSS checks run their detectors while no
    // directive gives them a pattern.
    for (pcre2_code *config::*slot : CONFIG_PATTERN_SLOTS)
        EXPECT_EQ(Config.*slot, nullptr);
}

TEST_F(ConfTest, MissingFileFailsAfterDefaults)
{
    std::string path = dir + "/absent.conf";
    // Defaults are set before the file is opened, so they hold after the failure; the finishing
    // rules do not run, which leaves no default listener.
    EXPECT_EQ(load_path(path), -1);
    EXPECT_EQ(err, "ERROR: cannot open config file " + path + "\n");
    EXPECT_EQ(Config.max_url_length, 4096);
    EXPECT_STREQ(Config.whiteurl, "|");
    EXPECT_EQ(Config.nlisten, 0);
}

// A directory opens as a stream but cannot be read: it must not pass for an empty file.
TEST_F(ConfTest, UnreadableFileFails)
{
    EXPECT_EQ(load_path(dir), -1);
    EXPECT_EQ(err, "ERROR: cannot read config file " + dir + "\n");
}

// The probe counts the sockets the process can still open, plus 5.
TEST_F(ConfTest, DescriptorProbeCountsFreeDescriptors)
{
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    // The soft limit drops to 64 so the probe stays small and the free descriptors below it can be
    // counted here.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::string path = write_file("empty.conf", "");
    int free_fds = 0;
    // Descriptors 1 to 63 that are not open are the ones the probe can take.
    for (int fd = 1; fd < 64; fd++)
        if (fcntl(fd, F_GETFD) < 0)
            free_fds++;
    int rc = config_init(path.c_str()); // prints nothing: no descriptor taken by a capture
    // The limit is restored before any assertion, because a failed ASSERT returns from the test
    // and would leave the process at 64.
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(rc, 0);
    // Each free descriptor below the limit counts, plus the 5 the reader adds.
    EXPECT_EQ(Config.max_fds, free_fds + 5);
    int after = 0;
    for (int fd = 1; fd < 64; fd++)
        if (fcntl(fd, F_GETFD) < 0)
            after++;
    EXPECT_EQ(after, free_fds); // every probe socket is closed again
}

// A yes/no directive, the byte it sets, and the name its error message uses; getsql and postsql
// share "enable_sec_sql" there.
struct flag_case {
    const char *directive;
    uint8_t config::*field;
    const char *msg_name; // as the must-be-yes-or-no message names it
};

// enable_dns_caching is forced off and enable_sessions off with fewer than two web
// servers; the prelude makes their values observable.
const flag_case FLAGS[] = {
    {"enable_sec_method", &config::enable_sec_method, "enable_sec_method"},
    {"enable_sec_cgi", &config::enable_sec_cgi, "enable_sec_cgi"},
    {"enable_sec_error", &config::enable_sec_error, "enable_sec_error"},
    {"enable_sec_getsql", &config::enable_sec_getsql, "enable_sec_sql"},
    {"enable_sec_postsql", &config::enable_sec_postsql, "enable_sec_sql"},
    {"enable_sec_cookiesql", &config::enable_sec_cookiesql, "enable_sec_cookiesql"},
    {"enable_sec_xss", &config::enable_sec_xss, "enable_sec_xss"},
    {"enable_sec_overflow", &config::enable_sec_overflow, "enable_sec_overflow"},
    {"enable_sec_upload", &config::enable_sec_upload, "enable_sec_upload"},
    {"enable_dns_caching", &config::enable_dns_caching, "enable_dns_caching"},
    {"enable_sessions", &config::enable_sessions, "enable_sessions"},
};

TEST_F(ConfTest, YesNoDirectives)
{
    const std::string two_servers = "webserver 10.0.0.1 80\nwebserver 10.0.0.2 80\n";
    for (const flag_case &f : FLAGS) {
        SCOPED_TRACE(f.directive);
        std::string d = f.directive;
        // Two web servers keep enable_sessions from being turned off; enable_dns_caching gets
        // none, since a web server turns caching off.
        std::string prelude = d == "enable_dns_caching" ? "" : two_servers;
        for (const char *value : {"yes", "YES", "yEs"}) {
            // The opposite value comes first, so the check shows the later line replacing it,
            // whatever the letters' case.
            ASSERT_EQ(load(prelude + d + " no\n" + d + " " + value + "\n"), 0) << err;
            EXPECT_EQ(Config.*f.field, 1) << value;
        }
        for (const char *value : {"no", "NO", "nO"}) {
            // A word after the value is ignored.
            ASSERT_EQ(load(prelude + d + " yes\n" + d + " " + value + " ignored\n"), 0) << err;
            EXPECT_EQ(Config.*f.field, 0) << value;
        }
        EXPECT_EQ(load(d + "\n"), -1);
        EXPECT_EQ(err, "Config ERROR (line 0): " + d + " takes 1 argument\n");
        // Only yes and no in any case pass: no abbreviations, numbers or punctuation, and single
        // quotes stay part of the token.
        for (const char *value : {"y", "true", "yess", "1", "Yes.", "n", "none", "''"}) {
            EXPECT_EQ(load(d + " " + value + "\n"), -1);
            EXPECT_EQ(err, "Config ERROR (line 0): " + std::string(f.msg_name) +
                               " must be yes or no, not " + value + "\n");
        }
    }
}

struct error_case {
    const char *name;
    std::string text;
    std::string expected; // standard error, word for word
};

TEST_F(ConfTest, DirectiveErrors)
{
    std::string missing = dir + "/missing.html";
    // A 257-character path, one past the 256 that StringDirectives shows accepted.
    std::string long_path = "/" + std::string(256, 'p');
    // Sixteen listen lines fill the table, so one more is over the limit.
    const std::string sixteen = listen_lines(16);
    // Sixty-four web server lines fill that table likewise.
    const std::string sixty_four = repeat("webserver 10.0.0.1 80\n", 64);
    const error_case cases[] = {
        {"listen without port", "listen 127.0.0.1\n", "listen takes 2 argument\n"},
        {"listen alone", "listen\n", "listen takes 2 argument\n"},
        {"listen port 0", "listen 127.0.0.1 0\n", "invalid port 0\n"},
        {"listen port 65536", "listen 127.0.0.1 65536\n", "invalid port 65536\n"},
        {"listen negative port", "listen 127.0.0.1 -80\n", "invalid port -80\n"},
        {"listen word port", "listen 127.0.0.1 http\n", "invalid port http\n"},
        {"listen huge port", "listen 127.0.0.1 99999999999999999999999\n",
         "invalid port 99999999999999999999999\n"},
        {"listen bad address", "listen 127.0.0.x 80\n", "invalid listen IP address 127.0.0.x\n"},
        {"listen broadcast", "listen 255.255.255.255 80\n",
         "invalid listen IP address 255.255.255.255\n"},
        {"listen host name", "listen localhost 80\n", "invalid listen IP address localhost\n"},
        {"backendip alone", "backendip\n", "backendip takes 1 argument\n"},
        {"backendip bad", "backendip ::g\n", "invalid backendip address ::g\n"},
        {"webserver without port", "webserver 10.0.0.1\n", "webserver takes 2 arguments\n"},
        {"webserver port 0", "webserver 10.0.0.1 0\n", "Invalid webserver port 0\n"},
        {"webserver port 65536", "webserver 10.0.0.1 65536 a.example\n",
         "Invalid webserver port 65536\n"},
        {"webserver bad address", "webserver www.example 80\n",
         "Invalid webserver IP address www.example\n"},
        {"max_url_length alone", "max_url_length\n", "max_url_length takes 1 argument\n"},
        {"max_url_length negative", "max_url_length -5\n", "invalid max_url_length size -5\n"},
        {"max_url_length plus", "max_url_length +5\n", "invalid max_url_length size +5\n"},
        {"max_url_length word", "max_url_length long\n", "invalid max_url_length size long\n"},
        {"dns_expires alone", "dns_expires\n", "dns_expires takes 1 argument\n"},
        {"dns_expires negative", "dns_expires -1\n", "invalid dns_expires -1\n"},
        {"dns_expires word", "dns_expires hour\n", "invalid dns_expires hour\n"},
        {"user alone", "user\n", "user takes one argument\n"},
        {"user unknown", "user no-such-user-tarnvale\n",
         "user no-such-user-tarnvale does not exist\n"},
        {"attacklog alone", "attacklog\n", "attacklog takes 1 argument\n"},
        {"attacklog 257", "attacklog " + long_path + "\n",
         "invalid attacklog path " + long_path + "\n"},
        {"errorpage alone", "errorpage\n", "errorpage takes 1 argument\n"},
        {"errorpage missing", "errorpage " + missing + "\n",
         "Unable to open errorpage " + missing + ", " + strerror(ENOENT) + "\n"},
        {"errorpage directory", "errorpage " + dir + "\n",
         "Unable to read errorpage " + dir + "\n"},
        {"blockurl alone", "blockurl\n", "blockurl takes 1 argument\n"},
        {"pid 257", "pid " + long_path + "\n", "invalid pid path " + long_path + "\n"},
        {"pid empty", "pid \"\"\n", "invalid pid path \n"},
        {"client_timeout 0", "client_timeout 0\n",
         "invalid client_timeout 0, seconds from 1 to 86400\n"},
        {"server_timeout past a day", "server_timeout 86401\n",
         "invalid server_timeout 86401, seconds from 1 to 86400\n"},
        {"server_connect_timeout with a unit", "server_connect_timeout 5s\n",
         "invalid server_connect_timeout 5s, seconds from 1 to 86400\n"},
        {"client_timeout signed", "client_timeout +5\n",
         "invalid client_timeout +5, seconds from 1 to 86400\n"},
        {"blockurl 257", "blockurl " + long_path + "\n",
         "the max url length is 256 " + long_path + "\n"},
        {"whiteurl alone", "whiteurl\n", "whiteurl takes 1 argument\n"},
        {"get_sqlfilter alone", "get_sqlfilter\n", "get_sqlfilter takes 1 argument\n"},
        {"post_sqlfilter alone", "post_sqlfilter\n", "post_sqlfilter takes 1 argument\n"},
        {"cookie_sqlfilter alone", "cookie_sqlfilter\n", "cookie_sqlfilter takes 1 argument\n"},
        {"cgi_filter alone", "cgi_filter\n", "cgi_filter takes 1 argument\n"},
        {"get_sqlfilter empty", "get_sqlfilter \"\"\n",
         "get_sqlfilter length must less than 512, not \n"},
        {"post_sqlfilter empty", "post_sqlfilter \"\"\n",
         "post_sqlfilter length must less than 512, not \n"},
        {"cookie_sqlfilter empty", "cookie_sqlfilter \"\"\n",
         "cookie_sqlfilter length must less than 512, not \n"},
        {"cgi_filter lone quote", "cgi_filter \"\n",
         "cgi_filter length must less than 512, not \n"},
        {"capitalised name", "Listen 127.0.0.1 80\n", "invalid directive Listen\n"},
        {"unknown name", "webservers 10.0.0.1 80\n", "invalid directive webservers\n"},
        {"name with a suffix", "enable_sec_xssx yes\n", "invalid directive enable_sec_xssx\n"},
    };
    for (const error_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load(c.text), -1);
        EXPECT_EQ(err, "Config ERROR (line 0): " + c.expected);
    }

    // Limits counted over many lines: the count is checked before the address, the
    // port before the count.
    const error_case limits[] = {
        {"seventeenth listen", sixteen + "listen 999.1.1.1 80\n",
         "Config ERROR (line 16): Too many listen declarations, maximum is 16\n"},
        {"seventeenth listen, bad port", sixteen + "listen 127.0.0.1 0\n",
         "Config ERROR (line 16): invalid port 0\n"},
        {"sixty-fifth webserver", sixty_four + "webserver nowhere 80\n",
         "Config ERROR (line 64): too many webserver directives, maximum is 64\n"},
        {"33 host names", "webserver 10.0.0.1 80" + words("h", 33) + "\n",
         "Config ERROR (line 0): Too many webserver host names specified\n"},
    };
    for (const error_case &c : limits) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load(c.text), -1);
        EXPECT_EQ(err, c.expected);
    }
}

TEST_F(ConfTest, AddressDirectives)
{
    // Brackets around an IPv6 address are accepted, and a port is taken from its leading digits
    // with a plus sign allowed, while DirectiveErrors refuses -80, http and 0.
    ASSERT_EQ(load("listen 127.0.0.1 8080\nlisten [::1] 80abc\nlisten ::1 +443\n"
                   "backendip 10.0.0.9\nbackendip ::1\n"),
              0)
        << err;
    ASSERT_EQ(Config.nlisten, 3);
    EXPECT_EQ(slot_text(Config.listen[0]), "127.0.0.1");
    EXPECT_EQ(slot_port(Config.listen[0]), 8080);
    EXPECT_EQ(Config.listen[1].sa.sa_family, AF_INET6);
    EXPECT_EQ(slot_text(Config.listen[1]), "::1");
    EXPECT_EQ(slot_port(Config.listen[1]), 80);  // 80abc counts by its digits
    EXPECT_EQ(slot_port(Config.listen[2]), 443); // a plus sign is accepted
    // The later backendip wins, with port 0 and no bytes left of the IPv4 one.
    EXPECT_EQ(Config.backendip.sa.sa_family, AF_INET6);
    EXPECT_EQ(slot_text(Config.backendip), "::1");
    EXPECT_EQ(Config.backendip.in6.sin6_port, 0);
    EXPECT_EQ(Config.backendip.in6.sin6_flowinfo, 0u);

    // Sixteen listen lines, the most a file may have, load together.
    ASSERT_EQ(load(listen_lines(16)), 0) << err;
    EXPECT_EQ(Config.nlisten, 16);
}

// Start-up binds every listen line; a second socket on an address and port that an
// earlier line holds cannot be bound, so the file is refused before it gets there.
TEST_F(ConfTest, ListenLinesSharingASocketAreRefused)
{
    struct row {
        const char *name;
        std::string conf;
        std::string expected; // standard error; empty when the file is good
    };
    const row rows[] = {
        {"same address and port", "listen 127.0.0.1 19210\n\nlisten 127.0.0.1 19210\n",
         "Config ERROR (line 2): listen 127.0.0.1:19210: line 0 listens there already\n"},
        {"same address, written apart", "listen ::1 8080\nlisten [::1] 8080\n",
         "Config ERROR (line 1): listen [::1]:8080: line 0 listens there already\n"},
        {"wildcard first", "listen 0.0.0.0 80\nlisten 127.0.0.1 80\n",
         "Config ERROR (line 1): listen 127.0.0.1:80: line 0 listens there already\n"},
        {"wildcard second", "listen ::1 443\nlisten :: 443\n",
         "Config ERROR (line 1): listen [::]:443: line 0 listens there already\n"},
        {"other port", "listen 127.0.0.1 80\nlisten 127.0.0.1 81\n", ""},
        {"other address", "listen 127.0.0.1 80\nlisten 127.0.0.2 80\n", ""},
        {"other family", "listen 127.0.0.1 80\nlisten ::1 80\n", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A web server is added so the file is not in host mode and prints no warning, leaving err
        // empty for the good files.
        EXPECT_EQ(load(r.conf + "webserver 10.0.0.1 80\n"), r.expected.empty() ? 0 : -1);
        EXPECT_EQ(err, r.expected);
    }
}

// A ';' that ends a line, as nginx writes them, would be kept in a path or dropped by
// a number reader without a word; either way the line does not say what it means. A
// pattern may end in one, and a comment may hold one.
TEST_F(ConfTest, SemicolonAtTheEndOfALineIsRefused)
{
    const std::string message = "no ';' at the end of a line (a habit from nginx)\n";
    // A trailing ';' is refused after addresses, ports, host names, paths, yes/no values, numbers
    // and option words alike.
    for (const char *line :
         {"listen 127.0.0.1 8080;", "webserver 10.0.0.1 80;", "webserver 10.0.0.1 80 a.example;",
          "pid /run/tarnvale.pid;", "enable_sec_xss yes;", "client_timeout 30;",
          "listen 127.0.0.1 443 ssl;"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(load(std::string(line) + "\n"), -1);
        EXPECT_EQ(err, "Config ERROR (line 0): " + message);
    }
    // Here the ';' ends a pattern or lies inside a comment, so these lines load.
    for (const char *line : {"xss_filter &#x?[0-9a-f]+;", "listen 127.0.0.1 8080 # was 80;",
                             "webserver 10.0.0.1 80 a.example #b.example;"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(load(std::string(line) + "\nwebserver 10.0.0.2 80\n"), 0) << err;
    }
}

TEST_F(ConfTest, WebserverDirective)
{
    // A token starting with '#' ends the host list, so d.example after it is dropped too; host
    // names keep their case. The third server carries 32 names, the most one line may give.
    ASSERT_EQ(load("webserver 10.0.0.1 8080 a.example B.example #c.example d.example\n"
                   "webserver [::1] 81\n"
                   "webserver 10.0.0.3 82" +
                   words("h", 32) + "\n"),
              0)
        << err;
    ASSERT_EQ(Config.nwebservers, 3);
    const webserver &first = Config.webservers[0];
    EXPECT_EQ(slot_text(first.addr), "10.0.0.1");
    EXPECT_EQ(slot_port(first.addr), 8080);
    ASSERT_EQ(first.nhosts, 2); // a token beginning with "#" ends the list
    EXPECT_STREQ(first.hosts[0], "a.example");
    EXPECT_STREQ(first.hosts[1], "B.example");
    // A null entry follows the last host name.
    EXPECT_EQ(first.hosts[2], nullptr);
    EXPECT_EQ(slot_text(Config.webservers[1].addr), "::1");
    EXPECT_EQ(Config.webservers[1].nhosts, 0);
    ASSERT_EQ(Config.webservers[2].nhosts, 32);
    EXPECT_STREQ(Config.webservers[2].hosts[31], "h31");

    // Sixty-four web servers, the full table, load together.
    ASSERT_EQ(load(repeat("webserver 10.0.0.1 80\n", 64)), 0) << err;
    EXPECT_EQ(Config.nwebservers, 64);
}

// The edge directives: trusted networks, host mode's allowed names, the block reply.
TEST_F(ConfTest, EdgeDirectives)
{
    ASSERT_EQ(load("webserver 10.0.0.1 80\n"), 0) << err;
    // Without the directives a block answers 302 and no proxy is trusted.
    EXPECT_EQ(Config.block_status, 302);
    EXPECT_EQ(Config.ntrusted_proxies, 0);
    EXPECT_EQ(err, "") << "host mode's warning with a web server";

    ASSERT_EQ(load("trusted_proxy 10.1.2.3/8\ntrusted_proxy 2001:db8::1\nblock_status 403\n"
                   "hostmode_allow a.test .Shop.test #b.test\nhostmode_allow c.test\n"),
              0)
        << err;
    EXPECT_EQ(err, "") << "hostmode_allow silences the warning";
    EXPECT_EQ(Config.block_status, 403);
    ASSERT_EQ(Config.ntrusted_proxies, 2);
    EXPECT_EQ(slot_text(Config.trusted_proxy[0]), "10.0.0.0");
    EXPECT_EQ(Config.trusted_prefix[0], 8);
    EXPECT_EQ(Config.trusted_prefix[1], 128);
    ASSERT_EQ(Config.nhostmode_allow, 3); // a token beginning with "#" ends a line's list
    EXPECT_STREQ(Config.hostmode_allow[2], "c.test");

    // Names match in any case. The entry with a leading dot allows shop.test itself and names
    // ending in .shop.test, but not xshop.test; a trailing dot, a bare "test", an empty name and
    // b.test after the '#' are refused.
    struct row {
        const char *host;
        bool allowed;
    } rows[] = {
        {"a.test", true},      {"A.TEST", true},  {"shop.test", true},   {"x.y.shop.test", true},
        {"c.test", true},      {"b.test", false}, {"xshop.test", false}, {"a.test.evil", false},
        {"shop.test.", false}, {"test", false},   {"", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.host);
        EXPECT_EQ(config_hostmode_allows(r.host, static_cast<int>(strlen(r.host))), r.allowed);
    }
    addr_slot peer = {};
    ASSERT_EQ(parse_ip("10.200.0.1", 10, &peer, 0), 0);
    EXPECT_TRUE(config_is_trusted_proxy(&peer));
    ASSERT_EQ(parse_ip("11.0.0.1", 8, &peer, 0), 0);
    EXPECT_FALSE(config_is_trusted_proxy(&peer));

    // A file with neither a web server nor hostmode_allow brings the warning back, and the names
    // of the last load are gone.
    ASSERT_EQ(load("listen 127.0.0.1 8080\n"), 0);
    EXPECT_NE(err.find("WARNING: host mode forwards to any host"), std::string::npos) << err;
    EXPECT_TRUE(config_hostmode_allows("anything.test", 13)) << "no list: any host";

    const error_case cases[] = {
        {"trusted_proxy name", "trusted_proxy proxy.test\n",
         "invalid trusted_proxy address proxy.test\n"},
        {"trusted_proxy prefix too long", "trusted_proxy 10.0.0.0/33\n",
         "invalid trusted_proxy address 10.0.0.0/33\n"},
        {"trusted_proxy alone", "trusted_proxy\n", "trusted_proxy takes 1 argument\n"},
        {"hostmode_allow bad name", "hostmode_allow a/b\n", "invalid hostmode_allow name a/b\n"},
        {"hostmode_allow lone dot", "hostmode_allow .\n", "invalid hostmode_allow name .\n"},
        {"block_status 301", "block_status 301\n", "block_status must be 302 or 403, not 301\n"},
        {"block_status word", "block_status forbidden\n",
         "block_status must be 302 or 403, not forbidden\n"},
    };
    for (const error_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load(c.text), -1);
        EXPECT_EQ(err, "Config ERROR (line 0): " + c.expected);
    }
    EXPECT_EQ(load(repeat("trusted_proxy 10.0.0.1\n", 33)), -1);
    EXPECT_EQ(err, "Config ERROR (line 32): too many trusted_proxy lines, at most 32\n");
}

TEST_F(ConfTest, NumberDirectives)
{
    struct number_case {
        const char *line;
        int config::*field;
        int expected;
    };
    // max_url_length is capped at 4095, and both it and dns_expires are read by their leading
    // digits (30chars gives 30, 30min 30 hours). dns_expires counts hours: 596523 × 3600 =
    // 2147482800 still fits under INT32_MAX = 2147483647, while 596524 × 3600 = 2147486400 does
    // not and is stored as INT32_MAX.
    const number_case cases[] = {
        {"max_url_length 100", &config::max_url_length, 100},
        {"max_url_length 0", &config::max_url_length, 0},
        {"max_url_length 4095", &config::max_url_length, 4095},
        {"max_url_length 4096", &config::max_url_length, 4095},
        {"max_url_length 100000", &config::max_url_length, 4095},
        {"max_url_length 99999999999999999999999", &config::max_url_length, 4095},
        {"max_url_length 30chars", &config::max_url_length, 30},
        {"dns_expires 0", &config::dns_expires, 0},
        {"dns_expires 2", &config::dns_expires, 7200},
        {"dns_expires 30min", &config::dns_expires, 30 * 3600},
        // The seconds field is 32 bits: beyond 596523 hours the value saturates.
        {"dns_expires 596523", &config::dns_expires, 596523 * 3600},
        {"dns_expires 596524", &config::dns_expires, INT32_MAX},
        {"dns_expires 4294967296", &config::dns_expires, INT32_MAX},
        {"dns_expires 99999999999999999999999", &config::dns_expires, INT32_MAX},
        {"client_timeout 1", &config::client_timeout, 1},
        {"server_timeout 86400", &config::server_timeout, 86400},
        {"tunnel_timeout 3600", &config::tunnel_timeout, 3600},
        {"server_connect_timeout 3", &config::server_connect_timeout, 3},
    };
    for (const number_case &c : cases) {
        SCOPED_TRACE(c.line);
        // Each line is loaded alone, with defaults in every other field.
        ASSERT_EQ(load(std::string(c.line) + "\n"), 0) << err;
        EXPECT_EQ(Config.*c.field, c.expected);
    }
}

// Body sizes take k and m; a limit of 0 means none only for max_body_size, and
// nothing may follow the number.
TEST_F(ConfTest, BodyLimitDirectives)
{
    // Without the directives: 65536 for field length and body buffer, no body limit, a 60-second
    // body timeout and the header SQL check on.
    ASSERT_EQ(load(""), 0) << err;
    EXPECT_EQ(Config.max_field_length, 65536);
    EXPECT_EQ(Config.client_body_buffer, 65536);
    EXPECT_EQ(Config.max_body_size, 0);
    EXPECT_EQ(Config.client_body_timeout, 60);
    EXPECT_EQ(Config.enable_sec_headersql, 1);
    struct number_case {
        const char *line;
        int config::*field;
        int expected; // -1: the line is an error
    };
    // k and m multiply by 1024 and 1048576 in either case: 2M is 2097152 and 2047m is 2146435072.
    // 2048m would be 2^31, past int, and is refused, as are a longer unit (3kb), a unit without
    // digits, a zero buffer and timeouts outside 1 to 86400.
    const number_case cases[] = {
        {"max_field_length 1k", &config::max_field_length, 1024},
        {"max_field_length 100", &config::max_field_length, 100},
        {"client_body_buffer 2M", &config::client_body_buffer, 2 << 20},
        {"max_body_size 0", &config::max_body_size, 0},
        {"max_body_size 2047m", &config::max_body_size, 2047 << 20},
        {"client_body_timeout 86400", &config::client_body_timeout, 86400},
        {"max_body_size 2048m", &config::max_body_size, -1},
        {"client_body_buffer 0", &config::client_body_buffer, -1},
        {"max_field_length 3kb", &config::max_field_length, -1},
        {"max_field_length k", &config::max_field_length, -1},
        {"client_body_timeout 0", &config::client_body_timeout, -1},
        {"client_body_timeout 86401", &config::client_body_timeout, -1},
    };
    for (const number_case &c : cases) {
        SCOPED_TRACE(c.line);
        int rc = load(std::string(c.line) + "\n");
        // For refused lines only the return is checked, not the message.
        if (c.expected < 0) {
            EXPECT_EQ(rc, -1);
            continue;
        }
        ASSERT_EQ(rc, 0) << err;
        EXPECT_EQ(Config.*c.field, c.expected);
    }
}

TEST_F(ConfTest, UserDirective)
{
    // The system's daemon account supplies the expected ids; the test stops where there is none.
    const passwd *pw = getpwnam("daemon");
    ASSERT_NE(pw, nullptr);
    int uid = static_cast<int>(pw->pw_uid), gid = static_cast<int>(pw->pw_gid);
    ASSERT_EQ(load("user daemon\n"), 0) << err;
    EXPECT_EQ(Config.uid, uid);
    EXPECT_EQ(Config.gid, gid);
}

TEST_F(ConfTest, StringDirectives)
{
    // Both strings are exactly 256 characters (1 + 255 and 7 + 249), the longest accepted;
    // DirectiveErrors refuses 257.
    std::string p256 = "/" + std::string(255, 'p');
    std::string u256 = "http://" + std::string(249, 'u');
    // The second attacklog line replaces the first.
    ASSERT_EQ(load("attacklog /tmp/first.log\nattacklog " + p256 + "\nblockurl " + u256 +
                   "\nwhiteurl |/a.php|/B.html\n"),
              0)
        << err;
    EXPECT_EQ(std::string(Config.attacklog), p256); // exactly 256 characters
    EXPECT_EQ(std::string(Config.blockurl), u256);
    // whiteurl is kept as written, case included.
    EXPECT_STREQ(Config.whiteurl, "|/a.php|/B.html");
    ASSERT_EQ(load("pid " + p256 + "\n"), 0) << err;
    EXPECT_EQ(std::string(Config.pidfile), p256);
}

TEST_F(ConfTest, ErrorPageKeepsBytesAsTheyAre)
{
    // bytes() keeps the NUL inside the literal, so the page holds NUL, 0xff and CR LF;
    // errorpage_len, not a terminator, gives its size.
    const std::string body = bytes("<h1>gone</h1>\0\xff\r\n");
    std::string page = write_file("page.html", body);
    std::string empty = write_file("empty.html", "");
    ASSERT_EQ(load("errorpage " + page + "\n"), 0) << err;
    ASSERT_EQ(Config.errorpage_len, static_cast<int>(body.size()));
    EXPECT_EQ(std::string(Config.errorpage, Config.errorpage_len), body);

    // A later empty page replaces the first and leaves a length of 0.
    ASSERT_EQ(load("errorpage " + page + "\nerrorpage " + empty + "\n"), 0) << err;
    EXPECT_EQ(Config.errorpage_len, 0);
}

TEST_F(ConfTest, PatternDirectives)
{
    // Patterns match without regard to case: UNION with a tab and SeLeCt, ONLY-THIS, .CGI and <X>
    // all hit lower-case patterns. The second cookie_sqlfilter line replaces the first.
    ASSERT_EQ(load("get_sqlfilter union\\s+select\npost_sqlfilter ^only-this$\n"
                   "cgi_filter \\.cgi$\ncookie_sqlfilter first\ncookie_sqlfilter second\n"
                   "xss_filter <x>\n"),
              0)
        << err;
    EXPECT_TRUE(matches(Config.get_sqlfilter, "id=1 UNION\tSeLeCt x"));
    EXPECT_FALSE(matches(Config.get_sqlfilter, "union all"));
    EXPECT_TRUE(matches(Config.post_sqlfilter, "ONLY-THIS"));
    EXPECT_TRUE(matches(Config.cgi_filter, "/x.CGI"));
    EXPECT_FALSE(matches(Config.cgi_filter, "/.htaccess"));
    EXPECT_TRUE(matches(Config.xss_filter, "a<X>b"));
    EXPECT_TRUE(matches(Config.cookie_sqlfilter, "second"));
    EXPECT_FALSE(matches(Config.cookie_sqlfilter, "first"));
}

// A pattern that does not compile fails the file: started without it, the check
// would be silently off ("(union|select" once let "union select" through).
TEST_F(ConfTest, UncompilablePatternIsAnError)
{
    EXPECT_EQ(load("# a comment\nget_sqlfilter (union|select\n"), -1);
    EXPECT_EQ(err, "Config ERROR (line 1): get_sqlfilter does not compile: missing closing "
                   "parenthesis at offset 13 of (union|select\n");
}

// post_sqlfilter and cookie_sqlfilter are separate slots: replacing one leaves the
// other empty, so that its check keeps the SQL detector.
TEST_F(ConfTest, PostFilterLeavesCookieFilterBuiltIn)
{
    ASSERT_EQ(load("post_sqlfilter ^only-this$\n"), 0) << err;
    EXPECT_TRUE(matches(Config.post_sqlfilter, "only-this"));
    EXPECT_EQ(Config.cookie_sqlfilter, nullptr);
}

TEST_F(ConfTest, Tokenizer)
{
    struct token_case {
        const char *name;
        std::string line;
        std::string blockurl;
    };
    // A token opened by a double quote loses its first and last characters, so "abc"d gives abc"
    // and an unclosed one keeps all after the quote up to the line end; a single-quoted token
    // keeps both quotes. Either quote flips the one quoted state, so in "it's here" the ' closes
    // it, the token is "it's and it gives it'. Quotes inside a token keep its blank but stay in
    // it.
    const token_case cases[] = {
        {"double quotes keep the space and go", "blockurl \"http://a/b c\"\n", "http://a/b c"},
        {"single quotes keep the space and stay", "blockurl 'http://a/b c'\n", "'http://a/b c'"},
        {"tabs and CR separate", "\tblockurl\t\thttp://x/\r\n", "http://x/"},
        {"extra arguments ignored", "blockurl http://x/ more words\n", "http://x/"},
        {"unclosed quote runs to the line end", "blockurl \"http://a b\n", "http://a b"},
        {"the last character goes whatever it is", "blockurl \"abc\"d\n", "abc\""},
        {"either quote toggles one state", "blockurl \"it's here\"\n", "it'"},
        {"quote inside a token", "blockurl a\"b c\"d\n", "a\"b c\"d"},
        {"no end of line", "blockurl http://end/", "http://end/"},
        {"empty quoted token", "blockurl \"\"\n", ""},
    };
    for (const token_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(load(c.line), 0) << err;
        EXPECT_EQ(std::string(Config.blockurl), c.blockurl);
    }
}

// Line numbers count from 0 and every line counts: comments, blank lines, and each
// 511-character piece of a longer line.
TEST_F(ConfTest, LineNumbersAndSkippedLines)
{
    std::string text = "# comment\n"
                       "\n"
                       "\r\n"
                       "   # indented comment\n"
                       " \t \n"
                       "nosuch1\n"               // line 5
                       "listen 127.0.0.1 http\n" // line 6
                       "\"#quoted\" comment\n"   // skipped after the quotes go
                       "# listen bad\n"
                       "blockurl http://ok/\n"
                       "enable_sec_xss maybe\n"        // line 10
                       "enable_sec_getsql maybe\n"     // line 11
                       + std::string(511, '#') + "x\n" // 511 characters, then "x\n" as line 13
                       + "nosuch2 " + std::string(600, 'a') + "\n"; // lines 14 and 15
    // Every bad line is reported, not only the first.
    EXPECT_EQ(load(text), -1);
    EXPECT_EQ(err, "Config ERROR (line 5): invalid directive nosuch1\n"
                   "Config ERROR (line 6): invalid port http\n"
                   "Config ERROR (line 10): enable_sec_xss must be yes or no, not maybe\n"
                   "Config ERROR (line 11): enable_sec_sql must be yes or no, not maybe\n"
                   "Config ERROR (line 13): invalid directive x\n"
                   "Config ERROR (line 14): invalid directive nosuch2\n"
                   "Config ERROR (line 15): invalid directive " +
                       std::string(600 - 503, 'a') + "\n");
    // After an error the finishing rules are not applied.
    EXPECT_EQ(Config.nlisten, 0);
    // The hostname is left empty too.
    EXPECT_STREQ(Config.hostname, "");
    EXPECT_STREQ(Config.blockurl, "http://ok/"); // good lines still take effect
}

TEST_F(ConfTest, FinishingRules)
{
    struct finish_case {
        const char *name;
        std::string text;
        int dns_caching, sessions;
    };
    const std::string one = "webserver 10.0.0.1 80\n";
    // DNS caching survives only in host mode, with no web server, and sessions only with two or
    // more servers and no "enable_sessions no".
    const finish_case cases[] = {
        {"host mode", "enable_sessions yes\n", 1, 0},
        {"host mode without caching", "enable_dns_caching no\n", 0, 0},
        {"one server", one + "enable_dns_caching yes\nenable_sessions yes\n", 0, 0},
        {"two servers", one + one, 0, 1},
        {"two servers, sessions off", one + one + "enable_sessions no\n", 0, 0},
    };
    for (const finish_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(load(c.text), 0) << err;
        EXPECT_EQ(Config.enable_dns_caching, c.dns_caching);
        EXPECT_EQ(Config.enable_sessions, c.sessions);
    }
    ASSERT_EQ(load("listen 127.0.0.1 8080\n"), 0);
    EXPECT_EQ(Config.nlisten, 1); // no default listener beside a configured one
    EXPECT_EQ(slot_port(Config.listen[0]), 8080);
}

// Bytes a configuration file should never hold must not crash the reader.
TEST_F(ConfTest, HostileInput)
{
    // NUL bytes end a line's text; the rest of that line is gone.
    ASSERT_EQ(load(bytes("blockurl http://a\0b/ c\n\0listen 1.2.3.4 0\n")), 0) << err;
    EXPECT_STREQ(Config.blockurl, "http://a");
    // A NUL inside the directive name cuts it to "list".
    EXPECT_EQ(load(bytes("list\0en 127.0.0.1 80\n")), -1);
    EXPECT_EQ(err, "Config ERROR (line 0): invalid directive list\n");

    // More tokens than a line keeps, an endless line, lone quotes, separators only.
    const std::string lines[] = {
        "webserver 10.0.0.1 80" + words("h", 40) + "\n",
        std::string(100000, 'x'),
        std::string(100000, '"'),
        repeat("\" '", 400) + "\n",
        repeat("a ", 300) + "\n",
        repeat(" \t\r", 1000) + "\n",
        "listen " + std::string(200, '9') + " " + std::string(200, '9') + "\n",
        "listen [" + std::string(100, ':') + "] 80\n",
        "webserver [ 80\nwebserver ] 80\nwebserver [] 80\nlisten : 80\n",
    };
    // Only surviving counts here: the return is not checked.
    for (const std::string &text : lines) {
        SCOPED_TRACE(text.substr(0, 40));
        load(text);
    }

    // Random binary bytes, with and without line ends.
    uint32_t seed = 12345;
    std::string noise;
    for (int i = 0; i < 200000; i++) {
        // A fixed seed gives the same 200000 bytes every run; each byte comes from the bits above
        // the low 16 of the state.
        seed = seed * 1103515245 + 12345;
        noise += static_cast<char>(seed >> 16);
    }
    // The noise is refused, with at least one line-numbered message.
    EXPECT_EQ(load(noise), -1);
    EXPECT_NE(err.find("Config ERROR (line "), std::string::npos);
}

// The reference an operator reads is the reader's own table: every directive the
// reader knows is there with its text, and nothing else is.
TEST(DirectiveTableTest, ReadmeReferenceShowsTheTable)
{
    // Each README row is its cells in order, the directive name first.
    std::vector<std::vector<std::string>> readme = readme_directives();
    ASSERT_FALSE(readme.empty()) << "no directive reference found in README.md";
    std::vector<std::string> known, shown_known;
    for (const directive &d : std::span(ConfigDirectives, ConfigDirectiveCount)) {
        known.push_back(d.name);
        SCOPED_TRACE(d.name);
        // The README row must equal the table's name, arguments, defaults, limits and help text,
        // cell for cell.
        std::vector<std::string> row = {d.name, d.args, d.defaults, d.limits, d.help};
        auto shown = std::find_if(readme.begin(), readme.end(),
                                  [&](const auto &cells) { return cells[0] == d.name; });
        if (shown == readme.end()) {
            ADD_FAILURE() << "missing from the README's reference";
            continue;
        }
        EXPECT_EQ(*shown, row);
    }
    // Names the README shows that ConfigDirectives lacks are failures; the rest are kept in README
    // order.
    for (const auto &cells : readme) {
        if (std::find(known.begin(), known.end(), cells[0]) == known.end())
            ADD_FAILURE() << cells[0] << " is in the README but the reader does not know it";
        else
            shown_known.push_back(cells[0]);
    }
    // known, in table order, is cut to the names the README shows, so a missing name, already
    // reported, is not counted again as a change of order.
    known.erase(std::remove_if(known.begin(), known.end(),
                               [&](const std::string &name) {
                                   return std::find(shown_known.begin(), shown_known.end(), name) ==
                                          shown_known.end();
                               }),
                known.end());
    EXPECT_EQ(shown_known, known) << "the README lists the directives in another order";
}

struct ip_case {
    const char *name;
    std::string text;
    int len; // -1: the whole text
    int rc;
    int family;
    const char *address;
};

TEST(ParseIpTest, Literals)
{
    const ip_case cases[] = {
        {"IPv4", "127.0.0.1", -1, 0, AF_INET, "127.0.0.1"},
        {"short form", "10.1", -1, 0, AF_INET, "10.0.0.1"},
        {"single number", "2130706433", -1, 0, AF_INET, "127.0.0.1"},
        {"hex and octal", "0x7f.010.0.1", -1, 0, AF_INET, "127.8.0.1"},
        {"any address", "0.0.0.0", -1, 0, AF_INET, "0.0.0.0"},
        {"all ones", "255.255.255.255", -1, -1, 0, nullptr},
        {"host name", "localhost", -1, -1, 0, nullptr},
        {"slice before a port", "1.2.3.4:8080", 7, 0, AF_INET, "1.2.3.4"},
        {"slice shorter than the address", "1.2.3.45", 7, 0, AF_INET, "1.2.3.4"},
        {"IPv6 loopback", "::1", -1, 0, AF_INET6, "::1"},
        {"IPv6 in brackets", "[::1]", -1, 0, AF_INET6, "::1"},
        {"IPv6 slice before a port", "[2001:db8::7]:80", 13, 0, AF_INET6, "2001:db8::7"},
        {"IPv6 opening bracket only", "[::1", -1, 0, AF_INET6, "::1"},
        {"IPv4-mapped", "::ffff:1.2.3.4", -1, 0, AF_INET6, "::ffff:1.2.3.4"},
        {"IPv6 with zone", "fe80::1%eth0", -1, -1, 0, nullptr},
        {"IPv6 bad", "1:2:3:4:5:6:7:8:9", -1, -1, 0, nullptr},
        {"brackets alone", "[]", -1, -1, 0, nullptr},
        {"empty", "", -1, -1, 0, nullptr},
        {"zero length", "1.2.3.4", 0, -1, 0, nullptr},
        {"negative length", "1.2.3.4", -3, -1, 0, nullptr},
        {"NUL inside", bytes("1.2.3.4\0junk"), -1, -1, 0, nullptr},
        {"longer than any literal", std::string(63, '0') + "1", -1, -1, 0, nullptr},
        {"IPv6 longer than any literal", "0:" + std::string(200, '0') + "::1", -1, -1, 0, nullptr},
    };
    for (const ip_case &c : cases) {
        SCOPED_TRACE(c.name);
        addr_slot slot;
        // 0xab in every byte shows what parse_ip writes: nothing on failure, the whole slot on
        // success.
        memset(&slot, 0xab, sizeof slot);
        addr_slot before = slot;
        // The text in a block of exactly its length, so a read past it is caught.
        int len = c.len == -1 ? static_cast<int>(c.text.size()) : c.len;
        // The block has no terminator, so len alone bounds the read.
        std::vector<char> block(c.text.begin(), c.text.end());
        int rc = parse_ip(block.data(), len, &slot, 8080);
        ASSERT_EQ(rc, c.rc);
        if (rc < 0) {
            EXPECT_EQ(memcmp(&slot, &before, sizeof slot), 0) << "slot changed on failure";
            continue;
        }
        EXPECT_EQ(slot.sa.sa_family, c.family);
        EXPECT_EQ(slot_text(slot), c.address);
        EXPECT_EQ(slot_port(slot), 8080);
        // Nothing of the old contents is left in bytes the address does not use.
        size_t used = c.family == AF_INET ? 8 : 24;
        for (size_t i = used; i < sizeof slot; i++)
            EXPECT_EQ(reinterpret_cast<unsigned char *>(&slot)[i], 0) << "byte " << i;
        if (c.family == AF_INET6) {
            EXPECT_EQ(slot.in6.sin6_flowinfo, 0u);
        }
    }

    // The plain and bracketed forms must give byte-identical slots.
    addr_slot plain{}, bracketed{};
    ASSERT_EQ(parse_ip("::1", 3, &plain, 80), 0);
    ASSERT_EQ(parse_ip("[::1]", 5, &bracketed, 80), 0);
    EXPECT_EQ(memcmp(&plain, &bracketed, sizeof plain), 0);
}

// configtest speaks to the person editing the file: the file, the line as an editor
// counts it, the directive as written, and the form it expects.
// What replies say (server_tokens, hsts) and the TLS files beside the certificates:
// the Strict-Transport-Security value is made of a number and one fixed word, so
// nothing else of the line is taken.
TEST_F(ConfTest, ReplyAndTlsFileDirectives)
{
    // Without the directives: server_tokens on, no HSTS (-1) and no ticket keys.
    ASSERT_EQ(load(""), 0) << err;
    EXPECT_EQ(Config.server_tokens, 1);
    EXPECT_EQ(Config.hsts_max_age, -1);
    EXPECT_EQ(Config.nssl_session_ticket_keys, 0);

    // OFF is taken in any case and includesubdomains in lower case. ssl_stapling attaches to the
    // certificate just before it, so only the first certificate has one; ticket keys keep their
    // order.
    ASSERT_EQ(load("server_tokens OFF\nhsts 31536000 includesubdomains\n"
                   "ssl_certificate /a.pem\nssl_certificate_key /a.key\nssl_stapling /a.ocsp\n"
                   "ssl_certificate /b.pem\nssl_certificate_key /b.key\n"
                   "ssl_session_ticket_key /new.key\nssl_session_ticket_key /old.key\n"),
              0)
        << err;
    EXPECT_EQ(Config.server_tokens, 0);
    EXPECT_EQ(Config.hsts_max_age, 31536000);
    EXPECT_EQ(Config.hsts_include_subdomains, 1);
    EXPECT_STREQ(Config.ssl_stapling[0], "/a.ocsp");
    EXPECT_EQ(Config.ssl_stapling[1], nullptr);
    ASSERT_EQ(Config.nssl_session_ticket_keys, 2);
    EXPECT_STREQ(Config.ssl_session_ticket_key[0], "/new.key");

    // 0 is a valid max-age; the comment after it is dropped and includeSubDomains stays off.
    ASSERT_EQ(load("hsts 0 # forget it\n"), 0) << err;
    EXPECT_EQ(Config.hsts_max_age, 0);
    EXPECT_EQ(Config.hsts_include_subdomains, 0);

    // The max-age must be digits from 0 to 2147483647, and the one word allowed after it is
    // includeSubDomains; a quoted token holding it with more is refused whole.
    const error_case cases[] = {
        {"hsts with a sign", "hsts -1\n", "invalid hsts -1 (0 to 2147483647)\n"},
        {"hsts with a unit", "hsts 1d\n", "invalid hsts 1d (0 to 2147483647)\n"},
        {"hsts too large", "hsts 2147483648\n", "invalid hsts 2147483648 (0 to 2147483647)\n"},
        {"hsts with more after the word", "hsts 60 \"includeSubDomains; preload\"\n",
         "invalid hsts option includeSubDomains; preload (only includeSubDomains)\n"},
        {"hsts preload", "hsts 60 preload\n",
         "invalid hsts option preload (only includeSubDomains)\n"},
        {"server_tokens yes", "server_tokens yes\n", "server_tokens must be on or off, not yes\n"},
        {"stapling before any certificate", "ssl_stapling /a.ocsp\n",
         "ssl_stapling /a.ocsp must follow its own ssl_certificate line\n"},
    };
    for (const error_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load(c.text), -1);
        EXPECT_EQ(err, "Config ERROR (line 0): " + c.expected);
    }
    EXPECT_EQ(load("ssl_certificate /a.pem\nssl_certificate_key /a.key\nssl_stapling /1.ocsp\n"
                   "ssl_stapling /2.ocsp\n"),
              -1);
    EXPECT_EQ(err, "Config ERROR (line 3): ssl_stapling /2.ocsp must follow its own "
                   "ssl_certificate line\n");
    EXPECT_EQ(load(repeat("ssl_session_ticket_key /t.key\n", 5)), -1);
    EXPECT_EQ(err, "Config ERROR (line 4): too many ssl_session_ticket_key lines, maximum is 4\n");
}

TEST_F(ConfTest, ConfigtestExplainsEachMistake)
{
    struct row {
        const char *name;
        std::string conf;
        std::string expected; // the whole explanation
    };
    // configtest numbers lines from 1 and adds the form the directive expects; a repeated listen
    // names the earlier line in that same count. An unknown directive gets no form, and the TLS
    // pairing checks report the listen or certificate line without one. status_listen also clashes
    // with the default listener when no listen line is given.
    const row rows[] = {
        {"missing argument", "# first\n\nlisten 127.0.0.1\n",
         "site.conf:3: listen: needs 2 arguments, found 1\n"
         "    expected: listen ADDRESS PORT [ssl]\n"},
        {"bad value", "listen 127.0.0.1 http\n",
         "site.conf:1: listen: invalid port http\n    expected: listen ADDRESS PORT [ssl]\n"},
        // Both lines are named, as an editor counts them.
        {"listen repeated", "# site\nlisten 127.0.0.1 19210\n\nlisten 127.0.0.1 19210\n",
         "site.conf:4: listen: 127.0.0.1:19210: line 2 listens there already\n"
         "    expected: listen ADDRESS PORT [ssl]\n"},
        {"listen repeated with a ';'", "listen 127.0.0.1 19210\nlisten 127.0.0.1 19210;\n",
         "site.conf:2: listen: no ';' at the end of a line (a habit from nginx)\n"
         "    expected: listen ADDRESS PORT [ssl]\n"},
        // The daemon's own text names a shared "enable_sec_sql"; the explanation names
        // the directive written.
        {"bad yes/no of a shared message", "enable_sec_postsql maybe\n",
         "site.conf:1: enable_sec_postsql: must be yes or no, not maybe\n"
         "    expected: enable_sec_postsql yes|no\n"},
        {"unknown directive", "Listen 127.0.0.1 80\n",
         "site.conf:1: unknown directive \"Listen\" (tarnvale-configtest --directives lists "
         "them; names are case-sensitive)\n"},
        {"pattern that does not compile", "get_sqlfilter (union|select\n",
         "site.conf:1: get_sqlfilter: does not compile: missing closing parenthesis at "
         "offset 13 of (union|select\n    expected: get_sqlfilter PATTERN\n"},
        {"error log level", "errorlog /tmp/x.log verbose\n",
         "site.conf:1: errorlog: level must be debug, info, notice, warn, error, crit, alert or "
         "emerg, not verbose\n    expected: errorlog PATH [debug|info|notice|warn|error|crit|"
         "alert|emerg]\n"},
        {"access log form", "accesslog /tmp/x.log yaml\n",
         "site.conf:1: accesslog: format must be combined or json, not yaml\n"
         "    expected: accesslog PATH [combined|json]\n"},
        // The status page must never answer on a port of the site.
        {"status page on a site port", "listen 0.0.0.0 8080\n\nstatus_listen 127.0.0.1 8080\n",
         "site.conf:3: status_listen: 127.0.0.1:8080 is served by a listen line "
         "too\n    expected: status_listen ADDRESS PORT\n"},
        {"status page on the default listener", "status_listen 127.0.0.1 80\n",
         "site.conf:1: status_listen: 127.0.0.1:80 is served by a listen line "
         "too\n    expected: status_listen ADDRESS PORT\n"},
        // TLS: the listener, its certificates and their keys belong together.
        {"listen option", "listen 127.0.0.1 443 tls\n",
         "site.conf:1: listen: invalid listen option tls (only ssl)\n"
         "    expected: listen ADDRESS PORT [ssl]\n"},
        {"ssl listener without a certificate", "# tls\nlisten 127.0.0.1 443 ssl\n",
         "site.conf:2: listen 127.0.0.1:443 ssl needs an ssl_certificate and its "
         "ssl_certificate_key\n"},
        {"certificate without a key",
         "listen 127.0.0.1 443 ssl\nssl_certificate /a.pem\nssl_certificate_key /a.key\n"
         "ssl_certificate /b.pem\n",
         "site.conf:4: ssl_certificate /b.pem has no ssl_certificate_key line after it\n"},
        {"key before its certificate", "ssl_certificate_key /a.key\nssl_certificate /a.pem\n",
         "site.conf:1: ssl_certificate_key: /a.key must follow its own ssl_certificate line\n"
         "    expected: ssl_certificate_key PATH\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(check(r.conf), -1);
        // check passes the full path, so every message starts with the directory.
        EXPECT_EQ(err, dir + "/" + r.expected);
    }
}

// A line longer than one read of the reader is still one line to the editor: what
// the reader makes of its pieces is reported on it, and the next line keeps its number.
TEST_F(ConfTest, ConfigtestCountsLongLinesOnce)
{
    std::string longline = "whiteurl |/" + repeat("x", 1200) + "\n";
    EXPECT_EQ(check(longline + "bogus\n"), -1);
    EXPECT_EQ(err.rfind(dir + "/site.conf:1: unknown directive", 0), 0u) << err;
    EXPECT_NE(err.find(dir + "/site.conf:2: unknown directive \"bogus\""), std::string::npos)
        << err;
    EXPECT_EQ(err.find("site.conf:3:"), std::string::npos) << err;
}

// A log that start-up could not open fails the test now, named by its directive.
TEST_F(ConfTest, ConfigtestOpensTheLogsAsStartUpWould)
{
    std::string missing = dir + "/no/such/dir/";
    EXPECT_EQ(check("attacklog " + missing + "a.log\n\naccesslog " + missing +
                    "b.log json\nerrorlog " + missing + "c.log\n"),
              -1);
    EXPECT_NE(err.find("site.conf:4: errorlog: cannot open " + missing + "c.log for appending"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("site.conf:1: attacklog: cannot open " + missing + "a.log for appending"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("site.conf:3: accesslog: cannot open " + missing + "b.log for appending"),
              std::string::npos)
        << err;

    // Opening for appending creates these logs, so they are listed for TearDown to remove.
    std::string log = dir + "/access.log";
    files.push_back(log);
    std::string errors = dir + "/error.log";
    files.push_back(errors);
    // With a web server there is no host-mode warning, so a good file prints nothing.
    EXPECT_EQ(check("accesslog " + log + " json\nstatus_listen ::1 8319\nwebserver ::1 80\n" +
                    "errorlog " + errors + " warn\n"),
              0)
        << err;
    EXPECT_STREQ(Config.errorlog, errors.c_str());
    EXPECT_EQ(Config.errorlog_level, 4);
    EXPECT_EQ(err, "");
    EXPECT_STREQ(Config.accesslog, log.c_str());
    EXPECT_EQ(Config.accesslog_json, 1);
    // status_listen ::1 8319 is stored as an IPv6 slot with its port.
    EXPECT_EQ(Config.status_listen.sa.sa_family, AF_INET6);
    EXPECT_EQ(ntohs(Config.status_listen.in6.sin6_port), 8319);
}

// The daemon's own messages keep their texts: scripts match them.
TEST_F(ConfTest, DaemonMessagesStayAsTheyWere)
{
    EXPECT_EQ(load("\nlisten 127.0.0.1\nenable_sec_getsql maybe\nbogus\n"), -1);
    EXPECT_EQ(err, "Config ERROR (line 1): listen takes 2 argument\n"
                   "Config ERROR (line 2): enable_sec_sql must be yes or no, not maybe\n"
                   "Config ERROR (line 3): invalid directive bogus\n");
}

} // namespace
