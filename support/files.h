// Durable file operations, behind an interface so that tests can count what is opened
// and check the order of writes, syncs and renames.
//
// A file is published durably: written under a temporary name in its directory, fsync'ed, renamed
// into place, and the directory fsync'ed after the rename, so that after a power loss the name
// holds the old or the new contents, never an empty or partial file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/unique_fd.h"

namespace support {

// Thin wrappers of the system calls, returning -1 with errno set as they do.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int Open(const std::string& path, int flags, mode_t mode);
  virtual ssize_t Read(int fd, void* buf, size_t n);
  virtual ssize_t Write(int fd, const void* buf, size_t n);
  virtual int Fsync(int fd);
  virtual int Close(int fd);
  virtual int Rename(const std::string& from, const std::string& to);
  virtual int Unlink(const std::string& path);
};

// The process-wide real file operations.
FileOps& SystemFileOps();

// The whole of a file; the error names the path.
support::Result<std::string> ReadWhole(FileOps& ops, const std::string& path);
// The first n bytes of a file (fewer when it is shorter).
support::Result<std::string> ReadHead(FileOps& ops, const std::string& path, size_t n);

// Fsyncs the file at from, renames it to to and fsyncs the directory dir.
support::Status SyncAndRename(FileOps& ops, const std::string& from, const std::string& to,
                              const std::string& dir);
// The two halves of SyncAndRename, for a caller that syncs one file while it writes the next.
support::Status SyncFile(FileOps& ops, const std::string& path);
support::Status RenameAndSyncDir(FileOps& ops, const std::string& from, const std::string& to,
                                 const std::string& dir);

// Writes text to dir/name through a temporary file in dir (hidden: ".<name>.tmp", so listings
// that skip dot files never see it), published as above. A failure before
// the temporary file exists is the create error; any later one is the write error, and the
// temporary file is removed.
struct WriteResult {
  std::optional<support::Error> Create;
  std::optional<support::Error> Write;
};
WriteResult ReplaceFile(FileOps& ops, const std::string& dir, const std::string& name,
                        std::string_view text);
// The same for text given in pieces, written one after the other (no copy of a large text).
WriteResult ReplaceFile(FileOps& ops, const std::string& dir, const std::string& name,
                        std::initializer_list<std::string_view> pieces);

// Appends bytes to path (created when missing) and fsyncs it. A new file's directory entry is
// made durable by fsync'ing dir too.
support::Status AppendDurably(FileOps& ops, const std::string& path, const std::string& dir,
                              std::string_view bytes);

// Below a tree's root, only what the program made itself is followed: a symbolic link planted
// there (to another disk, say) is refused, never written through.
//
// The cause of every refusal of a planted symbolic link, for callers that retry later.
const support::Error& ErrSymlink();

// The directory root/relative, each name of relative opened without following a symbolic link
// (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, else one
// O_NOFOLLOW openat per name); root itself is followed. create: missing directories are made
// with bits 0755. relative may be empty (root itself); "..", "." and empty names are refused.
support::Result<UniqueFd> OpenDirBeneath(const std::string& root, std::string_view relative,
                                         bool create);

// True when the status query of path succeeds.
bool Exists(const std::string& path);

struct DirEntry {
  std::string Name;
  bool IsDir = false;  // the entry itself, not what a symbolic link points to

  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// The entries of a directory ("." and ".." left out) sorted by name, or the listing error.
[[nodiscard]] support::Result<std::vector<DirEntry>> ReadDir(const std::string& path);

// Creates path and every missing parent with bits 0755 (whatever the umask); an existing
// directory is no error. For paths outside a tree of the program's own (see OpenDirBeneath).
[[nodiscard]] support::Status MkdirAll(const std::string& path);

// Splits a path into its directory and last name ("a/b/c" -> "a/b", "c"; "c" -> ".", "c").
struct PathParts {
  std::string Dir;
  std::string Name;
};
PathParts SplitPath(std::string_view path);

}  // namespace support
