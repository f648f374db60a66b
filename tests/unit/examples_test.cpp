// The configurations shipped in conf/ must load through the daemon's own reader and
// do what their comments promise. They name installed paths and the package's system
// user; the test maps those onto the source tree and the user running it.

#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "checks.h"
#include "conf.h"
#include "probe.h"

namespace {

namespace fs = std::filesystem;

const fs::path SOURCE = TARNVALE_SOURCE_DIR;

// Every config_init probes the descriptor capacity by opening sockets until refused;
// a small limit keeps each load quick.
class LowFdLimit : public testing::Environment {
  public:
    void SetUp() override
    {
        rlimit rl{};
        getrlimit(RLIMIT_NOFILE, &rl);
        if (rl.rlim_cur > 256) {
            rl.rlim_cur = 256;
            setrlimit(RLIMIT_NOFILE, &rl);
        }
    }
};
[[maybe_unused]] testing::Environment *const low_fd_limit =
    testing::AddGlobalTestEnvironment(new LowFdLimit);

void replace_all(std::string &text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Loads a shipped file with its installed paths mapped; returns config_init's result.
int load(const fs::path &file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::string conf = text.str();
    replace_all(conf, "/usr/share/tarnvale/", (SOURCE / "conf").string() + "/");
    replace_all(conf, "\nuser tarnvale\n",
                std::string("\nuser ") + getpwuid(getuid())->pw_name + "\n");

    char path[] = "/tmp/tarnvale-example-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, conf.data(), conf.size()) != static_cast<ssize_t>(conf.size()))
        return -2;
    close(fd);
    // Relative paths are taken from the top of the source tree, where the demo
    // starts the daemon.
    fs::path cwd = fs::current_path();
    fs::current_path(SOURCE);
    int result = config_init(path);
    if (result == 0)
        result = checks_init();
    fs::current_path(cwd);
    unlink(path);
    return result;
}

std::vector<fs::path> shipped_configurations()
{
    std::vector<fs::path> files;
    for (const fs::path &dir : {SOURCE / "conf", SOURCE / "conf" / "examples"})
        for (const auto &entry : fs::directory_iterator(dir))
            if (entry.path().extension() == ".conf")
                files.push_back(entry.path());
    return files;
}

// Every shipped file loads, keeps every check's pattern (one that does not compile
// would switch its check off without a word) and names an error page that exists.
TEST(ExamplesTest, EveryShippedConfigurationLoads)
{
    std::vector<fs::path> files = shipped_configurations();
    ASSERT_GE(files.size(), 4u);
    for (const fs::path &file : files) {
        SCOPED_TRACE(file.string());
        ASSERT_EQ(load(file), 0);
        EXPECT_GE(Config.nlisten, 1);
        for (const pcre2_code *re : {Config.overflow_filter})
            EXPECT_NE(re, nullptr);
        if (Config.errorpage) {
            EXPECT_GT(Config.errorpage_len, 0);
        }
    }
}

struct example {
    const char *file;
    int webservers;   // web servers configured; 0 is host mode
    bool sessions;    // sticky sessions after loading
    bool every_check; // all nine checks on
};

TEST(ExamplesTest, ExamplesSetUpWhatTheyDescribe)
{
    const example examples[] = {
        {"single.conf", 1, false, false},
        {"multi.conf", 5, true, false},
        {"hostmode.conf", 0, false, false},
        {"strict.conf", 1, false, true},
    };
    for (const example &ex : examples) {
        SCOPED_TRACE(ex.file);
        ASSERT_EQ(load(SOURCE / "conf" / "examples" / ex.file), 0);
        EXPECT_EQ(Config.nwebservers, ex.webservers);
        EXPECT_EQ(Config.enable_sessions, ex.sessions);
        EXPECT_NE(Config.attacklog, nullptr);
        EXPECT_NE(Config.errorpage, nullptr);
        bool every = Config.enable_sec_method && Config.enable_sec_overflow &&
                     Config.enable_sec_getsql && Config.enable_sec_cgi && Config.enable_sec_xss &&
                     Config.enable_sec_cookiesql && Config.enable_sec_postsql &&
                     Config.enable_sec_upload && Config.enable_sec_error;
        EXPECT_EQ(every, ex.every_check);
    }
}

// The host lists of the farm example: a trailing comment must end a list, not add
// host names, and the last server takes every other host.
TEST(ExamplesTest, FarmExampleHostLists)
{
    ASSERT_EQ(load(SOURCE / "conf" / "examples" / "multi.conf"), 0);
    ASSERT_EQ(Config.nwebservers, 5);
    const int expected_hosts[] = {2, 2, 1, 1, 0};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(Config.webservers[i].nhosts, expected_hosts[i]) << "webserver " << i + 1;
    EXPECT_STREQ(Config.webservers[2].hosts[0], "shop.example.com");
}

// The strict profile leaves the file list to the probe detector, which knows the
// probes a pattern used to list there, without catching ordinary pages.
TEST(ExamplesTest, StrictProfileFileList)
{
    ASSERT_EQ(load(SOURCE / "conf" / "examples" / "strict.conf"), 0);
    EXPECT_EQ(Config.max_url_length, 1024);
    EXPECT_EQ(Config.cgi_filter, nullptr);
    for (const std::string probe : {"/.htaccess", "/.git/config", "/app/.env", "/backup/site.sql",
                                    "/index.php~", "/a.bak", "/x.php.txt"})
        EXPECT_TRUE(probe_detect(probe.data(), probe.size(), nullptr)) << probe;
    for (const std::string page : {"/", "/index.html", "/environment/", "/sqlite-guide.html"})
        EXPECT_FALSE(probe_detect(page.data(), page.size(), nullptr)) << page;
}

// The comments of the shipped files are read as documentation, so they must hold to
// what the daemon does: tracing is switched by SIGUSR2 (SIGUSR1 reopens the logs), and
// a status page put where a comment suggests must not take the port of a monitoring
// agent that commonly runs on the same machine.
TEST(ExamplesTest, CommentsHoldToWhatTheDaemonDoes)
{
    // node exporter, Prometheus, its push gateway and alert manager, Grafana, netdata
    const int taken[] = {9100, 9090, 9091, 9093, 3000, 19999};
    for (const fs::path &file : shipped_configurations()) {
        SCOPED_TRACE(file.string());
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            if (line.find("tracing") != std::string::npos &&
                line.find("SIG") != std::string::npos) {
                EXPECT_NE(line.find("SIGUSR2"), std::string::npos) << line;
                EXPECT_EQ(line.find("SIGUSR1"), std::string::npos) << line;
            }
            std::istringstream words(line);
            std::string name, address;
            int status_port = 0;
            if (!(words >> name >> address >> status_port) || name != "#status_listen")
                continue;
            for (int port : taken)
                EXPECT_NE(status_port, port) << line;
        }
    }
}

} // namespace
