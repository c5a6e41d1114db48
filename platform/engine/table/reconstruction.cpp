/*
 * Puts the origin of a reconstructed structure into words for messages: a phrase that fits into a
 * sentence, naming the source file where the origin has one, or a fixed one-word name.
 */
#include "engine/table/reconstruction.h"

namespace engine {

std::string StructureOriginText(const Reconstruction& how) {
  switch (how.origin) {
    case StructureOrigin::kHeader: return "its own header";
    case StructureOrigin::kRedundancy: return "what its header says twice";
    case StructureOrigin::kBackup: return "its backup " + how.source;
    case StructureOrigin::kDonor: return "the table " + how.source;
    case StructureOrigin::kFamily:
      // A family origin can come without a source; the index files are named then.
      return how.source.empty() ? "its index files" : "its family (" + how.source + ")";
    case StructureOrigin::kInferred: return "the patterns of its data";
  }
  // Every enumerator returns above, so only a value outside the enumeration gets here.
  return "?";
}

const char* StructureOriginName(StructureOrigin o) {
  switch (o) {
    case StructureOrigin::kHeader: return "header";
    case StructureOrigin::kRedundancy: return "redundancy";
    case StructureOrigin::kBackup: return "backup";
    case StructureOrigin::kDonor: return "donor";
    case StructureOrigin::kFamily: return "family";
    case StructureOrigin::kInferred: return "inferred";
  }
  return "?";
}

}  // namespace engine
