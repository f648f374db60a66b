#include <atomic>
#include <climits>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "queue.h"

namespace {

void *item(intptr_t n) { return reinterpret_cast<void *>(n); }
intptr_t value(void *p) { return reinterpret_cast<intptr_t>(p); }

// Queues live for the whole process in the daemon; tests give theirs back.
class QueueTest : public testing::Test {
  protected:
    void TearDown() override
    {
        free(q.items);
        pthread_mutex_destroy(&q.lock);
        pthread_cond_destroy(&q.not_empty);
    }

    std::vector<intptr_t> drain(int max)
    {
        std::vector<void *> out(max > 0 ? max : 1);
        int n = queue_remove_many(&q, out.data(), max);
        std::vector<intptr_t> values;
        for (int i = 0; i < n; i++)
            values.push_back(value(out[i]));
        return values;
    }

    queue q;
};

TEST_F(QueueTest, FullRingGrowsOldestFirst)
{
    queue_init(&q, 4);
    EXPECT_EQ(q.capacity, 4);
    for (intptr_t i = 1; i <= 3; i++)
        EXPECT_EQ(queue_add_fast(&q, item(i)), 0);
    EXPECT_EQ(q.capacity, 4); // capacity - 1 items fit without growth
    EXPECT_EQ(queue_add_fast(&q, item(4)), 0);
    EXPECT_EQ(q.capacity, 8);
    EXPECT_EQ(q.head, 0);
    EXPECT_EQ(q.tail, 4);
    EXPECT_EQ(q.count, 4);
    for (intptr_t i = 0; i < 4; i++)
        EXPECT_EQ(value(q.items[i]), i + 1);
    EXPECT_EQ(drain(10), (std::vector<intptr_t>{1, 2, 3, 4}));
}

// A full ring whose doubled size would not fit an int refuses the add and says so,
// leaving the queue as it was: the caller still holds the item. (The ring is made
// up: a real one of that size would take gigabytes; only its fields are looked at.)
TEST_F(QueueTest, RefusedGrowthIsReportedAndChangesNothing)
{
    queue_init(&q, 4);
    void **items = q.items;
    q.capacity = INT_MAX / 2 + 1;
    q.head = 1;
    q.tail = 0;
    q.count = q.capacity - 1;
    queue before = q;
    EXPECT_EQ(queue_add_fast(&q, item(1)), -1);
    EXPECT_EQ(queue_add(&q, item(1)), -1);
    EXPECT_EQ(q.items, items);
    EXPECT_EQ(q.capacity, before.capacity);
    EXPECT_EQ(q.head, before.head);
    EXPECT_EQ(q.tail, before.tail);
    EXPECT_EQ(q.count, before.count);
}

// A ring that wraps (head 2, tail 1 of 4 slots) must keep FIFO order through growth.
TEST_F(QueueTest, WrappedRingGrowsInOrder)
{
    queue_init(&q, 4);
    for (intptr_t i = 1; i <= 3; i++)
        EXPECT_EQ(queue_add(&q, item(i)), 0);
    EXPECT_EQ(value(queue_remove_wait(&q)), 1);
    EXPECT_EQ(value(queue_remove_wait(&q)), 2);
    EXPECT_EQ(queue_add(&q, item(4)), 0);
    EXPECT_EQ(queue_add(&q, item(5)), 0);
    ASSERT_EQ(q.head, 2);
    ASSERT_EQ(q.tail, 1);
    EXPECT_EQ(queue_add(&q, item(6)), 0);
    EXPECT_EQ(q.capacity, 8);
    EXPECT_EQ(q.count, 4);
    EXPECT_EQ(queue_add(&q, item(7)), 0);
    EXPECT_EQ(value(queue_remove_wait(&q)), 3);
    EXPECT_EQ(drain(100), (std::vector<intptr_t>{4, 5, 6, 7}));
    EXPECT_EQ(q.count, 0);
}

TEST_F(QueueTest, RemoveMany)
{
    queue_init(&q, 8);
    // Empty: nothing moves and nothing changes.
    EXPECT_TRUE(drain(4).empty());
    EXPECT_EQ(q.head, 0);
    EXPECT_EQ(q.tail, 0);

    // An unwrapped run from slot 0, taken in two batches.
    for (intptr_t i = 1; i <= 5; i++)
        EXPECT_EQ(queue_add(&q, item(i)), 0);
    EXPECT_EQ(drain(2), (std::vector<intptr_t>{1, 2}));
    EXPECT_EQ(q.count, 3);
    EXPECT_EQ(drain(2), (std::vector<intptr_t>{3, 4}));
    EXPECT_EQ(queue_add(&q, item(6)), 0);
    EXPECT_EQ(drain(8), (std::vector<intptr_t>{5, 6}));
    EXPECT_EQ(q.head, 0); // an emptied ring rewinds to slot 0
    EXPECT_EQ(q.tail, 0);
    EXPECT_EQ(q.count, 0);

    // A wrapped ring, taken one item at a time across the end of the slots.
    for (intptr_t i = 1; i <= 6; i++)
        EXPECT_EQ(queue_add(&q, item(i)), 0);
    EXPECT_EQ(drain(5), (std::vector<intptr_t>{1, 2, 3, 4, 5}));
    for (intptr_t i = 7; i <= 10; i++)
        EXPECT_EQ(queue_add(&q, item(i)), 0);
    ASSERT_LT(q.tail, q.head);
    EXPECT_EQ(drain(3), (std::vector<intptr_t>{6, 7, 8}));
    EXPECT_EQ(drain(3), (std::vector<intptr_t>{9, 10}));
    EXPECT_EQ(q.head, 0);
    EXPECT_EQ(q.tail, 0);

    // remove_wait does not rewind; the next add goes on from where it stopped.
    EXPECT_EQ(queue_add(&q, item(11)), 0);
    EXPECT_EQ(value(queue_remove_wait(&q)), 11);
    EXPECT_EQ(q.head, 1);
    EXPECT_EQ(q.tail, 1);
    EXPECT_EQ(queue_add(&q, item(12)), 0);
    EXPECT_EQ(drain(1), (std::vector<intptr_t>{12}));
}

// A consumer blocked on an empty queue wakes when another thread adds, and gets that item.
TEST_F(QueueTest, BlockedConsumerWakesOnAdd)
{
    queue_init(&q, 4);
    std::promise<void *> got;
    std::future<void *> result = got.get_future();
    std::thread consumer([&] { got.set_value(queue_remove_wait(&q)); });
    // Give the consumer time to block; it finds the item either way.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(queue_add(&q, item(42)), 0);
    bool woke = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!woke) {
        EXPECT_EQ(queue_add(&q, item(-1)), 0); // unblock it so that the test can end
    }
    consumer.join();
    ASSERT_TRUE(woke);
    EXPECT_EQ(value(result.get()), 42);
}

constexpr intptr_t STOP = -1;

// Ends consumer threads that loop on queue_remove_wait until they take STOP: one STOP
// at a time, each after the previous one was taken, then joins them.
void stop_consumers(queue *q, std::vector<std::thread> &threads, std::atomic<int> &exited)
{
    for (size_t i = 0; i < threads.size(); i++) {
        EXPECT_EQ(queue_add(q, item(STOP)), 0);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (exited.load() <= static_cast<int>(i)) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "a consumer did not take its STOP";
                EXPECT_EQ(queue_add(q, item(STOP)), 0);
                deadline += std::chrono::seconds(10);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    for (std::thread &t : threads)
        t.join();
}

// Producers and waiting consumers on several threads: every item arrives exactly once.
TEST_F(QueueTest, ThreadsHandOverEveryItemOnce)
{
    constexpr int PRODUCERS = 2, CONSUMERS = 3, PER_PRODUCER = 5000;
    queue_init(&q, 4); // small, so that growth happens under contention
    std::vector<std::atomic<int>> seen(PRODUCERS * PER_PRODUCER + 1);
    std::atomic<int> exited{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < CONSUMERS; c++) {
        consumers.emplace_back([&] {
            for (;;) {
                intptr_t v = value(queue_remove_wait(&q));
                if (v == STOP)
                    break;
                seen[v]++;
            }
            exited++;
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; p++) {
        producers.emplace_back([&, p] {
            for (int i = 1; i <= PER_PRODUCER; i++)
                EXPECT_EQ(queue_add(&q, item(p * PER_PRODUCER + i)), 0);
        });
    }
    for (std::thread &t : producers)
        t.join();
    stop_consumers(&q, consumers, exited);
    for (size_t v = 1; v < seen.size(); v++)
        ASSERT_EQ(seen[v].load(), 1) << "item " << v;
    EXPECT_EQ(q.count, 0);
}

// Several consumers wait (as the resolver threads do) and two items arrive at once:
// while one consumer is busy with the first, another must take the second, not sleep.
// Whether the woken consumer runs between the two adds is up to the scheduler, so
// the burst is repeated.
TEST_F(QueueTest, BurstWakesAnIdleConsumer)
{
    constexpr int ROUNDS = 5;
    queue_init(&q, 8);
    std::promise<void> release[ROUNDS], second[ROUNDS];
    std::shared_future<void> released[ROUNDS];
    for (int r = 0; r < ROUNDS; r++)
        released[r] = release[r].get_future().share();
    std::atomic<int> exited{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; c++) {
        consumers.emplace_back([&] {
            for (;;) {
                intptr_t v = value(queue_remove_wait(&q));
                if (v == STOP)
                    break;
                if (v % 2 == 0)
                    released[v / 2].wait(); // a slow piece of work
                else
                    second[v / 2].set_value();
            }
            exited++;
        });
    }
    for (int r = 0; r < ROUNDS; r++) {
        SCOPED_TRACE(r);
        std::future<void> second_taken = second[r].get_future();
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // let the idle ones wait
        EXPECT_EQ(queue_add(&q, item(2 * r)), 0);
        EXPECT_EQ(queue_add(&q, item(2 * r + 1)), 0);
        EXPECT_EQ(second_taken.wait_for(std::chrono::seconds(5)), std::future_status::ready)
            << "the second item waited behind the first while consumers slept";
        release[r].set_value();
    }
    stop_consumers(&q, consumers, exited);
}

// Batch removal on one thread while another adds, as the resolver results travel.
TEST_F(QueueTest, RemoveManyWhileAnotherThreadAdds)
{
    constexpr int ITEMS = 20000;
    queue_init(&q, 8);
    std::thread producer([&] {
        for (intptr_t i = 1; i <= ITEMS; i++)
            EXPECT_EQ(queue_add(&q, item(i)), 0);
    });
    std::vector<void *> out(64);
    intptr_t expected = 1;
    bool in_order = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (in_order && expected <= ITEMS && std::chrono::steady_clock::now() < deadline) {
        int n = queue_remove_many(&q, out.data(), 64);
        for (int i = 0; i < n && in_order; i++)
            in_order = value(out[i]) == expected++;
        if (n == 0)
            std::this_thread::yield();
    }
    producer.join();
    EXPECT_TRUE(in_order) << "item " << expected - 1 << " out of order";
    EXPECT_EQ(expected, ITEMS + 1);
}

} // namespace
