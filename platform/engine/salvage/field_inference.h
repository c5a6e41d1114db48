// The fields of a table's records found from the patterns of their values (FieldInference), for
// a header that names no fields, or names them wrongly (structure.cpp, redundancy.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/base/coding.h"
#include "engine/format/format.h"

namespace engine {
class BlobFile;
}

namespace engine::salvage {

struct Candidate {
  FieldType type;
  uint32_t size;
  uint8_t sizeByte;
};

// The references a column of the records holds at one position, each record's sorted out.
struct ReferenceColumn {
  enum class Kind : uint8_t { kBlank, kInline, kResolved, kUnresolved, kImpossible };
  struct Ref {
    Kind kind = Kind::kBlank;
    uint32_t length = 0;
    Bytes head;  // kResolved: the start of the blob in the .MB, as much as a leader holds
  };
  std::vector<Ref> refs;
  uint32_t resolved = 0, inlined = 0, unresolved = 0, impossible = 0, pictures = 0, ole = 0,
           text = 0;
  // A blob field's references: most of them lead to a blob of the same length and modification
  // number, or hold it in the leader; the rest (a damaged .MB) keep their bytes.
  bool usable() const {
    const uint32_t good = resolved + inlined;
    return good > 0 && (unresolved + impossible) * 4 <= good;
  }
};

// The fields of records of `rs` bytes, from the patterns of their values: the segmentation with
// the highest total score, a field costing a little so that blank stretches stay whole, and text
// that runs on across a boundary between two alpha fields counting against the boundary. A
// field is a blob field only where the references resolve in the table's .MB.
class FieldInference {
 public:
  FieldInference(std::vector<const uint8_t*> records, uint32_t rs, const BlobFile* mb);

  // The fields covering [from, to) with the highest score: exactly `count` of them, or any number
  // when count < 0. Boundaries at `from` and `to` are certain (the record's ends, or fields the
  // family placed): text running on across them costs nothing. False when no layout fits.
  bool Segment(uint32_t from, uint32_t to, int count, std::vector<Candidate>& out) const;

  // How well the records' bytes at `offset` fit a field of this type and size (also used to choose
  // the type of a field whose type byte is damaged).
  double ScoreAt(FieldType t, uint32_t offset, uint32_t size) const;

  // Whether the references of a blob field lead to blobs that way for every record.
  bool AllResolve(uint32_t offset, uint32_t size) const;

 private:
  // Each fixed-size type at each position. A value whose bytes are letters, digits or
  // punctuation with the same on both sides is a piece of a text field, not a number (the bytes
  // 0x7F..0x9F, where numbers keep their sign, do not count as text here).
  void PrepareFixed();

  // The reference each record holds at each position, looked up in the .MB. Without one, no
  // field is taken for a blob field: nothing could tell its references from other bytes.
  void PrepareReferences();

  // A blob field whose leader of `leader` bytes starts at `a` (its reference after it): the
  // type its blobs say, and the score. The leader holds the blob's first bytes (then NULs where
  // the blob is shorter): a leader that does not is not this field's.
  std::pair<FieldType, double> BlobScore(uint32_t a, uint32_t leader) const;
  std::pair<FieldType, double> ScoreBlob(uint32_t a, uint32_t leader) const;

  // The alpha score of every start a and length n (1..255): for each record, the longest field
  // its bytes allow from a (text, then NULs only) and the text it holds, summed over the records
  // by difference arrays over n: n text bytes while the field is shorter than the text, the whole
  // text after, kInvalid past the longest valid field.
  void PrepareAlpha();

  double AlphaRunScore(uint32_t a, uint32_t n) const;

  // Alpha fields side by side whose boundaries no record shows (their stretch blank, or its text
  // short enough to fit either way) take as many fields of one size as the stretch holds, where
  // those fit every record as well: tables lay such fields out alike (Ref A200, Ref A200, ...),
  // and the segmentation would take the longest first (A255, A255, A90 for 3 x A200).
  void EvenAlphaRuns(uint32_t from, std::vector<Candidate>& fields) const;

  std::vector<const uint8_t*> recs_;
  uint32_t rs_;
  const BlobFile* mb_;
  std::vector<double> cross_, fixed_, alpha_;
  std::vector<std::unique_ptr<ReferenceColumn>>
      columns_;  // by reference position; null: no blob field ends there
  mutable std::vector<std::vector<std::pair<FieldType, double>>>
      blobScores_;  // by reference position, then leader
  const std::vector<Candidate> fixedCandidates_{
      {FieldType::Logical, 1, 1},   {FieldType::Short, 2, 2}, {FieldType::Long, 4, 4},
      {FieldType::Date, 4, 4},      {FieldType::Time, 4, 4},  {FieldType::Number, 8, 8},
      {FieldType::Timestamp, 8, 8}, {FieldType::Bcd, 17, 2},
  };
};

}  // namespace engine::salvage
