// The check of a secondary index against its table: one X record per table record, each naming
// the block (and, unkeyed, the place) that holds the record with the same values. A cross-file
// check, above the table.
#pragma once

#include <memory>

#include "engine/base/findings.h"
#include "engine/format/index.h"
#include "engine/format/secondary.h"
#include "engine/table.h"

namespace engine {

// What the check of a table's secondary indexes needs of its records, taken while verify walks
// the table, so that the check does not read the table again for each index: for every index
// whose X file's fields fit the table, the sums of the X records its records make; of a keyed
// table, whether its keys stand strictly in order, and each block's first and last key. On a
// machine of more than one processor it is taken on a thread of its own, from its own walk of the
// table's chain, and a second thread walks the X files' chains meanwhile (what the check takes of
// each, its leaves included); else it is fed the chain blocks of the walk that reads them anyway
// (verify's, each in turn). A check without it, or with one taken over other blocks than the
// table's chain, takes its own walk of the table, and of an X file it was not given a walk of.
class SecondaryTableSide {
 public:
  SecondaryTableSide();
  ~SecondaryTableSide();
  SecondaryTableSide(SecondaryTableSide&&) noexcept;
  SecondaryTableSide& operator=(SecondaryTableSide&&) noexcept;
  // Reads the headers of the X files of `t`'s family, and starts the walks; nothing is taken for a
  // table without one.
  void Begin(const Table& t);
  // The next block of the chain (nothing, where the side is taken on a thread).
  void Block(const Table& t, uint16_t block);
  struct Sides;
  const Sides* sides() const { return sides_.get(); }

 private:
  std::unique_ptr<Sides> sides_;
};

// Returns true when the index agrees with the table; what disagrees is reported as a finding of an
// index the table keeps up to date, or not (`upkeep`: OfIndex).
// `leaves`, when given, is set to the leaf entries the X file's chain calls for in its tree
// (ExpectedLeafList, each X record's fields but the last its key), taken on the check's own walk
// of the chain; it stays empty where the index's fields do not fit the table and there is no walk.
// `side`, when given, is the table's side taken on another walk (SecondaryTableSide).
// `otherValues`, when given, is set to the number of entries that name a record of the table but
// hold other values than it (the record or the entry was damaged).
bool CheckSecondaryAgainstTable(const Table& table, const TableFile& x, const SecondaryDef& def,
                                Upkeep upkeep, Reporter& rep,
                                std::optional<EntryList>* leaves = nullptr,
                                const SecondaryTableSide* side = nullptr,
                                size_t* otherValues = nullptr);
// The most bytes a keyed table's keys are copied into for the check's look-ups (32 MiB; beyond it
// they are read from the table's blocks): tests make it small.
void SetSecondaryKeyBudget(uint64_t bytes);

}  // namespace engine
