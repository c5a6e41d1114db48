// A table whose own header cannot describe it: its structure reconstructed, in this order, from
//   1. the header's own redundancy: the record size is the sum of the field sizes; the field count
//      lines up with the field entries, the names, the ids and the 0x51 word; block size, header
//      size, file size and block counts agree; the version byte is repeated at 0x58;
//   2. another table that fits the data: the newest backup of this table, a table the user names;
//   3. the family: the .PX header's key fields, the X files' indexed fields, names, code page and
//      sort order (together with 4 where they do not name every field);
//   4. the data: block size and header size from the chain links that hold together, record size
//      from the blocks' addDataSize values, fields from the byte patterns of the encodings.
// A structure is taken only when it fits the data: the record size fits the blocks, the records'
// values are valid, a key ascends along the chain (docs/format-notes.md, "Reconstructed
// structures"). What was taken from where is said, value by value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/status.h"
#include "engine/format/header.h"
#include "engine/salvage/salvage.h"
#include "engine/table/reconstruction.h"

namespace engine {

// A header for the .DB `bytes` (read from `path`), whose own header failed with `damage`: the
// structure from the first source above that fits, with the file's geometry and the chain's
// counts. Corruption (naming what was tried) when nothing fits; nothing is inferred for a file
// without two data blocks linked to each other (a foreign file is never taken for a table).
// With `donorsOnly` only 2 is tried (for a table whose own structure is a guess: a structure that
// fits is borrowed, and nothing is guessed again).
Status ReconstructStructure(const std::string& path, ByteView bytes, const std::string& damage,
                            const std::vector<StructureDonor>& donors, TableHeader& out,
                            Reconstruction& how, bool donorsOnly = false);

// Whether the names, ids and sort-order name of a header whose fields decode hold together: the
// 0x51 word ends them, the ids are distinct, the names distinct text without control bytes.
bool FieldNamesHoldTogether(const TableHeader& h);

// Names, ids and the sort-order name from the family of the table at `path` in place of ones that
// do not hold together (the fields' types and sizes, which decode, stay): the validity file's
// when its field list is the header's, else the names the index files give by field number,
// numbered names for the rest, ids 1..n. How is said in `how`.
void RepairFieldNames(const std::string& path, TableHeader& h, Reconstruction& how);

}  // namespace engine
