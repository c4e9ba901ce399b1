/*
 * Builds the exam-list walks and the folder counts over the "exams" collection. examListStoreQuery
 * gives the part the store filters: newest first, plus an equality filter for a named folder.
 * examListMatch gives the part checked on each document, and examListQuery joins the two into one
 * PagedQuery. fetchExamFolderCounts reads only the folder field of every exam, and
 * orderedExamFolders turns those counts into the filter's order.
 */
#include "app/services/exam_list_query.h"

#include <algorithm>

#include "app/core/constants.h"

namespace zel::app {

namespace {
const QString kGeneral = QStringLiteral("General");
// Folder walks read only this field: at thousands of exams the walk stays a few small pages.
constexpr int kFolderPage = 400;
}  // namespace

QString examFolderName(const Value& folder) {
  // A folder value that is not text, such as a number or null, counts as General, just like an
  // absent one.
  const QString name = folder.isString() ? folder.toString() : QString();
  return name.isEmpty() ? kGeneral : name;
}

cloud::Query examListStoreQuery(const cloud::Firestore& db, const std::optional<QString>& folder) {
  cloud::Query query = db.collection(QStringLiteral("exams"));
  // A named folder (other than "General") narrows the store's own query.
  if (folder && *folder != kGeneral) query = query.where(QStringLiteral("folder"), Value(*folder));
  return query.orderBy(QStringLiteral("createdAt"), true);
}

PagedQuery::Match examListMatch(const std::optional<QString>& folder, const QString& search) {
  const bool general = folder && *folder == kGeneral;
  const QString needle = search.trimmed().toLower();
  // Trimming happens first, so a search made only of whitespace counts as no search.
  if (!general && needle.isEmpty()) return {};
  return [general, needle](const cloud::DocumentSnapshot& doc) {
    if (general && examFolderName(doc["folder"]) != kGeneral) return false;
    if (needle.isEmpty()) return true;
    const Value& title = doc["title"];
    // A title that is not text never matches a non-empty search.
    return title.isString() && title.toString().toLower().contains(needle);
  };
}

PagedQuery examListQuery(const cloud::Firestore& db, const std::optional<QString>& folder, const QString& search,
                         int pageSize) {
  return PagedQuery(examListStoreQuery(db, folder), pageSize, examListMatch(folder, search));
}

QCoro::Task<std::map<QString, int64_t>> fetchExamFolderCounts(cloud::Firestore db) {
  PagedQuery walk(db.collection(QStringLiteral("exams"))
                      .orderBy(QStringLiteral("createdAt"), true)
                      .select({QStringLiteral("folder")}),
                  kFolderPage);
  std::map<QString, int64_t> counts;
  while (!walk.atEnd()) {
    const std::vector<cloud::DocumentSnapshot> page = co_await walk.next();
    // The walk is ordered by createdAt, so exams without that field are not read and not counted.
    for (const cloud::DocumentSnapshot& doc : page) ++counts[examFolderName(doc["folder"])];
  }
  co_return counts;
}

QStringList orderedExamFolders(const std::map<QString, int64_t>& counts) {
  QStringList out;
  // A course appears only when it holds exams, and courses keep the order of C::courses(), not the
  // order of their counts.
  for (const QString& course : C::courses())
    if (counts.count(course)) out << course;
  if (counts.count(kGeneral)) out << kGeneral;
  QStringList others;
  for (const auto& [name, n] : counts)
    if (!C::courses().contains(name) && name != kGeneral) others << name;
  // QString's operator< compares UTF-16 code units: the order of character codes.
  std::sort(others.begin(), others.end());
  out << others;
  return out;
}

}  // namespace zel::app
