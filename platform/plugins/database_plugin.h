#pragma once
// The host side of the document-database channel: decodes the app's method calls and listens,
// checks each against the access rules for the signed-in caller, and runs it on a backend.
//
// Methods on channels::kDatabase (arguments and results are Value maps):
//   "get"       {path}                       -> document
//   "query"     {query}                      -> {docs: [document...]}
//   "aggregate" {query, kind: "count"|"sum", field} -> {value}
//   "commit"    {writes: [write...]}         -> {commitTime}
//   "newId"     {}                           -> {id}
// Listens on channels::kDatabaseEvents: {kind: "doc", path} or {kind: "query", query}; each
// event is a document or {docs: [...]}, the first one the current state.
//
//   document: {path, exists, data?, createTime?, updateTime?}
//   query:    {collection, filters: [{field, value}], orderBy?, descending?,
//              orderByDocumentId?, startAfter?, limit?, select?: [field...]}
//   write:    {op: "set"|"merge"|"update"|"delete"|"verify", path, data?,
//              exists?: false (must not exist), updateTime?: timestamp (must be unchanged)}
//
// Malformed calls (wrong types, unknown methods, bad paths) are answered "invalid-argument";
// refused ones "permission-denied", also when the store would have answered otherwise (a
// missing document, a precondition): the rules decide first. A "verify" write needs the right
// to read its document.
//
// Threads: the plug-in lives on the thread that made it (the UI thread in the app, its
// connection's I/O thread in a server) and is used there only. Method calls run on a thread of
// the plug-in's own (or on shared workers), one after another in the order they arrived, each
// for the caller signed in when it arrived; their results are answered through the
// MethodResult. A commit the backend finishes on another thread (DatabaseBackend::commitAsync)
// gives its worker back at once and is answered from that thread; the plug-in's next call
// still starts only after that answer. A listen's rules (its first check, and each snapshot's) read the store on a
// queue of the plug-in's own beside the calls' (on shared workers, or a thread of its own), one
// judgement after another, so a listen's snapshots are judged in the store's order;
// the plug-in's thread never waits for those reads. Events are sent, and listens ended, on the
// plug-in's thread, in that order: a listen ends once ("permission-denied" when its caller may
// no longer see it, the store's code when a read fails), and nothing of it is sent after. A
// judgement made for a caller who has since changed is never sent; the new caller's follows.
// Closing does not wait for a judgement under way: it finishes on its own and goes nowhere.
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/engine/messenger.h"
#include "platform/engine/method_channel.h"
#include "platform/plugins/access_rules.h"
#include "platform/plugins/database_backend.h"

namespace zel {
class WorkerPool;
}

namespace zel::plugins {

class DatabasePlugin {
 public:
  // Registers the method and event channel handlers on messenger. The backend may come later
  // (attach): the host registers its plug-ins before the deployment's store is opened, and
  // until then every call is answered "unavailable".
  // workers: the threads its calls run on, shared with other plug-ins (a server's connections);
  // none: a thread of its own. listenWorkers: the threads its listens are judged on, shared the
  // same way; none: the calls' workers (or, without those, a thread of its own).
  DatabasePlugin(engine::Messenger* messenger, std::shared_ptr<DatabaseBackend> backend = nullptr,
                 std::shared_ptr<WorkerPool> workers = nullptr, std::shared_ptr<WorkerPool> listenWorkers = nullptr);
  void attach(std::shared_ptr<DatabaseBackend> backend);
  // The deployment's settings of the rules (the grace period after an attempt's deadline),
  // for the requests that arrive from now on.
  void setRuleSettings(const RuleSettings& settings);
  ~DatabasePlugin();
  DatabasePlugin(const DatabasePlugin&) = delete;
  DatabasePlugin& operator=(const DatabasePlugin&) = delete;

  // The identity requests run for from now on; empty = signed out. Open listeners the new
  // caller may not see end with "permission-denied". email: the account's e-mail (empty text
  // when it has none), which the rules hold its profile's "email" to; nullopt leaves it unjudged.
  void setCaller(const QString& uid, std::optional<QString> email = std::nullopt);
  QString caller() const;

  // Runs one method call of the channel for uid, whoever the caller is now, in the same queue as
  // the channel's calls. A server answers many connections with one plug-in each and stamps
  // every call with the caller its connection had when the call arrived.
  void call(const QString& uid, const engine::MethodCall& call, const engine::MethodResult& result);

  // Where one call's time went, on the steady clock, for whoever tunes a server: queued when the
  // plug-in took it, started when a worker reached it, done when its answer was made (for a
  // commit the backend finished elsewhere, such as one that waited its turn in the server's
  // lanes without holding the worker, when it landed or failed there). A commit
  // also tells how often its rules ran (once per try: the backend tries again when what they
  // read changed before the commit landed), when the first and the last of those runs began,
  // and when the last ended; for other calls these are unset.
  struct CallTimes {
    using Clock = std::chrono::steady_clock;
    Clock::time_point queued, started, firstRules, lastRules, rulesEnded, done;
    int rulesRuns = 0;
  };
  // Called for each call run from now on, before its answer is given, on the thread that made
  // the answer (the worker, or whichever thread finished the commit); none (the default)
  // measures nothing.
  using CallObserver = std::function<void(const QString& method, const CallTimes& times)>;
  void setCallObserver(CallObserver observer);

  // Largest number of writes one commit may carry (checks of documents read come on top).
  static constexpr int kMaxWritesPerCommit = 400;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace zel::plugins
