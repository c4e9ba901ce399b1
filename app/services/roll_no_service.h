#pragma once
// Student roll numbers: "SID" followed by the issued number, at least five digits
// (SID00001, SID123456), from the counter document counters/usersRollNo.
#include <QCoro/QCoroTask>
#include <QString>
#include <cstdint>

#include "platform/cloud/firestore.h"

namespace zel::app {

class RollNoService {
 public:
  // Over the default cloud app's database.
  RollNoService();
  explicit RollNoService(cloud::Firestore db);

  // Issues the next number in one transaction, so that registrations on different machines
  // never share one. A missing counter issues 1 and stores 2. A counter that holds anything
  // but a positive integer fails with DocumentFormatError and writes nothing: issuing from a
  // guess could hand out a number twice.
  QCoro::Task<QString> nextRollNo();

  static constexpr char kCounterPath[] = "counters/usersRollNo";

 private:
  static QString _format(int64_t number);

  cloud::Firestore db_;
};

}  // namespace zel::app
