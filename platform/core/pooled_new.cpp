// operator new and delete of the block pool; see pooled_new.h for who links them.
#include <cstddef>
#include <new>

#include "core/pooled_new.h"

#ifndef NUVL_NO_BLOCK_POOL

namespace {
// Before main: the pool is taken only by scopes made once the process runs.
[[maybe_unused]] const bool replaced = nuvl::Memory::Pooled::Replace();
}  // namespace

// Every new and delete of the process passes here. Each form is replaced, not only those that the
// standard library's others call: a sanitizer's runtime brings forms of its own, which must not
// be paired with these. The aligned forms are left to the runtime; their blocks are never pooled.
void* operator new(std::size_t size)
{
    return nuvl::Memory::Pooled::AllocateOrThrow(size);
}

void* operator new[](std::size_t size)
{
    return nuvl::Memory::Pooled::AllocateOrThrow(size);
}

void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept
{
    try {
        return nuvl::Memory::Pooled::AllocateOrThrow(size);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t& /*tag*/) noexcept
{
    return ::operator new(size, std::nothrow);
}

void operator delete(void* address) noexcept
{
    nuvl::Memory::Pooled::Release(address);
}

void operator delete[](void* address) noexcept
{
    nuvl::Memory::Pooled::Release(address);
}

void operator delete(void* address, std::size_t /*size*/) noexcept
{
    nuvl::Memory::Pooled::Release(address);
}

void operator delete[](void* address, std::size_t /*size*/) noexcept
{
    nuvl::Memory::Pooled::Release(address);
}

void operator delete(void* address, const std::nothrow_t& /*tag*/) noexcept
{
    nuvl::Memory::Pooled::Release(address);
}

void operator delete[](void* address, const std::nothrow_t& /*tag*/) noexcept
{
    nuvl::Memory::Pooled::Release(address);
}

#endif
