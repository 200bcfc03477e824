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
// a checker that watches the heap alone, such as valgrind, sees every block.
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

// Gives the pool's pages whose blocks are all free back to the system; their addresses stay
// reserved for later use. Does nothing while another thread holds the pool.
void GiveBackFreePages();

// Bytes of the pool's pages in use: pages holding blocks, free or not, not yet given back.
std::size_t PooledBytes();

// Whether this build has the pool at all.
bool BlockPoolBuilt();

}  // namespace nuvl::Memory
