// Forwarding and relaying are not built yet: an accepted request gets the 503
// reply, as when no web server can be reached.
#include "conn.h"

void conn_choose_server(conn *c) { conn_read_server_reply_done(c, CONN_CONNECT_FAILED); }

void conn_read_server_reply_done(conn *c, int status)
{
    if (Config.enable_debug && tarnvale->errorlog)
        errorlog_printf(tarnvale->errorlog, &c->client_addr, "Read http reply from server: status=%s",
                        conn_status_string(status));
    conn_write_error_reply(c, 503);
}
