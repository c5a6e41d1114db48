/*
 * Hands out 32-bit references to zero-filled blocks that a map owns, with one mutex guarding both
 * the map and the counter behind the references.
 */
#include "rtl/heap.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "rtl/exceptions.h"

namespace rtl {
namespace {
struct Block {
  std::unique_ptr<std::byte[]> data;
  size_t size;
};
std::mutex gMutex;
std::map<BlockRef, Block> gBlocks;
BlockRef gNext = 1;
uint64_t gLimit = kMaxBlockSize;
}  // namespace

void SetBlockSizeLimit(uint64_t limit) {
  gLimit = limit ? std::min(limit, kMaxBlockSize) : kMaxBlockSize;
}

BlockRef GetMem(uint64_t size) {
  if (size == 0) return kNullBlock;
  if (size > gLimit) throw EOutOfMemory("Out of memory");
  std::unique_ptr<std::byte[]> data(new (std::nothrow) std::byte[size]());
  if (!data) throw EOutOfMemory("Out of memory");
  std::lock_guard lock(gMutex);
  while (gNext == kNullBlock || gBlocks.count(gNext)) ++gNext;
  // A freed number comes round again only after the 32-bit counter wraps; the loop above then
  // passes over 0 and the numbers still in use.
  const BlockRef ref = gNext++;
  gBlocks.emplace(ref, Block{std::move(data), static_cast<size_t>(size)});
  return ref;
}

void FreeMem(BlockRef ref) {
  if (ref == kNullBlock) return;
  std::lock_guard lock(gMutex);
  gBlocks.erase(ref);
}

// The lock covers the lookup alone: the span points into the block and dies with FreeMem.
std::span<std::byte> ResolveBlock(BlockRef ref) {
  std::lock_guard lock(gMutex);
  auto it = gBlocks.find(ref);
  if (it == gBlocks.end()) return {};
  return {it->second.data.get(), it->second.size};
}

size_t LiveBlockCount() {
  std::lock_guard lock(gMutex);
  return gBlocks.size();
}

}  // namespace rtl
