#pragma once
// A small disk inside the test process: a SQLite VFS over the platform's own that refuses to
// grow files past a byte quota, failing the write with SQLITE_FULL as a full disk does. It works
// without privileges on every machine, where a real small file system needs root.
//
// install() makes it SQLite's default VFS for the rest of the process (every connection opened
// after that goes through it); the quota starts unlimited. What counts is the size of every file
// opened through it (store, log; not the shared-memory index), each counted once however many
// connections hold it. Thread-safe.
#include <cstdint>

namespace zel::test::quota_vfs {

void install();
// Bytes all files hold now.
int64_t used();
// Growth past this many bytes in all fails; negative = unlimited.
void setQuota(int64_t bytes);
// How many writes were refused so far.
int64_t refusals();

}  // namespace zel::test::quota_vfs
