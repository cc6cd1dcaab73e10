#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>

// An SQLite VFS over the system's "unix" one that can cut the power at a
// chosen write, registered as the process's default so that every
// connection (the history writer's, the outbox's) goes through it.
//
// What a power cut does to a file: the kernel's page cache is lost, and the
// disk keeps what was synced. Writes go through to the real file as usual
// (every connection of the process sees them, as through the page cache),
// but before a block is first changed after a sync, its bytes as synced are
// kept aside, with the file's size at that sync. At the cut those bytes are
// written back and the size restored: the file is as the disk held it.
//
// Names in a directory are durable only once the directory is synced, as
// POSIX has it: the unix VFS syncs it on the first sync of a journal or a
// write-ahead log it created, and on a delete that asks for it. Until then
// a file made goes at the cut, and a file deleted comes back with what its
// last sync left in it (a rollback journal deleted to commit is hot again,
// as SQLite expects). The shared-memory WAL index goes, as memory does.
// Then the process ends at once: nothing after the cut reaches a file.
//
// xSync only marks the file (and its directory) synced and does not call
// fsync: the machine itself never loses power here, and the cut alone
// decides what survived, so a hundred runs cost no disk flushes.
//
// A write is an xWrite, xTruncate or xDelete; write N never happens.
namespace smd_test {

class PowerCutVfs {
 public:
  // How a child whose power was cut exits.
  static constexpr int kCutExitCode = 86;
  // The model could not keep or restore a file's synced bytes: the run tells nothing.
  static constexpr int kModelFailedExitCode = 87;

  // The process's one instance, registered as the default VFS at the first
  // call; for a child process, before it opens any connection.
  static PowerCutVfs& install() {
    // Never freed: connections may use it up to the process's end.
    static PowerCutVfs* vfs = new PowerCutVfs();
    return *vfs;
  }

  // Cuts the power at write `n` counted from the installation (0: never).
  // With a seed, the disk had written some of what was not synced, in any
  // order: each block changed since the sync keeps its new bytes or its
  // synced ones by a draw, a file whose size changed keeps its new size or
  // its synced one, and a block of its growth the disk never got reads as
  // zeros. Without one it kept only what was synced.
  void cut_at(std::uint64_t n, std::optional<std::uint32_t> scatter_seed = std::nullopt) {
    std::lock_guard<std::mutex> lock(mutex_);
    cut_at_ = n;
    if (scatter_seed) scatter_.emplace(*scatter_seed);
  }

  std::uint64_t writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

 private:
  // The bytes a block of a file held at its last sync are kept per block of this size.
  static constexpr sqlite3_int64 kBlock = 512;

  struct FileState {
    bool exists = true;
    bool name_synced = true;  // its directory was synced since the file was made
    bool dirty = false;       // changed since its last sync
    sqlite3_int64 synced_size = 0;
    std::map<sqlite3_int64, std::string> synced_blocks;  // by offset, changed since the sync
    // A file deleted at this path, its directory not synced since: what
    // the disk still holds of it.
    std::optional<std::string> deleted_content;
  };

  // Ahead of the unix VFS's own file, which follows it in the same
  // allocation; SQLite aligns that allocation to 8 bytes only.
  struct CutFile {
    sqlite3_file base;
    PowerCutVfs* vfs;
    const std::string* path;  // null for a temporary file, which no cut concerns
    bool sync_directory;      // at the first sync, as the unix VFS does for what it made
  };
  static_assert(sizeof(CutFile) % 8 == 0, "the unix VFS's file must stay 8-byte aligned");

  static sqlite3_file* real(sqlite3_file* file) {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(CutFile));
  }
  static CutFile* cut_file(sqlite3_file* file) { return reinterpret_cast<CutFile*>(file); }
  static PowerCutVfs* of(sqlite3_vfs* vfs) { return static_cast<PowerCutVfs*>(vfs->pAppData); }

  PowerCutVfs() : unix_(sqlite3_vfs_find("unix")) {
    if (unix_ == nullptr) {
      std::fprintf(stderr, "power-cut VFS: SQLite has no \"unix\" VFS\n");
      std::abort();
    }
    vfs_.iVersion = unix_->iVersion;
    vfs_.szOsFile = static_cast<int>(sizeof(CutFile)) + unix_->szOsFile;
    vfs_.mxPathname = unix_->mxPathname;
    vfs_.zName = "power-cut";
    vfs_.pAppData = this;
    vfs_.xOpen = &open_file;
    vfs_.xDelete = &delete_file;
    vfs_.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
      return of(v)->unix_->xAccess(of(v)->unix_, name, flags, out);
    };
    vfs_.xFullPathname = [](sqlite3_vfs* v, const char* name, int size, char* out) {
      return of(v)->unix_->xFullPathname(of(v)->unix_, name, size, out);
    };
    vfs_.xDlOpen = [](sqlite3_vfs* v, const char* name) {
      return of(v)->unix_->xDlOpen(of(v)->unix_, name);
    };
    vfs_.xDlError = [](sqlite3_vfs* v, int size, char* out) {
      of(v)->unix_->xDlError(of(v)->unix_, size, out);
    };
    vfs_.xDlSym = [](sqlite3_vfs* v, void* handle, const char* symbol) {
      return of(v)->unix_->xDlSym(of(v)->unix_, handle, symbol);
    };
    vfs_.xDlClose = [](sqlite3_vfs* v, void* handle) {
      of(v)->unix_->xDlClose(of(v)->unix_, handle);
    };
    vfs_.xRandomness = [](sqlite3_vfs* v, int size, char* out) {
      return of(v)->unix_->xRandomness(of(v)->unix_, size, out);
    };
    vfs_.xSleep = [](sqlite3_vfs* v, int us) { return of(v)->unix_->xSleep(of(v)->unix_, us); };
    vfs_.xCurrentTime = [](sqlite3_vfs* v, double* out) {
      return of(v)->unix_->xCurrentTime(of(v)->unix_, out);
    };
    vfs_.xGetLastError = [](sqlite3_vfs* v, int size, char* out) {
      return of(v)->unix_->xGetLastError(of(v)->unix_, size, out);
    };
    vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
      return of(v)->unix_->xCurrentTimeInt64(of(v)->unix_, out);
    };
    vfs_.xSetSystemCall = [](sqlite3_vfs* v, const char* name, sqlite3_syscall_ptr call) {
      return of(v)->unix_->xSetSystemCall(of(v)->unix_, name, call);
    };
    vfs_.xGetSystemCall = [](sqlite3_vfs* v, const char* name) {
      return of(v)->unix_->xGetSystemCall(of(v)->unix_, name);
    };
    vfs_.xNextSystemCall = [](sqlite3_vfs* v, const char* name) {
      return of(v)->unix_->xNextSystemCall(of(v)->unix_, name);
    };
    set_file_methods();
    if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) {
      std::fprintf(stderr, "power-cut VFS: cannot register it\n");
      std::abort();
    }
  }

  // Every method forwards to the unix file; the writes, truncations and
  // syncs are also noted.
  void set_file_methods() {
    methods_.iVersion = 3;
    methods_.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
    methods_.xRead = [](sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
      return real(f)->pMethods->xRead(real(f), out, amount, offset);
    };
    methods_.xWrite = [](sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
      return cut_file(f)->vfs->write(f, data, amount, offset);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
      return cut_file(f)->vfs->truncate(f, size);
    };
    methods_.xSync = [](sqlite3_file* f, int) { return cut_file(f)->vfs->sync(f); };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
      return real(f)->pMethods->xFileSize(real(f), size);
    };
    methods_.xLock = [](sqlite3_file* f, int level) {
      return real(f)->pMethods->xLock(real(f), level);
    };
    methods_.xUnlock = [](sqlite3_file* f, int level) {
      return real(f)->pMethods->xUnlock(real(f), level);
    };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return real(f)->pMethods->xCheckReservedLock(real(f), out);
    };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* argument) {
      // A size hint may grow the file outside xWrite: its synced size is taken first.
      if (op == SQLITE_FCNTL_SIZE_HINT) cut_file(f)->vfs->note_change(f);
      return real(f)->pMethods->xFileControl(real(f), op, argument);
    };
    methods_.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
      return real(f)->pMethods->xDeviceCharacteristics(real(f));
    };
    methods_.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
      cut_file(f)->vfs->note_shared_memory(f);
      return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
    };
    methods_.xShmLock = [](sqlite3_file* f, int offset, int count, int flags) {
      return real(f)->pMethods->xShmLock(real(f), offset, count, flags);
    };
    methods_.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
    methods_.xShmUnmap = [](sqlite3_file* f, int delete_flag) {
      return real(f)->pMethods->xShmUnmap(real(f), delete_flag);
    };
    methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
      return real(f)->pMethods->xFetch(real(f), offset, amount, out);
    };
    methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
      return real(f)->pMethods->xUnfetch(real(f), offset, page);
    };
  }

  static int open_file(sqlite3_vfs* v, const char* name, sqlite3_file* file, int flags,
                       int* out_flags) {
    PowerCutVfs& self = *of(v);
    CutFile* cut = cut_file(file);
    cut->base.pMethods = nullptr;
    cut->vfs = &self;
    cut->path = nullptr;
    // The unix VFS syncs the directory of a journal or log it opens to create.
    const int type = flags & 0x0FFFFF00;
    cut->sync_directory = (flags & SQLITE_OPEN_CREATE) != 0 &&
                          (type == SQLITE_OPEN_MAIN_JOURNAL || type == SQLITE_OPEN_SUPER_JOURNAL ||
                           type == SQLITE_OPEN_WAL);
    std::lock_guard<std::mutex> lock(self.mutex_);
    const bool existed = name != nullptr && ::access(name, F_OK) == 0;
    const int rc = self.unix_->xOpen(self.unix_, name, real(file), flags, out_flags);
    // SQLite closes a file whose methods are set, even when the open failed.
    if (real(file)->pMethods == nullptr) return rc;
    cut->base.pMethods = &self.methods_;
    if (rc != SQLITE_OK || name == nullptr) return rc;
    auto entry = self.files_.try_emplace(name).first;
    FileState& state = entry->second;
    if (!state.exists || !existed) {
      state.exists = true;
      state.dirty = false;
      state.synced_blocks.clear();
    }
    if (!existed) state.name_synced = false;
    cut->path = &entry->first;
    return rc;
  }

  static int delete_file(sqlite3_vfs* v, const char* name, int sync_directory) {
    PowerCutVfs& self = *of(v);
    std::lock_guard<std::mutex> lock(self.mutex_);
    self.count_write();
    auto entry = self.files_.find(name);
    if (entry != self.files_.end() && entry->second.exists) {
      FileState& state = entry->second;
      // A file whose name was never synced leaves what was there before it.
      if (state.name_synced) state.deleted_content = synced_content(entry->first, state);
      state.exists = false;
      state.dirty = false;
      state.synced_blocks.clear();
    }
    if (sync_directory) self.sync_directory_of(name);
    return self.unix_->xDelete(self.unix_, name, sync_directory);
  }

  int write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    count_write();
    if (cut_file(f)->path != nullptr && !keep_synced_blocks(f, offset, offset + amount)) {
      return SQLITE_IOERR_WRITE;
    }
    return real(f)->pMethods->xWrite(real(f), data, amount, offset);
  }

  int truncate(sqlite3_file* f, sqlite3_int64 size) {
    std::lock_guard<std::mutex> lock(mutex_);
    count_write();
    if (cut_file(f)->path != nullptr &&
        !keep_synced_blocks(f, size, std::numeric_limits<sqlite3_int64>::max())) {
      return SQLITE_IOERR_TRUNCATE;
    }
    return real(f)->pMethods->xTruncate(real(f), size);
  }

  int sync(sqlite3_file* f) {
    std::lock_guard<std::mutex> lock(mutex_);
    CutFile* file = cut_file(f);
    if (file->path != nullptr) {
      FileState& state = files_.at(*file->path);
      state.dirty = false;
      state.synced_blocks.clear();
      if (file->sync_directory) sync_directory_of(*file->path);
    }
    file->sync_directory = false;
    return SQLITE_OK;
  }

  // Every name in the directory of `path` as it is now is durable.
  void sync_directory_of(const std::string& path) {
    const std::string directory = path.substr(0, path.rfind('/') + 1);
    for (auto& [name, state] : files_) {
      if (name.compare(0, directory.size(), directory) != 0 ||
          name.find('/', directory.size()) != std::string::npos) {
        continue;
      }
      state.name_synced = state.exists;
      state.deleted_content.reset();
    }
  }

  void note_change(sqlite3_file* f) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cut_file(f)->path != nullptr) keep_synced_blocks(f, 0, 0);
  }

  void note_shared_memory(sqlite3_file* f) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const std::string* path = cut_file(f)->path) shared_memory_.insert(*path + "-shm");
  }

  // Keeps the synced bytes of the blocks in [begin, end) not kept since the
  // last sync; false when they cannot be read.
  bool keep_synced_blocks(sqlite3_file* f, sqlite3_int64 begin, sqlite3_int64 end) {
    FileState& state = files_.at(*cut_file(f)->path);
    if (!state.dirty) {
      if (real(f)->pMethods->xFileSize(real(f), &state.synced_size) != SQLITE_OK) return false;
      state.dirty = true;
    }
    end = std::min(end, state.synced_size);
    for (sqlite3_int64 block = begin / kBlock * kBlock; block < end; block += kBlock) {
      if (state.synced_blocks.count(block) != 0) continue;
      std::string bytes(static_cast<std::size_t>(std::min(kBlock, state.synced_size - block)), 0);
      if (real(f)->pMethods->xRead(real(f), bytes.data(), static_cast<int>(bytes.size()), block) !=
          SQLITE_OK) {
        return false;
      }
      state.synced_blocks.emplace(block, std::move(bytes));
    }
    return true;
  }

  // The file's content as its last sync left it.
  static std::string synced_content(const std::string& path, const FileState& state) {
    std::ifstream in(path, std::ios::binary);
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!state.dirty) return content;
    content.resize(static_cast<std::size_t>(state.synced_size));
    for (const auto& [offset, bytes] : state.synced_blocks) {
      content.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
    }
    return content;
  }

  // Under mutex_: counts a write, and at the chosen one cuts the power.
  void count_write() {
    if (++writes_ == cut_at_) cut_power();
  }

  [[noreturn]] void cut_power() {
    bool restored = true;
    for (const auto& [path, state] : files_) {
      const bool stays = state.exists && state.name_synced;
      if (state.exists && !stays) {
        ::unlink(path.c_str());
      } else if (stays && state.dirty) {
        restored = restore(path, state, scatter_ ? &*scatter_ : nullptr) && restored;
      }
      if (state.deleted_content && !stays) {
        restored = write_whole(path, *state.deleted_content) && restored;
      }
    }
    for (const std::string& path : shared_memory_) ::unlink(path.c_str());
    if (!restored) {
      std::fprintf(stderr, "power-cut VFS: cannot put the files back as synced\n");
      ::_exit(kModelFailedExitCode);
    }
    ::_exit(kCutExitCode);
  }

  static bool restore(const std::string& path, const FileState& state, std::mt19937* scatter) {
    // True: the disk got this change before the power went.
    const auto reached_disk = [scatter] { return scatter != nullptr && ((*scatter)() & 1) != 0; };
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0;
    const sqlite3_int64 size = reached_disk() ? info.st_size : state.synced_size;
    ok = ok && ::ftruncate(fd, size) == 0;
    const std::string zeros(kBlock, '\0');
    for (sqlite3_int64 at = state.synced_size; at < size;) {
      const sqlite3_int64 next = std::min((at / kBlock + 1) * kBlock, size);
      if (!reached_disk()) {
        ok = ok && ::pwrite(fd, zeros.data(), next - at, at) == next - at;
      }
      at = next;
    }
    for (const auto& [offset, bytes] : state.synced_blocks) {
      if (offset >= size || reached_disk()) continue;
      const auto length =
          static_cast<ssize_t>(std::min<sqlite3_int64>(bytes.size(), size - offset));
      ok = ok && ::pwrite(fd, bytes.data(), length, offset) == length;
    }
    return ::close(fd) == 0 && ok;
  }

  static bool write_whole(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok =
        ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return ::close(fd) == 0 && ok;
  }

  sqlite3_vfs* const unix_;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  mutable std::mutex mutex_;
  std::map<std::string, FileState> files_;  // nodes never erased: open files point at their keys
  std::set<std::string> shared_memory_;
  std::uint64_t writes_ = 0;
  std::uint64_t cut_at_ = 0;
  std::optional<std::mt19937> scatter_;
};

}  // namespace smd_test
