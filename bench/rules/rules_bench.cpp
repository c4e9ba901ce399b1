// What the access rules cost a student's start of an exam: the start transaction's commit
// (the attempt and the exam's raised count) sent through the real database plug-in to the real
// store, for papers of 10 to 1000 questions of four options each. The rules list the exam's
// questions (their options only) once per start to check the paper. A session record's commit,
// whose rule reads nothing, is the baseline.
//
//   bench_rules [benchmark flags]
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <optional>
#include <stdexcept>

#include "bench/common/event_wait.h"
#include "harness/test_world.h"
#include "platform/base/channel_names.h"
#include "platform/engine/method_channel.h"

using namespace zel;

namespace {

QString s(const char* t) { return QString::fromLatin1(t); }

// Runs one call on the database channel to its end, on the event loop.
Value call(test::TestWorld& w, const QString& method, const Value& args) {
  std::optional<Value> value;
  std::optional<CloudException> error;
  engine::MethodChannel channel(w.messenger.get(), s(channels::kDatabase));
  channel.invoke(method, args, [&](const Value& v) { value = v; }, [&](const CloudException& e) { error = e; });
  if (!bench::runUntil([&] { return value || error; }, 600000)) throw std::runtime_error("a database call never answered");
  if (error) throw *error;
  return *value;
}

Value writeOf(const char* op, const QString& path, Value::Map data) {
  return Value(Value::Map{{"op", op}, {"path", path}, {"data", Value(std::move(data))}});
}

Value commitOf(Value::List writes) { return Value(Value::Map{{"writes", Value(std::move(writes))}}); }

QString examOf(int questions) { return QStringLiteral("e%1").arg(questions); }

test::TestWorld& world() {
  static test::TestWorld* w = [] {
    auto* w = new test::TestWorld;
    w->open({.cloudApp = false});
    w->backend->tracing = false;
    w->seed(s("users/stu1"), {{"name", "Asha"}, {"role", "student"}, {"isActive", true}, {"rollNo", "SID00001"}});
    for (int n : {10, 100, 300, 1000}) {
      w->seed(s("exams/") + examOf(n), {{"title", "Bench"}, {"status", "published"}, {"questionCount", n}});
      test::TestWorld::Docs docs;
      for (int i = 0; i < n; ++i) {
        Value::List options;
        for (const char* id : {"a", "b", "c", "d"})
          options.push_back(Value(Value::Map{{"id", id}, {"text", QStringLiteral("Option %1 of question %2").arg(id).arg(i)}}));
        docs.emplace_back(QStringLiteral("exams/%1/questions/q%2").arg(examOf(n)).arg(i),
                          Value::Map{{"order", i},
                                     {"type", "mcq"},
                                     {"text", QStringLiteral("Question %1: which of these is right? ").arg(i).repeated(4)},
                                     {"marks", 1.0},
                                     {"options", Value(std::move(options))}});
      }
      w->seedAll(docs);
    }
    w->actAs(s("stu1"));
    return w;
  }();
  return *w;
}

void BM_StartAttempt(benchmark::State& state) {
  test::TestWorld& w = world();
  const int n = int(state.range(0));
  const QString exam = examOf(n);
  const QString attempt = QStringLiteral("attempts/%1_stu1").arg(exam);
  Value::List order;
  Value::Map optionOrders;
  for (int i = n - 1; i >= 0; --i) {
    const QString id = QStringLiteral("q%1").arg(i);
    order.push_back(Value(id));
    optionOrders[id] = Value(Value::List{"d", "c", "b", "a"});
  }
  const Value::Map paper{{"examId", exam},
                         {"studentId", "stu1"},
                         {"studentName", "Asha"},
                         {"rollNo", "SID00001"},
                         {"status", "in_progress"},
                         {"startedAt", Value::serverTimestamp()},
                         {"questionOrder", Value(order)},
                         {"optionOrders", Value(optionOrders)},
                         {"answers", Value::Map{}},
                         {"markedForReview", Value::List{}},
                         {"violationCount", 0},
                         {"violations", Value::List{}},
                         {"autoSubmitted", false}};
  // The framework calls this more than once: the count goes on from what is stored.
  const Value stored = w.stored(s("exams/") + exam)["attemptCount"];
  int64_t count = stored.isInt() ? stored.toInt() : 0;
  for (auto _ : state) {
    const Value start = commitOf({writeOf("set", attempt, paper),
                                  writeOf("update", s("exams/") + exam,
                                          {{"attemptCount", count + 1}, {"updatedAt", Value::serverTimestamp()}})});
    call(w, s("commit"), start);
    ++count;
    state.PauseTiming();
    w.remove(attempt);  // the next start is a first start again
    state.ResumeTiming();
  }
  state.counters["questions"] = n;
}
BENCHMARK(BM_StartAttempt)->Arg(10)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SessionRecordBaseline(benchmark::State& state) {
  test::TestWorld& w = world();
  static int i = 0;
  for (auto _ : state) {
    const QString record = QStringLiteral("users/stu1/sessions/b%1").arg(i++);
    call(w, s("commit"), commitOf({writeOf("set", record, {{"device", "Windows 11"}, {"at", Value::serverTimestamp()}})}));
    state.PauseTiming();
    w.remove(record);  // an account may hold only so many session records
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SessionRecordBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  world();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
