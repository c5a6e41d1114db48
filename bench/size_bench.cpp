// Whole-command figures on big tables: verify, repair and export by pxrepair, side by side with
// cat (for verify) and cp + sync (for repair) of the same files, with each command's peak memory.
//   size_bench [KEYED_RECORDS [UNKEYED_RECORDS [limit]]]   (defaults 1,800,000 and 1,350,000)
// A third table is the keyed one with its chain linked backwards, so that its records come out of
// key order (verify finds them so and exits 1; repair sorts them through files).
// With "limit" a fourth table is made at the format's size limit: 65,535 blocks of 32 KiB
// (2 GiB, 33 M records, unkeyed); it needs about 7 GiB of memory to make, and several minutes.
// With SIZE_BENCH_KEEP=DIR the tables are made in DIR and stay there (for profiling).
// The tables are our own, made by the writer in a temporary folder: 65-byte records (a long key
// or counter, a 57-byte name, a short, a logical), 2 KiB blocks; the keyed one has a .PX.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/format/blocks.h"
#include "engine/format/writer.h"

namespace fs = std::filesystem;

namespace {

struct Run {
  double seconds = 0;
  long peakKiB = 0;
  int status = -1;
};

// Runs a command line in /bin/sh, its output to /dev/null; the time and the child's peak memory.
Run Measure(const std::string& cmd) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", ("( " + cmd + " ) >/dev/null 2>&1").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  struct rusage ru {};
  wait4(pid, &st, 0, &ru);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peakKiB = ru.ru_maxrss;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Made in a child process: a process forked from one that holds the records would start with
// their pages, and the peak memory the kernel reports for each measured command would be ours.
std::string MakeTable(const fs::path& dir, const std::string& name, size_t records, bool keyed, uint8_t blockKiB = 2) {
  const std::string path = (dir / name).string();
  const pid_t pid = fork();
  if (pid != 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) std::exit(1);
    return path;
  }
  engine::TableDesign design;
  auto field = [](const char* n, engine::FieldType t, uint8_t size) {
    engine::FieldDesc f;
    f.name = n;
    f.type = t;
    f.sizeByte = size;
    return f;
  };
  design.fields = {field("Id", engine::FieldType::Long, 4),
                   field("Name", engine::FieldType::Alpha, 58), field("Qty", engine::FieldType::Short, 2),
                   field("Ok", engine::FieldType::Logical, 1)};
  design.keyFields = keyed ? 1 : 0;
  design.blockKiB = blockKiB;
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
    if (std::fseek(f, static_cast<long>(at), SEEK_SET) != 0 || std::fwrite(b, 1, 2, f) != 2) std::abort();
  };
  put(0x0E, static_cast<uint16_t>(n));  // first block
  put(0x10, 1);                          // last block
  for (uint32_t k = 1; k <= n; ++k) {
    put(t.blockOffset(k), static_cast<uint16_t>(k - 1));                  // next
    put(t.blockOffset(k) + 2, static_cast<uint16_t>(k < n ? k + 1 : 0));  // previous
  }
  std::fclose(f);
}

void Report(const char* what, const fs::path& dir, const std::string& table, size_t records) {
  const std::string stem = fs::path(table).stem().string();
  const std::string files = "'" + dir.string() + "/" + stem + "'.*";
  uint64_t bytes = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().stem() == stem) bytes += e.file_size();
  const std::string px = PX_PXREPAIR;
  Measure("cat " + files);  // warm the cache
  const Run cat = Measure("cat " + files);
  const Run verify = Measure(px + " verify '" + table + "'");
  const Run exportRun = Measure(px + " export --format csv '" + table + "'");
  const fs::path copy = dir / "copy";
  fs::create_directories(copy);
  const Run cp = Measure("cp " + files + " '" + copy.string() + "' && sync");
  fs::remove_all(copy);
  const Run repair = Measure(px + " repair '" + table + "' && sync");
  std::printf("%s: %zu records, %.1f MB\n", what, records, bytes / 1e6);
  std::printf("  %-8s %8s %10s %8s %12s\n", "command", "seconds", "baseline", "ratio", "peak MiB");
  std::printf("  %-8s %8.3f %10.3f %7.1fx %12.1f  (exit %d)\n", "verify", verify.seconds, cat.seconds,
              verify.seconds / cat.seconds, verify.peakKiB / 1024.0, verify.status);
  std::printf("  %-8s %8.3f %10.3f %7.1fx %12.1f  (exit %d; baseline cp + sync)\n", "repair", repair.seconds, cp.seconds,
              repair.seconds / cp.seconds, repair.peakKiB / 1024.0, repair.status);
  std::printf("  %-8s %8.3f %10.3f %7.1fx %12.1f  (exit %d; baseline verify)\n", "export", exportRun.seconds,
              verify.seconds, exportRun.seconds / verify.seconds, exportRun.peakKiB / 1024.0, exportRun.status);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t keyed = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1800000;
  const size_t unkeyed = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1350000;
  const char* keep = std::getenv("SIZE_BENCH_KEEP");
  const fs::path dir = keep ? fs::path(keep) : fs::temp_directory_path() / ("size_bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  Report("keyed table", dir, MakeTable(dir, "KEYED.DB", keyed, true), keyed);
  Report("unkeyed table", dir, MakeTable(dir, "UNKEYED.DB", unkeyed, false), unkeyed);
  const std::string reversed = MakeTable(dir, "REVERSED.DB", keyed, true);
  ReverseChain(reversed);
  Report("keyed table, its chain reversed (repair sorts beyond memory)", dir, reversed, keyed);
  if (argc > 3 && std::string(argv[3]) == "limit") {
    const size_t limit = size_t{65535} * ((32768 - 6) / 65);  // every block of the largest file full
    Report("table at the size limit", dir, MakeTable(dir, "LIMIT.DB", limit, false, 32), limit);
  }
  if (!keep) fs::remove_all(dir);
  return 0;
}
