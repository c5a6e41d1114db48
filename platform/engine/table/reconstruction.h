// What a table's open knows of the salvage of a damaged structure (engine/salvage/): where a
// reconstructed structure came from and what it went by, and the face through which a caller
// that wants it hands the salvage to the open (OpenOptions::salvage). The table itself reads
// sound headers only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/status.h"
#include "engine/format/header.h"

namespace engine {

enum class StructureOrigin : uint8_t { kHeader, kRedundancy, kBackup, kDonor, kFamily, kInferred };
// "header", "redundancy", "backup", "donor", "family", "inferred".
const char* StructureOriginName(StructureOrigin o);

// A table whose structure may be borrowed: a backup of this table (kBackup) or one the user
// named (kDonor).
struct StructureDonor {
  std::string path;
  StructureOrigin origin = StructureOrigin::kDonor;
};

struct Reconstruction {
  StructureOrigin origin = StructureOrigin::kHeader;
  std::string source;                 // the file the structure came from; "" for 1 and 4
  std::string damage;                 // why the table's own header could not be used
  std::vector<std::string> evidence;  // each value taken, and where from
  // Fields (0-based) whose types are a reading of the data's patterns, not what a family member
  // says: the owner's program may know them otherwise.
  std::vector<uint16_t> uncertainFields;
  // For kFamily and kInferred: every field's name, type and id came from a family member (a
  // validity file), so the table is whole again; otherwise the structure is partly guessed.
  bool complete = false;
  bool guessed() const {
    return (origin == StructureOrigin::kFamily || origin == StructureOrigin::kInferred) &&
           !complete;
  }
};
// A structure a repair guessed for a table, as that repair's recovery folder records it
// (engine/repair/recovery.h), while nobody has settled it: a header of that structure (the same
// StructureFingerprint) is a guess, however well it reads.
struct GuessedStructure {
  uint64_t fingerprint = 0;
  std::string folder;  // the recovery folder of the repair that guessed it, for messages
  Reconstruction how;  // as that repair reconstructed it
};

// Where the structure came from, for a sentence: "its backup RECOVERY/...", "the patterns of its
// data".
std::string StructureOriginText(const Reconstruction& how);

// Opens what a header cannot describe: handed to Table::Open by a caller that wants a damaged
// table read (engine::Salvage, salvage/structure.h).
class StructureSalvage {
 public:
  virtual ~StructureSalvage() = default;
  // A header for the .DB `bytes` (read from `path`), whose own header failed with `damage`.
  virtual Status Reconstruct(const std::string& path, ByteView bytes, const std::string& damage,
                             TableHeader& out, Reconstruction& how) const = 0;
  // A header borrowed from a donor that fits (no guess), for a table whose own header is a
  // structure a repair guessed (`why` says which); NotFound when none fits.
  virtual Status Borrow(const std::string& path, ByteView bytes, const std::string& why,
                        TableHeader& out, Reconstruction& how) const = 0;
  // Names and ids from the family in place of ones that do not hold together, in a header whose
  // fields decode: false (and nothing changed) when they hold together.
  virtual bool RepairNames(const std::string& path, TableHeader& h, Reconstruction& how) const = 0;
};

}  // namespace engine
