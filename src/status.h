#pragma once

#include "buffer.h"

// The status page: the server's counters (status_counters, kept by the connections'
// finish step) served, in the Prometheus text exposition format, on a listener of
// its own (status_listen) that the site's listeners never share.

// Appends the whole page to out: every counter, the open client and server
// connections, each web server's state, the logs' queues, the uptime. 0, or -1 when
// the buffer could not grow.
int status_page(buffer *out);

// The status listener on Config.status_listen, when one is configured: 0, or -1
// after an "ERROR: " message on standard error (as the site's listeners fail).
int status_listen();
