/*
 * Digests a file as the SHA-256 of its pieces' sums, or for kWholeSha as one SHA-256 of all its
 * bytes. In PieceHasher, Add cuts the input at piece boundaries, AddInPiece feeds the open piece,
 * Seal appends its sum to sums_ and clears the state, and Finish hashes sums_. The result depends
 * on the bytes alone, not on how the Add calls divide them.
 */
#include "engine/storage/file_digest.h"

#include <algorithm>
#include <memory>

#include "engine/storage/crc32c.h"
#include "engine/storage/fileio.h"
#include "engine/storage/native.h"

namespace engine {

namespace {
constexpr size_t kWord = 8, kStripe = 4 * kWord;
}  // namespace

PieceHasher::PieceHasher(DigestForm form)
    : form_(form == DigestForm::kPieceSha ? form : DigestForm::kPieceSums) {}

void PieceHasher::AddInPiece(const uint8_t* data, size_t n) {
  inPiece_ += n;
  if (form_ == DigestForm::kPieceSha) return sha_.Update(data, n);
  size_t at = inPiece_ - n;  // where `data` starts in the piece
  while (n > 0) {
    // From at = 20 with 100 bytes: 4 finish word 2, 8 fill word 3, two stripes take 64, and the
    // last 24 go to lanes 0, 1 and 2.
    if (at % kStripe == 0 && n >= kStripe) {
      const size_t stripes = n / kStripe;
      Crc32c::ExtendLanes(lanes_, data, stripes);
      data += stripes * kStripe, at += stripes * kStripe, n -= stripes * kStripe;
      continue;
    }
    // Up to the end of the word, into its lane.
    const size_t take = std::min(n, kWord - at % kWord);
    uint32_t& lane = lanes_[at / kWord % 4];
    lane = Crc32c::Extend(lane, data, take);
    data += take, at += take, n -= take;
  }
}

void PieceHasher::Add(const uint8_t* data, size_t n) {
  size_ += n;
  while (n > 0) {
    const size_t take = std::min(n, kPiece - inPiece_);
    AddInPiece(data, take);
    data += take;
    n -= take;
    if (inPiece_ == kPiece) Seal();
  }
}

void PieceHasher::Seal() {
  // Thus an empty file has no sums, and one ending exactly on a piece boundary gets no extra one.
  if (inPiece_ == 0) return;
  if (form_ == DigestForm::kPieceSha) {
    const Sha256::Digest d = sha_.Finish();
    sums_.insert(sums_.end(), d.begin(), d.end());
    sha_ = Sha256();
  } else {
    for (uint32_t& lane : lanes_) {
      uint8_t le[4];
      PutLE32(le, lane);
      sums_.insert(sums_.end(), le, le + 4);
      lane = 0;
    }
  }
  inPiece_ = 0;
}

std::vector<uint8_t> PieceHasher::SumOf(ByteView piece) const {
  PieceHasher one(form_);
  one.AddInPiece(piece.data(), piece.size());
  one.Seal();
  return one.sums_;
}

void PieceHasher::Replace(uint64_t piece, ByteView bytes) {
  // Closes a short last piece so that it has a sum to overwrite; a later Add would start a new
  // piece, so all input has to be in first.
  Seal();
  if (piece >= sums_.size() / SumSize()) return;
  const std::vector<uint8_t> sum = SumOf(bytes);
  std::copy(sum.begin(), sum.end(), sums_.begin() + static_cast<ptrdiff_t>(piece * SumSize()));
}

FileDigest PieceHasher::Finish() {
  Seal();
  Sha256 all;
  all.Update(sums_.data(), sums_.size());
  return {size_, Sha256::Hex(all.Finish())};
}

FileDigest DigestOf(ByteView bytes) {
  PieceHasher h;
  h.Add(bytes.data(), bytes.size());
  return h.Finish();
}

bool DigestOfFile(const std::string& path, FileDigest& out, DigestForm form) {
  int fd = -1;
  // Whether this is a regular file is known only after opening, and kNoBlock keeps the open from
  // waiting on a pipe.
  if (!native::Open(path, native::kRead | native::kNoFollow | native::kNoBlock, fd).ok())
    return false;
  native::Stat st;
  const bool ok = native::StatOf(fd, st).ok() && st.regular && DigestOfDescriptor(fd, out, form);
  (void)native::Close(fd);
  return ok;
}

bool DigestOfDescriptor(int fd, FileDigest& out, DigestForm form) {
  constexpr size_t kChunk = size_t{1} << 20;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kChunk]);
  const bool whole = form == DigestForm::kWholeSha;
  PieceHasher pieces(form);
  Sha256 file;
  uint64_t size = 0;
  for (;;) {
    // The offset is the count of bytes read so far, so the descriptor's own position does not
    // matter.
    const long n = ReadFullyAt(fd, buffer.get(), kChunk, size);
    if (n < 0) return false;
    if (n == 0) break;
    if (whole)
      file.Update(buffer.get(), static_cast<size_t>(n));
    else
      pieces.Add(buffer.get(), static_cast<size_t>(n));
    size += static_cast<uint64_t>(n);
  }
  out = whole ? FileDigest{size, Sha256::Hex(file.Finish())} : pieces.Finish();
  return true;
}

}  // namespace engine
