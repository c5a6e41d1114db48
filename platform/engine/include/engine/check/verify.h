// Verification of a table family: every check of the reader, each problem reported as a
// finding, nothing written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/findings.h"
#include "engine/base/progress.h"
#include "engine/base/status.h"
#include "engine/format/codepage_guess.h"
#include "engine/table.h"

namespace engine {

enum VerifyStatus : uint32_t {
  kClean = 0,          // nothing wrong (information findings only)
  kDerivedDamage = 1,  // only indexes, counts or links are wrong; a rebuild restores everything
  kDataDamage = 2,     // data is damaged; some records may not come back
  kStructureUnreadable = 3,
};

struct Verification {
  uint32_t status = kClean;
  uint64_t headerRecords = 0;  // what the header claims
  uint64_t foundRecords = 0;   // live records on the chain and in orphaned blocks
  // Records that may not be what the table held (record.suspect): of zero bytes (zeroed on disk)
  // or beside such a record with the bytes towards it zero, or holding other values than an old
  // index names for them (at least as many as one index or the zeroed run names).
  uint64_t suspectRecords = 0;
  int codePage = 1252;  // the table's, for the side table that reports the findings
  // Records that break a rule of the table's validity file (its findings are never damage).
  uint64_t ruleBreaks = 0;
  // A password-protected table: only its header and those of its index files were checked.
  bool encrypted = false;
  std::vector<engine::Finding> findings;

  // The first finding of kind `k`, or null.
  const engine::Finding* Of(engine::FindingKind k) const {
    for (const auto& f : findings)
      if (f.kind == k) return &f;
    return nullptr;
  }
  bool Has(engine::FindingKind k) const { return Of(k) != nullptr; }
};

// A record named by its key, for findings and reports: "Id 1234" (the key fields' names and
// values, UTF-8); "" for a record of an unkeyed table.
std::string KeyText(const engine::Table& t, const uint8_t* record);
// The same of key bytes laid out as the record's first keySize() bytes.
std::string KeyTextOfKey(const engine::Table& t, const uint8_t* key);

// Verify's judgement of a block's records by themselves, as the workers that read a table ahead of
// its walk make it (OpenOptions::judgeAhead; nothing for an encrypted table): kBlockWanting where a
// key sorts before or repeats the one ahead of it within the block, or a value is found wanting at
// first sight (bytes that are no value of their field; a blob reference, which only the .MB can
// tell) or a record is all zero bytes (which the walk names as suspect), kBlockText where an alpha
// value is not all ASCII. A block judged 0 holds valid values only, its keys strictly ascending:
// what a rebuild's check of its records would find too.
inline constexpr uint8_t kBlockWanting = 1, kBlockText = 2;
BlockJudge RecordJudge(const Table& t);

// Whether the table's text reads in another code page than its header names (a few of its
// alphanumeric values looked at: engine/format/codepage_guess.h).
engine::CodePageGuess GuessCodePageOf(const engine::Table& t);

// Runs the checks. Fails (NotFound, NotATable, IOError) only when verification cannot run; a
// damaged table gives a Verification with its findings. A password-protected table gives the
// findings of its header (`encrypted` set) and fails with Encrypted: its data is not checked.
// Progress goes to `progress`: Phase::kHeader, kIndexes, kData, each rising to 100.
// `open`: how the table is opened (a reconstructed structure is a finding:
// structure.reconstructed). On more than one processor the table is read ahead of the walk by
// workers that judge its blocks with verify's own rules (OpenOptions::judgeAhead; one given there
// is used instead: a test's).
engine::Status VerifyFamily(const std::string& tablePath, Verification& out,
                            const engine::OpenOptions& open = {},
                            Progress& progress = NoProgress());
// VerifyFamily under the family's shared lock (Locked when a writer holds it for the whole wait).
// Writes nothing.
engine::Status VerifyUnderLock(const std::string& tablePath, Verification& out,
                               const engine::OpenOptions& open = {},
                               Progress& progress = NoProgress());

}  // namespace engine
