/*
 * Tests pin down how Grader::grade turns answers, answer keys and a question list into a
 * GradeResult. A choice list must equal its key as a set, a wrong answer awards minus the negative
 * mark, and the total score never drops below 0. GradingPaper::forAttempt turns a student's stored
 * question order into a paper with each exam question once, and GradingPaper::grade must equal
 * Grader::grade on that paper. GradeForms::holds accepts a stored map only when every form key has
 * an identical value, so an integer for a double or -0.0 for 0.0 fails.
 */
#include <gtest/gtest.h>

#include "qt_printers.h"

#include "app/core/grader.h"

using namespace zel::app;
using zel::Value;

namespace {

// Builds the question list in the given order, one QuestionModel per (id, marks) pair with every
// other field defaulted; a repeated id stays in the list, which the repeated-id test relies on.
QList<QuestionModel> questions(std::initializer_list<std::pair<const char*, double>> idsAndMarks) {
  QList<QuestionModel> out;
  for (const auto& [id, marks] : idsAndMarks) out.append(QuestionModel{.id = id, .marks = marks});
  return out;
}

}  // namespace

TEST(Grader, ChoicesMustMatchTheKeyAsASet) {
  struct Case {
    QStringList key;
    QStringList chosen;
    const char* state;
  };
  // Every row grades one question "q" worth 2 marks with negative mark 0.5, so a correct row
  // expects awarded 2, a wrong row -0.5 and a skipped row 0; the set comparison ignores order but
  // not count, so {"a","a"} against {"a","b"} is wrong.
  const Case cases[] = {
      {{"a", "b"}, {"a", "a"}, "wrong"},  // same length, b not chosen
      {{"a", "b"}, {"b", "a"}, "correct"},
      {{"a", "b"}, {"a"}, "wrong"},
      {{"a", "b"}, {"a", "b", "c"}, "wrong"},
      {{"a"}, {"a"}, "correct"},
      {{"a"}, {}, "skipped"},
      {{}, {}, "skipped"},   // no key, no choice
      {{}, {"a"}, "wrong"},  // no key, a choice
  };
  for (const auto& c : cases) {
    AnswerKeys keys;
    // An empty list leaves the id out of the map altogether, so the skipped rows test a missing
    // entry, not an empty list.
    if (!c.key.isEmpty()) keys["q"] = c.key;
    AnswerKeys answers;
    if (!c.chosen.isEmpty()) answers["q"] = c.chosen;
    const GradeResult r = Grader::grade(answers, keys, questions({{"q", 2}}), 0.5, 0);
    ASSERT_EQ(r.perQuestion.size(), 1);
    EXPECT_EQ(r.perQuestion.front().second.state, c.state) << c.chosen.join(',').toStdString();
    const bool correct = QLatin1String(c.state) == QLatin1String("correct");
    const bool skipped = QLatin1String(c.state) == QLatin1String("skipped");
    EXPECT_EQ(r.perQuestion.front().second.correct, correct);
    // A wrong row awards -0.5 on the question but expects score 0, because the floor applies to
    // the summed score, not to each award.
    EXPECT_EQ(r.perQuestion.front().second.awarded, correct ? 2.0 : skipped ? 0.0 : -0.5);
    EXPECT_EQ(r.score, correct ? 2.0 : 0.0);
    EXPECT_EQ(r.totalMarks, 2.0);
  }
}

TEST(Grader, ScoresPercentagesAndPassing) {
  const AnswerKeys keys{{"q1", {"a"}}, {"q2", {"b"}}, {"q3", {"c"}}};
  struct Case {
    AnswerKeys answers;
    double negativeMark;
    double passMarks;
    double score;
    double percentage;
    int64_t correct, wrong, skipped;
    bool passed;
  };
  // Row one traced: 1 + 1 - 0.25 = 1.75 of 3, which is 58.33 percent, and 1.75 against a pass mark
  // of 1.75 passes, so the threshold is inclusive. Percentages are written to two decimals and
  // compared exactly, so the result is expected already rounded. Row four: 1 - 2 × 1 = -1, floored
  // to 0, which fails a pass mark of 0.5.
  const Case cases[] = {
      {{{"q1", {"a"}}, {"q2", {"b"}}, {"q3", {"x"}}}, 0.25, 1.75, 1.75, 58.33, 2, 1, 0, true},
      {{{"q1", {"a"}}, {"q2", {"b"}}}, 0, 2.5, 2, 66.67, 2, 0, 1, false},
      {{{"q1", {"x"}}, {"q2", {"x"}}, {"q3", {"x"}}}, 0.25, 0, 0, 0, 0, 3, 0, true},  // raised to 0
      {{{"q1", {"a"}}, {"q2", {"x"}}, {"q3", {"x"}}}, 1, 0.5, 0, 0, 1, 2, 0, false},  // 1 - 2 → 0
      {{}, 0, 0, 0, 0, 0, 0, 3, true},
  };
  for (const auto& c : cases) {
    const GradeResult r = Grader::grade(c.answers, keys, questions({{"q1", 1}, {"q2", 1}, {"q3", 1}}), c.negativeMark,
                                        c.passMarks);
    EXPECT_EQ(std::tuple(r.score, r.totalMarks, r.percentage, r.correctCount, r.wrongCount, r.skippedCount, r.passed),
              std::tuple(c.score, 3.0, c.percentage, c.correct, c.wrong, c.skipped, c.passed));
  }
  // Wrong answers each award minus the negative mark even though the score stops at 0.
  const GradeResult allWrong = Grader::grade({{"q1", {"x"}}, {"q2", {"x"}}, {"q3", {"x"}}}, keys,
                                             questions({{"q1", 1}, {"q2", 1}, {"q3", 1}}), 0.25, 0);
  // Even with the total floored at 0, each per-question award keeps its own -0.25.
  for (const auto& [id, g] : allWrong.perQuestion) EXPECT_EQ(g.awarded, -0.25) << id.toStdString();
}

TEST(Grader, ZeroMarkQuestionsCountButAddNothing) {
  const AnswerKeys keys{{"q1", {"a"}}, {"q2", {"a"}}};
  // q1 is answered correctly but worth 0, so correctCount is 2 while score and total come only
  // from q2: 4 of 4, 100 percent.
  const GradeResult mixed = Grader::grade({{"q1", {"a"}}, {"q2", {"a"}}}, keys, questions({{"q1", 0}, {"q2", 4}}), 0, 0);
  EXPECT_EQ(std::tuple(mixed.correctCount, mixed.score, mixed.totalMarks, mixed.percentage),
            std::tuple(int64_t(2), 4.0, 4.0, 100.0));
  // With total marks 0 the percentage is expected to be 0 rather than a division by zero.
  const GradeResult allZero = Grader::grade({{"q1", {"a"}}, {"q2", {"b"}}}, keys, questions({{"q1", 0}, {"q2", 0}}), 0, 0);
  EXPECT_EQ(std::tuple(allZero.correctCount, allZero.wrongCount, allZero.score, allZero.totalMarks, allZero.percentage),
            std::tuple(int64_t(1), int64_t(1), 0.0, 0.0, 0.0));
}

TEST(Grader, EmptyQuestionListPassesOnlyWithoutAThreshold) {
  for (const double passMarks : {-1.0, 0.0, 0.5}) {
    const GradeResult r = Grader::grade({{"q1", {"a"}}}, {{"q1", {"a"}}}, {}, 1, passMarks);
    // The answer and key for q1 are ignored because q1 is not listed, so the result is all zeros;
    // only passed varies, and a threshold of 0 or below passes.
    EXPECT_EQ(r, (GradeResult{.passed = passMarks <= 0})) << passMarks;
  }
}

TEST(Grader, OnlyListedQuestionsAreGradedInOrderAndARepeatedIdKeepsItsPlace) {
  const AnswerKeys keys{{"q1", {"a"}}, {"q2", {"b"}}, {"q3", {"c"}}};
  const AnswerKeys answers{{"q1", {"a"}}, {"q2", {"x"}}, {"q3", {"c"}}};
  // Traced: q3 is listed at 1 and again at 5, q2 at 2 with a wrong answer. Every listed item adds
  // to the totals: marks 1 + 2 + 5 = 8, score 1 - 0.5 + 5 = 5.5, correctCount 2. perQuestion holds
  // one entry per id, at the first position with the later grade.
  const GradeResult r = Grader::grade(answers, keys, questions({{"q3", 1}, {"q2", 2}, {"q3", 5}}), 0.5, 0);
  ASSERT_EQ(r.perQuestion.size(), 2);
  EXPECT_EQ(r.perQuestion[0].first, "q3");
  EXPECT_EQ(r.perQuestion[0].second.awarded, 5.0);  // the later q3 replaces the entry in place
  EXPECT_EQ(r.perQuestion[1].first, "q2");
  EXPECT_EQ(std::tuple(r.correctCount, r.wrongCount, r.score, r.totalMarks),
            std::tuple(int64_t(2), int64_t(1), 5.5, 8.0));
  // entry() finds only graded ids; q1 has an answer and a key but is not on the list.
  EXPECT_EQ(r.entry("q1"), nullptr);
}

TEST(Grader, StoredFormHasTheEightKeysAndThreeKeyEntries) {
  // Score 1 against a pass mark of 1 passes. q2 is keyed but unanswered, so its stored entry is
  // "skipped" with awarded 0.0.
  const GradeResult r = Grader::grade({{"q1", {"a"}}}, {{"q1", {"a"}}, {"q2", {"b"}}},
                                      questions({{"q1", 1}, {"q2", 1}}), 0, 1);
  const Value::Map m = r.toMap();
  EXPECT_EQ(m.at("score"), Value(1.0));
  EXPECT_TRUE(m.at("correctCount").isInt());
  EXPECT_TRUE(m.at("percentage").isDouble());
  EXPECT_EQ(m.at("passed"), Value(true));
  EXPECT_EQ(m.size(), 8u);
  EXPECT_EQ(m.at("perQuestion"),
            Value(Value::Map{
                {"q1", Value(Value::Map{{"correct", Value(true)}, {"awarded", Value(1.0)}, {"state", Value("correct")}})},
                {"q2", Value(Value::Map{{"correct", Value(false)}, {"awarded", Value(0.0)}, {"state", Value("skipped")}})},
            }));
  // No negative marking: a wrong answer stores 0, not -0.
  const GradeResult wrong = Grader::grade({{"q1", {"b"}}}, {{"q1", {"a"}}}, questions({{"q1", 1}}), 0, 0);
  // Negating a zero negative mark would give -0.0, which GradeForms::holds treats as different
  // from 0.0.
  EXPECT_FALSE(std::signbit(wrong.perQuestion.front().second.awarded));
}

// The attempt's order is the student's to write: it orders the paper but never shapes it.
TEST(GradingPaper, EveryExamQuestionOnceWhateverTheOrderLists) {
  // The expected orders below show the rule: known ids in the listed order, each once; unknown,
  // empty and repeated ids dropped; then the remaining questions in paper order.
  const GradingPaper paper(questions({{"q1", 1}, {"q2", 1}, {"q3", 1}}));
  struct Case {
    const char* name;
    QStringList order;
    QStringList expected;
  };
  const Case cases[] = {
      {"a permutation", {"q3", "q1", "q2"}, {"q3", "q1", "q2"}},
      {"one id repeated", {"q1", "q1", "q1", "q1", "q1"}, {"q1", "q2", "q3"}},
      {"unknown ids", {"zz", "q2", "", "q2"}, {"q2", "q1", "q3"}},
      {"a subset", {"q3"}, {"q3", "q1", "q2"}},
      {"empty", {}, {"q1", "q2", "q3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QStringList ids;
    for (const QuestionModel& q : paper.forAttempt(c.order)) ids.append(q.id);
    EXPECT_EQ(ids, c.expected);
  }
}

TEST(GradingPaper, ARepeatedKnownQuestionEarnsItsMarksOnce) {
  const GradingPaper paper(questions({{"q1", 1}, {"q2", 1}, {"q3", 1}, {"q4", 1}}));
  const AnswerKeys keys{{"q1", {"a"}}, {"q2", {"b"}}, {"q3", {"c"}}, {"q4", {"d"}}};
  const GradeResult r =
      Grader::grade({{"q1", {"a"}}}, keys, paper.forAttempt({"q1", "q1", "q1", "q1"}), 0, 2);
  EXPECT_EQ(std::tuple(r.score, r.totalMarks, r.correctCount, r.skippedCount, r.passed),
            std::tuple(1.0, 4.0, int64_t(1), int64_t(3), false));
  EXPECT_DOUBLE_EQ(r.percentage, 25);
}

// Grading on the paper and writing through the exam's shared entry forms store exactly what
// Grader::grade and GradeResult::toMap give: the same entries, the same types, no -0.
TEST(GradingPaper, ItsGradesAndSharedFormsAreExactlyThoseOfTheGrader) {
  struct Case {
    const char* name;
    QList<QuestionModel> paper;
    double negativeMark;
    QStringList order;
    AnswerKeys answers;
  };
  const AnswerKeys keys{{"q1", {"a"}}, {"q2", {"b", "c"}}, {"q3", {"c"}}, {"q4", {"d"}}};
  const AnswerKeys mixed{{"q1", {"a"}}, {"q2", {"b"}}, {"q3", {"x"}}};
  const Case cases[] = {
      {"negative marking", questions({{"q1", 1}, {"q2", 2}, {"q3", 1}, {"q4", 1}}), 0.25, {"q4", "q2"}, mixed},
      // A wrong answer awards 0.0 as a skipped one does, and is still "wrong".
      {"no negative marking", questions({{"q1", 1}, {"q2", 2}, {"q3", 1}, {"q4", 1}}), 0, {}, mixed},
      {"every question its own marks", questions({{"q1", 0.5}, {"q2", 3}, {"q3", 0}, {"q4", 7.25}}), 1, {"q3"},
       {{"q1", {"a"}}, {"q2", {"c", "b"}}, {"q3", {"c"}}, {"q4", {"a"}}}},
      {"nothing answered", questions({{"q1", 1}, {"q2", 1}}), 0.5, {"q2", "q1", "q2"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GradingPaper paper(c.paper);
    // The reference result is forAttempt followed by Grader::grade; the pass mark of 2 is shared
    // by both paths.
    const GradeResult expected = Grader::grade(c.answers, keys, paper.forAttempt(c.order), c.negativeMark, 2);
    const GradeResult got = paper.grade(c.answers, keys, c.order, c.negativeMark, 2);
    EXPECT_EQ(got, expected);
    // The forms are built from the paper's questions and negative mark, yet what they write must
    // be value- and type-identical to the result's own toMap.
    const GradeForms forms(c.paper, c.negativeMark);
    EXPECT_TRUE(Value(forms.toMap(got)).identical(Value(expected.toMap())))
        << Value(forms.toMap(got)).debugString().toStdString();
    Value::Map stored = expected.toMap();
    // An extra key such as gradedBy does not stop the stored map from holding the form, because
    // holds checks only the form's keys.
    stored["gradedBy"] = "admin";
    EXPECT_TRUE(GradeForms::holds(stored, forms.toMap(got)));
  }
  // A grade of another paper (marks the forms never saw) is written all the same.
  const GradeForms forms(questions({{"q1", 1}}), 0.5);
  // The forms saw one question worth 1 and negative mark 0.5, but a result graded with other marks
  // and 0.75 is still written exactly as its own toMap gives it.
  const GradeResult other = Grader::grade(keys, keys, questions({{"q1", 4}, {"q2", 9}}), 0.75, 0);
  EXPECT_TRUE(Value(forms.toMap(other)).identical(Value(other.toMap())));
}

// A stored grade holds the form only when every key is there with an identical value.
TEST(GradeForms, HoldsOnlyAnIdenticalGrade) {
  const Value::Map form{{"score", 4.0}, {"passed", true}, {"perQuestion", Value::Map{{"q1", 0.0}}}};
  struct Case {
    const char* name;
    std::function<void(Value::Map&)> edit;
    bool holds;
  };
  // Values are compared whole and by type: 4 is not 4.0, -0.0 is not 0.0, and a nested map with an
  // extra entry fails. Only keys missing from the form may be added freely.
  const Case cases[] = {
      {"the same, with other keys besides", [](Value::Map& m) { m["answers"] = Value::Map{}; }, true},
      {"a number stored as an integer", [](Value::Map& m) { m["score"] = 4; }, false},
      {"-0.0 for 0.0", [](Value::Map& m) { m["perQuestion"] = Value::Map{{"q1", -0.0}}; }, false},
      {"an entry more", [](Value::Map& m) { m["perQuestion"] = Value::Map{{"q1", 0.0}, {"q2", 0.0}}; }, false},
      {"a key missing", [](Value::Map& m) { m.erase("passed"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value::Map stored = form;
    c.edit(stored);
    EXPECT_EQ(GradeForms::holds(stored, form), c.holds);
  }
}
