/*
 * Registers a two-part fetcher with the image cache: the first callable claims a URL whenever
 * ImageHostSettings yields a non-empty school image id for it, and the second downloads that id's
 * bytes from the school server.
 */
#include "app/widgets/school_images.h"

#include "app/services/image_host_settings.h"
#include "platform/cloud/server_images.h"
#include "platform/ui/network_image.h"

namespace zel::app {

void installSchoolImages() {
  ui::ImageCache::setFetcher(
      {[](const QUrl& url) { return !ImageHostSettings::current().schoolImageId(url).isEmpty(); },
       [](QUrl url) -> QCoro::Task<QByteArray> {
         const QString id = ImageHostSettings::current().schoolImageId(url);
         QByteArray bytes = co_await cloud::ServerImages::download(id);
         co_return bytes;
       }});
}

}  // namespace zel::app
