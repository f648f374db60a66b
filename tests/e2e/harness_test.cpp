// The harness itself: the nginx back-end that proxy tests stand on, and curl
// against the daemon.
#include "harness.h"

class HarnessTest : public TarnvaleTest {};

TEST_F(HarnessTest, BackendServesItsDocumentRoot)
{
    if (!start_backend())
        GTEST_SKIP() << "nginx is not installed";
    run_result r = curl({"-i", "http://127.0.0.1:" + std::to_string(web.port) + "/"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("hello from the backend\n"), std::string::npos);
}

TEST_F(HarnessTest, CurlSeesTheBlockRedirect)
{
    ASSERT_TRUE(start_daemon(config()));
    run_result r = curl({"-i", "http://127.0.0.1:" + std::to_string(port) + "/a/x.bak"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, block_reply(BLOCK_URL));
}
