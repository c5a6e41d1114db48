// The salvage of a table whose header cannot describe it, as a caller hands it to the open
// (OpenOptions::salvage): the structure reconstructed from the header's own redundancy, the
// donors, the family and the data (engine/salvage/structure.h says how).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/base/status.h"
#include "engine/format/header.h"
#include "engine/table/reconstruction.h"

namespace engine {

// Reconstructs with these donors (tried in their order), and repairs names that do not hold
// together.
std::shared_ptr<const StructureSalvage> Salvage(std::vector<StructureDonor> donors = {});

// The structure of a table to borrow: its header decodes, its fields and key are sound.
Status ReadDonorHeader(const std::string& path, TableHeader& out);

}  // namespace engine
