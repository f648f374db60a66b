#pragma once

#include <cstdint>
#include <type_traits>

#include "pool.h"
#include "queue.h"

constexpr int DNS_NAME_SIZE = 64;  // request names: at most 63 bytes and a NUL
constexpr int DNS_CACHE_NAME = 40; // names of 40 bytes or more are never cached
constexpr int DNS_CACHE_SIZE = 10000;
constexpr int DNS_THREADS = 3;

// The answer to one lookup, called on the event thread. addr: 4-byte IPv4 address in
// network order, valid during the call only (NULL when failed is ETIMEDOUT); failed:
// 0 when resolved, ETIMEDOUT when the deadline passed first, another nonzero value
// when the name did not resolve.
typedef void (*dns_callback)(const void *addr, void *data, int failed);

// One lookup in flight. A worker reads name and len and writes addr and failed; every
// other field belongs to the event thread, which may change it while a worker holds
// the request.
struct dns_request {
    char name[DNS_NAME_SIZE]; // NUL-terminated, at most 63 bytes
    int8_t len;               // length of name
    uint8_t addr[4];          // resolved IPv4 address, network order; 0 on failure
    dns_callback callback;    // called with the result on the event thread
    uint8_t failed;           // the name did not resolve
    uint8_t cached;           // the answer came from the cache
    uint8_t waiting;          // in the dns's list of lookups owed their callback
    uint8_t abandoned;        // timed out or cancelled: its answer is dropped on return
    int deadline;             // cached-clock second after which it times out; 0 none
    void *data;               // for the callback
    dns_request *prev;        // neighbours in the waiting list
    dns_request *next;
};
static_assert(std::is_trivially_copyable_v<dns_request>); // pool blocks of sizeof(dns_request)

// One cached name.
struct dns_entry {
    char name[DNS_CACHE_NAME]; // first len bytes of the name
    int8_t len;
    uint8_t addr[4];     // IPv4, network order
    int expires;         // cached-clock second up to which it may be used
    dns_entry *next;     // next in the same bucket
    dns_entry *lru_prev; // neighbours in the recency list
    dns_entry *lru_next;
};
static_assert(std::is_trivially_copyable_v<dns_entry>); // pool blocks of sizeof(dns_entry)

// The resolver: three workers behind two queues, and the cache of the event thread.
// Everything but the two queues belongs to the event thread. A request block is
// given back exactly once: when it returns through dns_getresults, whether its
// lookup was answered, timed out or cancelled meanwhile.
struct dns {
    int count;             // entries in the cache
    int size;              // most entries; 0 = no cache
    pool entries;          // dns_entry blocks (and the two sentinels)
    int nbuckets;          // smallest odd number >= size divisible by neither 3 nor 5
    dns_entry **buckets;   // nbuckets chains; NULL when there is no cache
    dns_entry *lru_head;   // sentinel; the entry after it is the least recently used
    dns_entry *lru_tail;   // sentinel; fresh entries go right before it
    struct queue requests; // event thread -> workers
    struct queue results;  // workers (and cache hits) -> event thread
    pool request_pool;     // dns_request blocks
    int max_lookups;       // most request blocks out at once; both queues hold as many
    int lookups;           // request blocks out (handed out and not yet given back)
    dns_request *waiting;  // oldest lookup still owed its callback; NULL when none
    dns_request *newest;   // the last of that list
    int expires;           // entry lifetime, seconds
    int wake_fd;           // eventfd written after each answer, so that the event
                           // thread need not poll for them; -1 without workers
};

// Sets up the record (dns_cache_init), the wake-up descriptor and starts three detached workers
// that serve it for the life of the process, so the record must never move or end. 0, or -1 when
// the record cannot be set up or a worker cannot be started.
int dns_init(dns *d, int size, int expires, int max_lookups);
// Sets up the queues, the request pool and, when size > 0, the cache, without
// starting workers: until dns_init runs, requests wait in `requests` and nothing
// answers them but the caller itself (tests play the workers' part this way).
// max_lookups (at least 1) request blocks may be out at once; both queues are sized
// for all of them, so no add to either is ever refused. 0, or -1 when a queue, the
// buckets or the sentinels cannot be allocated.
int dns_cache_init(dns *d, int size, int expires, int max_lookups);
// A request block from the pool (not cleared), or NULL when max_lookups are out or
// the heap has none; dns_free_request gives it back.
dns_request *dns_alloc_request(dns *d);
void dns_free_request(dns *d, dns_request *req);
// Starts a lookup of req->name (req->len bytes), timed out after req->deadline
// (0: never) and owed its callback until then. The answer always comes back through
// dns_getresults, never from inside this call: from the cache with cached 1, or from a
// worker. Event thread only.
void dns_lookup(dns *d, dns_request *req);
// Takes up to max finished requests in arrival order and enters the new successful
// answers of names under 40 bytes into the cache. Requests whose lookup was abandoned
// (dns_take_expired, dns_cancel) are given back here and not returned; the others
// leave the waiting list and are returned, their count the result. The caller owns
// those and gives each back with dns_free_request. A result of 0 may leave more queued.
int dns_getresults(dns *d, dns_request **out, int max);
// The oldest lookup still owed its callback whose deadline is before now, taken out
// of the waiting list and abandoned; NULL when none. Its block is not the caller's:
// it returns through dns_getresults, which frees it. Its callback and data stay
// readable until the next dns_getresults. Event thread only.
dns_request *dns_take_expired(dns *d, int now);
// Abandons every lookup of data still owed its callback: none of them is called
// back. Event thread only.
void dns_cancel(dns *d, const void *data);
// Drops the cache entry of the name, if any (a connect to its address failed).
void dns_remove(dns *d, const char *name, int len);
// Empties the wake-up descriptor after it was reported readable. Event thread only.
void dns_clear_wakeup(dns *d);

// Bucket of len bytes among n: the bytes count as signed 8-bit values, letter case
// included, in unsigned 32-bit arithmetic.
constexpr uint32_t hash_item(const char *bytes, int len, uint32_t n)
{
    uint32_t h = 53;
    for (int i = 0; i < len; i++)
        h = (h * 31u + static_cast<uint32_t>(static_cast<int8_t>(bytes[i]))) % n;
    return h % n;
}
static_assert(hash_item("", 0, 10001) == 53);
static_assert(hash_item("a", 1, 10001) == 1740);
static_assert(hash_item("abc", 3, 10001) == 5110);
static_assert(hash_item("\x80", 1, 10001) == 1515); // bytes of 0x80 and above count negative
