#pragma once

#include <cstdint>
#include <type_traits>

#include "conf.h"
#include "log.h"
#include "sockets.h"

// What the balancer knows of one web server beyond its configuration.
struct webserver_state {
    int active;     // connections started and not yet reported done
    int last_start; // cached-clock second of the last start; 0 if none
    uint8_t down;   // marked down after a failed connect
};
static_assert(std::is_trivially_copyable_v<webserver_state>);

// Chooses the web server of a request and keeps each server's health.
struct loadbalancer {
    const webserver *webservers;           // Config's table: addresses and host names; read only
    int nwebservers;                       // 1 to 64
    struct errorlog *errorlog;             // for trace messages; may be NULL
    struct sockets *sockets;               // for probe connections
    uint8_t has_hosts;                     // some server has host names
    webserver_state state[MAX_WEBSERVERS]; // of webservers[i], changed as connections
                                           // start and end and as probes answer
};
static_assert(std::is_trivially_copyable_v<loadbalancer>);

// Context of one probe connection: malloc'd when the probe starts, freed when it ends.
struct probe {
    loadbalancer *lb; // the balancer whose server is probed
    int id;           // the server probed
};
static_assert(std::is_trivially_copyable_v<probe>);

// Ids are 1-based positions in the webserver table; 0 and ids above the count name
// none. Host names come as the request's bytes (not NUL-terminated); len 0 means
// the request named no host. Event thread only.

// Fills the record: has_hosts when some server has host names, every server up, idle
// and never started.
void loadbalancer_init(loadbalancer *lb, sockets *s, errorlog *log, const webserver *webservers,
                       int nwebservers);
// The server's address, or NULL when the id names no server.
const addr_slot *loadbalancer_getaddr(loadbalancer *lb, int id);
// The server's down flag; 1 when the id names no server.
int loadbalancer_is_server_down(loadbalancer *lb, int id);
// A server serves a host when it has no host names, or one of its names is the
// host's name: compared whole, without letter case and without the host's ":port";
// a name "*.domain" stands for every name under domain, not for domain itself.

// 1 when a cookie's id names a server that serves the host, else 0.
int loadbalancer_is_valid(loadbalancer *lb, int id, const char *host, int len);
// Chooses a server for the host: among the servers with a name of the host, else
// among those without names, else 1. Always a valid id.
int loadbalancer_get_id(loadbalancer *lb, const char *host, int len);
// Chooses again as if server id were down; id itself comes back when every other
// candidate is down too.
int loadbalancer_get_another_id(loadbalancer *lb, int id, const char *host, int len);
// 1 when the server is up and among those loadbalancer_get_id chooses from for the
// host (the servers that name it, or failing those the servers without names), so
// that a connection kept to it may carry the request; else 0.
int loadbalancer_is_candidate(loadbalancer *lb, int id, const char *host, int len);
// A connect to the server is about to start: one more active, last_start = now.
void loadbalancer_connect_started(loadbalancer *lb, int id);
// A connection to the server has ended: one less active; success clears down, a
// failure marks an up server down and starts one probe at once.
void loadbalancer_connect_done(loadbalancer *lb, int id, int failed);
// Starts one probe of every server marked down, in id order.
void loadbalancer_check_webservers(loadbalancer *lb);
