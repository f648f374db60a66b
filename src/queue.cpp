#include "queue.h"

#include <climits>
#include <cstdlib>
#include <cstring>

int queue_init(queue *q, int capacity)
{
    q->head = 0;
    q->tail = 0;
    q->count = 0;
    q->capacity = capacity < 2 ? 2 : capacity;
    q->items = static_cast<void **>(calloc(q->capacity, sizeof(void *)));
    pthread_mutex_init(&q->lock, nullptr);
    pthread_cond_init(&q->not_empty, nullptr);
    return q->items ? 0 : -1;
}

// Doubles a full ring, oldest item first at slot 0. Returns -1 when the heap refuses
// or the doubled capacity would overflow.
static int queue_grow(queue *q)
{
    if (q->capacity > INT_MAX / 2)
        return -1;
    void **items =
        static_cast<void **>(calloc(static_cast<size_t>(q->capacity) * 2, sizeof(void *)));
    if (!items)
        return -1;
    int n = 0;
    for (int i = q->head; i != q->tail; i = (i + 1) % q->capacity)
        items[n++] = q->items[i];
    free(q->items);
    q->items = items;
    q->head = 0;
    q->tail = n;
    q->capacity *= 2;
    return 0;
}

int queue_add_fast(queue *q, void *item)
{
    if ((q->tail + 1) % q->capacity == q->head && queue_grow(q) < 0)
        return -1;
    q->items[q->tail] = item;
    q->tail = (q->tail + 1) % q->capacity;
    q->count++;
    return 0;
}

int queue_add(queue *q, void *item)
{
    pthread_mutex_lock(&q->lock);
    int rc = queue_add_fast(q, item);
    // Every add wakes a waiting consumer. Waking only on the first add of a burst
    // left the other consumers asleep while the rest of the burst waited behind
    // the one busy with the first item.
    if (rc == 0)
        pthread_cond_signal(&q->not_empty);
    pthread_mutex_unlock(&q->lock);
    return rc;
}

void *queue_remove_wait(queue *q)
{
    pthread_mutex_lock(&q->lock);
    while (q->head == q->tail)
        pthread_cond_wait(&q->not_empty, &q->lock);
    void *item = q->items[q->head];
    q->head = (q->head + 1) % q->capacity;
    q->count--;
    pthread_mutex_unlock(&q->lock);
    return item;
}

int queue_remove_many(queue *q, void **out, int max)
{
    pthread_mutex_lock(&q->lock);
    int n = 0;
    if (q->head == 0) {
        // The items lie in one run from slot 0: one block move.
        n = q->tail < max ? q->tail : max;
        if (n > 0)
            memcpy(out, q->items, n * sizeof(void *));
        q->count -= n;
        q->head = q->count > 0 ? q->tail - q->count : 0;
        if (q->count == 0)
            q->tail = 0;
    } else {
        while (n < max && q->head != q->tail) {
            out[n++] = q->items[q->head];
            q->head = (q->head + 1) % q->capacity;
            q->count--;
        }
        if (q->head == q->tail) {
            q->head = 0;
            q->tail = 0;
        }
    }
    pthread_mutex_unlock(&q->lock);
    return n;
}

void queue_release(queue *q)
{
    free(q->items);
    q->items = nullptr;
    q->capacity = 0;
    pthread_mutex_destroy(&q->lock);
    pthread_cond_destroy(&q->not_empty);
}
