// The fields of a table's records from the patterns of their values (field_inference.h).
#include "engine/salvage/field_inference.h"

#include <algorithm>
#include <cmath>

#include "engine/format/blob.h"
#include "engine/format/field.h"

namespace engine::salvage {
namespace {

// What a field's bytes in one record say for a type, in proportion to the bytes they explain:
// + for a typical value, 0 for blank, - for a value the type cannot (or hardly ever does) hold.
constexpr double kInvalid = -4.0;
constexpr double kTextByte = 0.7;    // each byte of alpha text
constexpr double kTextRunsOn = 2.0;  // text that runs on across a boundary between two alpha fields
// Bytes after the NUL that ends a text: a field boundary lies before them, whatever else the
// record says (a field that held them would lose the record).
constexpr double kPastTextEnd = -1000.0;
constexpr double kImpossibleScore = -1e300;
bool TextByte(uint8_t c) { return c >= 0x20 ? c != 0x7F : c == 0x09 || c == 0x0A || c == 0x0D; }
bool AsciiText(uint8_t c) { return c >= 0x20 && c < 0x7F; }
// The bytes of text among n (a memo's leader counts its letters, not the NULs a shifted leader
// would take for part of its value).
size_t TextBytes(const uint8_t* p, size_t n) {
  return static_cast<size_t>(std::count_if(p, p + n, [](uint8_t c) { return c && TextByte(c); }));
}
bool PlainText(uint8_t c) { return AsciiText(c) || c >= 0xA0; }

// Our BCD layout (field.h): 0xC0 and 32 decimal digits, or all of that inverted.
bool BcdDigits(const uint8_t* p) {
  if (p[0] != 0xC0 && p[0] != 0x3F) return false;
  const uint8_t flip = p[0] == 0xC0 ? 0x00 : 0xFF;
  for (int i = 1; i < 17; ++i) {
    const uint8_t b = p[i] ^ flip;
    if ((b >> 4) > 9 || (b & 0x0F) > 9) return false;
  }
  return true;
}

// Printable ASCII followed by NULs only (or none): how a short text lies in its field. An
// eight-byte number never does: a positive one's first byte is 0x80 or more, and a negative one
// whose trailing bytes are NULs would have a mantissa of all ones.
bool TextThenNuls(const uint8_t* p, uint32_t size) {
  uint32_t i = 0;
  while (i < size && AsciiText(p[i])) ++i;
  return i > 0 && IsBlank(p + i, size - i);
}

double ValueScore(FieldType t, const uint8_t* p, uint32_t size) {
  // The rarest type does not take a blank stretch that other fields may as well hold.
  if (IsBlank(p, size)) return t == FieldType::Bcd ? -0.01 : 0;
  switch (t) {
    case FieldType::Logical:
      return (p[0] == kLogicalFalse || p[0] == kLogicalTrue) ? 1.2 : kInvalid;
    case FieldType::Short: {
      // Two letters, or a letter and the NUL that ends a text: not a number. 81 00 is more
      // often a logical true and a blank field after it than a short of 256.
      if (AsciiText(p[0]) && (AsciiText(p[1]) || p[1] == 0)) return -0.3;
      if (p[0] == kLogicalTrue && p[1] == 0) return 0.5;
      const int64_t v = DecodeSortableInt(p, 2);
      return std::llabs(v) <= 1000 ? 2.0 : std::llabs(v) <= 9999 ? 1.6 : -0.3;
    }
    case FieldType::Long: {
      // A small long has a zero (or, negative, 0xFF) second byte; where its third byte is a sign
      // byte (0x80, 0x7F) it may as well be two shorts.
      const int64_t v = DecodeSortableInt(p, 4);
      if ((p[0] == 0x80 && p[1] == 0x00) || (p[0] == 0x7F && p[1] == 0xFF))
        return (p[2] == 0x80 || p[2] == 0x7F) ? 2.0 : 4.0;
      // Up to ten million: more than a short and one of four digits (80 01 90 00, 102400) say.
      return std::llabs(v) <= 10'000'000 ? 3.8 : -0.5;
    }
    case FieldType::Date: {
      const int64_t v = DecodeSortableInt(p, 4);
      if (v >= DaysFromCivil(1800, 1, 1) && v <= DaysFromCivil(2200, 12, 31)) return 4.5;
      return v >= kMinDate && v <= kMaxDate ? -0.5 : kInvalid;
    }
    case FieldType::Time: {
      // Milliseconds of a day; whole seconds most often.
      const int64_t v = DecodeSortableInt(p, 4);
      if (v < 0 || v >= kMsPerDay) return -1.0;
      if ((p[0] == kLogicalTrue || p[0] == kLogicalFalse) && p[1] == 0 && p[2] == 0 && p[3] == 0)
        return 0.5;  // a logical and blank bytes (or midnight, 0x80000000)
      return v % 1000 == 0 ? 3.5 : 3.0;
    }
    case FieldType::Number: {
      if (TextThenNuls(p, size)) return -0.3;  // "ABERTO\0\0": a piece of a text field
      const double d = DecodeSortableDouble(p);
      if (!std::isfinite(d)) return kInvalid;
      const double a = std::fabs(d);
      return (a == 0 || (a >= 1e-6 && a <= 1e13)) ? 7.0 : -2.0;
    }
    case FieldType::Timestamp: {
      if (TextThenNuls(p, size)) return -0.3;
      const double d = DecodeSortableDouble(p);
      const double lo = static_cast<double>(DaysFromCivil(1900, 1, 1)) * kMsPerDay;
      const double hi = static_cast<double>(DaysFromCivil(2100, 12, 31) + 1) * kMsPerDay;
      return std::isfinite(d) && d >= lo && d < hi ? 8.5 : -2.0;
    }
    case FieldType::Bcd: return BcdDigits(p) ? 9.0 : -2.0;
    default: return 0;
  }
}

// A blob reference without its blob file: blank, inline (offset 0, length within the leader),
// or the shape of one in an .MB block.
double BlobRefScore(const uint8_t* p, uint32_t leader) {
  if (IsBlank(p, kBlobReferenceSize)) return 0;
  const BlobRef r = BlobRef::Decode(p);
  if (r.offset == 0) return r.length <= leader && r.length > 0 ? 3.0 : kInvalid;
  const uint8_t idx = r.index();
  if (r.blockOffset() < 4096 || r.blockOffset() % 4096 != 0 || (idx != 0xFF && idx > 63) ||
      r.length == 0)
    return kInvalid;
  return 7.0;
}

// One alpha value: text then NUL padding.
double AlphaScore(const uint8_t* p, uint32_t size) {
  uint32_t i = 0;
  while (i < size && p[i]) {
    if (!TextByte(p[i])) return kInvalid;
    ++i;
  }
  if (i == 0) return IsBlank(p, size) ? 0 : kInvalid;
  for (uint32_t j = i; j < size; ++j)
    if (p[j]) return kInvalid;
  return kTextByte * i;
}

// The picture formats a graphic field holds (the engine's own 8-byte prefix before a bitmap, or
// the file formats programs store there).
bool LooksLikePicture(ByteView d) {
  auto starts = [&](std::initializer_list<uint8_t> sig, size_t at = 0) {
    if (d.size() < at + sig.size()) return false;
    size_t i = at;
    for (uint8_t c : sig)
      if (d[i++] != c) return false;
    return true;
  };
  return starts({'B', 'M'}) || starts({'B', 'M'}, 8) || starts({0xFF, 0xD8, 0xFF}) ||
         starts({'G', 'I', 'F', '8'}) || starts({0x89, 'P', 'N', 'G'});
}
bool LooksLikeOle(ByteView d) {
  return d.size() >= 4 && d[0] == 0xD0 && d[1] == 0xCF && d[2] == 0x11 && d[3] == 0xE0;
}
bool LooksLikeText(ByteView d) {
  for (size_t i = 0; i < d.size() && i < 256; ++i)
    if (!TextByte(d[i])) return false;
  return true;
}

}  // namespace

FieldInference::FieldInference(std::vector<const uint8_t*> records, uint32_t rs, const BlobFile* mb)
    : recs_(std::move(records)), rs_(rs), mb_(mb) {
  PrepareAlpha();
  PrepareFixed();
  PrepareReferences();
}

bool FieldInference::Segment(uint32_t from, uint32_t to, int count,
                             std::vector<Candidate>& out) const {
  out.clear();
  if (from > to || to > rs_) return false;
  if (from == to) return count <= 0;
  if (count == 0) return false;
  const uint32_t len = to - from;
  const uint32_t layers = count > 0 ? static_cast<uint32_t>(count) + 1 : 1;
  const double fieldCost = 0.05 * std::max<size_t>(recs_.size(), 1);
  struct Back {
    uint32_t from = 0;
    uint8_t fromAlpha = 0;
    Candidate c{FieldType::Alpha, 0, 0};
  };
  // Cell (layer, position, last field alpha): the best score of fields covering [from, p).
  auto cell = [&](uint32_t layer, uint32_t p, int a) {
    return (size_t{layer} * (len + 1) + (p - from)) * 2 + a;
  };
  std::vector<double> best(size_t{layers} * (len + 1) * 2, kImpossibleScore);
  std::vector<Back> back(best.size());
  best[cell(0, from, 0)] = 0;
  for (uint32_t layer = 0; layer < layers; ++layer) {
    const uint32_t next = count > 0 ? layer + 1 : 0;
    if (count > 0 && next >= layers) break;
    for (uint32_t a = from; a < to; ++a)
      for (int pa = 0; pa < 2; ++pa) {
        const double here = best[cell(layer, a, pa)];
        if (here <= kImpossibleScore / 2) continue;
        auto offer = [&](const Candidate& c, double score) {
          if (score <= kImpossibleScore / 2) return;
          const uint32_t end = a + c.size;
          const int isAlpha = c.type == FieldType::Alpha;
          double total = here + score - fieldCost;
          if (pa && isAlpha) total -= cross_[a];
          const size_t at = cell(next, end, isAlpha);
          if (total > best[at]) {
            best[at] = total;
            back[at] = {a, static_cast<uint8_t>(pa), c};
          }
        };
        for (size_t k = 0; k < fixedCandidates_.size(); ++k)
          if (a + fixedCandidates_[k].size <= to)
            offer(fixedCandidates_[k], fixed_[a * fixedCandidates_.size() + k]);
        const uint32_t maxAlpha = std::min<uint32_t>(255, to - a);
        for (uint32_t n = 1; n <= maxAlpha; ++n)
          offer({FieldType::Alpha, n, static_cast<uint8_t>(n)}, AlphaRunScore(a, n));
        for (uint32_t ref = a; ref + kBlobReferenceSize <= to && ref - a <= kMaxBlobLeader; ++ref) {
          if (!columns_[ref] || !columns_[ref]->usable()) continue;
          const uint32_t leader = ref - a;
          const auto [type, score] = BlobScore(a, leader);
          offer({type, leader + kBlobReferenceSize,
                 static_cast<uint8_t>(leader + kBlobReferenceSize)},
                score);
        }
      }
  }
  const uint32_t last = count > 0 ? layers - 1 : 0;
  int at = best[cell(last, to, 1)] > best[cell(last, to, 0)] ? 1 : 0;
  if (best[cell(last, to, at)] <= kImpossibleScore / 2) return false;
  std::vector<Candidate> picked;
  uint32_t layer = last;
  for (uint32_t p = to; p > from;) {
    const Back& b = back[cell(layer, p, at)];
    picked.push_back(b.c);
    at = b.fromAlpha;
    p = b.from;
    if (count > 0) --layer;
  }
  out.assign(picked.rbegin(), picked.rend());
  EvenAlphaRuns(from, out);
  return true;
}

double FieldInference::ScoreAt(FieldType t, uint32_t offset, uint32_t size) const {
  double s = 0;
  for (const uint8_t* r : recs_) {
    if (t == FieldType::Alpha)
      s += AlphaScore(r + offset, size);
    else if (IsBlobType(t))
      s += BlobRefScore(r + offset + size - kBlobReferenceSize, size - kBlobReferenceSize);
    else
      s += ValueScore(t, r + offset, size);
  }
  return s;
}

bool FieldInference::AllResolve(uint32_t offset, uint32_t size) const {
  const auto& col = columns_[offset + size - kBlobReferenceSize];
  return col && col->unresolved == 0 && col->impossible == 0;
}

void FieldInference::PrepareFixed() {
  fixed_.assign(size_t{rs_} * fixedCandidates_.size(), kImpossibleScore);
  for (uint32_t a = 0; a < rs_; ++a)
    for (size_t k = 0; k < fixedCandidates_.size(); ++k) {
      const Candidate& c = fixedCandidates_[k];
      if (a + c.size > rs_) continue;
      double s = 0;
      for (const uint8_t* r : recs_) {
        const bool inText = a > 0 && a + c.size < rs_ && PlainText(r[a - 1]) &&
                            PlainText(r[a + c.size]) &&
                            std::all_of(r + a, r + a + c.size, PlainText);
        // A byte and then text that runs on past the value ("80 44 65 66 61", a logical and
        // "Default"): a text field starts after the first byte.
        const bool textAfterFirst = c.size >= 2 && a + c.size < rs_ &&
                                    std::all_of(r + a + 1, r + a + c.size, AsciiText) &&
                                    AsciiText(r[a + c.size]);
        s += inText || textAfterFirst ? kInvalid : ValueScore(c.type, r + a, c.size);
      }
      fixed_[a * fixedCandidates_.size() + k] = s;
    }
}

void FieldInference::PrepareReferences() {
  columns_.resize(rs_ + 1);
  blobScores_.resize(rs_ + 1);
  if (!mb_) return;
  // As much of a blob as tells what it holds, and as its leader may hold.
  constexpr size_t kLookedAt = std::max<size_t>(256, kMaxBlobLeader);
  for (uint32_t at = 0; at + kBlobReferenceSize <= rs_; ++at) {
    ReferenceColumn col;
    col.refs.resize(recs_.size());
    bool hopeless = false;
    for (size_t i = 0; i < recs_.size() && !hopeless; ++i) {
      const uint8_t* p = recs_[i] + at;
      auto& ref = col.refs[i];
      if (IsBlank(p, kBlobReferenceSize)) continue;
      const BlobRef r = BlobRef::Decode(p);
      ref.length = r.length;
      if (r.offset == 0) {
        ref.kind = r.length > 0 && r.length <= kMaxBlobLeader ? ReferenceColumn::Kind::kInline
                                                              : ReferenceColumn::Kind::kImpossible;
      } else if (mb_->Read(r, ref.head, kLookedAt).ok()) {
        ref.kind = ReferenceColumn::Kind::kResolved;
      } else {
        const uint8_t idx = r.index();
        const bool shape = r.blockOffset() % kBlobBlockUnit == 0 &&
                           (idx == 0xFF || idx < kSubAllocSlots) && r.length > 0;
        ref.kind = shape ? ReferenceColumn::Kind::kUnresolved : ReferenceColumn::Kind::kImpossible;
      }
      switch (ref.kind) {
        case ReferenceColumn::Kind::kResolved:
          ++col.resolved;
          col.pictures += LooksLikePicture(ref.head);
          col.ole += LooksLikeOle(ref.head);
          col.text += LooksLikeText(ref.head);
          break;
        case ReferenceColumn::Kind::kInline: ++col.inlined; break;
        case ReferenceColumn::Kind::kUnresolved: ++col.unresolved; break;
        case ReferenceColumn::Kind::kImpossible: ++col.impossible; break;
        default: break;
      }
      // Most positions hold no reference at all: give up on them early.
      hopeless = col.resolved + col.inlined == 0 && col.unresolved + col.impossible > 8;
    }
    if (!hopeless && col.usable()) columns_[at] = std::make_unique<ReferenceColumn>(std::move(col));
  }
}

std::pair<FieldType, double> FieldInference::BlobScore(uint32_t a, uint32_t leader) const {
  auto& cache = blobScores_[a + leader];
  if (cache.empty()) cache.assign(kMaxBlobLeader + 1, {FieldType::Blob, std::nan("")});
  auto& slot = cache[leader];
  if (std::isnan(slot.second)) slot = ScoreBlob(a, leader);
  return slot;
}

std::pair<FieldType, double> FieldInference::ScoreBlob(uint32_t a, uint32_t leader) const {
  const ReferenceColumn& col = *columns_[a + leader];
  FieldType type = FieldType::Blob;
  if (col.pictures * 2 > col.resolved)
    type = FieldType::Graphic;
  else if (col.ole * 2 > col.resolved)
    type = FieldType::Ole;
  else if (leader > 0 && (col.text + col.inlined) * 2 > col.resolved + col.inlined)
    type = FieldType::Memo;
  double score = 0;
  for (size_t i = 0; i < recs_.size(); ++i) {
    const uint8_t* p = recs_[i] + a;
    const auto& ref = col.refs[i];
    switch (ref.kind) {
      case ReferenceColumn::Kind::kBlank:
        if (!IsBlank(p, leader)) return {type, kImpossibleScore};
        break;
      case ReferenceColumn::Kind::kInline:
        if (ref.length > leader || !IsBlank(p + ref.length, leader - ref.length))
          return {type, kImpossibleScore};
        score += 3.0 + (type == FieldType::Memo ? kTextByte * TextBytes(p, ref.length) : 0);
        break;
      case ReferenceColumn::Kind::kResolved: {
        const uint32_t n = std::min<uint32_t>(leader, ref.length);
        if (std::memcmp(p, ref.head.data(), n) != 0 || !IsBlank(p + n, leader - n))
          return {type, kImpossibleScore};
        score += 7.0 + (type == FieldType::Memo ? kTextByte * TextBytes(p, n) : 0);
        break;
      }
      case ReferenceColumn::Kind::kUnresolved: break;  // kept as it is
      case ReferenceColumn::Kind::kImpossible: score += kInvalid; break;
    }
  }
  return {type, score};
}

void FieldInference::PrepareAlpha() {
  cross_.assign(rs_ + 1, 0);
  alpha_.assign(size_t{rs_} * 256, 0);
  std::vector<double> slope(size_t{rs_} * 257, 0), constant(size_t{rs_} * 257, 0);
  std::vector<uint32_t> nextNonZero(rs_ + 1), nextZero(rs_ + 1), nextBad(rs_ + 1);
  for (const uint8_t* r : recs_) {
    nextNonZero[rs_] = nextZero[rs_] = nextBad[rs_] = rs_;
    for (uint32_t p = rs_; p-- > 0;) {
      nextNonZero[p] = r[p] ? p : nextNonZero[p + 1];
      nextZero[p] = r[p] ? nextZero[p + 1] : p;
      nextBad[p] = (r[p] && !TextByte(r[p])) ? p : nextBad[p + 1];
    }
    for (uint32_t a = 0; a < rs_; ++a) {
      if (a > 0 && r[a - 1] && r[a]) cross_[a] += kTextRunsOn;
      const uint32_t textEnd = nextZero[a];
      const bool clean = nextBad[a] >= textEnd;
      const uint32_t limit = clean ? (textEnd >= rs_ ? rs_ : nextNonZero[textEnd]) : nextBad[a];
      const uint32_t l = std::min<uint32_t>(limit - a, 255);              // valid for lengths 1..l
      const uint32_t t = std::min<uint32_t>(clean ? textEnd - a : l, l);  // text bytes
      double* sl = &slope[size_t{a} * 257];
      double* co = &constant[size_t{a} * 257];
      // lengths 1..t: n text bytes; t+1..l: t; l+1..255: invalid
      sl[1] += kTextByte;
      sl[t + 1] -= kTextByte;
      co[t + 1] += kTextByte * t;
      co[l + 1] -= kTextByte * t;
      co[l + 1] += clean ? kPastTextEnd : kInvalid;
    }
  }
  for (uint32_t a = 0; a < rs_; ++a) {
    double sl = 0, co = 0;
    for (uint32_t n = 1; n <= 255; ++n) {
      sl += slope[size_t{a} * 257 + n];
      co += constant[size_t{a} * 257 + n];
      alpha_[size_t{a} * 256 + n] = sl * n + co;
    }
  }
}

double FieldInference::AlphaRunScore(uint32_t a, uint32_t n) const {
  return alpha_[size_t{a} * 256 + n];
}

void FieldInference::EvenAlphaRuns(uint32_t from, std::vector<Candidate>& fields) const {
  uint32_t at = from;
  for (size_t i = 0; i < fields.size();) {
    size_t j = i;
    uint32_t len = 0;
    while (j < fields.size() && fields[j].type == FieldType::Alpha) len += fields[j++].size;
    const size_t k = j - i;
    if (k >= 2 && len % k == 0 && len / k <= 255) {
      const uint32_t each = static_cast<uint32_t>(len / k);
      double before = 0, after = 0;
      for (size_t m = 0, p = at; m < k; p += fields[i + m].size, ++m) {
        before += AlphaRunScore(static_cast<uint32_t>(p), fields[i + m].size);
        if (m) before -= cross_[p];
      }
      for (size_t m = 0; m < k; ++m) {
        after += AlphaRunScore(static_cast<uint32_t>(at + m * each), each);
        if (m) after -= cross_[at + m * each];
      }
      if (after >= before)
        for (size_t m = 0; m < k; ++m)
          fields[i + m] = {FieldType::Alpha, each, static_cast<uint8_t>(each)};
    }
    for (size_t m = i; m < std::max(j, i + 1); ++m) at += fields[m].size;
    i = std::max(j, i + 1);
  }
}

}  // namespace engine::salvage
