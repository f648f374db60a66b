#pragma once

#include <pthread.h>

// A FIFO ring of untyped pointers that doubles when full, with a lock and a
// condition variable for carrying work between threads. The queue never frees items.
struct queue {
    int head;                 // index of the oldest item
    int tail;                 // index of the next free slot
    int count;                // items held
    int capacity;             // slots in items; holds at most capacity - 1 items
    void **items;             // the ring, zero-filled at creation
    pthread_mutex_t lock;     // guards every field in the locked operations
    pthread_cond_t not_empty; // signalled by every locked add
};

void queue_init(queue *q, int capacity);

// Appends without locking, growing the ring first when it is full; a growth the
// heap refuses drops the item. Only for a queue whose adds and removals are all on
// one thread.
void queue_add_fast(queue *q, void *item);

// Locked add; wakes one waiting consumer, if any.
void queue_add(queue *q, void *item);

// Waits while the queue is empty, then removes and returns the oldest item.
void *queue_remove_wait(queue *q);

// Moves up to max of the oldest items into out, in order; returns how many (0 when
// empty). Never waits. An emptied ring is rewound to slot 0.
int queue_remove_many(queue *q, void **out, int max);
