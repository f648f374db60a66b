#pragma once

#include <cstdint>
#include <type_traits>

#include "pool.h"
#include "queue.h"
#include "sockets.h"

constexpr int DNS_NAME_SIZE = 64;  // request names: at most 63 bytes and a NUL
constexpr int DNS_CACHE_NAME = 40; // names of 40 bytes or more are never cached
constexpr int DNS_CACHE_SIZE = 10000;
constexpr int DNS_THREADS = 3;

// One lookup in flight.
struct dns_request {
    char name[DNS_NAME_SIZE]; // NUL-terminated, at most 63 bytes
    int8_t len;               // length of name
    uint8_t addr[4];          // resolved IPv4 address, network order; 0 on failure
    dns_callback callback;    // called with the result on the event thread
    uint8_t failed;           // the name did not resolve
    uint8_t cached;           // the answer came from the cache
    void *data;               // for the callback
};
static_assert(std::is_trivially_copyable_v<dns_request>); // pool blocks of sizeof(dns_request)

// One cached name.
struct dns_entry {
    char name[DNS_CACHE_NAME]; // first len bytes of the name
    int8_t len;
    uint8_t addr[4];           // IPv4, network order
    int expires;               // cached-clock second up to which it may be used
    dns_entry *next;           // next in the same bucket
    dns_entry *lru_prev;       // neighbours in the recency list
    dns_entry *lru_next;
};
static_assert(std::is_trivially_copyable_v<dns_entry>); // pool blocks of sizeof(dns_entry)

struct dns {
    int count;               // entries in the cache
    int size;                // most entries; 0 = no cache
    pool entries;            // dns_entry blocks
    int nbuckets;            // smallest odd number >= size divisible by neither 3 nor 5
    dns_entry **buckets;
    dns_entry *lru_head;     // sentinel; the entry after it is the least recently used
    dns_entry *lru_tail;     // sentinel; fresh entries go right before it
    struct queue requests;   // event thread -> workers
    struct queue results;    // workers (and cache hits) -> event thread
    pool request_pool;       // dns_request blocks
    int expires;             // entry lifetime, seconds
};

// Sets up the record and starts three detached workers. 0, or -1 when a worker
// cannot be started.
int dns_init(dns *d, int size, int expires);
dns_request *dns_alloc_request(dns *d);
void dns_free_request(dns *d, dns_request *req);
// Answers from the cache through results, or hands the request to a worker.
void dns_lookup(dns *d, dns_request *req);
// Takes up to max finished requests, enters new answers into the cache.
int dns_getresults(dns *d, dns_request **out, int max);
void dns_remove(dns *d, const char *name, int len);
uint32_t hash_item(const char *bytes, int len, uint32_t n);
