// A size-class allocator for the SIP stack's many small blocks.
//
// Parsing, building and serialising one SIP message takes a few hundred
// small blocks from the allocator and gives them back a moment later; with
// the C library's allocator that was a quarter of the daemon's instructions
// per call. Freed blocks of up to POOL_LARGEST bytes wait in a free list of
// their size class and are handed out again; larger ones go to the C
// library at once. Each list keeps at most POOL_CACHE_BYTES; the rest is
// returned. Single-threaded, like the daemon. Built with AddressSanitizer,
// nothing is kept, so every free reaches the sanitizer.
#pragma once

#include <cstddef>

inline constexpr size_t POOL_LARGEST = 4096;
inline constexpr size_t POOL_CACHE_BYTES = 16 * 1024;

// A block of at least size bytes (16-byte aligned), or NULL when memory runs
// out. pool_free and pool_realloc accept only blocks from these functions.
void *pool_alloc(size_t size);
// Resizes a block, keeping its contents; NULL (the block unchanged) when
// memory runs out. NULL block: as pool_alloc.
void *pool_realloc(void *block, size_t size);
// Gives a block back; NULL is accepted.
void pool_free(void *block);

// Blocks waiting in the free lists, and their bytes (tests, diagnostics).
size_t pool_cached_blocks();
size_t pool_cached_bytes();
// Returns every waiting block to the C library.
void pool_trim();
// When the C library holds more than POOL_IDLE_FREE_BYTES of freed heap
// (a burst that has ended), gives its unused pages back to the system.
// For a turn of the main loop in which nothing happened; cheap otherwise.
inline constexpr size_t POOL_IDLE_FREE_BYTES = 512 * 1024;
void pool_release_idle();
