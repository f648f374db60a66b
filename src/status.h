#pragma once

#include <cstdint>
#include <type_traits>

#include "buffer.h"
#include "checks.h"

// The status page: counters kept on the event thread and served, in the Prometheus
// text exposition format, on a listener of its own (status_listen) that the site's
// listeners never share.

// Reply classes counted: [0] no reply sent, [1] to [5] the 1xx to 5xx classes.
constexpr int STATUS_REPLY_CLASSES = 6;

// Every counter of the page; one per process, in the server record, event thread
// only. A new counter is a field here and a row of the page's counter table in
// status.cpp.
struct status_counters {
    int32_t started;                        // cached-clock second of start-up
    uint64_t passed;                        // requests relayed to their end
    uint64_t blocked;                       // requests answered with the block
    uint64_t errors;                        // requests answered 503/404 or cut short
    uint64_t blocks[CheckCount];            // blocked, by the row of Checks
    uint64_t blocks_malformed;              // blocked by the request parser itself
    uint64_t replies[STATUS_REPLY_CLASSES]; // by the class of the status sent
};
static_assert(std::is_trivially_copyable_v<status_counters>);

// Counts one ended request: verdict (conn_verdict), the row of Checks + 1 of a
// blocking check (0: the parser refused the request) and the status sent (0: none).
void status_count_request(status_counters *st, int verdict, int blocked_by, int status);

// Appends the whole page to out: every counter, the open client and server
// connections, each web server's state, the logs' queues, the uptime. 0, or -1 when
// the buffer could not grow.
int status_page(buffer *out);

// The status listener on Config.status_listen, when one is configured: 0, or -1
// after an "ERROR: " message on standard error (as the site's listeners fail).
int status_listen();
