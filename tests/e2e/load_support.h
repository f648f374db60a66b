#pragma once

// What the hostile-client, fault, capacity and soak tests share.

#include <functional>
#include <string>

#include "backend.h"

// Closes with an RST instead of a FIN: the daemon sees ECONNRESET, not end of file.
void reset_close(int fd);

// Reads count() until two readings 200 ms apart agree on a positive figure and
// returns it; -1 when that does not happen within timeout_ms. Used on the daemon's
// descriptor count, which settles once connections in passing are gone.
int settled_count(const std::function<int()> &count, int timeout_ms = 5000);

// The web server's faulty and unusual replies that the load tests mix in, by path:
// /chunked, /unframed, /close (no reply), /reset (cut off mid-body), /error (500).
// False for any other path.
bool fault_reply(const std::string &path, ScriptedReply *reply);
