// Journals planted in a table's folder by somebody who may write it: recovery acts on none that
// names anything but the table's own family and its temporary files, or whose files are not the
// ones it names, and leaves such a journal where it is.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "engine/format/writer.h"
#include "engine/storage/replace.h"
#include "engine/storage/sha256.h"
#include "engine/table.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;
using engine::FieldType;

namespace {

// Builds the keyed table the tests below work on: 50 records with Id 1 to 50. Its checks are
// EXPECT, so a failure here marks the test as failed but still returns the path.
std::string MakeAccount(const std::string& dir) {
  engine::TableDesign design;
  design.fields = {pxtest::Field("Id", FieldType::Long, 4),
                   pxtest::Field("Name", FieldType::Alpha, 16)};
  design.keyFields = 1;
  EXPECT_TRUE(engine::CompleteFields(design.fields).ok());
  std::vector<engine::WriteRecord> recs;
  for (int i = 1; i <= 50; ++i) {
    engine::WriteRecord r;
    // 4 bytes of Id and 16 of Name; the Name bytes stay zero because just the Id is encoded.
    r.bytes.assign(20, 0);
    EXPECT_TRUE(engine::EncodeField(design.fields[0], engine::Value::Int(i), r.bytes.data()).ok());
    recs.push_back(std::move(r));
  }
  const std::string path = dir + "/Account.DB";
  EXPECT_TRUE(engine::CreateTable(path, design, recs).ok());
  return path;
}

// Hex SHA-256 of the text, the form in which a journal line carries a digest.
std::string Sha(const std::string& text) {
  engine::Sha256 h;
  h.Update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return engine::Sha256::Hex(h.Finish());
}
// A name as the journal writes it, its byte count first: "Account.PX" becomes "10:Account.PX".
std::string Field(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// Every file of a folder (not below it) with its bytes.
std::map<std::string, std::vector<uint8_t>> Snapshot(const std::string& dir) {
  // Keyed by file name, so two snapshots compare equal whatever order the folder is listed in.
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file())
      out[e.path().filename().string()] = pxtest::ReadFile(e.path().string());
  return out;
}

std::string Slurp(const std::string& path) {
  const auto b = pxtest::ReadFile(path);
  return std::string(b.begin(), b.end());
}

TEST(PlantedJournals, AreLeftAloneAndNeverActedOn) {
  const std::string evil = "written by somebody else";
  // Since this name fits the family's pattern, a journal using it has to be refused for some other
  // reason.
  const std::string temp =
      ".~Account.PX.4242.0.tmp";  // the pattern of a temporary file of the family
  using Bytes = std::vector<uint8_t>;
  const std::string sep(1, fs::path::preferred_separator);
  // Relative to the table's folder root/data, this climbs to root/victim/secret, the file checked
  // after each recovery.
  const std::string outside = ".." + sep + "victim" + sep + "secret";
  // An R line gives source, target, size and digest, a D line a single name. The first body starts
  // "R 23:.~Account.PX.4242.0.tmp 16:../victim/secret 24 " when the separator is a slash.
  std::vector<std::pair<std::string, std::string>> journals = {
      {"a temporary file renamed over a file outside the folder",
       "R " + Field(temp) + " " + Field(outside) + " " + std::to_string(evil.size()) + " " +
           Sha(evil) + "\n"},
      {"a file outside the folder renamed into it",
       "R " + Field(outside) + " " + Field("Account.XG0") + " 1 " + Sha("x") + "\n"},
      {"a file outside the folder removed", "D " + Field(outside) + "\n"},
      {"a name that is no temporary file", "R " + Field(".~evil.tmp") + " " + Field("Account.PX") +
                                               " " + std::to_string(evil.size()) + " " + Sha(evil) +
                                               "\n"},
      {"a temporary file that is not the one it names",
       "R " + Field(temp) + " " + Field("Account.PX") + " " + std::to_string(evil.size()) + " " +
           Sha("another") + "\n"},
      {"the table itself removed", "D " + Field("Account.DB") + "\n"},
  };
  for (const auto& [name, body] : journals) {
    SCOPED_TRACE(name);
    // A fresh root for each case, so that what one journal leaves cannot affect the next.
    pxtest::TempDir root;
    fs::create_directories(root / "victim");
    pxtest::WriteFile(root / "victim/secret", Bytes(3, 's'));
    fs::create_directories(root / "data");
    const std::string table = MakeAccount(root / "data");
    // Taken before anything is planted, so it holds just what MakeAccount wrote.
    const auto before = Snapshot(root / "data");
    // The file exists with the 24 bytes the first journal states and the matching digest, which
    // leaves the target outside the folder as the reason to refuse it.
    pxtest::Touch(root / ("data/" + temp), evil);
    // Also present with the right size and digest for the journal that names it, so its name is
    // what must stop recovery.
    pxtest::Touch(root / "data/.~evil.tmp", evil);
    const std::string journal = engine::JournalPath(table);
    // Version 3 takes the digest of the whole file, which is what Sha gives.
    pxtest::Touch(journal, "pxjournal 3\n" + body + "end\n");
    const engine::Status s = engine::RecoverReplacement(table);
    EXPECT_TRUE(s.IsUntrusted()) << s.message();
    EXPECT_NE(s.message().find("left alone"), std::string::npos) << s.message();
    EXPECT_TRUE(fs::exists(journal));
    EXPECT_EQ(Slurp(root / "victim/secret"), "sss");
    EXPECT_TRUE(fs::exists(root / ("data/" + temp)));
    auto now = Snapshot(root / "data");
    // Drops the planted names, which the earlier snapshot lacks. erase returns the next iterator,
    // so the loop advances by itself only past an entry it keeps.
    for (auto it = now.begin(); it != now.end();)
      it = it->first.rfind(".~", 0) == 0 ? now.erase(it) : std::next(it);
    EXPECT_EQ(now, before);
  }
}

TEST(PlantedJournals, ARedoJournalWritesNothingOutsideTheFamily) {
  pxtest::TempDir root;
  fs::create_directories(root / "victim");
  pxtest::WriteFile(root / "victim/secret", std::vector<uint8_t>(3, 's'));
  fs::create_directories(root / "data");
  const std::string table = MakeAccount(root / "data");
  // A redo journal in this version's layout, whose digest anybody can compute: the names decide.
  const std::string sep(1, fs::path::preferred_separator);
  const std::string outside = ".." + sep + "victim" + sep + "secret";
  std::vector<uint8_t> b;
  const std::string magic = "pxredo2\n";
  b.insert(b.end(), magic.begin(), magic.end());
  // Appends a number as eight bytes, lowest first: 3 becomes 03 followed by seven zero bytes.
  auto put64 = [&](uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put64(outside.size());
  b.insert(b.end(), outside.begin(), outside.end());
  put64(0);
  put64(3);
  // Three bytes, as many as the victim file holds, so a write there might not change its size; the
  // test compares the content.
  b.insert(b.end(), {'e', 'v', 'l'});
  put64(~uint64_t{0});
  engine::Sha256 h;
  // The digest covers the bytes gathered so far, so it must be taken before it is itself appended,
  // as raw bytes and not as hex.
  h.Update(b.data(), b.size());
  const auto d = h.Finish();
  b.insert(b.end(), d.begin(), d.end());
  pxtest::WriteFile(engine::RedoPath(table), b);
  const engine::Status s = engine::RecoverReplacement(table);
  EXPECT_TRUE(s.IsUntrusted()) << s.message();
  EXPECT_EQ(Slurp(root / "victim/secret"), "sss");
  EXPECT_TRUE(fs::exists(engine::RedoPath(table)));
}

// A journal is checked by the digest of its own version: the whole file's SHA-256 in version 3
// and the SHA-256 of the 64 KiB pieces' SHA-256s in version 4 (left by earlier builds, still
// finished), the SHA-256 of the pieces' CRC sums in version 5; a digest of another form does not
// name the file.
TEST(JournalVersions, EachIsCheckedByItsOwnDigest) {
  const std::string temp = ".~Account.PX.99999999.0.tmp", text = "the new index";
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  engine::Sha256 h;  // of its one piece
  h.Update(bytes, text.size());
  const auto piece = h.Finish();
  const std::string whole = Sha(text), pieces = Sha(std::string(piece.begin(), piece.end())),
                    sums = engine::DigestOf(engine::ByteView(bytes, text.size())).sha;
  const struct {
    const char* version;
    std::string digest;
    bool finished;
  } cases[] = {{"3", whole, true},   {"4", pieces, true},  {"5", sums, true}, {"4", whole, false},
               {"3", pieces, false}, {"5", pieces, false}, {"4", sums, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("version ") + c.version +
                 (c.finished ? ", its own digest" : ", the other digest"));
    pxtest::TempDir root;
    const std::string table = MakeAccount(root.path());
    const auto px = pxtest::ReadFile(root / "Account.PX");
    pxtest::Touch(root / temp, text);
    const std::string journal = engine::JournalPath(table);
    pxtest::Touch(journal, std::string("pxjournal ") + c.version + "\nR " + Field(temp) + " " +
                               Field("Account.PX") + " " + std::to_string(text.size()) + " " +
                               c.digest + "\nend\n");
    const engine::Status s = engine::RecoverReplacement(table);
    if (c.finished) {
      EXPECT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(Slurp(root / "Account.PX"), text);
      EXPECT_FALSE(fs::exists(journal));
    } else {
      EXPECT_TRUE(s.IsUntrusted()) << s.message();
      EXPECT_EQ(pxtest::ReadFile(root / "Account.PX"), px);
      EXPECT_TRUE(fs::exists(journal));
    }
  }
}

// A replacement journal without its end was never started on: recovery removes it and the family
// stands as it was. One it cannot read is left alone, saying why.
TEST(JournalVersions, OneCutShortGoesAndOneUnreadableIsLeftAlone) {
  struct Case {
    const char* name;
    std::string text;
    const char* why;  // null: removed
  };
  const Case cases[] = {
      {"cut short", "pxjournal 5\nD " + Field("Account.XG0") + "\n", nullptr},
      {"of another program", "something else\nend\n", "it is no journal of a replacement"},
      {"of another version", "pxjournal 9\nend\n", "it is a journal of another version (9)"},
      {"garbled", "pxjournal 5\nQ 1:x\nend\n", "it cannot be read as a journal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pxtest::TempDir root;
    const std::string table = MakeAccount(root.path());
    const auto before = Snapshot(root.path());
    const std::string journal = engine::JournalPath(table);
    pxtest::Touch(journal, c.text);
    EXPECT_TRUE(engine::InspectJournals(table).ok() == !c.why);
    const engine::Status s = engine::RecoverReplacement(table);
    if (!c.why) {
      EXPECT_TRUE(s.ok()) << s.message();
      EXPECT_FALSE(fs::exists(journal));
      EXPECT_EQ(Snapshot(root.path()), before);
    } else {
      EXPECT_TRUE(s.IsUntrusted()) << s.message();
      EXPECT_NE(s.message().find(c.why), std::string::npos) << s.message();
      EXPECT_TRUE(fs::exists(journal));
    }
  }
}

#ifndef _WIN32
// A journal in this version's form that names the family's own files only, but whose temporary
// file another user made: not acted on either.
TEST(PlantedJournals, AnotherUsersTemporaryFileIsNotRenamedIn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a file to another user";
  pxtest::TempDir root;
  const std::string table = MakeAccount(root.path());
  const std::string temp = ".~Account.PX.4242.0.tmp", text = "an index of somebody else's";
  pxtest::Touch(root / temp, text);
  ASSERT_EQ(chown((root / temp).c_str(), 65534, 65534), 0);
  pxtest::Touch(engine::JournalPath(table),
                "pxjournal 3\nR " + Field(temp) + " " + Field("Account.PX") + " " +
                    std::to_string(text.size()) + " " + Sha(text) + "\nend\n");
  const auto px = pxtest::ReadFile(root / "Account.PX");
  const engine::Status s = engine::RecoverReplacement(table);
  EXPECT_TRUE(s.IsUntrusted()) << s.message();
  EXPECT_NE(s.message().find("another user"), std::string::npos) << s.message();
  EXPECT_EQ(pxtest::ReadFile(root / "Account.PX"), px);
  EXPECT_TRUE(fs::exists(root / temp));
}
#endif

}  // namespace
