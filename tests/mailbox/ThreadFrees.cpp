/*
 * Replaces malloc, calloc, realloc and free in order to count blocks that other threads allocated
 * and the counting thread later frees. StartCountingThreadFrees records the calling thread and
 * clears a fixed hash set of addresses. While counting is on, each allocation made by any other
 * thread adds its block to the set, and each free removes its block. A free on the counting thread
 * of a block still in the set adds one to the count that StopCountingThreadFrees returns. Under
 * the address or thread sanitizer the hooks are left out, and the three functions report that
 * nothing can be counted.
 */
#include "ThreadFrees.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <pthread.h>

// A sanitizer's runtime owns malloc and free: gcc says so with these
// macros, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILL_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUILL_SANITIZED_HEAP 1
#endif
#endif

#ifdef QUILL_SANITIZED_HEAP

namespace quill::test {
bool ThreadFreesCountable() { return false; }
void StartCountingThreadFrees() {}
int64_t StopCountingThreadFrees() { return 0; }
} // namespace quill::test

#else

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);
}

namespace {

// The blocks other threads allocated while counting: a set by open
// addressing, since nothing here may allocate.
constexpr int SlotBits = 22;
// The table has 4194304 slots. This is a power of two, so probing wraps with a mask.
constexpr size_t Slots = size_t(1) << SlotBits;
uintptr_t g_made[Slots];
size_t g_madeCount = 0;
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;
std::atomic<bool> g_counting {false};
pthread_t g_counter;
int64_t g_crossFrees = 0;

struct Locked
{
    // A spin lock, held only while one table update runs.
    Locked() { while (g_lock.test_and_set(std::memory_order_acquire)) {} }
    ~Locked() { g_lock.clear(std::memory_order_release); }
};

size_t SlotOf(uintptr_t block)
{
    // Drops the low four bits, which are the same for 16-byte aligned blocks. It then multiplies
    // by a fixed odd 64-bit constant and keeps the top 22 bits as the slot.
    return size_t(((block >> 4) * 0x9E3779B97F4A7C15ull) >> (64 - SlotBits));
}

void Made(void *block)
{
    // Blocks made by the counting thread itself are never recorded, so freeing them there never
    // counts.
    if (!block || !g_counting.load(std::memory_order_acquire) || pthread_equal(pthread_self(), g_counter))
        return;
    const Locked locked;
    // Past three quarters full, a block is left uncounted rather than the
    // probing made long.
    if (g_madeCount >= Slots / 4 * 3)
        return;
    size_t i = SlotOf(uintptr_t(block));
    while (g_made[i] != 0 && g_made[i] != uintptr_t(block))
        i = (i + 1) & (Slots - 1);
    // An address already present is stored again but not counted twice.
    g_madeCount += g_made[i] == 0;
    g_made[i] = uintptr_t(block);
}

void Freed(void *block)
{
    if (!block || !g_counting.load(std::memory_order_acquire))
        return;
    const Locked locked;
    size_t i = SlotOf(uintptr_t(block));
    while (g_made[i] != 0 && g_made[i] != uintptr_t(block))
        i = (i + 1) & (Slots - 1);
    if (g_made[i] == 0)
        return;
    // Only a free on the counting thread counts, but the block leaves the set whichever thread
    // frees it.
    if (pthread_equal(pthread_self(), g_counter))
        ++g_crossFrees;
    // Removed by moving later blocks of the same run back into the gap.
    --g_madeCount;
    for (size_t j = i;;) {
        j = (j + 1) & (Slots - 1);
        if (g_made[j] == 0)
            break;
        const size_t home = SlotOf(g_made[j]);
        // An entry at j may fill the gap at i only if its home slot does not lie cyclically in (i,
        // j]. Otherwise it would sit before its home, and a later probe would stop at the gap and
        // miss it. The second branch covers j having wrapped past the end.
        const bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
        if (movable) {
            g_made[i] = g_made[j];
            i = j;
        }
    }
    g_made[i] = 0;
}

} // namespace

extern "C" void *malloc(size_t size) noexcept
{
    void *block = __libc_malloc(size);
    Made(block);
    return block;
}

extern "C" void *calloc(size_t count, size_t size) noexcept
{
    void *block = __libc_calloc(count, size);
    Made(block);
    return block;
}

extern "C" void *realloc(void *block, size_t size) noexcept
{
    // The old block leaves the set before the call, since realloc may release or move it. The
    // result is then recorded as a newly made block.
    Freed(block);
    void *grown = __libc_realloc(block, size);
    Made(grown);
    return grown;
}

extern "C" void free(void *block) noexcept
{
    Freed(block);
    __libc_free(block);
}

namespace quill::test {

bool ThreadFreesCountable()
{
    return true;
}

void StartCountingThreadFrees()
{
    const Locked locked;
    std::memset(g_made, 0, sizeof g_made);
    g_madeCount = 0;
    g_crossFrees = 0;
    g_counter = pthread_self();
    // Counting is switched on last, so hooks on other threads only start recording once the table
    // is cleared and the counting thread is set.
    g_counting = true;
}

int64_t StopCountingThreadFrees()
{
    // Counting stops before the lock is taken, so hooks that start afterwards return at once.
    // Taking the lock waits for any hook already inside before the count is read.
    g_counting = false;
    const Locked locked;
    return g_crossFrees;
}

} // namespace quill::test

#endif
