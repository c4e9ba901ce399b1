/*
 * Keeps a per-messenger Binding that mirrors the host's auth state. bind() creates it on first
 * use, subscribes it to the auth-event stream, and replaces it when the default app's messenger
 * changes or the stream has failed. Reports from that stream and from every method-call reply go
 * through Binding::apply, whose version check lets only newer states through. ready(),
 * currentUser() and authStateChanges() read or listen to the binding. The account operations send
 * a method call and fold the reply's state in before returning its user.
 */
#include "platform/cloud/auth.h"

#include <QDebug>
#include <QPointer>
#include <map>

#include "platform/base/channel_names.h"
#include "platform/base/errors.h"
#include "platform/base/task.h"
#include "platform/cloud/cloud_app.h"
#include "platform/engine/event_channel.h"
#include "platform/engine/method_channel.h"

namespace zel::cloud {

namespace {
std::optional<QString> optionalText(const Value& v) {
  if (v.isString()) return v.toString();
  return std::nullopt;
}
}  // namespace

User User::fromValue(const Value& v) {
  User u;
  u.uid = v["uid"].toString();
  u.email = optionalText(v["email"]);
  u.displayName = optionalText(v["displayName"]);
  u.photoUrl = optionalText(v["photoUrl"]);
  // Only the provider id of each entry is kept; a missing providerData list yields no entries.
  for (const Value& p : v["providerData"].toList()) u.providerData.push_back(UserInfo{p["providerId"].toString()});
  u.creationTimeMs = v["creationTime"].toInt();
  u.lastSignInTimeMs = v["lastSignInTime"].toInt();
  return u;
}

Value AuthCredential::toValue() const {
  Value::Map m{{QStringLiteral("providerId"), providerId}};
  // Email credentials carry the email and password; any other provider, Google included, carries
  // the two tokens, even when they are empty.
  if (providerId == QLatin1String(EmailAuthProvider::kProviderId)) {
    m[QStringLiteral("email")] = email;
    m[QStringLiteral("password")] = password;
  } else {
    m[QStringLiteral("idToken")] = idToken;
    m[QStringLiteral("accessToken")] = accessToken;
  }
  return Value(std::move(m));
}

AuthCredential GoogleAuthProvider::credential(QString idToken, QString accessToken) {
  AuthCredential c;
  c.providerId = QString::fromLatin1(kProviderId);
  c.signInMethod = c.providerId;
  c.idToken = std::move(idToken);
  c.accessToken = std::move(accessToken);
  return c;
}

AuthCredential EmailAuthProvider::credential(QString email, QString password) {
  AuthCredential c;
  c.providerId = QString::fromLatin1(kProviderId);
  c.signInMethod = c.providerId;
  c.email = std::move(email);
  c.password = std::move(password);
  return c;
}

// The client's view of one messenger: the host's latest state and the listeners of the
// auth-state stream. Lives on the UI thread.
struct Auth::Binding {
  QPointer<engine::Messenger> messenger;
  Subscription events;
  Completer<void> ready;
  // known turns true at the first accepted report and stays true; version holds that report's
  // version, which each later report is compared against.
  bool known = false;
  bool failed = false;
  uint64_t version = 0;
  std::optional<User> user;
  // Listener ids start at 1 and only grow, so an id removed by one subscription's clean-up is
  // never reused by another.
  uint64_t nextListener = 1;
  std::map<uint64_t, Emitter<std::optional<User>>> listeners;

  // Takes a state the host reported; stale ones are dropped. Listeners hear of sign-ins and
  // sign-outs (a changed uid), not of every refresh of the same user.
  void apply(const Value& state) {
    const uint64_t v = uint64_t(state["version"].toInt());
    // Equal versions are dropped too: with version 5 held, a report of 5 is ignored and one of 6
    // is taken. The very first report is taken whatever its version.
    if (known && v <= version) return;
    const Value& u = state["user"];
    std::optional<User> next;
    if (u.isMap()) next = User::fromValue(u);
    const bool first = !known;
    // The first report always notifies, even when nobody is signed in. After that, a refresh of
    // the same uid updates user silently, while a change from nobody to a user, from a user to
    // nobody, or from uid A to uid B notifies.
    const bool changed = first || next.has_value() != user.has_value() || (next && user && next->uid != user->uid);
    known = true;
    version = v;
    user = std::move(next);
    if (changed) {
      for (auto& [id, e] : listeners) e.add(user);
    }
    // ready completes only once, at the first accepted report.
    if (first) ready.complete();
  }

  void fail(std::exception_ptr error) {
    // failed makes the next bind() start a new binding. When a state was already known, ready has
    // completed and keeps its result; every listener gets the error and is dropped.
    failed = true;
    if (!known) ready.completeError(error);
    for (auto& [id, e] : listeners) e.addError(error);
    listeners.clear();
  }
};

Auth& Auth::instance() {
  static Auth auth;
  return auth;
}

std::shared_ptr<Auth::Binding> Auth::bind() {
  engine::Messenger* m = CloudApp::messenger();  // throws "no-app" before initialisation
  // Reused only while it talks to the same messenger and its stream has not failed.
  if (b_ && b_->messenger == m && !b_->failed) return b_;
  if (b_) {
    b_->events.cancel();
    // Listeners of the replaced binding are closed rather than moved, so they never carry over to
    // a new messenger.
    for (auto& [id, e] : b_->listeners) e.close();
    b_->listeners.clear();
  }
  auto b = std::make_shared<Binding>();
  b->messenger = m;
  b_ = b;
  // The stream callbacks hold weak pointers, so a replaced binding is freed and its late events
  // are ignored.
  std::weak_ptr<Binding> weak = b;
  b->events = engine::EventChannel(m, QString::fromLatin1(channels::kAuthEvents))
                  .receiveStream()
                  .listen(
                      [weak](const Value& state) {
                        if (auto b = weak.lock()) b->apply(state);
                      },
                      [weak](std::exception_ptr error) {
                        qWarning().noquote() << "[auth] the auth-state stream failed:" << errorText(error);
                        if (auto b = weak.lock()) b->fail(error);
                      });
  return b;
}

QCoro::Task<> Auth::ready() {
  auto b = bind();
  if (b->known) co_return;
  Completer<void> done = b->ready;
  // b keeps the binding alive during the wait; if the stream fails before the first report, this
  // await rethrows that error.
  co_await done;
}

bool Auth::isReady() {
  try {
    return bind()->known;
  } catch (const CloudException&) {
    return false;
  }
}

std::optional<User> Auth::currentUser() {
  try {
    return bind()->user;
  } catch (const CloudException&) {
    return std::nullopt;
  }
}

Stream<std::optional<User>> Auth::authStateChanges() {
  return Stream<std::optional<User>>([this](const Emitter<std::optional<User>>& e) -> std::function<void()> {
    auto b = bind();
    // A new listener hears the current state at once only when one is known; otherwise its first
    // event is the binding's first report.
    if (b->known) e.add(b->user);
    const uint64_t id = b->nextListener++;
    b->listeners.emplace(id, e);
    std::weak_ptr<Binding> weak = b;
    return [weak, id] {
      // The clean-up may run on any thread; the listeners live on the UI thread.
      zel::detail::postToUiThread([weak, id] {
        if (auto b = weak.lock()) b->listeners.erase(id);
      });
    };
  });
}

QCoro::Task<std::optional<User>> Auth::call(QString method, Value args) {
  auto b = bind();
  engine::MethodChannel channel(b->messenger.data(), QString::fromLatin1(channels::kAuth));
  const Value state = co_await channel.invoke(method, args);
  // The reply carries a versioned state like the events do, so whichever of the two arrives later
  // is dropped unless it is newer.
  b->apply(state);
  // The returned user comes from this reply itself, even when apply() dropped the reply's state as
  // stale.
  if (state["user"].isMap()) co_return User::fromValue(state["user"]);
  co_return std::nullopt;
}

QCoro::Task<UserCredential> Auth::signInWithEmailAndPassword(QString email, QString password) {
  Value args(Value::Map{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}});
  auto user = co_await call(QStringLiteral("signInWithEmailAndPassword"), std::move(args));
  co_return UserCredential{std::move(user), std::nullopt};
}

QCoro::Task<UserCredential> Auth::createUserWithEmailAndPassword(QString email, QString password) {
  Value args(Value::Map{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}});
  auto user = co_await call(QStringLiteral("createUserWithEmailAndPassword"), std::move(args));
  co_return UserCredential{std::move(user), std::nullopt};
}

QCoro::Task<UserCredential> Auth::signInWithCredential(AuthCredential credential) {
  Value args(Value::Map{{QStringLiteral("credential"), credential.toValue()}});
  auto user = co_await call(QStringLiteral("signInWithCredential"), std::move(args));
  co_return UserCredential{std::move(user), std::move(credential)};
}

QCoro::Task<UserCredential> Auth::reauthenticateWithCredential(AuthCredential credential) {
  Value args(Value::Map{{QStringLiteral("credential"), credential.toValue()}});
  auto user = co_await call(QStringLiteral("reauthenticateWithCredential"), std::move(args));
  co_return UserCredential{std::move(user), std::move(credential)};
}

QCoro::Task<> Auth::updatePassword(QString newPassword) {
  Value args(Value::Map{{QStringLiteral("newPassword"), newPassword}});
  co_await call(QStringLiteral("updatePassword"), std::move(args));
}

QCoro::Task<> Auth::deleteUser() { co_await call(QStringLiteral("deleteUser"), Value()); }

QCoro::Task<bool> Auth::sendPasswordResetEmail(QString email) {
  Value args(Value::Map{{QStringLiteral("email"), email}});
  auto b = bind();
  engine::MethodChannel channel(b->messenger.data(), QString::fromLatin1(channels::kAuth));
  const Value state = co_await channel.invoke(QStringLiteral("sendPasswordResetEmail"), std::move(args));
  b->apply(state);
  // Any other value of resetMail, including a missing one, gives false.
  co_return state["resetMail"] == Value(QStringLiteral("sent"));
}

QCoro::Task<> Auth::signOut() { co_await call(QStringLiteral("signOut"), Value()); }

}  // namespace zel::cloud
