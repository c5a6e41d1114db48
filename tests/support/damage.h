// Damage recipes: each breaks one thing in a table family on disk, the way a crash or a bad
// copy does. Used by the corruption tests and to make the damaged sample tables.
#pragma once

#include <string>

namespace damage {

// The .PX no longer matches: the last record of the first data block is dropped from the
// block (and the header count), as a crash between the data write and the index write leaves it.
bool StaleIndex(const std::string& table);
// The first block's next link points past the end of the file: the rest of the chain is lost.
bool NextLinkPastEnd(const std::string& table);
// The chain is cut after the first block: the other blocks become orphans.
bool ChainCutShort(const std::string& table);
// The header's record count is off by `delta`.
bool StaleRecordCount(const std::string& table, int delta);
// The second record takes the first record's key (a duplicate key).
bool DuplicateKey(const std::string& table);
// The chain loops back from the last block to the first.
bool ChainLoop(const std::string& table);
// The prev link of the second block on the chain is wrong.
bool PrevLinkWrong(const std::string& table);
// firstBlock names the second block.
bool FirstBlockWrong(const std::string& table);
// A whole data block (the n-th on the chain) is zeroed.
bool ZeroBlock(const std::string& table, int nth);
// The file loses the second half of its last block.
bool TruncateLastBlock(const std::string& table);
// addDataSize of the first block is set to a value.
bool SetAddDataSize(const std::string& table, int value);
// The first two chain blocks change places in the chain (keys out of order).
bool SwapFirstTwoBlocks(const std::string& table);
// The chain linked the other way round: every block's records in key order, the blocks not.
bool ReverseChain(const std::string& table);
// Byte `value` is written at the record offset of field `field` in record 0 of the first block.
bool PokeFirstRecord(const std::string& table, int field, const std::string& bytes);
// Writes bytes at an offset of a file.
bool Poke(const std::string& file, long offset, const std::string& bytes);

}  // namespace damage
