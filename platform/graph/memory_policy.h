#pragma once
// When the server gives memory back to the system, and how the allocator keeps it meanwhile.
#include <cstddef>

namespace nuv::kelm::ipc {

// How long the server waits, after the last thing that took or freed memory, before it gives the
// free memory back.
inline constexpr int TRIM_WHEN_IDLE_MS = 500;

// What it keeps of the free memory then, for the next answer, which would otherwise fault it in
// again page by page at several times the answer's own cost: of the pool's pages, of the heap, and
// of the last large reply's pages. Ten ids over a week at 5 minutes take about 5.3 MiB of the pool,
// 1 MiB of heap and 1 MiB of reply; what is kept stays within the 16 MiB that the service may hold
// once idle after the largest answer (about 15 MiB then), so most, not all, of such an answer.
inline constexpr std::size_t KEEP_WARM_POOL = std::size_t{4} << 20;
inline constexpr std::size_t KEEP_WARM_HEAP = std::size_t{1} << 20;
inline constexpr std::size_t KEEP_WARM_REPLY = std::size_t{1} << 20;

// Allocator settings for a process that builds answers of many small blocks; process-wide, so
// set once at the application's start, before its threads are made.
void ConfigureAllocator();

// A request, a reply released, a connection made or closed: memory may have been taken or freed.
void NoteActivity() noexcept;

// Gives free memory back once nothing has happened for a whole round of TRIM_WHEN_IDLE_MS: called
// by the serving loop at the end of each quiet round.
class IdleTrim {
public:
    void QuietRound();

private:
    unsigned long seen = 0;
    bool due = false;
};

}  // namespace nuv::kelm::ipc
