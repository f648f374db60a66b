#include "dns.h"

#include <cassert>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "addr.h"
#include "currenttime.h"
#include "text.h"

// Work area of one system lookup; a name with too many aliases or addresses for it
// fails like a name that does not resolve.
constexpr int DNS_WORK_SIZE = 2048;

static int dns_start_workers(dns *d);
static void dns_answer(dns *d, dns_request *req);
static void waiting_remove(dns *d, dns_request *req);
static void *dns_thread(void *arg);
static const char *first_refused(char **list);
static dns_entry *hashtable_lookup(dns *d, const char *name, int len);
static void dns_cache_add(dns *d, const dns_request *req);
static void dns_remove_entry(dns *d, dns_entry *e);
static void lru_addItem(dns *d, dns_entry *e);
static void lru_removeItem(dns_entry *e);

// The bucket count for a cache of `size`: the smallest odd number not below it that
// neither 3 nor 5 divides, so that the hash spreads over all buckets.
static constexpr int dns_bucket_count(int size)
{
    int n = size < 1 ? 1 : size;
    while (n % 2 == 0 || n % 3 == 0 || n % 5 == 0)
        n++;
    return n;
}
static_assert(dns_bucket_count(DNS_CACHE_SIZE) == 10001);
static_assert(dns_bucket_count(9) == 11);
static_assert(dns_bucket_count(25) == 29);

int dns_init(dns *d, int size, int expires, int max_lookups)
{
    if (dns_cache_init(d, size, expires, max_lookups) < 0)
        return -1;
    d->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (d->wake_fd < 0)
        return -1;
    return dns_start_workers(d);
}

int dns_cache_init(dns *d, int size, int expires, int max_lookups)
{
    *d = {};
    d->wake_fd = -1;
    d->size = size > 0 ? size : 0;
    d->expires = expires;
    d->max_lookups = max_lookups > 0 ? max_lookups : 1;
    // Every block out fits either queue at once (a ring keeps one slot free), so the
    // adds never need to grow a ring and a lookup is never lost to a refused growth.
    int rc = queue_init(&d->requests, d->max_lookups + 1);
    if (queue_init(&d->results, d->max_lookups + 1) < 0 || rc < 0)
        return -1;
    pool_init(&d->request_pool, sizeof(dns_request), d->max_lookups / 3);
    if (d->size == 0)
        return 0;

    pool_init(&d->entries, sizeof(dns_entry), 2 * d->size / 3);
    d->nbuckets = dns_bucket_count(d->size);
    d->buckets = static_cast<dns_entry **>(calloc(d->nbuckets, sizeof(dns_entry *)));
    d->lru_head = static_cast<dns_entry *>(pool_alloc(&d->entries));
    d->lru_tail = static_cast<dns_entry *>(pool_alloc(&d->entries));
    if (!d->buckets || !d->lru_head || !d->lru_tail)
        return -1;
    *d->lru_head = {};
    *d->lru_tail = {};
    d->lru_head->lru_next = d->lru_tail;
    d->lru_tail->lru_prev = d->lru_head;
    return 0;
}

dns_request *dns_alloc_request(dns *d)
{
    if (d->lookups >= d->max_lookups)
        return nullptr;
    auto *req = static_cast<dns_request *>(pool_alloc(&d->request_pool));
    if (req)
        d->lookups++;
    return req;
}

void dns_free_request(dns *d, dns_request *req)
{
    if (!req)
        return;
    d->lookups--;
    pool_free(&d->request_pool, req);
}

void dns_lookup(dns *d, dns_request *req)
{
    req->failed = 0;
    req->cached = 0;
    req->abandoned = 0;
    req->waiting = 1;
    req->next = nullptr;
    req->prev = d->newest;
    if (d->newest)
        d->newest->next = req;
    else
        d->waiting = req;
    d->newest = req;
    if (d->size > 0) {
        dns_entry *e = hashtable_lookup(d, req->name, req->len);
        // An entry is still good in the very second it expires.
        if (e && e->expires >= get_current_time()) {
            lru_removeItem(e);
            lru_addItem(d, e);
            memcpy(req->addr, e->addr, sizeof(req->addr));
            req->cached = 1;
            dns_answer(d, req);
            return;
        }
        if (e) {
            dns_remove_entry(d, e);
            pool_free(&d->entries, e);
        }
    }
    int rc = queue_add(&d->requests, req);
    assert(rc == 0); // sized for every block out (dns_cache_init)
    (void)rc;
}

int dns_getresults(dns *d, dns_request **out, int max)
{
    int took = queue_remove_many(&d->results, reinterpret_cast<void **>(out), max);
    int n = 0;
    for (int i = 0; i < took; i++) {
        dns_request *req = out[i];
        // Lookups of one name are not merged: the first answer is kept, later ones
        // dropped. An abandoned lookup's answer still serves the next one.
        if (d->size > 0 && !req->failed && !req->cached && req->len >= 0 &&
            req->len < DNS_CACHE_NAME && !hashtable_lookup(d, req->name, req->len))
            dns_cache_add(d, req);
        if (req->abandoned) {
            dns_free_request(d, req);
            continue;
        }
        waiting_remove(d, req);
        out[n++] = req;
    }
    return n;
}

dns_request *dns_take_expired(dns *d, int now)
{
    for (dns_request *req = d->waiting; req; req = req->next) {
        if (req->deadline > 0 && req->deadline < now) {
            waiting_remove(d, req);
            req->abandoned = 1;
            return req;
        }
    }
    return nullptr;
}

void dns_cancel(dns *d, const void *data)
{
    for (dns_request *req = d->waiting; req;) {
        dns_request *next = req->next;
        if (req->data == data) {
            waiting_remove(d, req);
            req->abandoned = 1;
        }
        req = next;
    }
}

void dns_remove(dns *d, const char *name, int len)
{
    if (d->size == 0)
        return;
    dns_entry *e = hashtable_lookup(d, name, len);
    if (!e)
        return;
    dns_remove_entry(d, e);
    pool_free(&d->entries, e);
}

void dns_clear_wakeup(dns *d)
{
    uint64_t count;
    if (d->wake_fd >= 0)
        (void)!read(d->wake_fd, &count, sizeof count);
}

// Hands a finished request to the event thread, and wakes it if it sleeps in its wait.
static void dns_answer(dns *d, dns_request *req)
{
    int rc = queue_add(&d->results, req);
    assert(rc == 0); // sized for every block out (dns_cache_init)
    (void)rc;
    if (d->wake_fd >= 0) {
        uint64_t one = 1;
        (void)!write(d->wake_fd, &one, sizeof one);
    }
}

static int dns_start_workers(dns *d)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return -1;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = 0;
    for (int i = 0; i < DNS_THREADS && rc == 0; i++) {
        pthread_t tid;
        if (pthread_create(&tid, &attr, dns_thread, d) != 0)
            rc = -1;
    }
    pthread_attr_destroy(&attr);
    return rc;
}

// The first of the name's addresses that host mode may never reach, else its first
// address. Answering with a refused one makes the connect check refuse the name,
// whichever order the name server chose: a name that also points at the machine's
// own services is not a name to follow.
static const char *first_refused(char **list)
{
    for (char **p = list; *p; p++) {
        addr_slot a = {};
        a.in4.sin_family = AF_INET;
        memcpy(&a.in4.sin_addr, *p, 4);
        if (addr_is_refused_target(&a, false))
            return *p;
    }
    return list[0];
}

// A worker: resolves one request at a time for the life of the process. It touches
// only the two queues and the request it holds, never the cache, the pools or the clock.
static void *dns_thread(void *arg)
{
    dns *d = static_cast<dns *>(arg);
    signal(SIGPIPE, SIG_IGN);
    char work[DNS_WORK_SIZE];
    for (;;) {
        dns_request *req = static_cast<dns_request *>(queue_remove_wait(&d->requests));
        hostent host = {};
        hostent *result = nullptr;
        int herr = 0;
        memset(work, 0, sizeof(work));
        int rc = gethostbyname_r(req->name, &host, work, sizeof(work), &result, &herr);
        if (rc == 0 && result && result->h_length == 4 && result->h_addr_list &&
            result->h_addr_list[0]) {
            memcpy(req->addr, first_refused(result->h_addr_list), sizeof(req->addr));
        } else {
            memset(req->addr, 0, sizeof(req->addr));
            req->failed = 1;
        }
        // No host is reached through 0.0.0.0/8.
        if (req->addr[0] == 0)
            req->failed = 1;
        dns_answer(d, req);
    }
    return nullptr;
}

// Takes a lookup out of the list of those owed their callback; one not in it (an
// answer made up by a test) is left alone.
static void waiting_remove(dns *d, dns_request *req)
{
    if (!req->waiting)
        return;
    if (req->prev)
        req->prev->next = req->next;
    else
        d->waiting = req->next;
    if (req->next)
        req->next->prev = req->prev;
    else
        d->newest = req->prev;
    req->prev = nullptr;
    req->next = nullptr;
    req->waiting = 0;
}

// The cached entry of the name, or NULL. The bucket comes from the case-sensitive
// hash, so forms of a name that differ in case normally miss each other.
static dns_entry *hashtable_lookup(dns *d, const char *name, int len)
{
    if (len < 0 || len >= DNS_CACHE_NAME)
        return nullptr;
    dns_entry *e = d->buckets[hash_item(name, len, d->nbuckets)];
    for (; e; e = e->next) {
        if (e->len == len && ascii_caseeq(e->name, name, len))
            return e;
    }
    return nullptr;
}

// Enters a successful answer; a full cache gives up its least recently used entry,
// whose block is reused in place.
static void dns_cache_add(dns *d, const dns_request *req)
{
    dns_entry *e;
    if (d->count >= d->size) {
        e = d->lru_head->lru_next;
        dns_remove_entry(d, e);
    } else {
        e = static_cast<dns_entry *>(pool_alloc(&d->entries));
        if (!e)
            return;
    }
    *e = {};
    memcpy(e->name, req->name, req->len);
    e->len = req->len;
    memcpy(e->addr, req->addr, sizeof(e->addr));
    e->expires = get_current_time() + d->expires;

    dns_entry **link = &d->buckets[hash_item(e->name, e->len, d->nbuckets)];
    while (*link)
        link = &(*link)->next;
    *link = e;
    lru_addItem(d, e);
    d->count++;
}

// Unlinks the entry from its bucket and the recency list; the block stays the caller's.
static void dns_remove_entry(dns *d, dns_entry *e)
{
    dns_entry **link = &d->buckets[hash_item(e->name, e->len, d->nbuckets)];
    while (*link && *link != e)
        link = &(*link)->next;
    if (*link)
        *link = e->next;
    e->next = nullptr;
    lru_removeItem(e);
    d->count--;
}

// Puts the entry at the fresh end, right before the tail sentinel.
static void lru_addItem(dns *d, dns_entry *e)
{
    dns_entry *last = d->lru_tail->lru_prev;
    e->lru_prev = last;
    e->lru_next = d->lru_tail;
    last->lru_next = e;
    d->lru_tail->lru_prev = e;
}

static void lru_removeItem(dns_entry *e)
{
    e->lru_prev->lru_next = e->lru_next;
    e->lru_next->lru_prev = e->lru_prev;
    e->lru_prev = nullptr;
    e->lru_next = nullptr;
}
