// The resolver's cache is driven without workers: the test takes requests from the
// request queue and answers them itself, so every hit, miss, expiry and eviction is
// exact. One test runs the real workers on names that never leave the machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "currenttime.h"
#include "dns.h"
#include "sockets.h" // DNS_RESULT_BATCH: what one turn of the engine takes

namespace {

constexpr int32_t T0 = 1700000000;
// Room for the test that fills the whole cache with lookups in flight.
constexpr int MAX_LOOKUPS = 2 * DNS_CACHE_SIZE;

struct answer {
    std::string name;
    std::string addr; // dotted text of the 4 address bytes
    bool failed;
    bool cached;
};

void set_clock(int32_t seconds)
{
    currenttime_override(seconds);
    set_current_time();
}

void start_lookup(dns *d, std::string_view name)
{
    dns_request *req = dns_alloc_request(d);
    ASSERT_NE(req, nullptr);
    *req = {};
    memcpy(req->name, name.data(), name.size());
    req->len = static_cast<int8_t>(name.size());
    dns_lookup(d, req);
}

// One turn of the engine's resolver step: takes the finished requests and gives them back.
std::vector<answer> take_results(dns *d)
{
    std::vector<answer> out;
    dns_request *reqs[DNS_RESULT_BATCH];
    int n;
    while ((n = dns_getresults(d, reqs, DNS_RESULT_BATCH)) > 0) {
        for (int i = 0; i < n; i++) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, reqs[i]->addr, text, sizeof(text));
            out.push_back({std::string(reqs[i]->name, reqs[i]->len), text, reqs[i]->failed != 0,
                           reqs[i]->cached != 0});
            dns_free_request(d, reqs[i]);
        }
    }
    return out;
}

// Gives every block the record holds back to the heap, so the leak checker sees
// what the cache lost (the daemon itself never tears the resolver down).
void release(dns *d)
{
    void *items[64];
    for (queue *q : {&d->requests, &d->results}) {
        int n;
        while ((n = queue_remove_many(q, items, 64)) > 0) {
            for (int i = 0; i < n; i++)
                free(items[i]);
        }
        free(q->items);
        pthread_mutex_destroy(&q->lock);
        pthread_cond_destroy(&q->not_empty);
    }
    for (pool *p : {&d->request_pool, &d->entries}) {
        for (int i = 0; i < p->nfree; i++)
            free(p->free[i]);
        free(p->free);
    }
    if (d->size > 0) {
        for (dns_entry *e = d->lru_head->lru_next; e != d->lru_tail;) {
            dns_entry *next = e->lru_next;
            free(e);
            e = next;
        }
        free(d->lru_head);
        free(d->lru_tail);
        free(d->buckets);
    }
}

class DnsCacheTest : public ::testing::Test {
  protected:
    dns d{};

    void SetUp() override { init(DNS_CACHE_SIZE, 3600); }
    void TearDown() override
    {
        release(&d);
        currenttime_override(0);
    }
    void init(int size, int expires)
    {
        ASSERT_EQ(dns_cache_init(&d, size, expires, MAX_LOOKUPS), 0);
        set_clock(T0);
    }
    void reinit(int size, int expires)
    {
        release(&d);
        init(size, expires);
    }

    int waiting() const { return d.requests.count; }

    // Plays one worker: answers the oldest waiting request with addr, or as failed.
    void answer_one(const char *addr, bool failed = false)
    {
        void *item;
        ASSERT_EQ(queue_remove_many(&d.requests, &item, 1), 1);
        auto *req = static_cast<dns_request *>(item);
        inet_pton(AF_INET, addr, req->addr);
        req->failed = failed;
        ASSERT_EQ(queue_add(&d.results, req), 0);
    }

    // Resolves an uncached name through the test's worker; the result is taken.
    void resolve(std::string_view name, const char *addr)
    {
        start_lookup(&d, name);
        ASSERT_EQ(waiting(), 1) << name << " was expected to miss the cache";
        answer_one(addr);
        take_results(&d);
    }

    // The cached address the next lookup of name gets, or "" when it goes to a worker
    // (where it is left waiting).
    std::string cached(std::string_view name)
    {
        int before = waiting();
        start_lookup(&d, name);
        std::vector<answer> got = take_results(&d);
        if (waiting() > before) {
            EXPECT_TRUE(got.empty());
            return "";
        }
        EXPECT_EQ(got.size(), 1u);
        if (got.size() != 1)
            return "?";
        EXPECT_TRUE(got[0].cached);
        EXPECT_FALSE(got[0].failed);
        return got[0].addr;
    }
};

TEST_F(DnsCacheTest, HitIsAnsweredThroughResultsWithoutAWorker)
{
    start_lookup(&d, "www.example.test");
    EXPECT_EQ(waiting(), 1);
    EXPECT_TRUE(take_results(&d).empty());
    answer_one("192.0.2.7");
    std::vector<answer> first = take_results(&d);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(first[0].cached);
    EXPECT_EQ(first[0].addr, "192.0.2.7");
    EXPECT_EQ(d.count, 1);

    // The hit goes through the result queue, so nothing happens inside the call itself.
    start_lookup(&d, "www.example.test");
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(d.results.count, 1);
    std::vector<answer> second = take_results(&d);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(second[0].cached);
    EXPECT_EQ(second[0].addr, "192.0.2.7");
    EXPECT_EQ(d.count, 1);
}

TEST_F(DnsCacheTest, EntryServesUntilTheSecondItExpires)
{
    resolve("expiring.test", "192.0.2.1");
    set_clock(T0 + 3600);
    EXPECT_EQ(cached("expiring.test"), "192.0.2.1");
    // A hit does not extend the lifetime.
    set_clock(T0 + 3601);
    EXPECT_EQ(cached("expiring.test"), "");
    EXPECT_EQ(d.count, 0);
    answer_one("192.0.2.2");
    take_results(&d);
    EXPECT_EQ(cached("expiring.test"), "192.0.2.2");
}

TEST_F(DnsCacheTest, FullCacheEvictsTheLeastRecentlyUsedEntry)
{
    char name[32];
    for (int i = 0; i < DNS_CACHE_SIZE; i++) {
        snprintf(name, sizeof(name), "host%d.test", i);
        start_lookup(&d, name);
    }
    for (int i = 0; i < DNS_CACHE_SIZE; i++)
        answer_one("198.51.100.1");
    EXPECT_EQ(take_results(&d).size(), static_cast<size_t>(DNS_CACHE_SIZE));
    ASSERT_EQ(d.count, DNS_CACHE_SIZE);

    // host0 is the oldest entry; a hit makes it the freshest, so host1 goes instead.
    EXPECT_EQ(cached("host0.test"), "198.51.100.1");
    int blocks = d.entries.total;
    resolve("newcomer.test", "198.51.100.2");
    EXPECT_EQ(d.count, DNS_CACHE_SIZE);
    EXPECT_EQ(d.entries.total, blocks) << "the evicted block is reused in place";
    EXPECT_EQ(cached("newcomer.test"), "198.51.100.2");
    EXPECT_EQ(cached("host0.test"), "198.51.100.1");
    EXPECT_EQ(cached("host2.test"), "198.51.100.1");
    EXPECT_EQ(cached("host1.test"), "");
}

TEST_F(DnsCacheTest, DuplicateAnswersInOneTurnKeepTheFirst)
{
    start_lookup(&d, "twice.test");
    start_lookup(&d, "twice.test");
    EXPECT_EQ(waiting(), 2) << "lookups in flight are not merged";
    answer_one("203.0.113.1");
    answer_one("203.0.113.2");
    std::vector<answer> got = take_results(&d);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].addr, "203.0.113.1");
    EXPECT_EQ(got[1].addr, "203.0.113.2");
    EXPECT_EQ(d.count, 1);
    EXPECT_EQ(cached("twice.test"), "203.0.113.1");
}

TEST_F(DnsCacheTest, NamesDifferingInCaseAreCachedSideBySide)
{
    const std::string lower = "shop.example", upper = "SHOP.EXAMPLE";
    ASSERT_NE(hash_item(lower.data(), lower.size(), d.nbuckets),
              hash_item(upper.data(), upper.size(), d.nbuckets));
    resolve(lower, "192.0.2.10");
    EXPECT_EQ(cached(upper), "");
    answer_one("192.0.2.11");
    take_results(&d);
    EXPECT_EQ(d.count, 2);
    EXPECT_EQ(cached(lower), "192.0.2.10");
    EXPECT_EQ(cached(upper), "192.0.2.11");
}

TEST_F(DnsCacheTest, OnlyNamesShorterThan40BytesAreCached)
{
    const struct {
        int len;
        bool kept;
    } rows[] = {{1, true}, {39, true}, {40, false}, {63, false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.len);
        std::string name(row.len, 'n');
        resolve(name, "192.0.2.20");
        EXPECT_EQ(cached(name), row.kept ? "192.0.2.20" : "");
        if (!row.kept) {
            answer_one("192.0.2.20");
            take_results(&d);
        }
    }
    EXPECT_EQ(d.count, 2);
}

TEST_F(DnsCacheTest, FailedAnswerIsDeliveredAndNotCached)
{
    start_lookup(&d, "nowhere.test");
    answer_one("0.0.0.0", true);
    std::vector<answer> got = take_results(&d);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].failed);
    EXPECT_EQ(d.count, 0);
    EXPECT_EQ(cached("nowhere.test"), "");
}

TEST_F(DnsCacheTest, RemoveDropsOnlyThatName)
{
    resolve("a.test", "192.0.2.31");
    resolve("b.test", "192.0.2.32");
    resolve("c.test", "192.0.2.33");
    dns_remove(&d, "b.test", 6);
    dns_remove(&d, "unknown.test", 12);
    EXPECT_EQ(d.count, 2);
    EXPECT_EQ(cached("a.test"), "192.0.2.31");
    EXPECT_EQ(cached("c.test"), "192.0.2.33");
    EXPECT_EQ(cached("b.test"), "");
}

TEST_F(DnsCacheTest, WithoutCacheEveryLookupReachesAWorker)
{
    reinit(0, 3600);
    resolve("plain.test", "192.0.2.40");
    dns_remove(&d, "plain.test", 10);
    EXPECT_EQ(cached("plain.test"), "");
    answer_one("192.0.2.41");
    std::vector<answer> got = take_results(&d);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].cached);
    EXPECT_EQ(got[0].addr, "192.0.2.41");
    EXPECT_EQ(d.count, 0);
}

// A lookup abandoned while a worker holds it (its connection went away, its deadline
// passed) is never handed back as a result, and its block goes back to the pool;
// its answer still serves the next lookup of the name from the cache.
TEST_F(DnsCacheTest, AbandonedLookupIsNotReturnedButItsAnswerIsCached)
{
    int owner = 0;
    dns_request *req = dns_alloc_request(&d);
    ASSERT_NE(req, nullptr);
    *req = {};
    memcpy(req->name, "late.test", 9);
    req->len = 9;
    req->data = &owner;
    req->deadline = T0 + 2;
    dns_lookup(&d, req);
    EXPECT_EQ(dns_take_expired(&d, T0 + 2), nullptr) << "good through its last second";
    EXPECT_EQ(dns_take_expired(&d, T0 + 3), req);
    EXPECT_EQ(dns_take_expired(&d, T0 + 3), nullptr) << "taken once";
    dns_cancel(&d, &owner); // after the deadline: nothing left to cancel
    answer_one("192.0.2.50");
    EXPECT_TRUE(take_results(&d).empty());
    EXPECT_EQ(d.lookups, 0);
    EXPECT_EQ(cached("late.test"), "192.0.2.50");
}

// A small cache under a long random mix of lookups, answers, removals and passing
// seconds must agree with a plain list that keeps the same rules: fresh hits move to
// the back, expired entries go when found, a full cache drops the front, the first
// answer of a name wins, failures and long names are never kept.
TEST_F(DnsCacheTest, AgreesWithAReferenceListUnderRandomUse)
{
    constexpr int SIZE = 5, EXPIRES = 3;
    reinit(SIZE, EXPIRES);
    // Names crowded into two of the seven buckets, so chains grow long and hold names
    // that are leading parts of each other (h1, h12, ...).
    std::vector<std::string> names;
    for (int i = 0; names.size() < 12; i++) {
        std::string name = std::string("h").append(std::to_string(i));
        if (hash_item(name.data(), name.size(), d.nbuckets) < 2)
            names.push_back(name);
    }
    names.push_back(std::string(45, 'L'));    // resolved, never cached
    const std::string failing = "fails.test"; // never resolves
    names.push_back(failing);

    struct entry {
        std::string name, addr;
        int32_t expires;
    };
    std::list<entry> model; // front: least recently used
    std::vector<std::string> in_flight;
    auto find = [&](const std::string &name) {
        for (auto it = model.begin(); it != model.end(); ++it) {
            if (it->name == name)
                return it;
        }
        return model.end();
    };

    std::mt19937 rng(20240611);
    int32_t now = T0, serial = 0;
    for (int step = 0; step < 3000 && !HasFailure(); step++) {
        SCOPED_TRACE("step " + std::to_string(step));
        int op = static_cast<int>(rng() % 20);
        const std::string &name = names[rng() % names.size()];
        if (op < 10) {
            auto it = find(name);
            std::string want;
            if (it != model.end() && it->expires >= now) {
                want = it->addr;
                model.splice(model.end(), model, it);
            } else {
                if (it != model.end())
                    model.erase(it);
                in_flight.push_back(name);
            }
            EXPECT_EQ(cached(name), want) << name;
        } else if (op < 15) {
            for (const std::string &n : in_flight) {
                serial++;
                std::string addr = "10.0." + std::to_string(serial / 256 % 256) + "." +
                                   std::to_string(serial % 256);
                bool failed = n == failing;
                answer_one(addr.c_str(), failed);
                if (failed || n.size() >= DNS_CACHE_NAME || find(n) != model.end())
                    continue;
                if (model.size() == SIZE)
                    model.pop_front();
                model.push_back({n, addr, now + EXPIRES});
            }
            in_flight.clear();
            take_results(&d);
        } else if (op < 17) {
            dns_remove(&d, name.data(), name.size());
            if (auto it = find(name); it != model.end())
                model.erase(it);
        } else {
            set_clock(++now);
        }
        EXPECT_EQ(d.count, static_cast<int>(model.size()));
    }
}

bool hosts_file_names(const char *name)
{
    std::ifstream hosts("/etc/hosts");
    std::string word;
    while (hosts >> word) {
        if (word == name)
            return true;
    }
    return false;
}

// Lives for the process: the workers keep using it after the test.
dns Resolver;

// Only names the machine answers by itself: a hosts-file entry and address literals.
TEST(DnsWorkerTest, WorkersResolveAndRejectTheZeroNetwork)
{
    if (!hosts_file_names("localhost"))
        GTEST_SKIP() << "no localhost in /etc/hosts";
    set_clock(T0);
    ASSERT_EQ(dns_init(&Resolver, DNS_CACHE_SIZE, 3600, MAX_LOOKUPS), 0);
    start_lookup(&Resolver, "localhost");
    start_lookup(&Resolver, "0.0.0.0");
    start_lookup(&Resolver, "0.1.2.3");

    std::vector<answer> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        for (answer &a : take_results(&Resolver))
            got.push_back(a);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(got.size(), 3u);
    for (const answer &a : got) {
        SCOPED_TRACE(a.name);
        EXPECT_FALSE(a.cached);
        if (a.name == "localhost") {
            EXPECT_FALSE(a.failed);
            EXPECT_EQ(a.addr, "127.0.0.1");
        } else {
            EXPECT_TRUE(a.failed);
        }
    }
    EXPECT_EQ(Resolver.count, 1);

    start_lookup(&Resolver, "localhost");
    got = take_results(&Resolver);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].cached);
    EXPECT_EQ(got[0].addr, "127.0.0.1");
    currenttime_override(0);
}

} // namespace
