#pragma once
// The app's side of the host's file-dialog plug-in (channels::kFileDialog): asks the user for
// one image file.
//
//   "pickImage" {title?} -> the chosen file's path, or null when the user cancelled
//
// The dialog is modal in the host; the call resolves when it closes. A reply that is neither
// text nor null fails with CloudException("invalid-reply"); a missing plug-in fails with the
// channel's own error.
#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

namespace zel::engine {
class Messenger;
}

namespace zel::app {

class ImagePicker {
 public:
  // Over the default cloud app's messenger, looked up at each call.
  ImagePicker() = default;
  explicit ImagePicker(engine::Messenger* messenger) : messenger_(messenger) {}

  // The chosen image file's path; none when the user cancelled.
  QCoro::Task<std::optional<QString>> pickImage(QString title = {}) const;

 private:
  engine::Messenger* messenger_ = nullptr;
};

}  // namespace zel::app
