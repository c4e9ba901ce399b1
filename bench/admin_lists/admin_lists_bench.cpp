// The administrators' exam list at school scale: 5,000 exams in the real store behind the real
// database plug-in (access rules included), read the way the exam list reads them.
//
//   QT_QPA_PLATFORM=offscreen bench_admin_lists [benchmark flags]
//   ZEL_BENCH_EXAMS  number of exams (default 5000)
//
// Figures: the first page of the list, every page to the oldest exam, the folder counts, a
// folder's first page, a search whose matches are spread over the whole store (first page) and
// a search that matches only the oldest exam (a walk of every exam), and the screen itself:
// from opening to its first page on screen, and from a typed search to its first matches.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include "app/core/constants.h"
#include "app/screens/admin/exams_screen.h"
#include "app/services/exam_list_query.h"
#include "app/widgets/admin/paged_list.h"
#include "bench/common/event_wait.h"
#include "harness/test_world.h"
#include "platform/cloud/firestore.h"
#include "platform/state/provider_container.h"

using namespace zel;

namespace {

// Runs this thread's event loop until the coroutine task finishes, then hands back its value or
// rethrows what it threw. The wait is capped at 600,000 ms (ten minutes), after which a
// runtime_error is thrown instead.
template <typename T>
T run(QCoro::Task<T>&& task) {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  // The wrapper takes the task by value and writes its outcome through pointers to run's locals.
  // run reads those locals only after the finished flag is set.
  auto runner = [](QCoro::Task<T> t, std::optional<T>* out, std::exception_ptr* err, bool* finished) -> QCoro::Task<> {
    try {
      // The catch keeps the exception so that it is rethrown on the caller's side below, not
      // swallowed inside the wrapper coroutine.
      out->emplace(co_await std::move(t));
    } catch (...) {
      *err = std::current_exception();
    }
    *finished = true;
  };
  runner(std::move(task), &value, &error, &done);
  // bench::runUntil processes events while it waits, which is what lets the awaited task's
  // continuations run on this thread at all.
  if (!bench::runUntil([&] { return done; }, 600000)) throw std::runtime_error("a task never finished");
  if (error) std::rethrow_exception(error);
  // value is empty only when error was set, and that case has already been rethrown, so the
  // dereference has a value behind it.
  return std::move(*value);
}

// Same ten-minute event-driven wait as run, used for conditions on the screen rather than for a
// task.
template <typename Pred>
void waitUntil(Pred pred) {
  if (!bench::runUntil(pred, 600000)) throw std::runtime_error("a list never showed what was waited for");
}

struct World : test::TestWorld {
  int exams = 5000;
};

// Built on first call and never deleted, so the seeded store lives for the whole process and every
// benchmark reads the same data.
World& world() {
  static World* w = [] {
    auto* w = new World;
    // qEnvironmentVariableIntValue gives 0 for a value that is not a number, which would seed no
    // exams at all.
    if (qEnvironmentVariableIsSet("ZEL_BENCH_EXAMS")) w->exams = qEnvironmentVariableIntValue("ZEL_BENCH_EXAMS");
    w->open({.container = true, .appContainer = true});
    w->backend->tracing = false;
    test::TestWorld::Docs docs;
    docs.push_back({QStringLiteral("users/admin1"), {{"name", "Admin"}, {"role", "admin"}, {"isActive", true}}});
    // Every third exam (i % 3 == 0) takes a folder from this list, the first entry being empty;
    // the rest cycle through the app's course list. For example, i = 0 gets the empty folder, i =
    // 3 gets "Crash course", and i = 1 gets courses[1 % courses.size()].
    const QStringList others{QString(), QStringLiteral("Olympiad"), QStringLiteral("Foundation"),
                             QStringLiteral("Crash course"), QStringLiteral("Weekly tests"), QStringLiteral("Archive")};
    const QStringList subjects{QStringLiteral("Physics"), QStringLiteral("Chemistry"), QStringLiteral("Biology"),
                               QStringLiteral("Mathematics"), QStringLiteral("English"), QStringLiteral("Reasoning")};
    const QStringList& courses = app::C::courses();
    for (int i = 0; i < w->exams; ++i) {
      const QString folder = i % 3 == 0 ? others[i % others.size()] : courses[i % courses.size()];
      // The oldest exam alone carries the word the rare search looks for.
      const QString title = i == 0 ? QStringLiteral("Linear algebra final")
                                   : subjects[i % subjects.size()] + QStringLiteral(" mock test ") + QString::number(i);
      // Ids are zero-padded to six digits (x000000, x000042), so their string order matches i.
      // createdAt grows by one second per i, so x000000 is the oldest exam. Every fourth exam is a
      // draft and every fifth has price 49.
      docs.push_back({QStringLiteral("exams/x%1").arg(i, 6, 10, QLatin1Char('0')),
                      {{"title", title},
                       {"folder", folder},
                       {"examType", "Full Test"},
                       {"status", i % 4 ? "published" : "draft"},
                       {"questionCount", 25 + i % 50},
                       {"durationMin", 60},
                       {"totalMarks", 100},
                       {"priceInr", i % 5 ? 0 : 49},
                       {"description", QStringLiteral("A timed paper with detailed solutions and marking.")},
                       {"createdAt", Value(Timestamp{1700000000 + i, 0})}}});
      // Seeding in chunks of kSeedChunk bounds the size of docs. The seedAll after the loop writes
      // whatever is left, including the admin user when there are too few exams to fill a chunk.
      if (docs.size() >= test::TestWorld::kSeedChunk) {
        w->seedAll(docs);
        docs.clear();
      }
    }
    w->seedAll(docs);
    // Taken only after all seeding, so the benchmarks read as admin1, the user seeded above with
    // role admin.
    w->actAs(QStringLiteral("admin1"));
    return w;
  }();
  return *w;
}

// Both counters come from the final iteration only: the items it returned and the query's
// scanned() figure.
void report(benchmark::State& state, const app::PagedQuery& q, size_t returned) {
  state.counters["returned"] = double(returned);
  state.counters["read"] = double(q.scanned());
}

void BM_ListFirstPage(benchmark::State& state) {
  world();
  size_t n = 0;
  // Holds the final iteration's query so that report can read its counters after the timed loop.
  std::optional<app::PagedQuery> last;
  for (auto _ : state) {
    // A fresh query each iteration, with no folder and an empty search, so no paging position
    // carries over between iterations.
    app::PagedQuery q = app::examListQuery(cloud::Firestore(), std::nullopt, {});
    n = run(q.next()).size();
    last.emplace(q);
  }
  report(state, *last, n);
}
BENCHMARK(BM_ListFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListEveryPage(benchmark::State& state) {
  world();
  size_t n = 0;
  std::optional<app::PagedQuery> last;
  for (auto _ : state) {
    app::PagedQuery q = app::examListQuery(cloud::Firestore(), std::nullopt, {});
    // rest() instead of next(): the returned count covers everything the query yields after its
    // first call.
    n = run(q.rest()).size();
    last.emplace(q);
  }
  report(state, *last, n);
}
BENCHMARK(BM_ListEveryPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FolderCounts(benchmark::State& state) {
  world();
  size_t folders = 0;
  for (auto _ : state) folders = run(app::fetchExamFolderCounts(cloud::Firestore())).size();
  state.counters["folders"] = double(folders);
}
BENCHMARK(BM_FolderCounts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FolderFirstPage(benchmark::State& state) {
  world();
  size_t n = 0;
  std::optional<app::PagedQuery> last;
  for (auto _ : state) {
    app::PagedQuery q = app::examListQuery(cloud::Firestore(), QStringLiteral("NDA"), {});
    n = run(q.next()).size();
    last.emplace(q);
  }
  report(state, *last, n);
}
BENCHMARK(BM_FolderFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GeneralFolderFirstPage(benchmark::State& state) {
  world();
  size_t n = 0;
  std::optional<app::PagedQuery> last;
  for (auto _ : state) {
    app::PagedQuery q = app::examListQuery(cloud::Firestore(), QStringLiteral("General"), {});
    n = run(q.next()).size();
    last.emplace(q);
  }
  report(state, *last, n);
}
BENCHMARK(BM_GeneralFolderFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchCommonFirstPage(benchmark::State& state) {
  world();
  size_t n = 0;
  std::optional<app::PagedQuery> last;
  for (auto _ : state) {
    // The search is in upper case, while titles are spelled "Chemistry mock test N". Exams with i
    // % 6 == 2 carry that subject, so the matches are spread over every age of the store.
    app::PagedQuery q = app::examListQuery(cloud::Firestore(), std::nullopt, QStringLiteral("CHEMISTRY"));
    n = run(q.next()).size();
    last.emplace(q);
  }
  report(state, *last, n);
}
BENCHMARK(BM_SearchCommonFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchRareWholeStore(benchmark::State& state) {
  world();
  size_t n = 0;
  std::optional<app::PagedQuery> last;
  for (auto _ : state) {
    // "algebra" appears only in x000000's title, and that exam is the oldest, so collecting the
    // rest reaches the far end of the list.
    app::PagedQuery q = app::examListQuery(cloud::Firestore(), std::nullopt, QStringLiteral("algebra"));
    n = run(q.rest()).size();
    last.emplace(q);
  }
  report(state, *last, n);
}
BENCHMARK(BM_SearchRareWholeStore)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScreenOpenToFirstPage(benchmark::State& state) {
  world();
  int cards = 0;
  for (auto _ : state) {
    // A new screen every iteration. The unique_ptr destroys it at the end of the loop body, so
    // tearing down each screen is part of the measured time.
    auto screen = std::make_unique<app::ExamsScreen>();
    screen->resize(1280, 800);
    screen->show();
    // Waits until the loader has its first page and no load is running. The processEvents after it
    // lets posted work reach the screen before the cards are counted.
    waitUntil([&] { return screen->loader()->firstPageLoaded() && !screen->loader()->isLoading(); });
    QCoreApplication::processEvents();
    cards = int(screen->shownExams().size());
  }
  state.counters["cards"] = cards;
}
BENCHMARK(BM_ScreenOpenToFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The screen's own share: the same page of 50 cards built from models, without the store.
void BM_ScreenBuild50Cards(benchmark::State& state) {
  // The fixture is filled once outside the timed loop, with 50 models and more set to true, so
  // each iteration only builds and shows a screen.
  app::ExamsScreen::Fixture f;
  for (int i = 0; i < 50; ++i) {
    app::ExamModel e;
    e.id = QStringLiteral("x%1").arg(i);
    e.title = QStringLiteral("Physics mock test %1").arg(i);
    e.folder = QStringLiteral("Class 10");
    e.examType = QStringLiteral("Full Test");
    e.questionCount = 25;
    // Seconds are turned into microseconds: 1700000000 + i times 1,000,000.
    e.createdAt = app::DateTime::fromMicros(int64_t(1700000000 + i) * 1000000);
    f.exams << e;
  }
  f.more = true;
  for (auto _ : state) {
    std::unique_ptr<app::ExamsScreen> screen(app::ExamsScreen::detached(f));
    screen->resize(1280, 800);
    screen->show();
    QCoreApplication::processEvents();
  }
}
BENCHMARK(BM_ScreenBuild50Cards)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScreenSearchToFirstMatches(benchmark::State& state) {
  world();
  // The screen is opened and its first page loaded before the timed loop, so the rounds measure
  // searching alone.
  auto screen = std::make_unique<app::ExamsScreen>();
  screen->resize(1280, 800);
  screen->show();
  waitUntil([&] { return screen->loader()->firstPageLoaded() && !screen->loader()->isLoading(); });
  int round = 0;
  for (auto _ : state) {
    // Alternating words, so that each round is a new search (the typing pause included).
    const QString word = round++ % 2 ? QStringLiteral("physics") : QStringLiteral("biology");
    screen->setQuery(word);
    // The first card's lower-cased title must contain the new word. Otherwise a page still left
    // from the previous word, whose titles name the other subject, would end the wait.
    waitUntil([&] {
      return screen->loader()->firstPageLoaded() && !screen->loader()->isLoading() && !screen->shownExams().isEmpty() &&
             screen->shownExams().front().title.toLower().contains(word);
    });
  }
  state.counters["cards"] = double(screen->shownExams().size());
}
BENCHMARK(BM_ScreenSearchToFirstMatches)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Defaults to the offscreen platform unless the caller chose one.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Seeding happens here, before any benchmark runs, so no figure includes it.
  world();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
