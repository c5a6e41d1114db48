/*
 * Damages table files in place by changing chosen bytes of the header or of data blocks. Most
 * recipes go through Edit, which loads the whole file, decodes the header, walks the block chain
 * and passes all three to a lambda that patches the bytes. The file is written back only if the
 * lambda returns true, so a table too small for a recipe is left as it was and the recipe returns
 * false. TruncateLastBlock and Poke work on the file directly. Within a block, the next link is at
 * offset 0, the previous link at 2 and addDataSize at 4.
 */
#include "support/damage.h"

#include <unistd.h>

#include <fstream>
#include <vector>

#include "engine/base/coding.h"
#include "engine/format/blocks.h"
#include "engine/format/header.h"
#include "engine/table.h"

namespace damage {
namespace {
using engine::Bytes;

bool Load(const std::string& path, Bytes& b, engine::TableHeader& h) {
  std::ifstream in(path, std::ios::binary);
  b.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return engine::TableHeader::Decode(b, b.size(), h).ok();
}
bool Save(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(out);
}
// Blocks are numbered from 1, so n must not be 0. With a 2048-byte header and 4096-byte blocks,
// block 3 starts at 2048 + 2 * 4096 = 10240.
size_t BlockOff(const engine::TableHeader& h, uint32_t n) {
  return h.headerSize + size_t{n - 1} * h.blockSize();
}
// Block numbers in chain order, starting from the header's first block. The walk ends at a zero
// link, at a block that doesn't lie wholly inside the file, or after fileBlocks entries; the last
// limit is what ends it on a chain that already loops.
std::vector<uint16_t> Chain(const Bytes& b, const engine::TableHeader& h) {
  std::vector<uint16_t> out;
  uint32_t cur = h.firstBlock;
  while (cur && out.size() < h.fileBlocks && BlockOff(h, cur) + h.blockSize() <= b.size()) {
    out.push_back(static_cast<uint16_t>(cur));
    cur = engine::GetLE16(&b[BlockOff(h, cur)]);
  }
  return out;
}
// The chain is collected before f runs, so f can overwrite links and still rely on the old order.
// The header h is a decoded copy: a change counts only if it is put into b.
template <typename F>
bool Edit(const std::string& path, F f) {
  Bytes b;
  engine::TableHeader h;
  if (!Load(path, b, h)) return false;
  if (!f(b, h, Chain(b, h))) return false;
  return Save(path, b);
}
}  // namespace

bool StaleIndex(const std::string& table) {
  return Edit(table, [](Bytes& b, engine::TableHeader& h, const std::vector<uint16_t>& c) {
    if (c.empty()) return false;
    const size_t off = BlockOff(h, c[0]);
    // addDataSize is the offset of the last record from the first, as a signed number. With
    // 50-byte records, three records give 100, and dropping one makes it 50; a block with a single
    // record has 0 and is refused below.
    const int16_t ads = static_cast<int16_t>(engine::GetLE16(&b[off + 4]));
    if (ads < static_cast<int>(h.recordSize)) return false;  // keep at least one record
    engine::PutLE16(&b[off + 4], static_cast<uint16_t>(ads - h.recordSize));
    engine::PutLE32(&b[0x06], h.numRecords - 1);
    return true;
  });
}

bool NextLinkPastEnd(const std::string& table) {
  return Edit(table, [](Bytes& b, engine::TableHeader& h, const std::vector<uint16_t>& c) {
    if (c.size() < 2) return false;
    // With 10 blocks in the file the link becomes 50.
    engine::PutLE16(&b[BlockOff(h, c[0])], static_cast<uint16_t>(h.fileBlocks + 40));
    return true;
  });
}

bool ChainCutShort(const std::string& table) {
  return Edit(table, [](Bytes& b, engine::TableHeader& h, const std::vector<uint16_t>& c) {
    if (c.size() < 2) return false;
    // A zero link ends the chain. The header's record count is left alone, so it still includes
    // the records of the blocks cut off.
    engine::PutLE16(&b[BlockOff(h, c[0])], 0);
    return true;
  });
}

bool StaleRecordCount(const std::string& table, int delta) {
  return Edit(table, [delta](Bytes& b, engine::TableHeader& h, const std::vector<uint16_t>&) {
    // The sum is made in 64 bits and then wraps to the unsigned field: 3 records with a delta of
    // -5 are stored as 4294967294.
    engine::PutLE32(&b[0x06], static_cast<uint32_t>(static_cast<int64_t>(h.numRecords) + delta));
    return true;
  });
}

bool DuplicateKey(const std::string& table) {
  return Edit(table, [](Bytes& b, engine::TableHeader& h, const std::vector<uint16_t>& c) {
    if (c.empty() || h.primaryKeyFields == 0) return false;
    std::vector<engine::FieldDesc> fields;
    if (!engine::Table::DecodeFields(h, fields).ok()) return false;
    uint32_t ks = 0;
    // The key fields come first in a record, so the sum of their sizes is the length of the key.
    for (uint16_t i = 0; i < h.primaryKeyFields; ++i) ks += fields[i].size;
    const size_t off = BlockOff(h, c[0]) + engine::kBlockHeaderSize;
    if (engine::GetLE16(&b[BlockOff(h, c[0]) + 4]) == 0) return false;  // needs two records
    // With an 8-byte key and 50-byte records, bytes 0 to 7 of the record area are copied to 50 to
    // 57. The second record's other fields keep their values.
    std::copy(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off + ks),
              b.begin() + static_cast<long>(off + h.recordSize));
    return true;
  });
}

bool ChainLoop(const std::string& table) {
  return Edit(table, [](Bytes& b, engine::TableHeader& h, const std::vector<uint16_t>& c) {
    if (c.size() < 2) return false;
    engine::PutLE16(&b[BlockOff(h, c.back())], c.front());
    return true;
  });
}

bool PrevLinkWrong(const std::string& table) {
  return Edit(table, [](Bytes& b, engine::TableHeader& h, const std::vector<uint16_t>& c) {
    if (c.size() < 2) return false;
    // If the second block is block 2, its previous link becomes 9. The next links stay whole, so a
    // forward walk still finds every block.
    engine::PutLE16(&b[BlockOff(h, c[1]) + 2], static_cast<uint16_t>(c[1] + 7));
    return true;
  });
}

bool FirstBlockWrong(const std::string& table) {
  return Edit(table, [](Bytes& b, engine::TableHeader&, const std::vector<uint16_t>& c) {
    if (c.size() < 2) return false;
    engine::PutLE16(&b[0x0E], c[1]);
    return true;
  });
}

bool ZeroBlock(const std::string& table, int nth) {
  return Edit(table, [nth](Bytes& b, engine::TableHeader& h, const std::vector<uint16_t>& c) {
    if (static_cast<int>(c.size()) <= nth) return false;
    // nth counts from 0 and must not be negative. The block's own header is zeroed too, so its
    // next link becomes 0 and the chain ends there.
    std::fill_n(b.begin() + static_cast<long>(BlockOff(h, c[static_cast<size_t>(nth)])),
                h.blockSize(), 0);
    return true;
  });
}

bool TruncateLastBlock(const std::string& table) {
  Bytes b;
  engine::TableHeader h;
  if (!Load(table, b, h) || b.size() <= h.headerSize) return false;
  // Cuts the last block in file order, which need not be the last on the chain. With 4096-byte
  // blocks the file gets 2048 bytes shorter.
  return ::truncate(table.c_str(), static_cast<off_t>(b.size() - h.blockSize() / 2)) == 0;
}

bool SetAddDataSize(const std::string& table, int value) {
  return Edit(table, [value](Bytes& b, engine::TableHeader& h, const std::vector<uint16_t>& c) {
    if (c.empty()) return false;
    // Negative values are stored in two's complement: -50 becomes 65486.
    engine::PutLE16(&b[BlockOff(h, c[0]) + 4], static_cast<uint16_t>(static_cast<int16_t>(value)));
    return true;
  });
}

bool SwapFirstTwoBlocks(const std::string& table) {
  return Edit(table, [](Bytes& b, engine::TableHeader& h, const std::vector<uint16_t>& c) {
    // Three blocks are needed because the third one's previous link changes as well. It also means
    // the last block stays the last, so the header's last-block field needs no change.
    if (c.size() < 3) return false;
    // chain a, b, c, ... becomes b, a, c, ...
    const uint16_t a = c[0], bb = c[1], cc = c[2];
    engine::PutLE16(&b[0x0E], bb);
    engine::PutLE16(&b[BlockOff(h, bb)], a);
    engine::PutLE16(&b[BlockOff(h, bb) + 2], 0);
    engine::PutLE16(&b[BlockOff(h, a)], cc);
    engine::PutLE16(&b[BlockOff(h, a) + 2], bb);
    engine::PutLE16(&b[BlockOff(h, cc) + 2], a);
    return true;
  });
}

bool ReverseChain(const std::string& table) {
  return Edit(table, [](Bytes& b, engine::TableHeader& h, const std::vector<uint16_t>& c) {
    if (c.size() < 2) return false;
    engine::PutLE16(&b[0x0E], c.back());
    engine::PutLE16(&b[0x10], c.front());
    // For the chain 1, 2, 3 the header now starts at 3 and ends at 1; block 2 gets next 1 and
    // previous 3, and the outer links of blocks 3 and 1 are 0.
    for (size_t i = 0; i < c.size(); ++i) {
      engine::PutLE16(&b[BlockOff(h, c[i])], i > 0 ? c[i - 1] : 0);                 // next
      engine::PutLE16(&b[BlockOff(h, c[i]) + 2], i + 1 < c.size() ? c[i + 1] : 0);  // previous
    }
    return true;
  });
}

bool PokeFirstRecord(const std::string& table, int field, const std::string& bytes) {
  return Edit(table, [&](Bytes& b, engine::TableHeader& h, const std::vector<uint16_t>& c) {
    if (c.empty()) return false;
    std::vector<engine::FieldDesc> fields;
    if (!engine::Table::DecodeFields(h, fields).ok() || field >= static_cast<int>(fields.size()))
      return false;
    // field counts from 0 and must not be negative. The length comes from bytes, not from the
    // field, so a longer string runs on into the fields after it.
    const size_t off =
        BlockOff(h, c[0]) + engine::kBlockHeaderSize + fields[static_cast<size_t>(field)].offset;
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<long>(off));
    return true;
  });
}

bool Poke(const std::string& file, long offset, const std::string& bytes) {
  // Opening for both input and output keeps the existing contents and fails if the file is
  // missing; output alone would empty the file.
  std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
  if (!f) return false;
  f.seekp(offset);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

}  // namespace damage
