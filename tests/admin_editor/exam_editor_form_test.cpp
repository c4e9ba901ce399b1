// The editor's form as data: option letters, strict numbers, the checks and their order, the
// draft ↔ stored question conversions and the change signature.
#include <gtest/gtest.h>

#include "app/screens/admin/exam_editor_form.h"

namespace zel::app {
namespace {

QString s(const char* utf8) { return QString::fromUtf8(utf8); }

// A single-choice draft with four options and option b (New Delhi) ticked. Passing a marks text
// other than "1" gives a second question for the per-question checks.
std::shared_ptr<QuestionDraft> filledMcq(const char* marks = "1") {
  auto d = std::make_shared<QuestionDraft>(QuestionDraft::mcq());
  d->text = s("Capital of India?");
  d->options = {s("Mumbai"), s("New Delhi"), s("Chennai"), s("Kolkata")};
  d->marksText = s(marks);
  d->tick(1, true);
  return d;
}

// A form that passes every check: a title and one filled one-mark MCQ, with everything else left
// at ExamForm's defaults.
ExamForm validForm() {
  ExamForm f;
  f.title = s("Weekly quiz");
  f.drafts.push_back(filledMcq());
  return f;
}

// The message of the first failing check, or "" when the form passes.
QString firstFailure(const ExamForm& f) {
  // checkHead yields either a failure or the parsed numbers, and checkPaper runs only on those
  // numbers. A head failure therefore hides any paper failure, which is the order the cases below
  // rely on.
  const auto head = checkHead(f);
  if (const auto* failure = std::get_if<CheckFailure>(&head)) return failure->message;
  if (const auto failure = checkPaper(f, std::get<CheckedNumbers>(head))) return failure->message;
  return {};
}

TEST(ExamEditorForm, OptionLettersRunAToZThenLeastSignificantFirst) {
  // From 26 up, the first letter is position % 26 and the next is position / 26 - 1. For example,
  // 27 gives 'b' then 'a' ("ba"), and 52 gives 'a' then 'b' ("ab").
  const std::vector<std::pair<int, const char*>> cases{{0, "a"}, {1, "b"}, {25, "z"}, {26, "aa"}, {27, "ba"}, {51, "za"}, {52, "ab"}};
  for (const auto& [position, letters] : cases) EXPECT_EQ(QuestionDraft::optionIdFor(position), s(letters)) << position;
}

TEST(ExamEditorForm, NumbersAreReadStrictly) {
  // Only plain decimals pass. Surrounding spaces are trimmed, and a leading dot or minus sign is
  // accepted. Commas, exponents, nan, inf, empty text, letters and a run of nines beyond double's
  // range all give nullopt.
  const std::vector<std::pair<const char*, std::optional<double>>> cases{
      {"2", 2.0}, {" 2.5 ", 2.5}, {".25", 0.25}, {"-1", -1.0}, {"0,25", std::nullopt}, {"nan", std::nullopt},
      {"inf", std::nullopt}, {"1e3", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt},
      {"9999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
       "9999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
       "9999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999",
       std::nullopt}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(readDecimal(s(text)), expected) << text;
  EXPECT_EQ(readWhole(s("49")), 49);
  // A decimal point is refused even with a zero fraction. Twenty nines lie above the largest
  // 64-bit integer and give nullopt rather than a wrapped value.
  EXPECT_EQ(readWhole(s("49.0")), std::nullopt);
  EXPECT_EQ(readWhole(s("99999999999999999999")), std::nullopt);
}

// Each case breaks one field of an otherwise valid form and expects the message that names that
// field, never a silent zero.
TEST(ExamEditorForm, ChecksNameTheFieldInsteadOfZeroingIt) {
  struct Case {
    const char* what;
    std::function<void(ExamForm&)> change;
    const char* message;
  };
  const std::vector<Case> cases{
      {"blank title", [](ExamForm& f) { f.title = s("  "); }, "Enter a title."},
      {"fractional duration", [](ExamForm& f) { f.duration = s("30.5"); }, "Duration must be at least 1 minute."},
      {"duration abc", [](ExamForm& f) { f.duration = s("abc"); }, "Duration must be at least 1 minute."},
      {"duration over a day", [](ExamForm& f) { f.duration = s("1441"); }, "Duration cannot be longer than 1440 minutes (24 hours)."},
      {"pass marks with a comma", [](ExamForm& f) { f.passMarks = s("0,5"); },
       "Enter the pass marks as a number (for example 10 or 12.5)."},
      {"pass marks nan", [](ExamForm& f) { f.passMarks = s("nan"); }, "Enter the pass marks as a number (for example 10 or 12.5)."},
      {"negative mark with a comma", [](ExamForm& f) { f.negativeMark = s("0,25"); },
       "Enter the negative mark as a number (for example 0.25)."},
      {"negative mark inf", [](ExamForm& f) { f.negativeMark = s("inf"); }, "Enter the negative mark as a number (for example 0.25)."},
      {"price 49.0", [](ExamForm& f) { f.price = s("49.0"); },
       "Enter a valid price in rupees (numbers only), or leave it blank for a free exam."},
      {"negative pass marks", [](ExamForm& f) { f.passMarks = s("-1"); }, "Pass marks cannot be negative."},
      {"negative negative mark", [](ExamForm& f) { f.negativeMark = s("-0.25"); },
       "Negative marking cannot be negative (it would reward wrong answers)."},
      {"negative price", [](ExamForm& f) { f.price = s("-5"); }, "Price cannot be negative."},
      {"end equal to start",
       [](ExamForm& f) {
         // End equal to start is refused, so the end has to be strictly later.
         f.scheduleStart = DateTime::fromMicros(1'800'000'000'000'000);
         f.scheduleEnd = f.scheduleStart;
       },
       "Schedule end must be after the start time."},
      {"no questions", [](ExamForm& f) { f.drafts.clear(); }, "Add at least one question."},
      {"marks nan", [](ExamForm& f) { f.drafts[0]->marksText = s("nan"); }, "Question 1: enter a valid marks value (e.g. 1, 2, 2.5)."},
      {"marks zero", [](ExamForm& f) { f.drafts[0]->marksText = s("0"); }, "Question 1: marks must be greater than 0."},
      {"marks too large", [](ExamForm& f) { f.drafts[0]->marksText = s("1000.5"); }, "Question 1: marks look too large (max 1000)."},
      {"pass marks above total", [](ExamForm& f) { f.passMarks = s("2"); }, "Pass marks (2) cannot exceed the total (1 mark)."},
      {"negative mark above a question's marks",
       [](ExamForm& f) {
         // The 0.5-mark second question is below the 0.75 negative mark. The message names
         // question 2, so the check looks beyond the first question.
         f.drafts.push_back(filledMcq("0.5"));
         f.negativeMark = s("0.75");
       },
       "Negative mark (0.75) cannot be more than the marks of question 2 (0.5)."},
  };
  // A fresh valid form for each case, so one case's change never leaks into the next.
  for (const auto& c : cases) {
    ExamForm f = validForm();
    c.change(f);
    EXPECT_EQ(firstFailure(f), s(c.message)) << c.what;
  }
  ExamForm longLocked = validForm();
  longLocked.duration = s("2000");
  // The second argument marks the exam locked. Duration 2000 is past the 1440 limit yet still
  // passes checkHead.
  EXPECT_TRUE(std::holds_alternative<CheckedNumbers>(checkHead(longLocked, true)))
      << "a locked exam's stored duration is not written, so it does not block the save";
  ExamForm blanks = validForm();
  // Chained assignment blanks all three fields; a blank reads as no value, not as a parse failure.
  blanks.passMarks = blanks.negativeMark = blanks.price = QString();
  EXPECT_EQ(firstFailure(blanks), QString()) << "blank numbers mean none";
}

TEST(ExamEditorForm, TicksOnBlankOptionsAndSeveralSingleAnswersAreRefused) {
  ExamForm multi = validForm();
  auto d = std::make_shared<QuestionDraft>(QuestionDraft::multi());
  d->text = s("Which are prime?");
  d->options = {s("2"), s("3"), s(""), s("4")};
  // Index 2 is option c, whose text is "". The message names it with the capital letter: "Option
  // C".
  d->tick(0, true);
  d->tick(2, true);  // ticked, then its text left blank: the key would lose an answer
  multi.drafts.push_back(d);
  EXPECT_EQ(firstFailure(multi), s("Question 2: Option C is ticked but empty — type its text or untick it."));

  // A loaded key may hold two answers for a true/false question; the save refuses it.
  QuestionModel stored;
  stored.id = s("q9");
  stored.type = s("truefalse");
  stored.text = s("Sky is blue.");
  stored.options = {{s("t"), s("True")}, {s("f"), s("False")}};
  ExamForm tf = validForm();
  // Loading ticks both t and f from the stored key without enforcing one answer; only the check
  // refuses the result.
  tf.drafts.push_back(std::make_shared<QuestionDraft>(QuestionDraft::fromStored(stored, {s("t"), s("f")})));
  EXPECT_EQ(firstFailure(tf), s("Question 2: single-choice can have only 1 correct option."));
}

TEST(ExamEditorForm, TickingKeepsOneAnswerExceptOnMultiSelect) {
  QuestionDraft mcq = QuestionDraft::mcq();
  mcq.tick(1, true);
  mcq.tick(3, true);
  // On a single-choice draft, ticking d drops b. Unticking d then leaves no answer.
  EXPECT_EQ(mcq.correct, (std::set<QString>{s("d")}));
  mcq.tick(3, false);
  EXPECT_TRUE(mcq.correct.empty());
  QuestionDraft multi = QuestionDraft::multi();
  multi.tick(1, true);
  multi.tick(3, true);
  EXPECT_EQ(multi.correct, (std::set<QString>{s("b"), s("d")}));
}

TEST(ExamEditorForm, SavingDropsBlankOptionsAndReLettersTheKey) {
  QuestionDraft d = QuestionDraft::multi();
  d.text = s("  Pick  ");
  d.options = {s("x"), s("  "), s("y"), s("z")};
  d.tick(2, true);
  d.tick(3, true);
  // convertDraft drops the blank option at index 1 and re-letters the rest by position. The ticked
  // y and z, once c and d, become b and c. The text is trimmed, and order takes the passed 4.
  const ConvertedQuestion c = convertDraft(d, 4);
  EXPECT_EQ(c.question.order, 4);
  EXPECT_EQ(c.question.text, s("Pick"));
  EXPECT_EQ(c.question.options, (QList<QuestionOption>{{s("a"), s("x")}, {s("b"), s("y")}, {s("c"), s("z")}}));
  EXPECT_EQ(c.key, (QStringList{s("b"), s("c")}));
}

TEST(ExamEditorForm, LoadedKeysTickTheirOptionsById_ThenByText_WhateverTheStoredIds) {
  QuestionModel q;
  q.id = s("q1");
  q.type = s("multi");
  // Ids out of position order, as another writer may have stored them.
  q.options = {{s("b"), s("Mumbai")}, {s("a"), s("New Delhi")}, {s("c"), s("Chennai")}};
  // Key entries match by option id first, so "a" matches New Delhi at position 1. Then they match
  // by text, so "Chennai" matches position 2. "Nowhere" matches nothing. Ticks are kept as
  // position letters, giving b and c.
  const QuestionDraft d = QuestionDraft::fromStored(q, {s("a"), s("Chennai"), s("Nowhere")});
  EXPECT_EQ(d.correct, (std::set<QString>{s("b"), s("c")}));  // New Delhi is the second field, Chennai the third
  const ConvertedQuestion back = convertDraft(d, 0);
  EXPECT_EQ(back.key, (QStringList{s("b"), s("c")}));
  // Converting back re-letters by position, so New Delhi, stored with id "a", is written as b.
  EXPECT_EQ(back.question.options[1].text, s("New Delhi"));
}

TEST(ExamEditorForm, SignatureSeesEveryEditAndOnlyEdits) {
  ExamForm f = validForm();
  // The signature is read from the content, so undoing an edit restores the earlier value.
  const QString before = f.signature();
  f.title += s("x");
  EXPECT_NE(f.signature(), before);
  f.title.chop(1);
  EXPECT_EQ(f.signature(), before);
  f.drafts[0]->tick(2, true);
  EXPECT_NE(f.signature(), before);
  // Ticking index 2 (c) replaced b on this MCQ. Ticking index 1 again restores b alone, matching
  // the original key.
  f.drafts[0]->tick(1, true);
  EXPECT_EQ(f.signature(), before);
  f.drafts[0]->imageUrl = s("https://img.example/x.png");
  EXPECT_NE(f.signature(), before);
}

TEST(ExamEditorForm, MarksPrintShortest) {
  // Whole marks print without a fraction, and other marks print with no trailing zeros.
  EXPECT_EQ(markText(2.0), s("2"));
  EXPECT_EQ(markText(2.5), s("2.5"));
  EXPECT_EQ(markText(0.25), s("0.25"));
}

}  // namespace
}  // namespace zel::app
