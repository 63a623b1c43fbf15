/* Allocation guard, loaded with LD_PRELOAD: a request that would take the
 * bytes held through malloc past MEMGUARD_LIMIT_MB fails (so C++ sees
 * std::bad_alloc and Python MemoryError) and is counted. A harness reads the
 * count through memguard_trips() to tell a request the library refused on its
 * own from one it tried to allocate. Use with PYTHONMALLOC=malloc so that
 * Python objects are counted too. */
#define _GNU_SOURCE
#include <errno.h>
#include <malloc.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void __libc_free(void *);
extern void *__libc_memalign(size_t, size_t);

/* Signed: memory that libc allocates for itself may be freed through free(). */
static atomic_long live;
static atomic_size_t trips;
static atomic_size_t largest; /* largest refused request */
static atomic_long peak;      /* most bytes held at once */
static size_t limit;

static size_t get_limit(void) {
    if (limit == 0) {
        const char *s = getenv("MEMGUARD_LIMIT_MB");
        size_t mb = s ? strtoull(s, NULL, 10) : 0;
        limit = (mb ? mb : 3072) * (size_t)1 << 20;
    }
    return limit;
}

static int refuse(size_t size) {
    long now = atomic_load(&live);
    size_t held_now = now > 0 ? (size_t)now : 0;
    /* Small requests get a margin: glibc aborts when it cannot allocate
     * thread-local data, and a large request usually fails first anyway. */
    size_t cap = size < ((size_t)1 << 20) ? get_limit() + get_limit() / 4 : get_limit();
    if (size > cap || held_now + size > cap) {
        atomic_fetch_add(&trips, 1);
        size_t big = atomic_load(&largest);
        while (size > big && !atomic_compare_exchange_weak(&largest, &big, size)) {
        }
        errno = ENOMEM;
        return 1;
    }
    return 0;
}

static void *held(void *p) {
    if (p) {
        long size = (long)malloc_usable_size(p);
        long now = atomic_fetch_add(&live, size) + size;
        long top = atomic_load(&peak);
        while (now > top && !atomic_compare_exchange_weak(&peak, &top, now)) {
        }
    }
    return p;
}

static void released(void *p) {
    if (p) atomic_fetch_sub(&live, (long)malloc_usable_size(p));
}

void *malloc(size_t size) { return refuse(size) ? NULL : held(__libc_malloc(size)); }

void *calloc(size_t n, size_t size) {
    size_t total;
    if (__builtin_mul_overflow(n, size, &total)) total = (size_t)-1;
    return refuse(total) ? NULL : held(__libc_calloc(n, size));
}

void *realloc(void *p, size_t size) {
    if (p == NULL) return malloc(size);
    if (refuse(size)) return NULL;
    size_t old = malloc_usable_size(p);
    void *q = __libc_realloc(p, size);
    if (q || size == 0) atomic_fetch_sub(&live, (long)old);
    return held(q);
}

void free(void *p) {
    released(p);
    __libc_free(p);
}

void *memalign(size_t align, size_t size) {
    return refuse(size) ? NULL : held(__libc_memalign(align, size));
}

void *aligned_alloc(size_t align, size_t size) { return memalign(align, size); }

int posix_memalign(void **out, size_t align, size_t size) {
    if (refuse(size)) return ENOMEM;
    void *p = held(__libc_memalign(align, size));
    if (p == NULL) return ENOMEM;
    *out = p;
    return 0;
}

size_t memguard_trips(void) { return atomic_load(&trips); }
size_t memguard_largest(void) { return atomic_load(&largest); }
void memguard_set_limit_mb(size_t mb) { limit = mb * ((size_t)1 << 20); }
long memguard_live(void) { return atomic_load(&live); }
long memguard_peak(void) { return atomic_load(&peak); }
void memguard_reset(void) {
    atomic_store(&trips, 0);
    atomic_store(&largest, 0);
    atomic_store(&peak, atomic_load(&live));
}
