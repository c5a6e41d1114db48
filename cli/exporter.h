// The values of a table's records as an export writes them: as text (CSV, JSON) or typed (a
// database), each problem with a value said on standard error and counted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/output.h"
#include "engine/table.h"

namespace cli {

// One value as text, with whether JSON must quote it; nothing for blank.
struct Rendered {
  bool blank = false;
  bool quoted = true;
  std::string text;
};

// One value for a database column: no value, an integer, a double, text (UTF-8) or bytes.
struct Cell {
  enum class Kind { kNull, kInteger, kReal, kText, kBlob } kind = Kind::kNull;
  int64_t i = 0;
  double d = 0;
  std::string s;  // kText, kBlob
};

class Exporter {
 public:
  Exporter(const engine::Table& table, std::string name);

  enum class BlobMode { kBase64, kHex, kDir };
  BlobMode blobMode = BlobMode::kBase64;
  engine::OutputFolder* blobFolder = nullptr;  // kDir: where each blob becomes a file
  bool replaceBlobs = false;  // kDir: a blob file that exists is replaced, not passed by
  // kBase64: the most characters a cell may take (a spreadsheet's limit, for a CSV whose blob
  // mode was not asked for); a blob whose base64 is longer is left out and counted. 0: no limit.
  size_t cellLimit = 0;
  static constexpr size_t kSpreadsheetCell = 32767;

  // The value of field `fi` of the record (`record` counts from 0, for messages).
  Rendered Render(const engine::RecordPos& r, size_t record, size_t fi) {
    return RenderValue(t_.value(r, fi), record, fi);
  }
  Cell Typed(const engine::RecordPos& r, size_t record, size_t fi) {
    return TypedValue(t_.value(r, fi), record, fi);
  }
  // The same of a value of field `fi` decoded already (a validity check's, say).
  Rendered RenderValue(engine::Value v, size_t record, size_t fi);
  Cell TypedValue(engine::Value v, size_t record, size_t fi);

  // A problem with a value, said on standard error.
  void Problem(size_t record, const std::string& field, const std::string& what);
  const std::string& FieldName(size_t fi) const { return fieldNames_[fi]; }

  size_t problems = 0;         // values that did not come out whole
  size_t undecodable = 0;      // bytes of text that did not decode
  size_t failedBlobFiles = 0;  // kDir: blob files that could not be written
  size_t leftOutOfCells = 0;   // blobs longer than cellLimit, left out

  // A graphic field's blob as the engine writes it holds the picture after an 8-byte prefix:
  // taken off, so that the bytes are the picture file (a blob without it is left as it is).
  static void TakePictureOutOfItsPrefix(std::string& bytes);
  // The file extension of what a blob holds: bmp, jpg, gif, png, tif, else bin.
  static const char* ExtensionOf(const std::string& bytes);

  static std::string Hex(const std::string& bytes);
  // Text of the table's code page in UTF-8; a byte that does not decode is a problem.
  std::string Text(std::string raw, size_t record, const std::string& field);

 private:
  std::string BlobCell(const std::string& bytes, size_t record, size_t fi);
  // A blob's bytes, or its leader's where it cannot be read.
  std::string BlobBytes(const engine::Value& v, size_t record, size_t fi);

  const engine::Table& t_;
  std::string tableName_;
  std::vector<std::string> fieldNames_;  // in UTF-8, for the problems told
};

// The records of a table that a database can take under its primary key: false for each record
// whose key repeats that of an earlier one (in chain order), each said on standard error. All
// true for an unkeyed table. A chain in key order (as a table's is, unless damaged) is read once,
// a block at a time; any other is sorted by key through the table's list of records.
std::vector<bool> FirstOfEachKey(const engine::Table& t, const std::string& tableName);
// The options an export opens a table with: decoded in `codePage` (0: the header's), read under
// the lock through its mapping, and knowing the structures repairs guessed for it.
engine::OpenOptions ExportOpenOptions(const std::string& path, int codePage);
// Where the table's structure is a guess of a repair's that nobody settled: what to say of it (the
// export is then one with losses); "" otherwise.
std::string GuessedStructureNote(const engine::Table& t);

}  // namespace cli
