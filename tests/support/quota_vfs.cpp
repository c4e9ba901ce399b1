/*
 * Wraps whatever SQLite VFS is the default at install time, so that every file is opened through
 * it. Each handle is a File header with the platform's own handle placed right after it in one
 * allocation, and nearly every call is forwarded to the platform's methods. Writes that grow a
 * named file are checked, under the shared mutex, against the quota and the summed recorded sizes
 * of all tracked files. A refused write returns SQLITE_FULL and bumps a counter. Sizes are
 * recorded at open and after a successful growing write or truncate, and are dropped on delete.
 */
#include "quota_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace zel::test::quota_vfs {

namespace {

// One process-wide instance. mu guards sizes and quota; refused is atomic so refusals() can read
// it without taking the lock.
struct State {
  std::mutex mu;
  // Keyed by the name SQLite passed to xOpen, so several handles on one name share a single entry
  // and their bytes count once.
  std::map<std::string, int64_t> sizes;  // file -> bytes, shared by every handle on it
  // -1 means unlimited; xWrite skips the check for any negative value.
  int64_t quota = -1;
  std::atomic<int64_t> refused{0};
  // The VFS that was the default when install() ran; every call ends up in it.
  sqlite3_vfs* real = nullptr;
  // The struct registered with SQLite. It lives in the static state because it must outlive every
  // connection.
  sqlite3_vfs vfs{};
};

State& state() {
  static State s;
  return s;
}

// Caller must hold s.mu. The sum runs over every tracked file, closed or open.
int64_t usedLocked(const State& s) {
  int64_t total = 0;
  for (const auto& [name, size] : s.sizes) total += size;
  return total;
}

// Our file: the platform's file follows it in the same allocation.
struct File {
  // Must be the first member: SQLite hands back a pointer to the start of the allocation, and
  // self() casts that pointer to File.
  sqlite3_file base;
  std::string* name;  // null for files that do not count (temporary files)
  // The platform handle starts right after File. This is why install() sets szOsFile to
  // sizeof(File) plus the platform's size.
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

File* self(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

// The platform handle is closed only if its open succeeded, which is when pMethods is set. The
// size entry stays, so a closed file's bytes still count until it is deleted.
int xClose(sqlite3_file* f) {
  File* p = self(f);
  const int rc = p->real()->pMethods ? p->real()->pMethods->xClose(p->real()) : SQLITE_OK;
  delete p->name;
  p->name = nullptr;
  return rc;
}
int xRead(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) { return self(f)->real()->pMethods->xRead(self(f)->real(), buf, amt, off); }
// Only the growth past the recorded end is charged. For example, with a 4096-byte file, a
// 4096-byte write at offset 4096 ends at 8192 and is refused if used plus 4096 exceeds the quota.
// Overwrites inside the file pass through unchecked. The lock is held across the real write, so
// two growing writes cannot both pass the same check.
int xWrite(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  File* p = self(f);
  if (p->name) {
    State& s = state();
    std::lock_guard g(s.mu);
    int64_t& size = s.sizes[*p->name];
    const int64_t end = off + amt;
    if (end > size) {
      if (s.quota >= 0 && usedLocked(s) + (end - size) > s.quota) {
        ++s.refused;
        return SQLITE_FULL;
      }
      const int rc = p->real()->pMethods->xWrite(p->real(), buf, amt, off);
      // The size advances only when the platform write succeeded, so a failed write is not
      // charged.
      if (rc == SQLITE_OK) size = end;
      return rc;
    }
  }
  return p->real()->pMethods->xWrite(p->real(), buf, amt, off);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  File* p = self(f);
  // The recorded size becomes the requested size only once the platform has applied it; shrinking
  // frees quota for later writes.
  const int rc = p->real()->pMethods->xTruncate(p->real(), size);
  if (rc == SQLITE_OK && p->name) {
    std::lock_guard g(state().mu);
    state().sizes[*p->name] = size;
  }
  return rc;
}
int xSync(sqlite3_file* f, int flags) { return self(f)->real()->pMethods->xSync(self(f)->real(), flags); }
int xFileSize(sqlite3_file* f, sqlite3_int64* size) { return self(f)->real()->pMethods->xFileSize(self(f)->real(), size); }
int xLock(sqlite3_file* f, int l) { return self(f)->real()->pMethods->xLock(self(f)->real(), l); }
int xUnlock(sqlite3_file* f, int l) { return self(f)->real()->pMethods->xUnlock(self(f)->real(), l); }
int xCheckReservedLock(sqlite3_file* f, int* out) { return self(f)->real()->pMethods->xCheckReservedLock(self(f)->real(), out); }
int xFileControl(sqlite3_file* f, int op, void* arg) {
  // A size hint would grow the file behind the quota's back: refuse it, SQLite goes without.
  if (op == SQLITE_FCNTL_SIZE_HINT || op == SQLITE_FCNTL_CHUNK_SIZE) return SQLITE_NOTFOUND;
  return self(f)->real()->pMethods->xFileControl(self(f)->real(), op, arg);
}
int xSectorSize(sqlite3_file* f) { return self(f)->real()->pMethods->xSectorSize(self(f)->real()); }
int xDeviceCharacteristics(sqlite3_file* f) { return self(f)->real()->pMethods->xDeviceCharacteristics(self(f)->real()); }
int xShmMap(sqlite3_file* f, int pg, int sz, int extend, void volatile** pp) {
  return self(f)->real()->pMethods->xShmMap(self(f)->real(), pg, sz, extend, pp);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) { return self(f)->real()->pMethods->xShmLock(self(f)->real(), offset, n, flags); }
void xShmBarrier(sqlite3_file* f) { self(f)->real()->pMethods->xShmBarrier(self(f)->real()); }
int xShmUnmap(sqlite3_file* f, int del) { return self(f)->real()->pMethods->xShmUnmap(self(f)->real(), del); }
int xFetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** pp) {
  *pp = nullptr;  // no memory mapping: every write goes through xWrite
  (void)f, (void)off, (void)amt;
  return SQLITE_OK;
}
// Nothing to release, since xFetch never hands out a mapping.
int xUnfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

// A version-3 table, so it carries the shared-memory and fetch methods. The entries must follow
// the field order of sqlite3_io_methods.
const sqlite3_io_methods kMethods = {3,         xClose,      xRead,      xWrite,          xTruncate,   xSync,
                                     xFileSize, xLock,       xUnlock,    xCheckReservedLock, xFileControl, xSectorSize,
                                     xDeviceCharacteristics, xShmMap, xShmLock, xShmBarrier, xShmUnmap, xFetch, xUnfetch};

// pMethods stays null until the platform open succeeds, so a failed open leaves nothing for SQLite
// to close.
int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  State& s = state();
  File* p = self(f);
  p->name = nullptr;
  p->base.pMethods = nullptr;
  const int rc = s.real->xOpen(s.real, name, p->real(), flags, outFlags);
  if (rc != SQLITE_OK) return rc;
  p->base.pMethods = &kMethods;
  // A null name means a temporary file, which is never tracked. The starting size comes from the
  // platform, so data already on disk counts from the first open, and a reopen resets the entry to
  // the current size.
  if (name) {
    p->name = new std::string(name);
    sqlite3_int64 size = 0;
    p->real()->pMethods->xFileSize(p->real(), &size);
    std::lock_guard g(s.mu);
    s.sizes[*p->name] = size;
  }
  return SQLITE_OK;
}
int xDelete(sqlite3_vfs*, const char* name, int syncDir) {
  State& s = state();
  const int rc = s.real->xDelete(s.real, name, syncDir);
  if (rc == SQLITE_OK) {
    std::lock_guard g(s.mu);
    // The entry is erased only after a successful delete, and that is what returns its bytes to
    // the quota.
    s.sizes.erase(name);
  }
  return rc;
}
// The remaining VFS methods forward unchanged to the platform VFS.
int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) { return state().real->xAccess(state().real, name, flags, out); }
int xFullPathname(sqlite3_vfs*, const char* name, int n, char* out) { return state().real->xFullPathname(state().real, name, n, out); }
void* xDlOpen(sqlite3_vfs*, const char* name) { return state().real->xDlOpen(state().real, name); }
void xDlError(sqlite3_vfs*, int n, char* msg) { state().real->xDlError(state().real, n, msg); }
void (*xDlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return state().real->xDlSym(state().real, h, sym); }
void xDlClose(sqlite3_vfs*, void* h) { state().real->xDlClose(state().real, h); }
int xRandomness(sqlite3_vfs*, int n, char* out) { return state().real->xRandomness(state().real, n, out); }
int xSleep(sqlite3_vfs*, int us) { return state().real->xSleep(state().real, us); }
int xCurrentTime(sqlite3_vfs*, double* t) { return state().real->xCurrentTime(state().real, t); }
int xGetLastError(sqlite3_vfs*, int n, char* out) { return state().real->xGetLastError(state().real, n, out); }
int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* t) { return state().real->xCurrentTimeInt64(state().real, t); }

}  // namespace

void install() {
  static std::once_flag once;
  // call_once keeps repeated install() calls from registering twice. Passing 1 to
  // sqlite3_vfs_register makes this VFS the default for connections opened afterwards.
  std::call_once(once, [] {
    State& s = state();
    // A null name asks SQLite for the current default VFS.
    s.real = sqlite3_vfs_find(nullptr);
    sqlite3_vfs& v = s.vfs;
    v.iVersion = 2;
    v.szOsFile = int(sizeof(File)) + s.real->szOsFile;
    v.mxPathname = s.real->mxPathname;
    v.zName = "zel-quota";
    v.xOpen = xOpen;
    v.xDelete = xDelete;
    v.xAccess = xAccess;
    v.xFullPathname = xFullPathname;
    v.xDlOpen = xDlOpen;
    v.xDlError = xDlError;
    v.xDlSym = xDlSym;
    v.xDlClose = xDlClose;
    v.xRandomness = xRandomness;
    v.xSleep = xSleep;
    v.xCurrentTime = xCurrentTime;
    v.xGetLastError = xGetLastError;
    v.xCurrentTimeInt64 = xCurrentTimeInt64;
    sqlite3_vfs_register(&v, 1);
  });
}

int64_t used() {
  std::lock_guard g(state().mu);
  return usedLocked(state());
}

// Applies to later writes only. A quota below used() shrinks nothing; it only refuses any further
// growth.
void setQuota(int64_t bytes) {
  std::lock_guard g(state().mu);
  state().quota = bytes;
}

int64_t refusals() { return state().refused.load(); }

}  // namespace zel::test::quota_vfs
