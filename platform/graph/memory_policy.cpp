#include "graph/memory_policy.h"

#include <atomic>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "core/block_pool.h"
#include "graph/reply_text.h"

namespace nuv::kelm::ipc {

namespace {
std::atomic<unsigned long> activity{0};
}  // namespace

void ConfigureAllocator()
{
#ifdef __GLIBC__
    // An answer is many small blocks built and freed within one request. Left to itself, the
    // allocator gives the freed pages back after each answer and faults them in again for the next;
    // the server gives them back itself once idle. One arena: the trim gives back only the main
    // arena's free top, and the threads made from here on do not get arenas of their own.
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
#endif
}

void NoteActivity() noexcept
{
    activity.fetch_add(1, std::memory_order_relaxed);
}

void IdleTrim::QuietRound()
{
    const unsigned long now = activity.load(std::memory_order_relaxed);
    if (now != seen) {
        // Something happened during the round: wait for a quiet one.
        seen = now;
        due = true;
        return;
    }
    if (!due) {
        return;
    }
    due = false;
    DropSpareReply(KEEP_WARM_REPLY);
    nuvl::Memory::GiveBackFreePages(KEEP_WARM_POOL);
#ifdef __GLIBC__
    // The trim gives back every free page inside the heap, and of its free top all beyond the pad.
    // Without the pool, the answer's small blocks are the heap's: it keeps their share too.
    ::malloc_trim(KEEP_WARM_HEAP + (nuvl::Memory::BlockPoolBuilt() ? 0 : KEEP_WARM_POOL));
#endif
}

}  // namespace nuv::kelm::ipc
