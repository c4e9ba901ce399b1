// Gallery entry for the error window of a start-up that cannot go on.
#include <QMessageBox>

#include "platform/engine/startup_error.h"
#include "tools/gallery/gallery.h"

namespace zel::gallery {
namespace {

GALLERY_ENTRY(startup_error_missing_library, 560, 200, [] {
  return engine::startupErrorBox(QStringLiteral("the app library C:\\Program Files\\Zelvano\\data\\app.so is missing"))
      .release();
});

}  // namespace
}  // namespace zel::gallery
