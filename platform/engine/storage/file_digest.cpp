/*
 * Hashes content in pieces of kPiece bytes, so that a changed piece can be hashed again without
 * the others. Add cuts the stream at fixed boundaries, however the calls divide it, and Finish
 * hashes the piece digests in order. That result differs from the plain SHA-256 of the content,
 * which DigestOfFile gives when `whole` is set.
 */
#include "engine/storage/file_digest.h"

#include <algorithm>
#include <memory>

#include "engine/storage/fileio.h"
#include "engine/storage/native.h"

namespace engine {

void PieceHasher::Add(const uint8_t* data, size_t n) {
  size_ += n;
  while (n > 0) {
    const size_t take = std::min(n, kPiece - inPiece_);
    current_.Update(data, take);
    data += take;
    n -= take;
    inPiece_ += take;
    if (inPiece_ == kPiece) {
      pieces_.push_back(current_.Finish());
      current_ = Sha256();
      inPiece_ = 0;
    }
  }
}

// Closes a short last piece. Later bytes would start a new piece there and shift the boundaries,
// so all Add calls come before Replace and Finish.
void PieceHasher::Seal() {
  if (inPiece_ == 0) return;
  pieces_.push_back(current_.Finish());
  current_ = Sha256();
  inPiece_ = 0;
}

// Sealing first lets the short last piece be replaced too. The size stays as it was, so `bytes`
// must be as long as the piece it replaces.
void PieceHasher::Replace(uint64_t piece, ByteView bytes) {
  Seal();
  if (piece >= pieces_.size()) return;
  Sha256 h;
  h.Update(bytes.data(), bytes.size());
  pieces_[piece] = h.Finish();
}

FileDigest PieceHasher::Finish() {
  Seal();
  Sha256 all;
  for (const auto& d : pieces_) all.Update(d.data(), d.size());
  return {size_, Sha256::Hex(all.Finish())};
}

FileDigest DigestOf(ByteView bytes) {
  PieceHasher h;
  h.Add(bytes.data(), bytes.size());
  return h.Finish();
}

bool DigestOfFile(const std::string& path, FileDigest& out, bool whole) {
  const int fd = native::Open(path, native::kRead | native::kNoFollow | native::kNoBlock);
  if (fd < 0) return false;
  native::Stat st;
  if (native::StatOf(fd, st) != 0 || !st.regular) {
    native::Close(fd);
    return false;
  }
  constexpr size_t kChunk = size_t{1} << 20;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kChunk]);
  PieceHasher pieces;
  Sha256 file;
  uint64_t size = 0;
  for (;;) {
    const long n = ReadFully(fd, buffer.get(), kChunk);
    if (n < 0) {
      native::Close(fd);
      return false;
    }
    if (n == 0) break;
    if (whole)
      file.Update(buffer.get(), static_cast<size_t>(n));
    else
      pieces.Add(buffer.get(), static_cast<size_t>(n));
    size += static_cast<uint64_t>(n);
  }
  native::Close(fd);
  out = whole ? FileDigest{size, Sha256::Hex(file.Finish())} : pieces.Finish();
  return true;
}

}  // namespace engine
