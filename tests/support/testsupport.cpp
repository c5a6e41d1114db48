#include "support/testsupport.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace pxtest {

engine::FieldDesc Field(const char* name, engine::FieldType type, uint8_t sizeByte) {
  engine::FieldDesc f;
  f.name = name;
  f.type = type;
  f.sizeByte = sizeByte;
  return f;
}

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "pxtest-XXXXXX").string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Read-only folders made by tests must be writable again to be removed.
  for (auto it = fs::recursive_directory_iterator(path_, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string CorpusDir() {
  const fs::path p = fs::path(PX_SHARED_DIR) / "corpus";
  return fs::is_directory(p) ? p.string() : std::string();
}

namespace {
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

std::vector<std::string> CorpusFiles(const std::vector<std::string>& extensions) {
  std::vector<std::string> out;
  const std::string root = CorpusDir();
  if (root.empty()) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string ext = Upper(e.path().extension().string());
    for (const auto& want : extensions)
      if (ext == "." + Upper(want)) out.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string CopyFromCorpus(const std::string& relPath, const std::string& dir, bool family) {
  const fs::path src = fs::path(CorpusDir()) / relPath;
  const std::string stem = Upper(src.stem().string());
  if (family) {
    for (const auto& e : fs::directory_iterator(src.parent_path()))
      if (Upper(e.path().stem().string()) == stem) {
        fs::copy_file(e.path(), fs::path(dir) / e.path().filename(), fs::copy_options::overwrite_existing);
        fs::permissions(fs::path(dir) / e.path().filename(), fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::add);
      }
  } else {
    fs::copy_file(src, fs::path(dir) / src.filename(), fs::copy_options::overwrite_existing);
    fs::permissions(fs::path(dir) / src.filename(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
  }
  return (fs::path(dir) / src.filename()).string();
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void Touch(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

engine::Status CrashAt::Inject(engine::IoPoint point, const std::string&, size_t* length) {
  if (tearing_) _exit(42);
  if (step_++ != n_) return engine::Status::OK();
  if (point == engine::IoPoint::kWrite && *length > 1) {
    *length /= 2;
    tearing_ = true;  // the half goes to the file, then the power goes
    return engine::Status::OK();
  }
  _exit(42);
}

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::kKilled: return "killed";
    case Fault::kNoSpace: return "disk full";
    case Fault::kIOError: return "I/O error";
    case Fault::kShortWrite: return "short write";
  }
  return "?";
}

FaultRun RunWithFault(Fault fault, int64_t n, const std::function<bool()>& work) {
  FaultRun out;
  if (fault == Fault::kKilled) {
    const pid_t child = fork();
    if (child == 0) {
      engine::SetFileSystem(std::make_shared<CrashAt>(n));
      bool ok = false;
      try {
        ok = work();
      } catch (...) {
      }
      _exit(ok ? 0 : 1);
    }
    int st = 0;
    waitpid(child, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
    out.finished = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    out.failed = WIFEXITED(st) && WEXITSTATUS(st) == 1;
    return out;
  }
  auto faulty = std::make_shared<engine::FaultyFileSystem>();
  faulty->failAt = n;
  faulty->kind = fault == Fault::kNoSpace   ? engine::FaultyFileSystem::Kind::kNoSpace
                 : fault == Fault::kIOError ? engine::FaultyFileSystem::Kind::kIOError
                                            : engine::FaultyFileSystem::Kind::kShortWrite;
  engine::SetFileSystem(faulty);
  bool ok = false;
  try {
    ok = work();
  } catch (...) {
    engine::SetFileSystem(nullptr);
    throw;
  }
  engine::SetFileSystem(nullptr);
  out.finished = faulty->steps <= n;
  out.failed = !ok;
  return out;
}

}  // namespace pxtest
