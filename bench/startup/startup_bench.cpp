// Start-up of the real program, measured from outside: the time from starting the process to
// the first page a user acts on being painted, and the resident memory then, beside a bare Qt
// Widgets window with one label started the same way.
//
//   bench_startup [RUNS]        (default 15 runs of each; the median and the best are shown)
//
// Rows: the bare window (bench_startup_bare, a plain Qt Widgets program with one label); the
// login page (no remembered sign-in); the student home reached with a remembered sign-in (a
// student with a finished onboarding and 20 published exams in their course). Each row's runs
// alternate in short blocks with runs of the bare window, and its ratio is to the bare runs
// beside it. Each child runs on the offscreen platform (QT_QPA_PLATFORM from the environment
// wins), with its own home folder and store in a temporary folder, and reports through the
// program's start-up probe (ZEL_STARTUP_PROBE).
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "platform/docstore/store.h"
#include "platform/identity/identity_service.h"

namespace {

using zel::Value;

struct Sample {
  double ms = 0;
  long rssKib = 0;
};

std::optional<Sample> runOnce(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                              const char* expected) {
  QProcess p;
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::SeparateChannels);
  const qint64 started = QDateTime::currentMSecsSinceEpoch();
  p.start(program, args);
  if (!p.waitForFinished(30000)) {
    p.kill();
    p.waitForFinished();
    return std::nullopt;
  }
  for (const QByteArray& line : p.readAllStandardError().split('\n')) {
    const QList<QByteArray> f = line.trimmed().split(' ');
    if (f.size() == 4 && f[0] == "zel-startup" && f[1] == expected)
      return Sample{double(f[2].toLongLong() - started), f[3].toLong()};
  }
  return std::nullopt;
}

// One row's samples, taken in short blocks that alternate with the bare window's: the machine's
// speed drifts over seconds (other work, frequency changes), and a ratio is only fair when both
// sides saw the same. Each block starts with a run that is not counted, so that every counted
// run finds the caches as its own program left them, not as the other program did.
struct Row {
  const char* name;
  QString program;
  const char* expected;
  std::vector<Sample> samples;
};

void collect(std::vector<Row*> rows, const QProcessEnvironment& env, int runs) {
  constexpr int kBlock = 3;
  for (int taken = 0; taken < runs; taken += kBlock)
    for (Row* r : rows) {
      runOnce(r->program, {}, env, r->expected);  // warm-up: caches, the store's first opening
      for (int i = 0; i < kBlock && taken + i < runs; ++i)
        if (auto s = runOnce(r->program, {}, env, r->expected)) r->samples.push_back(*s);
    }
}

double median(std::vector<Sample>& samples) {
  std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.ms < b.ms; });
  return samples.empty() ? 0 : samples[samples.size() / 2].ms;
}

void print(Row& r, double baseline) {
  if (r.samples.empty()) {
    std::printf("| %-38s | %s |\n", r.name, "no report (see the program's stderr)");
    return;
  }
  const double mid = median(r.samples);
  const Sample& m = r.samples[r.samples.size() / 2];
  std::printf("| %-38s | %8.0f | %8.0f | %9.1f | %11.1f |\n", r.name, mid, r.samples.front().ms,
              baseline > 0 ? mid / baseline : 1.0, m.rssKib / 1024.0);
}

// A student with a remembered sign-in, a finished onboarding and 20 published exams in their
// course, written straight into the store files the program will open.
void seedRememberedStudent(const QString& storeDir) {
  zel::identity::IdentityOptions o;
  o.folder = storeDir;
  o.sessionFile = zel::identity::IdentityService::defaultSessionFile(storeDir);
  o.passwordCost = zel::identity::PasswordCost::minimal();
  zel::identity::IdentityService identity(o);
  const QString email = QStringLiteral("bench.student@example.com");
  const QString password = QStringLiteral("bench-password-1");
  const auto account = identity.createAccount(email, password, QStringLiteral("Bench Student"));
  identity.signInWithPassword(email, password);

  auto store = zel::docstore::Store::open(QDir(storeDir).filePath(QStringLiteral("documents.sqlite")));
  std::vector<zel::docstore::Write> writes;
  Value::Map profile{{"name", Value(QStringLiteral("Bench Student"))},
                     {"email", Value(email)},
                     {"role", Value(QStringLiteral("student"))},
                     {"isActive", Value(true)},
                     {"rollNo", Value(QStringLiteral("SID00001"))},
                     {"currentClass", Value(QStringLiteral("Class 10"))},
                     {"onboardingCompleted", Value(true)},
                     {"createdAt", Value(zel::Timestamp::fromMillis(QDateTime::currentMSecsSinceEpoch()))}};
  writes.push_back(zel::docstore::Write::set(QStringLiteral("users/") + account.uid, Value(profile)));
  for (int i = 0; i < 20; ++i) {
    Value::Map exam{{"title", Value(QStringLiteral("Class 10 Mock %1").arg(i + 1))},
                    {"description", Value(QStringLiteral("Thirty questions across the syllabus."))},
                    {"durationMin", Value(int64_t(30))},
                    {"status", Value(QStringLiteral("published"))},
                    {"folder", Value(QStringLiteral("Class 10"))},
                    {"examType", Value(QStringLiteral("Full Mock Test"))},
                    {"questionCount", Value(int64_t(30))},
                    {"priceInr", Value(int64_t(i % 3 == 0 ? 49 : 0))},
                    {"createdAt", Value(zel::Timestamp::fromMillis(QDateTime::currentMSecsSinceEpoch() - i * 3600000LL))}};
    writes.push_back(zel::docstore::Write::set(QStringLiteral("exams/bench%1").arg(i), Value(exam)));
  }
  store->commit(writes);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 15;

  QTemporaryDir dir;
  const QString home = dir.filePath(QStringLiteral("home"));
  const QString storeDir = dir.filePath(QStringLiteral("store"));
  QDir().mkpath(home);
  QDir().mkpath(storeDir);
  const QString settings = dir.filePath(QStringLiteral("zelvano.json"));
  {
    QFile f(settings);
    f.open(QIODevice::WriteOnly);
    f.write(QStringLiteral("{\"storeDir\": \"%1\"}").arg(storeDir).toUtf8());
  }
  // The children and this process share the home folder, so the remembered sign-in written
  // here is the one the program finds.
  qputenv("HOME", home.toUtf8());
  qputenv("XDG_DATA_HOME", (home + QStringLiteral("/.local/share")).toUtf8());
  qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/.config")).toUtf8());
  qputenv("XDG_CACHE_HOME", (home + QStringLiteral("/.cache")).toUtf8());
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("zelvano"));  // as the program names itself

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("ZELVANO_SETTINGS"), settings);
  env.insert(QStringLiteral("ZEL_STARTUP_PROBE"), QStringLiteral("1"));
  const QString program = QString::fromUtf8(ZEL_PROGRAM);
  const QString bareProgram = QString::fromUtf8(ZEL_BARE_PROGRAM);

  std::printf("start-up, %d runs each (platform %s)\n\n", runs, qgetenv("QT_QPA_PLATFORM").constData());
  std::printf("| %-38s | %8s | %8s | %9s | %11s |\n", "to the first frame of", "median ms", "best ms", "× bare",
              "memory MiB");
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(40, '-').c_str(), std::string(10, '-').c_str(),
              std::string(10, '-').c_str(), std::string(11, '-').c_str(), std::string(13, '-').c_str());
  Row bare{"a bare Qt window with one label", bareProgram, "bare", {}};
  Row login{"the login page", program, "login", {}};
  collect({&bare, &login}, env, runs);
  print(bare, 0);
  print(login, median(bare.samples));
  // The home's runs get their own bare runs beside them, for the same reason.
  seedRememberedStudent(storeDir);
  Row bareAgain{"a bare Qt window (beside the home)", bareProgram, "bare", {}};
  Row student{"the student home, remembered sign-in", program, "home", {}};
  collect({&bareAgain, &student}, env, runs);
  print(student, median(bareAgain.samples));
  return 0;
}
