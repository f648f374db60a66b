#pragma once

// Every config_init probes the descriptor capacity by opening sockets until refused;
// a test binary that includes this header runs with a small limit, so each run is
// quick. Include it in one file of the binary.
#include <gtest/gtest.h>

#include <sys/resource.h>

constexpr rlim_t TEST_FD_LIMIT = 256;

class LowFdLimit : public testing::Environment {
  public:
    void SetUp() override
    {
        rlimit rl{};
        getrlimit(RLIMIT_NOFILE, &rl);
        if (rl.rlim_cur > TEST_FD_LIMIT) {
            rl.rlim_cur = TEST_FD_LIMIT;
            setrlimit(RLIMIT_NOFILE, &rl);
        }
    }
};
[[maybe_unused]] inline testing::Environment *const low_fd_limit =
    testing::AddGlobalTestEnvironment(new LowFdLimit);
