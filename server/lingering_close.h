#pragma once
// A close that does not lose the connection's last words.
//
// Closing a TCP socket while the peer's bytes wait unread in it (or arrive after it) makes the
// kernel answer with a reset instead of an orderly end, and a reset lets the peer's side throw
// away what it has not read yet: the close frame that says why (1009 for a message too large,
// 1002 for a broken frame) is lost exactly when a client is still sending, which is when the
// server refuses something. So the server ends a connection as web servers long have: once its
// last bytes are with the kernel it sends its end of the stream (shutdown for writing), then
// reads and drops whatever the peer still sends until the peer ends its side too, and only then
// closes the descriptor.
//
// Bounds, as a peer need not co-operate: a lingering descriptor is closed after 2 s or once
// 4 MiB have been dropped, whichever comes first; at most setMostLingering()'s number linger at
// once (4,096 unless told), and beyond that a descriptor is closed at once. A lingering
// descriptor costs the descriptor and its kernel buffers, nothing of the connection's objects,
// which are gone; the server keeps room for them beside its connections (server.cpp), so that
// peers made to linger cannot take the descriptors new connections and the store need.
//
// Errors: none reported; any failure of a read ends the linger and closes the descriptor.
// Threads: closeLingering() may be called from any thread and never blocks; one thread of its
// own, started on first use, reads the lingering descriptors. At process exit the kernel closes
// whatever still lingers.
namespace zel::server {

// Takes over fd, a connected TCP socket whose last bytes have been handed to the kernel (the
// caller closes nothing of it afterwards, its own duplicate aside).
void closeLingering(int fd);

// How many may linger at once from now on.
void setMostLingering(int most);

// How many descriptors linger now (for the tests).
int lingeringCount();

}  // namespace zel::server
