/*
 * Implements the exam editor's data layer: strict number readers, question drafts whose option ids
 * are position letters, the conversion of a draft into its stored question and key, the form's
 * change signature, and two check passes. The screen fills an ExamForm and compares signature()
 * texts to detect edits. To save, it runs checkHead, then checkPaper on the numbers checkHead
 * returned when the exam is not locked, and only then calls convertDraft for each draft in order.
 * Options have no ids of their own, so any code that moves or drops options must remap the ticks
 * in `correct`, as convertDraft does.
 */
#include "app/screens/admin/exam_editor_form.h"

#include <QDateTime>
#include <QRegularExpression>
#include <atomic>
#include <cmath>

#include "app/core/rounding.h"
#include "app/core/utils.h"
#include "app/models/status_words.h"

namespace zel::app {

namespace {

QString s(const char* utf8) { return QString::fromUtf8(utf8); }

// Question numbers in messages are 1-based: index 0 gives "Question 1: ".
QString questionPrefix(int index) { return s("Question ") + QString::number(index + 1) + s(": "); }

QString noDecimals(double v) { return toFixed(v, 0); }

}  // namespace

// ---- numbers -------------------------------------------------------------------------------

std::optional<double> readDecimal(const QString& text) {
  static const QRegularExpression plain(QStringLiteral("^[+-]?(\\d+\\.?\\d*|\\.\\d+)$"));
  // Whitespace around the number is allowed; a space inside it fails the pattern.
  const QString t = text.trimmed();
  if (!plain.match(t).hasMatch()) return std::nullopt;
  bool ok = false;
  const double v = t.toDouble(&ok);
  // The finiteness check keeps any non-finite result of the conversion out, so callers only ever
  // get a finite value.
  if (!ok || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<int64_t> readWhole(const QString& text) {
  static const QRegularExpression plain(QStringLiteral("^[+-]?\\d+$"));
  const QString t = text.trimmed();
  if (!plain.match(t).hasMatch()) return std::nullopt;
  bool ok = false;
  // A digit run beyond the 64-bit range passes the pattern but makes toLongLong report failure, so
  // it yields none rather than a wrapped value.
  const qlonglong v = t.toLongLong(&ok);
  if (!ok) return std::nullopt;
  return int64_t(v);
}

QString markText(double v) {
  // Whole values print without a point (2.0 → "2"). The 1e15 bound keeps the int64_t conversion in
  // range and below the size where a double stops holding every integer. Fractional, huge and
  // non-finite values go to doubleText.
  if (std::isfinite(v) && v == std::trunc(v) && std::abs(v) < 1e15) return QString::number(int64_t(v));
  return doubleText(v);
}

QString fmtSchedule(const std::optional<DateTime>& t) {
  if (!t) return {};
  const CivilTime c = t->local();
  // Uses local time; day and month are unpadded, while hour and minute are zero-padded to two
  // digits.
  return QStringLiteral("%1/%2 %3:%4")
      .arg(c.day)
      .arg(c.month)
      .arg(c.hour, 2, 10, QLatin1Char('0'))
      .arg(c.minute, 2, 10, QLatin1Char('0'));
}

// ---- drafts --------------------------------------------------------------------------------

QuestionDraft::QuestionDraft(QString id_, QString type_, double marks)
    : id(std::move(id_)), type(std::move(type_)), marksText(markText(marks)) {}

QString QuestionDraft::newId() {
  // Static and atomic, so one counter serves every call and never resets while the app runs. Two
  // ids made in the same millisecond therefore still differ; the first call appends 1.
  static std::atomic<int64_t> counter{0};
  return s("q") + QString::number(QDateTime::currentMSecsSinceEpoch()) + QLatin1Char('_') +
         QString::number(counter.fetch_add(1) + 1);
}

QuestionDraft QuestionDraft::mcq() {
  QuestionDraft d(newId(), s(QuestionType::mcq), 1);
  // Starts with four blank options; blank ones are dropped on save, so the checks ask for only two
  // filled.
  d.options = QStringList(4, QString());
  return d;
}

QuestionDraft QuestionDraft::multi() {
  QuestionDraft d(newId(), s(QuestionType::multi), 2);
  // Multi-select starts at 2 marks, where the other kinds start at 1.
  d.options = QStringList(4, QString());
  return d;
}

QuestionDraft QuestionDraft::trueFalse() {
  QuestionDraft d(newId(), s(QuestionType::trueFalse), 1);
  // Fixed texts; the screen offers no Add option button for this kind.
  d.options = QStringList{s("True"), s("False")};
  return d;
}

QString QuestionDraft::optionIdFor(int position) {
  QString out;
  int64_t n = int64_t(position) + 1;
  // Bijective base 26: subtracting 1 before each digit makes position 25 → "z". Position 26 gives
  // n 27 → "a", then n 1 → "a", so "aa"; 27 gives "ba". A negative position leaves n not positive
  // and yields an empty string.
  while (n > 0) {
    n -= 1;
    out += QChar(char16_t(u'a' + n % 26));
    n /= 26;
  }
  return out;
}

bool QuestionDraft::isMulti() const { return type == QLatin1String(QuestionType::multi); }

double QuestionDraft::marksValue() const { return readDecimal(marksText).value_or(1.0); }

void QuestionDraft::tick(int position, bool on) {
  const QString optionId = optionIdFor(position);
  // Unticking removes only that option's letter, whatever the kind.
  if (!on) {
    correct.erase(optionId);
    return;
  }
  // For mcq and true/false a new tick replaces the old one: ticking b while a is ticked leaves
  // {b}.
  if (!isMulti()) correct.clear();
  correct.insert(optionId);
}

QuestionDraft QuestionDraft::fromStored(const QuestionModel& q, const QStringList& key) {
  // The stored marks go through markText, so 2.0 shows as "2" in the marks field.
  QuestionDraft d(q.id, q.type, q.marks);
  d.text = q.text;
  d.imageUrl = q.imageUrl;
  for (const auto& o : q.options) d.options.append(o.text);
  // Each key entry is first matched by id over all options; the text search runs only when no id
  // matches, so an id match wins over an earlier option with the same text. The first matching
  // position is used, and duplicate entries collapse in the set.
  for (const auto& entry : key) {
    int found = -1;
    for (int i = 0; i < q.options.size() && found < 0; ++i) {
      if (q.options[i].id == entry) found = i;
    }
    for (int i = 0; i < q.options.size() && found < 0; ++i) {
      if (q.options[i].text == entry) found = i;
    }
    if (found >= 0) d.correct.insert(optionIdFor(found));
  }
  return d;
}

// `position` becomes the stored order; the screen passes the draft's index in the form.
ConvertedQuestion convertDraft(const QuestionDraft& draft, int position) {
  ConvertedQuestion out;
  QuestionModel& q = out.question;
  q.id = draft.id;
  q.order = position;
  q.type = draft.type;
  q.text = draft.text.trimmed();
  q.imageUrl = draft.imageUrl;
  q.marks = draft.marksValue();
  std::map<QString, QString> renamed;  // old letter → new letter
  for (int i = 0; i < draft.options.size(); ++i) {
    const QString text = draft.options[i].trimmed();
    // Blank options take no letter, so each kept option is lettered by how many were kept before
    // it. Options ["A", "", "C"] become a and b, with renamed holding a→a and c→b.
    if (text.isEmpty()) continue;
    const QString newId = QuestionDraft::optionIdFor(int(q.options.size()));
    renamed[QuestionDraft::optionIdFor(i)] = newId;
    q.options.append(QuestionOption{newId, text});
  }
  // A tick whose old letter is not in renamed, i.e. one on a blank option, is dropped. The key
  // follows the set's ascending order of old letters.
  for (const auto& id : draft.correct) {
    auto it = renamed.find(id);
    if (it != renamed.end() && !it->second.isEmpty()) out.key.append(it->second);
  }
  return out;
}

// ---- the form ------------------------------------------------------------------------------

void ExamForm::fillFrom(const ExamModel& exam) {
  title = exam.title;
  description = exam.description;
  instructions = exam.instructions;
  // Duration and price are whole numbers in the model; the mark fields go through markText so that
  // 2.0 reads "2".
  duration = QString::number(exam.durationMin);
  passMarks = markText(exam.passMarks);
  negativeMark = markText(exam.negativeMark);
  price = QString::number(exam.priceInr);
  shuffleQ = exam.shuffleQ;
  shuffleO = exam.shuffleO;
  resultMode = exam.resultMode;
  scheduleStart = exam.scheduleStart;
  scheduleEnd = exam.scheduleEnd;
  folder = exam.folder;
  examType = exam.examType;
}

double ExamForm::computedTotal() const {
  double total = 0;
  // Uses marksValue, so a draft whose marks text doesn't read as a number counts as 1 here.
  // checkPaper rejects such a draft before it compares the pass marks with this total.
  for (const auto& d : drafts) total += d->marksValue();
  return total;
}

QString ExamForm::signature() const {
  const QString none = s("<none>");
  auto iso = [&](const std::optional<DateTime>& t) { return t ? t->toIso8601Utc() : none; };
  QStringList parts{title,
                    description,
                    instructions,
                    duration,
                    passMarks,
                    negativeMark,
                    price,
                    shuffleQ ? s("true") : s("false"),
                    shuffleO ? s("true") : s("false"),
                    resultMode,
                    folder,
                    examType,
                    iso(scheduleStart),
                    iso(scheduleEnd)};
  // The draft's index goes into its part, so reordering drafts changes the signature even when
  // nothing else changed.
  for (size_t i = 0; i < drafts.size(); ++i) {
    const QuestionDraft& d = *drafts[i];
    QStringList ticks(d.correct.begin(), d.correct.end());  // a std::set is already ascending
    // Options, the fields of a draft, and the top-level parts are each joined with their own
    // separator character.
    parts.append(QStringList{d.id, d.type, d.text, d.marksText, d.imageUrl.value_or(none),
                             d.options.join(QChar(0x00A7)), ticks.join(QLatin1Char(',')), QString::number(i)}
                     .join(QLatin1Char('|')));
  }
  return parts.join(QChar(0x00B6));
}

// ---- checks --------------------------------------------------------------------------------

std::variant<CheckedNumbers, CheckFailure> checkHead(const ExamForm& form, bool locked) {
  CheckedNumbers n;
  // Checks stop at the first failure; its field lets the screen mark the matching input.
  if (form.title.trimmed().isEmpty()) return CheckFailure{s("Enter a title."), EditorField::title};

  const std::optional<int64_t> duration = readWhole(form.duration);
  // Unreadable, zero and negative durations all get the same message.
  if (!duration || *duration < 1)
    return CheckFailure{s("Duration must be at least 1 minute."), EditorField::duration};
  if (*duration > kMaxDurationMin && !locked)
    return CheckFailure{s("Duration cannot be longer than ") + QString::number(kMaxDurationMin) + s(" minutes (24 hours)."),
                        EditorField::duration};
  n.durationMin = *duration;

  // A blank field means none; anything else must read as a number, never as a silent 0.
  if (!form.passMarks.trimmed().isEmpty()) {
    const auto v = readDecimal(form.passMarks);
    if (!v) return CheckFailure{s("Enter the pass marks as a number (for example 10 or 12.5)."), EditorField::passMarks};
    n.passMarks = *v;
  }
  if (!form.negativeMark.trimmed().isEmpty()) {
    const auto v = readDecimal(form.negativeMark);
    if (!v)
      return CheckFailure{s("Enter the negative mark as a number (for example 0.25)."), EditorField::negativeMark};
    n.negativeMark = *v;
  }
  // A blank price leaves priceInr at 0, a free exam; a decimal such as "9.5" fails readWhole.
  if (!form.price.trimmed().isEmpty()) {
    const auto v = readWhole(form.price);
    if (!v)
      return CheckFailure{s("Enter a valid price in rupees (numbers only), or leave it blank for a free exam."),
                          EditorField::price};
    n.priceInr = *v;
  }
  // Sign checks come after all three reads. With pass marks "-1" and negative mark "x", the
  // unreadable negative mark is reported first.
  if (n.passMarks < 0) return CheckFailure{s("Pass marks cannot be negative."), EditorField::passMarks};
  if (n.negativeMark < 0)
    return CheckFailure{s("Negative marking cannot be negative (it would reward wrong answers)."), EditorField::negativeMark};
  if (n.priceInr < 0) return CheckFailure{s("Price cannot be negative."), EditorField::price};
  // Checked only when both bounds are set; an end equal to the start fails.
  if (form.scheduleStart && form.scheduleEnd && !(*form.scheduleEnd > *form.scheduleStart))
    return CheckFailure{s("Schedule end must be after the start time."), EditorField::schedule};
  return n;
}

std::optional<CheckFailure> checkPaper(const ExamForm& form, const CheckedNumbers& numbers) {
  // No question index here, since the failure concerns the list as a whole.
  if (form.drafts.empty()) return CheckFailure{s("Add at least one question."), EditorField::questions};
  for (int i = 0; i < int(form.drafts.size()); ++i) {
    const QuestionDraft& d = *form.drafts[size_t(i)];
    auto fail = [&](const char* text) { return CheckFailure{questionPrefix(i) + s(text), EditorField::questions, i}; };
    if (d.text.trimmed().isEmpty()) return fail("enter the question text.");
    const std::optional<double> marks = readDecimal(d.marksText);
    if (!marks) return fail("enter a valid marks value (e.g. 1, 2, 2.5).");
    // Written as !(marks > 0), so zero and negative values both fail.
    if (!(*marks > 0)) return fail("marks must be greater than 0.");
    if (*marks > kMaxQuestionMarks) return fail("marks look too large (max 1000).");
    int filled = 0;
    // Only filled options count: four options with two blank texts pass with 2.
    for (const auto& o : d.options) filled += o.trimmed().isEmpty() ? 0 : 1;
    if (filled < 2) return fail("needs at least 2 options.");
    if (d.correct.empty()) return fail("mark the correct answer.");
    // A tick on a blank option would vanish when blank options are dropped: a multi-select
    // key would silently lose one of its answers.
    for (int p = 0; p < d.options.size(); ++p) {
      if (d.isTicked(p) && d.options[p].trimmed().isEmpty())
        return CheckFailure{questionPrefix(i) + s("Option ") + QuestionDraft::optionIdFor(p).toUpper() +
                                s(" is ticked but empty — type its text or untick it."),
                            EditorField::questions, i};
    }
    // Whatever a loaded key held, only a multi-select question takes several answers.
    if (!d.isMulti() && d.correct.size() > 1) return fail("single-choice can have only 1 correct option.");
  }
  // The total is computed only after every draft has passed, so each marksValue here is that
  // draft's own readable marks.
  const double total = form.computedTotal();
  if (numbers.passMarks > total)
    return CheckFailure{s("Pass marks (") + noDecimals(numbers.passMarks) + s(") cannot exceed the total (") +
                            counted(noDecimals(total), s("mark"), s("marks")) + s(")."),
                        EditorField::passMarks};
  // A wrong answer may cost at most what a right one earns.
  for (int i = 0; i < int(form.drafts.size()); ++i) {
    // With question marks 1, 2 and 0.5, a negative mark of 0.75 fails on question 3.
    const double marks = form.drafts[size_t(i)]->marksValue();
    if (numbers.negativeMark > marks)
      return CheckFailure{s("Negative mark (") + markText(numbers.negativeMark) + s(") cannot be more than the marks of question ") +
                              QString::number(i + 1) + s(" (") + markText(marks) + s(")."),
                          EditorField::negativeMark};
  }
  return std::nullopt;
}

}  // namespace zel::app
