#pragma once
// Product events for analytics, each tagged with the signed-in user's id and role.
//
// Analytics must never disturb the caller: every operation completes normally whatever the
// analytics client does. In this deployment the host has no analytics back end, so every call
// fails inside the client and is dropped here; the remembered user is still kept.
#include <QCoro/QCoroTask>
#include <QString>

#include "platform/base/value.h"

namespace zel::app {

class AppAnalytics {
 public:
  AppAnalytics() = delete;

  static QCoro::Task<> examView(QString examId, bool isFree);
  static QCoro::Task<> examStart(QString examId);
  static QCoro::Task<> examSubmit(bool autoSubmitted, QString examId);
  // method: "email" or "google".
  static QCoro::Task<> loginSuccess(QString method);
  static QCoro::Task<> signUp(QString method);
  static QCoro::Task<> paymentInitiate(QString examId);
  // outcome: "verified" or "rejected".
  static QCoro::Task<> paymentVerify(QString examId, QString outcome);
  static QCoro::Task<> onboardingComplete();

  // Remembers the user first, so later events carry them even when the client fails.
  static QCoro::Task<> setUser(QString uid, QString role);
  // Forgets the user; the "role" user property stays as it was.
  static QCoro::Task<> clearUser();

  // The event with "user_id" and "role" (when known) followed by the given parameters.
  static QCoro::Task<> log(QString name, Value::Map parameters = {});

  // What the next event would carry.
  static QString rememberedUserId();
  static QString rememberedRole();
};

}  // namespace zel::app
