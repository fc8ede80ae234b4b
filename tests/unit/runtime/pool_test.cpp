/*
 * Exercises the pool allocator through its public calls: alignment, refusal of oversized requests,
 * reuse of freed blocks, the cap on cached bytes and reallocation. The cache outlives a single
 * test, so the fixture trims it before and after each one, and the exact cached counts rely on
 * that empty start. Those counts and the address comparison are compiled out under
 * AddressSanitizer.
 */
#include "runtime/pool.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

struct pool_test : ::testing::Test {
    void SetUp() override { pool_trim(); }
    void TearDown() override { pool_trim(); }
};

TEST_F(pool_test, blocks_are_aligned_writable_and_distinct_across_sizes) {
    const size_t sizes[] = {0, 1, 15, 16, 17, 100, 511, 512, 513, 4095, 4096, 4097, 70000};
    std::vector<void *> blocks;
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        void *b = pool_alloc(size);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0U);
        std::memset(b, 0x5a, size);
        // Earlier blocks are all still held here, so an equal address would mean one block handed
        // out twice.
        for (void *other : blocks)
            EXPECT_NE(b, other);
        blocks.push_back(b);
    }
    for (void *b : blocks)
        pool_free(b);
    pool_free(nullptr);
}

TEST_F(pool_test, sizes_that_wrap_with_the_header_are_refused) {
    // Adding 32 to SIZE_MAX - 31 gives 0, so an unchecked sum would turn a huge request into a
    // tiny one.
    for (size_t size : {SIZE_MAX, SIZE_MAX - 8, SIZE_MAX - 31}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(pool_alloc(size), nullptr);
    }
}

TEST_F(pool_test, a_freed_block_serves_the_next_request_of_its_class) {
    void *a = pool_alloc(40);
    pool_free(a);
    void *b = pool_alloc(48); // same class
    pool_free(b);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(a, b);
    EXPECT_EQ(pool_cached_blocks(), 1U);
    // The one cached block counts with its class size, 48, though it was first requested with 40.
    EXPECT_EQ(pool_cached_bytes(), 48U);
#endif
    void *large = pool_alloc(POOL_LARGEST + 1);
    pool_free(large); // larger blocks are never kept
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(pool_cached_blocks(), 1U);
#endif
    pool_trim();
    EXPECT_EQ(pool_cached_blocks(), 0U);
}

TEST_F(pool_test, each_list_keeps_at_most_its_share_of_bytes) {
    // Enough 64-byte blocks for twice the limit, all allocated before the first is freed; freeing
    // each at once would let one block serve every request.
    std::vector<void *> blocks(2 * POOL_CACHE_BYTES / 64);
    for (void *&b : blocks)
        b = pool_alloc(64);
    for (void *b : blocks)
        pool_free(b);
    EXPECT_LE(pool_cached_bytes(), POOL_CACHE_BYTES);
}

TEST_F(pool_test, realloc_keeps_the_contents_when_growing_and_shrinking) {
    auto *p = static_cast<char *>(pool_realloc(nullptr, 10));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "0123456789", 10);
    p = static_cast<char *>(pool_realloc(p, 12)); // fits the block it has
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, "0123456789", 10), 0);
    // Every size stays above 10, so the ten bytes compared must survive each step, including the
    // drop from 9000 to 20.
    for (size_t size : {100U, 3000U, 9000U, 20U}) {
        SCOPED_TRACE(size);
        p = static_cast<char *>(pool_realloc(p, size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::memcmp(p, "0123456789", 10), 0);
    }
    pool_free(p);
}

} // namespace
