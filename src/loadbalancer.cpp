// Server choice is not built yet: always the first web server, never down.
#include "loadbalancer.h"

void loadbalancer_init(loadbalancer *lb, sockets *s, errorlog *log, webserver *webservers,
                       int nwebservers)
{
    lb->webservers = webservers;
    lb->nwebservers = nwebservers;
    lb->errorlog = log;
    lb->sockets = s;
    lb->has_hosts = 0;
}

const addr_slot *loadbalancer_getaddr(loadbalancer *lb, int id)
{
    if (id < 1 || id > lb->nwebservers)
        return nullptr;
    return &lb->webservers[id - 1].addr;
}

int loadbalancer_is_server_down(loadbalancer *lb, int id) { return id < 1 || id > lb->nwebservers; }
int loadbalancer_is_valid(loadbalancer *lb, int id, const char *, int) { return id >= 1 && id <= lb->nwebservers; }
int loadbalancer_get_id(loadbalancer *, const char *, int) { return 1; }
int loadbalancer_get_another_id(loadbalancer *, int, const char *, int) { return 1; }
void loadbalancer_connect_started(loadbalancer *, int) {}
void loadbalancer_connect_done(loadbalancer *, int, int) {}
void loadbalancer_check_webservers(loadbalancer *) {}
