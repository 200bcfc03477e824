#pragma once
// A pool of small blocks for the thread that serves requests.
//
// An answer is a document of many small nodes, built and dropped within one request. The C
// library's allocator puts a header on each block and rounds it up, about a quarter more memory
// for such nodes, and after the previous answer has been freed it carves each new block out of
// merged free space. While a thread holds the pool, its blocks of up to LARGEST_BLOCK bytes come
// instead from pages that each hold blocks of one size, with no header, taken and given back by
// a pop and a push.
//
// Blocks may be freed on any thread: a thread that does not hold the pool hands them back
// through a lock-free list that the next holder takes over. Under AddressSanitizer the pool's free
// blocks are poisoned; a build configured with -DNUVL_BLOCK_POOL=OFF leaves the pool out, so that
// a checker that watches the heap alone, such as valgrind, sees every block. Only an executable
// that links the pool's operator new (see pooled_new.h) has the pool; in any other, the scopes
// below do nothing.
#include <cstddef>

namespace nuvl::Memory {

inline constexpr std::size_t LARGEST_BLOCK = 128;

// Holds the pool for this thread while it lives, if no other thread holds it and its address
// space could be reserved; otherwise this thread allocates as usual. Nested scopes are no-ops.
class BlockPoolScope {
public:
    BlockPoolScope();
    ~BlockPoolScope();
    BlockPoolScope(const BlockPoolScope&) = delete;
    BlockPoolScope& operator=(const BlockPoolScope&) = delete;

    bool Holds() const { return holds; }

private:
    bool holds = false;
};

// Blocks taken on this thread while it lives come from the heap, also where the thread holds the
// pool: for what outlives the answer, such as what the store keeps of its files, whose blocks
// would otherwise keep the pool's pages from going back.
class HeapScope {
public:
    HeapScope();
    ~HeapScope();
    HeapScope(const HeapScope&) = delete;
    HeapScope& operator=(const HeapScope&) = delete;

private:
    [[maybe_unused]] bool was = false;
};

// Gives the pool's pages whose blocks are all free back to the system, but for about keep bytes of
// them (a page more at most per block size), shared among the sizes as the free pages are. Their
// addresses stay reserved for later use. Does nothing while another thread holds the pool.
void GiveBackFreePages(std::size_t keep = 0);

// Bytes of the pool's pages in use: pages holding blocks, free or not, not yet given back.
std::size_t PooledBytes();

// Whether this process has the pool: built in, and its operator new linked.
bool BlockPoolBuilt();

}  // namespace nuvl::Memory
