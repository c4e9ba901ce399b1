#pragma once
// The published exams of one course (optionally of one exam type) or of every course, newest
// first, read page by page: the list a screen shows grows by a page when it scrolls near its end.
//
// The feed listens to the first `pages × pageSize` exams of the course's query, so the pages
// already shown stay live (an edited exam redraws in place, a new one appears at the top).
// `more()` widens the listen by one page; the current list stays until the wider one arrives.
// `complete()` is true once a delivery held fewer exams than asked for.
//
// Protocol: `changed()` after each delivery; `failed()` when the listen ends with an error (the
// last list is kept; `restart()` listens again from the first page). Exams are filed under
// their course's folder; the course "General" stands for the empty folder.
// UI thread only.
#include <QList>
#include <QObject>
#include <QString>
#include <optional>

#include "app/models/exam_model.h"
#include "platform/base/stream.h"
#include "platform/cloud/firestore.h"

namespace zel::app {

class CourseExamFeed : public QObject {
  Q_OBJECT
 public:
  // No course: every published exam.
  CourseExamFeed(cloud::Firestore db, std::optional<QString> course, std::optional<QString> examType,
                 int pageSize = 30, QObject* parent = nullptr);
  const std::optional<QString>& course() const { return course_; }
  ~CourseExamFeed() override;

  // Starts listening (first call only); screens start a feed when they are first shown.
  void start();
  void more();
  void restart();

  const QList<ExamModel>& exams() const { return exams_; }
  bool loaded() const { return loaded_; }
  bool complete() const { return complete_; }
  bool loadingMore() const { return loadingMore_; }
  bool hasError() const { return static_cast<bool>(error_); }
  std::exception_ptr error() const { return error_; }

 signals:
  void changed();
  void failed();

 private:
  void listen();

  cloud::Firestore db_;
  std::optional<QString> course_;
  std::optional<QString> type_;
  int pageSize_;
  int pages_ = 1;
  bool started_ = false;
  bool loaded_ = false;
  bool complete_ = false;
  bool loadingMore_ = false;
  std::exception_ptr error_;
  QList<ExamModel> exams_;
  Subscription sub_;
};

}  // namespace zel::app
