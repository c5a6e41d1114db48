#include "engine/salvage/structure.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numeric>
#include <optional>
#include <set>

#include "engine/format/blocks.h"
#include "engine/format/collation.h"
#include "engine/format/blob.h"
#include "engine/format/field.h"
#include "engine/format/writer.h"
#include "engine/salvage/structure_family.h"
#include "engine/storage/fileio.h"
#include "engine/table.h"
#include "rtl/path.h"

namespace engine {

Status ReadDonorHeader(const std::string& path, TableHeader& out) {
  std::unique_ptr<Table> t;
  if (Status s = Table::Open(path, {}, t); !s.ok()) return s;
  if (t->header().isEncrypted()) return Status::Encrypted(path + ": the table is encrypted");
  out = t->header();
  return Status::OK();
}

namespace {

// A field name a header may hold (FieldNamesHoldTogether): what the index files or the validity
// file give that is not one is numbered instead, so that the header written reads back whole.
bool UsableFieldName(const std::string& n) {
  return !n.empty() && n.size() <= 64 &&
         std::none_of(n.begin(), n.end(), [](char c) { return static_cast<uint8_t>(c) < 0x20; });
}

constexpr uint32_t kMaxHeaderSearch = 16 * 1024;  // the largest header a table of 255 fields needs
constexpr size_t kSampleRecords = 2000;
constexpr uint8_t kBlockKiBs[] = {1, 2, 3, 4, 8, 16, 32};

std::string Num(uint64_t v) { return std::to_string(v); }
std::string Join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}
// Records the field patterns are read from: enough to tell, few enough for wide records.
size_t SampleSize(uint32_t rs) {
  return std::clamp<size_t>(20'000'000 / std::max<uint32_t>(rs, 1), 200, kSampleRecords);
}

// Where the blocks of a file lie, whatever its header says.
struct Geometry {
  uint32_t headerSize = 0, blockSize = 0, blocks = 0;
};

Geometry GeometryFor(uint64_t size, uint32_t headerSize, uint32_t blockSize) {
  Geometry g{headerSize, blockSize, 0};
  if (blockSize && size > headerSize)
    g.blocks =
        static_cast<uint32_t>(std::min<uint64_t>((size - headerSize) / blockSize, kMaxBlocks));
  return g;
}

struct View {
  ByteView bytes;
  Geometry g;
  const uint8_t* block(uint32_t n) const {
    return n >= 1 && n <= g.blocks ? bytes.data() + g.headerSize + uint64_t{n - 1} * g.blockSize
                                   : nullptr;
  }
  BlockHeader header(uint32_t n) const { return BlockHeader::Decode(block(n)); }
  uint32_t capacity(uint32_t rs) const { return BlockCapacity(g.blockSize, rs); }
};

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

// The header and block size under which the most blocks link to each other; `preferred` wins a
// tie. Where no blocks link (a table of one block), the geometry under which every block looks
// like a data block (`dataBlocks`), the preferred one, else the one of the fewest blocks.
// headerSize / blockSize of 0 leave that one free.
Geometry FindGeometry(ByteView bytes, std::optional<Geometry> preferred, uint32_t fixedBlockSize,
                      uint32_t fixedHeaderSize, uint32_t& links, bool* dataBlocks = nullptr) {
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

std::vector<uint16_t> ChainFrom(const View& v, uint32_t first) {
  std::vector<bool> seen(v.g.blocks + 1, false);
  return FollowChain(v, first, seen);
}

// The longest chain that starts at a block with no previous block.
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

// The blocks off the chain, when their first words link them into one list: the free list.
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

// Live records of the chain blocks whose addDataSize fits the record size, in chain order.
std::vector<const uint8_t*> ChainRecords(const View& v, const std::vector<uint16_t>& chain,
                                         uint32_t rs, size_t limit = SIZE_MAX) {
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

// Whether a record size fits every chain block's addDataSize.
uint32_t BlocksFitting(const View& v, const std::vector<uint16_t>& chain, uint32_t rs) {
  uint32_t fits = 0;
  const uint32_t cap = v.capacity(rs);
  for (uint16_t b : chain)
    if (RecordsInBlock(v.header(b).addDataSize, rs, cap)) ++fits;
  return fits;
}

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

// The record size the blocks' addDataSize values say: an empty block says it outright; otherwise
// of the sizes that divide every value and fit every block, the one whose records line up best. A
// multiple of the real size lines up as well and a fraction of it does not, so the smallest of
// those that line up (within a margin) is taken. Where every size gives many records, lining up is
// the records' columns' entropy (within 5 % of the least); where the largest gives few (a table of
// a block or two), that measure favours the largest, and it is how alike the records are
// (RecordLikeness; at least half the most alike's).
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

// ---- Field patterns ----------------------------------------------------------------------------

// What a field's bytes in one record say for a type, in proportion to the bytes they explain:
// + for a typical value, 0 for blank, - for a value the type cannot (or hardly ever does) hold.
constexpr double kInvalid = -4.0;
constexpr double kTextByte = 0.7;    // each byte of alpha text
constexpr double kTextRunsOn = 2.0;  // text that runs on across a boundary between two alpha fields
// Bytes after the NUL that ends a text: a field boundary lies before them, whatever else the
// record says (a field that held them would lose the record).
constexpr double kPastTextEnd = -1000.0;
constexpr double kImpossibleScore = -1e300;
bool TextByte(uint8_t c) { return c >= 0x20 ? c != 0x7F : c == 0x09 || c == 0x0A || c == 0x0D; }
bool AsciiText(uint8_t c) { return c >= 0x20 && c < 0x7F; }
// The bytes of text among n (a memo's leader counts its letters, not the NULs a shifted leader
// would take for part of its value).
size_t TextBytes(const uint8_t* p, size_t n) {
  return static_cast<size_t>(std::count_if(p, p + n, [](uint8_t c) { return c && TextByte(c); }));
}
bool PlainText(uint8_t c) { return AsciiText(c) || c >= 0xA0; }

// Our BCD layout (field.h): 0xC0 and 32 decimal digits, or all of that inverted.
bool BcdDigits(const uint8_t* p) {
  if (p[0] != 0xC0 && p[0] != 0x3F) return false;
  const uint8_t flip = p[0] == 0xC0 ? 0x00 : 0xFF;
  for (int i = 1; i < 17; ++i) {
    const uint8_t b = p[i] ^ flip;
    if ((b >> 4) > 9 || (b & 0x0F) > 9) return false;
  }
  return true;
}

// Printable ASCII followed by NULs only (or none): how a short text lies in its field. An
// eight-byte number never does: a positive one's first byte is 0x80 or more, and a negative one
// whose trailing bytes are NULs would have a mantissa of all ones.
bool TextThenNuls(const uint8_t* p, uint32_t size) {
  uint32_t i = 0;
  while (i < size && AsciiText(p[i])) ++i;
  return i > 0 && IsBlank(p + i, size - i);
}

double ValueScore(FieldType t, const uint8_t* p, uint32_t size) {
  // The rarest type does not take a blank stretch that other fields may as well hold.
  if (IsBlank(p, size)) return t == FieldType::Bcd ? -0.01 : 0;
  switch (t) {
    case FieldType::Logical:
      return (p[0] == kLogicalFalse || p[0] == kLogicalTrue) ? 1.2 : kInvalid;
    case FieldType::Short: {
      // Two letters, or a letter and the NUL that ends a text: not a number. 81 00 is more
      // often a logical true and a blank field after it than a short of 256.
      if (AsciiText(p[0]) && (AsciiText(p[1]) || p[1] == 0)) return -0.3;
      if (p[0] == kLogicalTrue && p[1] == 0) return 0.5;
      const int64_t v = DecodeSortableInt(p, 2);
      return std::llabs(v) <= 1000 ? 2.0 : std::llabs(v) <= 9999 ? 1.6 : -0.3;
    }
    case FieldType::Long: {
      // A small long has a zero (or, negative, 0xFF) second byte; where its third byte is a sign
      // byte (0x80, 0x7F) it may as well be two shorts.
      const int64_t v = DecodeSortableInt(p, 4);
      if ((p[0] == 0x80 && p[1] == 0x00) || (p[0] == 0x7F && p[1] == 0xFF))
        return (p[2] == 0x80 || p[2] == 0x7F) ? 2.0 : 4.0;
      // Up to ten million: more than a short and one of four digits (80 01 90 00, 102400) say.
      return std::llabs(v) <= 10'000'000 ? 3.8 : -0.5;
    }
    case FieldType::Date: {
      const int64_t v = DecodeSortableInt(p, 4);
      if (v >= DaysFromCivil(1800, 1, 1) && v <= DaysFromCivil(2200, 12, 31)) return 4.5;
      return v >= kMinDate && v <= kMaxDate ? -0.5 : kInvalid;
    }
    case FieldType::Time: {
      // Milliseconds of a day; whole seconds most often.
      const int64_t v = DecodeSortableInt(p, 4);
      if (v < 0 || v >= kMsPerDay) return -1.0;
      if ((p[0] == kLogicalTrue || p[0] == kLogicalFalse) && p[1] == 0 && p[2] == 0 && p[3] == 0)
        return 0.5;  // a logical and blank bytes (or midnight, 0x80000000)
      return v % 1000 == 0 ? 3.5 : 3.0;
    }
    case FieldType::Number: {
      if (TextThenNuls(p, size)) return -0.3;  // "ABERTO\0\0": a piece of a text field
      const double d = DecodeSortableDouble(p);
      if (!std::isfinite(d)) return kInvalid;
      const double a = std::fabs(d);
      return (a == 0 || (a >= 1e-6 && a <= 1e13)) ? 7.0 : -2.0;
    }
    case FieldType::Timestamp: {
      if (TextThenNuls(p, size)) return -0.3;
      const double d = DecodeSortableDouble(p);
      const double lo = static_cast<double>(DaysFromCivil(1900, 1, 1)) * kMsPerDay;
      const double hi = static_cast<double>(DaysFromCivil(2100, 12, 31) + 1) * kMsPerDay;
      return std::isfinite(d) && d >= lo && d < hi ? 8.5 : -2.0;
    }
    case FieldType::Bcd: return BcdDigits(p) ? 9.0 : -2.0;
    default: return 0;
  }
}

// A blob reference without its blob file: blank, inline (offset 0, length within the leader),
// or the shape of one in an .MB block.
double BlobRefScore(const uint8_t* p, uint32_t leader) {
  if (IsBlank(p, kBlobReferenceSize)) return 0;
  const BlobRef r = BlobRef::Decode(p);
  if (r.offset == 0) return r.length <= leader && r.length > 0 ? 3.0 : kInvalid;
  const uint8_t idx = r.index();
  if (r.blockOffset() < 4096 || r.blockOffset() % 4096 != 0 || (idx != 0xFF && idx > 63) ||
      r.length == 0)
    return kInvalid;
  return 7.0;
}

// One alpha value: text then NUL padding.
double AlphaScore(const uint8_t* p, uint32_t size) {
  uint32_t i = 0;
  while (i < size && p[i]) {
    if (!TextByte(p[i])) return kInvalid;
    ++i;
  }
  if (i == 0) return IsBlank(p, size) ? 0 : kInvalid;
  for (uint32_t j = i; j < size; ++j)
    if (p[j]) return kInvalid;
  return kTextByte * i;
}

// The picture formats a graphic field holds (the engine's own 8-byte prefix before a bitmap, or
// the file formats programs store there).
bool LooksLikePicture(ByteView d) {
  auto starts = [&](std::initializer_list<uint8_t> sig, size_t at = 0) {
    if (d.size() < at + sig.size()) return false;
    size_t i = at;
    for (uint8_t c : sig)
      if (d[i++] != c) return false;
    return true;
  };
  return starts({'B', 'M'}) || starts({'B', 'M'}, 8) || starts({0xFF, 0xD8, 0xFF}) ||
         starts({'G', 'I', 'F', '8'}) || starts({0x89, 'P', 'N', 'G'});
}
bool LooksLikeOle(ByteView d) {
  return d.size() >= 4 && d[0] == 0xD0 && d[1] == 0xCF && d[2] == 0x11 && d[3] == 0xE0;
}
bool LooksLikeText(ByteView d) {
  for (size_t i = 0; i < d.size() && i < 256; ++i)
    if (!TextByte(d[i])) return false;
  return true;
}

struct Candidate {
  FieldType type;
  uint32_t size;
  uint8_t sizeByte;
};

// The references a column of the records holds at one position, each record's sorted out.
struct ReferenceColumn {
  enum class Kind : uint8_t { kBlank, kInline, kResolved, kUnresolved, kImpossible };
  struct Ref {
    Kind kind = Kind::kBlank;
    uint32_t length = 0;
    Bytes head;  // kResolved: the start of the blob in the .MB, as much as a leader holds
  };
  std::vector<Ref> refs;
  uint32_t resolved = 0, inlined = 0, unresolved = 0, impossible = 0, pictures = 0, ole = 0,
           text = 0;
  // A blob field's references: most of them lead to a blob of the same length and modification
  // number, or hold it in the leader; the rest (a damaged .MB) keep their bytes.
  bool usable() const {
    const uint32_t good = resolved + inlined;
    return good > 0 && (unresolved + impossible) * 4 <= good;
  }
};

// The fields of records of `rs` bytes, from the patterns of their values: the segmentation with
// the highest total score, a field costing a little so that blank stretches stay whole, and text
// that runs on across a boundary between two alpha fields counting against the boundary. A
// field is a blob field only where the references resolve in the table's .MB.
class FieldInference {
 public:
  FieldInference(std::vector<const uint8_t*> records, uint32_t rs, const BlobFile* mb)
      : recs_(std::move(records)), rs_(rs), mb_(mb) {
    PrepareAlpha();
    PrepareFixed();
    PrepareReferences();
  }

  // The fields covering [from, to) with the highest score: exactly `count` of them, or any number
  // when count < 0. Boundaries at `from` and `to` are certain (the record's ends, or fields the
  // family placed): text running on across them costs nothing. False when no layout fits.
  bool Segment(uint32_t from, uint32_t to, int count, std::vector<Candidate>& out) const {
    out.clear();
    if (from > to || to > rs_) return false;
    if (from == to) return count <= 0;
    if (count == 0) return false;
    const uint32_t len = to - from;
    const uint32_t layers = count > 0 ? static_cast<uint32_t>(count) + 1 : 1;
    const double fieldCost = 0.05 * std::max<size_t>(recs_.size(), 1);
    struct Back {
      uint32_t from = 0;
      uint8_t fromAlpha = 0;
      Candidate c{FieldType::Alpha, 0, 0};
    };
    // Cell (layer, position, last field alpha): the best score of fields covering [from, p).
    auto cell = [&](uint32_t layer, uint32_t p, int a) {
      return (size_t{layer} * (len + 1) + (p - from)) * 2 + a;
    };
    std::vector<double> best(size_t{layers} * (len + 1) * 2, kImpossibleScore);
    std::vector<Back> back(best.size());
    best[cell(0, from, 0)] = 0;
    for (uint32_t layer = 0; layer < layers; ++layer) {
      const uint32_t next = count > 0 ? layer + 1 : 0;
      if (count > 0 && next >= layers) break;
      for (uint32_t a = from; a < to; ++a)
        for (int pa = 0; pa < 2; ++pa) {
          const double here = best[cell(layer, a, pa)];
          if (here <= kImpossibleScore / 2) continue;
          auto offer = [&](const Candidate& c, double score) {
            if (score <= kImpossibleScore / 2) return;
            const uint32_t end = a + c.size;
            const int isAlpha = c.type == FieldType::Alpha;
            double total = here + score - fieldCost;
            if (pa && isAlpha) total -= cross_[a];
            const size_t at = cell(next, end, isAlpha);
            if (total > best[at]) {
              best[at] = total;
              back[at] = {a, static_cast<uint8_t>(pa), c};
            }
          };
          for (size_t k = 0; k < fixedCandidates_.size(); ++k)
            if (a + fixedCandidates_[k].size <= to)
              offer(fixedCandidates_[k], fixed_[a * fixedCandidates_.size() + k]);
          const uint32_t maxAlpha = std::min<uint32_t>(255, to - a);
          for (uint32_t n = 1; n <= maxAlpha; ++n)
            offer({FieldType::Alpha, n, static_cast<uint8_t>(n)}, AlphaRunScore(a, n));
          for (uint32_t ref = a; ref + kBlobReferenceSize <= to && ref - a <= kMaxBlobLeader;
               ++ref) {
            if (!columns_[ref] || !columns_[ref]->usable()) continue;
            const uint32_t leader = ref - a;
            const auto [type, score] = BlobScore(a, leader);
            offer({type, leader + kBlobReferenceSize,
                   static_cast<uint8_t>(leader + kBlobReferenceSize)},
                  score);
          }
        }
    }
    const uint32_t last = count > 0 ? layers - 1 : 0;
    int at = best[cell(last, to, 1)] > best[cell(last, to, 0)] ? 1 : 0;
    if (best[cell(last, to, at)] <= kImpossibleScore / 2) return false;
    std::vector<Candidate> picked;
    uint32_t layer = last;
    for (uint32_t p = to; p > from;) {
      const Back& b = back[cell(layer, p, at)];
      picked.push_back(b.c);
      at = b.fromAlpha;
      p = b.from;
      if (count > 0) --layer;
    }
    out.assign(picked.rbegin(), picked.rend());
    EvenAlphaRuns(from, out);
    return true;
  }

  // How well the records' bytes at `offset` fit a field of this type and size (also used to choose
  // the type of a field whose type byte is damaged).
  double ScoreAt(FieldType t, uint32_t offset, uint32_t size) const {
    double s = 0;
    for (const uint8_t* r : recs_) {
      if (t == FieldType::Alpha)
        s += AlphaScore(r + offset, size);
      else if (IsBlobType(t))
        s += BlobRefScore(r + offset + size - kBlobReferenceSize, size - kBlobReferenceSize);
      else
        s += ValueScore(t, r + offset, size);
    }
    return s;
  }

  // Whether the references of a blob field lead to blobs that way for every record.
  bool AllResolve(uint32_t offset, uint32_t size) const {
    const auto& col = columns_[offset + size - kBlobReferenceSize];
    return col && col->unresolved == 0 && col->impossible == 0;
  }

 private:
  // Each fixed-size type at each position. A value whose bytes are letters, digits or
  // punctuation with the same on both sides is a piece of a text field, not a number (the bytes
  // 0x7F..0x9F, where numbers keep their sign, do not count as text here).
  void PrepareFixed() {
    fixed_.assign(size_t{rs_} * fixedCandidates_.size(), kImpossibleScore);
    for (uint32_t a = 0; a < rs_; ++a)
      for (size_t k = 0; k < fixedCandidates_.size(); ++k) {
        const Candidate& c = fixedCandidates_[k];
        if (a + c.size > rs_) continue;
        double s = 0;
        for (const uint8_t* r : recs_) {
          const bool inText = a > 0 && a + c.size < rs_ && PlainText(r[a - 1]) &&
                              PlainText(r[a + c.size]) &&
                              std::all_of(r + a, r + a + c.size, PlainText);
          // A byte and then text that runs on past the value ("80 44 65 66 61", a logical and
          // "Default"): a text field starts after the first byte.
          const bool textAfterFirst = c.size >= 2 && a + c.size < rs_ &&
                                      std::all_of(r + a + 1, r + a + c.size, AsciiText) &&
                                      AsciiText(r[a + c.size]);
          s += inText || textAfterFirst ? kInvalid : ValueScore(c.type, r + a, c.size);
        }
        fixed_[a * fixedCandidates_.size() + k] = s;
      }
  }

  // The reference each record holds at each position, looked up in the .MB. Without one, no
  // field is taken for a blob field: nothing could tell its references from other bytes.
  void PrepareReferences() {
    columns_.resize(rs_ + 1);
    blobScores_.resize(rs_ + 1);
    if (!mb_) return;
    // As much of a blob as tells what it holds, and as its leader may hold.
    constexpr size_t kLookedAt = std::max<size_t>(256, kMaxBlobLeader);
    for (uint32_t at = 0; at + kBlobReferenceSize <= rs_; ++at) {
      ReferenceColumn col;
      col.refs.resize(recs_.size());
      bool hopeless = false;
      for (size_t i = 0; i < recs_.size() && !hopeless; ++i) {
        const uint8_t* p = recs_[i] + at;
        auto& ref = col.refs[i];
        if (IsBlank(p, kBlobReferenceSize)) continue;
        const BlobRef r = BlobRef::Decode(p);
        ref.length = r.length;
        if (r.offset == 0) {
          ref.kind = r.length > 0 && r.length <= kMaxBlobLeader
                         ? ReferenceColumn::Kind::kInline
                         : ReferenceColumn::Kind::kImpossible;
        } else if (mb_->Read(r, ref.head, kLookedAt).ok()) {
          ref.kind = ReferenceColumn::Kind::kResolved;
        } else {
          const uint8_t idx = r.index();
          const bool shape = r.blockOffset() % kBlobBlockUnit == 0 &&
                             (idx == 0xFF || idx < kSubAllocSlots) && r.length > 0;
          ref.kind =
              shape ? ReferenceColumn::Kind::kUnresolved : ReferenceColumn::Kind::kImpossible;
        }
        switch (ref.kind) {
          case ReferenceColumn::Kind::kResolved:
            ++col.resolved;
            col.pictures += LooksLikePicture(ref.head);
            col.ole += LooksLikeOle(ref.head);
            col.text += LooksLikeText(ref.head);
            break;
          case ReferenceColumn::Kind::kInline: ++col.inlined; break;
          case ReferenceColumn::Kind::kUnresolved: ++col.unresolved; break;
          case ReferenceColumn::Kind::kImpossible: ++col.impossible; break;
          default: break;
        }
        // Most positions hold no reference at all: give up on them early.
        hopeless = col.resolved + col.inlined == 0 && col.unresolved + col.impossible > 8;
      }
      if (!hopeless && col.usable())
        columns_[at] = std::make_unique<ReferenceColumn>(std::move(col));
    }
  }

  // A blob field whose leader of `leader` bytes starts at `a` (its reference after it): the
  // type its blobs say, and the score. The leader holds the blob's first bytes (then NULs where
  // the blob is shorter): a leader that does not is not this field's.
  std::pair<FieldType, double> BlobScore(uint32_t a, uint32_t leader) const {
    auto& cache = blobScores_[a + leader];
    if (cache.empty()) cache.assign(kMaxBlobLeader + 1, {FieldType::Blob, std::nan("")});
    auto& slot = cache[leader];
    if (std::isnan(slot.second)) slot = ScoreBlob(a, leader);
    return slot;
  }
  std::pair<FieldType, double> ScoreBlob(uint32_t a, uint32_t leader) const {
    const ReferenceColumn& col = *columns_[a + leader];
    FieldType type = FieldType::Blob;
    if (col.pictures * 2 > col.resolved)
      type = FieldType::Graphic;
    else if (col.ole * 2 > col.resolved)
      type = FieldType::Ole;
    else if (leader > 0 && (col.text + col.inlined) * 2 > col.resolved + col.inlined)
      type = FieldType::Memo;
    double score = 0;
    for (size_t i = 0; i < recs_.size(); ++i) {
      const uint8_t* p = recs_[i] + a;
      const auto& ref = col.refs[i];
      switch (ref.kind) {
        case ReferenceColumn::Kind::kBlank:
          if (!IsBlank(p, leader)) return {type, kImpossibleScore};
          break;
        case ReferenceColumn::Kind::kInline:
          if (ref.length > leader || !IsBlank(p + ref.length, leader - ref.length))
            return {type, kImpossibleScore};
          score += 3.0 + (type == FieldType::Memo ? kTextByte * TextBytes(p, ref.length) : 0);
          break;
        case ReferenceColumn::Kind::kResolved: {
          const uint32_t n = std::min<uint32_t>(leader, ref.length);
          if (std::memcmp(p, ref.head.data(), n) != 0 || !IsBlank(p + n, leader - n))
            return {type, kImpossibleScore};
          score += 7.0 + (type == FieldType::Memo ? kTextByte * TextBytes(p, n) : 0);
          break;
        }
        case ReferenceColumn::Kind::kUnresolved: break;  // kept as it is
        case ReferenceColumn::Kind::kImpossible: score += kInvalid; break;
      }
    }
    return {type, score};
  }

  // The alpha score of every start a and length n (1..255): for each record, the longest field
  // its bytes allow from a (text, then NULs only) and the text it holds, summed over the records
  // by difference arrays over n: n text bytes while the field is shorter than the text, the whole
  // text after, kInvalid past the longest valid field.
  void PrepareAlpha() {
    cross_.assign(rs_ + 1, 0);
    alpha_.assign(size_t{rs_} * 256, 0);
    std::vector<double> slope(size_t{rs_} * 257, 0), constant(size_t{rs_} * 257, 0);
    std::vector<uint32_t> nextNonZero(rs_ + 1), nextZero(rs_ + 1), nextBad(rs_ + 1);
    for (const uint8_t* r : recs_) {
      nextNonZero[rs_] = nextZero[rs_] = nextBad[rs_] = rs_;
      for (uint32_t p = rs_; p-- > 0;) {
        nextNonZero[p] = r[p] ? p : nextNonZero[p + 1];
        nextZero[p] = r[p] ? nextZero[p + 1] : p;
        nextBad[p] = (r[p] && !TextByte(r[p])) ? p : nextBad[p + 1];
      }
      for (uint32_t a = 0; a < rs_; ++a) {
        if (a > 0 && r[a - 1] && r[a]) cross_[a] += kTextRunsOn;
        const uint32_t textEnd = nextZero[a];
        const bool clean = nextBad[a] >= textEnd;
        const uint32_t limit = clean ? (textEnd >= rs_ ? rs_ : nextNonZero[textEnd]) : nextBad[a];
        const uint32_t l = std::min<uint32_t>(limit - a, 255);  // valid for lengths 1..l
        const uint32_t t = std::min<uint32_t>(clean ? textEnd - a : l, l);  // text bytes
        double* sl = &slope[size_t{a} * 257];
        double* co = &constant[size_t{a} * 257];
        // lengths 1..t: n text bytes; t+1..l: t; l+1..255: invalid
        sl[1] += kTextByte;
        sl[t + 1] -= kTextByte;
        co[t + 1] += kTextByte * t;
        co[l + 1] -= kTextByte * t;
        co[l + 1] += clean ? kPastTextEnd : kInvalid;
      }
    }
    for (uint32_t a = 0; a < rs_; ++a) {
      double sl = 0, co = 0;
      for (uint32_t n = 1; n <= 255; ++n) {
        sl += slope[size_t{a} * 257 + n];
        co += constant[size_t{a} * 257 + n];
        alpha_[size_t{a} * 256 + n] = sl * n + co;
      }
    }
  }

  double AlphaRunScore(uint32_t a, uint32_t n) const { return alpha_[size_t{a} * 256 + n]; }

  // Alpha fields side by side whose boundaries no record shows (their stretch blank, or its text
  // short enough to fit either way) take as many fields of one size as the stretch holds, where
  // those fit every record as well: tables lay such fields out alike (Ref A200, Ref A200, ...),
  // and the segmentation would take the longest first (A255, A255, A90 for 3 x A200).
  void EvenAlphaRuns(uint32_t from, std::vector<Candidate>& fields) const {
    uint32_t at = from;
    for (size_t i = 0; i < fields.size();) {
      size_t j = i;
      uint32_t len = 0;
      while (j < fields.size() && fields[j].type == FieldType::Alpha) len += fields[j++].size;
      const size_t k = j - i;
      if (k >= 2 && len % k == 0 && len / k <= 255) {
        const uint32_t each = static_cast<uint32_t>(len / k);
        double before = 0, after = 0;
        for (size_t m = 0, p = at; m < k; p += fields[i + m].size, ++m) {
          before += AlphaRunScore(static_cast<uint32_t>(p), fields[i + m].size);
          if (m) before -= cross_[p];
        }
        for (size_t m = 0; m < k; ++m) {
          after += AlphaRunScore(static_cast<uint32_t>(at + m * each), each);
          if (m) after -= cross_[at + m * each];
        }
        if (after >= before)
          for (size_t m = 0; m < k; ++m)
            fields[i + m] = {FieldType::Alpha, each, static_cast<uint8_t>(each)};
      }
      for (size_t m = i; m < std::max(j, i + 1); ++m) at += fields[m].size;
      i = std::max(j, i + 1);
    }
  }

  std::vector<const uint8_t*> recs_;
  uint32_t rs_;
  const BlobFile* mb_;
  std::vector<double> cross_, fixed_, alpha_;
  std::vector<std::unique_ptr<ReferenceColumn>>
      columns_;  // by reference position; null: no blob field ends there
  mutable std::vector<std::vector<std::pair<FieldType, double>>>
      blobScores_;  // by reference position, then leader
  const std::vector<Candidate> fixedCandidates_{
      {FieldType::Logical, 1, 1},   {FieldType::Short, 2, 2}, {FieldType::Long, 4, 4},
      {FieldType::Date, 4, 4},      {FieldType::Time, 4, 4},  {FieldType::Number, 8, 8},
      {FieldType::Timestamp, 8, 8}, {FieldType::Bcd, 17, 2},
  };
};

// ---- What the family says ----------------------------------------------------------------------

// A sort-order name as the engines write them: a short word of printable ASCII.
bool ReadableSortOrderName(const std::string& n) {
  return !n.empty() && n.size() <= 31 &&
         std::all_of(n.begin(), n.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

struct FamilyHints {
  bool hasPx = false, hasMb = false;
  std::optional<TableHeader> px;
  std::vector<IndexFile> xs;  // the data-layout secondary index files, with their first records
  std::optional<ValidityFields> val;
  std::string valName;
  std::unique_ptr<BlobFile> mb;  // the .MB, when it opens
  uint8_t version = 0;
  uint8_t blockKiB = 0;  // the index files' block size
  uint16_t codePage = 0;
  std::string sortOrderName;
  uint8_t sortOrderId = 0;
  uint32_t tableStamp = 0;
};

// How many leading fields of an X file are the indexed ones: all but the record reference that
// follows them (the table's key fields and Blk Num, or Tup No, Blk Num and Tup Offset).
size_t IndexedFieldCount(const TableHeader& x, const FamilyHints& fam) {
  const size_t tail = fam.px ? size_t{fam.px->numFields} + 1 : 3;
  return x.numFields > tail ? x.numFields - tail : 0;
}

constexpr uint64_t kMaxValidityFile = 1 << 20;  // far more than 64 checks and 255 field names take

FamilyHints ReadFamilyHints(const std::string& path) {
  FamilyHints h;
  const Family fam = FindFamily(path);
  h.hasMb = !fam.mb.empty();
  if (h.hasMb) {
    auto mb = std::make_unique<BlobFile>();
    if (BlobFile::Open(fam.folder + fam.mb, *mb).ok()) h.mb = std::move(mb);
  }
  if (!fam.val.empty()) {
    Bytes val;
    uint64_t size = 0;
    if (ReadFileHead(fam.folder + fam.val, kMaxValidityFile, val, size).ok() &&
        size <= kMaxValidityFile) {
      h.val = ReadValidityFields(val);
      h.valName = fam.val;
    }
  }
  if (!fam.px.empty()) {
    TableFile px;
    if (TableFile::Open(fam.folder + fam.px, px, true).ok() && px.header().isIndexLayout() &&
        px.header().numFields > 0) {
      h.hasPx = true;
      h.px = px.header();
      h.version = px.header().fileVersion;
      h.blockKiB = px.header().maxTableSize;
      h.sortOrderId = px.header().sortOrder;
    }
  }
  for (const auto& sec : fam.secondaries) {
    TableFile x;
    if (!TableFile::Open(fam.folder + sec.x, x, true).ok() || !IsSecondaryData(x.header().fileType))
      continue;
    const TableHeader& xh = x.header();
    IndexFile file{sec.x, xh, {}};
    NullReporter none;
    for (uint16_t b : WalkChain(x, none).blocks) {
      for (const auto& r : BlockRecords(x, b)) {
        if (file.records.size() >= kIndexRecordsRead) break;
        file.records.emplace_back(r.bytes, r.bytes + xh.recordSize);
      }
      if (file.records.size() >= kIndexRecordsRead) break;
    }
    h.xs.push_back(std::move(file));
    h.version = xh.fileVersion;
    h.blockKiB = xh.maxTableSize;
    if (xh.hasExtension && xh.codePage) h.codePage = xh.codePage;
    // A damaged X header's sort order is none to take: a table written with it would read as
    // damaged again.
    if (ReadableSortOrderName(xh.sortOrderName)) {
      h.sortOrderName = xh.sortOrderName;
      h.sortOrderId = xh.sortOrder;
    }
    if (xh.hasExtension && xh.tableStamp) h.tableStamp = xh.tableStamp;
  }
  return h;
}

// The type the family's index files give the field at a position with this size, if any.
std::optional<FieldType> FamilyType(const FamilyHints& fam, size_t pos, uint16_t keyFields) {
  if (fam.px && pos < fam.px->fieldInfo.size() && (keyFields == 0 || pos < keyFields))
    if (IsKnownFieldType(fam.px->fieldInfo[pos].type))
      return static_cast<FieldType>(fam.px->fieldInfo[pos].type);
  for (const auto& file : fam.xs) {
    const TableHeader& x = file.header;
    const size_t m =
        std::min(IndexedFieldCount(x, fam), std::min(x.fieldNumbers.size(), x.fieldInfo.size()));
    for (size_t i = 0; i < m; ++i)
      if ((x.fieldNumbers[i] & 0x7FFF) == pos + 1 && IsKnownFieldType(x.fieldInfo[i].type))
        return static_cast<FieldType>(x.fieldInfo[i].type);
  }
  return std::nullopt;
}

// ---- Does a structure fit the data? -----------------------------------------------------------

struct Fit {
  bool ok = false;
  std::string why;
};

Fit CheckFit(ByteView bytes, const TableHeader& h, const std::vector<FieldDesc>& fields, Geometry g,
             const std::vector<uint16_t>& chain) {
  Fit f;
  const View v{bytes, g};
  const uint32_t rs = h.recordSize;
  if (rs == 0 || rs + kBlockHeaderSize > g.blockSize) {
    f.why = "a record of " + Num(rs) + " bytes does not fit a block of " + Num(g.blockSize);
    return f;
  }
  const uint32_t fits = BlocksFitting(v, chain, rs);
  if (fits * 10 < chain.size() * 9) {
    f.why = "a record size of " + Num(rs) + " bytes fits " + Num(fits) + " of the " +
            Num(chain.size()) + " data blocks";
    return f;
  }
  const auto all = ChainRecords(v, chain, rs);
  const auto sample = Sample(all, kSampleRecords);
  size_t invalid = 0;
  for (const uint8_t* r : sample)
    for (const auto& fd : fields)
      if (!FieldValid(fd, r + fd.offset)) {
        ++invalid;
        break;
      }
  if (invalid * 10 > sample.size()) {
    f.why =
        Num(invalid) + " of " + Num(sample.size()) + " records hold values the fields cannot hold";
    return f;
  }
  if (h.fileType == static_cast<uint8_t>(FileType::KeyedDb) && all.size() > 1) {
    const KeyLayout key = PrimaryKeyLayout(fields, h.primaryKeyFields, h.sortOrderName,
                                           h.hasExtension ? h.codePage : 437);
    size_t pairs = 0, down = 0;
    const size_t step = std::max<size_t>(1, all.size() / 20000);
    for (size_t i = 1; i < all.size(); i += step, ++pairs)
      if (CompareKeys(key, all[i - 1], all[i]) > 0) ++down;
    if (down * 10 > pairs) {
      f.why = "the key does not ascend along the chain (" + Num(down) + " of " + Num(pairs) +
              " neighbours out of order)";
      return f;
    }
  }
  f.ok = true;
  return f;
}

// The table's own counting fields, when its geometry and chain hold together under them.
struct OwnCounts {
  bool trusted = false;
  uint32_t numRecords = 0, autoInc = 0;
  uint16_t firstBlock = 0, firstFree = 0;
};

// A structure's header with the file's geometry and the chain's counts.
void Adapt(TableHeader& h, const View& v, const std::vector<uint16_t>& chain, const OwnCounts& own,
           std::vector<std::string>& evidence) {
  h.headerSize = static_cast<uint16_t>(v.g.headerSize);
  h.maxTableSize = static_cast<uint8_t>(v.g.blockSize / 1024);
  h.fileBlocks = h.maxBlocks = static_cast<uint16_t>(v.g.blocks);
  h.nextBlock = static_cast<uint16_t>(chain.size());
  h.firstBlock = chain.empty() ? 0 : chain.front();
  h.lastBlock = chain.empty() ? 0 : chain.back();
  uint64_t records = 0;
  for (uint16_t b : chain)
    if (auto n = RecordsInBlock(v.header(b).addDataSize, h.recordSize, v.capacity(h.recordSize)))
      records += *n;
  if (own.trusted) {
    h.numRecords = own.numRecords;
    h.firstFreeBlock = own.firstFree;
    h.autoInc = std::max(h.autoInc, own.autoInc);
  } else {
    h.numRecords = static_cast<uint32_t>(records);
    h.firstFreeBlock = FreeListHead(v, chain);
    evidence.push_back(
        "the counts from the chain: " + Num(chain.size()) + " blocks from block " +
        Num(h.firstBlock) + ", " + Num(records) + " records" +
        (h.firstFreeBlock ? ", a free list from block " + Num(h.firstFreeBlock) : ""));
  }
}

// ---- 1. The header's redundancy ----------------------------------------------------------------

bool FromRedundancy(ByteView bytes, const FamilyHints& fam, TableHeader& out,
                    std::vector<std::string>& ev, std::string& why) {
  const uint64_t size = bytes.size();
  if (size < kExtendedHeaderEnd) {
    why = "the file is shorter than a header";
    return false;
  }
  Bytes hb(bytes.begin(), bytes.begin() + static_cast<long>(std::min<uint64_t>(size, 0xFFFF)));
  auto u16 = [&](size_t off) { return GetLE16(&hb[off]); };
  if (IsBlank(hb.data(), kFixedHeaderSize)) {
    why = "the header is blank";
    return false;
  }
  // The level: byte 0x39, repeated as 0x0100 + level at 0x58 and 0x5A in tables of level 5 and up.
  if (hb[hdr::fileVersion] < 3 || hb[hdr::fileVersion] > 12) {
    const uint16_t v2 = u16(hdr::fileVerID2);
    if (v2 != u16(hdr::fileVerID3) || (v2 >> 8) != 1 || (v2 & 0xFF) < 5 || (v2 & 0xFF) > 12) {
      why = "the version byte " + Num(hb[hdr::fileVersion]) +
            " is unknown and its copies at 0x58 disagree";
      return false;
    }
    ev.push_back("level " + Num(v2 & 0xFF) + " (the version byte said " +
                 Num(hb[hdr::fileVersion]) + "): from its copies at 0x58 and 0x5A");
    hb[hdr::fileVersion] = static_cast<uint8_t>(v2 & 0xFF);
  }
  if (hb[hdr::fileType] != 0 && hb[hdr::fileType] != 2) {
    const uint16_t nf = u16(hdr::numFields), pk = u16(hdr::primaryKeyFields);
    const bool keyed = (pk >= 1 && pk <= nf && pk <= 16) || fam.hasPx;
    ev.push_back(std::string(keyed ? "keyed" : "unkeyed") + " table (the file type byte said " +
                 Num(hb[hdr::fileType]) + "): from " +
                 (pk >= 1 && pk <= nf ? "the key field count at 0x23"
                  : fam.hasPx         ? "the .PX beside it"
                                      : "the key field count of 0"));
    hb[hdr::fileType] = keyed ? 0 : 2;
  }
  // Block size and header size: the file is the header and fileBlocks (= maxBlocks) blocks.
  const uint32_t fileBlocks =
      u16(hdr::fileBlocks) == u16(hdr::maxBlocks) || u16(hdr::maxBlocks) == 0 ? u16(hdr::fileBlocks)
                                                                              : 0;
  uint32_t H = u16(hdr::headerSize);
  const bool headerOk = H != 0 && H % kHeaderUnit == 0 && H <= size;
  if (!IsValidBlockSizeKiB(hb[hdr::maxTableSize])) {
    uint8_t found = 0;
    int matches = 0;
    if (headerOk && fileBlocks)
      for (uint8_t kib : kBlockKiBs)
        if (uint64_t{H} + uint64_t{fileBlocks} * kib * 1024 == size) {
          found = kib;
          ++matches;
        }
    std::string from =
        "the file's " + Num(fileBlocks) + " blocks after a header of " + Num(H) + " bytes";
    if (matches != 1 && headerOk) {
      uint32_t links = 0;
      const Geometry g = FindGeometry(bytes, std::nullopt, 0, H, links);
      found = links ? static_cast<uint8_t>(g.blockSize / 1024) : 0;
      from = "the " + Num(links) + " chain links that hold together at that size";
    }
    if (!found) {
      why = "the block size byte " + Num(hb[hdr::maxTableSize]) +
            " is impossible and neither the file size nor the chain gives one";
      return false;
    }
    ev.push_back("block size " + Num(found) + " KiB (the header said " +
                 Num(hb[hdr::maxTableSize]) + "): from " + from);
    hb[hdr::maxTableSize] = found;
  }
  const uint32_t B = hb[hdr::maxTableSize] * 1024u;
  if (!headerOk) {
    uint32_t found = 0;
    std::string from;
    if (fileBlocks && size > uint64_t{fileBlocks} * B) {
      const uint64_t rest = size - uint64_t{fileBlocks} * B;
      if (rest % kHeaderUnit == 0 && rest >= u16(hdr::headerBytesUsed) && rest <= 0xF800) {
        found = static_cast<uint32_t>(rest);
        from = "the file size less its " + Num(fileBlocks) + " blocks of " + Num(B) + " bytes";
      }
    }
    if (!found) {
      uint32_t links = 0;
      const Geometry g = FindGeometry(bytes, std::nullopt, B, 0, links);
      if (links && g.headerSize >= u16(hdr::headerBytesUsed)) {
        found = g.headerSize;
        from = "the " + Num(links) + " chain links that hold together after it";
      }
    }
    if (!found) {
      why = "the header size " + Num(H) +
            " is impossible and neither the block counts nor the chain gives one";
      return false;
    }
    ev.push_back("header size " + Num(found) + " (the header said " + Num(H) + "): from " + from);
    PutLE16(&hb[hdr::headerSize], static_cast<uint16_t>(found));
  }
  TableHeader h;
  Status s = TableHeader::Decode(hb, size, h);
  if (!s.ok()) {
    // The field count: the one count under which the field entries, names, ids and sort-order
    // name end where the 0x51 word says the header's contents end, with sizes adding up to the
    // record size.
    const uint16_t said = u16(hdr::numFields);
    std::vector<uint16_t> counts;
    for (uint16_t k = 1; k <= 255; ++k) {
      PutLE16(&hb[hdr::numFields], k);
      TableHeader c;
      std::vector<FieldDesc> fields;
      if (TableHeader::Decode(hb, size, c).ok() &&
          c.ComputeHeaderBytesUsed() == c.headerBytesUsed && Table::DecodeFields(c, fields).ok())
        counts.push_back(k);
    }
    if (counts.size() != 1) {
      why = s.message();
      return false;
    }
    PutLE16(&hb[hdr::numFields], counts[0]);
    ev.push_back("field count " + Num(counts[0]) + " (the header said " + Num(said) +
                 "): the field entries, names and ids of that many fields end where the 0x51 word "
                 "says, and their sizes add "
                 "up to the record size");
    if (!(s = TableHeader::Decode(hb, size, h)).ok()) {
      why = s.message();
      return false;
    }
  }
  std::vector<FieldDesc> fields;
  s = Table::DecodeFields(h, fields);
  if (!s.ok()) {
    std::vector<size_t> bad;
    uint32_t others = 0;
    for (size_t i = 0; i < h.fieldInfo.size(); ++i) {
      const auto& fi = h.fieldInfo[i];
      const uint16_t stored = IsKnownFieldType(fi.type) ? StoredFieldSize(fi.type, fi.size) : 0;
      if (!stored)
        bad.push_back(i);
      else
        others += stored;
    }
    if (bad.size() == 1) {
      // One field whose type byte is damaged: the types its size byte allows that make the sizes
      // add up to the record size; the family's index files, or else the data, decide between them.
      const size_t i = bad[0];
      const uint8_t sizeByte = h.fieldInfo[i].size;
      uint32_t offset = 0;
      for (size_t j = 0; j < i; ++j)
        offset += StoredFieldSize(h.fieldInfo[j].type, h.fieldInfo[j].size);
      std::vector<FieldType> types;
      for (uint8_t code = 1; code < 0x20; ++code) {
        if (!IsKnownFieldType(code) || code == h.fieldInfo[i].type) continue;
        const uint16_t stored = StoredFieldSize(code, sizeByte);
        if (stored && others + stored == h.recordSize)
          types.push_back(static_cast<FieldType>(code));
      }
      const std::string name = i < h.fieldNames.size() ? h.fieldNames[i] : "";
      std::optional<FieldType> pick;
      std::string from;
      if (auto indexed = FamilyType(fam, i, h.primaryKeyFields);
          indexed && std::find(types.begin(), types.end(), *indexed) != types.end()) {
        pick = *indexed;
        from = "the type the index files give the field";
      } else if (!types.empty()) {
        const View v{bytes, GeometryFor(size, h.headerSize, h.blockSize())};
        const auto chain = ChainFrom(v, h.firstBlock);
        const auto recs = Sample(ChainRecords(v, chain, h.recordSize), kSampleRecords);
        FieldInference scorer(recs, h.recordSize, fam.mb.get());
        double best = -1e300;
        for (FieldType t : types) {
          const double sc =
              scorer.ScoreAt(t, offset, StoredFieldSize(static_cast<uint8_t>(t), sizeByte));
          if (sc > best) {
            best = sc;
            pick = t;
          }
        }
        from = "the type whose encoding the field's values in " + Num(recs.size()) +
               " records fit best";
      }
      if (!pick) {
        why = s.message();
        return false;
      }
      ev.push_back("type of field " + Num(i + 1) + " \"" + name +
                   "\": " + std::string(FieldTypeName(*pick)) + " (the type byte said " +
                   Num(h.fieldInfo[i].type) + "): " + from);
      h.fieldInfo[i].type = static_cast<uint8_t>(*pick);
    } else if (bad.empty() && others != h.recordSize) {
      ev.push_back("record size " + Num(others) + " (the header said " + Num(h.recordSize) +
                   "): the sum of the field sizes");
      h.recordSize = static_cast<uint16_t>(others);
    }
    if (!(s = Table::DecodeFields(h, fields)).ok()) {
      why = s.message();
      return false;
    }
  }
  if (h.fileType == static_cast<uint8_t>(FileType::KeyedDb) &&
      (h.primaryKeyFields == 0 || h.primaryKeyFields > h.numFields)) {
    if (!fam.px || fam.px->numFields == 0 || fam.px->numFields > h.numFields) {
      why = "the key of " + Num(h.primaryKeyFields) + " fields is impossible and no .PX gives one";
      return false;
    }
    ev.push_back("key of " + Num(fam.px->numFields) + " fields (the header said " +
                 Num(h.primaryKeyFields) + "): from the .PX");
    h.primaryKeyFields = fam.px->numFields;
  }
  out = h;
  return true;
}

// ---- 3./4. The family and the data -------------------------------------------------------------

bool Ascending(const std::vector<const uint8_t*>& recs, const KeyLayout& key) {
  for (size_t i = 1; i < recs.size(); ++i)
    if (CompareKeys(key, recs[i - 1], recs[i]) >= 0) return false;
  return true;
}

// The header a table of this design is written with.
bool HeaderOfDesign(const std::string& path, const TableDesign& d, TableHeader& h,
                    std::string& why) {
  FamilyImage image;
  if (Status s = BuildFamily(rtl::ExtractFileName(path), d, {}, image); !s.ok()) {
    why = "the inferred structure cannot be written: " + s.message();
    return false;
  }
  if (Status s =
          TableHeader::Decode(image.files.front().second, image.files.front().second.size(), h);
      !s.ok()) {
    why = s.message();
    return false;
  }
  return true;
}

// A table without a block (the file is its header alone, of `size` bytes), whose validity file
// lists its fields: that structure, with the family's level, code page and sort order, and the
// block size of its index files (2 KiB without them).
bool FromValidityFileAlone(const std::string& path, const FamilyHints& fam, uint64_t size,
                           TableHeader& out, Reconstruction& how, std::string& why) {
  const ValidityFields& val = *fam.val;
  TableDesign d;
  for (size_t i = 0; i < val.info.size(); ++i) {
    FieldDesc f;
    f.type = static_cast<FieldType>(val.info[i].type);
    f.sizeByte = val.info[i].size;
    f.name = UsableFieldName(val.names[i]) ? val.names[i] : "Field" + Num(i + 1);
    f.id = val.ids[i];
    d.fields.push_back(f);
  }
  if (Status s = CompleteFields(d.fields); !s.ok()) {
    why = "the validity file's fields are not a structure: " + s.message();
    return false;
  }
  d.keyFields = val.keyFields;
  d.hiFieldID = val.hiFieldID;
  d.version =
      fam.version ? fam.version : (val.version >= 3 && val.version <= 12 ? val.version : 12);
  d.codePage = fam.codePage ? fam.codePage : 1252;
  d.sortOrderName = fam.sortOrderName.empty() ? "ascii" : fam.sortOrderName;
  d.sortOrderId = fam.sortOrderId;
  d.tableStamp = fam.tableStamp ? fam.tableStamp : val.tableStamp;
  d.tableName = rtl::ExtractFileName(path);
  d.blockKiB = fam.blockKiB ? fam.blockKiB : 2;
  TableHeader h;
  if (!HeaderOfDesign(path, d, h, why)) return false;
  if (h.headerSize > size) {
    why = "the validity file's fields need a header of " + Num(h.headerSize) + " bytes";
    return false;
  }
  h.headerSize = static_cast<uint16_t>(size);
  h.fileBlocks = h.maxBlocks = h.nextBlock = 0;
  h.firstBlock = h.lastBlock = h.firstFreeBlock = 0;
  h.numRecords = 0;
  h.fileType = d.keyFields ? 0 : 2;
  how.origin = StructureOrigin::kFamily;
  how.source = fam.valName;
  how.complete = true;
  how.evidence.push_back("a table without records: the file is a header of " + Num(size) +
                         " bytes and no block");
  how.evidence.push_back(Num(d.fields.size()) +
                         " fields with their names, types and ids, and a key of " +
                         Num(d.keyFields) + (d.keyFields == 1 ? " field" : " fields") +
                         ": from the validity file " + fam.valName);
  how.evidence.push_back(
      "level " + Num(d.version) + ", code page " + Num(d.codePage) + ", sort order " +
      d.sortOrderName + ", blocks of " + Num(d.blockKiB) +
      " KiB: " + (fam.version || fam.codePage ? "from the index files" : "defaults"));
  h.headerBytesUsed = static_cast<uint16_t>(h.ComputeHeaderBytesUsed());
  out = h;
  return true;
}

// The record size of the table whose chain this is: the one its header's first bytes give, else
// the validity file's field list's, where it fits every chain block (a block of one record says
// nothing against any size); else what the blocks' addDataSize values say (InferRecordSize).
uint32_t RecordSizeOf(const FamilyHints& fam, const View& v, const std::vector<uint16_t>& chain,
                      uint16_t ownRecordSize, std::string& evidence) {
  auto fitsEvery = [&](uint32_t rs) {
    return rs > 0 && rs + kBlockHeaderSize <= v.g.blockSize &&
           BlocksFitting(v, chain, rs) == chain.size();
  };
  if (fitsEvery(ownRecordSize)) {
    evidence = "record size " + Num(ownRecordSize) +
               " bytes: from the header's first word, which fits the addDataSize values of the " +
               Num(chain.size()) + " data blocks";
    return ownRecordSize;
  }
  if (fam.val && fitsEvery(fam.val->recordSize())) {
    evidence = "record size " + Num(fam.val->recordSize()) +
               " bytes: the sum of the field sizes of the validity file " + fam.valName +
               ", which fits the addDataSize values of the " + Num(chain.size()) + " data blocks";
    return fam.val->recordSize();
  }
  return InferRecordSize(v, chain, evidence);
}

bool Infer(const std::string& path, const FamilyHints& fam, const View& v,
           const std::vector<uint16_t>& chain, uint16_t ownRecordSize, TableHeader& out,
           Reconstruction& how, std::string& why) {
  std::string rsEvidence;
  const uint32_t rs = RecordSizeOf(fam, v, chain, ownRecordSize, rsEvidence);
  if (!rs) {
    why = chain.size() == 1 && v.header(chain[0]).addDataSize == 0
              ? "a block of one record does not tell its size"
              : "no record size fits every data block";
    return false;
  }
  how.evidence.push_back(rsEvidence);
  const auto all = ChainRecords(v, chain, rs);
  TableDesign d;
  d.version = fam.version ? fam.version : 12;
  d.blockKiB = static_cast<uint8_t>(v.g.blockSize / 1024);
  d.codePage = fam.codePage ? fam.codePage : 1252;
  d.sortOrderName = fam.sortOrderName.empty() ? "ascii" : fam.sortOrderName;
  d.sortOrderId = fam.sortOrderId;
  d.tableStamp = fam.tableStamp;
  d.tableName = rtl::ExtractFileName(path);
  std::vector<FieldDesc> fields;
  std::vector<bool> known;  // the family says the field's type; the rest are a reading of the data
  bool keyKnown = false;
  std::vector<FieldDesc> pxFields;  // the key from the .PX: its fields lead the record
  if (fam.px) {
    uint32_t at = 0;
    for (const auto& fi : fam.px->fieldInfo) {
      FieldDesc f;
      f.type = static_cast<FieldType>(fi.type);
      f.sizeByte = fi.size;
      f.size = IsKnownFieldType(fi.type) ? StoredFieldSize(fi.type, fi.size) : 0;
      if (!f.size) {
        pxFields.clear();
        break;
      }
      f.offset = at;
      at += f.size;
      pxFields.push_back(f);
    }
    if (at > rs) pxFields.clear();
  }

  if (fam.val && fam.val->recordSize() == rs &&
      (pxFields.empty() || fam.val->keyFields == pxFields.size())) {
    // 1. The validity file's field list: every field with its name, type and id, and the key.
    const ValidityFields& val = *fam.val;
    for (size_t i = 0; i < val.info.size(); ++i) {
      FieldDesc f;
      f.type = static_cast<FieldType>(val.info[i].type);
      f.sizeByte = val.info[i].size;
      f.name = val.names[i];
      f.id = val.ids[i];
      fields.push_back(f);
    }
    known.assign(fields.size(), true);
    d.keyFields = val.keyFields;
    keyKnown = true;
    d.hiFieldID = val.hiFieldID;
    if (!fam.version && val.version >= 3 && val.version <= 12) d.version = val.version;
    if (!d.tableStamp) d.tableStamp = val.tableStamp;
    how.source = fam.valName;
    how.evidence.push_back(Num(fields.size()) +
                           " fields with their names, types and ids, and a key of " +
                           Num(d.keyFields) + (d.keyFields == 1 ? " field" : " fields") +
                           ": from the validity file " + fam.valName);
  } else {
    // 2. The fields the index files place (the .PX's key, each X file's indexed fields found in
    //    the records), and between them the fields the data's patterns say, as many as the
    //    field numbers leave room for.
    std::vector<PlacedField> anchors;
    for (size_t i = 0; i < pxFields.size(); ++i)
      anchors.push_back({static_cast<uint16_t>(i + 1),
                         pxFields[i].offset,
                         {static_cast<uint8_t>(pxFields[i].type), pxFields[i].sizeByte},
                         "",
                         "the .PX"});
    RecordsToPlace place;
    place.records = all;
    place.recordSize = rs;
    for (const auto& f : pxFields) place.keySize += f.size;
    place.keyFieldCount = static_cast<uint16_t>(pxFields.size());
    place.text = CodePageText::For(d.codePage);
    place.at = [&](uint32_t block, uint32_t offset) -> const uint8_t* {
      const uint8_t* b = v.block(block);
      return b && kBlockHeaderSize + uint64_t{offset} + rs <= v.g.blockSize
                 ? b + kBlockHeaderSize + offset
                 : nullptr;
    };
    for (const auto& p : PlaceIndexedFields(fam.xs, place)) {
      auto same = std::find_if(anchors.begin(), anchors.end(),
                               [&](const PlacedField& a) { return a.number == p.number; });
      if (same == anchors.end())
        anchors.push_back(p);
      else if (same->offset == p.offset && same->info == p.info && same->name.empty())
        same->name = p.name;
    }
    std::sort(anchors.begin(), anchors.end(),
              [](const PlacedField& a, const PlacedField& b) { return a.number < b.number; });
    FieldInference inference(Sample(all, SampleSize(rs)), rs, fam.mb.get());
    std::vector<Candidate> between;
    uint16_t number = 0;
    uint32_t end = 0;
    auto add = [&](const Candidate& c, const std::string& name, bool isKnown) {
      FieldDesc f;
      f.type = c.type;
      f.sizeByte = c.sizeByte;
      f.size = static_cast<uint16_t>(c.size);
      f.name = name;
      fields.push_back(f);
      known.push_back(isKnown);
    };
    size_t placed = 0;
    for (const auto& a : anchors) {
      const uint32_t size = StoredFieldSize(a.info.type, a.info.size);
      if (a.offset < end || !inference.Segment(end, a.offset, a.number - number - 1, between))
        continue;
      for (const auto& c : between) add(c, "", false);
      add({static_cast<FieldType>(a.info.type), size, a.info.size}, a.name, true);
      number = a.number;
      end = a.offset + size;
      placed += a.source != "the .PX";
    }
    if (!inference.Segment(end, rs, -1, between)) {
      why = "no layout of fields fits the records";
      return false;
    }
    for (const auto& c : between) add(c, "", false);
    // A blob field whose references all lead to their blobs is one.
    uint32_t at = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (IsBlobType(fields[i].type) && inference.AllResolve(at, fields[i].size)) known[i] = true;
      at += fields[i].size;
    }
    if (!pxFields.empty()) {
      d.keyFields = static_cast<uint16_t>(pxFields.size());
      keyKnown = true;
      how.evidence.push_back("the key of " + Num(pxFields.size()) +
                             (pxFields.size() == 1 ? " field" : " fields") + ": from the .PX");
    }
    if (placed)
      how.evidence.push_back(
          Num(placed) + (placed == 1 ? " field" : " fields") +
          " with their numbers, types and names: where the index files' values lie in the records");
  }
  // Names: the family's, else numbered; no two alike.
  std::set<std::string> taken;
  for (const auto& f : fields)
    if (UsableFieldName(f.name)) taken.insert(f.name);
  std::set<std::string> used;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i].id) fields[i].id = static_cast<uint16_t>(i + 1);
    if (UsableFieldName(fields[i].name) && used.insert(fields[i].name).second) continue;
    std::string name = "Field" + Num(i + 1);
    for (int k = 2; taken.count(name) || used.count(name); ++k)
      name = "Field" + Num(i + 1) + "_" + Num(k);
    fields[i].name = name;
    used.insert(name);
  }
  if (Status s = CompleteFields(fields); !s.ok()) {
    why = "the inferred fields are not a structure: " + s.message();
    return false;
  }
  // Every record comes back byte for byte: a field that some record's bytes do not fit as a value
  // of its type holds bytes instead (a blob field keeps the references that do not resolve as
  // they are: its other blobs come back).
  for (size_t i = 0; i < fields.size(); ++i) {
    if (IsBlobType(fields[i].type)) continue;
    for (const uint8_t* r : all) {
      if (FieldValid(fields[i], r + fields[i].offset)) continue;
      how.evidence.push_back("field " + Num(i + 1) +
                             " holds bytes: some records' values are not valid " +
                             std::string(FieldTypeName(fields[i].type)) + " values");
      fields[i].type = FieldType::RawBytes;
      fields[i].sizeByte = static_cast<uint8_t>(fields[i].size);
      known[i] = false;
      break;
    }
  }
  // A leading long, where the family says nothing of it, that counts up along the chain from 1 or
  // more: an autoincrement field (a long holds any order, and 0 as well).
  if (!keyKnown && !known[0] && fields[0].type == FieldType::Long && all.size() >= 10) {
    bool counts = true;
    for (size_t i = 0; i < all.size() && counts; ++i) {
      counts = !IsBlank(all[i], 4) && DecodeSortableInt(all[i], 4) >= 1 &&
               (i == 0 || DecodeSortableInt(all[i - 1], 4) < DecodeSortableInt(all[i], 4));
    }
    if (counts) {
      fields[0].type = FieldType::AutoInc;
      how.evidence.push_back(
          "field 1 is an autoincrement field: its values count up along the chain in all " +
          Num(all.size()) + " records");
    }
  }
  // Keyed when the family gives the key, or when the leading field strictly ascends along the
  // chain.
  if (!keyKnown && all.size() >= 10 && !IsBlank(all.front(), fields[0].size)) {
    const KeyLayout key = PrimaryKeyLayout(fields, 1, "ascii", d.codePage);
    if (Ascending(all, key)) {
      d.keyFields = 1;
      how.evidence.push_back(
          "keyed on field 1: its values strictly ascend along the chain in all " + Num(all.size()) +
          " records");
    }
  }
  // The autoincrement counter: the largest value given.
  for (const auto& f : fields)
    if (f.type == FieldType::AutoInc)
      for (const uint8_t* r : all)
        if (!IsBlank(r + f.offset, 4))
          d.autoInc = std::max<uint32_t>(d.autoInc, static_cast<uint32_t>(std::max<int64_t>(
                                                        0, DecodeSortableInt(r + f.offset, 4))));
  // The sort order of a key with text: the family's, or the first under which the chain ascends.
  if (d.keyFields && fam.sortOrderName.empty()) {
    for (const char* name : {"ascii", "ANSIINTL", "intl"}) {
      if (Ascending(all, PrimaryKeyLayout(fields, d.keyFields, name, d.codePage))) {
        d.sortOrderName = name;
        if (std::string(name) != "ascii")
          how.evidence.push_back(std::string("sort order ") + name + ": the key ascends under it");
        break;
      }
    }
  }
  d.fields = fields;
  TableHeader h;
  if (!HeaderOfDesign(path, d, h, why)) return false;
  std::string list;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) list += ", ";
    list += std::string(FieldTypeLetter(fields[i].type));
    if (fields[i].type == FieldType::Alpha || fields[i].type == FieldType::RawBytes ||
        IsBlobType(fields[i].type))
      list += Num(fields[i].sizeByte);
    if (!known[i]) how.uncertainFields.push_back(static_cast<uint16_t>(i));
  }
  how.evidence.push_back(Num(fields.size()) + " fields: " + list);
  if (!how.uncertainFields.empty()) {
    std::string names;
    for (size_t k = 0; k < how.uncertainFields.size(); ++k)
      names += (k ? ", " : "") + fields[how.uncertainFields[k]].name;
    how.evidence.push_back("uncertain, their types a reading of the byte patterns of " +
                           Num(std::min(all.size(), SampleSize(rs))) + " records: " + names);
  }
  how.evidence.push_back("level " + Num(d.version) + ", code page " + Num(d.codePage) +
                         ", sort order " + d.sortOrderName + ": " +
                         (fam.version || fam.codePage ? "from the index files" : "defaults"));
  h.fileType = d.keyFields ? 0 : 2;
  out = h;
  how.origin = how.uncertainFields.empty() ? StructureOrigin::kFamily : StructureOrigin::kInferred;
  how.complete = how.uncertainFields.empty() &&
                 std::none_of(fields.begin(), fields.end(), [&](const FieldDesc& f) {
                   return !taken.count(f.name);  // a numbered name: the real one is lost
                 });
  return true;
}

}  // namespace

bool FieldNamesHoldTogether(const TableHeader& h) {
  if (!h.isDataLayout() || !h.hasExtension) return true;
  if (!ReadableSortOrderName(h.sortOrderName)) return false;
  if (h.ComputeHeaderBytesUsed() != h.headerBytesUsed || h.fieldNames.size() != h.numFields)
    return false;
  std::set<uint16_t> ids(h.fieldNumbers.begin(), h.fieldNumbers.end());
  std::set<std::string> names(h.fieldNames.begin(), h.fieldNames.end());
  if (ids.size() != h.fieldNumbers.size() || names.size() != h.fieldNames.size()) return false;
  for (const auto& n : h.fieldNames)
    if (!UsableFieldName(n)) return false;
  return true;
}

void RepairFieldNames(const std::string& path, TableHeader& h, Reconstruction& how) {
  how = Reconstruction{};
  how.origin = StructureOrigin::kFamily;
  how.damage = "the field names and ids do not hold together";
  const FamilyHints fam = ReadFamilyHints(path);
  const size_t n = h.fieldInfo.size();
  std::vector<std::string> names(n);
  std::vector<uint16_t> ids(n);
  if (fam.val && fam.val->info == h.fieldInfo) {
    names = fam.val->names;
    ids = fam.val->ids;
    h.hiFieldID = std::max<uint16_t>(h.hiFieldID, fam.val->hiFieldID);
    how.source = fam.valName;
    how.complete = true;
    how.evidence.push_back("the names and ids of the " + Num(n) +
                           " fields: from the validity file " + fam.valName);
  } else {
    size_t named = 0;
    for (const auto& file : fam.xs) {
      const TableHeader& x = file.header;
      const size_t m =
          std::min(IndexedFieldCount(x, fam), std::min(x.fieldNumbers.size(), x.fieldNames.size()));
      auto name = [&](size_t pos, size_t k) {
        if (pos < n && names[pos].empty() && k < x.fieldInfo.size() &&
            x.fieldInfo[k] == h.fieldInfo[pos] && UsableFieldName(x.fieldNames[k])) {
          names[pos] = x.fieldNames[k];
          ++named;
        }
      };
      for (size_t k = 0; k < m; ++k) name((x.fieldNumbers[k] & 0x7FFF) - 1u, k);
      if (fam.px)  // the key fields the X records repeat, after the indexed ones
        for (size_t k = 0; k < fam.px->numFields; ++k) name(k, m + k);
    }
    for (size_t i = 0; i < n; ++i) ids[i] = static_cast<uint16_t>(i + 1);
    h.hiFieldID = static_cast<uint16_t>(n + 1);
    how.evidence.push_back(Num(named) + " of the " + Num(n) +
                           " field names: from the index files by field number" +
                           (named < n ? "; the others numbered" : "") + "; ids 1 to " + Num(n));
  }
  std::set<std::string> used;
  for (size_t i = 0; i < n; ++i) {
    if (UsableFieldName(names[i]) && used.insert(names[i]).second) continue;
    std::string name = "Field" + Num(i + 1);
    for (int k = 2; used.count(name); ++k) name = "Field" + Num(i + 1) + "_" + Num(k);
    names[i] = name;
    used.insert(name);
  }
  h.fieldNames = names;
  h.fieldNumbers = ids;
  h.numFields = static_cast<uint16_t>(n);
  if (!fam.sortOrderName.empty() && fam.sortOrderName != h.sortOrderName) {
    how.evidence.push_back("sort order " + fam.sortOrderName + ": from the index files");
    h.sortOrderName = fam.sortOrderName;
  } else if (!ReadableSortOrderName(h.sortOrderName)) {
    how.evidence.push_back("sort order ascii: the header's cannot be read");
    h.sortOrderName = "ascii";
  }
  h.indexName.clear();
  h.hasIndexName = false;
  h.cryptInfo.clear();
  h.headerBytesUsed = static_cast<uint16_t>(h.ComputeHeaderBytesUsed());
}

Status ReconstructStructure(const std::string& path, ByteView bytes, const std::string& damage,
                            const std::vector<StructureDonor>& donors, TableHeader& out,
                            Reconstruction& how, bool donorsOnly) {
  how = Reconstruction{};
  how.damage = damage;
  const FamilyHints fam = ReadFamilyHints(path);
  std::vector<std::string> tried;

  // 1. The header's own redundancy.
  if (!donorsOnly) {
    TableHeader h;
    std::vector<std::string> ev;
    std::string why;
    if (FromRedundancy(bytes, fam, h, ev, why)) {
      std::vector<FieldDesc> fields;
      const Geometry g = GeometryFor(bytes.size(), h.headerSize, h.blockSize());
      const View v{bytes, g};
      auto chain = ChainFrom(v, h.firstBlock);
      if (chain.size() != h.nextBlock) chain = LongestChain(v);
      (void)Table::DecodeFields(h, fields);  // they decode: FromRedundancy saw to it
      const Fit fit = CheckFit(bytes, h, fields, g, chain);
      if (fit.ok && !ev.empty()) {
        how.origin = StructureOrigin::kRedundancy;
        how.evidence = std::move(ev);
        h.headerBytesUsed = static_cast<uint16_t>(h.ComputeHeaderBytesUsed());
        out = h;
        return Status::OK();
      }
      why = ev.empty() ? "nothing in it to correct" : fit.why;
    }
    tried.push_back("the header's redundancy (" + why + ")");
  }

  // Geometry for what follows: the header's own if it passes, else what the chain links say.
  std::optional<Geometry> own;
  OwnCounts counts;
  if (bytes.size() >= kFixedHeaderSize) {
    const uint32_t H = GetLE16(&bytes[hdr::headerSize]);
    if (H && H % kHeaderUnit == 0 && IsValidBlockSizeKiB(bytes[hdr::maxTableSize]))
      own = GeometryFor(bytes.size(), H, bytes[hdr::maxTableSize] * 1024u);
  }
  uint32_t links = 0;
  bool oneBlockLike = false;  // no links, and every block looks like a table's
  const Geometry g = FindGeometry(bytes, own, 0, 0, links, &oneBlockLike);
  const View v{bytes, g};
  const bool ownGeometry = own && own->headerSize == g.headerSize && own->blockSize == g.blockSize;
  std::vector<uint16_t> chain;
  if (ownGeometry) {
    chain = ChainFrom(v, GetLE16(&bytes[hdr::firstBlock]));
    if (!chain.empty() && chain.size() == GetLE16(&bytes[hdr::nextBlock]) &&
        chain.back() == GetLE16(&bytes[hdr::lastBlock])) {
      counts.trusted = true;
      counts.numRecords = GetLE32(&bytes[hdr::numRecords]);
      counts.autoInc = GetLE32(&bytes[hdr::autoInc]);
      counts.firstFree = GetLE16(&bytes[hdr::firstFreeBlock]);
    }
  }
  if (!counts.trusted && g.blocks) chain = LongestChain(v);
  const std::string geometry = "blocks of " + Num(g.blockSize / 1024) + " KiB after a header of " +
                               Num(g.headerSize) + " bytes" +
                               (links ? " (" + Num(links) + " chain links hold together)" : "");
  // What says that the file is a table whose header is damaged, not a file of another kind: members
  // of its family with sound headers beside it, data blocks linked to each other, or one block that
  // looks like a table's behind a header that is blank or whose geometry bytes are whole.
  const bool zeroedHeader = g.headerSize && IsBlank(bytes.data(), g.headerSize);
  const bool oneBlock = oneBlockLike && (zeroedHeader || ownGeometry);
  const bool familyBeside = fam.hasPx || !fam.xs.empty() || fam.val || fam.mb;
  // The header's own geometry bytes (0x02 and 0x05) describe the file: a header and whole blocks.
  const bool ownFits = own && bytes.size() >= own->headerSize &&
                       (bytes.size() - own->headerSize) % own->blockSize == 0;
  const bool aTable = familyBeside || links > 0 || oneBlock || ownFits;
  const bool donorNamed = std::any_of(donors.begin(), donors.end(), [](const StructureDonor& d) {
    return d.origin == StructureOrigin::kDonor;
  });
  auto failed = [&]() {
    std::string m = "the structure cannot be reconstructed: tried " + Join(tried, "; ");
    if (!donorNamed)
      m += "; an undamaged copy of the table can lend its structure (--structure-from)";
    return aTable ? Status::Corruption(m) : Status::NotATable(m);
  };

  // 2. Borrowed: the table's backups, newest first, then the table the user named. The block size
  //    is the donor's (a table's own), the header size its too where the file has room for it.
  for (const auto& d : donors) {
    TableHeader h;
    if (Status s = ReadDonorHeader(d.path, h); !s.ok()) {
      tried.push_back(d.path + " (" + s.message() + ")");
      continue;
    }
    const uint32_t B = h.blockSize();
    Geometry gd;
    uint32_t donorLinks = 0;
    if (g.blockSize == B && g.blocks) {
      gd = g;
    } else if (bytes.size() >= h.headerSize && (bytes.size() - h.headerSize) % B == 0) {
      gd = GeometryFor(bytes.size(), h.headerSize, B);
    } else {
      gd = FindGeometry(bytes, std::nullopt, B, 0, donorLinks);
    }
    if (!gd.blockSize) {
      tried.push_back(d.path + " (the file is no header followed by blocks of " + Num(B / 1024) +
                      " KiB)");
      continue;
    }
    const View vd{bytes, gd};
    const bool same = gd.headerSize == g.headerSize && gd.blockSize == g.blockSize;
    const std::vector<uint16_t> chainD = same ? chain : LongestChain(vd);
    std::vector<FieldDesc> fields;
    (void)Table::DecodeFields(h, fields);
    const Fit fit = CheckFit(bytes, h, fields, gd, chainD);
    if (!fit.ok) {
      tried.push_back(d.path + " (" + fit.why + ")");
      continue;
    }
    how.origin = d.origin;
    how.source = d.path;
    how.evidence.push_back("fields, key, code page and sort order of " + d.path + "; blocks of " +
                           Num(gd.blockSize / 1024) + " KiB after a header of " +
                           Num(gd.headerSize) + " bytes");
    Adapt(h, vd, chainD, same ? counts : OwnCounts{}, how.evidence);
    h.headerBytesUsed = static_cast<uint16_t>(h.ComputeHeaderBytesUsed());
    out = h;
    return Status::OK();
  }

  if (donorsOnly)
    return Status::NotFound("no structure to borrow fits: tried " +
                            (tried.empty() ? std::string("no donor") : Join(tried, "; ")));
  // 3./4. The family's index files and the data; for a table without blocks, the validity file's
  // field list.
  if (!g.blockSize || g.blocks == 0) {
    TableHeader h;
    std::string why = "no block structure";
    if (fam.val && bytes.size() % kHeaderUnit == 0 && bytes.size() <= kMaxHeaderSearch &&
        FromValidityFileAlone(path, fam, bytes.size(), h, how, why)) {
      out = h;
      return Status::OK();
    }
    tried.push_back("the data (" + why + ")");
    return failed();
  }
  if (links == 0 && !oneBlock) {
    tried.push_back("the data (no two blocks are linked to each other)");
    return failed();
  }
  // The record size the header's own first bytes give, where its geometry bytes are whole.
  const uint16_t ownRecordSize = ownGeometry ? GetLE16(&bytes[hdr::recordSize]) : 0;
  TableHeader h;
  std::string why;
  if (!Infer(path, fam, v, chain, ownRecordSize, h, how, why)) {
    tried.push_back("the data (" + why + ")");
    return failed();
  }
  how.evidence.insert(how.evidence.begin(), geometry);
  std::vector<FieldDesc> fields;
  (void)Table::DecodeFields(h, fields);
  const Fit fit = CheckFit(bytes, h, fields, g, chain);
  if (!fit.ok) {
    tried.push_back("the data (" + fit.why + ")");
    return failed();
  }
  Adapt(h, v, chain, counts, how.evidence);
  h.headerBytesUsed = static_cast<uint16_t>(h.ComputeHeaderBytesUsed());
  out = h;
  return Status::OK();
}

}  // namespace engine

namespace engine {
namespace {
class DonorSalvage : public StructureSalvage {
 public:
  explicit DonorSalvage(std::vector<StructureDonor> donors) : donors_(std::move(donors)) {}
  Status Reconstruct(const std::string& path, ByteView bytes, const std::string& damage,
                     TableHeader& out, Reconstruction& how) const override {
    return ReconstructStructure(path, bytes, damage, donors_, out, how);
  }
  Status Borrow(const std::string& path, ByteView bytes, const std::string& why, TableHeader& out,
                Reconstruction& how) const override {
    return ReconstructStructure(path, bytes, why, donors_, out, how, true);
  }
  bool RepairNames(const std::string& path, TableHeader& h, Reconstruction& how) const override {
    if (FieldNamesHoldTogether(h)) return false;
    RepairFieldNames(path, h, how);
    return true;
  }

 private:
  std::vector<StructureDonor> donors_;
};
}  // namespace

std::shared_ptr<const StructureSalvage> Salvage(std::vector<StructureDonor> donors) {
  return std::make_shared<DonorSalvage>(std::move(donors));
}

}  // namespace engine
