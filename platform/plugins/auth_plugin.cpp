/*
 * Runs the app's sign-in calls on the identity service and streams its auth-state changes. The
 * method handler runs on the messenger's thread: it checks that a service is attached, takes a
 * place at the hash gate for calls that hash a password, and posts the call to a serial queue,
 * where runCall performs it and answers with the new state. The service's listener feeds State,
 * which keeps the newest state for listens opened later, sends each event to every open sink and
 * queues the caller hook on the home thread. Queued work and listeners hold State only weakly, so
 * they do nothing once the plug-in is gone.
 */
#include "platform/plugins/auth_plugin.h"

#include <QDebug>
#include <QPointer>
#include <QTimer>
#include <map>
#include <mutex>
#include <optional>

#include "platform/base/channel_names.h"
#include "platform/base/errors.h"
#include "platform/base/serial_queue.h"
#include "platform/base/stream.h"
#include "platform/engine/engine_access.h"
#include "platform/engine/event_channel.h"
#include "platform/engine/method_channel.h"

namespace zel::plugins {

namespace {

const QString kChannel = QString::fromLatin1(channels::kAuth);
const QString kEvents = QString::fromLatin1(channels::kAuthEvents);

// Thrown here and turned into an "invalid-argument" reply by runCall's catch.
[[noreturn]] void badArgument(const QString& what) {
  throw CloudException(QStringLiteral("invalid-argument"), what);
}

// Returns the text under key. With allowAbsent, a null value gives empty text. Anything else
// throws, so {"email": 5} is refused as "invalid-argument".
QString textArg(const Value& args, const char* key, bool allowAbsent = false) {
  const Value& v = args[key];
  if (v.isString()) return v.toString();
  if (allowAbsent && v.isNull()) return {};
  badArgument(QStringLiteral("\"%1\" must be text.").arg(QString::fromLatin1(key)));
}

// The password and Google providers build their own credentials. Any other provider id gives a
// credential with only that id and every other field empty.
identity::Credential credentialArg(const Value& args) {
  const Value& c = args["credential"];
  if (!c.isMap()) badArgument(QStringLiteral("\"credential\" must be a map."));
  const QString provider = textArg(c, "providerId");
  if (provider == QLatin1String(identity::kPasswordProvider))
    return identity::Credential::fromPassword(textArg(c, "email"), textArg(c, "password"));
  if (provider == QLatin1String(identity::kGoogleProvider))
    return identity::Credential::fromGoogle(textArg(c, "idToken", true), textArg(c, "accessToken", true));
  return identity::Credential{provider, {}, {}, {}, {}};
}

// Empty text becomes null, so an account without an e-mail or name reaches the app as null rather
// than "".
Value optionalText(const QString& s) { return s.isEmpty() ? Value() : Value(s); }

}  // namespace

// The plug-in's shared state, reached through weak pointers from channel handlers, queued tasks
// and the service listener. The mutex m guards service, the sink map, last and lastVersion.
struct AuthPlugin::State {
  std::mutex m;
  std::shared_ptr<identity::IdentityService> service;
  int listenerId = 0;
  // Sink ids start at 1, and each listen takes the next one as its key for removal on cancel.
  uint64_t nextSink = 1;
  std::map<uint64_t, std::shared_ptr<engine::EventChannel::EventSink>> sinks;
  // The newest state reported, so that a new listen is answered without waiting for the
  // service (which may be busy hashing a password for the worker).
  std::optional<Value> last;
  // Listener events can arrive from different threads out of order. Only a version at least as new
  // replaces last: with lastVersion 5, a late version-4 event still reaches the sinks but is not
  // stored.
  uint64_t lastVersion = 0;

  // Where the plug-in lives (the thread that made it): the caller hook is told there.
  HomeThread home;
  // Touched on the plug-in's thread only.
  std::function<void(const QString&, const QString&)> callerHook;
  QString source;
  std::shared_ptr<HashGate> hashGate;
  // The highest version already given to the hook. Older reports queued behind it are dropped.
  uint64_t callerVersion = 0;

  std::shared_ptr<identity::IdentityService> current() {
    std::lock_guard lock(m);
    return service;
  }

  void broadcast(const identity::IdentityService::State& st) {
    const Value event = stateValue(st);
    // The sinks are copied under the lock and told after it is released, so the mutex is not held
    // while events are delivered; a listen or cancel needs the same mutex.
    std::vector<std::shared_ptr<engine::EventChannel::EventSink>> targets;
    {
      std::lock_guard lock(m);
      if (!last || st.version >= lastVersion) {
        last = event;
        lastVersion = st.version;
      }
      for (auto& [id, sink] : sinks) targets.push_back(sink);
    }
    for (auto& sink : targets) sink->success(event);
  }

  // Queued rather than called: the change may come from the worker thread, and the queue puts
  // it ahead of the reply of the call that caused it (the reply is queued to the same thread,
  // the messenger's, after this).
  static void tellCaller(const std::weak_ptr<State>& weak, const HomeThread& home, const identity::IdentityService::State& st) {
    const QString uid = st.user ? st.user->uid : QString();
    const QString email = st.user ? st.user->email : QString();
    const uint64_t version = st.version;
    home.post([weak, uid, email, version] {
      auto s = weak.lock();
      // Equal versions pass, so the report made on attach is not lost if the listener reports the
      // same version too.
      if (!s || version < s->callerVersion) return;
      s->callerVersion = version;
      if (s->callerHook) s->callerHook(uid, email);
    });
  }
};

Value AuthPlugin::userValue(const identity::Account& a) {
  Value::List providers;
  for (const auto& p : a.providers) providers.push_back(Value(Value::Map{{QStringLiteral("providerId"), p}}));
  return Value(Value::Map{
      {QStringLiteral("uid"), a.uid},
      {QStringLiteral("email"), optionalText(a.email)},
      {QStringLiteral("displayName"), optionalText(a.displayName)},
      {QStringLiteral("photoUrl"), optionalText(a.photoUrl)},
      {QStringLiteral("providerData"), Value(std::move(providers))},
      {QStringLiteral("creationTime"), Value(a.createdAtMs)},
      {QStringLiteral("lastSignInTime"), Value(a.lastSignInAtMs)},
  });
}

Value AuthPlugin::stateValue(const identity::IdentityService::State& st) {
  // The version goes out as a signed 64-bit integer.
  return Value(Value::Map{{QStringLiteral("user"), st.user ? userValue(*st.user) : Value()},
                          {QStringLiteral("version"), Value(int64_t(st.version))}});
}

namespace {

// The calls that hash a password (a wrong one costs as much as a right one).
bool hashesPassword(const QString& method) {
  static const QStringList methods{QStringLiteral("signInWithEmailAndPassword"), QStringLiteral("createUserWithEmailAndPassword"),
                                   QStringLiteral("signInWithCredential"), QStringLiteral("reauthenticateWithCredential"),
                                   QStringLiteral("updatePassword")};
  return methods.contains(method);
}

// A source's place at the hash gate, given back however its call ends (run, failed, or dropped
// from the queue unrun).
struct GatePass {
  // Constructed only after a successful enter, so every destruction matches one entry.
  GatePass(std::shared_ptr<HashGate> g, QString s) : gate(std::move(g)), source(std::move(s)) {}
  ~GatePass() { gate->leave(source); }
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;
  std::shared_ptr<HashGate> gate;
  QString source;
};

// One call, on the worker thread. Every outcome answers the call.
void runCall(const std::shared_ptr<identity::IdentityService>& service, const engine::MethodCall& call,
             const engine::MethodResult& result, const QString& source) {
  try {
    const QString& m = call.method;
    const Value& args = call.args;
    // Null arguments are accepted, as for currentUser called with none.
    if (!args.isMap() && !args.isNull()) badArgument(QStringLiteral("The arguments must be a map."));
    if (m == QLatin1String("currentUser")) {
      // nothing to do: the state below is the answer
    } else if (m == QLatin1String("signInWithEmailAndPassword")) {
      service->signInWithPassword(textArg(args, "email"), textArg(args, "password"), source);
    } else if (m == QLatin1String("createUserWithEmailAndPassword")) {
      service->createUserAndSignIn(textArg(args, "email"), textArg(args, "password"));
    } else if (m == QLatin1String("signInWithCredential")) {
      service->signInWithCredential(credentialArg(args), source);
    } else if (m == QLatin1String("reauthenticateWithCredential")) {
      service->reauthenticate(credentialArg(args), source);
    } else if (m == QLatin1String("updatePassword")) {
      service->updatePassword(textArg(args, "newPassword"));
    } else if (m == QLatin1String("deleteUser")) {
      service->deleteCurrentUser();
    } else if (m == QLatin1String("sendPasswordResetEmail")) {
      service->sendPasswordResetEmail(textArg(args, "email"));
      // The reset reply is the usual state plus where reset mails go, so this branch answers on
      // its own and returns.
      Value::Map reply = AuthPlugin::stateValue(service->state()).toMap();
      reply[QStringLiteral("resetMail")] =
          Value(service->sendsResetMails() ? QStringLiteral("sent") : QStringLiteral("outbox"));
      result.success(Value(std::move(reply)));
      return;
    } else if (m == QLatin1String("signOut")) {
      service->signOut();
    } else {
      result.notImplemented();
      return;
    }
    // Every other recognised method answers with the state as it stands after the call.
    result.success(AuthPlugin::stateValue(service->state()));
  } catch (const CloudException& e) {
    // Identity errors keep their own code and message. Other failures become "internal-error".
    result.error(e.code(), e.message());
  } catch (const std::exception& e) {
    result.error(QStringLiteral("internal-error"), QString::fromLocal8Bit(e.what()));
  } catch (...) {
    // Whatever failed, the call is answered: the app and a server's count of calls in flight
    // both wait for it.
    result.error(QStringLiteral("internal-error"), QStringLiteral("The call failed."));
  }
}

}  // namespace

AuthPlugin::AuthPlugin(engine::Messenger* messenger, std::shared_ptr<identity::IdentityService> service,
                       std::shared_ptr<WorkerPool> workers)
    : messenger_(messenger),
      s_(std::make_shared<State>()),
      // One after another: calls take effect in the order the app made them.
      calls_(workers ? std::make_unique<SerialQueue>(QStringLiteral("auth"), std::move(workers))
                     : std::make_unique<SerialQueue>(QStringLiteral("auth"))) {
  // The handlers capture State only weakly, and the queue as a raw pointer. This is sound because
  // the destructor removes the handlers before it resets calls_.
  std::weak_ptr<State> weak = s_;
  SerialQueue* calls = calls_.get();

  // Used as the timer's context, so a delayed refusal is dropped if the messenger is destroyed
  // first.
  QPointer<engine::Messenger> channelOwner(messenger);
  engine::MethodChannel(messenger, kChannel)
      .setMethodCallHandler([weak, calls, channelOwner](const engine::MethodCall& call, const engine::MethodResult& result) {
        auto s = weak.lock();
        auto service = s ? s->current() : nullptr;
        if (!service) {
          result.error(QStringLiteral("unavailable"), QStringLiteral("The identity service is not open yet."));
          return;
        }
        // Stays null when there is no gate or the call hashes nothing.
        std::shared_ptr<GatePass> pass;
        if (s->hashGate && hashesPassword(call.method)) {
          if (!s->hashGate->enter(s->source)) {
            // Told after a pause: a refusal answered at once is asked again at once, and a source
            // that floods the server with refused guesses slows everybody's messages instead.
            // Ends with the messenger, so a connection gone meanwhile hears nothing.
            QTimer::singleShot(HashGate::kRefusalDelayMs, channelOwner, [result] {
              result.error(QStringLiteral("too-many-requests"),
                           QStringLiteral("Too many sign-in attempts from this address at once; try again in a moment."));
            });
            return;
          }
          // Shared because the posted task must be copyable. The last copy's destruction, when the
          // task runs or is discarded, gives the place back.
          pass = std::make_shared<GatePass>(s->hashGate, s->source);
        }
        // The source is captured as it stands when the call arrives.
        calls->post([service, call, result, source = s->source, pass] { runCall(service, call, result, source); });
      });

  engine::EventChannel(messenger, kEvents)
      .setStreamHandler([weak](const Value&, std::shared_ptr<engine::EventChannel::EventSink> sink) -> std::function<void()> {
        auto s = weak.lock();
        if (!s) {
          sink->error(QStringLiteral("unavailable"), QStringLiteral("The authentication plug-in has shut down."));
          return {};
        }
        uint64_t id;
        std::optional<Value> last;
        {
          std::lock_guard lock(s->m);
          id = s->nextSink++;
          s->sinks.emplace(id, sink);
          last = s->last;
        }
        // Without a service the first event comes on attach.
        if (last) sink->success(*last);
        return [weak, id] {
          if (auto s = weak.lock()) {
            std::lock_guard lock(s->m);
            s->sinks.erase(id);
          }
        };
      });

  if (service) attach(std::move(service));
}

// Unhooking the channels first stops new calls. Resetting the queue then lets tasks already taken
// finish before the service's listener is removed.
AuthPlugin::~AuthPlugin() {
  if (messenger_) {
    messenger_->setHandler(kChannel, {});
    engine::EventChannel(messenger_, kEvents).setStreamHandler({});
  }
  calls_.reset();  // what was taken still runs
  std::shared_ptr<identity::IdentityService> service;
  {
    std::lock_guard lock(s_->m);
    service = std::move(s_->service);
  }
  if (service) service->removeListener(s_->listenerId);
  s_->home.close();
}

void AuthPlugin::attach(std::shared_ptr<identity::IdentityService> service) {
  std::shared_ptr<identity::IdentityService> old;
  {
    std::lock_guard lock(s_->m);
    old = std::exchange(s_->service, service);
    // Clearing last keeps listens opened after this from getting the previous service's state. A
    // zero lastVersion lets the new service's versions start over.
    s_->last.reset();
    s_->lastVersion = 0;
  }
  // Removed outside the lock, like every call made into the service here.
  if (old) old->removeListener(s_->listenerId);
  if (!service) return;
  std::weak_ptr<State> weak = s_;
  s_->listenerId = service->addListener([weak, home = s_->home](const identity::IdentityService::State& st) {
    auto s = weak.lock();
    if (!s) return;
    State::tellCaller(weak, home, st);
    s->broadcast(st);
  });
  // Reported at once, so the hook hears the state once on attach and every open sink gets its
  // first event.
  const auto st = service->state();
  State::tellCaller(weak, s_->home, st);
  s_->broadcast(st);
}

std::shared_ptr<identity::IdentityService> AuthPlugin::service() const { return s_->current(); }

void AuthPlugin::recheckSession() {
  auto service = s_->current();
  if (!service) return;
  // Queued behind the calls in flight. A failure is only logged, since no app call waits on it.
  calls_->post([service] {
    try {
      service->recheckSession();
    } catch (const std::exception& e) {
      qWarning().noquote() << "[auth] the sign-in could not be checked:" << e.what();
    }
  });
}

void AuthPlugin::setSource(const QString& source, std::shared_ptr<HashGate> gate) {
  // Not guarded by the mutex: the handler reads these fields on the plug-in's thread.
  s_->source = source;
  s_->hashGate = std::move(gate);
}

// The first enter creates the count at zero. With perSource 2, a third concurrent enter returns
// false until one leave.
bool HashGate::enter(const QString& source) {
  std::lock_guard lock(m_);
  int& n = inFlight_[source];
  if (n >= perSource_) return false;
  ++n;
  return true;
}

void HashGate::leave(const QString& source) {
  std::lock_guard lock(m_);
  auto it = inFlight_.find(source);
  if (it == inFlight_.end()) return;
  // An unknown source is ignored. A count reaching zero is erased, so the map holds only sources
  // with calls in flight.
  if (--it->second <= 0) inFlight_.erase(it);
}

void AuthPlugin::setCallerHook(std::function<void(const QString& uid)> hook) {
  // An empty hook clears the two-argument hook. Otherwise the wrapper drops the e-mail.
  if (!hook) return setCallerHook(std::function<void(const QString&, const QString&)>());
  setCallerHook([hook = std::move(hook)](const QString& uid, const QString&) { hook(uid); });
}

void AuthPlugin::setCallerHook(std::function<void(const QString& uid, const QString& email)> hook) {
  s_->callerHook = std::move(hook);
}

// The session file lives under the default location for the store folder. Google settings are
// loaded from the client id, issuer and key-set file.
std::shared_ptr<identity::IdentityService> openIdentityService(const DeploymentSettings& settings) {
  identity::IdentityOptions o;
  o.folder = settings.storeDir;
  o.databaseFile = settings.identityFile;
  o.sessionFile = identity::IdentityService::defaultSessionFile(settings.storeDir);
  o.google = identity::GoogleConfig::load(settings.google.clientId, settings.google.issuer, settings.google.keySetFile);
  return std::make_shared<identity::IdentityService>(std::move(o));
}

std::shared_ptr<AuthPlugin> registerAuthPlugin(ZelPluginRegistrarRef registrar) {
  engine::Messenger* messenger = engine::registrarMessenger(registrar);
  // Without a messenger there is no plug-in and the caller gets null.
  if (!messenger) return nullptr;
  auto plugin = std::make_shared<AuthPlugin>(messenger);
  engine::registrarKeep(registrar, plugin);
  return plugin;
}

}  // namespace zel::plugins
