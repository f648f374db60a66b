#pragma once

#include "buffer.h"
#include "conn.h"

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

// The counters of this process: the record a previous process handed over through
// the descriptor (fd >= 0) when its layout is this build's, so that counts and uptime
// go on across a reload; else a fresh record in new shared memory (on the heap when
// none can be had: the counts then start again at the next reload). Takes the
// descriptor over (closed when not used). Never NULL.
status_counters *status_init(int fd);
// The descriptor of the shared record, for a reload to hand on; -1 when there is none.
int status_counters_fd();
