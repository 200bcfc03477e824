#include "core/block_pool.h"
#include "core/pooled_new.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(NUVL_POOL_POISONED) && !defined(NUVL_NO_BLOCK_POOL)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace nuvl::Memory {

#ifndef NUVL_NO_BLOCK_POOL

namespace {

constexpr std::size_t GRAIN = 16;
constexpr std::size_t CLASSES = LARGEST_BLOCK / GRAIN;
static_assert(LARGEST_BLOCK % GRAIN == 0 && GRAIN >= alignof(std::max_align_t));
// Address space only: pages are made usable as they are first needed.
constexpr std::size_t REGION_SIZE = std::size_t{1} << 30;
constexpr std::size_t COMMIT_STEP = std::size_t{1} << 20;
// The class of a page that is being given back.
constexpr std::uint8_t RELEASING = 0xff;

#ifdef NUVL_POOL_POISONED
// Free blocks and the bytes of a block past its size are poisoned, and every block has at least
// REDZONE of them, so that a use after free or an overflow is reported as it is under the heap.
// The pool's own code reads and writes the links of free blocks, so it is left unchecked.
constexpr std::size_t REDZONE = GRAIN;
#define NUVL_POOL_CODE __attribute__((no_sanitize_address))
void Poison(void* address, std::size_t size)
{
    ASAN_POISON_MEMORY_REGION(address, size);
}
void Unpoison(void* address, std::size_t size)
{
    ASAN_UNPOISON_MEMORY_REGION(address, size);
}
#else
constexpr std::size_t REDZONE = 0;
#define NUVL_POOL_CODE
void Poison(void*, std::size_t) {}
void Unpoison(void*, std::size_t) {}
#endif

struct Block {
    Block* next;
};

struct Pool {
    // Held by the thread inside a scope, or giving pages back.
    std::atomic_flag taken;
    // Read by every delete; set once, by the first holder.
    std::atomic<char*> base{nullptr};
    bool reserveTried = false;
    std::size_t pageSize = 0;
    std::size_t pageCount = 0;
    std::size_t pagesUsed = 0;
    std::size_t committed = 0;
    // The system refused more pages; asked again only after pages have been given back.
    bool commitRefused = false;
    // Per page: 0 when it holds no blocks, else its class + 1.
    std::uint8_t* pageClass = nullptr;
    // Pages given back, to be used again before new ones.
    std::uint32_t* freePages = nullptr;
    std::size_t freePageCount = 0;
    Block* lists[CLASSES] = {};
    // Blocks freed by threads that did not hold the pool.
    std::atomic<Block*> handedBack{nullptr};
};

constinit Pool pool;
constinit thread_local bool holder = false;
// Inside a HeapScope: the holder's new blocks come from the heap.
constinit thread_local bool unpooled = false;
// Set when the process's operator new is the pool's.
constinit std::atomic<bool> newReplaced{false};

std::size_t BlockSize(std::size_t classIndex)
{
    return (classIndex + 1) * GRAIN;
}

void* Map(std::size_t size, int protection)
{
    void* address = ::mmap(nullptr, size, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return address == MAP_FAILED ? nullptr : address;
}

// Reserves the region and its per-page records once; false when the system refused any of them.
bool Reserved()
{
    if (pool.reserveTried) {
        return pool.base.load(std::memory_order_relaxed) != nullptr;
    }
    pool.reserveTried = true;
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pageSize <= 0 || REGION_SIZE % static_cast<std::size_t>(pageSize) != 0 ||
        static_cast<std::size_t>(pageSize) / GRAIN > UINT16_MAX) {
        return false;
    }
    pool.pageSize = static_cast<std::size_t>(pageSize);
    pool.pageCount = REGION_SIZE / pool.pageSize;
    void* region = Map(REGION_SIZE, PROT_NONE);
    void* classes = Map(pool.pageCount, PROT_READ | PROT_WRITE);
    void* freePages = Map(pool.pageCount * sizeof(std::uint32_t), PROT_READ | PROT_WRITE);
    if (region == nullptr || classes == nullptr || freePages == nullptr) {
        const auto unmap = [](void* address, std::size_t size) {
            if (address != nullptr) {
                ::munmap(address, size);
            }
        };
        unmap(region, REGION_SIZE);
        unmap(classes, pool.pageCount);
        unmap(freePages, pool.pageCount * sizeof(std::uint32_t));
        return false;
    }
    pool.pageClass = static_cast<std::uint8_t*>(classes);
    pool.freePages = static_cast<std::uint32_t*>(freePages);
#ifdef NUVL_POOL_POISONED
    // The leak checker scans only the heap it knows; a pooled block may hold the only pointer to
    // a heap block. Blocks of the pool are themselves never reported as leaks.
    __lsan_register_root_region(region, REGION_SIZE);
#endif
    pool.base.store(static_cast<char*>(region), std::memory_order_release);
    return true;
}

bool InRegion(const void* address, char* base)
{
    const auto* byte = static_cast<const char*>(address);
    return base != nullptr && byte >= base && byte < base + REGION_SIZE;
}

std::size_t PageOf(const void* block, char* base)
{
    return static_cast<std::size_t>(static_cast<const char*>(block) - base) / pool.pageSize;
}

// The class of a block's page + 1; 0 or RELEASING when no block of the page is in use. A page
// keeps its class while any of its blocks is in use.
std::uint8_t ClassTag(const Block* block, char* base)
{
    return pool.pageClass[PageOf(block, base)];
}

bool InUse(std::uint8_t classTag)
{
    return classTag != 0 && classTag != RELEASING;
}

// Puts a block back on its class's list; the holder's work.
NUVL_POOL_CODE void Push(Block* block, char* base)
{
    const std::uint8_t classTag = ClassTag(block, base);
    if (!InUse(classTag)) {
        return;  // not a block in use: dropping it keeps the lists sound
    }
    block->next = pool.lists[classTag - 1];
    pool.lists[classTag - 1] = block;
    Poison(block, BlockSize(classTag - 1u));
}

NUVL_POOL_CODE void TakeHandedBack()
{
    char* base = pool.base.load(std::memory_order_relaxed);
    Block* block = pool.handedBack.exchange(nullptr, std::memory_order_acquire);
    while (block != nullptr) {
        Block* next = block->next;
        Push(block, base);
        block = next;
    }
}

// Carves a fresh or given-back page into blocks of the class; false when none can be had. Kept out
// of line, so that taking a block from a list stays a few instructions.
[[gnu::noinline, gnu::cold]] NUVL_POOL_CODE bool Refill(std::size_t classIndex)
{
    char* base = pool.base.load(std::memory_order_relaxed);
    std::size_t page = 0;
    if (pool.freePageCount > 0) {
        page = pool.freePages[--pool.freePageCount];
    } else {
        if (pool.pagesUsed == pool.pageCount) {
            return false;
        }
        if ((pool.pagesUsed + 1) * pool.pageSize > pool.committed) {
            const std::size_t wanted = (COMMIT_STEP + pool.pageSize - 1) / pool.pageSize * pool.pageSize;
            const std::size_t step = std::min(wanted, REGION_SIZE - pool.committed);
            if (pool.commitRefused || ::mprotect(base + pool.committed, step, PROT_READ | PROT_WRITE) != 0) {
                pool.commitRefused = true;
                return false;
            }
            pool.committed += step;
        }
        page = pool.pagesUsed++;
    }
    pool.pageClass[page] = static_cast<std::uint8_t>(classIndex + 1);
    const std::size_t size = BlockSize(classIndex);
    const std::size_t count = pool.pageSize / size;
    char* first = base + page * pool.pageSize;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        reinterpret_cast<Block*>(first + i * size)->next = reinterpret_cast<Block*>(first + (i + 1) * size);
    }
    reinterpret_cast<Block*>(first + (count - 1) * size)->next = pool.lists[classIndex];
    pool.lists[classIndex] = reinterpret_cast<Block*>(first);
    Poison(first, pool.pageSize);
    return true;
}

NUVL_POOL_CODE void* Allocate(std::size_t size)
{
    const std::size_t classIndex = size == 0 ? 0 : (size - 1) / GRAIN;
    if (pool.lists[classIndex] == nullptr && !Refill(classIndex)) {
        return nullptr;
    }
    Block* block = pool.lists[classIndex];
    pool.lists[classIndex] = block->next;
    // The next block of its size is asked for soon, and the document's blocks far outgrow the caches.
    __builtin_prefetch(block->next, 1);
    return block;
}

// False when the block is not the pool's.
NUVL_POOL_CODE bool Free(void* address)
{
    char* base = pool.base.load(std::memory_order_relaxed);
    if (!InRegion(address, base)) {
        return false;
    }
    auto* block = static_cast<Block*>(address);
    if (holder) {
        Push(block, base);
        return true;
    }
#ifdef NUVL_POOL_POISONED
    if (const std::uint8_t classTag = ClassTag(block, base); InUse(classTag)) {
        Poison(block, BlockSize(classTag - 1u));
    }
#endif
    Block* head = pool.handedBack.load(std::memory_order_relaxed);
    do {
        block->next = head;
    } while (!pool.handedBack.compare_exchange_weak(head, block, std::memory_order_release,
                                                    std::memory_order_relaxed));
    return true;
}

// Gives back the pages all of whose blocks are on the lists, but for keep bytes of them; the
// holder's work.
NUVL_POOL_CODE void GiveBack(std::size_t keep)
{
    pool.commitRefused = false;
    TakeHandedBack();
    char* base = pool.base.load(std::memory_order_relaxed);
    if (base == nullptr || pool.pagesUsed == 0) {
        return;
    }
    auto* freeBlocks = static_cast<std::uint16_t*>(std::calloc(pool.pagesUsed, sizeof(std::uint16_t)));
    if (freeBlocks == nullptr) {
        return;
    }
    for (Block* list : pool.lists) {
        for (Block* block = list; block != nullptr; block = block->next) {
            ++freeBlocks[PageOf(block, base)];
        }
    }
    const auto empty = [&](std::size_t page) {
        const std::uint8_t classTag = pool.pageClass[page];
        return InUse(classTag) && freeBlocks[page] == pool.pageSize / BlockSize(classTag - 1u);
    };
    // The pages kept are shared among the classes as the empty pages are, rounded up: the next
    // answer, of the same kind, asks for its sizes in about the same shares.
    std::size_t emptyPages[CLASSES] = {};
    std::size_t allEmpty = 0;
    for (std::size_t page = 0; page < pool.pagesUsed; ++page) {
        if (empty(page)) {
            ++emptyPages[pool.pageClass[page] - 1u];
            ++allEmpty;
        }
    }
    const std::size_t keptPages = keep / pool.pageSize;
    std::size_t toKeep[CLASSES] = {};
    for (std::size_t classIndex = 0; classIndex < CLASSES; ++classIndex) {
        toKeep[classIndex] =
            allEmpty <= keptPages ? emptyPages[classIndex]
                                  : (emptyPages[classIndex] * keptPages + allEmpty - 1) / allEmpty;
    }
    bool any = false;
    for (std::size_t page = 0; page < pool.pagesUsed; ++page) {
        if (!empty(page)) {
            continue;
        }
        if (std::size_t& left = toKeep[pool.pageClass[page] - 1u]; left > 0) {
            --left;
        } else {
            pool.pageClass[page] = RELEASING;
            any = true;
        }
    }
    std::free(freeBlocks);
    if (!any) {
        return;
    }
    // The lists keep their order, less the blocks of the pages that go.
    for (Block*& list : pool.lists) {
        Block** link = &list;
        for (Block* block = list; block != nullptr; block = block->next) {
            if (pool.pageClass[PageOf(block, base)] != RELEASING) {
                *link = block;
                link = &block->next;
            }
        }
        *link = nullptr;
    }
    for (std::size_t page = 0; page < pool.pagesUsed;) {
        if (pool.pageClass[page] != RELEASING) {
            ++page;
            continue;
        }
        const std::size_t first = page;
        for (; page < pool.pagesUsed && pool.pageClass[page] == RELEASING; ++page) {
            pool.pageClass[page] = 0;
            pool.freePages[pool.freePageCount++] = static_cast<std::uint32_t>(page);
        }
        ::madvise(base + first * pool.pageSize, (page - first) * pool.pageSize, MADV_DONTNEED);
    }
}

// Takes the pool for this thread; with reserve, also reserves its region if that was not tried yet.
bool TakePool(bool reserve = true)
{
    if (pool.taken.test_and_set(std::memory_order_acquire)) {
        return false;
    }
    if (reserve ? !Reserved() : !pool.reserveTried) {
        pool.taken.clear(std::memory_order_release);
        return false;
    }
    holder = true;
    return true;
}

void LeavePool()
{
    holder = false;
    pool.taken.clear(std::memory_order_release);
}

}  // namespace

BlockPoolScope::BlockPoolScope()
{
    if (!holder && newReplaced.load(std::memory_order_relaxed) && TakePool()) {
        holds = true;
        TakeHandedBack();
    }
}

BlockPoolScope::~BlockPoolScope()
{
    if (holds) {
        LeavePool();
    }
}

void GiveBackFreePages(std::size_t keep)
{
    if (holder) {
        GiveBack(keep);
    } else if (TakePool(false)) {
        GiveBack(keep);
        LeavePool();
    }
}

std::size_t PooledBytes()
{
    if (holder) {
        return (pool.pagesUsed - pool.freePageCount) * pool.pageSize;
    }
    if (!TakePool(false)) {
        return 0;
    }
    const std::size_t bytes = (pool.pagesUsed - pool.freePageCount) * pool.pageSize;
    LeavePool();
    return bytes;
}

HeapScope::HeapScope() : was(unpooled)
{
    unpooled = true;
}

HeapScope::~HeapScope()
{
    unpooled = was;
}

bool BlockPoolBuilt()
{
    return newReplaced.load(std::memory_order_relaxed);
}

namespace Pooled {

bool Replace() noexcept
{
    newReplaced.store(true, std::memory_order_relaxed);
    return true;
}

void* AllocateOrThrow(std::size_t size)
{
    if (holder && !unpooled && size + REDZONE <= LARGEST_BLOCK) {
        if (void* block = Allocate(size + REDZONE)) {
            // A block of no bytes still has one that can be read, which a second free checks.
            Unpoison(block, size == 0 ? 1 : size);
            return block;
        }
    }
    for (;;) {
        if (void* address = std::malloc(size == 0 ? 1 : size)) {
            return address;
        }
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            throw std::bad_alloc();
        }
        handler();
    }
}

void Release(void* address) noexcept
{
    if (address == nullptr) {
        return;
    }
#ifdef NUVL_POOL_POISONED
    // A block freed twice is poisoned: reading it has the checker report the second free.
    if (InRegion(address, pool.base.load(std::memory_order_relaxed))) {
        static_cast<void>(*static_cast<volatile const char*>(address));
    }
#endif
    if (!Free(address)) {
        std::free(address);
    }
}

}  // namespace Pooled

}  // namespace nuvl::Memory

#else

BlockPoolScope::BlockPoolScope() = default;
BlockPoolScope::~BlockPoolScope() = default;
HeapScope::HeapScope() = default;
HeapScope::~HeapScope() = default;

void GiveBackFreePages(std::size_t /*keep*/) {}

std::size_t PooledBytes()
{
    return 0;
}

bool BlockPoolBuilt()
{
    return false;
}

}  // namespace nuvl::Memory

#endif
