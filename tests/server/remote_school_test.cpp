// A school's day through a real zelvano-server: what a student's machine keeps after an exam
// whose results wait for the administrator, and question images kept by the server itself.
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <gtest/gtest.h>

#include "app/models/status_words.h"
#include "app/services/attempt_service.h"
#include "app/services/deployment_config.h"
#include "app/services/exam_service.h"
#include "app/services/image_host_settings.h"
#include "app/widgets/school_images.h"
#include "platform/base/channel_names.h"
#include "platform/base/errors.h"
#include "platform/base/key_value_store.h"
#include "platform/cloud/cloud_app.h"
#include "platform/ui/network_image.h"
#include "server_world.h"
#include "support/test_support.h"

namespace zel::test::server {
namespace {


Value::Map profile(const QString& name, const QString& email, const char* role) {
  return {{"name", name}, {"email", email}, {"role", role}, {"isActive", true}, {"rollNo", "SID00042"},
          {"onboardingCompleted", true}, {"createdAt", Value(Timestamp{1700000000, 0})}};
}

// A 40×30 PNG encoded in memory; the student's image view later checks for exactly that size, so
// the bytes must come back through the server unchanged.
QByteArray pngBytes() {
  QImage image(40, 30, QImage::Format_RGB32);
  image.fill(QColor(0x12, 0x80, 0x40));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

class RemoteSchoolTest : public ::testing::Test, protected ServerSandbox {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openSandbox());
  }
  void TearDown() override {
    // The image test's deployment set-up goes through process-wide image settings; clearing the
    // fetcher and the host setting here keeps them from reaching the next test.
    ui::ImageCache::setFetcher({});
    app::ImageHostSettings::setCurrent({});
    closeSandbox();
  }
  // Each app keeps its sign-in in a token file named after it, so the office and the home sign in
  // separately on one server; no CA file, since these tests serve without certificates.
  std::unique_ptr<AppClient> app(const QString& name) {
    return std::make_unique<AppClient>(server->url(), QString(), tmp.filePath(name + ".token"));
  }

};

TEST_F(RemoteSchoolTest, AnsweredExamLeavesNoAnswersOnTheMachineWhateverTheResultsRelease) {
  const QString uid = store->account("ravi@school.in", kPassword, "Ravi");
  auto option = [](const char* id) { return Value(Value::Map{{"id", id}, {"text", id}}); };
  // Both exams are seeded before the server starts. Removing the underscores from the mode keeps
  // the exam id free of them, so the attempt id built later as examId + "_" + uid has only the one
  // before the uid.
  for (const char* mode : {app::ResultMode::afterPublish, app::ResultMode::immediate}) {
    SCOPED_TRACE(mode);
    const QString examId = QStringLiteral("ex_") + QString::fromLatin1(mode).remove('_');
    const Value::Map exam{{"title", "Physics Mock"}, {"status", "published"},  {"priceInr", 0},
                          {"questionCount", 1},      {"durationMin", 30},      {"totalMarks", 1.0},
                          {"passMarks", 1.0},        {"negativeMark", 0.0},    {"resultMode", mode},
                          {"resultsPublished", false}, {"createdAt", Value(Timestamp{1700000000, 0})}};
    store->seed({{"exams/" + examId, exam},
                 {"exams/" + examId + "/questions/q1",
                  {{"order", 0}, {"type", "mcq"}, {"text", "One?"}, {"marks", 1.0}, {"options", Value::List{option("a"), option("b")}}}},
                 {"exams/" + examId + "/keys/q1", {{"correct", Value::List{"b"}}}},
                 {"users/" + uid, profile("Ravi", "ravi@school.in", "student")}});
  }
  server->start();
  auto home = app("home");
  ASSERT_TRUE(home->waitConnected(true, 60000));
  ASSERT_EQ(home->signIn("ravi@school.in", kPassword), uid);
  // Built from the same profile that was seeded, so the model matches the stored user document.
  const app::UserModel student = app::UserModel::fromDoc(uid, profile("Ravi", "ravi@school.in", "student"));
  app::AttemptService attempts(home->db());

  for (const char* mode : {app::ResultMode::afterPublish, app::ResultMode::immediate}) {
    SCOPED_TRACE(mode);
    const QString examId = QStringLiteral("ex_") + QString::fromLatin1(mode).remove('_');
    // Read back from the store rather than rebuilt, so the model carries exactly the fields seeded
    // above.
    const app::ExamModel exam = app::ExamModel::fromDoc(examId, store->read("exams/" + examId).data);
    const app::AttemptModel started = await(attempts.startAttempt(exam, student), 60000);
    await(attempts.syncProgress({{"q1", {"b"}}}, examId, {}, uid, started.startedAt), 60000);
    // Proves the answers record exists on the machine before submitting, so the check at the end
    // of the loop shows that the submission removed it.
    ASSERT_TRUE(await(attempts.readLocalCache(examId, uid, started.startedAt)));
    await(attempts.submitAttempt({{"q1", {"b"}}}, false, examId, {}, uid), 60000);
    // What the result page does next: for an exam whose results wait, the store refuses the
    // reads of the paper; the record must be gone all the same.
    try {
      // For the immediate exam this succeeds; for the exam whose results wait, it throws
      // permission-denied. Any other exception type ends the test. Either way the loop goes on to
      // the record check.
      await(attempts.gradeForDisplay(examId + "_" + uid, examId), 60000);
    } catch (const CloudException& e) {
      EXPECT_EQ(e.code(), "permission-denied");
    }
    // The record is looked up under the service's own key; an empty result means no answers were
    // left behind for either mode.
    EXPECT_FALSE(KeyValueStore::instance()->getString(app::AttemptService::answersRecordKey(examId, uid)));
  }
}

TEST_F(RemoteSchoolTest, AnImageUploadedThroughTheServerAppearsInAStudentsExam) {
  const QString admin = store->account("office@school.in", kPassword, "Office");
  const QString uid = store->account("ravi@school.in", kPassword, "Ravi");
  store->seed({{"users/" + admin, profile("Office", "office@school.in", "admin")},
               {"users/" + uid, profile("Ravi", "ravi@school.in", "student")}});
  server->start();
  // The deployment as the app's start-up takes it: a school's server, no outside image host.
  app::applyDeploymentOptions(Value(Value::Map{{"remote", true}, {"serverUrl", server->url().toString()}}));
  app::installSchoolImages();

  auto office = app("office");
  ASSERT_TRUE(office->waitConnected(true, 60000));
  ASSERT_EQ(office->signIn("office@school.in", kPassword), admin);
  cloud::CloudApp::useMessenger(&office->messenger);
  app::ExamService exams(office->db());
  const QByteArray image = pngBytes();
  const QString address = await(exams.uploadQuestionImage(image), 60000);
  EXPECT_TRUE(address.startsWith(QStringLiteral("https://127.0.0.1:%1/images/").arg(server->port()))) << address.toStdString();
  // Kept beside the store, for the server's user alone.
  const QStringList kept = QDir(storeDir + "/images").entryList(QDir::Files);
  ASSERT_EQ(kept.size(), 1);
  EXPECT_EQ(QFile::permissions(storeDir + "/images/" + kept[0]) & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
            QFileDevice::Permissions());

  // The student's exam shows it: its image view loads the address over the student's link.
  auto home = app("home");
  ASSERT_TRUE(home->waitConnected(true, 60000));
  ASSERT_EQ(home->signIn("ravi@school.in", kPassword), uid);
  // Switched to the student's messenger before setUrl, so the view's fetch travels over the
  // student's link and not the office's.
  cloud::CloudApp::useMessenger(&home->messenger);
  ui::ImageCache cache(tmp.filePath("cache"));
  ui::NetworkImage view(nullptr, &cache);
  view.setUrl(QUrl(address));
  // Waiting for failed as well as loaded makes a refused fetch end the wait at once instead of
  // running out the 60 s guard.
  ASSERT_TRUE(runUntil([&] { return view.state() == ui::NetworkImage::State::loaded ||
                                    view.state() == ui::NetworkImage::State::failed; }, 60000));
  ASSERT_EQ(view.state(), ui::NetworkImage::State::loaded);
  EXPECT_EQ(view.image().size(), QSize(40, 30));

  // A student may not upload; the refusal reads as a sentence, without "Exception: ".
  app::ExamService studentExams(home->db());
  // A student's upload must throw AppException; if the await returns, the test fails with the
  // message below.
  try {
    await(studentExams.uploadQuestionImage(image), 60000);
    ADD_FAILURE() << "a student's upload was taken";
  } catch (const AppException& e) {
    EXPECT_EQ(e.sentence(), "Only administrators can upload images.");
  }

  // The server's own limits, asked by hand: over 5 MB, no image, signed out.
  RawClient raw(server->url());
  ASSERT_TRUE(raw.open());
  ASSERT_EQ(raw.signIn("office@school.in", kPassword), admin);
  const QString kImages = QString::fromLatin1(channels::kImages);
  QByteArray big = image;
  // The PNG plus 5 MiB of filler is just over 5 MiB. After base64 it is about 7 MiB, still under
  // the 16 MiB message limit, so the server reads the call and answers it instead of closing the
  // connection.
  big.append(QByteArray(5 * 1024 * 1024, 'x'));
  EXPECT_EQ(raw.codeOf(kImages, "upload", Value(Value::Map{{"data", QString::fromLatin1(big.toBase64())}})), "invalid-argument");
  EXPECT_EQ(raw.codeOf(kImages, "upload", Value(Value::Map{{"data", QString::fromLatin1(QByteArray("not an image").toBase64())}})),
            "invalid-argument");
  // A connection that never signed in asks for an image that exists and is refused as
  // unauthenticated.
  RawClient stranger(server->url());
  ASSERT_TRUE(stranger.open());
  EXPECT_EQ(stranger.codeOf(kImages, "get", Value(Value::Map{{"id", kept[0]}})), "unauthenticated");
  // Even a signed-in administrator cannot reach a file outside the images folder; an id with a
  // relative path is refused as an invalid argument.
  EXPECT_EQ(raw.codeOf(kImages, "get", Value(Value::Map{{"id", "../documents.sqlite"}})), "invalid-argument");
  // Cleared before the home and office apps are destroyed at the end of the test, so the global
  // messenger points at none of them afterwards.
  cloud::CloudApp::useMessenger(nullptr);
}

}  // namespace
}  // namespace zel::test::server
