// Whole-command figures on big tables: verify, repair and export by pxrepair, each beside cat and
// cp + sync of the same files (each figure given as a ratio to both), with each command's peak
// memory against its bound (64 MiB; a repair 64 MiB + 16 bytes a record), on one processor and on
// every processor this process may use.
//   size_bench [KEYED_RECORDS [UNKEYED_RECORDS [limit]]]   (defaults 1,800,000 and 1,350,000; 0
//   leaves one out)
//   size_bench --help   (this text, nothing run)
// The keyed table is made once more with a maintained secondary index on its names (.X02/.Y02).
// A third table is the keyed one with its chain linked backwards, so that its records come out of
// key order (verify finds them so and exits 1; repair sorts them through files). A fourth is full
// of key violations: 9,094 keys, each standing 199 times (the data blocks of a table of 9,094
// records repeated along the chain): its repair keeps each key once and sets every other record
// aside (exit 1).
// With "limit" a table is made at the format's size limit: 65,535 blocks of 32 KiB (2 GiB, 33 M
// records, unkeyed); it needs about 7 GiB of memory to make, and several minutes.
// With SIZE_BENCH_KEEP=DIR the tables are made in DIR and stay there (for profiling); TABLES=a,b
// measures only those (pictures, keyed, unkeyed, indexed, reversed, keyviol, limit); ROUNDS=N sets
// the rounds (5); COMPARE=PATH measures a second build of pxrepair in turn with the first, each
// command of a round once with each, the two going first in turn (its lines marked B).
// The tables are our own, made by the writer in a temporary folder: 65-byte records (a long key
// or counter, a 57-byte name, a short, a logical), 2 KiB blocks; the keyed one has a .PX. A
// keyed table of pictures (12,600 records, about 500 MB of graphic blobs and a memo each) is
// written through the streamed writer; BLOBS=N sets its records (0: none).
// Each table is measured twice: as the writer left it (large writes), and copied 4 KiB at a time,
// as other programs leave their files (the page cache then holds it in small pieces).
// Peak memory is sampled from /proc every 2 ms: anonymous and file-mapped separately. Each
// figure is the median of ROUNDS rounds, each round running cat, verify, export, cp + sync and
// repair (from the table as it was) in turn; each peak the highest.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/format/blocks.h"
#include "engine/format/writer.h"
#include "engine/storage/replace.h"

namespace fs = std::filesystem;

namespace {

struct Run {
  double seconds = 0;
  long peakAnonKiB = 0, peakFileKiB = 0;
  long peakBothKiB = 0;  // of the two together, read at the same moment
  int status = -1;
};

// A /proc/PID/status figure in KiB (0 when the process is gone).
long StatusKiB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.compare(0, k.size(), k) == 0) return std::strtol(line.c_str() + k.size(), nullptr, 10);
  return 0;
}

// The processors the commands run on: every one this process may use, or the first of them.
bool gOneProcessor = false;
void NarrowToOneProcessor() {
  cpu_set_t all, one;
  CPU_ZERO(&one);
  if (sched_getaffinity(0, sizeof all, &all) != 0) return;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  sched_setaffinity(0, sizeof one, &one);
}
int Processors() {
  cpu_set_t all;
  return sched_getaffinity(0, sizeof all, &all) == 0 ? CPU_COUNT(&all) : 1;
}

// Runs a program (argv[0] a path), its output to /dev/null, sampling its resident memory until it
// ends; `then` (a shell line, e.g. "sync") runs after it and counts in the time. The program runs
// on one processor where gOneProcessor says so.
Run Measure(const std::vector<std::string>& argv, const std::string& then = "") {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (gOneProcessor) NarrowToOneProcessor();
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  Run r;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      const long anon = StatusKiB(pid, "RssAnon"), file = StatusKiB(pid, "RssFile");
      r.peakAnonKiB = std::max(r.peakAnonKiB, anon);
      r.peakFileKiB = std::max(r.peakFileKiB, file);
      r.peakBothKiB = std::max(r.peakBothKiB, anon + file);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  int st = 0;
  waitpid(pid, &st, 0);
  done = true;
  sampler.join();
  if (!then.empty() && std::system(then.c_str()) != 0)
    std::fprintf(stderr, "size_bench: %s failed\n", then.c_str());
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

Run Shell(const std::string& cmd) {
  return Measure({"/bin/sh", "-c", "( " + cmd + " ) >/dev/null 2>&1"});
}

// Tables are made in a child process: a process forked from one that holds the records would start
// with their pages, and the peak memory the kernel reports for each measured command would be
// ours. True in the child; the parent waits for it and stops when it failed.
bool InChild() {
  const pid_t pid = fork();
  if (pid == 0) return true;
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) std::exit(1);
  return false;
}

engine::FieldDesc field(const char* name, engine::FieldType type, uint8_t size) {
  engine::FieldDesc f;
  f.name = name;
  f.type = type;
  f.sizeByte = size;
  return f;
}

std::string MakeTable(const fs::path& dir, const std::string& name, size_t records, bool keyed,
                      uint8_t blockKiB = 2, bool indexed = false) {
  const std::string path = (dir / name).string();
  if (!InChild()) return path;
  engine::TableDesign design;
  design.fields = {
      field("Id", engine::FieldType::Long, 4), field("Name", engine::FieldType::Alpha, 58),
      field("Qty", engine::FieldType::Short, 2), field("Ok", engine::FieldType::Logical, 1)};
  design.keyFields = keyed ? 1 : 0;
  design.blockKiB = blockKiB;
  if (indexed) {  // a maintained secondary index on Name (.X02, .Y02)
    engine::SecondaryDesign byName;
    byName.fields = {1};
    byName.composite = false;
    design.secondaries.push_back(byName);
  }
  if (!engine::CompleteFields(design.fields).ok()) std::abort();
  std::vector<engine::WriteRecord> recs(records);
  for (size_t i = 0; i < records; ++i) {
    auto& r = recs[i].bytes;
    r.assign(65, 0);
    engine::EncodeSortableInt(r.data(), 4, static_cast<int64_t>(i + 1));
    const std::string text = "customer " + std::to_string(i * 7919 % 1000003);
    std::copy(text.begin(), text.end(), r.begin() + 4);
    engine::EncodeSortableInt(r.data() + 62, 2, static_cast<int64_t>(i % 30000));
    r[64] = (i % 2) ? engine::kLogicalTrue : engine::kLogicalFalse;
  }
  if (!engine::CreateTable(path, design, std::move(recs)).ok()) {
    std::fprintf(stderr, "size_bench: cannot write %s\n", path.c_str());
    _exit(1);
  }
  _exit(0);
}

// Links the chain of a table's blocks the other way round (n, n-1, ..., 1): every record is
// still there and the file reads as a table, but its keys come out of order, so a repair sorts
// them (beyond memory for a table this size).
void ReverseChain(const std::string& path) {
  engine::TableFile t;
  if (!engine::TableFile::Open(path, t).ok()) std::abort();
  const uint32_t n = t.physicalBlocks();
  FILE* f = std::fopen(path.c_str(), "r+b");
  if (!f) std::abort();
  auto put = [&](uint64_t at, uint16_t v) {
    uint8_t b[2];
    engine::PutLE16(b, v);
    if (std::fseek(f, static_cast<long>(at), SEEK_SET) != 0 || std::fwrite(b, 1, 2, f) != 2)
      std::abort();
  };
  put(0x0E, static_cast<uint16_t>(n));  // first block
  put(0x10, 1);                         // last block
  for (uint32_t k = 1; k <= n; ++k) {
    put(t.blockOffset(k), static_cast<uint16_t>(k - 1));                  // next
    put(t.blockOffset(k) + 2, static_cast<uint16_t>(k < n ? k + 1 : 0));  // previous
  }
  std::fclose(f);
}

// The family of `table` copied into `to` 4 KiB at a time, flushed.
std::string CopySmall(const fs::path& dir, const std::string& table, const fs::path& to) {
  const std::string stem = fs::path(table).stem().string();
  fs::create_directories(to);
  std::vector<char> buffer(4096);
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().stem() != stem) continue;
    const int in = open(e.path().c_str(), O_RDONLY);
    const int out = open((to / e.path().filename()).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) std::abort();
    for (ssize_t n; (n = read(in, buffer.data(), buffer.size())) > 0;)
      if (write(out, buffer.data(), static_cast<size_t>(n)) != n) std::abort();
    fsync(out);
    close(in);
    close(out);
  }
  return (to / fs::path(table).filename()).string();
}

// The median of each figure over rounds (the peaks: the highest).
struct Figures {
  std::vector<Run> runs;
  Run Median() const {
    std::vector<double> t;
    Run out;
    for (const Run& r : runs) {
      t.push_back(r.seconds);
      out.peakAnonKiB = std::max(out.peakAnonKiB, r.peakAnonKiB);
      out.peakFileKiB = std::max(out.peakFileKiB, r.peakFileKiB);
      out.peakBothKiB = std::max(out.peakBothKiB, r.peakBothKiB);
      out.status = r.status;
    }
    std::sort(t.begin(), t.end());
    out.seconds = t.empty()      ? 0
                  : t.size() % 2 ? t[t.size() / 2]
                                 : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
    return out;
  }
};

int Rounds() {
  const char* r = std::getenv("ROUNDS");
  return r ? std::max(1, std::atoi(r)) : 5;
}

void Line(const char* what, const Run& r, double cat, double cp, double boundMiB) {
  const double both = r.peakBothKiB / 1024.0;
  std::printf("  %-8s %8.3f %7.2fx %9.2fx %9.1f %10.1f %9.1f %9.1f%s  (exit %d)\n", what, r.seconds,
              r.seconds / cat, r.seconds / cp, r.peakAnonKiB / 1024.0, r.peakFileKiB / 1024.0, both,
              boundMiB, both > boundMiB ? " OVER" : "", r.status);
}

// One table, on the processors gOneProcessor says: `rounds` rounds of cat, verify, export,
// cp + sync and repair, each repair from the table as it was (a repair of the reversed chain puts
// it in order), its backups removed (one run's worth of disk at a time).
void ReportOne(const char* what, const char* layout, const fs::path& dir, const std::string& table,
               size_t records) {
  const std::string stem = fs::path(table).stem().string();
  const std::string files = "'" + dir.string() + "/" + stem + "'.*";
  uint64_t bytes = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && e.path().stem() == stem) bytes += e.file_size();
  const char* other = std::getenv("PXREPAIR");  // another build of the command to measure
  const std::string px = other ? other : PX_PXREPAIR;
  const char* compare = std::getenv("COMPARE");  // a second build, measured in turn with it
  const std::vector<std::string> builds =
      compare ? std::vector<std::string>{px, compare} : std::vector<std::string>{px};
  const fs::path copy = dir / "copy";
  fs::remove_all(copy);
  fs::create_directories(copy);
  Shell("cp " + files + " '" + copy.string() + "' && sync");  // the table as it was
  Shell("cat " + files);                                      // the cache warmed
  Figures cat, cp;
  std::vector<Figures> verify(builds.size()), exportRun(builds.size()), repair(builds.size());
  const fs::path copied = dir / "copied";
  for (int round = 0; round < Rounds(); ++round) {
    // The builds take turns at going first: what one leaves behind (pages just given back to the
    // system, which cost less to take again in this virtual machine) must not favour the other.
    std::vector<size_t> order(builds.size());
    for (size_t b = 0; b < builds.size(); ++b) order[b] = round % 2 ? builds.size() - 1 - b : b;
    cat.runs.push_back(Shell("cat " + files));
    for (size_t b : order) verify[b].runs.push_back(Measure({builds[b], "verify", table}));
    for (size_t b : order) {
      exportRun[b].runs.push_back(Measure({builds[b], "export", "--force", "--format", "csv",
                                           "--output", (dir / "out.csv").string(), table}));
      fs::remove(dir / "out.csv");
    }
    fs::remove_all(copied);
    fs::create_directories(copied);
    cp.runs.push_back(Shell("cp " + files + " '" + copied.string() + "' && sync"));
    fs::remove_all(copied);
    for (size_t b : order) {
      repair[b].runs.push_back(Measure({builds[b], "repair", "--force", table}, "sync"));
      fs::remove_all(dir / "RECOVERY");
      Shell("cp '" + copy.string() + "'/* '" + dir.string() + "' && sync");
    }
  }
  fs::remove_all(copy);
  const Run c = cat.Median(), p = cp.Median();
  std::printf(
      "%s, %s, %s: %zu records, %.1f MB; cat %.3f s, cp + sync %.3f s (medians of %d)\n", what,
      layout,
      gOneProcessor ? "1 processor" : (std::to_string(Processors()) + " processors").c_str(),
      records, bytes / 1e6, c.seconds, p.seconds, Rounds());
  std::printf("  %-8s %8s %8s %10s %9s %10s %9s %9s\n", "command", "seconds", "/ cat", "/ cp+sync",
              "anon MiB", "mapped MiB", "both MiB", "bound MiB");
  const double bound = 64, repairBound = 64 + 16.0 * static_cast<double>(records) / (1 << 20);
  for (size_t b = 0; b < builds.size(); ++b) {
    const char* const names[][3] = {{"verify", "repair", "export"},
                                    {"verify B", "repair B", "export B"}};
    Line(names[b][0], verify[b].Median(), c.seconds, p.seconds, bound);
    Line(names[b][1], repair[b].Median(), c.seconds, p.seconds, repairBound);
    Line(names[b][2], exportRun[b].Median(), c.seconds, p.seconds, bound);
  }
  std::fflush(stdout);
}

// A table as the writer left it, then the same copied in small writes (copied first: the repair
// measured rewrites the table), each on one processor and on all.
void Report(const char* what, const fs::path& dir, const std::string& table, size_t records,
            bool smallWrites = true) {
  const fs::path small = dir / ("small-" + fs::path(table).stem().string());
  const std::string smallTable = smallWrites ? CopySmall(dir, table, small) : "";
  for (const bool one : {true, false}) {
    gOneProcessor = one;
    ReportOne(what, "large writes", dir, table, records);
    if (smallWrites) ReportOne(what, "4 KiB writes", small, smallTable, records);
  }
  gOneProcessor = false;
  fs::remove_all(small);
}

// A keyed table full of key violations: the data blocks of a table of `keys` records (keys 1 ..
// keys, in order) repeated `times` times along the chain, so that each key stands `times` times
// (every block after the first round repeats one before it). Its .PX is the first round's.
std::string MakeKeyViolations(const fs::path& dir, size_t keys, size_t times) {
  const std::string path = MakeTable(dir, "KEYVIOL.DB", keys, true);
  if (!InChild()) return path;
  engine::TableFile t;
  if (!engine::TableFile::Open(path, t).ok()) std::abort();
  const engine::TableHeader& h = t.header();
  const uint32_t n = t.physicalBlocks(), bs = h.blockSize();
  if (uint64_t{n} * times > 65535) std::abort();
  const engine::ByteView all = t.bytes();
  std::vector<uint8_t> out(all.begin(), all.begin() + h.headerSize);
  out.reserve(h.headerSize + uint64_t{n} * times * bs);
  const uint32_t blocks = static_cast<uint32_t>(n * times);
  for (uint32_t k = 1; k <= blocks; ++k) {
    const uint32_t from = (k - 1) % n + 1;
    const size_t at = out.size();
    out.insert(out.end(), all.begin() + static_cast<long>(t.blockOffset(from)),
               all.begin() + static_cast<long>(t.blockOffset(from) + bs));
    engine::PutLE16(&out[at], static_cast<uint16_t>(k < blocks ? k + 1 : 0));  // next
    engine::PutLE16(&out[at + 2], static_cast<uint16_t>(k - 1));               // previous
  }
  auto put16 = [&](size_t at, uint32_t v) { engine::PutLE16(&out[at], static_cast<uint16_t>(v)); };
  put16(engine::hdr::fileBlocks, blocks);
  put16(engine::hdr::maxBlocks, blocks);
  put16(engine::hdr::nextBlock, blocks);
  put16(engine::hdr::lastBlock, blocks);
  engine::PutLE32(&out[engine::hdr::numRecords], static_cast<uint32_t>(h.numRecords * times));
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0)
    std::abort();
  _exit(0);
}

// The keyed table of pictures: its records made here, its blobs made as the writer asks for them
// (pseudo-random bytes behind a picture's signature, 20 to 60 KB, and a memo of 200 to 400
// bytes), the .DB and .MB streamed to their files.
std::string MakeBlobTable(const fs::path& dir, size_t records) {
  const std::string path = (dir / "BLOBS.DB").string();
  if (!InChild()) return path;
  engine::TableDesign design;
  design.fields = {
      field("Id", engine::FieldType::Long, 4), field("Name", engine::FieldType::Alpha, 40),
      field("Photo", engine::FieldType::Graphic, 10), field("Note", engine::FieldType::Memo, 20)};
  design.keyFields = 1;
  if (!engine::CompleteFields(design.fields).ok()) std::abort();
  const uint32_t rs = design.fields.back().offset + design.fields.back().size;
  std::vector<uint8_t> all(records * rs, 0);
  std::vector<const uint8_t*> images;
  for (size_t i = 0; i < records; ++i) {
    uint8_t* r = &all[i * rs];
    engine::EncodeSortableInt(r, 4, static_cast<int64_t>(i + 1));
    const std::string text = "photo " + std::to_string(i * 7919 % 1000003);
    std::copy(text.begin(), text.end(), r + 4);
    images.push_back(r);
  }
  engine::StreamedDb db;
  db.path = (dir / ".~BLOBS.DB.new").string();
  db.mbPath = (dir / ".~BLOBS.MB.new").string();
  db.blob = [](const uint8_t* rec, size_t field, engine::BlobData& out) {
    const uint64_t id = static_cast<uint64_t>(engine::DecodeSortableInt(rec, 4));
    uint64_t x = id * 0x9E3779B97F4A7C15ull + field;
    const size_t size = field == 2 ? 20000 + id * 7919 % 40000 : 200 + id % 200;
    out.present = true;
    out.bytes.resize(size);
    for (size_t i = 0; i < size; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      out.bytes[i] = field == 2 ? static_cast<uint8_t>(x) : static_cast<uint8_t>('a' + x % 26);
    }
    if (field == 2)
      out.bytes[0] = 0xFF, out.bytes[1] = 0xD8, out.bytes[2] = 0xFF;  // a picture's signature
    return engine::Status::OK();
  };
  engine::FamilyImage image;
  if (!engine::StreamFamilyFromImages("BLOBS.DB", design, images, db, image).ok() ||
      !engine::WriteNewFamily(dir.string() + "/", image).ok()) {
    std::fprintf(stderr, "size_bench: cannot write %s\n", path.c_str());
    _exit(1);
  }
  _exit(0);
}

}  // namespace

constexpr const char* kUsage =
    "size_bench [KEYED_RECORDS [UNKEYED_RECORDS [limit]]]: verify, repair and export of big\n"
    "tables against cat and cp + sync, on one processor and on all (see the source's head);\n"
    "SIZE_BENCH_KEEP=DIR, TABLES=pictures,keyed,unkeyed,indexed,reversed,keyviol,limit,\n"
    "ROUNDS=N, BLOBS=N, PXREPAIR=another build, COMPARE=a second build measured in turn\n";

// Whether the arguments are the benchmark's: up to two counts of records, then "limit".
bool ArgumentsFit(int argc, char** argv) {
  if (argc > 4) return false;
  for (int i = 1; i < argc && i < 3; ++i) {
    const std::string a = argv[i];
    if (a.empty() || a.find_first_not_of("0123456789") != std::string::npos) return false;
  }
  return argc < 4 || std::string(argv[3]) == "limit";
}

int main(int argc, char** argv) {
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Any other word would read as 0 records and start the benchmark without the tables it names.
  if (!ArgumentsFit(argc, argv)) {
    std::fprintf(stderr, "size_bench: unknown arguments (nothing run)\n%s", kUsage);
    return 2;
  }
  const size_t keyed = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1800000;
  const size_t unkeyed = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1350000;
  const char* keep = std::getenv("SIZE_BENCH_KEEP");
  const fs::path dir = keep
                           ? fs::path(keep)
                           : fs::temp_directory_path() / ("size_bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const char* only = std::getenv("TABLES");
  auto wanted = [&](const char* name) {
    if (!only) return true;
    const std::string list = "," + std::string(only) + ",";
    return list.find("," + std::string(name) + ",") != std::string::npos;
  };
  const char* blobsEnv = std::getenv("BLOBS");
  const size_t blobs = blobsEnv ? std::strtoul(blobsEnv, nullptr, 10) : 12600;
  if (blobs > 0 && wanted("pictures"))
    Report("keyed table of pictures", dir, MakeBlobTable(dir, blobs), blobs);
  if (keyed > 0 && wanted("keyed"))
    Report("keyed table", dir, MakeTable(dir, "KEYED.DB", keyed, true), keyed);
  if (unkeyed > 0 && wanted("unkeyed"))
    Report("unkeyed table", dir, MakeTable(dir, "UNKEYED.DB", unkeyed, false), unkeyed);
  if (keyed > 0 && wanted("indexed"))
    Report("keyed table with a secondary index on its names", dir,
           MakeTable(dir, "INDEXED.DB", keyed, true, 2, true), keyed);
  if (keyed > 0 && wanted("reversed")) {
    const std::string reversed = MakeTable(dir, "REVERSED.DB", keyed, true);
    ReverseChain(reversed);
    Report("keyed table, its chain reversed (repair sorts beyond memory)", dir, reversed, keyed);
  }
  if (wanted("keyviol")) {
    constexpr size_t kKeys = 9094, kTimes = 199;
    Report("keyed table full of key violations (9,094 keys, each 199 times)", dir,
           MakeKeyViolations(dir, kKeys, kTimes), kKeys * kTimes, false);
  }
  if (argc > 3 && std::string(argv[3]) == "limit" && wanted("limit")) {
    const size_t limit =
        size_t{65535} * ((32768 - 6) / 65);  // every block of the largest file full
    Report("table at the size limit", dir, MakeTable(dir, "LIMIT.DB", limit, false, 32), limit);
  }
  if (!keep) fs::remove_all(dir);
  return 0;
}
