#pragma once

#include <pthread.h>

// A FIFO ring of untyped pointers that doubles when full, with a lock and a
// condition variable for carrying work between threads. The queue never frees items.
// An add the ring has no room for, and cannot grow for, is refused and reported: the
// caller still holds the item. Callers that must never see a refusal size the ring
// at init for the most items they can have queued at once.
struct queue {
    int head;                 // index of the oldest item
    int tail;                 // index of the next free slot
    int count;                // items held
    int capacity;             // slots in items; holds at most capacity - 1 items
    void **items;             // the ring, zero-filled at creation
    pthread_mutex_t lock;     // guards every field in the locked operations
    pthread_cond_t not_empty; // signalled by every locked add
};

// Sets up an empty ring of capacity slots (at least 2; it holds one item fewer).
// 0, or -1 when the ring cannot be allocated (items is NULL then).
int queue_init(queue *q, int capacity);
// Frees the ring of an empty queue that no thread uses any more.
void queue_release(queue *q);

// Appends without locking, growing the ring first when it is full. 0, or -1 when the
// ring is full and cannot grow (the heap refuses, or the doubled size would not fit
// an int): the item is not queued and the queue is unchanged. Only for a queue whose
// adds and removals are all on one thread.
[[nodiscard]] int queue_add_fast(queue *q, void *item);

// Locked add; wakes one waiting consumer, if any. 0, or -1 as queue_add_fast.
[[nodiscard]] int queue_add(queue *q, void *item);

// Waits while the queue is empty, then removes and returns the oldest item.
void *queue_remove_wait(queue *q);

// Moves up to max of the oldest items into out, in order; returns how many (0 when
// empty). Never waits. An emptied ring is rewound to slot 0.
int queue_remove_many(queue *q, void **out, int max);
