#include "engine/format/lockfiles.h"

#include "engine/base/ascii.h"
#include "engine/format/codepage.h"

namespace engine {
namespace {

uint16_t U16(ByteView b, size_t at) {
  return at + 2 <= b.size() ? static_cast<uint16_t>(b[at] | b[at + 1] << 8) : 0;
}
uint32_t U32(ByteView b, size_t at) {
  return at + 4 <= b.size() ? U16(b, at) | uint32_t{U16(b, at + 2)} << 16 : 0;
}

// A name of printable bytes ending with a zero byte within `n` bytes at `at`; "" otherwise.
std::string NameAt(ByteView b, size_t at, size_t n) {
  std::string raw;
  for (size_t i = at; i < at + n && i < b.size(); ++i) {
    if (b[i] == 0) return ToUtf8(raw, 1252);
    if (b[i] < 0x20 || b[i] == 0x7F) return "";
    raw += static_cast<char>(b[i]);
  }
  return "";  // not ended where a name ends
}

// The signature at the start of both directory locks: 0x23, 0x0200, and from 0x0C a text for
// programs of the older protocol.
bool DirectoryLockSignature(ByteView b) {
  return b.size() >= 0x20 && U16(b, 0) == 0x23 && U16(b, 2) == 0x200;
}

}  // namespace

bool LockFileKindOf(const std::string& name, LockFileKind& kind) {
  const std::string n = AsciiUpper(name);
  if (n == "PDOXUSRS.NET" || n == "PARADOX.NET")
    kind = LockFileKind::kNetFile;
  else if (n == "PDOXUSRS.LCK")
    kind = LockFileKind::kDirectoryLock;
  else if (n == "PARADOX.LCK")
    kind = LockFileKind::kOldDirectoryLock;
  else if (n == "PARADOX.DRO")
    kind = LockFileKind::kReadOnlyMarker;
  else if (n.size() > 4 && n.compare(n.size() - 4, 4, ".LCK") == 0)
    kind = LockFileKind::kTableLock;
  else
    return false;
  return true;
}

const char* LockFileKindName(LockFileKind kind) {
  switch (kind) {
    case LockFileKind::kNetFile: return "net file";
    case LockFileKind::kDirectoryLock: return "directory lock";
    case LockFileKind::kOldDirectoryLock: return "directory lock of the older protocol";
    case LockFileKind::kTableLock: return "table lock";
    case LockFileKind::kReadOnlyMarker: return "read-only marker";
  }
  return "";
}

LockFileInfo ReadLockFile(LockFileKind kind, ByteView b) {
  LockFileInfo info;
  info.kind = kind;
  info.size = b.size();
  switch (kind) {
    case LockFileKind::kNetFile: {
      // u16 4 at 0; its number (a u32) at 8; the users from 0x0C, 34 bytes each: a u16, the name
      // (up to 15 bytes with its zero) at +2, the user's number (a u16) at +0x14.
      if (b.size() < 0x2E || U16(b, 0) != 4) break;
      info.understood = true;
      info.netFileId = U32(b, 8);
      for (size_t at = 0x0C; at + 0x22 <= b.size(); at += 0x22) {
        const std::string name = NameAt(b, at + 2, 15);
        if (name.empty()) break;
        info.users.push_back({name, U16(b, at + 0x14)});
      }
      break;
    }
    case LockFileKind::kOldDirectoryLock:
      info.understood = DirectoryLockSignature(b);  // nothing but the signature
      break;
    case LockFileKind::kDirectoryLock: {
      // The signature; the net file's folder at 0x6E; the net file's number at 0x10D; from 0x406
      // a table of names, 20 bytes each: a u16 number (from 2), a u16, a u16 and the name (14).
      if (!DirectoryLockSignature(b) || b.size() < 0x410) break;
      info.understood = true;
      info.netFolder = NameAt(b, 0x6E, 0x80);
      info.netFileId = U32(b, 0x10D);
      for (size_t at = 0x406; at + 20 <= b.size() && at < 0x800; at += 20) {
        if (U16(b, at) == 0) break;
        const std::string name = NameAt(b, at + 6, 14);
        if (name.empty()) break;
        info.names.push_back(name);
      }
      break;
    }
    case LockFileKind::kTableLock:
    case LockFileKind::kReadOnlyMarker: break;  // none in the files we have
  }
  return info;
}

}  // namespace engine
