#pragma once
// Opens a link in the browser (or the mail or UPI app) the desktop has for it, through the
// URL-opening plug-in on its channel. Every screen and service that hands a link to the desktop
// goes through here, so that they all read the plug-in's answers the same way.
//
// Protocol: one "launch" call with {"url": text}; the plug-in answers true when the desktop took
// the link, false when nothing on the machine handles it, and the error "invalid-argument" for
// a link it never opens (only https, mailto and upi links with something after the scheme).
//
// Outcomes (open never throws):
//   opened      the desktop took the link;
//   noHandler   the plug-in allowed the link but no program took it;
//   refused     the plug-in refused the link (not an https, mailto or upi link, or no text;
//               the channel also reports an answer it cannot decode this way);
//   unavailable no plug-in answers on the channel, the cloud app has no messenger yet, or the
//               call failed in any other way.
// Threads: call and resume on the UI thread.
#include <QCoro/QCoroTask>
#include <QString>

namespace zel::engine {
class Messenger;
}

namespace zel::app {

enum class UrlOpenOutcome { opened, noHandler, refused, unavailable };

class UrlOpener {
 public:
  // Over the default cloud app's messenger, looked up at each call (the app may be initialised
  // after the opener is made).
  UrlOpener();
  // Over the given messenger (tests, or a service that holds its own); null acts as no plug-in.
  explicit UrlOpener(engine::Messenger* messenger);

  QCoro::Task<UrlOpenOutcome> open(QString url) const;
  // open(url) == opened.
  QCoro::Task<bool> tryOpen(QString url) const;

 private:
  engine::Messenger* messenger_ = nullptr;
  bool useDefault_ = false;
};

}  // namespace zel::app
