#pragma once
// Walks a student through three optional steps: profile details, course, and how they heard
// of the app. The gate shows it as its body to a student who has not finished onboarding; the
// profile tab opens it as a page to review or change the answers.
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>
#include <optional>

#include "app/models/user_model.h"

class QPushButton;
class QStackedLayout;

namespace zel::ui {
class LinearProgress;
}

namespace zel::app {

class OnboardingClassPage;
class OnboardingHeardAboutPage;
class OnboardingProfilePage;
class PageBar;

// The three pages side by side; only the screen moves it, the user cannot swipe it.
class PageStrip : public QWidget {
  Q_OBJECT
 public:
  explicit PageStrip(QWidget* parent = nullptr);
  void addPage(QWidget* page);
  // The page at the left edge; fractions while sliding.
  void setPosition(double position);
  double position() const { return position_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void place();
  std::vector<QWidget*> pages_;
  double position_ = 0.0;
};

class OnboardingScreen : public QWidget {
  Q_OBJECT
 public:
  // gateBody: the gate's view for a new student (back never closes it); page: pushed on the
  // page stack, where back on step 1 closes it.
  enum class Mode { gateBody, page };
  static constexpr int kSteps = 3;
  static constexpr int kSlideMs = 220;

  // Follows the signed-in profile; `follow` false leaves that to setProfile (previews).
  explicit OnboardingScreen(Mode mode = Mode::page, bool follow = true, QWidget* parent = nullptr);

  // The latest profile: the pages are built from the first one, later ones only refresh the
  // roll number.
  void setProfile(const std::optional<UserModel>& profile);

  int step() const { return step_; }
  bool isSaving() const { return saving_; }
  bool hasPages() const { return profilePage_ != nullptr; }
  OnboardingProfilePage* profilePage() const { return profilePage_; }
  OnboardingClassPage* classPage() const { return classPage_; }
  OnboardingHeardAboutPage* heardAboutPage() const { return heardAboutPage_; }

  // A back request: on steps 2 and 3 it moves one step back and returns true.
  bool handleBackRequest();
  void _go(int index);

 private:
  void buildPages(const UserModel& profile);
  QCoro::Task<> _skip();
  void setSaving(bool saving);
  void refreshBar();

  Mode mode_;
  int step_ = 0;
  bool saving_ = false;
  QStackedLayout* stack_;
  QWidget* loading_;
  QWidget* content_ = nullptr;
  PageBar* bar_ = nullptr;
  QPushButton* skip_ = nullptr;
  ui::LinearProgress* progress_ = nullptr;
  PageStrip* strip_ = nullptr;
  OnboardingProfilePage* profilePage_ = nullptr;
  OnboardingClassPage* classPage_ = nullptr;
  OnboardingHeardAboutPage* heardAboutPage_ = nullptr;
  QVariantAnimation slide_;
  QVariantAnimation fill_;
};

}  // namespace zel::app
