#pragma once
// When the server gives memory back to the system, and how the allocator keeps it meanwhile.
#include <cstddef>

namespace nuv::kelm::ipc {

// How long the server waits, after the last thing that took or freed memory, before it gives the
// free memory back.
inline constexpr int TRIM_WHEN_IDLE_MS = 500;

// What it keeps of the free memory then, for the next answer: about what a typical one (some ids
// over a week) takes, which would otherwise be faulted in again page by page, at several times
// the answer's cost. Of the pool's pages, of the heap, and of the last large reply's pages.
inline constexpr std::size_t KEEP_WARM_POOL = std::size_t{3} << 20;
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
