#include "loadbalancer.h"

#include <cstdlib>
#include <cstring>

#include "currenttime.h"
#include "text.h"

static bool host_matches(const char *name, const char *host, int len);
static int loadbalancer_choose(loadbalancer *lb, int best, int candidate);
static void send_test_connection(loadbalancer *lb, int id);
static void connect_status(int fd, void *data, int error);

static bool names_server(const loadbalancer *lb, int id)
{
    return id >= 1 && id <= lb->nwebservers;
}

void loadbalancer_init(loadbalancer *lb, sockets *s, errorlog *log, const webserver *webservers,
                       int nwebservers)
{
    *lb = {};
    lb->webservers = webservers;
    lb->nwebservers = nwebservers;
    lb->errorlog = log;
    lb->sockets = s;
    for (int i = 0; i < nwebservers; i++) {
        if (webservers[i].nhosts > 0)
            lb->has_hosts = 1;
    }
}

const addr_slot *loadbalancer_getaddr(loadbalancer *lb, int id)
{
    if (!names_server(lb, id))
        return nullptr;
    return &lb->webservers[id - 1].addr;
}

int loadbalancer_is_server_down(loadbalancer *lb, int id)
{
    if (!names_server(lb, id))
        return 1;
    return lb->state[id - 1].down;
}

// A cookie may send the client back to its server only if that server serves the
// request's host, by the same rule as the choice.
int loadbalancer_is_valid(loadbalancer *lb, int id, const char *host, int len)
{
    if (!names_server(lb, id))
        return 0;
    const webserver *ws = &lb->webservers[id - 1];
    if (ws->nhosts == 0 || len <= 0)
        return 1;
    for (int h = 0; h < ws->nhosts; h++) {
        if (host_matches(ws->hosts[h], host, len))
            return 1;
    }
    return 0;
}

// Servers whose host names match the host come first; failing that, the servers
// without host names; failing that too (every server has names and none matched), 1.
int loadbalancer_get_id(loadbalancer *lb, const char *host, int len)
{
    int best = -1;
    if (lb->has_hosts && len > 0) {
        for (int i = 0; i < lb->nwebservers; i++) {
            const webserver *ws = &lb->webservers[i];
            for (int h = 0; h < ws->nhosts; h++) {
                if (host_matches(ws->hosts[h], host, len))
                    best = loadbalancer_choose(lb, best, i);
            }
        }
        if (best >= 0)
            return best + 1;
    }
    for (int i = 0; i < lb->nwebservers; i++) {
        if (lb->webservers[i].nhosts == 0)
            best = loadbalancer_choose(lb, best, i);
    }
    return best < 0 ? 1 : best + 1;
}

// Chooses as if server id were down; it still wins when every candidate is down.
int loadbalancer_get_another_id(loadbalancer *lb, int id, const char *host, int len)
{
    if (!names_server(lb, id))
        return loadbalancer_get_id(lb, host, len);
    webserver_state *st = &lb->state[id - 1];
    uint8_t down = st->down;
    st->down = 1;
    int next = loadbalancer_get_id(lb, host, len);
    st->down = down;
    return next;
}

int loadbalancer_is_candidate(loadbalancer *lb, int id, const char *host, int len)
{
    if (!names_server(lb, id) || lb->state[id - 1].down)
        return 0;
    const webserver *ws = &lb->webservers[id - 1];
    bool named = false; // some server names the host: only those are candidates
    for (int i = 0; lb->has_hosts && len > 0 && i < lb->nwebservers && !named; i++)
        for (int h = 0; h < lb->webservers[i].nhosts && !named; h++)
            named = host_matches(lb->webservers[i].hosts[h], host, len);
    if (!named)
        return ws->nhosts == 0;
    for (int h = 0; h < ws->nhosts; h++) {
        if (host_matches(ws->hosts[h], host, len))
            return 1;
    }
    return 0;
}

void loadbalancer_connect_started(loadbalancer *lb, int id)
{
    if (!names_server(lb, id))
        return;
    webserver_state *st = &lb->state[id - 1];
    st->active++;
    st->last_start = get_current_time();
}

// One failed connect marks a server down and starts a probe at once; later
// failures while it is down start none.
void loadbalancer_connect_done(loadbalancer *lb, int id, int failed)
{
    if (!names_server(lb, id))
        return;
    webserver_state *st = &lb->state[id - 1];
    st->active--;
    if (!failed) {
        st->down = 0;
        return;
    }
    if (st->down)
        return;
    st->down = 1;
    send_test_connection(lb, id);
}

void loadbalancer_check_webservers(loadbalancer *lb)
{
    for (int id = 1; id <= lb->nwebservers; id++) {
        if (lb->state[id - 1].down)
            send_test_connection(lb, id);
    }
}

// The length of the host without a ":port" at its end. The colon before the digits
// starts a port only after a bracketed address or in a host with no other colon: a
// bare IPv6 address ends in digits of its own.
static size_t without_port(const char *host, size_t len)
{
    size_t colon = len;
    while (colon > 0 && host[colon - 1] >= '0' && host[colon - 1] <= '9')
        colon--;
    if (colon == 0 || host[colon - 1] != ':')
        return len;
    colon--;
    if (colon > 0 && host[colon - 1] == ']')
        return colon;
    return memchr(host, ':', colon) ? len : colon;
}

// A configured name matches a host that is the same name, letter case and the host's
// port aside. A name "*.domain" matches every host that ends in ".domain" after at
// least one byte of its own: "a.domain" and "a.b.domain", never "domain" itself.
static bool host_matches(const char *name, const char *host, int len)
{
    size_t hlen = without_port(host, static_cast<size_t>(len));
    size_t nlen = strlen(name);
    if (nlen >= 2 && name[0] == '*' && name[1] == '.') {
        size_t suffix = nlen - 1; // ".domain"
        return hlen > suffix &&
               ascii_caseeq(name + 1, host + hlen - suffix, static_cast<int>(suffix));
    }
    return hlen == nlen && ascii_caseeq(name, host, static_cast<int>(nlen));
}

// The winner of the current best and a candidate (0-based positions, -1 none): an up
// server beats a down one, then fewer connections in progress, then the earlier last
// start; a full tie keeps the best, so table order decides.
static int loadbalancer_choose(loadbalancer *lb, int best, int candidate)
{
    if (best < 0)
        return candidate;
    if (candidate < 0)
        return best;
    const webserver_state *b = &lb->state[best];
    const webserver_state *c = &lb->state[candidate];
    if (b->down)
        return candidate;
    if (c->down)
        return best;
    if (b->active != c->active)
        return c->active < b->active ? candidate : best;
    return c->last_start < b->last_start ? candidate : best;
}

// Starts one bare TCP connect to a server marked down. Without a socket or memory no
// probe is made; the server stays down until the next check.
static void send_test_connection(loadbalancer *lb, int id)
{
    const addr_slot *addr = &lb->webservers[id - 1].addr;
    int fd = sockets_new(lb->sockets, addr->sa.sa_family);
    if (fd < 0)
        return;
    probe *p = static_cast<probe *>(malloc(sizeof(probe)));
    if (!p) {
        sockets_close(lb->sockets, fd);
        return;
    }
    p->lb = lb;
    p->id = id;
    if (errorlog_tracing(lb->errorlog))
        errorlog_printf(lb->errorlog, nullptr, "Checking if webserver %s is up",
                        sockets_to_string(addr));
    sockets_connect(lb->sockets, fd, addr, connect_status, p);
}

// A probe's outcome: an established connection brings the server back. Nothing is
// sent; the socket is closed either way. Probes leave active and last_start alone.
static void connect_status(int fd, void *data, int error)
{
    probe *p = static_cast<probe *>(data);
    loadbalancer *lb = p->lb;
    const webserver *ws = &lb->webservers[p->id - 1];
    if (error == 0)
        lb->state[p->id - 1].down = 0;
    else if (errorlog_tracing(lb->errorlog))
        errorlog_printf(lb->errorlog, nullptr, "Webserver %s is still down",
                        sockets_to_string(&ws->addr));
    sockets_close(lb->sockets, fd);
    free(p);
}
