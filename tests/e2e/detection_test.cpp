// Detection quality through the live daemon: the labelled development corpus is
// replayed against tarnvale in front of a web server, and each category must stay
// at its goal. The web-shell check is switched on for this run (it is off by default).
#include "harness.h"

#include <string>

namespace {

// Reads the replay summary and holds every category to its goal; prints the table.
constexpr const char CHECK[] = R"PY(
import json, sys
s = json.load(open(sys.argv[1]))
floors = {"sqli-query": 98.0, "sqli-body": 98.0, "sqli-cookie": 98.0, "upload-webshell": 95.0}
ceilings = {"benign-query": 2.0, "benign-body": 2.0, "benign-cookie": 2.0, "benign-upload": 0.0}
bad = []
for name, c in s["categories"].items():
    print("%-16s %-6s %4d records %4d blocked %3d errors %6.1f%%" %
          (name, c["label"], c["records"], c["blocked"], c["errors"], c["rate"]))
    if name in floors and c["rate"] < floors[name]:
        bad.append("%s caught %.1f%% < %.1f%%" % (name, c["rate"], floors[name]))
    if name in ceilings and c["rate"] > ceilings[name]:
        bad.append("%s blocked %.1f%% > %.1f%%" % (name, c["rate"], ceilings[name]))
    if c["errors"]:
        bad.append("%s: %d requests failed" % (name, c["errors"]))
print("detection %.1f%%, false positives %.1f%%" % (s["detection_rate"], s["false_positive_rate"]))
for b in bad:
    print("FAIL: " + b)
sys.exit(1 if bad else 0)
)PY";

class DetectionTest : public TarnvaleTest {};

TEST_F(DetectionTest, DevelopmentCorpusMeetsTheGoals)
{
    ASSERT_TRUE(start_backend());
    ASSERT_TRUE(start_daemon(config("enable_sec_upload yes\n")));

    const std::string corpus = std::string(TARNVALE_SOURCE_DIR) + "/tests/corpus";
    const std::string summary = dir + "/summary.json";
    spawn_options opts;
    opts.stdout_path = summary;
    run_result replay =
        run_program({"/usr/bin/python3", corpus + "/replay.py", "--port", std::to_string(port),
                     "--blocked-status", "302", "--json", corpus + "/dev.jsonl"},
                    opts, 240000);
    ASSERT_EQ(replay.status, 0) << replay.err;

    write_file(dir + "/check.py", CHECK);
    run_result check = run_program({"/usr/bin/python3", dir + "/check.py", summary});
    std::printf("%s", check.out.c_str());
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

} // namespace
