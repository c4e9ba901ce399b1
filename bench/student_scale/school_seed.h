#pragma once
// A school's store after a year, for the student-side benchmark and for trying the app by hand:
// published exams spread over courses (one of them the student's), older exams since closed,
// one student's graded attempts and orders, other students' attempts, and one exam with its
// questions and keys ready to be taken.
//
// The documents are made in memory, deterministically (the same size gives the same store),
// and written by the caller: straight into a store (the benchmark) or as JSON lines for
// `zelvano-console import` (seed_school). Timestamps are taken back from `now`, so the newest
// exam is a minute old and the oldest a year.
#include <QString>
#include <utility>
#include <vector>

#include "platform/base/value.h"

namespace zel::bench {

struct SchoolSize {
  int publishedExams = 3000;
  int courses = 6;               // the first is the student's course
  int studentCourseExams = 500;  // of the published exams
  int closedExams = 40;          // of the student's course, closed after the student took them
  int gradedAttempts = 300;      // of the student, on the course's exams and the closed ones
  int inProgress = 1;            // of the student, besides the exam kept ready to take
  int orders = 50;
  int otherAttempts = 3000;      // by other students
  int liveQuestions = 50;        // questions of the exam kept ready to take

  // The store a school has in its first weeks.
  static SchoolSize small() {
    return {20, 6, 7, 1, 5, 1, 2, 20, 50};
  }
};

// The student's course, and the exam kept ready to take (id, also in the student's course).
inline constexpr const char* kStudentCourse = "Class 10";
inline constexpr const char* kLiveExamId = "live0";

using Docs = std::vector<std::pair<QString, Value::Map>>;

// Every document, profile of `studentUid` included (name "Asha Rao", class "10th").
Docs schoolDocs(const SchoolSize& size, const QString& studentUid, Timestamp now);

// A new published exam of the student's course, as an administrator would publish it.
std::pair<QString, Value::Map> newExamDoc(int serial, Timestamp now);

// An in-progress attempt at the live exam for `uid`, started at `startedAt`, answering nothing.
std::pair<QString, Value::Map> liveAttemptDoc(const QString& uid, Timestamp startedAt, int questions);

}  // namespace zel::bench
