#pragma once
// The exact words stored in documents and used in queries.
namespace zel::app {

struct ExamStatus {
  static constexpr const char* draft = "draft";
  static constexpr const char* published = "published";
  static constexpr const char* closed = "closed";
};

struct ResultMode {
  static constexpr const char* immediate = "immediate";
  static constexpr const char* afterPublish = "after_publish";
};

struct AttemptStatus {
  static constexpr const char* inProgress = "in_progress";
  static constexpr const char* submitted = "submitted";
};

struct OrderStatus {
  static constexpr const char* pending = "pending";
  static constexpr const char* verified = "verified";
  static constexpr const char* rejected = "rejected";
};

struct UserRole {
  static constexpr const char* student = "student";
  static constexpr const char* admin = "admin";
};

struct QuestionType {
  static constexpr const char* mcq = "mcq";
  static constexpr const char* multi = "multi";
  static constexpr const char* trueFalse = "truefalse";
};

struct ViolationType {
  static constexpr const char* leftApp = "LEFT_APP";
};

struct GradedBy {
  static constexpr const char* admin = "admin";
};

// The "utr" of an order created by an administrator's grant of free access.
struct OrderUtr {
  static constexpr const char* granted = "GRANTED";
};

// The "state" of one graded question.
struct QuestionState {
  static constexpr const char* correct = "correct";
  static constexpr const char* wrong = "wrong";
  static constexpr const char* skipped = "skipped";
};

}  // namespace zel::app
