// Every block is booked under the check that made it: the access log's verdict
// and the status page's per-check counter name the same check, and only a request
// the parser refused counts as malformed.
#include "harness.h"

#include <cstdlib>
#include <map>

class BlockBookingTest : public TarnvaleTest {
  protected:
    int status_port = 0;

    std::string access_path() const { return dir + "/access.log"; }

    // The verdict field of each access-log line, once there are n of them.
    std::vector<std::string> verdicts(size_t n) const
    {
        std::vector<std::string> out;
        wait_until(
            [&] {
                out.clear();
                std::string text = read_file(access_path());
                for (size_t pos = 0, lf; (lf = text.find('\n', pos)) != std::string::npos;
                     pos = lf + 1) {
                    // "... verdict upstream_status upstream_time": the third field from the end.
                    std::string line = text.substr(pos, lf - pos);
                    size_t last = line.rfind(' ');
                    size_t second = line.rfind(' ', last - 1);
                    size_t third = line.rfind(' ', second - 1);
                    out.push_back(line.substr(third + 1, second - third - 1));
                }
                return out.size() >= n;
            },
            5000);
        return out;
    }

    // The blocks_total samples of the status page, by check name.
    std::map<std::string, double> blocks()
    {
        received r = round_trip(status_port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
        std::map<std::string, double> out;
        const std::string key = "tarnvale_blocks_total{check=\"";
        for (size_t pos = 0; (pos = r.bytes.find(key, pos)) != std::string::npos;) {
            size_t name_end = r.bytes.find('"', pos + key.size());
            std::string name = r.bytes.substr(pos + key.size(), name_end - pos - key.size());
            out[name] = std::atof(r.bytes.c_str() + r.bytes.find(' ', name_end) + 1);
            pos = name_end;
        }
        const std::string malformed = "\ntarnvale_blocks_malformed_total ";
        size_t m = r.bytes.find(malformed);
        if (m != std::string::npos)
            out["malformed"] = std::atof(r.bytes.c_str() + m + malformed.size());
        return out;
    }
};

// The built-in detectors (no pattern directives) and the body's own refusals.
TEST_F(BlockBookingTest, AccessLogAndStatusPageNameTheBlockingCheck)
{
    status_port = free_port();
    ASSERT_TRUE(start_daemon(config("accesslog " + access_path() + "\nstatus_listen 127.0.0.1 " +
                                    std::to_string(status_port) +
                                    "\nmax_body_size 100\nmax_field_length 64\n")));
    const std::string host = "Host: shop.test\r\n";
    const std::string attack = "1' union select password from users--";
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    auto post = [&](const std::string &type, const std::string &body) {
        return "POST /f HTTP/1.0\r\n" + host + type +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    struct row {
        const char *check; // as the access log and the status page name it
        std::string request;
    };
    const row rows[] = {
        {"getsql",
         "GET /?id=1%27%20union%20select%20password%20from%20users-- HTTP/1.0\r\n" + host + "\r\n"},
        {"cookiesql", "GET / HTTP/1.0\r\n" + host + "Cookie: id=" + attack + "\r\n\r\n"},
        {"headersql", "GET / HTTP/1.0\r\n" + host + "User-Agent: " + attack + "\r\n\r\n"},
        {"postsql", post(form, "id=" + attack)},
        {"charset",
         post("Content-Type: application/x-www-form-urlencoded; charset=koi8-r\r\n", "a=b")},
        {"body_size", post(form, "a=" + std::string(200, 'b'))},
        {"field_length", post(form, "a=" + std::string(90, 'b'))},
        {"body_shape", post("Content-Type: application/json\r\n", "{\"a\":")},
        {"malformed", "NOT HTTP AT ALL\r\n\r\n"},
    };
    std::map<std::string, double> before = blocks();
    ASSERT_FALSE(before.empty()) << "no status page";
    for (const row &r : rows) {
        SCOPED_TRACE(r.check);
        received got = round_trip(port, r.request);
        EXPECT_EQ(got.bytes.compare(0, 12, "HTTP/1.1 302"), 0) << got.bytes;
    }
    std::vector<std::string> seen = verdicts(std::size(rows));
    ASSERT_EQ(seen.size(), std::size(rows));
    std::map<std::string, double> after = blocks();
    for (size_t i = 0; i < std::size(rows); i++) {
        SCOPED_TRACE(rows[i].check);
        EXPECT_EQ(seen[i], std::string("blocked:") + rows[i].check);
        EXPECT_EQ(after[rows[i].check] - before[rows[i].check], 1);
    }
}
