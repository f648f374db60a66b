// Host-name resolution is not built yet: every lookup fails.
#include "dns.h"

#include "currenttime.h"

int dns_init(dns *d, int size, int expires)
{
    queue_init(&d->requests, 16);
    queue_init(&d->results, 16);
    pool_init(&d->request_pool, sizeof(dns_request), 16);
    d->size = size;
    d->expires = expires;
    return 0;
}

dns_request *dns_alloc_request(dns *d) { return static_cast<dns_request *>(pool_alloc(&d->request_pool)); }
void dns_free_request(dns *d, dns_request *req) { pool_free(&d->request_pool, req); }

void dns_lookup(dns *d, dns_request *req)
{
    req->failed = 1;
    queue_add(&d->results, req);
}

int dns_getresults(dns *d, dns_request **out, int max)
{
    return queue_remove_many(&d->results, reinterpret_cast<void **>(out), max);
}

void dns_remove(dns *, const char *, int) {}

uint32_t hash_item(const char *bytes, int len, uint32_t n)
{
    uint32_t h = 53;
    for (int i = 0; i < len; i++)
        h = (h * 31u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(bytes[i])))) % n;
    return h % n;
}
