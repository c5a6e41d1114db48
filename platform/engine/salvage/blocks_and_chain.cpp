// Where the blocks of a table's file lie, how they chain and the record size they say, whatever
// its header says (structure_internal.h).
#include <algorithm>
#include <cmath>
#include <numeric>

#include "engine/salvage/structure_internal.h"

namespace engine::salvage {
namespace {

// Blocks whose next block points back at them: what holds a chain together.
uint32_t LinkScore(const View& v) {
  uint32_t links = 0;
  for (uint32_t i = 1; i <= v.g.blocks; ++i) {
    const BlockHeader h = v.header(i);
    if (h.next >= 1 && h.next <= v.g.blocks && h.next != i && v.header(h.next).prev == i) ++links;
  }
  return links;
}

// A block that may be a data block of a table: links within the file (none to itself), a record
// count a block can have and, where it holds records, bytes where its first record lies (the
// zeroed rest of a header taken for a block holds none).
bool LooksLikeDataBlock(const View& v, uint32_t n) {
  const uint8_t* p = v.block(n);
  const BlockHeader h = BlockHeader::Decode(p);
  if (h.next > v.g.blocks || h.prev > v.g.blocks || h.next == n || h.prev == n) return false;
  const int32_t most = static_cast<int32_t>(v.g.blockSize - kBlockHeaderSize);
  if (h.addDataSize >= most || h.addDataSize < -most) return false;
  return h.addDataSize < 0 || !IsBlank(p + kBlockHeaderSize, std::min<uint32_t>(32, most));
}
bool AllLookLikeDataBlocks(const View& v) {
  if (v.g.blocks == 0) return false;
  for (uint32_t i = 1; i <= v.g.blocks; ++i)
    if (!LooksLikeDataBlock(v, i)) return false;
  return true;
}

// The chain from `first`, prev links checked, each block once.
std::vector<uint16_t> FollowChain(const View& v, uint32_t first, std::vector<bool>& seen) {
  std::vector<uint16_t> chain;
  uint32_t prev = 0, cur = first;
  while (cur >= 1 && cur <= v.g.blocks && !seen[cur]) {
    const BlockHeader h = v.header(cur);
    if (h.prev != prev) break;
    seen[cur] = true;
    chain.push_back(static_cast<uint16_t>(cur));
    prev = cur;
    cur = h.next;
  }
  return chain;
}

}  // namespace

Geometry GeometryFor(uint64_t size, uint32_t headerSize, uint32_t blockSize) {
  Geometry g{headerSize, blockSize, 0};
  if (blockSize && size > headerSize)
    g.blocks =
        static_cast<uint32_t>(std::min<uint64_t>((size - headerSize) / blockSize, kMaxBlocks));
  return g;
}

Geometry FindGeometry(ByteView bytes, std::optional<Geometry> preferred, uint32_t fixedBlockSize,
                      uint32_t fixedHeaderSize, uint32_t& links, bool* dataBlocks) {
  Geometry best;
  links = 0;
  bool have = false, bestData = false, bestPreferred = false;
  auto consider = [&](uint32_t h, uint32_t b) {
    if (h == 0 || b == 0 || bytes.size() < uint64_t{h} + b || (bytes.size() - h) % b != 0) return;
    const Geometry g = GeometryFor(bytes.size(), h, b);
    const View v{bytes, g};
    const uint32_t s = LinkScore(v);
    const bool data = s == 0 && AllLookLikeDataBlocks(v);
    const bool isPreferred = preferred && h == preferred->headerSize && b == preferred->blockSize;
    const bool better =
        !have || s > links ||
        (s == links && s == 0 && data && (!bestData || (!bestPreferred && g.blocks < best.blocks)));
    if (better) {
      best = g;
      links = s;
      bestData = data;
      bestPreferred = isPreferred;
      have = true;
    }
  };
  if (preferred) consider(preferred->headerSize, preferred->blockSize);
  for (uint32_t h = kHeaderUnit; h <= kMaxHeaderSearch; h += kHeaderUnit) {
    if (fixedHeaderSize && h != fixedHeaderSize) continue;
    for (uint8_t kib : kBlockKiBs) {
      if (fixedBlockSize && kib * 1024u != fixedBlockSize) continue;
      consider(h, kib * 1024u);
    }
  }
  if (dataBlocks) *dataBlocks = bestData;
  return best;
}

std::vector<uint16_t> ChainFrom(const View& v, uint32_t first) {
  std::vector<bool> seen(v.g.blocks + 1, false);
  return FollowChain(v, first, seen);
}

std::vector<uint16_t> LongestChain(const View& v) {
  std::vector<bool> seen(v.g.blocks + 1, false);
  std::vector<uint16_t> best;
  for (uint32_t i = 1; i <= v.g.blocks; ++i) {
    if (seen[i] || v.header(i).prev != 0) continue;
    auto c = FollowChain(v, i, seen);
    if (c.size() > best.size()) best = std::move(c);
  }
  return best;
}

uint16_t FreeListHead(const View& v, const std::vector<uint16_t>& chain) {
  std::vector<bool> off(v.g.blocks + 1, true);
  off[0] = false;
  for (uint16_t b : chain) off[b] = false;
  std::vector<bool> target(v.g.blocks + 1, false);
  uint32_t count = 0;
  for (uint32_t i = 1; i <= v.g.blocks; ++i) {
    if (!off[i]) continue;
    ++count;
    const uint16_t next = v.header(i).next;
    if (next <= v.g.blocks && off[next]) target[next] = true;
  }
  if (count == 0) return 0;
  uint32_t head = 0;
  for (uint32_t i = 1; i <= v.g.blocks; ++i)
    if (off[i] && !target[i]) {
      if (head) return 0;  // two lists: not one free list
      head = i;
    }
  std::vector<bool> seen(v.g.blocks + 1, false);
  uint32_t walked = 0;
  for (uint32_t cur = head; cur && cur <= v.g.blocks && off[cur] && !seen[cur];
       cur = v.header(cur).next) {
    seen[cur] = true;
    ++walked;
  }
  return walked == count ? static_cast<uint16_t>(head) : 0;
}

std::vector<const uint8_t*> ChainRecords(const View& v, const std::vector<uint16_t>& chain,
                                         uint32_t rs, size_t limit) {
  std::vector<const uint8_t*> out;
  const uint32_t cap = v.capacity(rs);
  for (uint16_t b : chain) {
    const auto n = RecordsInBlock(v.header(b).addDataSize, rs, cap);
    if (!n) continue;
    for (uint32_t i = 0; i < *n && out.size() < limit; ++i)
      out.push_back(v.block(b) + kBlockHeaderSize + uint64_t{i} * rs);
  }
  return out;
}

std::vector<const uint8_t*> Sample(const std::vector<const uint8_t*>& all, size_t n) {
  if (all.size() <= n) return all;
  std::vector<const uint8_t*> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(all[i * all.size() / n]);
  return out;
}

uint32_t BlocksFitting(const View& v, const std::vector<uint16_t>& chain, uint32_t rs) {
  uint32_t fits = 0;
  const uint32_t cap = v.capacity(rs);
  for (uint16_t b : chain)
    if (RecordsInBlock(v.header(b).addDataSize, rs, cap)) ++fits;
  return fits;
}

namespace {

// The mean entropy (bits) of the record bytes column by column: low where each column holds one
// field's byte (padding, sign bytes), higher where a wrong size mixes the columns.
double ColumnEntropy(const std::vector<const uint8_t*>& recs, uint32_t rs) {
  if (recs.empty() || rs == 0) return 8;
  std::vector<uint32_t> count(256);
  double total = 0;
  for (uint32_t j = 0; j < rs; ++j) {
    std::fill(count.begin(), count.end(), 0);
    for (const uint8_t* r : recs) ++count[r[j]];
    double h = 0;
    for (uint32_t c : count)
      if (c) {
        const double p = static_cast<double>(c) / static_cast<double>(recs.size());
        h -= p * std::log2(p);
      }
    total += h;
  }
  return total / rs;
}

// How alike a block's records are at a record size `rs`: over the bytes of the records the block
// holds but its last (its addDataSize), how many equal the byte `rs` further on, of those where
// either is not zero. At the real size, and at its multiples, each byte is compared with the same
// field of a record further on; at a fraction of it, with another field. Every size compares as
// many bytes, so sizes of few records and of many are weighed alike. -1 where no block holds two
// records.
double RecordLikeness(const View& v, const std::vector<uint16_t>& chain, uint32_t rs) {
  uint64_t nonZero = 0, equal = 0;
  size_t blocks = 0;
  for (uint16_t b : chain) {
    const int32_t a = v.header(b).addDataSize;
    if (a <= 0) continue;
    const uint8_t* p = v.block(b) + kBlockHeaderSize;
    const uint32_t end =
        std::min<uint32_t>(static_cast<uint32_t>(a), v.g.blockSize - kBlockHeaderSize - rs);
    for (uint32_t i = 0; i < end; ++i) {
      const uint8_t x = p[i], y = p[i + rs];
      if ((x | y) == 0) continue;
      ++nonZero;
      equal += x == y;
    }
    if (++blocks == 200) break;  // enough to tell, in a bounded time
  }
  return nonZero ? static_cast<double>(equal) / static_cast<double>(nonZero) : -1;
}

}  // namespace

uint32_t InferRecordSize(const View& v, const std::vector<uint16_t>& chain, std::string& evidence) {
  uint32_t g = 0, empty = 0;
  for (uint16_t b : chain) {
    const int32_t a = v.header(b).addDataSize;
    if (a < 0)
      empty = static_cast<uint32_t>(-a);
    else
      g = std::gcd(g, static_cast<uint32_t>(a));
  }
  std::vector<uint32_t> candidates;
  const uint32_t most = v.g.blockSize - kBlockHeaderSize;
  if (empty && empty <= most)
    candidates.push_back(empty);
  else if (g)
    for (uint32_t d = 2; d <= most && d <= g; ++d)
      if (g % d == 0) candidates.push_back(d);
  std::vector<uint32_t> fitting;
  for (uint32_t rs : candidates)
    if (BlocksFitting(v, chain, rs) == chain.size()) fitting.push_back(rs);
  if (fitting.empty()) return 0;
  constexpr size_t kManyRecords = 20;
  const bool many = ChainRecords(v, chain, fitting.back(), kManyRecords).size() >= kManyRecords;
  std::vector<double> score;  // higher is better
  for (uint32_t rs : fitting)
    score.push_back(many ? -ColumnEntropy(Sample(ChainRecords(v, chain, rs), 500), rs)
                         : RecordLikeness(v, chain, rs));
  const double best = *std::max_element(score.begin(), score.end());
  for (size_t i = 0; i < fitting.size(); ++i) {
    const bool lineUp =
        fitting.size() == 1 || (many ? -score[i] <= -best * 1.05 + 0.02 : score[i] >= best / 2);
    if (!lineUp) continue;
    const uint32_t rs = fitting[i];
    evidence =
        "record size " + Num(rs) + " bytes: the addDataSize values of the " + Num(chain.size()) +
        " data blocks are multiples of it, and records of that size " +
        (many ? "line up in columns (" + std::to_string(-score[i]).substr(0, 4) + " bits per byte)"
              : "are alike (" + std::to_string(static_cast<int>(score[i] * 100)) +
                    " % of their bytes equal a later record's)");
    return rs;
  }
  return 0;
}

}  // namespace engine::salvage
