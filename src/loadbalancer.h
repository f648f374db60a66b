#pragma once

#include <cstdint>

#include "conf.h"
#include "log.h"
#include "sockets.h"

// Chooses the web server of a request and keeps each server's health.
struct loadbalancer {
    webserver *webservers;    // Config's table; state lives in each entry
    int nwebservers;          // 1 to 64
    struct errorlog *errorlog; // for trace messages; may be NULL
    struct sockets *sockets;  // for probe connections
    uint8_t has_hosts;        // some server has host names
};

// Context of one probe connection.
struct probe {
    loadbalancer *lb;
    int id;
};

// Ids are 1-based positions in the webserver table; 0 and ids above the count name none.
void loadbalancer_init(loadbalancer *lb, sockets *s, errorlog *log, webserver *webservers,
                       int nwebservers);
const addr_slot *loadbalancer_getaddr(loadbalancer *lb, int id);
int loadbalancer_is_server_down(loadbalancer *lb, int id);
int loadbalancer_is_valid(loadbalancer *lb, int id, const char *host, int len);
int loadbalancer_get_id(loadbalancer *lb, const char *host, int len);
int loadbalancer_get_another_id(loadbalancer *lb, int id, const char *host, int len);
void loadbalancer_connect_started(loadbalancer *lb, int id);
void loadbalancer_connect_done(loadbalancer *lb, int id, int failed);
void loadbalancer_check_webservers(loadbalancer *lb);
