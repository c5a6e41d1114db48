// From a table that was read to what the writer needs to write it again: its structure (with
// the source headers as templates, so counters and stamps stay) and its records with their blobs.
#pragma once

#include <vector>

#include "engine/format/writer.h"
#include "engine/table.h"

namespace engine {

// The table's structure, its secondary indexes (those whose X header can be read) included.
TableDesign DesignFromTable(const Table& t);

// The blob of one field of a record as the writer takes it; one that cannot be read keeps what
// its leader holds and is named in *lost (when given).
BlobData BlobForWriting(const Table& t, size_t field, const uint8_t* record,
                        std::vector<std::string>* lost = nullptr);
// One record with its blobs read; a blob that cannot be read keeps what its leader holds and
// is named in *lost (when given).
WriteRecord RecordForWriting(const Table& t, const uint8_t* bytes,
                             std::vector<std::string>* lost = nullptr);

}  // namespace engine
