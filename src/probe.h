#pragma once

#include <cstddef>

// Probes for files a web site must never serve: server configuration and secrets,
// version-control and editor leftovers, backups and database dumps, and the tricks
// that make a server run an uploaded file as a script. Works on the path the server
// will use (split at the raw "?", decoded and resolved). Pure code: no allocation,
// no state, time linear in the length.

// Why a path was judged a probe, for tests and traces.
struct probe_finding {
    const char *reason; // a short constant text ("secret file", "backup", ...)
    const char *what;   // the table entry or trick that matched
};

// True when the path names a known sensitive file, directory or backup (the table
// in probe.cpp). A configured pattern takes this part's place.
bool probe_known_file(const char *path, size_t len, probe_finding *why);

// True when the path plays a script-extension trick: a script name that goes on
// inside its segment ("x.php.txt", "x.asp;.jpg", "index.php_old", "x.php::$DATA"),
// a script followed by extra path ending in an image or text name ("x.asp/1.jpg"),
// an image followed by a script name ("1.jpg/x.php"), or a NUL. Ordinary extra path
// ("/index.php/blog/2024/post", "/Service.asmx/GetItems") and parameters after ";"
// ("login.jsp;jsessionid=A1") are no trick.
bool probe_script_trick(const char *path, size_t len, probe_finding *why);

// Both of the above. `why` may be NULL.
bool probe_detect(const char *path, size_t len, probe_finding *why);
