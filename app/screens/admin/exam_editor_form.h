#pragma once
// The exam editor's form as plain data: the exam's own fields, the question drafts with their
// ticks, and the rules that turn them into what the store holds.
//
// Everything here is synchronous and owns no widget, so the screen binds its fields to it and
// the save road checks and converts it without looking at the screen. The checks return the
// sentence the editor shows; nothing here writes anywhere.
//
// Numbers are read strictly: plain decimal digits with an optional sign and one point. "0,25",
// "nan", "inf" or "1e3" are not numbers here, so a mistyped value is named rather than read as 0
// or as something no exam can hold.
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "app/core/date_time.h"
#include "app/models/answer_key.h"
#include "app/models/exam_model.h"
#include "app/models/question_model.h"

namespace zel::app {

// One question while it is edited. Options carry no ids of their own: an option's id is the
// letter of its position (optionIdFor), so the ticks in `correct` are such letters.
struct QuestionDraft {
  QString id;
  QString type;
  QString text;
  std::optional<QString> imageUrl;
  QString marksText;
  QStringList options;
  std::set<QString> correct;

  QuestionDraft(QString id, QString type, double marks);

  static QuestionDraft mcq();
  static QuestionDraft multi();
  static QuestionDraft trueFalse();
  // "q" + milliseconds since the epoch + "_" + a counter kept for the life of the app.
  static QString newId();
  // a..z, then aa, ba, ..., za, ab, ...: the letters are appended least significant first.
  static QString optionIdFor(int position);

  bool isMulti() const;
  // The trimmed marks text as a number; 1 when it is not one (the running total's reading).
  double marksValue() const;
  // Ticks an option: every kind but multi-select keeps one tick, so the others go first.
  void tick(int position, bool on);
  bool isTicked(int position) const { return correct.count(optionIdFor(position)) > 0; }

  // A stored question and its key. Each key entry is matched to an option by stored id, then
  // by text, and becomes the letter of that option's position, so the ticks line up with the
  // fields whatever ids the stored options had. Entries that match nothing are dropped.
  static QuestionDraft fromStored(const QuestionModel& q, const QStringList& key);
};

// The draft turned into its stored form: blank options dropped, the rest re-lettered, the ticks
// mapped onto the new letters.
struct ConvertedQuestion {
  QuestionModel question;
  QStringList key;
};
ConvertedQuestion convertDraft(const QuestionDraft& draft, int position);

// The exam's fields as typed.
struct ExamForm {
  QString title;
  QString description;
  QString instructions;
  QString duration = QStringLiteral("30");
  QString passMarks = QStringLiteral("0");
  QString negativeMark = QStringLiteral("0");
  QString price = QStringLiteral("0");
  bool shuffleQ = false;
  bool shuffleO = false;
  QString resultMode = QString::fromLatin1(ResultMode::immediate);
  std::optional<DateTime> scheduleStart;
  std::optional<DateTime> scheduleEnd;
  QString folder;
  QString examType;
  std::vector<std::shared_ptr<QuestionDraft>> drafts;

  // The fields of a stored exam (drafts are left alone).
  void fillFrom(const ExamModel& exam);
  // The sum of the drafts' marks.
  double computedTotal() const;
  // One text of every value of the form and its drafts: equal texts mean nothing changed.
  QString signature() const;
};

// The exam's numbers, read and checked.
struct CheckedNumbers {
  int64_t durationMin = 0;
  double passMarks = 0;
  double negativeMark = 0;
  int64_t priceInr = 0;
};

// Which field a failed check is about, so the screen can mark it.
enum class EditorField { none, title, duration, passMarks, negativeMark, price, schedule, questions };

struct CheckFailure {
  QString message;
  EditorField field = EditorField::none;
  int question = -1;  // 0-based, for question failures
};

// The checks of the exam's own fields, in the order they are reported. On a locked exam the
// duration is shown and checked as stored but never written, so its upper bound (which guards
// what a save would write) is not held against it: a stored exam longer than a day can still
// have its description or schedule changed.
std::variant<CheckedNumbers, CheckFailure> checkHead(const ExamForm& form, bool locked = false);
// The checks of the paper: at least one question, each question whole, the pass marks within
// the total and the negative mark within every question's marks.
std::optional<CheckFailure> checkPaper(const ExamForm& form, const CheckedNumbers& numbers);

// A strictly read decimal: digits, an optional sign and one point; none for anything else.
std::optional<double> readDecimal(const QString& text);
// A strictly read whole number.
std::optional<int64_t> readWhole(const QString& text);

// 2 → "2", 2.5 → "2.5", 0.25 → "0.25".
QString markText(double v);
// "5/3 09:07"; none → "".
QString fmtSchedule(const std::optional<DateTime>& t);

// The longest exam the editor accepts, so that no deadline computed from it can overflow.
inline constexpr int64_t kMaxDurationMin = 24 * 60;
inline constexpr double kMaxQuestionMarks = 1000;
inline constexpr char kNewItemMarker[] = "__new__";

}  // namespace zel::app
