#include "load_support.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "harness.h"

void reset_close(int fd)
{
    linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

int settled_count(const std::function<int()> &count, int timeout_ms)
{
    int now = count();
    bool settled = wait_until(
        [&] {
            int before = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            now = count();
            return now > 0 && now == before;
        },
        timeout_ms);
    return settled ? now : -1;
}
