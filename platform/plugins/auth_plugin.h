#pragma once
// The host side of the authentication channel: the app's sign-in calls, run on the identity
// service, and the auth-state stream.
//
// Methods on channels::kAuth (arguments and results are Value maps):
//   "currentUser"                     {}                       -> state
//   "signInWithEmailAndPassword"      {email, password}        -> state
//   "createUserWithEmailAndPassword"  {email, password}        -> state
//   "signInWithCredential"            {credential}             -> state
//   "reauthenticateWithCredential"    {credential}             -> state
//   "updatePassword"                  {newPassword}            -> state
//   "deleteUser"                      {}                       -> state
//   "sendPasswordResetEmail"          {email}                  -> state + {resetMail: "sent"|"outbox"}
//   "signOut"                         {}                       -> state
// "resetMail" says where reset mails go: "sent" through a mail relay to the address, or "outbox"
// to wait in the store's outbox for an administrator. It is the same whether or not the e-mail
// has an account.
// Listens on channels::kAuthEvents: each event is a state, the first one the current state.
//
//   state:      {user: user | null, version}   version grows with every change of the user
//   user:       {uid, email?, displayName?, photoUrl?, providerData: [{providerId}],
//                creationTime, lastSignInTime}   (times in ms since the epoch)
//   credential: {providerId: "password", email, password}
//             | {providerId: "google.com", idToken, accessToken}
//
// Errors carry the identity service's codes; malformed calls are "invalid-argument". Calls run
// one after another on a worker thread (password hashing takes a noticeable moment), so the
// plug-in's thread never waits for them. The plug-in lives on the thread that made it (the UI
// thread in the app, its connection's I/O thread in a server): the caller hook is told there.
#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/base/value.h"
#include "platform/engine/engine.h"
#include "platform/engine/messenger.h"
#include "platform/identity/identity_service.h"
#include "platform/plugins/deployment_settings.h"

namespace zel {
class SerialQueue;
class WorkerPool;
}  // namespace zel

namespace zel::plugins {

// How many password hashes each source (a network address) may have waiting or running at
// once, across every connection of a server. A hash costs a core and tens of megabytes for a
// noticeable moment: one address guessing from many connections takes its own share and no
// more, so that sign-ins from everywhere else keep their speed. Refusals are answered after a
// pause (kRefusalDelayMs), so that a refused source does not turn to flooding the server with
// calls answered at once. Thread-safe.
class HashGate {
 public:
  // How long a refused call waits for its "too-many-requests".
  static constexpr int kRefusalDelayMs = 1000;

  explicit HashGate(int perSource) : perSource_(perSource) {}
  // False when the source has its share in flight already.
  bool enter(const QString& source);
  void leave(const QString& source);

 private:
  const int perSource_;
  std::mutex m_;
  std::map<QString, int> inFlight_;
};

class AuthPlugin {
 public:
  // The service may come later (attach): the deployment is opened only when the app asks the
  // core plug-in to initialise. Until then calls answer "unavailable" and listens wait.
  // workers: the threads its calls run on, shared with other plug-ins (a server's connections);
  // none: a thread of its own.
  AuthPlugin(engine::Messenger* messenger, std::shared_ptr<identity::IdentityService> service = nullptr,
             std::shared_ptr<WorkerPool> workers = nullptr);
  ~AuthPlugin();
  AuthPlugin(const AuthPlugin&) = delete;
  AuthPlugin& operator=(const AuthPlugin&) = delete;

  void attach(std::shared_ptr<identity::IdentityService> service);
  std::shared_ptr<identity::IdentityService> service() const;

  // Told the uid of whoever is signed in (empty: nobody), on the thread that made the plug-in:
  // once on attach and after every change. The host connects the document-database plug-in's
  // setCaller here. A change reaches it before the reply of the call that made it.
  void setCallerHook(std::function<void(const QString& uid)> hook);
  // The same, with the account's e-mail (empty text when it has none, or nobody is signed in).
  void setCallerHook(std::function<void(const QString& uid, const QString& email)> hook);

  // Where this plug-in's calls come from, for the identity service's count of failed
  // sign-ins: a server names its connection's network address; empty (the default) means this
  // machine. With a gate, calls that hash a password beyond the source's share are refused
  // "too-many-requests". Set before the first call.
  void setSource(const QString& source, std::shared_ptr<HashGate> gate = nullptr);

  // Has the service ask the store whether its sign-in still stands (after the call running
  // now), ending it when it does not: the caller hook then hears "nobody".
  void recheckSession();

  static Value userValue(const identity::Account& account);
  static Value stateValue(const identity::IdentityService::State& state);

  struct State;

 private:
  QPointer<engine::Messenger> messenger_;
  std::shared_ptr<State> s_;
  std::unique_ptr<SerialQueue> calls_;
};

// Opens the deployment's identity service: its file in the store folder, this user's sign-in
// kept in the application-data folder, Google sign-in when the settings name a client id and a
// key set. Throws CloudException when the store cannot be opened.
std::shared_ptr<identity::IdentityService> openIdentityService(const DeploymentSettings& settings);

// Registers the plug-in without a service; the registrar keeps it alive. The returned pointer
// is for attaching the service once the deployment is opened (and for the caller hook).
std::shared_ptr<AuthPlugin> registerAuthPlugin(ZelPluginRegistrarRef registrar);

}  // namespace zel::plugins
