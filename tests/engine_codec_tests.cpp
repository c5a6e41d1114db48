// Known answers of the byte coding and the field codecs, and round trips through them.
#include <gtest/gtest.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdio>
#ifdef _WIN32
#include <windows.h>
#endif

#include <cerrno>
#include <cmath>
#include <cstring>

#include "engine/base/ascii.h"
#include "engine/base/coding.h"
#include "engine/base/status.h"
#include "engine/format/codepage.h"
#include "engine/format/collation.h"
#include "engine/format/field.h"
#include "engine/format/format.h"
#include "engine/storage/crc32c.h"
#include "engine/storage/file_digest.h"
#include "engine/storage/native.h"
#include "engine/storage/sha256.h"
#include "rtl/wide.h"
#include "support/testsupport.h"

namespace {
using engine::Bytes;

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    s += b;
  }
  return s;
}

TEST(Coding, SortableIntegersKnownAnswers) {
  struct Case {
    int64_t value;
    size_t width;
    const char* hex;
  } cases[] = {
      {1, 2, "80 01"},        {-1, 2, "7F FF"},
      {256, 2, "81 00"},      {-2, 2, "7F FE"},
      {0, 2, "80 00"},        {32767, 2, "FF FF"},
      {-32767, 2, "00 01"},   {1, 4, "80 00 00 01"},
      {-1, 4, "7F FF FF FF"}, {728783, 4, "80 0B 1E CF"},
      {0, 1, "80"},           {1, 1, "81"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    uint8_t buf[8];
    engine::EncodeSortableInt(buf, c.width, c.value);
    EXPECT_EQ(Hex(buf, c.width), c.hex);
    EXPECT_EQ(engine::DecodeSortableInt(buf, c.width), c.value);
  }
}

TEST(Coding, SortableDoublesKnownAnswers) {
  struct Case {
    double value;
    const char* hex;
  } cases[] = {
      {-54.0, "3F B4 FF FF FF FF FF FF"},
      {0.0, "80 00 00 00 00 00 00 00"},
      {1.0, "BF F0 00 00 00 00 00 00"},
      {-2.0, "3F FF FF FF FF FF FF FF"},
      {62998128000000.0, "C2 CC A5 F2 85 3E 00 00"},  // 1997-05-01 00:00 as a timestamp
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    uint8_t buf[8];
    engine::EncodeSortableDouble(buf, c.value);
    EXPECT_EQ(Hex(buf, 8), c.hex);
    EXPECT_EQ(engine::DecodeSortableDouble(buf), c.value);
  }
  // Byte order is numeric order.
  const double ordered[] = {-1e300, -54.0, -1.0, -1e-300, 0.0, 1e-300, 1.0, 54.0, 1e300};
  for (size_t i = 1; i < std::size(ordered); ++i) {
    uint8_t a[8], b[8];
    engine::EncodeSortableDouble(a, ordered[i - 1]);
    engine::EncodeSortableDouble(b, ordered[i]);
    EXPECT_LT(std::memcmp(a, b, 8), 0) << ordered[i - 1] << " < " << ordered[i];
  }
}

TEST(Coding, DaysKnownAnswers) {
  EXPECT_EQ(engine::DaysFromCivil(1, 1, 1), 1);
  EXPECT_EQ(engine::DaysFromCivil(100, 1, 1), 36160);
  EXPECT_EQ(engine::DaysFromCivil(1996, 5, 4), 728783);
  EXPECT_EQ(engine::DaysFromCivil(1970, 1, 1), 719163);
  EXPECT_EQ(engine::DaysFromCivil(9999, 12, 31), engine::kMaxDate);
  for (int64_t d : {1LL, 59LL, 60LL, 36160LL, 728783LL, 730120LL, 3652059LL}) {
    int64_t y;
    unsigned m, dd;
    engine::CivilFromDays(d, y, m, dd);
    EXPECT_EQ(engine::DaysFromCivil(y, m, dd), d);
  }
}

// The one text of dates and times that findings, describe and every export show.
TEST(Coding, DateAndTimeTexts) {
  EXPECT_EQ(engine::DateText(1), "0001-01-01");
  EXPECT_EQ(engine::DateText(728783), "1996-05-04");
  EXPECT_EQ(engine::DateText(engine::kMaxDate), "9999-12-31");
  const struct {
    int64_t ms;
    const char* withMillis;
    const char* without;
  } times[] = {{0, "00:00:00.000", "00:00:00"},
               {45296789, "12:34:56.789", "12:34:56"},
               {86399999, "23:59:59.999", "23:59:59"}};
  for (const auto& t : times) {
    EXPECT_EQ(engine::TimeText(t.ms), t.withMillis);
    EXPECT_EQ(engine::TimeText(t.ms, false), t.without);
  }
  // Rounded to the millisecond, then split into its day and its time of day.
  const double noonOf1996May4 = 728783.0 * engine::kMsPerDay + 43200000.0;
  EXPECT_EQ(engine::TimestampText(noonOf1996May4 + 0.6), "1996-05-04T12:00:00.001");
  EXPECT_EQ(engine::TimestampText(2.0 * engine::kMsPerDay - 0.4), "0001-01-02T00:00:00.000");
}

// File names and keywords change case by ASCII alone: no byte outside a-z and A-Z moves,
// whatever the locale.
TEST(Coding, AsciiCaseLeavesOtherBytesAlone) {
  EXPECT_EQ(engine::AsciiUpper(std::string("Orders.db \xe9\xc9_z9")), "ORDERS.DB \xe9\xc9_Z9");
  EXPECT_EQ(engine::AsciiLower(std::string("CP1251 \xc9@[`{")), "cp1251 \xc9@[`{");
  uint8_t bytes[] = {'a', 'z', 0xE0, '{', 'M'};
  engine::AsciiUpperInPlace(bytes, sizeof bytes);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), sizeof bytes), "AZ\xe0{M");
  EXPECT_TRUE(engine::AsciiSameIgnoringCase("intl850", "INTL850"));
  EXPECT_FALSE(engine::AsciiSameIgnoringCase("intl850", "INTL85"));
  EXPECT_FALSE(engine::AsciiSameIgnoringCase("\xe9", "\xc9"));
}

engine::FieldDesc Field(engine::FieldType t, uint8_t sizeByte) {
  engine::FieldDesc f;
  f.type = t;
  f.sizeByte = sizeByte;
  f.size = engine::StoredFieldSize(static_cast<uint8_t>(t), sizeByte);
  return f;
}

TEST(FieldCodec, EveryTypeRoundTripsAndBlankStaysBlank) {
  using engine::FieldType;
  using engine::Value;
  Value blob;
  blob.kind = Value::Kind::Blob;
  blob.s = std::string("head\0\0\0\0\0\0", 10);
  blob.blob.offset = 0x1000 | 0x3F;
  blob.blob.length = 500;
  blob.blob.modNr = 7;
  struct Case {
    const char* name;
    engine::FieldDesc f;
    Value v;
  } cases[] = {
      {"alpha", Field(FieldType::Alpha, 10), Value::Text("hello")},
      {"alpha full", Field(FieldType::Alpha, 5), Value::Text("12345")},
      {"date", Field(FieldType::Date, 4), Value::Date(728783)},
      {"short", Field(FieldType::Short, 2), Value::Int(-300)},
      {"long", Field(FieldType::Long, 4), Value::Int(2147483647)},
      {"autoinc", Field(FieldType::AutoInc, 4), Value::Int(42)},
      {"money", Field(FieldType::Money, 8), Value::Double(-12.5)},
      {"number zero", Field(FieldType::Number, 8), Value::Double(0.0)},
      {"logical true", Field(FieldType::Logical, 1), Value::Logical(true)},
      {"logical false", Field(FieldType::Logical, 1), Value::Logical(false)},
      {"time", Field(FieldType::Time, 4), Value::Time(86399999)},
      {"timestamp", Field(FieldType::Timestamp, 8), Value::Timestamp(62998128000000.0)},
      {"bcd", Field(FieldType::Bcd, 2), Value::Bcd("-1234.50")},
      {"bcd int", Field(FieldType::Bcd, 0), Value::Bcd("99999999999999999999999999999999")},
      {"bytes", Field(FieldType::RawBytes, 6), Value::RawBytes("\x01\x02\x03")},
      {"memo", Field(FieldType::Memo, 20), blob},
      {"graphic", Field(FieldType::Graphic, 20), blob},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.f.size, 0);
    Bytes buf(c.f.size, 0xEE);
    const engine::Status encoded = engine::EncodeField(c.f, c.v, buf.data());
    ASSERT_TRUE(encoded.ok()) << encoded.message();
    EXPECT_FALSE(engine::ValidateField(c.f, buf.data()).has_value());
    const Value back = engine::DecodeField(c.f, buf.data());
    EXPECT_EQ(back.kind, c.v.kind);
    EXPECT_EQ(back.i, c.v.i);
    EXPECT_EQ(back.d, c.v.d);
    EXPECT_EQ(back.s, c.v.s);
    EXPECT_EQ(back.blob.offset, c.v.blob.offset);
    EXPECT_EQ(back.blob.length, c.v.blob.length);
    Bytes blank(c.f.size, 0xEE);
    ASSERT_TRUE(engine::EncodeField(c.f, Value::Blank(), blank.data()).ok());
    EXPECT_TRUE(engine::IsBlank(blank.data(), blank.size()));
    EXPECT_TRUE(engine::DecodeField(c.f, blank.data()).blank());
  }
}

TEST(FieldCodec, ValuesThatDoNotFitAreRefused) {
  using engine::FieldType;
  using engine::Value;
  struct Case {
    const char* name;
    engine::FieldDesc f;
    Value v;
  } cases[] = {
      {"alpha too long", Field(FieldType::Alpha, 3), Value::Text("1000")},
      {"short too large", Field(FieldType::Short, 2), Value::Int(32768)},
      {"short min is the blank marker", Field(FieldType::Short, 2), Value::Int(-32768)},
      {"time past midnight", Field(FieldType::Time, 4), Value::Time(86400000)},
      {"bcd too many digits", Field(FieldType::Bcd, 31), Value::Bcd("123.4")},
      {"logical from int", Field(FieldType::Logical, 1), Value::Int(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buf(c.f.size);
    EXPECT_FALSE(engine::EncodeField(c.f, c.v, buf.data()).ok());
  }
}

TEST(FieldCodec, ValidationFindsImpossibleStoredBytes) {
  using engine::FieldType;
  struct Case {
    const char* name;
    engine::FieldDesc f;
    Bytes bytes;
    bool valid;
  } cases[] = {
      {"logical 0x80", Field(FieldType::Logical, 1), {0x80}, true},
      {"logical 0x01", Field(FieldType::Logical, 1), {0x01}, false},
      {"time 0", Field(FieldType::Time, 4), {0x80, 0, 0, 0}, true},
      {"time 86400000", Field(FieldType::Time, 4), {0x85, 0x26, 0x5C, 0x00}, false},
      {"negative time", Field(FieldType::Time, 4), {0x7F, 0xFF, 0xFF, 0xFF}, false},
      {"date 0", Field(FieldType::Date, 4), {0x80, 0, 0, 0}, false},
      {"date past 9999", Field(FieldType::Date, 4), {0x80, 0x40, 0, 0}, false},
      {"alpha with tail", Field(FieldType::Alpha, 4), {'a', 0, 'b', 0}, false},
      {"alpha clean", Field(FieldType::Alpha, 4), {'a', 'b', 0, 0}, true},
      {"inline memo longer than its leader",
       Field(FieldType::Memo, 12),
       {'a', 'b', 0, 0, 0, 0, 9, 0, 0, 0, 1, 0},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!engine::ValidateField(c.f, c.bytes.data()).has_value(), c.valid);
  }
}

// Numbers of a few bytes sorted a byte at a time come out as std::sort puts them: keys of one to
// eight bytes, with bytes every number shares (passes skipped) and repeated numbers.
TEST(Coding, SmallNumbersSortAsStdSortDoes) {
  for (unsigned bytes : {1u, 2u, 4u, 8u}) {
    for (size_t n : {size_t{0}, size_t{5}, size_t{5000}}) {
      SCOPED_TRACE(std::to_string(bytes) + " bytes, " + std::to_string(n) + " numbers");
      std::vector<uint64_t> v(n);
      uint64_t x = 88172645463325252ull;
      for (auto& e : v) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        const uint64_t mask = bytes == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1;
        e = (x % 3 == 0 ? x % 97 : x) & mask & ~uint64_t{0xFF00};  // one byte shared by all
      }
      std::vector<uint64_t> want = v;
      std::sort(want.begin(), want.end());
      engine::SortSmallNumbers(v, bytes);
      EXPECT_EQ(v, want);
    }
  }
}

// The scans a walk over every record makes a word (or sixteen bytes) at a time, against a reading
// byte by byte: a NUL at every place of a word, what may follow it (a 0x01 that a word's zero test
// can mistake for a NUL, a high byte), values that end inside a word and ones that fill it, and
// fields of several sixteen-byte steps whose last step overlaps the one before.
TEST(Coding, WordAtATimeScansAgreeWithAByteAtATimeReading) {
  for (uint32_t size = 1; size <= 56; ++size) {
    for (uint32_t nul = 0; nul <= size; ++nul) {  // size: no NUL
      for (uint8_t text : {uint8_t{'a'}, uint8_t{0x01}, uint8_t{0xC3}}) {
        for (uint32_t stray = nul + 1; stray <= size; ++stray) {  // size: nothing after the NUL
          for (uint8_t strayByte : {uint8_t{0x01}, uint8_t{0x80}}) {
            Bytes b(size + 8, 0xEE);  // bytes past the field are never looked at
            std::fill(b.begin(), b.begin() + size, 0);
            std::fill(b.begin(), b.begin() + nul, text);
            if (stray < size) b[stray] = strayByte;
            const uint32_t length = nul;
            const bool valid = stray == size;
            const bool ascii = text < 0x80 || nul == 0;
            SCOPED_TRACE(Hex(b.data(), size));
            const engine::AlphaShape got = engine::ShapeOfAlpha(b.data(), size);
            EXPECT_EQ(got.length, length);
            EXPECT_EQ(got.valid, valid);
            EXPECT_EQ(got.ascii, ascii);
            EXPECT_EQ(engine::FieldValid(Field(engine::FieldType::Alpha, size), b.data()), valid);
            EXPECT_EQ(engine::IsBlank(b.data() + length, size - length), valid);
            EXPECT_EQ(engine::IsAscii({reinterpret_cast<const char*>(b.data()), size}),
                      ascii && (stray == size || strayByte < 0x80));
          }
        }
      }
    }
  }
  // Keys of short fields compare as memcmp does.
  const uint8_t values[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
  for (uint32_t n : {1u, 2u, 3u, 4u, 8u}) {
    for (uint8_t x : values)
      for (uint8_t y : values)
        for (uint32_t at = 0; at < n; ++at) {
          Bytes a(n, 0x80), b(n, 0x80);
          a[at] = x;
          b[at] = y;
          const int want = std::memcmp(a.data(), b.data(), n);
          const int got = engine::CompareBytes(a.data(), b.data(), n);
          EXPECT_EQ((got > 0) - (got < 0), (want > 0) - (want < 0)) << n << " bytes, at " << at;
        }
  }
}

TEST(FieldCodec, BcdBytesSortLikeTheirValues) {
  const char* ordered[] = {"-1000.25", "-3.5", "-0.01", "0", "0.01", "2", "999.99"};
  auto enc = [](const char* t) {
    Bytes b(17);
    EXPECT_TRUE(engine::EncodeBcd(t, 2, b.data()));
    return b;
  };
  for (size_t i = 1; i < std::size(ordered); ++i)
    EXPECT_LT(enc(ordered[i - 1]), enc(ordered[i])) << ordered[i];
  EXPECT_EQ(*engine::DecodeBcd(enc("-3.5").data(), 2), "-3.50");
  EXPECT_EQ(*engine::DecodeBcd(enc("-0").data(), 2), "0.00");  // no negative zero
  Bytes foreign(17, 0x11);
  EXPECT_FALSE(engine::DecodeBcd(foreign.data(), 2).has_value());
  const engine::Value v = engine::DecodeField(Field(engine::FieldType::Bcd, 2), foreign.data());
  EXPECT_EQ(v.kind, engine::Value::Kind::Opaque);  // kept as it is
  Bytes out(17);
  ASSERT_TRUE(engine::EncodeField(Field(engine::FieldType::Bcd, 2), v, out.data()).ok());
  EXPECT_EQ(out, foreign);
}

TEST(CodePages, DecodeAndReportWhatDoesNotDecode) {
  struct Case {
    int cp;
    std::string raw;
    const char* utf8;
  } cases[] = {
      {1252, "caf\xE9", "café"},
      {1255, "\xF9\xEC\xE5\xED", "שלום"},
      {936, "\xD6\xD0\xCE\xC4", "中文"},
      {437, "\x82\x9A", "éÜ"},
      {866, "\x8F\xE0\xA8\xA2\xA5\xE2", "Привет"},
      {949, "\xB0\xED\xB0\xB4", "고객"},
      {1251, "\xCF\xF0\xE8", "При"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cp);
    size_t bad = 99;
    EXPECT_EQ(engine::ToUtf8(c.raw, c.cp, &bad), c.utf8);
    EXPECT_EQ(bad, 0u);
    std::string back;
    ASSERT_TRUE(engine::FromUtf8(c.utf8, c.cp, back));
    EXPECT_EQ(back, c.raw);
  }
  size_t bad = 0;
  // 0xFF lead byte is not valid in 949: replaced, counted, and the rest still decodes.
  EXPECT_EQ(engine::ToUtf8("a\xFF"
                           "b",
                           949, &bad),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(bad, 1u);
  EXPECT_EQ(engine::ToUtf8("x\x81", 12345, &bad), "x\xEF\xBF\xBD");  // unknown code page
  EXPECT_EQ(bad, 1u);
  std::string out;
  EXPECT_FALSE(engine::FromUtf8("中", 1252, out));
  // Found by the folding test: a pair of bytes that is no character (as a damaged or cut alpha
  // field holds) ran the decoder past the end of its input. Every pair decodes to something.
  for (int cp : {932, 936, 949, 950}) {
    SCOPED_TRACE(cp);
    for (int lead = 0x80; lead < 256; ++lead)
      for (int trail = 0; trail < 256; ++trail) {
        const std::string pair{static_cast<char>(lead), static_cast<char>(trail)};
        ASSERT_FALSE(engine::ToUtf8(pair, cp).empty());
      }
    EXPECT_EQ(engine::ToUtf8("ab\x81", cp, &bad), "ab\xEF\xBF\xBD");
    EXPECT_EQ(bad, 1u);
  }
}

// Folding for case-insensitive indexes: in every code page the engine decodes, each character
// becomes its upper case where the code page has that form, and stays as it is otherwise. The
// expectation goes its own way: through UTF-8 and the C library's wide characters.
#ifdef _WIN32
// On Windows through the user interface's own upper case (CharUpperBuffW).
std::string ExpectedUpper(const std::string& bytes, int cp) {
  const std::wstring text = rtl::Wide(engine::ToUtf8(bytes, cp));
  std::wstring up = text;
  if (!up.empty()) CharUpperBuffW(up.data(), static_cast<DWORD>(up.size()));
  std::string back;
  if (text.size() != 1 || up == text || !engine::FromUtf8(rtl::Utf8(up), cp, back) ||
      back.size() != bytes.size())
    return bytes;
  return back;
}
#else
std::string ExpectedUpper(const std::string& bytes, int cp) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  const std::string text = engine::ToUtf8(bytes, cp);
  wchar_t wc = 0;
  mbstate_t st{};
  const locale_t old = uselocale(utf8);
  const size_t n = mbrtowc(&wc, text.data(), text.size(), &st);
  std::string upper;
  if (n == text.size() && static_cast<wint_t>(wc) != towupper(static_cast<wint_t>(wc))) {
    char buf[8];
    mbstate_t st2{};
    const size_t m = wcrtomb(buf, static_cast<wchar_t>(towupper(static_cast<wint_t>(wc))), &st2);
    if (m != static_cast<size_t>(-1)) upper.assign(buf, m);
  }
  uselocale(old);
  std::string back;
  if (upper.empty() || !engine::FromUtf8(upper, cp, back) || back.size() != bytes.size())
    return bytes;
  return back;
}
#endif

TEST(CodePages, FoldingIsTheCodePagesOwnUpperCase) {
  const int pages[] = {437, 737, 850, 852, 855,  857,  860,  861,  862,  863,  865,  866,  869, 874,
                       932, 936, 949, 950, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258};
  for (int cp : pages) {
    SCOPED_TRACE(cp);
    if (!engine::IsSupportedCodePage(cp)) continue;
    const engine::CodePageText* text = engine::CodePageText::For(cp);
    ASSERT_NE(text, nullptr);
    size_t letters = 0, folded = 0;
    auto check = [&](const std::string& bytes) {
      if (engine::ToUtf8(bytes, cp).find("\xEF\xBF\xBD") != std::string::npos)
        return;  // no character
      const std::string want = ExpectedUpper(bytes, cp);
      ++letters;
      folded += want != bytes;
      EXPECT_EQ(text->Upper(bytes), want)
          << "bytes " << std::hex << static_cast<int>(static_cast<uint8_t>(bytes[0]));
    };
    const bool doubleByte = cp == 932 || cp == 936 || cp == 949 || cp == 950;
    for (int b = 1; b < 256; ++b) {
      const std::string one(1, static_cast<char>(b));
      if (engine::ToUtf8(one, cp).find("\xEF\xBF\xBD") == std::string::npos)
        check(one);
      else if (doubleByte)
        for (int t = 0x40; t < 256; ++t)
          check(std::string{static_cast<char>(b), static_cast<char>(t)});
    }
    EXPECT_GE(folded, 26u) << letters << " characters";  // a to z at least
  }
  // Letters the real indexes hold, and letters without an upper case in their code page; the
  // Turkish casing, where the capital of i is İ and that of ı is I (a real Turkish index holds
  // ALİ for Ali, YILMAZ for Yılmaz).
  struct Known {
    int cp;
    const char* from;
    const char* to;
    engine::Casing casing = engine::Casing::kUnicode;
  } known[] = {
      {857, "Ali Y\x8Dlmaz", "AL\x98 YILMAZ", engine::Casing::kTurkish},  // i -> İ, ı -> I
      {857, "Ali \x9F", "ALI \x9E"},                                      // ş -> Ş, i -> I
      {1254, "Ali Y\xFDlmaz", "AL\xDD YILMAZ", engine::Casing::kTurkish},
      {1252, "\xE7\xE3\xF3z", "\xC7\xC3\xD3Z"},  // ç ã ó -> Ç Ã Ó
      {1252, "\xFF", "\x9F"},                    // ÿ -> Ÿ, which 1252 has
      {1252, "\xDF\xB5", "\xDF\xB5"},            // ß and µ have none
      {850, "\x87\xC6\xA2", "\x80\xC7\xE0"},     // ç ã ó
      {437, "\x87\xA4\xA2", "\x80\xA5\xA2"},     // ç ñ -> Ç Ñ; ó stays (437 has no Ó)
      {1251, "\xE0\xFF", "\xC0\xDF"},            // а я -> А Я
      {866, "\xA0\xEF", "\x80\x9F"},             // а я
      {1253, "\xE1\xDC", "\xC1\xA2"},            // α ά -> Α Ά
      {1255, "\xE0\xF9", "\xE0\xF9"},            // Hebrew has no case
      {949,
       "\xA3\xE1"
       "a\xB0\xA1",
       "\xA3\xC1"
       "A\xB0\xA1"},  // fullwidth a, a, a Hangul syllable
  };
  for (const auto& k : known) {
    SCOPED_TRACE(k.cp);
    EXPECT_EQ(engine::CodePageText::For(k.cp, k.casing)->Upper(k.from), k.to);
    std::string field(k.from);
    field.resize(16, '\0');
    engine::FoldText(reinterpret_cast<uint8_t*>(field.data()), field.size(),
                     engine::CodePageText::For(k.cp, k.casing));
    EXPECT_EQ(field.c_str(), std::string(k.to));
  }
}

// The journals' digest: the standard's vectors, and the processor's instructions giving what the
// portable code gives for every length and split.
TEST(Sha256, StandardVectorsAndBothWaysAlike) {
  auto hex = [](const std::string& text, size_t chunk) {
    engine::Sha256 h;
    for (size_t i = 0; i < text.size(); i += chunk)
      h.Update(reinterpret_cast<const uint8_t*>(text.data()) + i, std::min(chunk, text.size() - i));
    return engine::Sha256::Hex(h.Finish());
  };
  const struct {
    std::string text;
    const char* digest;
  } vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (bool portable : {false, true}) {
    engine::Sha256::ForcePortable(portable);
    for (const auto& v : vectors)
      for (size_t chunk : {size_t{1}, size_t{63}, size_t{64}, size_t{1000}})
        EXPECT_EQ(hex(v.text, chunk), v.digest) << portable;
  }
  std::string text;
  for (int i = 0; i < 300; ++i) {
    engine::Sha256::ForcePortable(true);
    const std::string portable = hex(text, 7);
    engine::Sha256::ForcePortable(false);
    EXPECT_EQ(hex(text, 13), portable) << "length " << i;
    text += static_cast<char>(i * 37 + 11);
  }
  std::printf("processor's SHA instructions used: %s\n",
              engine::Sha256::Accelerated() ? "yes" : "no");
}

// A new file's digest: the SHA-256 of its 64 KiB pieces' sums, each four CRC-32Cs over the
// piece's 8-byte words dealt round in turn (journals of version 4: of the pieces' SHA-256s),
// checked against a CRC taken bit by bit; the same however the bytes are handed over and
// whether the processor's instruction or the tables take it, and a piece summed again alone.
TEST(FileDigest, IsTheShaOfEachPiecesSumsHoweverItIsTaken) {
  auto bitwise = [](const std::vector<uint8_t>& bytes) {
    uint32_t c = 0xFFFFFFFF;
    for (uint8_t b : bytes) {
      c ^= b;
      for (int i = 0; i < 8; ++i) c = (c >> 1) ^ (c & 1 ? 0x82F63B78 : 0);
    }
    return ~c;
  };
  constexpr size_t kPiece = engine::PieceHasher::kPiece;
  auto expected = [&](const uint8_t* p, size_t n, engine::DigestForm form) {
    engine::Sha256 all;
    for (size_t at = 0; at < n; at += kPiece) {
      const size_t len = std::min(kPiece, n - at);
      if (form == engine::DigestForm::kPieceSha) {
        engine::Sha256 piece;
        piece.Update(p + at, len);
        const auto d = piece.Finish();
        all.Update(d.data(), d.size());
        continue;
      }
      for (size_t lane = 0; lane < 4; ++lane) {
        std::vector<uint8_t> its;
        for (size_t i = 0; i < len; ++i)
          if (i / 8 % 4 == lane) its.push_back(p[at + i]);
        uint8_t le[4];
        engine::PutLE32(le, bitwise(its));
        all.Update(le, 4);
      }
    }
    return engine::Sha256::Hex(all.Finish());
  };
  std::vector<uint8_t> bytes(7 * kPiece + 100);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  const std::string check = "123456789";
  for (bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "tables" : "processor's instruction where it has one");
    engine::Crc32c::ForcePortable(portable);
    engine::Sha256::ForcePortable(portable);
    const auto* c = reinterpret_cast<const uint8_t*>(check.data());
    EXPECT_EQ(engine::Crc32c::Extend(0, c, 9), 0xE3069283u);
    EXPECT_EQ(engine::Crc32c::Extend(engine::Crc32c::Extend(0, c, 4), c + 4, 5), 0xE3069283u);
    for (auto form : {engine::DigestForm::kPieceSums, engine::DigestForm::kPieceSha})
      for (size_t n : {size_t{0}, size_t{1}, size_t{31}, kPiece - 1, kPiece, 2 * kPiece,
                       2 * kPiece + 1, 5 * kPiece + 64, bytes.size()}) {
        SCOPED_TRACE(std::to_string(n) + " bytes");
        const std::string want = expected(bytes.data(), n, form);
        engine::PieceHasher whole(form), split(form);  // in unequal parts: some start inside words
        whole.Add(bytes.data(), n);
        for (size_t at = 0, step = 5; at < n; at += step, step = step * 7 % 100003 + 1)
          split.Add(bytes.data() + at, std::min(step, n - at));
        EXPECT_EQ(whole.Finish().sha, want);
        EXPECT_EQ(split.Finish(), (engine::FileDigest{n, want}));
      }
    // A piece written again after it was summed (as a blob block completed later) is summed again.
    std::vector<uint8_t> later = bytes;
    engine::PieceHasher h;
    h.Add(bytes.data(), bytes.size());
    later[3 * kPiece + 17] ^= 0x40;
    h.Replace(3, engine::ByteView(&later[3 * kPiece], kPiece));
    EXPECT_EQ(h.Finish(), engine::DigestOf(engine::ByteView(later.data(), later.size())));
    EXPECT_FALSE(engine::DigestOf(engine::ByteView(later.data(), later.size())) ==
                 engine::DigestOf(engine::ByteView(bytes.data(), bytes.size())));
  }
  engine::Crc32c::ForcePortable(false);
  engine::Sha256::ForcePortable(false);
  std::printf("processor's CRC-32C instruction used: %s\n",
              engine::Crc32c::Accelerated() ? "yes" : "no");
}

// A failure told as an I/O error keeps a full device as one, and the system's error number, so
// that a caller tells them by kind and number, never by the words.
TEST(Status, AsAnIOErrorKeepsAFullDeviceAndTheErrorNumber) {
  struct Case {
    const char* name;
    engine::Status given;
    engine::Status::Code code;
    int number;
  };
  const Case cases[] = {
      {"a full device", engine::Status::FromSystemError("T.DB", ENOSPC),
       engine::Status::Code::kNoSpace, ENOSPC},
      {"a refused access", engine::Status::FromSystemError("T.DB", EACCES),
       engine::Status::Code::kIOError, EACCES},
      {"bad bytes", engine::Status::Corruption("block 3"), engine::Status::Code::kIOError, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const engine::Status s = c.given.AsIOError();
    EXPECT_EQ(s.code(), c.code);
    EXPECT_EQ(s.systemError(), c.number);
    EXPECT_EQ(s.message(), c.given.message());
  }
}

// A failed call of the system's layer says which path it acted on and keeps the system's error
// number, in POSIX's terms on both systems, so that a caller tests the number and never errno; a
// call that succeeds gives its descriptor or its count.
TEST(Native, AFailedCallKeepsTheSystemsNumberAndThePath) {
  namespace native = engine::native;
  pxtest::TempDir dir;
  const std::string file = dir / "T.DB", other = dir / "U.DB", missing = dir / "none";
  int fd = -1;
  ASSERT_TRUE(native::Open(file, native::kWrite | native::kCreate, fd).ok());
  size_t put = 0;
  ASSERT_TRUE(native::Write(fd, "abc", 3, put).ok());
  EXPECT_EQ(put, 3u);
  ASSERT_TRUE(native::Close(fd).ok());
  ASSERT_TRUE(native::Open(file, native::kRead, fd).ok());
  char got[8] = {};
  size_t n = 0;
  EXPECT_TRUE(native::ReadAt(fd, got, sizeof got, 1, n).ok());
  EXPECT_EQ(std::string(got, n), "bc");
  ASSERT_TRUE(native::Close(fd).ok());
  ASSERT_TRUE(native::Open(other, native::kWrite | native::kCreate, fd).ok());
  ASSERT_TRUE(native::Close(fd).ok());

  native::Stat st;
  std::vector<std::string> names;
  fd = 0;
  struct Case {
    const char* name;
    engine::Status status;
    int number;
    std::string what;
  };
  const Case cases[] = {
      {"a path that is not there", native::StatOf(missing, st), ENOENT, missing},
      {"a file removed that is not there", native::Remove(missing), ENOENT, missing},
      {"a folder listed that is not there", native::ListFolder(missing, names), ENOENT, missing},
      {"a folder made that exists", native::MakeFolder(dir.path(), 0755), EEXIST, dir.path()},
      {"a new file that exists",
       native::Open(file, native::kWrite | native::kCreate | native::kExclusive, fd), EEXIST, file},
      {"a rename onto a file that exists", native::RenameNoReplace(file, other), EEXIST,
       file + " -> " + other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.status.ok());
    EXPECT_EQ(c.status.systemError(), c.number);
    // The words are the system's for that very failure (on Windows, of its own error).
    EXPECT_EQ(c.status.message().rfind(c.what + ": ", 0), 0u) << c.status.message();
    EXPECT_GT(c.status.message().size(), c.what.size() + 2);
  }
  EXPECT_EQ(fd, -1);  // no descriptor from a failed open
  EXPECT_TRUE(native::Exists(file) && native::Exists(other));
}

}  // namespace
