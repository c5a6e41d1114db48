// Makes the sample folder the window opens on: a few tables with Korean names and values in
// code page 949, and damaged copies of some of them, so a new user sees real repair work.
//   make_samples FOLDER
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/format/codepage.h"
#include "engine/format/writer.h"
#include "support/damage.h"

namespace fs = std::filesystem;
using engine::FieldType;
using engine::Value;

namespace {

// Converts a UTF-8 literal to the code page 949 bytes the tables store. Text without such a form
// ends the program, so callers never get a partial string.
std::string K(const std::string& utf8) {
  std::string out;
  if (!engine::FromUtf8(utf8, 949, out)) {
    std::fprintf(stderr, "make_samples: no code page 949 form for '%s'\n", utf8.c_str());
    std::exit(1);
  }
  return out;
}

// Leaves the offset unset; Builder's constructor passes the list through CompleteFields before Add
// reads any offset.
engine::FieldDesc F(const std::string& name, FieldType t, uint8_t size) {
  engine::FieldDesc f;
  f.name = K(name);
  f.type = t;
  f.sizeByte = size;
  return f;
}

// Collects one table in memory; nothing reaches the disk before Write. The design stays open to
// changes until then, which Orders uses to add its index.
struct Builder {
  engine::TableDesign design;
  std::vector<engine::WriteRecord> records;
  Builder(std::vector<engine::FieldDesc> fields, uint16_t keys) {
    design.fields = std::move(fields);
    design.keyFields = keys;
    design.codePage = 949;
    design.version = 12;
    design.blockKiB = 2;
    design.tableStamp = 1765843200;  // 2025-12-16
    if (!engine::CompleteFields(design.fields).ok()) std::exit(1);
  }
  // Both lists go by field position, so a memo in the third field needs two placeholders before it
  // in blobs. A missing entry leaves its field zeroed, or its blob absent.
  void Add(const std::vector<Value>& values, const std::vector<std::string>& blobs = {}) {
    engine::WriteRecord r;
    // The record ends where its last field does: 4 + 20 + 40 + 15 + 4 = 83 bytes for Customers.
    r.bytes.assign(design.fields.back().offset + design.fields.back().size, 0);
    r.blobs.resize(design.fields.size());
    for (size_t i = 0; i < design.fields.size(); ++i) {
      const auto& f = design.fields[i];
      if (engine::IsBlobType(f.type)) {
        const std::string& text = i < blobs.size() ? blobs[i] : std::string();
        // Empty text counts as no blob at all, not as a blob of length zero.
        r.blobs[i].present = !text.empty();
        r.blobs[i].bytes.assign(text.begin(), text.end());
      } else if (i < values.size() &&
                 !engine::EncodeField(f, values[i], r.bytes.data() + f.offset).ok()) {
        std::fprintf(stderr, "make_samples: a value does not fit field %zu\n", i + 1);
        std::exit(1);
      }
    }
    records.push_back(std::move(r));
  }
  void Write(const std::string& path) {
    const engine::Status s = engine::CreateTable(path, design, records);
    if (!s.ok()) {
      std::fprintf(stderr, "make_samples: %s: %s\n", path.c_str(), s.message().c_str());
      std::exit(1);
    }
  }
};

const char* kSurnames[] = {"김", "이", "박", "최", "정", "강", "조", "윤", "장", "임"};
const char* kGiven[] = {"민준", "서연", "도윤", "하은", "시우",
                        "지유", "주원", "서윤", "예준", "지민"};
const char* kCities[] = {"서울시 강남구", "부산시 해운대구", "대구시 수성구", "인천시 남동구",
                         "광주시 서구",   "대전시 유성구",   "울산시 남구",   "수원시 팔달구"};

void Customers(const std::string& path, int n) {
  Builder b({F("고객번호", FieldType::Long, 4), F("이름", FieldType::Alpha, 20),
             F("주소", FieldType::Alpha, 40), F("전화", FieldType::Alpha, 15),
             F("가입일", FieldType::Date, 4)},
            1);
  for (int i = 1; i <= n; ++i) {
    char phone[32];
    // The remainders keep each group at four digits: customer 120 gets 4440 and, from 10920, 0920.
    std::snprintf(phone, sizeof phone, "010-%04d-%04d", (i * 37) % 10000, (i * 91) % 10000);
    // Numbers run from 1001 to 1000 + n. Both name indexes depend only on the last digit of i, so
    // full names repeat every ten customers; the house number still tells their addresses apart.
    b.Add({Value::Int(1000 + i),
           Value::Text(K(std::string(kSurnames[i % 10]) + kGiven[(i * 3) % 10])),
           Value::Text(K(std::string(kCities[i % 8]) + " " + std::to_string(i) + "번지")),
           Value::Text(phone), Value::Date(737791 + i * 3)});
  }
  b.Write(path);
}

void Orders(const std::string& path, int n) {
  Builder b({F("주문번호", FieldType::AutoInc, 4), F("고객번호", FieldType::Long, 4),
             F("주문일", FieldType::Date, 4), F("금액", FieldType::Money, 8),
             F("배송완료", FieldType::Logical, 1)},
            1);
  // Must come before Write, which hands the design to CreateTable.
  b.design.secondaries.push_back({{1}, {false}, true, true, K("고객별"), "", "", 1, {}, {}});
  // Customer numbers stay within 1001 to 1120, the ones Customers makes when n is 120: order 1
  // gets 1008 and order 120 wraps to 1001. A change to that count needs a change here too.
  for (int i = 1; i <= n; ++i)
    b.Add({Value::Int(i), Value::Int(1000 + (i * 7) % 120 + 1), Value::Date(738000 + i),
           Value::Double(1000.0 * (i % 50) + 500), Value::Logical(i % 3 == 0)});
  b.Write(path);
}

// Four records that differ in memo length: one sentence, 20 repeats, 200 repeats and none.
void Notes(const std::string& path) {
  Builder b({F("번호", FieldType::Short, 2), F("제목", FieldType::Alpha, 30),
             F("내용", FieldType::Memo, 30)},
            1);
  const std::string shortText = K("짧은 메모입니다.");
  std::string medium, longText;
  for (int i = 0; i < 20; ++i) medium += K("중간 길이의 메모 내용이 여기에 이어집니다. ");
  for (int i = 0; i < 200; ++i)
    longText += K("아주 긴 메모: 자료 복구 도구가 큰 메모도 살려냅니다. ");
  b.Add({Value::Int(1), Value::Text(K("짧은 메모"))}, {"", "", shortText});
  b.Add({Value::Int(2), Value::Text(K("중간 메모"))}, {"", "", medium});
  b.Add({Value::Int(3), Value::Text(K("긴 메모"))}, {"", "", longText});
  // With no blob list, Add marks the memo as not present.
  b.Add({Value::Int(4), Value::Text(K("빈 메모"))}, {});
  b.Write(path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_samples FOLDER\n");
    return 64;
  }
  const fs::path dir = argv[1];
  std::error_code ec;
  // Deletes whatever FOLDER already holds, so it must not name a folder with anything worth
  // keeping.
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  const std::string d = dir.string() + "/";
  Customers(d + "CUSTOMER.DB", 120);
  Orders(d + "ORDERS.DB", 400);
  Notes(d + "NOTES.DB");
  // Damaged copies.
  Customers(d + "CUST_CHAIN.DB", 120);
  // Made anew with the same arguments rather than copied, so before the damage it holds the same
  // records as CUSTOMER.DB.
  Customers(d + "CUST_COUNT.DB", 120);
  Orders(d + "ORD_INDEX.DB", 400);
  Orders(d + "ORD_DUPKEY.DB", 400);
  // Stops at the first recipe that fails; the tables written so far stay in the folder, and the
  // exit code 1 tells the caller that the set is incomplete.
  const bool ok = damage::NextLinkPastEnd(d + "CUST_CHAIN.DB") &&
                  damage::StaleRecordCount(d + "CUST_COUNT.DB", 7) &&
                  damage::StaleIndex(d + "ORD_INDEX.DB") &&
                  damage::DuplicateKey(d + "ORD_DUPKEY.DB");
  if (!ok) {
    std::fprintf(stderr, "make_samples: a damage recipe did not apply\n");
    return 1;
  }
  std::printf("make_samples: wrote the sample tables to %s\n", dir.string().c_str());
  return 0;
}
