// Shared pieces of the repair's sources.
#pragma once

#include <string>

#include "engine/base/status.h"
#include "engine/table.h"

namespace engine {

// A file name's extension (after its last dot, "" for none); engine::Stem is the rest before it.
inline std::string ExtensionOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot + 1);
}

// `to` made a copy of `from` of its own (owner, group, mode and times kept, compared with it): the
// copy is written beside `to` and renamed over it, so `to` is never missing. For a backup file
// that is still another name of a live member.
engine::Status ReplaceByCopy(const std::string& from, const std::string& to);

// Records in the recovery folder `folder` (a file layer's path, with its separator) that the
// repair of `tableFile` guessed its structure (`how`), now the header of the table at
// `tablePath`: which fields, and the header's StructureFingerprint.
engine::Status RecordGuessedStructure(const std::string& folder, const std::string& tablePath,
                                      const engine::Reconstruction& how);

}  // namespace engine
