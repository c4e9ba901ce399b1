// The editor's question cards, images and pickers: ticks through the check boxes, deleting a
// question (also while its image uploads), images picked through the host's file dialog and
// uploaded to a loopback image host, and the course, exam-type and schedule controls.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QCalendarWidget>
#include <QToolButton>
#include <QWheelEvent>

#include "app/services/image_host_settings.h"
#include "editor_fixture.h"
#include "http_test_server.h"
#include "platform/plugins/desktop_services.h"
#include "platform/plugins/file_dialog_plugin.h"
#include "platform/ui/modal.h"

namespace zel::test::editor {
namespace {

using app::ExamEditorScreen;

QString s(const char* utf8) { return QString::fromUtf8(utf8); }

// The desktop's file dialog, answering with a chosen file.
struct ChosenFile : plugins::DesktopServices {
  // An empty `file` answers as a cancelled dialog; `asked` counts the openFile calls.
  std::optional<QString> file;
  int asked = 0;
  std::optional<QString> openFile(QWidget*, const QString&, const QString&) override {
    ++asked;
    return file;
  }
};

// Adds a file-dialog plug-in on the world's messenger that answers through `desktop`. Image host
// settings point at the local HttpTestServer, which replies with a fixed secure_url. The dialog's
// answer is a 2048-byte file in the fixture's directory.
class ExamEditorPartsTest : public EditorFixture {
 protected:
  void SetUp() override {
    EditorFixture::SetUp();
    picker = std::make_unique<plugins::FileDialogPlugin>(messenger.get(), &desktop, [] { return nullptr; });
    app::ImageHostSettings settings;
    settings.cloudName = "demo-school";
    settings.uploadPreset = "zelvano_unsigned_preset";
    // Uploads go to the local server's origin, with kHangGuardMs as the request timeout.
    settings.apiOrigin = host.origin();
    settings.timeoutMs = kHangGuardMs;
    app::ImageHostSettings::setCurrent(settings);
    // The default reply for every upload. Its secure_url is the URL the tests expect to see on the
    // draft.
    host.reply.body = R"({"secure_url":"https://img.example/question_1.jpg"})";
    const QString path = dir.filePath("q.png");
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    // The bytes are 'x' filler. The tests check the request count and the returned URL, not the
    // file's content.
    f.write(QByteArray(2048, 'x'));
    desktop.file = path;
  }
  void TearDown() override {
    // The global image settings go back to their defaults before the picker and the world are torn
    // down.
    app::ImageHostSettings::setCurrent(app::ImageHostSettings{});
    picker.reset();
    EditorFixture::TearDown();
  }

  // Cards are found by object name "question_<n>" with n counting from 1, so card(1) belongs to
  // drafts[0].
  QWidget* card(int number) { return editor->findChild<QWidget*>(s("question_") + QString::number(number)); }
  ui::ModalRoute* openDialog() {
    // The dialog appears after the click returns, so this waits until a modal route is topmost
    // over the window.
    EXPECT_TRUE(runUntil([&] { return ui::ModalRoute::topmost(window.get()) != nullptr; }));
    return ui::ModalRoute::topmost(window.get());
  }
  void runTask(QCoro::Task<> task) { await(std::move(task)); }

  ChosenFile desktop;
  std::unique_ptr<plugins::FileDialogPlugin> picker;
  HttpTestServer host;
};

TEST_F(ExamEditorPartsTest, CheckBoxesKeepOneTickExceptOnMultiSelect) {
  openEditor();
  editor->addQuestion(s("mcq"));
  editor->addQuestion(s("multi"));
  for (int number : {1, 2}) {
    // Card 1 is single choice and card 2 is multi-select. Both get b then d clicked.
    card(number)->findChild<QCheckBox*>(s("tick_b"))->click();
    card(number)->findChild<QCheckBox*>(s("tick_d"))->click();
  }
  EXPECT_EQ(editor->form().drafts[0]->correct, (std::set<QString>{"d"}));
  // The b check box on card 1 is unchecked once d takes over, so the widgets follow the draft.
  EXPECT_FALSE(card(1)->findChild<QCheckBox*>(s("tick_b"))->isChecked()) << "the card shows the tick that went";
  EXPECT_EQ(editor->form().drafts[1]->correct, (std::set<QString>{"b", "d"}));
  EXPECT_EQ(card(1)->findChild<QLabel*>(s("questionHeader"))->text(), s("#1  MCQ"));
  EXPECT_EQ(card(2)->findChild<QLabel*>(s("questionHeader"))->text(), s("#2  Multi-select"));
}

TEST_F(ExamEditorPartsTest, OptionsGrowToDoubleLettersAndTrueFalseHasNoAddOption) {
  openEditor();
  editor->addQuestion(s("truefalse"));
  EXPECT_FALSE(card(1)->findChild<QPushButton*>(s("addOption")));
  editor->addQuestion(s("mcq"));
  // A new MCQ starts with four options, so 24 clicks give 28. The 27th and 28th options are aa and
  // ba (positions 26 and 27).
  for (int i = 0; i < 24; ++i) card(2)->findChild<QPushButton*>(s("addOption"))->click();
  EXPECT_EQ(editor->form().drafts[1]->options.size(), 28);
  EXPECT_TRUE(card(2)->findChild<QLineEdit*>(s("option_aa")));
  // The placeholder shows the option id in capitals.
  EXPECT_EQ(card(2)->findChild<QLineEdit*>(s("option_ba"))->placeholderText(), s("Option BA"));
}

TEST_F(ExamEditorPartsTest, DeletingAQuestionAsksAndRenumbersTheRest) {
  openEditor();
  for (int i = 0; i < 3; ++i) editor->addQuestion(s("mcq"));
  const QString thirdId = editor->form().drafts[2]->id;
  // The middle question is deleted. It goes only after the confirm dialog is finished with true.
  card(2)->findChild<QToolButton*>(s("deleteQuestion"))->click();
  ui::ModalRoute* dialog = openDialog();
  ASSERT_TRUE(dialog);
  dialog->finish(true);
  // The removal happens after the dialog resolves, hence the wait.
  ASSERT_TRUE(runUntil([&] { return editor->form().drafts.size() == 2; }));
  // The third draft keeps its id, moves to index 1, and its card is renumbered #2.
  EXPECT_EQ(editor->form().drafts[1]->id, thirdId);
  EXPECT_EQ(card(2)->findChild<QLabel*>(s("questionHeader"))->text(), s("#2  MCQ"));
}

TEST_F(ExamEditorPartsTest, AnImageIsPickedThroughTheFileDialogAndUploaded) {
  openEditor();
  editor->addQuestion(s("mcq"));
  // One attach asks the dialog once, makes one upload, stores the returned URL and relabels the
  // button.
  runTask(editor->attachImage(0));
  EXPECT_EQ(desktop.asked, 1);
  ASSERT_EQ(host.requests.size(), 1);
  EXPECT_EQ(editor->form().drafts[0]->imageUrl, s("https://img.example/question_1.jpg"));
  EXPECT_EQ(editor->messages(), (QStringList{"Uploading image…", "Image attached."}));
  EXPECT_TRUE(card(1)->findChild<QPushButton*>(s("attachImage"))->text() == s("Replace image"));

  // A refused upload keeps the previous image.
  host.reply.status = 413;
  runTask(editor->attachImage(0));
  EXPECT_EQ(editor->messages().last(), s("Upload failed: Image upload failed (HTTP 413)."));
  EXPECT_EQ(editor->form().drafts[0]->imageUrl, s("https://img.example/question_1.jpg"));

  // Cancelling the dialog does nothing at all.
  desktop.file.reset();
  const int shown = int(editor->messages().size());
  runTask(editor->attachImage(0));
  EXPECT_EQ(editor->messages().size(), shown);
}

TEST_F(ExamEditorPartsTest, DeletingAQuestionWhileItsImageUploadsLeavesTheOthersAlone) {
  openEditor();
  editor->addQuestion(s("mcq"));
  editor->addQuestion(s("mcq"));
  bool done = false;
  // Started without awaiting: the coroutine runs until its first suspension, and the test then
  // deletes question 1 while the attach is pending.
  auto run = [&]() -> QCoro::Task<> {
    co_await editor->attachImage(0);
    done = true;
  };
  run();
  // The question goes while the dialog and the upload are under way.
  card(1)->findChild<QToolButton*>(s("deleteQuestion"))->click();
  ui::ModalRoute* dialog = openDialog();
  ASSERT_TRUE(dialog);
  dialog->finish(true);
  ASSERT_TRUE(runUntil([&] { return done; }));
  ASSERT_EQ(editor->form().drafts.size(), 1u);
  // The remaining draft is the old question 2. The upload meant for the deleted question sets no
  // image on it and shows no success message.
  EXPECT_FALSE(editor->form().drafts[0]->imageUrl);
  EXPECT_FALSE(editor->messages().contains(s("Image attached.")));
}

TEST_F(ExamEditorPartsTest, CoursePickerOffersUsedFoldersAndTrimsNewOnes) {
  // A stored exam uses folder "Physics Batch A" and type "Weekly". The editor picks up used
  // folders after it opens, hence the wait below.
  seed("exams/other", {{"title", "Batch test"}, {"folder", "Physics Batch A"}, {"examType", "Weekly"},
                       {"createdAt", Value(Timestamp{1700000000, 0})}});
  openEditor();
  ASSERT_TRUE(runUntil([&] { return editor->folderChoices().contains(s("Physics Batch A")); }));
  const QStringList folders = editor->folderChoices();
  // General sits at index 9 with the used folder right after it at 10.
  EXPECT_EQ(folders.indexOf(s("General")), 9);
  EXPECT_EQ(folders.indexOf(s("Physics Batch A")), 10);

  auto* box = editor->findChild<QComboBox*>(s("coursePicker"));
  ASSERT_TRUE(box);
  // The activated signal is emitted directly, as a user's choice would emit it.
  box->activated(box->findText(s("Physics Batch A")));
  EXPECT_EQ(editor->form().folder, s("Physics Batch A"));
  EXPECT_TRUE(editor->typeChoices().contains(s("Weekly")));
  // Choosing General stores an empty folder.
  box->activated(box->findText(s("General")));
  EXPECT_EQ(editor->form().folder, QString());

  struct Case {
    const char* typed;
    const char* stored;
  };
  // A blank name stores no folder, and a padded name is trimmed before it is stored.
  for (const Case c : {Case{"   ", ""}, Case{"  Maths 2  ", "Maths 2"}}) {
    // The last entry opens the new-folder dialog instead of choosing a folder.
    box->activated(box->count() - 1);  // "New folder…"
    ui::ModalRoute* dialog = openDialog();
    ASSERT_TRUE(dialog);
    dialog->findChild<QLineEdit*>(s("nameField"))->setText(s(c.typed));
    dialog->finish(true);
    // Waits for the dialog to close, then pumps so the chosen name reaches the form.
    ASSERT_TRUE(runUntil([&] { return ui::ModalRoute::topmost(window.get()) == nullptr; }));
    pump(10);
    EXPECT_EQ(editor->form().folder, s(c.stored)) << c.typed;
  }
  // The folder just created is shown as the box's current entry.
  EXPECT_EQ(box->currentText(), s("Maths 2"));
}

// The wheel over the course or the type, on the way down the form, scrolls the form: the
// choice stays, and the last entry ("New folder…") opens no dialog.
TEST_F(ExamEditorPartsTest, TheWheelOverACourseOrTypeLeavesThemAsTheyWere) {
  openEditor();
  for (int i = 0; i < 4; ++i) editor->addQuestion(s("mcq"));
  // A choice builds the form again: every widget is looked up afresh.
  const auto box = [&](const char* name) { return editor->findChild<QComboBox*>(s(name)); };
  ASSERT_TRUE(box("coursePicker") && box("typePicker"));
  box("coursePicker")->activated(box("coursePicker")->findText(s("Class 12")));
  pump(10);
  ASSERT_EQ(editor->form().folder, s("Class 12"));
  // Index 1 is any type; the test needs only a non-empty choice to compare against later.
  box("typePicker")->activated(1);
  pump(10);
  const QString chosenType = editor->form().examType;
  ASSERT_FALSE(chosenType.isEmpty());

  for (const char* name : {"coursePicker", "typePicker"}) {
    // Down as far as the list is long (its last entry is "New folder…"), then back up past its start.
    for (int delta : {-120, 120}) {
      // Twice the entry count in each direction. A box that took the wheel would pass its last
      // entry ("New folder…") going down and its first going up.
      for (int i = 0; i < 2 * box(name)->count(); ++i) {
        QComboBox* b = box(name);
        const QPointF at(b->width() / 2.0, b->height() / 2.0);
        // One wheel notch (angle delta ±120) at the centre of the box.
        QWheelEvent wheel(at, b->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(b, &wheel);
        // Left to the box's parents: the form's scroll area.
        EXPECT_FALSE(wheel.isAccepted()) << name;
      }
    }
    pump(50);
    EXPECT_EQ(ui::ModalRoute::topmost(window.get()), nullptr) << name;
    EXPECT_EQ(editor->form().folder, s("Class 12")) << name;
    EXPECT_EQ(box("coursePicker")->currentText(), s("Class 12")) << name;
    EXPECT_EQ(editor->form().examType, chosenType) << name;
  }
}

TEST_F(ExamEditorPartsTest, TypePickerListsTheCourseTypesThenUsedOnes) {
  seed("exams/n1", {{"title", "NDA drill"}, {"folder", "NDA"}, {"examType", "Sectional"},
                    {"createdAt", Value(Timestamp{1700000000, 0})}});
  openEditor();
  // The folder is set straight on the form, and the wait gives the used types time to arrive.
  editor->form().folder = s("NDA");
  ASSERT_TRUE(runUntil([&] { return editor->typeChoices().contains(s("Sectional")); }));
  // NDA's own types come first, followed by the used type Sectional.
  EXPECT_EQ(editor->typeChoices(), (QStringList{"Mathematics", "GAT", "Full Mock Test", "PYQs", "Sectional"}));
  editor->form().folder = s("Robotics Club");
  // Sectional was used only under NDA, so it is not offered for Robotics Club.
  EXPECT_EQ(editor->typeChoices(), (QStringList{"Full Test", "Practice Test"}));
  editor->form().examType = s("Sectional");
  // A current examType missing from the course's list is appended last.
  EXPECT_EQ(editor->typeChoices().last(), s("Sectional")) << "a type the course does not list stays selectable";
}

TEST_F(ExamEditorPartsTest, ScheduleIsPickedDateThenTimeAndCleared) {
  openEditor();
  editor->findChild<QPushButton*>(s("setStart"))->click();
  ui::ModalRoute* date = openDialog();
  ASSERT_TRUE(date);
  EXPECT_EQ(date->objectName(), s("datePicker"));
  auto* calendar = date->findChild<QCalendarWidget*>();
  const QDate today = QDate::currentDate();
  // The calendar runs from yesterday to 31536000 seconds (365 days) from now.
  EXPECT_EQ(calendar->minimumDate(), today.addDays(-1));
  EXPECT_EQ(calendar->maximumDate(), QDateTime::currentDateTime().addSecs(31536000).date());
  calendar->setSelectedDate(today);
  date->finish(true);
  // Finishing the date dialog opens the time picker; the wait ends once it is topmost.
  ASSERT_TRUE(runUntil([&] {
    auto* top = ui::ModalRoute::topmost(window.get());
    return top && top->objectName() == s("timePicker");
  }));
  ui::ModalRoute* time = ui::ModalRoute::topmost(window.get());
  time->findChild<QSpinBox*>(s("hour"))->setValue(23);
  time->findChild<QSpinBox*>(s("minute"))->setValue(30);
  time->finish(true);
  ASSERT_TRUE(runUntil([&] { return editor->form().scheduleStart.has_value(); }));
  // The label reads "Starts: day/month HH:MM", with day and month printed without leading zeros.
  const QString expected = s("Starts: ") + QString::number(today.day()) + "/" + QString::number(today.month()) + " 23:30";
  EXPECT_EQ(editor->findChild<QPushButton*>(s("setStart"))->text(), expected);
  // Clearing drops the start and restores the placeholder label.
  editor->findChild<QToolButton*>(s("clearStart"))->click();
  EXPECT_FALSE(editor->form().scheduleStart);
  EXPECT_EQ(editor->findChild<QPushButton*>(s("setStart"))->text(), s("Set start (optional)"));
}

}  // namespace
}  // namespace zel::test::editor
