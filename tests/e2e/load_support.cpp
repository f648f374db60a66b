/*
 * Helpers for the load tests: an abortive close, a wait for a changing count to hold still, and a
 * table of faulty web-server replies chosen by request path.
 */
#include "load_support.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "harness.h"
#include "proxy_fixture.h"

void reset_close(int fd)
{
    // Lingering on with a zero time-out makes close drop any unsent data and send a reset.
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
            // Readings of 14 and then 14 settle on 14, but 0 and then 0 never settle.
            return now > 0 && now == before;
        },
        timeout_ms);
    return settled ? now : -1;
}

bool fault_reply(const std::string &path, ScriptedReply *reply)
{
    // For any other path the reply is left untouched.
    if (path == "/chunked")
        *reply = scripted_chunked({"a", pattern_bytes(5000), "b"});
    else if (path == "/unframed")
        *reply = scripted_unframed(pattern_bytes(6000));
    else if (path == "/close")
        *reply = ScriptedReply{}.close();
    else if (path == "/reset")
        *reply = ScriptedReply{}.send("HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\nabc").reset();
    else if (path == "/error")
        *reply = scripted_reply(500, "oops");
    else
        return false;
    return true;
}
