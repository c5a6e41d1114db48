// Heap blocks handed out as 32-bit block references, so that records with 32-bit address
// members (the table descriptor) keep their layout on a 64-bit machine and every user of a
// reference can check the block's size before it writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace rtl {

using BlockRef = uint32_t;
inline constexpr BlockRef kNullBlock = 0;

// A zero-filled block of `size` bytes. 0 bytes gives kNullBlock and no block; a request that
// cannot be met raises EOutOfMemory.
BlockRef GetMem(uint64_t size);
// Releases the block; kNullBlock does nothing. An unknown reference is ignored.
void FreeMem(BlockRef ref);
// The bytes of a live block; an empty span for kNullBlock or an unknown reference.
std::span<std::byte> ResolveBlock(BlockRef ref);
// The number of live blocks (for leak checks in tests).
size_t LiveBlockCount();
// The largest single request GetMem accepts.
inline constexpr uint64_t kMaxBlockSize = uint64_t{1} << 31;
// Lowers (or, with 0, restores) the largest request, so that tests can make a request fail.
void SetBlockSizeLimit(uint64_t limit);

}  // namespace rtl
