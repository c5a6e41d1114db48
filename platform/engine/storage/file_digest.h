// The digest by which a replacement's journal knows each new file: the SHA-256 of its 64 KiB
// pieces' sums, in order (the last piece may be shorter; an empty file has none), with its size.
// A piece's sum is 16 bytes: four CRC-32Cs (crc32c.h), the k-th of the bytes of every 8-byte word
// whose number in the piece is k modulo 4, each little-endian. It finds any tear, loss or stray
// write in a file as the SHA-256 of the pieces that journals of version 4 recorded did, about
// twenty times as fast (30 GB/s on one core here, against 1.6 GB/s by the SHA instructions); it is
// no seal against a forger, and needs to be none: a file a journal names must be ours or the table
// owner's, with one name (replace.cpp), so whoever could change it could change the table
// itself. Unlike one hash of the whole file it can be taken while the file is written, on another
// thread (FileSystem::WriteNewFileBy), and a piece written again can be summed again alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/coding.h"
#include "engine/storage/sha256.h"

namespace engine {

struct FileDigest {
  uint64_t size = 0;
  std::string sha;  // 64 hexadecimal digits
  bool operator==(const FileDigest& o) const { return size == o.size && sha == o.sha; }
};

// How a digest was taken: this version's, and the ones journals of earlier versions recorded
// (recovery after an older replacement still checks by them).
enum class DigestForm {
  kPieceSums,  // the SHA-256 of the pieces' CRC sums (above)
  kPieceSha,   // the SHA-256 of the pieces' SHA-256s (journal version 4)
  kWholeSha,   // one SHA-256 of the whole file (version 3)
};

class PieceHasher {
 public:
  static constexpr size_t kPiece = size_t{64} << 10;
  // kPieceSums or kPieceSha.
  explicit PieceHasher(DigestForm form = DigestForm::kPieceSums);
  // The file's next bytes.
  void Add(const uint8_t* data, size_t n);
  // The whole piece `piece` again, as it now stands in the file (after everything was added).
  void Replace(uint64_t piece, ByteView bytes);
  FileDigest Finish();
  uint64_t size() const { return size_; }

 private:
  void AddInPiece(const uint8_t* data, size_t n);  // not past the piece's end
  void Seal();
  size_t SumSize() const { return form_ == DigestForm::kPieceSha ? 32 : 16; }
  std::vector<uint8_t> SumOf(ByteView piece) const;
  DigestForm form_;
  Sha256 sha_;           // kPieceSha: the piece so far
  uint32_t lanes_[4]{};  // kPieceSums: the piece so far
  size_t inPiece_ = 0;
  uint64_t size_ = 0;
  std::vector<uint8_t> sums_;  // the sealed pieces' sums, one after the other
};

FileDigest DigestOf(ByteView bytes);
// The same of a regular file on disk, read in pieces, in the form given; false when it cannot be
// read.
bool DigestOfFile(const std::string& path, FileDigest& out,
                  DigestForm form = DigestForm::kPieceSums);
// The same of the file open at `fd`, read by positioned reads from its start.
bool DigestOfDescriptor(int fd, FileDigest& out, DigestForm form = DigestForm::kPieceSums);

}  // namespace engine
