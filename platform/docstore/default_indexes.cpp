#include "platform/docstore/query.h"

namespace zel::docstore {

// One entry per query shape the app runs: lists are equality filters plus "newest first"
// ordering, counts and sums are equality filters alone.
std::vector<IndexSpec> defaultIndexes() {
  auto spec = [](const char* coll, QStringList fields) { return IndexSpec{QString::fromLatin1(coll), std::move(fields)}; };
  return {
      spec("exams", {"createdAt"}),
      spec("exams", {"status", "createdAt"}),
      spec("exams", {"status"}),
      spec("exams", {"folder", "createdAt"}),
      // A student's course: its published exams (and those of one type) newest first, and
      // their count.
      spec("exams", {"status", "folder"}),
      spec("exams", {"status", "folder", "createdAt"}),
      spec("exams", {"status", "folder", "examType", "createdAt"}),
      spec("questions", {"order"}),
      spec("attempts", {"studentId", "startedAt"}),
      // A student's attempts still in progress, for the home's "continue" list.
      spec("attempts", {"studentId", "status", "startedAt"}),
      spec("attempts", {"examId", "startedAt"}),
      spec("attempts", {"startedAt"}),
      spec("attempts", {"status"}),
      spec("attempts", {"examId"}),
      spec("orders", {"studentId", "createdAt"}),
      spec("orders", {"createdAt"}),
      spec("orders", {"status"}),
      spec("orders", {"status", "createdAt"}),
      spec("orders", {"examId", "status"}),
      spec("orders", {"status", "verifiedAt"}),
      spec("orders", {"status", "grantedBy"}),
      spec("orders", {"status", "utr"}),
      spec("orders", {"status", "utr", "grantedBy"}),
      spec("users", {"createdAt"}),
      spec("users", {"isActive", "createdAt"}),
      spec("users", {"role"}),
      spec("users", {"isActive"}),
      spec("users", {"role", "isActive"}),
      spec("users", {"role", "createdAt"}),
      spec("sessions", {"at"}),
  };
}

}  // namespace zel::docstore
