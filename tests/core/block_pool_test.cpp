#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/block_pool.h"

namespace {

using nuvl::Memory::BlockPoolScope;
using nuvl::Memory::GiveBackFreePages;
using nuvl::Memory::LARGEST_BLOCK;
using nuvl::Memory::PooledBytes;

class BlockPool : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!nuvl::Memory::BlockPoolBuilt()) {
            GTEST_SKIP() << "this build leaves the pool out";
        }
        GiveBackFreePages();
    }
    void TearDown() override { GiveBackFreePages(); }
};

// Blocks of every size, allocated and freed in a random order under a scope, with pages given
// back and taken again for other sizes on the way, are distinct, aligned, and keep what is
// written into them; blocks beyond the largest size are the heap's.
TEST_F(BlockPool, BlocksOfEverySizeKeepTheirContents)
{
    std::mt19937 random(7);
    struct Held {
        unsigned char* address;
        std::size_t size;
        unsigned char fill;
    };
    std::vector<Held> held;
    const auto check = [](const Held& block) {
        for (std::size_t i = 0; i < block.size; ++i) {
            ASSERT_EQ(block.address[i], block.fill) << "block of " << block.size << " bytes, byte " << i;
        }
    };
    {
        const BlockPoolScope scope;
        ASSERT_TRUE(scope.Holds());
        const std::size_t before = PooledBytes();
        for (int step = 0; step < 200000; ++step) {
            if (step % 40000 == 39999) {
                // Frees most of what is held first, so that whole pages go back.
                std::vector<Held> kept;
                for (std::size_t i = 0; i < held.size(); ++i) {
                    check(held[i]);
                    if (i % 50 == 0) {
                        kept.push_back(held[i]);
                    } else {
                        ::operator delete(held[i].address);
                    }
                }
                held = std::move(kept);
                GiveBackFreePages();
            }
            if (held.empty() || random() % 3 != 0) {
                const std::size_t size = random() % (LARGEST_BLOCK + 40);
                auto* address = static_cast<unsigned char*>(::operator new(size));
                ASSERT_EQ(reinterpret_cast<std::uintptr_t>(address) % alignof(std::max_align_t), 0u);
                const auto fill = static_cast<unsigned char>(random());
                std::memset(address, fill, size);
                held.push_back({address, size, fill});
            } else {
                const std::size_t index = random() % held.size();
                check(held[index]);
#ifdef __cpp_sized_deallocation
                ::operator delete(held[index].address, held[index].size);
#else
                ::operator delete(held[index].address);
#endif
                held[index] = held.back();
                held.pop_back();
            }
        }
        EXPECT_GT(PooledBytes(), before);
        std::set<unsigned char*> distinct;
        for (const Held& block : held) {
            check(block);
            EXPECT_TRUE(distinct.insert(block.address).second);
        }
    }
    // Freed after the scope, on the thread that no longer holds the pool.
    for (const Held& block : held) {
        ::operator delete(block.address);
    }
}

// An answer-like document built under a scope and dropped: its pages go back, but for the
// page of a block still held, whose contents survive; a second build reuses the pages.
TEST_F(BlockPool, PagesWhoseBlocksAreAllFreeGoBack)
{
    std::unique_ptr<std::string> survivor;
    std::size_t built = 0;
    {
        const BlockPoolScope scope;
        ASSERT_TRUE(scope.Holds());
        nlohmann::json document = nlohmann::json::array();
        for (int i = 0; i < 20000; ++i) {
            document.push_back({{"timestamp", "2026-03-29T03:00:00+02:00"}, {"value", i}});
            if (i == 10000) {
                survivor = std::make_unique<std::string>("kept while the rest goes");
            }
        }
        built = PooledBytes();
        EXPECT_GT(built, 20000u * 200);
    }
    GiveBackFreePages();
    const std::size_t left = PooledBytes();
    // The pages of the two blocks of the string that is still held.
    EXPECT_GT(left, 0u);
    EXPECT_LE(left, 2 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(*survivor, "kept while the rest goes");
    {
        const BlockPoolScope scope;
        nlohmann::json document = nlohmann::json::array();
        for (int i = 0; i < 20000; ++i) {
            document.push_back({{"timestamp", "2026-03-29T03:00:00+02:00"}, {"value", i}});
        }
        EXPECT_LE(PooledBytes(), built);
    }
    EXPECT_EQ(*survivor, "kept while the rest goes");
    survivor.reset();
    GiveBackFreePages();
    EXPECT_EQ(PooledBytes(), 0u);
}

// Giving back can keep some of the free pages: about as many bytes as asked, shared among the block
// sizes as the free pages were, so that a smaller answer of the same kind takes no new page.
TEST_F(BlockPool, PagesKeptServeTheNextAnswer)
{
    const auto build = [](int points) {
        nlohmann::json document = nlohmann::json::array();
        for (int i = 0; i < points; ++i) {
            document.push_back({{"timestamp", "2026-03-29T03:00:00+02:00"}, {"value", i * 0.5}});
        }
        return PooledBytes();
    };
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t built = 0;
    {
        const BlockPoolScope scope;
        ASSERT_TRUE(scope.Holds());
        built = build(20000);
    }
    const std::size_t keep = built / 2;
    GiveBackFreePages(keep);
    const std::size_t kept = PooledBytes();
    // A page more at most for each of the sizes.
    const std::size_t sizes = LARGEST_BLOCK / alignof(std::max_align_t);
    EXPECT_LE(kept, keep + sizes * page);
    EXPECT_GE(kept + sizes * page, keep);
    {
        const BlockPoolScope scope;
        EXPECT_EQ(build(5000), kept);
    }
    // Asked to keep more than is free, it keeps all; asked for nothing, it keeps nothing.
    GiveBackFreePages(2 * built);
    EXPECT_EQ(PooledBytes(), kept);
    GiveBackFreePages();
    EXPECT_EQ(PooledBytes(), 0u);
}

// Under a heap scope the holder's blocks come from the heap, so that what outlives an answer pins
// no page of the pool; after it, and after a nested one, they come from the pool again.
TEST_F(BlockPool, BlocksMadeUnderAHeapScopeAreTheHeaps)
{
    std::vector<std::unique_ptr<std::string>> kept;
    {
        const BlockPoolScope scope;
        ASSERT_TRUE(scope.Holds());
        {
            const nuvl::Memory::HeapScope outer;
            {
                const nuvl::Memory::HeapScope inner;
                kept.push_back(std::make_unique<std::string>(40, 'a'));
            }
            kept.push_back(std::make_unique<std::string>(40, 'b'));
            EXPECT_EQ(PooledBytes(), 0u);
        }
        const auto pooled = std::make_unique<std::string>(40, 'c');
        EXPECT_GT(PooledBytes(), 0u);
    }
    GiveBackFreePages();
    EXPECT_EQ(PooledBytes(), 0u);
    EXPECT_EQ(*kept[0], std::string(40, 'a'));
    EXPECT_EQ(*kept[1], std::string(40, 'b'));
}

// One thread holds the pool at a time; the others allocate from the heap meanwhile, and blocks
// that they free come back to the pool.
TEST_F(BlockPool, OneHolderAndBlocksFreedElsewhereComeBack)
{
    std::vector<std::string*> made;
    {
        const BlockPoolScope scope;
        ASSERT_TRUE(scope.Holds());
        const BlockPoolScope nested;
        EXPECT_FALSE(nested.Holds());
        for (int i = 0; i < 5000; ++i) {
            made.push_back(new std::string(20, 'a'));
        }
        std::thread other([] {
            const BlockPoolScope second;
            EXPECT_FALSE(second.Holds());
            std::map<int, std::string> heapOnly;
            for (int i = 0; i < 1000; ++i) {
                heapOnly[i] = std::string(20, 'b');
            }
        });
        other.join();
    }
    const std::size_t built = PooledBytes();
    // Freed on threads that never held the pool, some while another thread holds it.
    std::thread holder([] {
        const BlockPoolScope scope;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    std::vector<std::thread> freers;
    for (int t = 0; t < 4; ++t) {
        freers.emplace_back([&made, t] {
            for (std::size_t i = t; i < made.size(); i += 4) {
                EXPECT_EQ(*made[i], std::string(20, 'a'));
                delete made[i];
            }
        });
    }
    for (auto& freer : freers) {
        freer.join();
    }
    holder.join();
    GiveBackFreePages();
    EXPECT_GT(built, 0u);
    EXPECT_EQ(PooledBytes(), 0u);
}

#if defined(__SANITIZE_ADDRESS__)
#define POOL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POOL_UNDER_ASAN 1
#endif
#endif

#ifdef POOL_UNDER_ASAN
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuse-after-free"  // the misuse is what is tested
#endif
// AddressSanitizer reports a pooled block that is used after its free, written past the size
// asked for, or freed twice, as it does for the heap's blocks.
TEST_F(BlockPool, AddressSanitizerReportsMisusedBlocks)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        void (*misuse)(volatile unsigned char* block);
    };
    const Case cases[] = {
        {"use after free",
         [](volatile unsigned char* block) {
             ::operator delete(const_cast<unsigned char*>(block));
             block[3] = 1;
         }},
        {"write past the size",
         [](volatile unsigned char* block) {
             block[40] = 1;
         }},
        {"double free",
         [](volatile unsigned char* block) {
             ::operator delete(const_cast<unsigned char*>(block));
             ::operator delete(const_cast<unsigned char*>(block));
         }},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_DEATH(
            {
                // Misuse of a block of the heap would be reported under another name.
                const BlockPoolScope scope;
                each.misuse(static_cast<volatile unsigned char*>(::operator new(40)));
            },
            "AddressSanitizer: use-after-poison");
    }
}
#endif

}  // namespace
