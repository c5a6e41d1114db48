/*
 * Converts text between UTF-8 and a numbered code page through iconv. Both directions copy pure
 * ASCII input as it is; other input goes through a cached converter for its pair of encodings and
 * the shared loop in Convert. They part ways on a byte that does not convert: decoding puts a
 * replacement character and goes on, encoding gives up.
 */
#include "engine/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

namespace engine {

std::string CodePageName(int cp) {
  switch (cp) {
    case 437: case 737: case 850: case 852: case 855: case 857: case 860: case 861: case 862:
    case 863: case 865: case 866: case 869: case 874: case 932: case 936: case 949: case 950:
    case 1250: case 1251: case 1252: case 1253: case 1254: case 1255: case 1256: case 1257:
    case 1258:
      return "CP" + std::to_string(cp);
    default:
      return {};
  }
}

namespace {
// Owns one iconv descriptor. The descriptor carries shift state between calls, so its mutex is
// held for a whole conversion.
struct Converter {
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  std::mutex mutex;
  ~Converter() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
};
Converter* GetConverter(const std::string& to, const std::string& from) {
  static std::mutex mapMutex;
  static std::map<std::string, std::unique_ptr<Converter>> cache;  // one per pair, for the process
  std::lock_guard lock(mapMutex);
  auto& c = cache[to + "<" + from];
  // A pair that iconv refuses stays in the map with its invalid descriptor, so the open is tried
  // once and later calls get nullptr straight away.
  if (!c) {
    c = std::make_unique<Converter>();
    c->cd = iconv_open(to.c_str(), from.c_str());
  }
  return c->cd == reinterpret_cast<iconv_t>(-1) ? nullptr : c.get();
}

// Converts as much as possible; on a byte that does not convert, calls onBad and skips it.
template <typename OnBad>
bool Convert(Converter* c, std::string_view in, std::string& out, OnBad onBad) {
  std::lock_guard lock(c->mutex);
  // Puts the descriptor back in its initial state; an earlier conversion may have stopped half
  // way.
  iconv(c->cd, nullptr, nullptr, nullptr, nullptr);
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char buf[1024];
  while (srcLeft > 0) {
    char* dst = buf;
    size_t dstLeft = sizeof buf;
    const size_t r = iconv(c->cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (r == static_cast<size_t>(-1)) {
      // E2BIG only says that buf is full. It has just been emptied into out, so the loop goes on
      // where src now stands.
      if (errno == E2BIG) continue;
      if (!onBad(out)) return false;
      ++src;
      --srcLeft;
      iconv(c->cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  char* dst = buf;
  size_t dstLeft = sizeof buf;
  // Flushes what a stateful encoding still owes at the end, such as a shift back to its initial
  // state.
  iconv(c->cd, nullptr, nullptr, &dst, &dstLeft);
  out.append(buf, static_cast<size_t>(dst - buf));
  return true;
}
}  // namespace

bool IsSupportedCodePage(int cp) {
  const std::string name = CodePageName(cp);
  return !name.empty() && GetConverter("UTF-8", name) != nullptr;
}

std::string ToUtf8(std::string_view raw, int codePage, size_t* undecodable) {
  std::string out;
  size_t bad = 0;
  bool ascii = true;
  for (char ch : raw) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  Converter* c = ascii ? nullptr : GetConverter("UTF-8", CodePageName(codePage));
  if (ascii) {
    out.assign(raw);
  } else if (!c) {
    // Unknown code page: keep ASCII, mark the rest.
    for (char ch : raw) {
      if (static_cast<unsigned char>(ch) < 0x80) out += ch;
      else { out += "\xEF\xBF\xBD"; ++bad; }
    }
  } else {
    Convert(c, raw, out, [&](std::string& o) { o += "\xEF\xBF\xBD"; ++bad; return true; });
  }
  if (undecodable) *undecodable = bad;
  return out;
}

bool FromUtf8(std::string_view utf8, int codePage, std::string& out) {
  out.clear();
  bool ascii = true;
  for (char ch : utf8) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (ascii) {
    out.assign(utf8);
    return true;
  }
  // When the conversion fails, out keeps the part before the failing character.
  Converter* c = GetConverter(CodePageName(codePage), "UTF-8");
  if (!c) return false;
  return Convert(c, utf8, out, [](std::string&) { return false; });
}

}  // namespace engine
