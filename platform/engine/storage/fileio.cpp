/*
 * Opens regular files without following links and gives their bytes to callers as a whole copy, a
 * head, a comparison, reads at offsets or a memory mapping. The readers here go through
 * OpenForReading, which takes the size and identity from the opened descriptor, so that they
 * describe the file being read even when its name is given to another. FileReader and FileBytes
 * keep the descriptor in a shared object that closes it when the last holder goes. FileBytes::Map
 * tries one mapping, then overlapping pieces, then a plain read into memory. Files may change
 * length meanwhile, so the read loops take the end they meet, not the size stated earlier, as the
 * truth.
 */
#include "engine/storage/fileio.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "engine/storage/native.h"

namespace engine {

Status CheckRegularFile(const std::string& path) {
  native::Stat st;
  // The false asks about the path itself and not what a link leads to; otherwise the link case
  // below could not be told apart.
  if (Status s = native::StatOf(path, st, false); !s.ok()) {
    const int e = s.systemError();
    if (e == ENOENT || e == ENOTDIR) return Status::NotFound(path + ": no such file");
    return Status::FromSystemError(path, e);
  }
  if (st.regular) return Status::OK();
  if (st.link) {
    const std::string target = native::LinkTarget(path);
    return Status::NotATable(
        path + " is a symbolic link" + (target.empty() ? "" : " to " + target) +
        ", and links are not followed" + (target.empty() ? "" : ": give " + target + " itself"));
  }
  if (st.folder) return Status::NotATable(path + " is a folder, not a file");
  return Status::NotATable(path + " is not a regular file (a pipe, a socket or a device)");
}

namespace {
// A regular file opened for reading, with what fstat says of it. A link is not followed and a
// pipe not waited for.
Status OpenForReading(const std::string& path, int& fd, native::Stat& st, int more = 0) {
  if (Status s =
          native::Open(path, native::kRead | native::kNoFollow | native::kNoBlock | more, fd);
      !s.ok()) {
    const int e = s.systemError();
    if (e == ENOENT) return Status::NotFound(path + ": no such file");
    // A link that was not followed gives ELOOP, and some special files give ENXIO; looking at the
    // path again yields a message that says which it is.
    if (e == ELOOP || e == ENXIO) return CheckRegularFile(path);
    return Status::FromSystemError(path, e);
  }
  // The descriptor is asked, not the path, so a file swapped in after the open cannot answer for
  // this one.
  if (!native::StatOf(fd, st).ok() || !st.regular) {
    (void)native::Close(fd);
    // The number is closed and may soon be reused by another open, so the caller must not be left
    // holding it.
    fd = -1;
    const Status why = CheckRegularFile(path);
    // The path may name a regular file by now, and then the check finds nothing wrong; the refusal
    // must still come out as an error.
    return why.ok() ? Status::IOError(path + ": not a regular file") : why;
  }
  return Status::OK();
}

// Two stats give the same identity as long as the file was not replaced and its size and
// modification time stayed as they were.
FileIdentity IdentityOf(const native::Stat& st) {
  return {st.device, st.inode, st.size, st.mtimeSec, st.mtimeNsec};
}
}  // namespace

// One read may bring fewer bytes than asked, so it repeats until n are there. A count below n
// therefore means the end of the file, and -1 an error.
long ReadFully(int fd, uint8_t* buffer, size_t n) {
  size_t got = 0;
  while (got < n) {
    size_t r = 0;
    if (!native::Read(fd, buffer + got, n - got, r).ok()) return -1;  // errno says why
    if (r == 0) break;
    got += r;
  }
  return static_cast<long>(got);
}

// As ReadFully, but each read names its own offset, so several holders of one descriptor can read
// different places without sharing a position.
long ReadFullyAt(int fd, uint8_t* buffer, size_t n, uint64_t offset) {
  size_t got = 0;
  while (got < n) {
    size_t r = 0;
    if (!native::ReadAt(fd, buffer + got, n - got, offset + got, r).ok()) return -1;
    if (r == 0) break;
    got += r;
  }
  return static_cast<long>(got);
}

Status ReadWholeFile(const std::string& path, Bytes& out, FileIdentity* identity) {
  int fd = -1;
  native::Stat st;
  if (Status s = OpenForReading(path, fd, st); !s.ok()) return s;
  // Taken before the bytes are read: a change during the read then shows as a difference from a
  // later identity.
  if (identity) *identity = IdentityOf(st);
  // A file bigger than what this process can hold (a table near the format's 2 GiB limit in a
  // 32-bit process) is refused with its size, not with an exception from deep inside.
  const bool fits = st.size <= std::numeric_limits<size_t>::max() / 2;
  try {
    // The cast comes only after the range check, since in a 32-bit process a larger size would
    // lose its upper bits and a far too small buffer would be made.
    if (fits) out.resize(static_cast<size_t>(st.size));
  } catch (const std::bad_alloc&) {
    out.clear();
  }
  if (out.size() != st.size) {
    (void)native::Close(fd);
    return Status::IOError(
        path + ": the file (" + std::to_string(st.size) +
        " bytes) is too big for this program's memory" +
        (sizeof(void*) < 8 ? " (this is the 32-bit program; the 64-bit one opens it)" : ""));
  }
  const long got = ReadFully(fd, out.data(), out.size());
  (void)native::Close(fd);
  out.resize(got < 0 ? 0 : static_cast<size_t>(got));  // a file that shrank while we read it
  return Status::OK();
}

// The head is at most `limit` bytes, while `size` is that of the whole file: with a limit of 4096,
// a file of 10000 bytes gives 4096 and 10000, one of 100 bytes gives 100 and 100.
Status ReadFileHead(const std::string& path, size_t limit, Bytes& head, uint64_t& size) {
  int fd = -1;
  native::Stat st;
  if (Status s = OpenForReading(path, fd, st); !s.ok()) return s;
  size = st.size;
  head.resize(static_cast<size_t>(std::min<uint64_t>(limit, size)));
  const long got = ReadFully(fd, head.data(), head.size());
  // Saved before the close, which may set errno itself.
  const int e = errno;
  (void)native::Close(fd);
  if (got < 0) return Status::FromSystemError(path, e);
  head.resize(static_cast<size_t>(got));
  return Status::OK();
}

// A difference is not an error: the status is OK and `same` stays false. Only a file that cannot
// be opened or read gives a failure.
Status SameBytes(const std::string& a, const std::string& b, bool& same) {
  same = false;
  int fa = -1, fb = -1;
  native::Stat sa, sb;
  if (Status s = OpenForReading(a, fa, sa); !s.ok()) return s;
  if (Status s = OpenForReading(b, fb, sb); !s.ok()) {
    (void)native::Close(fa);
    return s;
  }
  // Files of other sizes differ; the buffers are no larger than the files (most are small).
  if (sa.size != sb.size) {
    (void)native::Close(fa);
    (void)native::Close(fb);
    return Status::OK();
  }
  // The extra byte keeps the buffer from being empty, so a count of 0 can only mean the end of the
  // file. Two equal files of 10 bytes get a chunk of 11: the first round reads 10 from each, the
  // second 0, and they are the same.
  const size_t chunk = static_cast<size_t>(std::min<uint64_t>(sa.size + 1, uint64_t{1} << 20));
  const std::unique_ptr<uint8_t[]> x(new uint8_t[chunk]), y(new uint8_t[chunk]);
  Status s;
  for (;;) {
    const long na = ReadFully(fa, x.get(), chunk), nb = ReadFully(fb, y.get(), chunk);
    if (na < 0 || nb < 0) {
      s = Status::FromSystemError(na < 0 ? a : b, errno);
      break;
    }
    // Unequal counts mean that one file changed length after the sizes were compared. This test
    // must precede the memcmp, which relies on both buffers holding na bytes.
    if (na != nb || std::memcmp(x.get(), y.get(), static_cast<size_t>(na)) != 0) break;
    if (na == 0) {
      same = true;
      break;
    }
  }
  (void)native::Close(fa);
  (void)native::Close(fb);
  return s;
}

Status FileHolds(const std::string& path, ByteView bytes, FileIdentity& identity, bool& same) {
  same = false;
  int fd = -1;
  native::Stat st;
  if (Status s = OpenForReading(path, fd, st); !s.ok()) return s;
  // Set before the size is compared, so the caller gets the identity also when the contents
  // differ.
  identity = IdentityOf(st);
  if (st.size != bytes.size()) {
    (void)native::Close(fd);
    return Status::OK();
  }
  const size_t chunk = static_cast<size_t>(std::min<uint64_t>(st.size + 1, uint64_t{1} << 20));
  const std::unique_ptr<uint8_t[]> x(new uint8_t[chunk]);
  Status s;
  for (uint64_t at = 0;;) {
    const long n = ReadFully(fd, x.get(), chunk);
    if (n < 0) {
      s = Status::FromSystemError(path, errno);
      break;
    }
    // A file that grew could bring more than is left of `bytes`, and the memcmp would run past
    // their end. The subtraction cannot wrap, because `at` grows only by counts that passed this
    // test.
    if (static_cast<uint64_t>(n) > bytes.size() - at ||
        std::memcmp(x.get(), bytes.data() + at, static_cast<size_t>(n)) != 0)
      break;
    at += static_cast<uint64_t>(n);
    if (n == 0) {
      // The end alone proves nothing if the file shrank: with 100 bytes expected and 60 left, all
      // 60 match, but `at` is 60 and the answer is no.
      same = at == bytes.size();
      break;
    }
  }
  (void)native::Close(fd);
  return s;
}

// ---- read at offsets ----

struct FileReader::Open_ {
  int fd = -1;
  ~Open_() {
    if (fd >= 0) (void)native::Close(fd);
  }
};

Status FileReader::Open(const std::string& path, FileReader& out) {
  int fd = -1;
  native::Stat st;
  if (Status s = OpenForReading(path, fd, st, native::kSequential); !s.ok()) return s;
  auto file = std::make_shared<Open_>();
  file->fd = fd;
  // Clears what `out` held before; bytes left from an earlier use would be served by ReadAt in
  // place of the new file.
  out = FileReader{};
  out.file_ = std::move(file);
  out.size_ = st.size;
  out.path_ = path;
  return Status::OK();
}

FileReader FileReader::FromBytes(Bytes bytes) {
  FileReader r;
  // The size is read before the move, which takes the contents out of `bytes`.
  r.size_ = bytes.size();
  r.bytes_ = std::make_shared<const Bytes>(std::move(bytes));
  return r;
}

// Reading past the end is no error here, it only makes `got` smaller: of 100 bytes, 20 asked at 90
// give 10, and at 100 give 0. Callers that need them all use ReadExactly.
Status FileReader::ReadAt(uint64_t offset, size_t n, uint8_t* out, size_t& got) const {
  got = 0;
  if (n == 0) return Status::OK();  // `out` may be no buffer at all (an empty vector's)
  if (bytes_) {
    // Also keeps the subtraction below from wrapping for an offset past the end.
    if (offset < bytes_->size()) {
      got = static_cast<size_t>(std::min<uint64_t>(n, bytes_->size() - offset));
      std::memcpy(out, bytes_->data() + offset, got);
    }
    return Status::OK();
  }
  if (!file_) return Status::IOError("no file to read");
  const long r = ReadFullyAt(file_->fd, out, n, offset);
  if (r < 0) return Status::FromSystemError(path_, errno);
  got = static_cast<size_t>(r);
  return Status::OK();
}

Status FileReader::ReadExactly(uint64_t offset, size_t n, uint8_t* out) const {
  size_t got = 0;
  if (Status s = ReadAt(offset, n, out, got); !s.ok()) return s;
  if (got < n)
    return Status::Corruption("the file ends at " + std::to_string(offset + got) + ", before the " +
                              std::to_string(n) + " bytes at " + std::to_string(offset));
  return Status::OK();
}

// ---- mapped files ----

struct FileBytes::Mapping {
  native::Mapping map;
  std::vector<std::unique_ptr<native::Mapping>> pieces;  // a file mapped in pieces
  int fd = -1;  // kept open for the positioned reads of ReadAt
  ~Mapping() {
    if (fd >= 0) (void)native::Close(fd);
  }
};

namespace {
// The longest mapping allowed, in bytes, with 0 for no limit. It guards no other data, so a
// relaxed load is enough.
std::atomic<uint64_t> gLargestMapping{0};

bool MapAtMost(native::Mapping& m, int fd, uint64_t length, uint64_t offset) {
  const uint64_t largest = gLargestMapping.load(std::memory_order_relaxed);
  // Beyond SIZE_MAX the cast below would cut the length: in a 32-bit process 4 GiB and 1 byte
  // would become 1 byte.
  if ((largest && length > largest) || length > SIZE_MAX) return false;
  return m.Map(fd, static_cast<size_t>(length), offset);
}
}  // namespace

// Affects later mappings only. With a limit of 64 MiB, a file of 100 MiB mapped in pieces starts
// with one of 64 MiB.
void FileBytes::SetLargestMapping(uint64_t bytes) { gLargestMapping.store(bytes); }

FileBytes::FileBytes(Bytes bytes) {
  auto owned = std::make_shared<const Bytes>(std::move(bytes));
  // The view points into the shared bytes, which stay where they are when the pointer to them is
  // moved into `owned_`.
  view_ = ByteView(*owned);
  size_ = view_.size();
  owned_ = std::move(owned);
}

// Nothing is owned or copied: the caller must keep the bytes alive for as long as this object or
// its view is used.
FileBytes FileBytes::Borrowed(ByteView bytes) {
  FileBytes b;
  b.view_ = bytes;
  b.size_ = bytes.size();
  return b;
}

Status FileBytes::Map(const std::string& path, FileBytes& out, FileIdentity* identity,
                      bool inPieces) {
  int fd = -1;
  native::Stat st;
  if (Status s = OpenForReading(path, fd, st); !s.ok()) return s;
  auto m = std::make_shared<Mapping>();
  // The file mapped, whole (`shown`) or in pieces (then view() shows the first).
  auto mapped = [&](ByteView shown, std::vector<Piece> pieces) {
    if (!pieces.empty()) shown = pieces.front().bytes;
    // From here the shared object closes the descriptor. Until then its fd is -1, so the fallback
    // below has to close the file itself.
    m->fd = fd;
    if (identity) *identity = IdentityOf(st);
    out = FileBytes{};
    out.view_ = shown;
    out.size_ = st.size;
    out.pieces_ = std::move(pieces);
    out.map_ = std::move(m);
    return Status::OK();
  };
  if (MapAtMost(m->map, fd, st.size, 0)) return mapped(ByteView(m->map.data(), m->map.size()), {});
  // No room for it in one stretch: pieces, each what is left of the file or else the longest
  // power of two the system finds room for. Pieces of less than a MiB are not worth it: the file
  // is read whole instead (and refused when it does not fit the memory either).
  std::vector<Piece> pieces;
  const uint64_t grain = native::MappingGranularity();
  constexpr uint64_t kSmallestPiece = 1u << 20;
  for (uint64_t at = 0; inPieces && st.size > 2 * kSmallestPiece && at < st.size;) {
    uint64_t want = st.size - at;
    auto piece = std::make_unique<native::Mapping>();
    bool placed = false;
    // The first try is the whole rest, even below a MiB, so that a short tail can still be mapped.
    // After a failure the length falls to the power of two below it and is then halved: 5 MiB, 4,
    // 2, 1, then it gives up.
    for (bool first = true; !placed && (first || want >= kSmallestPiece); first = false) {
      placed = MapAtMost(*piece, fd, want, at);
      if (!placed) want = first ? std::bit_floor(want - 1) : want / 2;
    }
    if (!placed) {
      // All or nothing: one gap would leave part of the file out of reach, so the earlier pieces
      // go too, together with the views into them.
      m->pieces.clear();
      pieces.clear();
      break;
    }
    pieces.push_back({at, ByteView(piece->data(), piece->size())});
    m->pieces.push_back(std::move(piece));
    // Without this the step back by the overlap would land before the end again, and the last
    // stretch would be mapped without end.
    if (at + want >= st.size) break;
    // The next piece starts at least kPieceOverlap before this one's end, rounded down because a
    // mapping must begin at a multiple of the grain. Were the overlap 100 and the grain 64, a
    // piece from 0 to 1024 would be followed by one from 896.
    at = (at + want - kPieceOverlap) / grain * grain;
  }
  if (!pieces.empty()) return mapped({}, std::move(pieces));
  (void)native::Close(fd);
  // Not mapped (an empty file, or no guard left for it): read whole instead.
  Bytes bytes;
  // The path is opened anew, so the identity is taken from this second open, with the bytes it
  // belongs to.
  if (Status s = ReadWholeFile(path, bytes, identity); !s.ok()) return s;
  out = FileBytes(std::move(bytes));
  return Status::OK();
}

// Maps nothing: the view shows just the first bytes, at most kPieceOverlap of them, while the size
// is the whole file's. The rest is reached through ReadAt on the kept descriptor.
Status FileBytes::OpenForReads(const std::string& path, FileBytes& out, FileIdentity* identity) {
  int fd = -1;
  native::Stat st;
  if (Status s = OpenForReading(path, fd, st); !s.ok()) return s;
  auto m = std::make_shared<Mapping>();
  // Handed over at once, so that the early return below closes the file too.
  m->fd = fd;
  auto head =
      std::make_shared<Bytes>(static_cast<size_t>(std::min<uint64_t>(st.size, kPieceOverlap)));
  if (ReadFullyAt(fd, head->data(), head->size(), 0) != static_cast<long>(head->size()))
    return Status::IOError(path + ": its first " + std::to_string(head->size()) +
                           " bytes could not be read");
  if (identity) *identity = IdentityOf(st);
  out = FileBytes{};
  out.view_ = ByteView(*head);
  out.owned_ = std::move(head);
  out.size_ = st.size;
  out.map_ = std::move(m);
  out.readsOnly_ = true;
  return Status::OK();
}

// The first piece that ends at or after the bytes' end: the overlaps make it hold them whole.
const uint8_t* FileBytes::PieceAt(uint64_t offset, size_t n) const {
  // Let the piece before end at E, short of the wanted end. This one starts at E - kPieceOverlap
  // or earlier, so up to kPieceOverlap bytes cannot begin before it. Longer runs may, and then the
  // answer is null.
  for (const Piece& p : pieces_)
    if (offset + n <= p.offset + p.bytes.size())
      return n <= kPieceOverlap || offset >= p.offset ? p.bytes.data() + (offset - p.offset)
                                                      : nullptr;
  return nullptr;
}

// A byte in an overlap has two addresses, one in each piece, and both give the same file offset.
// An address outside the pieces gives -1.
int64_t FileBytes::PieceOffsetOf(const uint8_t* p) const {
  for (const Piece& piece : pieces_)
    if (p >= piece.bytes.data() && p < piece.bytes.data() + piece.bytes.size())
      return static_cast<int64_t>(piece.offset + static_cast<uint64_t>(p - piece.bytes.data()));
  return -1;
}

// Bytes that are owned or borrowed have no mapping, and nothing is done for them.
void FileBytes::ReleaseResident() const {
  if (!map_) return;
  map_->map.Release();
  for (const auto& piece : map_->pieces) piece->Release();
}

bool FileBytes::truncated() const {
  if (!map_) return false;
  bool any = map_->map.Truncated();
  for (const auto& piece : map_->pieces) any = any || piece->Truncated();
  return any;
}

// Fills all n bytes, with zeros where the file has none, and returns false only if bytes within
// the known size are missing. With a size of 100, 20 bytes at 90 give 10 and 10 zeros, and true;
// if the file has shrunk to 95, they give 5 and 15 zeros, and false.
bool FileBytes::ReadAt(uint64_t offset, size_t n, uint8_t* out) const {
  const uint64_t size = size_;
  const size_t within =
      offset < size ? static_cast<size_t>(std::min<uint64_t>(n, size - offset)) : 0;
  size_t got = 0;
  // With a mapping object the descriptor is read, not the mapped memory, so a file that shrank
  // gives a short read and not a fault on a lost page.
  if (!map_) {
    if (within) std::memcpy(out, view_.data() + offset, within);
    got = within;
  } else {
    while (got < within) {
      size_t r = 0;
      // An error, or the file shrank: what is missing reads as zeros.
      if (!native::ReadAt(map_->fd, out + got, within - got, offset + got, r).ok() || r == 0) break;
      got += r;
    }
  }
  if (got < n) std::memset(out + got, 0, n - got);
  return got == within;
}

}  // namespace engine
