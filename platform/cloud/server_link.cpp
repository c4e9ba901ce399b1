/*
 * Reports the server link's state, from the host relay's link-event stream and its reconnect
 * method, as LinkStatus values. When there is no cloud app or nothing serves these channels, both
 * calls answer with the local status (up, not remote) instead of an error. The check for that case
 * (isNoLink and the catch in reconnect) accepts only the codes "channel-error" and "no-app".
 */
#include "platform/cloud/server_link.h"

#include "platform/base/channel_names.h"
#include "platform/base/errors.h"
#include "platform/cloud/cloud_app.h"
#include "platform/engine/event_channel.h"
#include "platform/engine/method_channel.h"

namespace zel::cloud {

namespace {

// Nothing serves the link's channels on one machine: the store is in this process.
bool isNoLink(std::exception_ptr error) {
  // Rethrowing is the only way to look inside the exception_ptr. Exceptions of any other type are
  // not treated as a missing link.
  try {
    std::rethrow_exception(error);
  } catch (const CloudException& e) {
    return e.code() == QLatin1String("channel-error") || e.code() == QLatin1String("no-app");
  } catch (...) {
    return false;
  }
}

}  // namespace

LinkStatus LinkStatus::fromValue(const Value& v) {
  LinkStatus st;
  const QString state = v["state"].toString();
  // Any state other than "up" or "down", a missing one included, reads as connecting; for example
  // {"state": ""} gives connecting.
  st.state = state == QLatin1String("up") ? State::up : state == QLatin1String("down") ? State::down : State::connecting;
  st.code = v["code"].toString();
  st.reason = v["reason"].toString();
  return st;
}

// Keeps the default state up with empty code and reason; only remote is cleared.
LinkStatus LinkStatus::local() {
  LinkStatus st;
  st.remote = false;
  return st;
}

Stream<LinkStatus> ServerLink::changes() {
  return Stream<LinkStatus>([](const Emitter<LinkStatus>& out) -> std::function<void()> {
    engine::Messenger* messenger = nullptr;
    try {
      // Without an app, listeners get a single local status, and there is no subscription to
      // cancel.
      messenger = CloudApp::messenger();
    } catch (const CloudException&) {
      out.add(LinkStatus::local());
      return {};
    }
    Subscription sub = engine::EventChannel(messenger, QString::fromLatin1(channels::kLinkEvents))
                           .receiveStream()
                           .listen([out](const Value& v) { out.add(LinkStatus::fromValue(v)); },
                                   [out](std::exception_ptr e) {
                                     // A missing link ends the stream after one local status, so
                                     // listeners on one machine see "up" rather than an error;
                                     // other errors are passed on unchanged.
                                     if (isNoLink(e)) {
                                       out.add(LinkStatus::local());
                                       out.close();
                                     } else {
                                       out.addError(e);
                                     }
                                   },
                                   [out] { out.close(); });
    return [sub]() mutable { sub.cancel(); };
  });
}

QCoro::Task<LinkStatus> ServerLink::reconnect() {
  try {
    engine::MethodChannel link(CloudApp::messenger(), QString::fromLatin1(channels::kLink));
    const QString method = QStringLiteral("reconnect");
    const Value v = co_await link.invoke(method);
    co_return LinkStatus::fromValue(v);
  } catch (const CloudException& e) {
    // Other channel failures become a "down" status that carries the exception's code and message,
    // so the caller gets a reason to show instead of an exception.
    if (e.code() == QLatin1String("channel-error") || e.code() == QLatin1String("no-app")) co_return LinkStatus::local();
    LinkStatus st;
    st.state = LinkStatus::State::down;
    st.code = e.code();
    st.reason = e.message();
    co_return st;
  }
}

}  // namespace zel::cloud
