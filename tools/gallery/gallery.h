#pragma once
// The screen gallery's registry. A screen or component registers one entry per state:
//
//   GALLERY_ENTRY(login_error, 1280, 720, [] { return makeLoginWithError(); });
//
// The factory builds the content with fixture data; the optional prepare step runs once the
// content is shown in its window (open a dialog, show a toast, focus a field).
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

#include "app/core/date_time.h"

namespace zel::gallery {

using Factory = std::function<QWidget*()>;
using Prepare = std::function<void(QWidget* content)>;

struct GalleryEntry {
  QString name;
  int width;
  int height;
  Factory make;
  Prepare prepare;
};

class GalleryRegistry {
 public:
  static void add(const QString& name, int width, int height, Factory make, Prepare prepare = {});
  static const std::vector<GalleryEntry>& entries();
};

struct GalleryRegistration {
  GalleryRegistration(const char* name, int width, int height, Factory make, Prepare prepare = {}) {
    GalleryRegistry::add(QString::fromUtf8(name), width, height, std::move(make), std::move(prepare));
  }
};

// The gallery's fixed "now" (2025-03-05 10:30 UTC, the screens' clock): fixtures date their
// documents from it, never from the machine's clock, so every run renders the same images.
app::DateTime fixedNow();

// A plain page background to put components on, with padding and a title.
QWidget* samplePage(const QString& title, QWidget* body);

}  // namespace zel::gallery

#define ZEL_GALLERY_CAT2(a, b) a##b
#define ZEL_GALLERY_CAT(a, b) ZEL_GALLERY_CAT2(a, b)
#define GALLERY_ENTRY(name, width, height, ...)                                                \
  static const ::zel::gallery::GalleryRegistration ZEL_GALLERY_CAT(galleryEntry_, __LINE__)( \
      #name, width, height, __VA_ARGS__)
