#pragma once
// The link to a school's server, as the app sees it: whether it is up, and when it is not, why
// (the host's relay knows: the address does not answer, the name does not resolve, the
// certificate is not trusted or is for another name, the link stopped answering). On one
// machine there is no link: the state is always up.
//
// The relay keeps trying by itself; reconnect() asks for a try now (the user pressed Retry)
// and answers the state once that try has ended, up or down.
#include <QCoro/QCoroTask>
#include <QString>

#include "platform/base/stream.h"
#include "platform/base/value.h"

namespace zel::cloud {

struct LinkStatus {
  enum class State { connecting, up, down };
  State state = State::up;
  // Why it is down: "unreachable", "unresolved", "untrusted", "wrong-host", "stalled", "tls",
  // "closed" (see platform/plugins/remote_relay.h); empty when up.
  QString code;
  // One sentence for the office that set the app up, naming the address or file at fault.
  QString reason;
  // False on one machine (nothing to be linked to).
  bool remote = true;

  bool isUp() const { return state == State::up; }
  bool isDown() const { return state == State::down; }
  static LinkStatus fromValue(const Value& v);
  static LinkStatus local();
  friend bool operator==(const LinkStatus&, const LinkStatus&) = default;
};

class ServerLink {
 public:
  // The state now, then each change. On one machine: one "up", local.
  static Stream<LinkStatus> changes();
  // Asks for a new link now; the state once the try ended. Never throws: a failure to ask is
  // answered as the state "down" with its reason.
  static QCoro::Task<LinkStatus> reconnect();
};

}  // namespace zel::cloud
