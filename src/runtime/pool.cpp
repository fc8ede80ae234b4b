#include "runtime/pool.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

namespace {

// In front of every block, 16 bytes on every CPU (size_t is 4 bytes on
// 32-bit ARM and MIPS), so a block 16-byte aligned follows it.
struct alignas(16) block_header {
    uint32_t magic;
    uint32_t size_class; // index into CLASS_BYTES, or LARGE
    size_t bytes;        // usable bytes after the header
};
static_assert(sizeof(block_header) == 16);

constexpr uint32_t MAGIC = 0x706f6f6c; // "pool"
constexpr uint32_t LARGE = 0xffffffff;

constexpr std::array<uint32_t, 19> CLASS_BYTES = {
    16, 32, 48, 64, 80, 96, 128, 160, 192, 256, 320, 384, 512, 768, 1024, 1536, 2048, 3072, 4096};
static_assert(CLASS_BYTES.back() == POOL_LARGEST);

// The class of each size in 16-byte steps: CLASS_OF[(size + 15) / 16].
constexpr auto CLASS_OF = [] {
    std::array<uint8_t, POOL_LARGEST / 16 + 1> t{};
    size_t c = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        while (CLASS_BYTES[c] < i * 16)
            ++c;
        t[i] = static_cast<uint8_t>(c);
    }
    return t;
}();

#if defined(__SANITIZE_ADDRESS__)
constexpr bool KEEP_BLOCKS = false;
#else
constexpr bool KEEP_BLOCKS = true;
#endif

// A waiting block's first bytes link it to the next one of its class.
struct free_block {
    free_block *next;
};

struct free_list {
    free_block *first = nullptr;
    size_t count = 0;
};
constinit std::array<free_list, CLASS_BYTES.size()> g_lists{};

constexpr size_t cache_limit(uint32_t size_class) {
    return POOL_CACHE_BYTES / CLASS_BYTES[size_class];
}

block_header *header_of(void *block) {
    return reinterpret_cast<block_header *>(static_cast<char *>(block) - sizeof(block_header));
}

void *new_block(uint32_t size_class, size_t bytes) {
    // The C library's malloc aligns to 8 bytes only on 32-bit CPUs.
    if (bytes > SIZE_MAX - 2 * sizeof(block_header)) return nullptr;
    const size_t whole = (sizeof(block_header) + bytes + 15) / 16 * 16;
    auto *h = static_cast<block_header *>(std::aligned_alloc(alignof(block_header), whole));
    if (!h) return nullptr;
    h->magic = MAGIC;
    h->size_class = size_class;
    h->bytes = bytes;
    return h + 1;
}

} // namespace

void *pool_alloc(size_t size) {
    if (size > POOL_LARGEST) return new_block(LARGE, size);
    const uint32_t c = CLASS_OF[(size + 15) / 16];
    free_list &l = g_lists[c];
    if (free_block *b = l.first) {
        l.first = b->next;
        --l.count;
        return b;
    }
    return new_block(c, CLASS_BYTES[c]);
}

void pool_free(void *block) {
    if (!block) return;
    block_header *h = header_of(block);
    if (h->magic != MAGIC) std::abort(); // not a pool block: memory is corrupt
    const uint32_t c = h->size_class;
    if (KEEP_BLOCKS && c != LARGE && g_lists[c].count < cache_limit(c)) {
        auto *b = static_cast<free_block *>(block);
        b->next = g_lists[c].first;
        g_lists[c].first = b;
        ++g_lists[c].count;
        return;
    }
    h->magic = 0;
    std::free(h);
}

void *pool_realloc(void *block, size_t size) {
    if (!block) return pool_alloc(size);
    block_header *h = header_of(block);
    if (h->magic != MAGIC) std::abort();
    if (size <= h->bytes) return block;
    void *bigger = pool_alloc(size);
    if (!bigger) return nullptr;
    std::memcpy(bigger, block, h->bytes);
    pool_free(block);
    return bigger;
}

size_t pool_cached_blocks() {
    size_t n = 0;
    for (const free_list &l : g_lists)
        n += l.count;
    return n;
}

size_t pool_cached_bytes() {
    size_t n = 0;
    for (size_t c = 0; c < g_lists.size(); ++c)
        n += g_lists[c].count * CLASS_BYTES[c];
    return n;
}

void pool_trim() {
    for (free_list &l : g_lists) {
        while (free_block *b = l.first) {
            l.first = b->next;
            block_header *h = header_of(b);
            h->magic = 0;
            std::free(h);
        }
        l.count = 0;
    }
}

void pool_release_idle() {
    // The C library returns heap to the system only from its top; a burst
    // that freed its blocks below a few that live on (a transaction of the
    // stack, a queued datagram) leaves the resident memory at its peak.
    const struct mallinfo2 info = mallinfo2();
    if (info.fordblks > POOL_IDLE_FREE_BYTES) (void)malloc_trim(0);
}
