#pragma once
// A database file only its owner may read, without disturbing the locks on it.
//
// SQLite creates a file with the process's umask, which on most machines lets every user read
// it; what the stores keep (answers, names, payments, password hashes) is the owner's alone.
// makePrivateFile makes the file if it is not there (read-write for the owner only) and takes
// every other permission off one that is, and off its -wal, -shm and -journal files where they exist
// (SQLite gives those the main file's permissions when it makes them, so a new store needs
// nothing more). A store made world-readable by an older version is made private so.
//
// An existing file is never opened: POSIX drops every lock a process holds on a file when any
// descriptor of it is closed, so opening and closing it beside this process's open connections
// would take their locks away, and other programs on the store would take it for closed (the
// last of them to close removes the log from under this one).
//
// Errors: none reported; a file that cannot be made or changed is left to SQLite's own open to
// report. Not followed through a symbolic link. On Windows it does nothing.
// Threads: any.
#include <QString>

namespace zel {

void makePrivateFile(const QString& file);

}  // namespace zel
