#pragma once
// Student roll numbers: "SID" followed by the issued number, at least five digits
// (SID00001, SID123456), from the counter document counters/usersRollNo.
//
// A number is issued in one transaction that raises the counter and claims the number for the
// student (rollNumbers/{rollNo} = {"uid": uid}); the store takes a roll number on a profile only
// in the commit that issues it, so the profile that receives it is written in the same
// transaction (issueToProfile). Nobody can pick a number, take another's, or be issued one but
// through the counter. The same commit writes rollNumberHolders/{uid} = {"rollNo"}: an account
// holds one number, and a profile made again for it carries that number instead of a new one.
#include <QCoro/QCoroTask>
#include <QString>
#include <cstdint>

#include "platform/base/value.h"
#include "platform/cloud/firestore.h"

namespace zel::app {

class RollNoService {
 public:
  // Over the default cloud app's database.
  RollNoService();
  explicit RollNoService(cloud::Firestore db);

  // Issues the next number (or the one the account already holds) to the signed-in user uid in
  // one transaction, so that
  // registrations on different machines never share one. A missing counter issues 1 and stores
  // 2. A counter that holds anything but a positive integer fails with DocumentFormatError and
  // writes nothing: issuing from a guess could hand out a number twice.
  QCoro::Task<QString> nextRollNo(QString uid);
  // The same, and in the same transaction sets users/{uid} to profile with "rollNo" = the number
  // (replacing any profile there). Returns the number.
  QCoro::Task<QString> issueToProfile(QString uid, Value::Map profile);

  static constexpr char kCounterPath[] = "counters/usersRollNo";
  static constexpr char kClaims[] = "rollNumbers";
  static constexpr char kHolders[] = "rollNumberHolders";

 private:
  static QString _format(int64_t number);
  QCoro::Task<QString> _issue(QString uid, std::optional<Value::Map> profile);

  cloud::Firestore db_;
};

}  // namespace zel::app
