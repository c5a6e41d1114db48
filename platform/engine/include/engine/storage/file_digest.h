// The digest by which a replacement's journal knows each new file: the SHA-256 of the SHA-256s
// of its 64 KiB pieces, in order (the last piece may be shorter; an empty file has none), with
// its size. Unlike one SHA-256 of the whole file it can be taken while the file is written, on
// another thread (FileSystem::WriteNewFileBy), and a piece written again can be hashed again
// alone.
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

class PieceHasher {
 public:
  static constexpr size_t kPiece = size_t{64} << 10;
  // The file's next bytes.
  void Add(const uint8_t* data, size_t n);
  // The whole piece `piece` again, as it now stands in the file (after everything was added).
  void Replace(uint64_t piece, ByteView bytes);
  FileDigest Finish();
  uint64_t size() const { return size_; }

 private:
  void Seal();
  Sha256 current_;
  size_t inPiece_ = 0;
  uint64_t size_ = 0;
  std::vector<Sha256::Digest> pieces_;
};

FileDigest DigestOf(ByteView bytes);
// The same of a regular file on disk, read in pieces; false when it cannot be read. With `whole`,
// one SHA-256 of the whole file instead (what journals of an earlier version recorded).
bool DigestOfFile(const std::string& path, FileDigest& out, bool whole = false);

}  // namespace engine
