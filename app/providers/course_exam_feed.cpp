/*
 * Implements the paged live exam feed. start, more and restart each adjust the page count and
 * flags, then call listen. listen replaces the single subscription with one query limited to pages
 * × pageSize. Each delivery replaces the whole list and recomputes complete from the delivered
 * count. An error keeps the list and clears only loadingMore.
 */
#include "app/providers/course_exam_feed.h"

#include <QPointer>

namespace zel::app {

namespace {

QStringList feedFields() {
  // As the catalogue: the per-start counters stay out, so a start redraws nothing.
  QStringList out;
  for (const char* f : {"title", "description", "instructions", "durationMin", "totalMarks", "passMarks",
                        "negativeMark", "shuffleQ", "shuffleO", "priceInr", "resultMode", "scheduleStart",
                        "scheduleEnd", "status", "resultsPublished", "questionCount", "createdAt", "keyHash", "folder",
                        "examType"})
    out << QString::fromLatin1(f);
  return out;
}

}  // namespace

CourseExamFeed::CourseExamFeed(cloud::Firestore db, std::optional<QString> course, std::optional<QString> examType,
                               int pageSize,
                               QObject* parent)
    : QObject(parent), db_(std::move(db)), course_(std::move(course)), type_(std::move(examType)),
      pageSize_(std::max(1, pageSize)) {}

CourseExamFeed::~CourseExamFeed() { sub_.cancel(); }

void CourseExamFeed::start() {
  if (started_) return;
  started_ = true;
  listen();
}

void CourseExamFeed::more() {
  // Widening is refused before the first delivery, while a widen is still pending, and after a
  // short page. So pages_ grows by at most one per delivery.
  if (!started_ || complete_ || loadingMore_ || !loaded_) return;
  ++pages_;
  loadingMore_ = true;
  listen();
}

void CourseExamFeed::restart() {
  started_ = true;
  pages_ = 1;
  loaded_ = false;
  complete_ = false;
  loadingMore_ = false;
  error_ = nullptr;
  listen();
}

void CourseExamFeed::listen() {
  // The old subscription is cancelled before the new query opens, so the feed holds one listen at
  // a time.
  sub_.cancel();
  cloud::Query q =
      db_.collection(QStringLiteral("exams")).where(QStringLiteral("status"), Value(QStringLiteral("published")));
  if (course_) q = q.where(QStringLiteral("folder"), Value(*course_ == QLatin1String("General") ? QString() : *course_));
  if (type_) q = q.where(QStringLiteral("examType"), Value(*type_));
  const int64_t asked = int64_t(pages_) * pageSize_;
  q = q.orderBy(QStringLiteral("createdAt"), true).limit(asked).select(feedFields());
  QPointer<CourseExamFeed> self(this);
  sub_ = q.snapshots().listen(
      [self, asked](const cloud::QuerySnapshot& snap) {
        if (!self) return;
        QList<ExamModel> exams;
        exams.reserve(qsizetype(snap.size()));
        for (const auto& doc : snap.docs()) exams.append(ExamModel::fromDoc(doc.id(), doc.data()));
        self->exams_ = std::move(exams);
        self->loaded_ = true;
        self->loadingMore_ = false;
        // Example: pageSize 30 and two pages ask for 60. A delivery of 45 means the query has
        // nothing beyond it, so more() stops widening.
        self->complete_ = int64_t(snap.size()) < asked;
        self->error_ = nullptr;
        emit self->changed();
      },
      [self](std::exception_ptr error) {
        if (!self) return;
        self->error_ = error;
        self->loadingMore_ = false;
        emit self->failed();
      });
}

}  // namespace zel::app
