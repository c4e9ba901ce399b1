#pragma once
// Notices sign-ins ended elsewhere: when an account is disabled, deleted or given a new
// password (by the console, or by the owner on another connection), the identity store keeps a
// row session_ends(uid, at). A watch polls those rows on a thread of its own and reports the
// accounts named since its last look, so that a process holding sign-ins open (every connection
// of a server, the app on one machine) asks again for those accounts only: one small indexed
// query per interval for the whole process, instead of a look at the store with every call.
//
// Times are the ending process's clock: rows are read again for a while after the newest one
// seen (kSkewMs), so a row written late or by a machine whose clock is behind is still noticed;
// an account may then be reported twice, which costs a repeated check and nothing else.
//
// Threads: onEnded runs on the watch's thread; the destructor stops it and waits for it. Store
// failures are logged and retried at the next interval.
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/identity/identity_db.h"

namespace zel::identity {

class SessionEndWatch {
 public:
  static constexpr int64_t kSkewMs = 60 * 1000;

  // db: a connection of the watch's own (used on its thread only).
  SessionEndWatch(std::unique_ptr<Database> db, int intervalMs,
                  std::function<void(const std::vector<QString>& uids)> onEnded);
  ~SessionEndWatch();
  SessionEndWatch(const SessionEndWatch&) = delete;
  SessionEndWatch& operator=(const SessionEndWatch&) = delete;

 private:
  void run();
  void poll(bool report);

  std::unique_ptr<Database> db_;
  const int intervalMs_;
  std::function<void(const std::vector<QString>&)> onEnded_;
  int64_t latest_ = 0;
  std::map<QString, int64_t> reported_;  // uid → the time of the row last reported

  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zel::identity
