// The XSS and probe detectors over the corpus of tests/corpus/detect/, as the
// inspection hands them their bytes: a query value inside a decoded URL, a decoded
// form field, and the path the web server will use. The corpus has a tuning part and
// a reporting part (tools/xss_probe_corpus.py); this test judges the reporting part
// against the goals and prints the figures of both.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "http.h"
#include "probe.h"
#include "text.h"
#include "xss.h"

namespace {

const std::string DIR = std::string(TARNVALE_SOURCE_DIR) + "/tests/corpus/detect/";

std::vector<std::string> lines(const std::string &name)
{
    std::vector<std::string> out;
    std::ifstream in(DIR + name);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// What urldecode makes of the bytes, as the URL, cookie and form places decode.
std::string decoded(const std::string &text)
{
    std::string copy = text;
    copy.push_back('\0');
    int n = urldecode(copy.data(), static_cast<int>(text.size()));
    copy.resize(static_cast<size_t>(n));
    return copy;
}

// A corpus line of text with its escaped line ends and tabs restored.
std::string text_of(std::string line)
{
    for (const auto &[from, to] : {std::pair{"%0A", "\n"}, {"%0D", "\r"}, {"%09", "\t"}})
        for (size_t at; (at = line.find(from)) != std::string::npos;)
            line.replace(at, 3, to);
    return line;
}

bool xss_in_query(const std::string &value)
{
    std::string url = decoded("/search?lang=en&q=" + value);
    return xss_detect(url.data(), url.size(), nullptr);
}

bool xss_in_text(const std::string &line)
{
    std::string t = text_of(line);
    return xss_detect(t.data(), t.size(), nullptr);
}

bool probe_in_path(const std::string &target)
{
    int p = url_path_length(target.data(), static_cast<int>(target.size()));
    std::string path = decoded(target.substr(0, static_cast<size_t>(p)));
    int n = path_resolve(path.data(), static_cast<int>(path.size()));
    return probe_detect(path.data(), static_cast<size_t>(n), nullptr);
}

struct figure {
    size_t hits = 0;
    size_t total = 0;
    double percent() const { return total ? 100.0 * double(hits) / double(total) : 0.0; }
};

figure measure(const std::string &name, bool (*judge)(const std::string &), bool show_hits)
{
    figure f;
    for (const std::string &line : lines(name)) {
        bool hit = judge(line);
        f.total++;
        f.hits += hit;
        if (hit == show_hits && getenv("TARNVALE_DETECT_VERBOSE"))
            printf("  %s: %s\n", name.c_str(), line.c_str());
    }
    return f;
}

struct goal {
    const char *set;
    bool (*judge)(const std::string &);
    bool attack;   // goal is a least share found; otherwise a largest share blocked
    double target; // percent
};

TEST(XssDetectionTest, ReportingSplitMeetsTheGoals)
{
    const goal goals[] = {
        {"xss-attack", xss_in_query, true, 97.0},   {"probe-attack", probe_in_path, true, 95.0},
        {"path-benign", probe_in_path, false, 1.0}, {"text-benign", xss_in_text, false, 0.3},
        {"text-benign", xss_in_query, false, 0.3},
    };
    printf("%-14s %-8s %22s %22s\n", "set", "place", "tune", "report");
    for (const goal &g : goals) {
        SCOPED_TRACE(g.set);
        // The tuning figures are printed for comparison only; the test judges the
        // reporting part, which no tuning looked at.
        figure tune = measure(std::string(g.set) + "-tune.txt", g.judge, !g.attack);
        figure report = measure(std::string(g.set) + "-report.txt", g.judge, !g.attack);
        const char *place = g.judge == xss_in_query  ? "query"
                            : g.judge == xss_in_text ? "field"
                                                     : "path";
        printf("%-14s %-8s %6zu/%-6zu %6.2f%% %6zu/%-6zu %6.2f%%\n", g.set, place, tune.hits,
               tune.total, tune.percent(), report.hits, report.total, report.percent());
        ASSERT_GT(report.total, 1000u) << "the corpus is missing";
        if (g.attack)
            EXPECT_GE(report.percent(), g.target);
        else
            EXPECT_LE(report.percent(), g.target);
    }
}

} // namespace
