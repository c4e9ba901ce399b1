/*
 * Tests the results CSV export and the CSV sharing helpers. The export tests compare the whole
 * output against a stored expected file. They also check cell guarding and quoting, number
 * rounding, how times print under several zones, and how share file names are cleaned. The sharing
 * tests put a recording handler on the share channel of a Messenger. That handler captures the
 * path, the arguments, the bytes and the permission bits while the request is live, because the
 * file and its folder are gone once the request returns. ZoneGuard fixes TZ for one scope, so the
 * expected times do not depend on the machine's zone.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "app/core/csv_share_io.h"
#include "app/services/export_service.h"
#include "platform/base/channel_names.h"
#include "platform/base/errors.h"
#include "platform/cloud/cloud_app.h"
#include "platform/engine/messenger.h"
#include "platform/engine/method_channel.h"
#include "support/test_support.h"

namespace zel::test {
namespace {

using app::AttemptModel;
using app::ExportService;

// Runs a test in a given zone (POSIX TZ rules, so no zone database is needed) and restores
// the previous one.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // A TZ set to an empty string is kept as an empty string, which is distinct from no TZ at all,
    // so the destructor restores exactly the form it found.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    // tzset must follow the change so the C library re-reads TZ; without it, local-time
    // conversions in later tests would keep the test zone.
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // A copy would restore the zone twice, possibly overwriting a zone set in between.
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::optional<std::string> previous_;
};

// POSIX offsets are written west-positive, so "-5:30" means five and a half hours ahead of UTC:
// 09:37:09Z prints as 15:07:09.
constexpr char kIndia[] = "IST-5:30";
// 2025-03-05T09:37:09.123Z
const Timestamp kSubmitted{1741167429, 123000000};

// The expected files beside this source.
QByteArray expectedFile(const char* name) {
  // The data folder is located from the source tree, not the working directory, so the test runs
  // from any build folder.
  const QDir data(QString::fromUtf8(ZEL_SOURCE_DIR) + QStringLiteral("/tests/app_services/data"));
  QFile f(data.filePath(QString::fromLatin1(name)));
  // EXPECT rather than ASSERT: a missing file yields empty bytes, so the comparison fails with the
  // path printed here.
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
  return f.readAll();
}

AttemptModel attempt(const QString& id, Value::Map data) { return AttemptModel::fromDoc(id, data); }

TEST(ExportService, ResultsMatchTheHandWrittenFile) {
  ZoneGuard zone(kIndia);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The rows cover formula-like leading characters, commas and quotes, a row missing most fields,
  // NaN and infinities, numbers large enough to switch to exponent form, half-way rounding, and
  // submittedAt as a Timestamp, ISO text and offset-less text; the expected file must change
  // together with them.
  const QList<AttemptModel> attempts{
      attempt("a1", {{"studentName", "=HYPERLINK(\"http://x\")"}, {"rollNo", "SID00001"}, {"studentId", "u1"},
                     {"status", "submitted"}, {"score", 7.25}, {"totalMarks", 10}, {"percentage", 72.5},
                     {"passed", true}, {"correctCount", 7}, {"wrongCount", 1}, {"skippedCount", 2},
                     {"violationCount", 2}, {"autoSubmitted", true}, {"submittedAt", Value(kSubmitted)},
                     {"gradedBy", "admin"}}),
      attempt("a2", {{"studentName", "Smith, John"}, {"studentId", "u2"}, {"status", "submitted"}}),
      attempt("a3", {{"studentName", "\"Quoted\" Name"}, {"rollNo", "-5"}, {"studentId", "@u3"}, {"score", nan},
                     {"totalMarks", inf}, {"percentage", -inf}, {"passed", false}, {"correctCount", 0},
                     {"wrongCount", 0}, {"skippedCount", 0}, {"violationCount", 1},
                     {"submittedAt", "2025-03-05T09:37:09.123Z"}}),
      attempt("a4", {{"studentName", "\tTabbed"}, {"rollNo", "+91"}, {"studentId", "u4"}, {"score", 1e21},
                     {"totalMarks", 2.5e21}, {"percentage", 0.05}, {"passed", true}, {"correctCount", 1},
                     {"wrongCount", 0}, {"skippedCount", 0},
                     {"submittedAt", Value(Timestamp{kSubmitted.seconds, 123456000})}}),
      attempt("a5", {{"studentName", "\rCarriage"}, {"rollNo", "Line1\nLine2"}, {"studentId", "u5"}, {"score", 0.15},
                     {"totalMarks", 0.25}, {"percentage", -0.25}, {"passed", false}, {"correctCount", 0},
                     {"wrongCount", 1}, {"skippedCount", 0}, {"violationCount", 3}, {"autoSubmitted", true},
                     {"submittedAt", "2025-03-05 10:00:00"}}),
      attempt("a6", {{"studentName", "Plain \"inner\" quote"}, {"rollNo", ""}, {"studentId", "u6"},
                     {"status", "in_progress"}, {"score", 2.5}, {"totalMarks", 1e20}, {"percentage", 123.45}}),
  };
  // The comparison is on UTF-8 bytes, so line endings and encoding must match the file exactly.
  const QString csv = ExportService::resultsCsv(attempts);
  EXPECT_EQ(csv.toUtf8(), expectedFile("results_guarded.csv"));
}

TEST(ExportService, NoAttemptsGiveTheHeaderAloneWithoutALineBreak) {
  // Rows are preceded by CRLF rather than terminated by it, so an empty list leaves only the
  // header.
  EXPECT_EQ(ExportService::resultsCsv({}),
            "Student,Roll No,Email/UID,Score,Total,Percentage,Result,Correct,Wrong,Skipped,Violations,"
            "Auto Submitted,Submitted At");
}

TEST(ExportService, CellGuardAndQuoting) {
  struct Case {
    Value in;
    const char* out;
  };
  // Leading =, +, -, @ and tab get a ' prefix; CR, comma or newline make the cell quoted, with
  // inner quotes doubled. Example: "=a,\"b\"" becomes '=a,"b" and then, because of the comma, is
  // wrapped to "'=a,""b""". A quote alone mid-cell does not trigger quoting, but a leading one
  // does. Integers are guarded too, so -5 gives '-5, and a leading space stops the guard.
  const Case cases[] = {
      {Value(""), ""},
      {Value(), ""},
      {Value("plain"), "plain"},
      {Value("=1+2"), "'=1+2"},
      {Value("+1"), "'+1"},
      {Value("-1"), "'-1"},
      {Value("@SUM(A1)"), "'@SUM(A1)"},
      {Value("\tx"), "'\tx"},
      {Value("\rx"), "\"'\rx\""},
      {Value("a,b"), "\"a,b\""},
      {Value("a\nb"), "\"a\nb\""},
      {Value("=a,\"b\""), "\"'=a,\"\"b\"\"\""},
      {Value("\"lead"), "\"\"\"lead\""},
      {Value("mid\"dle"), "mid\"dle"},
      {Value(" =not first"), " =not first"},
      {Value(5), "5"},
      {Value(-5), "'-5"},
      {Value(5.0), "5.0"},
      {Value(true), "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.debugString().toStdString());
    EXPECT_EQ(ExportService::csvSafeCell(c.in), QString::fromUtf8(c.out));
  }
}

TEST(ExportService, NumbersRoundHalvesAwayFromZeroFromTheStoredValue) {
  struct Case {
    double in;
    const char* out;
  };
  // One decimal, halves away from zero, applied to the double as stored: 0.05, 2.45 and 99.95 are
  // stored slightly above the half and round up. From 1e21 on the output switches to exponent form
  // with no decimal.
  const Case cases[] = {
      {7.25, "7.3"},    {10, "10.0"},   {0.25, "0.3"},   {-0.25, "-0.3"},  {0.15, "0.1"},  // 0.15 is stored below the half
      {0.05, "0.1"},    {2.45, "2.5"},  {66.666, "66.7"}, {0, "0.0"},      {99.95, "100.0"},
      {1e20, "100000000000000000000.0"}, {1e21, "1e+21"}, {-1e21, "-1e+21"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ExportService::numberCell(c.in), c.out);
  }
}

TEST(ExportService, TimesPrintInLocalTimeOrAsUtcTextWithZ) {
  struct Case {
    const char* zone;
    Value stored;
    const char* out;
  };
  // Timestamps print in local time with milliseconds, or microseconds when the nanoseconds need
  // them; 123456789 gives .123456, so the rest is cut rather than rounded. Text values print as
  // UTC with Z: 15:07:09+05:30 becomes 09:37:09.000Z, and a bare date becomes midnight. Unparsable
  // text and non-time values give an empty cell. On 5 March the EST5EDT rule is still in standard
  // time, so the offset is five hours.
  const Case cases[] = {
      {kIndia, Value(kSubmitted), "2025-03-05T15:07:09.123"},
      {"UTC0", Value(kSubmitted), "2025-03-05T09:37:09.123"},
      {"EST5EDT,M3.2.0,M11.1.0", Value(kSubmitted), "2025-03-05T04:37:09.123"},
      {kIndia, Value(Timestamp{kSubmitted.seconds, 123456789}), "2025-03-05T15:07:09.123456"},
      {kIndia, Value(Timestamp{kSubmitted.seconds, 0}), "2025-03-05T15:07:09.000"},
      {kIndia, Value("2025-03-05T09:37:09.123Z"), "2025-03-05T09:37:09.123Z"},
      {"EST5EDT,M3.2.0,M11.1.0", Value("2025-03-05T09:37:09.123Z"), "2025-03-05T09:37:09.123Z"},
      {kIndia, Value("2025-03-05T15:07:09+05:30"), "2025-03-05T09:37:09.000Z"},
      {"UTC0", Value("2025-03-05"), "2025-03-05T00:00:00.000Z"},
      {kIndia, Value("not a date"), ""},
      {kIndia, Value(42), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.stored.debugString().toStdString());
    // The guard is scoped to each iteration, so every case starts from the zone that was in force
    // before it.
    ZoneGuard zone(c.zone);
    const QString csv = ExportService::resultsCsv({attempt("a", {{"studentId", "u"}, {"submittedAt", c.stored}})});
    // With only studentId and submittedAt set, the row shows Violations as 0, Auto Submitted as No
    // and the other cells empty; the CRLF separates it from the header.
    EXPECT_TRUE(csv.endsWith(QStringLiteral("\r\n,,u,,,,,,,,0,No,") + c.out)) << csv.toStdString();
  }
}

// ---- sharing ---------------------------------------------------------------------------

TEST(CsvShare, FileNamesKeepOnlySafeCharacters) {
  struct Case {
    QString base;
    const char* name;
  };
  // Each character outside ASCII letters, digits, _ and - becomes _, and a leading - is replaced
  // as well, so "-rf" becomes "_rf". Each non-ASCII letter costs one _. The const char* literal
  // "a\nb\0c" converts only up to the NUL, so the base is "a\nb". An empty base becomes "results",
  // and a long one is cut to 120 characters before ".csv".
  const Case cases[] = {
      {"results_Maths_Mock-1", "results_Maths_Mock-1.csv"},
      {"results_Maths Mock #1", "results_Maths_Mock__1.csv"},
      {"../../etc/passwd", "______etc_passwd.csv"},
      {"/abs/path", "_abs_path.csv"},
      {"C:\\Users\\x", "C__Users_x.csv"},
      {"-rf", "_rf.csv"},
      {"Ünïcødé", "_n_c_d_.csv"},
      {"a\nb\0c", "a_b.csv"},
      {"", "results.csv"},
      {QString(300, u'x'), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base.toStdString());
    const QString name = app::csvFileName(c.base);
    if (c.name) {
      EXPECT_EQ(name, c.name);
    } else {
      EXPECT_EQ(name, QString(120, u'x') + ".csv");
    }
  }
}

// Masking with 07777 keeps only the permission bits and drops the file-type bits; 0 on a failed
// stat makes any mode check fail visibly.
mode_t modeOf(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// What the host's share function saw when the request came in.
struct ShareSeen {
  bool called = false;
  QString path;
  Value args;
  QByteArray content;
  // This is the mode of the folder holding the file, read at call time before cleanup.
  mode_t folderMode = 0;
  mode_t fileMode = 0;
};

void installShareHandler(engine::Messenger* messenger, ShareSeen* seen) {
  engine::MethodChannel(messenger, QString::fromLatin1(channels::kShare))
      .setMethodCallHandler([seen](const engine::MethodCall& call, const engine::MethodResult& result) {
        seen->called = true;
        seen->args = call.args;
        seen->path = call.args["path"].toString();
        QFile f(seen->path);
        // The bytes must be read inside the handler: after the request returns, the file no longer
        // exists.
        if (f.open(QIODevice::ReadOnly)) seen->content = f.readAll();
        seen->folderMode = modeOf(QFileInfo(seen->path).absolutePath());
        seen->fileMode = modeOf(seen->path);
        result.success(Value::Map{{"status", "success"}});
      });
}

TEST(CsvShare, WritesIntoAFreshPrivateFolderSharesAndCleansUp) {
  engine::Messenger messenger;
  ShareSeen seen;
  installShareHandler(&messenger, &seen);
  // The non-ASCII names check that the file is written as UTF-8.
  const QString csv = QStringLiteral("Student,Roll No\r\nĀnanya Sharma,SID00001\r\nराहुल,");
  // Space, slashes and dots all become _, so " Mock/../x" turns into "_Mock____x": one _ for the
  // space and four for "/../".
  await(app::shareCsv(&messenger, csv, QStringLiteral("results_Maths Mock/../x")));

  ASSERT_TRUE(seen.called);
  EXPECT_EQ(QFileInfo(seen.path).fileName(), "results_Maths_Mock____x.csv");
  EXPECT_TRUE(QFileInfo(seen.path).isAbsolute());
  EXPECT_EQ(seen.content, csv.toUtf8());  // UTF-8, no byte-order mark
  // Only the folder's mode is pinned exactly; for the file, the check is just that no group or
  // other bits are set.
  EXPECT_EQ(seen.folderMode, mode_t(0700));
  EXPECT_EQ(seen.fileMode & 0077, mode_t(0));
  EXPECT_EQ(seen.args["mimeType"], Value("text/csv"));
  EXPECT_TRUE(seen.args["subject"].isNull());
  // The folder and the file go once the share request has returned.
  EXPECT_FALSE(QFileInfo::exists(QFileInfo(seen.path).absolutePath()));

  // Every export gets a folder of its own: its place cannot be guessed beforehand.
  ShareSeen again;
  installShareHandler(&messenger, &again);
  await(app::shareCsv(&messenger, csv, QStringLiteral("results_Maths Mock/../x")));
  // Two shares of the same name land in different folders.
  EXPECT_NE(QFileInfo(again.path).absolutePath(), QFileInfo(seen.path).absolutePath());
}

// A path in the reply is returned as given. Success without a path gives just the file name.
// "dismissed" gives nullopt.
TEST(CsvShare, TellsWhereTheFileWentOrThatItWasDismissed) {
  engine::Messenger messenger;
  struct Case {
    Value reply;
    std::optional<QString> where;
  } cases[] = {
      {Value::Map{{"status", "success"}, {"path", "/home/asha/Documents/results_x.csv"}},
       QStringLiteral("/home/asha/Documents/results_x.csv")},
      {Value::Map{{"status", "success"}}, QStringLiteral("results_x.csv")},
      {Value::Map{{"status", "dismissed"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const Value reply = c.reply;
    engine::MethodChannel(&messenger, QString::fromLatin1(channels::kShare))
        .setMethodCallHandler([reply](const engine::MethodCall&, const engine::MethodResult& result) {
          result.success(reply);
        });
    EXPECT_EQ(await(app::shareCsv(&messenger, QStringLiteral("a,b"), QStringLiteral("results_x"))), c.where);
  }
}

TEST(CsvShare, DefaultAppAndShareFailuresPassOn) {
  engine::Messenger messenger;
  // The overload without a messenger goes through CloudApp, so its messenger is pointed at the
  // test one first.
  cloud::CloudApp::useMessenger(&messenger);
  ShareSeen seen;
  installShareHandler(&messenger, &seen);
  await(app::shareCsv(QStringLiteral("a,b"), QStringLiteral("results_x")));
  EXPECT_EQ(seen.content, "a,b");

  // With the handler removed, the failure must reach the caller as CloudException rather than
  // being swallowed.
  messenger.setHandler(QString::fromLatin1(channels::kShare), {});
  EXPECT_THROW(await(app::shareCsv(QStringLiteral("a,b"), QStringLiteral("results_x"))), CloudException);
}

}  // namespace
}  // namespace zel::test
