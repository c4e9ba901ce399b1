#pragma once
// The queries of the administrators' exam list: every exam newest first, narrowed by folder
// and by a piece of the title, walked page by page through the store (PagedQuery), and the
// number of exams in each folder.
//
// Folder name of an exam: its "folder" text, or "General" when that is empty or absent. A
// named folder is an equality query; "General" and the title search are matched while the
// walk reads the collection, because the store cannot ask for "absent or empty" or "contains".
// Only exams with "createdAt" take part, as in every list ordered by it.
//
// Errors: reads throw what the database client threw. Threads: UI thread.
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>

#include "app/services/paged_query.h"
#include "platform/cloud/firestore.h"

namespace zel::app {

// "General" for an empty or absent folder, else the folder's text as stored.
QString examFolderName(const Value& folder);

// The exams list query: newest first, in the folder when one is given, keeping the exams whose
// title in lower case contains the trimmed, lower-cased search text (all when it is empty).
PagedQuery examListQuery(const cloud::Firestore& db, const std::optional<QString>& folder, const QString& search,
                         int pageSize = PagedQuery::kDefaultPageSize);

// The pieces of that walk, for a live watch of the top of the list: the store's query (newest
// first, the named folder's equality filter) and the match applied to its documents (empty when
// every document counts).
cloud::Query examListStoreQuery(const cloud::Firestore& db, const std::optional<QString>& folder);
PagedQuery::Match examListMatch(const std::optional<QString>& folder, const QString& search);

// Folder name → number of exams, over every exam of the store (a walk of their folder fields).
QCoro::Task<std::map<QString, int64_t>> fetchExamFolderCounts(cloud::Firestore db);

// The filter's order: the nine courses in their fixed order, then "General", then every other
// name by character codes ("class 10" is another folder, not "Class 10").
QStringList orderedExamFolders(const std::map<QString, int64_t>& counts);

}  // namespace zel::app
