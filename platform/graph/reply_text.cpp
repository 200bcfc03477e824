/*
 * Stores a reply's text in a heap block while it is small and in an anonymous mapping once it
 * outgrows that. Append calls Grow when the room runs out, and Grow moves the text from heap to
 * mapping at most once. A dropped mapping goes into a single atomic slot shared by all threads,
 * from which the next large reply takes it. Whoever takes a mapping out of the slot owns it and
 * must put it back or unmap it.
 */
#include "graph/reply_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "graph/server_bounds.h"

namespace nuv::kelm::ipc {

namespace {
// Replies up to this size stay in the heap, whose blocks the next small reply reuses.
constexpr std::size_t HEAP_REPLY_SIZE = 64 * 1024;
constexpr std::size_t FIRST_REPLY_CAPACITY = 1024;

// The pages of the last large reply, kept for the next one until the server is idle: touching a
// large reply's pages for the first time costs more than writing it. The mapping's size is kept
// in its first bytes.
std::atomic<char*> spareReply{nullptr};

// The size is written before the exchange because another thread may take the mapping as soon as
// it is in the slot. If the slot is already filled, the mapping there stays and this one is
// unmapped.
void KeepOrUnmap(char* mapping, std::size_t size) noexcept
{
    std::memcpy(mapping, &size, sizeof size);
    char* expected = nullptr;
    if (!spareReply.compare_exchange_strong(expected, mapping)) {
        ::munmap(mapping, size);
    }
}

// The exchange empties the slot, so two threads cannot get the same mapping. With an empty slot,
// size is left as it was.
char* TakeSpare(std::size_t& size) noexcept
{
    char* spare = spareReply.exchange(nullptr);
    if (spare != nullptr) {
        std::memcpy(&size, spare, sizeof size);
    }
    return spare;
}
}  // namespace

void DropSpareReply(std::size_t keep) noexcept
{
    std::size_t size = 0;
    char* spare = TakeSpare(size);
    if (spare == nullptr) {
        return;
    }
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds down to whole pages, since unmapping starts at a page boundary: with pages of 4096
    // bytes, 10000 keeps 8192, and anything under 4096 keeps nothing.
    const std::size_t kept = keep / page * page;
    if (kept == 0) {
        ::munmap(spare, size);
    } else if (kept >= size) {
        KeepOrUnmap(spare, size);
    } else {
        ::munmap(spare + kept, size - kept);
        // Writes the reduced size over the old one, so that the next taker does not count the
        // pages just unmapped.
        KeepOrUnmap(spare, kept);
    }
}

ReplyText::ReplyText(std::string_view text)
{
    Append(text);
}

ReplyText::ReplyText(ReplyText&& other) noexcept
    : data(std::exchange(other.data, nullptr)), size(std::exchange(other.size, 0)),
      capacity(std::exchange(other.capacity, 0)), mapped(std::exchange(other.mapped, false))
{
}

ReplyText& ReplyText::operator=(ReplyText&& other) noexcept
{
    // Without this check, moving a text onto itself would free it first.
    if (this != &other) {
        Free();
        data = std::exchange(other.data, nullptr);
        size = std::exchange(other.size, 0);
        capacity = std::exchange(other.capacity, 0);
        mapped = std::exchange(other.mapped, false);
    }
    return *this;
}

ReplyText::~ReplyText()
{
    Free();
}

void ReplyText::Free() noexcept
{
    if (mapped) {
        // Capacity is the mapping's full length; the text's size would leave its tail pages
        // unaccounted for.
        KeepOrUnmap(data, capacity);
    } else {
        std::free(data);
    }
    data = nullptr;
    size = capacity = 0;
    mapped = false;
}

void ReplyText::Append(const char* bytes, std::size_t count)
{
    // Subtracting cannot wrap, as size never exceeds capacity, whereas size + count could; Grow
    // detects that case by needed < size.
    if (count > capacity - size) {
        Grow(size + count);
    }
    if (count != 0) {
        std::memcpy(data + size, bytes, count);
        size += count;
    }
}

void ReplyText::Grow(std::size_t needed)
{
    if (needed < size || needed > MAX_REPLY_SIZE) {
        throw std::length_error("reply of more than " + std::to_string(MAX_REPLY_SIZE) + " bytes");
    }
    // Doubling keeps the number of growths small: one byte more than 1024 gives 2048, and one more
    // than 65536 gives 131072, which goes to a mapping. A mapped text's capacity is already above
    // HEAP_REPLY_SIZE, so it never enters the heap branch.
    std::size_t wanted = std::max({needed, capacity * 2, FIRST_REPLY_CAPACITY});
    if (wanted <= HEAP_REPLY_SIZE) {
        // A failed realloc leaves the old block valid, so data is replaced only after the check
        // and the text survives the exception.
        char* grown = static_cast<char*>(std::realloc(data, wanted));
        if (grown == nullptr) {
            throw std::bad_alloc();
        }
        data = grown;
        capacity = wanted;
        return;
    }
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with pages of 4096 bytes, 70000 becomes 73728.
    wanted = (wanted + page - 1) / page * page;
    void* grown = nullptr;
    if (mapped) {
        grown = ::mremap(data, capacity, wanted, MREMAP_MAYMOVE);
    } else {
        std::size_t spareSize = 0;
        char* spare = TakeSpare(spareSize);
        if (spare == nullptr) {
            grown = ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        } else if (spareSize >= wanted) {
            grown = spare;
            // Takes over the spare's real length as capacity, so that all of it is kept or
            // unmapped later.
            wanted = spareSize;
        } else {
            grown = ::mremap(spare, spareSize, wanted, MREMAP_MAYMOVE);
            if (grown == MAP_FAILED) {
                ::munmap(spare, spareSize);
            }
        }
    }
    if (grown == MAP_FAILED) {
        throw std::bad_alloc();
    }
    // First move out of the heap: the text is copied once, over the size noted in a spare's first
    // bytes. Later growths leave the copying to mremap.
    if (!mapped) {
        if (size != 0) {
            std::memcpy(grown, data, size);
        }
        std::free(data);
        mapped = true;
    }
    data = static_cast<char*>(grown);
    capacity = wanted;
}

}  // namespace nuv::kelm::ipc
