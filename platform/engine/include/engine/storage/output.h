// The outputs of the commands (an export, a script, a database, a report, blob files) at paths the
// user names, through the storage layer's door (pinned.h). The folder the user names is trusted;
// what stands at the name in it is not: the folder may be one that every user can write, where
// anybody may plant a link, a pipe or a device at the name, or swap names while the output is
// written (docs/architecture.md, "A folder others can write"). So an output is written only into a
// file it made itself, held by its descriptor from then on, and never into what stands at a name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "engine/base/coding.h"
#include "engine/base/status.h"
#include "engine/storage/fileio.h"

namespace engine {

class HeldFile;
class PinnedFolder;

// One output file: written under a temporary name of its own in the target's folder (made with
// O_EXCL, written through its descriptor) and put in place by a rename when it is whole, so that
// a failure, a full disk or a kill never leaves it cut short or replaces what was there. A
// temporary file of this target that an earlier run left (its process gone) is removed first.
class OutputFile {
 public:
  OutputFile();
  ~OutputFile();  // not committed: the temporary file goes
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Refused, nothing made: NotATable when a link, a folder, a pipe, a socket or a device stands
  // at `target` (the message says which), InvalidArgument ("exists already") for a regular file
  // unless `replace`, which lets the rename replace it.
  Status Open(const std::string& target, bool replace);
  const std::string& target() const { return target_; }
  // A stream over the file's descriptor, for text written piece by piece (nullptr when none can
  // be had); Commit flushes and closes it.
  std::FILE* Stream();
  // A path that names the temporary file itself, for a library that opens its output by name
  // (the workbook's): the open file where the system has such names (/proc/self/fd/<n>), so that
  // no name in the folder is looked up. Elsewhere (Windows, where an open that does not share
  // deletion cannot be had beside a handle that may rename the file) the temporary file is let
  // go and its path given; Commit takes it up again in the held folder, and only while it is still
  // the very file made.
  std::string ioPath();
  // Reads and writes at offsets through the descriptor (a database's pages).
  Status ReadAt(uint64_t offset, size_t n, uint8_t* out, size_t& got) const;
  Status WriteAt(uint64_t offset, ByteView bytes);
  Status Truncate(uint64_t size);
  Status Sync();
  Status Size(uint64_t& size) const;
  // The file flushed and put in place; afterwards `target` names it. A failure removes it.
  Status Commit();

 private:
  Status Named(const Status& s) const;
  std::unique_ptr<PinnedFolder> folder_;
  std::unique_ptr<HeldFile> file_;
  std::string target_, name_;
  std::string lentName_;  // the temporary file let go for a library, by its name in the folder
  FileIdentity lent_;     // and what it was
  std::FILE* stream_ = nullptr;
  bool replace_ = false;
};

// A folder that takes output files (blob files, a report), held from the moment it is opened: the
// folders missing on its path are made, and the last one is opened as itself (a link in its place
// is refused, not followed).
class OutputFolder {
 public:
  OutputFolder();
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  Status Open(const std::string& path);
  // For messages, with a trailing separator.
  const std::string& path() const;
  // A path that names this folder itself for the engine's own writers (CreateTable): the open
  // folder where the system has such names (/proc/self/fd/<n>/), path() elsewhere.
  std::string ioPath() const;
  // `bytes` as a new file `name`, never written into what stands there: where the name is taken,
  // `replace` replaces a regular file by a rename; anything else there, or any file without
  // `replace`, leaves the name to what holds it, and the next free one ("<stem>-2<ext>", ...) is
  // taken. `written` is the name the file got.
  Status Write(const std::string& name, ByteView bytes, bool replace, std::string& written);

 private:
  std::unique_ptr<PinnedFolder> folder_;
};

}  // namespace engine
