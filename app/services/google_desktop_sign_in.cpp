/*
 * Runs a desktop Google sign-in through the browser. A loopback listener is opened and a random
 * state is created, then the hosted bridge page is opened with that port and state, and the code
 * waits for one request whose JSON body carries the state and the tokens. Requests are parsed as
 * strict, size-bounded HTTP. Each request gets a small HTML page, and the first one carrying an
 * outcome completes the Session's Completer. The process-wide maps pasteStates and
 * waitLimitSetting are shared across sign-ins. getTokensViaBrowser drives runSession, then always
 * closes the listener and either drops the state or keeps it for a pasted block.
 */
#include "app/services/google_desktop_sign_in.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QStringDecoder>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <memory>
#include <sodium.h>
#include <vector>

#include "app/services/deployment_config.h"
#include "app/services/url_opener.h"
#include "platform/base/errors.h"
#include "platform/base/task.h"
#include "platform/base/value.h"

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace zel::app {

namespace {

QString s(const char* text) { return QString::fromLatin1(text); }

// Set by setWaitLimit; runSession reads it when it arms the timeout, so a change only affects
// sign-ins that have not reached that point.
std::chrono::milliseconds& waitLimitSetting() {
  static std::chrono::milliseconds limit = GoogleDesktopSignIn::kDefaultWaitLimit;
  return limit;
}

// Different sizes, or two empty values, never match, so an empty state can claim nothing;
// sodium_memcmp compares in time independent of the bytes' content.
bool sameSecret(const QByteArray& a, const QByteArray& b) {
  if (a.size() != b.size() || a.isEmpty()) return false;
  return sodium_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

// ---- states a pasted block may carry -------------------------------------------------------

// A state stays claimable while its sign-in waits (no deadline) and for a while after the wait
// ended without tokens, when the user falls back to pasting the block.
std::map<QString, std::optional<QDeadlineTimer>>& pasteStates() {
  static std::map<QString, std::optional<QDeadlineTimer>> states;
  return states;
}

// Entries without a deadline belong to sign-ins still waiting and are always kept.
void pruneExpired() {
  auto& states = pasteStates();
  for (auto it = states.begin(); it != states.end();) {
    if (it->second && it->second->hasExpired())
      it = states.erase(it);
    else
      ++it;
  }
}

void startWaiting(const QString& state) {
  pruneExpired();
  pasteStates()[state] = std::nullopt;
}

// An unknown state is ignored. keepForPaste swaps the open-ended entry for a deadline of
// kPasteWindow from now.
void endWaiting(const QString& state, bool keepForPaste) {
  auto& states = pasteStates();
  auto it = states.find(state);
  if (it == states.end()) return;
  if (keepForPaste)
    it->second = QDeadlineTimer(GoogleDesktopSignIn::kPasteWindow);
  else
    states.erase(it);
}

// ---- HTTP -----------------------------------------------------------------------------------

struct ParseOutcome {
  enum Kind { NeedMore, Complete, Bad } kind = NeedMore;
  int status = 400;  // for Bad
};

// The token characters allowed in HTTP field names: letters, digits and the listed symbols.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// TAB, space and visible characters, but no other control byte and no DEL; bytes of 0x80 and above
// pass.
bool isFieldValueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

ParseOutcome bad(int status) { return {ParseOutcome::Bad, status}; }

// Strict HTTP/1.x: CRLF line ends, no folded headers, no chunked bodies, bounded sizes. Either
// the whole request is in buffer, more is needed, or the request is refused with a status.
ParseOutcome parseRequest(const QByteArray& buffer, LoopbackRequest& out) {
  const qsizetype end = buffer.indexOf("\r\n\r\n");
  if (end < 0) {
    // No blank line yet: a buffer already over kMaxHeaderBytes is refused with 431 rather than
    // read any further.
    if (buffer.size() > GoogleDesktopSignIn::kMaxHeaderBytes) return bad(431);
    // A bare line feed can never become valid; refuse it at once.
    for (qsizetype i = 0; i < buffer.size(); ++i) {
      if (buffer[i] == '\n' && (i == 0 || buffer[i - 1] != '\r')) return bad(400);
    }
    return {};
  }
  // The limit counts the head together with its four separator bytes.
  if (end + 4 > GoogleDesktopSignIn::kMaxHeaderBytes) return bad(431);
  const QByteArray head = buffer.left(end);
  // head excludes the final CR LF CR LF, so its last line carries no CR of its own.
  const QList<QByteArray> lines = head.split('\n');
  std::vector<QByteArray> clean;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    QByteArray line = lines[i];
    // Every line but the last ended in "\r\n"; the last one's "\r\n" is part of the separator.
    if (i + 1 < lines.size()) {
      if (!line.endsWith('\r')) return bad(400);
      line.chop(1);
    }
    // A CR left inside a line is a lone CR and is refused.
    if (line.contains('\r')) return bad(400);
    clean.push_back(line);
  }
  // Request line: METHOD SP target SP HTTP/1.x
  const QList<QByteArray> parts = clean.front().split(' ');
  // Single spaces only: "GET  / HTTP/1.1" splits into four parts and is refused.
  if (parts.size() != 3) return bad(400);
  const QByteArray& method = parts[0];
  const QByteArray& target = parts[1];
  const QByteArray& version = parts[2];
  // One to sixteen uppercase ASCII letters.
  if (method.isEmpty() || method.size() > 16) return bad(400);
  for (char c : method) {
    if (c < 'A' || c > 'Z') return bad(400);
  }
  // An empty target is also answered with 414.
  if (target.isEmpty() || target.size() > 2048) return bad(414);
  // Only an origin-form path is accepted, or "*" for OPTIONS.
  if (!(target.startsWith('/') || (target == "*" && method == "OPTIONS"))) return bad(400);
  for (char c : target) {
    if (c <= 0x20 || c >= 0x7F) return bad(400);
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return bad(505);

  LoopbackRequest request;
  request.method = method;
  request.target = target;
  // clean always holds the request line, so the header count is its size minus one.
  if (clean.size() - 1 > size_t(GoogleDesktopSignIn::kMaxHeaders)) return bad(431);
  for (size_t i = 1; i < clean.size(); ++i) {
    const QByteArray& line = clean[i];
    const qsizetype colon = line.indexOf(':');
    // A missing colon, or a colon at position 0 (an empty name), is refused.
    if (colon <= 0) return bad(400);
    const QByteArray name = line.left(colon);
    for (char c : name) {
      if (!isTokenChar(c)) return bad(400);  // also refuses folded lines and space before ':'
    }
    const QByteArray value = line.mid(colon + 1).trimmed();
    for (char c : value) {
      if (!isFieldValueChar(static_cast<unsigned char>(c))) return bad(400);
    }
    // Names are compared case-insensitively through their lower-cased form.
    const QByteArray key = name.toLower();
    auto it = request.headers.find(key);
    if (it == request.headers.end()) {
      request.headers.emplace(key, value);
    } else {
      // A second Content-Length is refused; other repeats are joined, so "Accept: a" then "Accept:
      // b" give "a, b".
      if (key == "content-length") return bad(400);
      it->second += ", " + value;
    }
  }
  // Any Transfer-Encoding is refused, so a body is framed only by Content-Length.
  if (request.headers.count("transfer-encoding")) return bad(501);
  qsizetype length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    const QByteArray& text = it->second;
    // At most nine digits, so the length stays below one billion and cannot overflow; ten or more
    // digits give 413, an empty value gives 400.
    if (text.isEmpty() || text.size() > 9) return text.size() > 9 ? bad(413) : bad(400);
    for (char c : text) {
      if (c < '0' || c > '9') return bad(400);
    }
    length = text.toLongLong();
  }
  const qsizetype bodyStart = end + 4;
  // A declared length that cannot fit is refused before any of the body arrives.
  if (bodyStart + length > GoogleDesktopSignIn::kMaxRequestBytes) return bad(413);
  // Bytes past the declared length are ignored; out is written only once a request is complete.
  if (buffer.size() < bodyStart + length) return {};
  request.body = buffer.mid(bodyStart, length);
  out = std::move(request);
  return {ParseOutcome::Complete, 0};
}

QByteArray reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

// Allows only the hosted-pages origin, and lets that page reach the loopback address through the
// private-network preflight.
std::map<QByteArray, QByteArray> corsHeaders(const QString& origin) {
  return {{"Access-Control-Allow-Origin", origin.toUtf8()},
          {"Access-Control-Allow-Private-Network", "true"},
          {"Access-Control-Allow-Methods", "POST, OPTIONS, GET"},
          {"Access-Control-Allow-Headers", "Content-Type, Access-Control-Request-Private-Network"}};
}

// Carries no outcome, so answering with it never ends the wait.
LoopbackAnswer pageAnswer(int status, bool success, const QString& origin) {
  LoopbackAnswer a;
  a.status = status;
  a.headers = corsHeaders(origin);
  a.headers["Content-Type"] = "text/html; charset=utf-8";
  a.body = GoogleDesktopSignIn::_replyPage(success);
  return a;
}

// Headers come out in the std::map's name order; Content-Length is always derived from the body,
// and every answer closes the connection.
QByteArray serialize(const LoopbackAnswer& a) {
  QByteArray out = "HTTP/1.1 " + QByteArray::number(a.status) + ' ' + reasonPhrase(a.status) + "\r\n";
  for (const auto& [name, value] : a.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + QByteArray::number(a.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += a.body;
  return out;
}

// A missing, non-string or empty token counts as absent.
std::optional<QString> usableToken(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (!v.isString() || v.toString().isEmpty()) return std::nullopt;
  return v.toString();
}

// ---- one sign-in's listener -----------------------------------------------------------------

struct Session {
  QPointer<QTcpServer> server;
  QString state;
  QString origin;
  Completer<GoogleDesktopResult> slot;
  // Sockets accepted and not yet disconnected; onConnection keeps it at most kMaxConnections.
  int connections = 0;
  bool outcomeDecided = false;  // the first request that ends the wait was answered
};

// Completes the wait from the event loop, never from inside a socket's own signal: the waiting
// coroutine tears the listener down as soon as it resumes.
void finish(const std::shared_ptr<Session>& session, GoogleDesktopResult result) {
  QTimer::singleShot(0, [session, result] { session->slot.complete(result); });
}

void answer(const std::shared_ptr<Session>& session, QTcpSocket* socket, const LoopbackAnswer& a) {
  if (a.outcome && !session->outcomeDecided) {
    session->outcomeDecided = true;
    // The wait ends once the page has reached the browser (or soon, if the socket lingers).
    auto done = std::make_shared<bool>(false);
    const GoogleDesktopResult result = *a.outcome;
    // Whichever comes first, the socket's disconnect or the two-second timer, completes the wait;
    // done stops the other one. Both use the server as context, so neither runs after the server
    // is gone.
    auto end = [session, result, done] {
      if (*done) return;
      *done = true;
      finish(session, result);
    };
    QObject::connect(socket, &QTcpSocket::disconnected, session->server, end);
    QTimer::singleShot(2000, session->server, end);
  }
  // disconnectFromHost lets the written reply drain before the socket closes.
  socket->write(serialize(a));
  socket->disconnectFromHost();
}

void refuse(const std::shared_ptr<Session>& session, QTcpSocket* socket, int status) {
  answer(session, socket, pageAnswer(status, false, session->origin));
}

void onConnection(const std::shared_ptr<Session>& session, QTcpSocket* socket) {
  // Connections over the limit are cut at once and never counted.
  if (session->connections >= GoogleDesktopSignIn::kMaxConnections) {
    socket->abort();
    socket->deleteLater();
    return;
  }
  ++session->connections;
  struct Connection {
    QByteArray buffer;
    bool answered = false;
  };
  auto conn = std::make_shared<Connection>();
  // A connection that never completes its request is not allowed to hold a slot for long.
  auto* idle = new QTimer(socket);
  idle->setSingleShot(true);
  QObject::connect(idle, &QTimer::timeout, socket, [socket] { socket->abort(); });
  idle->start(GoogleDesktopSignIn::kConnectionIdleMs);

  // The slot is freed only here, when the socket disconnects.
  QObject::connect(socket, &QTcpSocket::disconnected, socket, [session, socket] {
    --session->connections;
    socket->deleteLater();
  });
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [session, socket, conn] {
    if (conn->answered) {
      socket->readAll();  // one request per connection; the rest is dropped
      return;
    }
    // The read is capped at one byte over kMaxRequestBytes, so the check below can tell an
    // oversized request from one that is still arriving.
    conn->buffer += socket->read(GoogleDesktopSignIn::kMaxRequestBytes + 1 - conn->buffer.size());
    LoopbackRequest request;
    const ParseOutcome parsed = parseRequest(conn->buffer, request);
    // Needing more while already past the limit falls through and is answered with 413.
    if (parsed.kind == ParseOutcome::NeedMore && conn->buffer.size() <= GoogleDesktopSignIn::kMaxRequestBytes) return;
    conn->answered = true;
    conn->buffer.clear();
    if (parsed.kind != ParseOutcome::Complete) {
      refuse(session, socket, parsed.kind == ParseOutcome::Bad ? parsed.status : 413);
      return;
    }
    LoopbackAnswer a;
    try {
      a = GoogleDesktopSignIn::_handleRequest(request, session->state, session->origin);
    } catch (...) {
      // One request's failure affects nothing else.
      a = pageAnswer(400, false, session->origin);
    }
    // After the first outcome, later requests still get a page but can no longer change the
    // result.
    if (session->outcomeDecided) a.outcome.reset();
    answer(session, socket, a);
  });
}

// The QPointer is null once the server has been deleted, and a second call then does nothing.
void closeSession(const std::shared_ptr<Session>& session) {
  QTcpServer* server = session->server;
  if (!server) return;
  server->close();
  // Open connections are cut: the listener never outlives the sign-in.
  for (QTcpSocket* socket : server->findChildren<QTcpSocket*>()) {
    // Signals are disconnected first, so aborting runs none of the connection handlers.
    socket->disconnect();
    socket->abort();
  }
  server->disconnect();
  server->deleteLater();
}

QCoro::Task<bool> openInBrowser(QString url) {
  const UrlOpener opener;
  const bool opened = co_await opener.tryOpen(std::move(url));
  co_return opened;
}

QCoro::Task<GoogleDesktopResult> runSession(std::shared_ptr<Session> session) {
  session->origin = DeploymentConfig::current().hostedPagesOriginText();
  // Without a hosted-pages origin there is no bridge page, and nothing is listened on.
  if (session->origin.isEmpty()) co_return GoogleDesktopResult(GoogleDesktopFailure::noBrowser);
  auto* server = new QTcpServer();
  session->server = server;
  // Port 0 lets the system pick a free port. The server is already held in the session, so
  // closeSession removes it even when listen fails.
  if (!server->listen(QHostAddress::LocalHost, 0)) co_return GoogleDesktopResult(GoogleDesktopFailure::noBrowser);
  // The state is registered only after listen succeeds; if _randomState throws, it stays empty and
  // getTokensViaBrowser skips endWaiting.
  session->state = GoogleDesktopSignIn::_randomState();
  startWaiting(session->state);
  // Drains every pending connection on each signal, not just one.
  QObject::connect(server, &QTcpServer::newConnection, server, [session] {
    while (session->server && session->server->hasPendingConnections()) {
      QTcpSocket* socket = session->server->nextPendingConnection();
      if (socket) onConnection(session, socket);
    }
  });

  const QString url = GoogleDesktopSignIn::bridgeUrl(session->origin, server->serverPort(), session->state);
  const bool opened = co_await openInBrowser(url);
  // When the browser cannot be opened, the state is dropped afterwards, because noBrowser is not
  // kept for pasting.
  if (!opened) co_return GoogleDesktopResult(GoogleDesktopFailure::noBrowser);
  co_await GoogleDesktopSignIn::_forceBrowserToFront();

  // The limit counts from after the browser was opened and raised; once an outcome has been
  // decided, the timer leaves the result alone.
  QTimer::singleShot(waitLimitSetting(), server, [session] {
    if (!session->outcomeDecided) session->slot.complete(GoogleDesktopResult(GoogleDesktopFailure::timeout));
  });
  const GoogleDesktopResult result = co_await session->slot;
  co_return result;
}

}  // namespace

QString toString(GoogleDesktopFailure failure) {
  switch (failure) {
    case GoogleDesktopFailure::none: return s("GoogleDesktopFailure.none");
    case GoogleDesktopFailure::noBrowser: return s("GoogleDesktopFailure.noBrowser");
    case GoogleDesktopFailure::invalidPayload: return s("GoogleDesktopFailure.invalidPayload");
    case GoogleDesktopFailure::timeout: return s("GoogleDesktopFailure.timeout");
  }
  return {};
}

const GoogleSignInCancelled& GoogleSignInCancelled::instance() {
  static const GoogleSignInCancelled one;
  return one;
}

void GoogleDesktopSignIn::setWaitLimit(std::chrono::milliseconds limit) { waitLimitSetting() = limit; }
std::chrono::milliseconds GoogleDesktopSignIn::waitLimit() { return waitLimitSetting(); }

// For port 53111 this gives the origin followed by "/gsibridge.html?port=53111&state=" and the
// state.
QString GoogleDesktopSignIn::bridgeUrl(const QString& origin, quint16 port, const QString& state) {
  return origin + s("/gsibridge.html?port=") + QString::number(port) + s("&state=") + state;
}

// Expired entries are pruned before the search. A matching state is erased, so each state can be
// claimed only once.
bool GoogleDesktopSignIn::claimPastedState(const QString& state) {
  pruneExpired();
  auto& states = pasteStates();
  const QByteArray given = state.toUtf8();
  for (auto it = states.begin(); it != states.end(); ++it) {
    if (sameSecret(it->first.toUtf8(), given)) {
      states.erase(it);
      return true;
    }
  }
  return false;
}

// sodium_init runs once per process; 16 random bytes become 32 lowercase hex characters.
QString GoogleDesktopSignIn::_randomState() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw CloudException(s("internal"), s("The secure random source is unavailable."));
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(raw), sizeof raw).toHex());
}

QByteArray GoogleDesktopSignIn::_replyPage(bool success) {
  const QByteArray mark = success ? "&#10004;" : "&#10060;";
  const QByteArray heading = success ? "Signed in!" : "Sign-in failed";
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Zelvano</title></head>"
         "<body style=\"font-family:system-ui,sans-serif;background:#F8FAFC;color:#0B1E54;margin:0;"
         "height:95vh;display:grid;place-items:center;text-align:center\"><div>"
         "<div style=\"font-size:44px\">" +
         mark + "</div><h2 style=\"margin:8px 0\">" + heading +
         "</h2><p style=\"color:#1E5BD6\">You can close this tab and return to Zelvano.</p></div></body></html>";
}

LoopbackAnswer GoogleDesktopSignIn::_handleRequest(const LoopbackRequest& request, const QString& expectedState,
                                                   const QString& origin) {
  // The CORS preflight gets 204 with the CORS headers, cached for 600 seconds; every other method,
  // GET included, goes on to the body check.
  if (request.method == "OPTIONS") {
    LoopbackAnswer a;
    a.status = 204;
    a.headers = corsHeaders(origin);
    a.headers["Access-Control-Max-Age"] = "600";
    return a;
  }
  // A stateless decoder, so invalid UTF-8 anywhere in the body sets hasError and gets 400.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
  const QString text = utf8.decode(request.body);
  if (utf8.hasError()) return pageAnswer(400, false, origin);
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return pageAnswer(400, false, origin);
  const QJsonObject body = doc.object();
  const QJsonValue state = body.value(QLatin1String("state"));
  // Only the sign-in's own page knows the state: anything else may neither end nor steer it.
  if (!state.isString() || !sameSecret(state.toString().toUtf8(), expectedState.toUtf8()))
    return pageAnswer(403, false, origin);
  GoogleDesktopTokens tokens{usableToken(body, "accessToken"), usableToken(body, "idToken")};
  // At least one token is enough. A body with the right state but no usable token still gets 200,
  // with the failure page and invalidPayload.
  const bool valid = tokens.accessToken || tokens.idToken;
  LoopbackAnswer a = pageAnswer(200, valid, origin);
  a.outcome = valid ? GoogleDesktopResult(std::move(tokens)) : GoogleDesktopResult(GoogleDesktopFailure::invalidPayload);
  return a;
}

// Restores and raises whichever window is in the foreground, briefly attaching this thread's input
// to that window's thread; on other platforms it does nothing.
QCoro::Task<> GoogleDesktopSignIn::_forceBrowserToFront() {
#ifdef Q_OS_WIN
  // Looked up at run time, as any of them may be missing; every failure is ignored.
  using SetForegroundWindowFn = BOOL(WINAPI*)(HWND);
  using ShowWindowFn = BOOL(WINAPI*)(HWND, int);
  using GetForegroundWindowFn = HWND(WINAPI*)();
  using GetWindowThreadProcessIdFn = DWORD(WINAPI*)(HWND, LPDWORD);
  using AttachThreadInputFn = BOOL(WINAPI*)(DWORD, DWORD, BOOL);
  using GetCurrentThreadIdFn = DWORD(WINAPI*)();
  HMODULE user32 = LoadLibraryW(L"user32.dll");
  HMODULE kernel32 = LoadLibraryW(L"kernel32.dll");
  if (user32 && kernel32) {
    auto setForeground = reinterpret_cast<SetForegroundWindowFn>(GetProcAddress(user32, "SetForegroundWindow"));
    auto showWindow = reinterpret_cast<ShowWindowFn>(GetProcAddress(user32, "ShowWindow"));
    auto getForeground = reinterpret_cast<GetForegroundWindowFn>(GetProcAddress(user32, "GetForegroundWindow"));
    auto threadProcessId =
        reinterpret_cast<GetWindowThreadProcessIdFn>(GetProcAddress(user32, "GetWindowThreadProcessId"));
    auto attachInput = reinterpret_cast<AttachThreadInputFn>(GetProcAddress(user32, "AttachThreadInput"));
    auto currentThread = reinterpret_cast<GetCurrentThreadIdFn>(GetProcAddress(kernel32, "GetCurrentThreadId"));
    if (setForeground && showWindow && getForeground && threadProcessId && attachInput && currentThread) {
      HWND window = getForeground();
      if (window) {
        DWORD processId = 0;
        const DWORD foregroundThread = threadProcessId(window, &processId);
        const DWORD ownThread = currentThread();
        attachInput(ownThread, foregroundThread, TRUE);
        showWindow(window, SW_RESTORE);
        setForeground(window);
        attachInput(ownThread, foregroundThread, FALSE);
      }
    }
  }
  // Balances LoadLibraryW for each module that loaded.
  if (user32) FreeLibrary(user32);
  if (kernel32) FreeLibrary(kernel32);
#endif
  co_return;
}

// Any exception, including one from the opener, becomes noBrowser. The listener is always closed,
// and a state is kept for pasting only after timeout or invalidPayload.
QCoro::Task<GoogleDesktopResult> GoogleDesktopSignIn::getTokensViaBrowser() {
  auto session = std::make_shared<Session>();
  std::optional<GoogleDesktopResult> result;
  try {
    GoogleDesktopResult r = co_await runSession(session);
    result.emplace(std::move(r));
  } catch (...) {
    // The opener's channel failing, or anything unforeseen: the browser could not be used.
  }
  if (!result) result.emplace(GoogleDesktopFailure::noBrowser);
  closeSession(session);
  if (!session->state.isEmpty()) {
    const GoogleDesktopFailure f = result->failure();
    endWaiting(session->state, f == GoogleDesktopFailure::timeout || f == GoogleDesktopFailure::invalidPayload);
  }
  co_return *result;
}

}  // namespace zel::app
