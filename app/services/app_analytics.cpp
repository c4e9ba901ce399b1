/*
 * Sends product events and the signed-in user to the analytics client, and keeps that user in
 * process-wide statics. log puts the remembered id and role ahead of each event's parameters and
 * hands the map to sendEvent; setUser and clearUser change the statics first and then tell the
 * client. _fa creates the client lazily, and each send helper catches every exception, so a
 * failing client never fails the caller.
 */
#include "app/services/app_analytics.h"

#include <optional>

#include "platform/cloud/analytics.h"

namespace zel::app {

namespace {

QString s(const char* text) { return QString::fromLatin1(text); }

QString& userId() {
  // Shared by every call for the life of the process; empty means no user, and log then leaves out
  // "user_id".
  static QString v;
  return v;
}
QString& role() {
  static QString v;
  return v;
}

// Made on first use and kept; while there is no cloud app yet, nothing is kept and the caller
// does nothing more.
std::optional<cloud::Analytics> _fa() {
  static std::optional<cloud::Analytics> client;
  // When instance() throws, the optional stays empty, so the next call tries to create the client
  // again rather than giving up for good.
  if (!client) {
    try {
      client.emplace(cloud::Analytics::instance());
    } catch (...) {
      return std::nullopt;
    }
  }
  return client;
}

QCoro::Task<> sendEvent(QString name, Value::Map parameters) {
  try {
    std::optional<cloud::Analytics> fa = _fa();
    // Without a client the event is dropped, not queued for later.
    if (!fa) co_return;
    co_await fa->logEvent(name, std::move(parameters));
  } catch (...) {
    // Analytics is never allowed to fail its caller.
  }
}

QCoro::Task<> sendUser(QString uid, QString newRole) {
  try {
    std::optional<cloud::Analytics> fa = _fa();
    if (!fa) co_return;
    co_await fa->setUserId(uid);
    co_await fa->setUserProperty(s("role"), newRole);
  } catch (...) {
  }
}

QCoro::Task<> sendNoUser() {
  try {
    std::optional<cloud::Analytics> fa = _fa();
    if (!fa) co_return;
    // A null id tells the client to stop attributing events to any user.
    co_await fa->setUserId(std::nullopt);
  } catch (...) {
  }
}

}  // namespace

QString AppAnalytics::rememberedUserId() { return userId(); }
QString AppAnalytics::rememberedRole() { return role(); }

QCoro::Task<> AppAnalytics::log(QString name, Value::Map parameters) {
  // The user keys are read now, before anything waits, so an event carries the user of the
  // moment it was logged.
  Value::Map event;
  if (!userId().isEmpty()) event[s("user_id")] = userId();
  if (!role().isEmpty()) event[s("role")] = role();
  // Parameters are written after the user keys, so a parameter named "user_id" or "role" replaces
  // the remembered value for that event only.
  for (auto& [key, value] : parameters) event[key] = value;
  co_await sendEvent(std::move(name), std::move(event));
}

QCoro::Task<> AppAnalytics::examView(QString examId, bool isFree) {
  return log(s("exam_view"), Value::Map{{s("exam_id"), examId}, {s("is_free"), isFree}});
}

QCoro::Task<> AppAnalytics::examStart(QString examId) {
  return log(s("exam_start"), Value::Map{{s("exam_id"), examId}});
}

QCoro::Task<> AppAnalytics::examSubmit(bool autoSubmitted, QString examId) {
  return log(s("exam_submit"), Value::Map{{s("exam_id"), examId}, {s("auto_submitted"), autoSubmitted}});
}

QCoro::Task<> AppAnalytics::loginSuccess(QString method) {
  return log(s("login_success"), Value::Map{{s("method"), method}});
}

QCoro::Task<> AppAnalytics::signUp(QString method) {
  return log(s("sign_up"), Value::Map{{s("method"), method}});
}

QCoro::Task<> AppAnalytics::paymentInitiate(QString examId) {
  return log(s("payment_initiate"), Value::Map{{s("exam_id"), examId}});
}

QCoro::Task<> AppAnalytics::paymentVerify(QString examId, QString outcome) {
  return log(s("payment_verify"), Value::Map{{s("exam_id"), examId}, {s("outcome"), outcome}});
}

QCoro::Task<> AppAnalytics::onboardingComplete() {
  return log(s("onboarding_complete"), Value::Map{{s("final_step"), 3}});
}

QCoro::Task<> AppAnalytics::setUser(QString uid, QString newRole) {
  userId() = uid;
  role() = newRole;
  co_await sendUser(std::move(uid), std::move(newRole));
}

QCoro::Task<> AppAnalytics::clearUser() {
  userId().clear();
  role().clear();
  co_await sendNoUser();
}

}  // namespace zel::app
