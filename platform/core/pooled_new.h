#pragma once
// The block pool's side of operator new and delete. The replacement itself (pooled_new.cpp) is
// linked only into the executables that serve from the pool, the service and the tests of the
// pool and of the service: every other one keeps the C++ library's new and delete.
#include <cstddef>

// Under AddressSanitizer the pool stays in, its free blocks poisoned. The other checkers that
// track every byte are given the heap alone; so is a build configured without the pool.
#if defined(__SANITIZE_ADDRESS__)
#define NUVL_POOL_POISONED 1
#endif
#if defined(__SANITIZE_HWADDRESS__)
#define NUVL_NO_BLOCK_POOL 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NUVL_POOL_POISONED 1
#endif
#if __has_feature(hwaddress_sanitizer) || __has_feature(memory_sanitizer)
#define NUVL_NO_BLOCK_POOL 1
#endif
#endif

#ifndef NUVL_NO_BLOCK_POOL
namespace nuvl::Memory::Pooled {

// Called once by the replacement, as the process starts: until then no thread takes the pool.
bool Replace() noexcept;

// A block from the pool for the thread that holds it, else from the heap; throws as new does.
void* AllocateOrThrow(std::size_t size);
void Release(void* address) noexcept;

}  // namespace nuvl::Memory::Pooled
#endif
