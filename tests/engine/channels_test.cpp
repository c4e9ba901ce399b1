/*
 * Tests the Messenger, MethodChannel and EventChannel. A messenger routes byte messages to one
 * handler per channel name and delivers them from the event queue. A method channel encodes calls
 * and their replies over a messenger. An event channel opens a host stream with "listen" and
 * "cancel" calls and carries its events on a channel named after the listen id. Each test drives
 * the Qt event loop with runUntil, pump and await, then checks three things: handlers never run
 * inside send or invoke, each caller gets one answer on the UI thread, and malformed traffic fails
 * with a named error code.
 */
#include <gtest/gtest.h>

#include <QThread>
#include <atomic>
#include <memory>
#include <thread>

#include "platform/base/codec.h"
#include "platform/base/errors.h"
#include "platform/engine/envelope.h"
#include "platform/engine/event_channel.h"
#include "platform/engine/messenger.h"
#include "platform/engine/method_channel.h"
#include "tests/support/test_support.h"

using zel::CloudException;
using zel::Subscription;
using zel::Value;
using zel::engine::EventChannel;
using zel::engine::MethodCall;
using zel::engine::MethodChannel;
using zel::engine::MethodResult;
using zel::engine::Messenger;
using zel::test::await;
using zel::test::pump;
using zel::test::runUntil;

namespace {

// Shared channel name; the hand-written host below builds stream channel names as kChannel + "/" +
// id.
const QString kChannel = QStringLiteral("zelvano/test");

// The outcome of one call made with the callback form of invoke.
struct Outcome {
  std::optional<Value> value;
  std::optional<CloudException> error;
  // Both callbacks bump this counter, so a second answer of either kind shows up as calls > 1.
  int calls = 0;
  // Set when either callback runs on a thread other than the application's main thread; it is
  // never cleared.
  bool offThread = false;
  bool finished() const { return calls > 0; }
};

// `out` is captured by reference, so it must outlive the answer. Tests pass temporary channels
// here and wait with runUntil afterwards, so the answer arrives after the channel object is gone.
void invokeInto(const MethodChannel& channel, const QString& method, const Value& args, Outcome& out) {
  channel.invoke(
      method, args,
      [&out](const Value& v) {
        ++out.calls;
        if (QThread::currentThread() != qApp->thread()) out.offThread = true;
        out.value = v;
      },
      [&out](const CloudException& e) {
        ++out.calls;
        if (QThread::currentThread() != qApp->thread()) out.offThread = true;
        out.error = e;
      });
}

// What one app-side listener saw.
struct Seen {
  std::vector<Value> events;
  std::optional<CloudException> error;
  int done = 0;
  // The error callback rethrows the exception_ptr to recover a CloudException. Any other exception
  // type is stored under a placeholder so the stream still counts as ended.
  Subscription listen(const zel::Stream<Value>& s) {
    return s.listen([this](const Value& v) { events.push_back(v); },
                    [this](std::exception_ptr e) {
                      try {
                        std::rethrow_exception(e);
                      } catch (const CloudException& c) {
                        error = c;
                      } catch (...) {
                        error = CloudException(QStringLiteral("<not a CloudException>"));
                      }
                    },
                    [this] { ++done; });
  }
  // A stream has ended if it completed or if it failed.
  bool ended() const { return done > 0 || error.has_value(); }
};

// Builds a map Value from a brace list of key/value pairs.
Value map(std::initializer_list<std::pair<const QString, Value>> entries) { return Value(Value::Map(entries)); }

}  // namespace

TEST(Messenger, SendsAreDeliveredFromTheEventQueue) {
  Messenger messenger;
  int handled = 0;
  messenger.setHandler(kChannel, [&](const QByteArray& message, Messenger::Reply reply) {
    ++handled;
    reply(message + "!");
  });
  std::optional<QByteArray> answer;
  messenger.send(kChannel, "ping", [&](std::optional<QByteArray> r) { answer = r; });
  // Right after send returns, the count must still be zero; the reply can only come from a later
  // turn of the event loop.
  EXPECT_EQ(handled, 0) << "the handler ran inside send";
  ASSERT_TRUE(runUntil([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, QByteArray("ping!"));

  // The outer optional tells "not answered yet" apart from an answer of nullopt, which is what a
  // channel with no handler gets.
  std::optional<std::optional<QByteArray>> missing;
  messenger.send(QStringLiteral("nobody/home"), "x", [&](std::optional<QByteArray> r) { missing = r; });
  ASSERT_TRUE(runUntil([&] { return missing.has_value(); }));
  EXPECT_FALSE(missing->has_value());

  // Setting an empty handler removes the channel's entry.
  messenger.setHandler(kChannel, {});
  EXPECT_FALSE(messenger.hasHandler(kChannel));
}

TEST(Messenger, ASecondReplyIsIgnored) {
  Messenger messenger;
  messenger.setHandler(kChannel, [](const QByteArray&, Messenger::Reply reply) {
    reply(QByteArray("first"));
    reply(QByteArray("second"));
    reply(std::nullopt);
  });
  std::vector<std::optional<QByteArray>> answers;
  messenger.send(kChannel, "x", [&](std::optional<QByteArray> r) { answers.push_back(r); });
  ASSERT_TRUE(runUntil([&] { return !answers.empty(); }));
  // Gives the late duplicate replies time to arrive before the answers are counted.
  pump(30);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], QByteArray("first"));
}

// A handler that throws still answers, once: whoever counts the calls in flight gets it back.
TEST(Messenger, AHandlerThatThrowsIsAnsweredInternal) {
  Messenger messenger;
  messenger.setHandler(kChannel, [](const QByteArray& message, Messenger::Reply reply) {
    // "answered" replies and then falls through to the throw. It checks that an exception after a
    // reply adds no second answer.
    if (message == "answered") reply(QByteArray("fine"));
    if (message == "odd") throw 42;
    throw std::runtime_error("boom");
  });
  for (const char* message : {"plain", "odd", "answered"}) {
    std::vector<std::optional<QByteArray>> answers;
    messenger.send(kChannel, message, [&](std::optional<QByteArray> r) { answers.push_back(r); });
    ASSERT_TRUE(runUntil([&] { return !answers.empty(); })) << message;
    pump(30);
    ASSERT_EQ(answers.size(), 1u) << message;
    ASSERT_TRUE(answers[0].has_value()) << message;
    if (QByteArray(message) == "answered") {
      EXPECT_EQ(*answers[0], QByteArray("fine"));
      continue;
    }
    try {
      // openReply throws for an error envelope. A std exception and a thrown int must both come
      // back with the code "internal".
      zel::engine::envelope::openReply(*answers[0]);
      ADD_FAILURE() << message << " was answered with a value";
    } catch (const CloudException& e) {
      EXPECT_EQ(e.code(), "internal") << message;
    }
  }
}

TEST(Messenger, AReplyAfterTheMessengerIsGoneIsDropped) {
  auto messenger = std::make_unique<Messenger>();
  Messenger::Reply kept;
  messenger->setHandler(kChannel, [&](const QByteArray&, Messenger::Reply reply) { kept = reply; });
  bool answered = false;
  messenger->send(kChannel, "x", [&](std::optional<QByteArray>) { answered = true; });
  // Waits until the handler has stored the reply callable, so it can be called after its messenger
  // is gone.
  ASSERT_TRUE(runUntil([&] { return static_cast<bool>(kept); }));
  // The sender is taken before the reset; it is a callable that can outlive the messenger.
  auto send = messenger->sender();
  messenger.reset();
  std::thread([kept, send] {
    kept(QByteArray("late"));
    send(kChannel, "after", {});
  }).join();
  pump(30);
  EXPECT_FALSE(answered);
}

TEST(MethodChannel, CallRoundTrip) {
  Messenger messenger;
  MethodChannel host(&messenger, kChannel);
  std::vector<QString> methods;
  host.setMethodCallHandler([&](const MethodCall& call, const MethodResult& result) {
    methods.push_back(call.method);
    result.success(map({{"method", Value(call.method)}, {"echo", call.args}}));
  });
  // The echo is compared with identical(), so every entry must come back through the codec
  // unchanged, including the server timestamp.
  const Value args = map({{"path", Value("exams/e1")}, {"n", Value(int64_t(3))}, {"at", Value::serverTimestamp()}});
  // The handler must not run before this temporary channel's task is awaited.
  auto task = MethodChannel(&messenger, kChannel).invoke(QStringLiteral("get"), args);
  EXPECT_TRUE(methods.empty()) << "the handler ran inside invoke";
  const Value result = await(std::move(task));
  EXPECT_EQ(result["method"].toString(), "get");
  EXPECT_TRUE(result["echo"].identical(args));
  // A call without arguments reaches the handler as Null.
  EXPECT_EQ(await(MethodChannel(&messenger, kChannel).invoke(QStringLiteral("noArgs")))["echo"].type(), Value::Type::Null);
}

TEST(MethodChannel, HandlerFailuresReachTheCaller) {
  Messenger messenger;
  MethodChannel host(&messenger, kChannel);
  host.setMethodCallHandler([](const MethodCall& call, const MethodResult& result) {
    if (call.method == "error") {
      result.error(QStringLiteral("not-found"), QStringLiteral("No such exam."));
      result.success(Value(1));  // ignored: the call is answered
    } else if (call.method == "throwCloud") {
      throw CloudException(QStringLiteral("permission-denied"), QStringLiteral("Not yours."));
    } else if (call.method == "throwOther") {
      throw std::runtime_error("boom");
    } else if (call.method == "drop") {
      // answers nothing and lets go of the result
    } else if (call.method == "tooDeep") {
      Value v;
      // Wraps a null in kMaxDepth + 1 lists, one level past the codec's limit. Encoding the result
      // then fails, and the caller gets "invalid-argument" rather than a value.
      for (int i = 0; i <= zel::codec::kMaxDepth; ++i) v = Value(Value::List{v});
      result.success(v);
    } else {
      result.notImplemented();
    }
  });
  // A null message means only the code is checked. "drop" shows that a result released without an
  // answer still reaches the caller, as "internal".
  const struct {
    const char* method;
    const char* code;
    const char* message;
  } cases[] = {
      {"error", "not-found", "No such exam."},
      {"throwCloud", "permission-denied", "Not yours."},
      {"throwOther", "internal", "boom"},
      {"drop", "internal", nullptr},
      {"tooDeep", "invalid-argument", nullptr},
      {"unknown", "unimplemented", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    try {
      await(MethodChannel(&messenger, kChannel).invoke(QString::fromLatin1(c.method)));
      ADD_FAILURE() << "no error";
    } catch (const CloudException& e) {
      EXPECT_EQ(e.code(), c.code);
      if (c.message) {
        EXPECT_EQ(e.message(), c.message);
      }
    }
  }
}

TEST(MethodChannel, AChannelWithoutHandlerFailsNamingTheChannel) {
  Messenger messenger;
  for (const char* name : {"zelvano/analytics", "zelvano/crashlytics"}) {
    SCOPED_TRACE(name);
    try {
      // The error message must name the channel, so the channel missing a handler can be told from
      // the others.
      await(MethodChannel(&messenger, QString::fromLatin1(name)).invoke(QStringLiteral("logEvent")));
      ADD_FAILURE() << "no error";
    } catch (const CloudException& e) {
      EXPECT_EQ(e.code(), "channel-error");
      EXPECT_TRUE(e.message().contains(QLatin1String(name))) << e.message().toStdString();
    }
  }
  Outcome out;
  // With no messenger at all, the failure is still delivered later from the event loop, never
  // inside invoke.
  invokeInto(MethodChannel(nullptr, kChannel), QStringLiteral("x"), {}, out);
  EXPECT_FALSE(out.finished()) << "failed inside invoke";
  ASSERT_TRUE(runUntil([&] { return out.finished(); }));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code(), "channel-error");
}

TEST(MethodChannel, AReplyFromAWorkerThreadArrivesOnTheUiThread) {
  Messenger messenger;
  std::vector<std::thread> workers;
  MethodChannel(&messenger, kChannel).setMethodCallHandler([&](const MethodCall& call, const MethodResult& result) {
    // The result is copied into each worker. The worker answers success and then error; only the
    // first answer may count.
    workers.emplace_back([result, n = call.args.toInt()] {
      QThread::msleep(5);
      result.success(Value(n * 2));
      result.error(QStringLiteral("aborted"), QStringLiteral("late"));
    });
  });
  // Eight calls with arguments 0 to 7 run at once; each must get back its own argument doubled,
  // for example 3 becomes 6.
  Outcome outcomes[8];
  for (int i = 0; i < 8; ++i) invokeInto(MethodChannel(&messenger, kChannel), QStringLiteral("double"), Value(i), outcomes[i]);
  ASSERT_TRUE(runUntil([&] {
    for (const auto& o : outcomes)
      if (!o.finished()) return false;
    return true;
  }));
  // Joining first means each late error() call has been made. pump(20) then lets any stray second
  // answer arrive before calls is checked.
  for (auto& w : workers) w.join();
  pump(20);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes[i].calls, 1);
    EXPECT_FALSE(outcomes[i].offThread);
    ASSERT_TRUE(outcomes[i].value);
    EXPECT_EQ(outcomes[i].value->toInt(), i * 2);
  }
}

TEST(MethodChannel, UndecodableCallsNeverReachTheHandler) {
  Messenger messenger;
  int handled = 0;
  MethodChannel(&messenger, kChannel).setMethodCallHandler([&](const MethodCall&, const MethodResult& r) {
    ++handled;
    r.success();
  });
  // The cases are empty bytes, raw bytes, a non-map, a map with no method, a non-string method and
  // an empty method. The channel rejects each before the handler runs.
  const QByteArray calls[] = {
      QByteArray(),
      QByteArray("\x07garbage"),
      zel::codec::encode(Value("not a map")),
      zel::codec::encode(map({{"args", Value(1)}})),
      zel::codec::encode(map({{"method", Value(5)}})),
      zel::codec::encode(map({{"method", Value("")}})),
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.toHex().toStdString());
    std::optional<QByteArray> reply;
    // value_or makes a missing reply still end the wait instead of timing out.
    messenger.send(kChannel, call, [&](std::optional<QByteArray> r) { reply = r.value_or("<none>"); });
    ASSERT_TRUE(runUntil([&] { return reply.has_value(); }));
    const Value v = zel::codec::decode(*reply);
    EXPECT_EQ(v["error"]["code"].toString(), "invalid-argument");
  }
  EXPECT_EQ(handled, 0);
}

TEST(MethodChannel, UndecodableRepliesFailWithInvalidArgument) {
  // The reply envelopes to reject cover these shapes: empty or raw bytes, a non-map, an empty map,
  // both "ok" and "error", an "error" that is not a map, and an error map without a code.
  const QByteArray replies[] = {
      QByteArray(),
      QByteArray("\x01\x63"),
      zel::codec::encode(Value(3)),
      zel::codec::encode(map({})),
      zel::codec::encode(map({{"ok", Value(1)}, {"error", Value(2)}})),
      zel::codec::encode(map({{"error", Value("no map")}})),
      zel::codec::encode(map({{"error", map({{"message", Value("no code")}})}})),
  };
  for (const auto& bytes : replies) {
    SCOPED_TRACE(bytes.toHex().toStdString());
    // A fresh messenger per case keeps one case's handler from answering the next.
    Messenger messenger;
    messenger.setHandler(kChannel, [bytes](const QByteArray&, Messenger::Reply reply) { reply(bytes); });
    try {
      await(MethodChannel(&messenger, kChannel).invoke(QStringLiteral("get")));
      ADD_FAILURE() << "no error";
    } catch (const CloudException& e) {
      EXPECT_EQ(e.code(), "invalid-argument");
    }
  }
}

// A host stream handler that counts its clean-ups and keeps the sinks it was given.
struct Host {
  struct Open {
    Value args;
    std::shared_ptr<EventChannel::EventSink> sink;
  };
  std::vector<Open> opened;
  // Held through a shared_ptr because each returned cleanup closure keeps its own copy of the
  // counter.
  std::shared_ptr<std::atomic<int>> cleanups = std::make_shared<std::atomic<int>>(0);

  void serve(const EventChannel& channel) {
    // The modes work as follows. "refuse" fails through the sink and returns no cleanup. "throw"
    // fails by exception, also with no cleanup. "count" sends n events and ends. Any other mode
    // stays open until it is cancelled or ended.
    channel.setStreamHandler([this](const Value& args, std::shared_ptr<EventChannel::EventSink> sink) -> std::function<void()> {
      opened.push_back({args, sink});
      const QString mode = args["mode"].toString();
      if (mode == "refuse") {
        sink->error(QStringLiteral("permission-denied"), QStringLiteral("Refused."));
        return {};
      }
      if (mode == "throw") throw CloudException(QStringLiteral("failed-precondition"), QStringLiteral("Thrown."));
      if (mode == "count") {
        for (int64_t i = 0; i < args["n"].toInt(); ++i) sink->success(Value(i));
        sink->endOfStream();
      }
      // The "count" path returns a cleanup too, even after endOfStream; the test below expects
      // ending the stream to run it once.
      auto c = cleanups;
      return [c] { ++*c; };
    });
  }
};

TEST(EventChannel, EventsThenEndReachTheListener) {
  Messenger messenger;
  EventChannel channel(&messenger, kChannel);
  Host host;
  host.serve(channel);
  Seen seen;
  seen.listen(channel.receiveStream(map({{"mode", Value("count")}, {"n", Value(3)}})));
  ASSERT_TRUE(runUntil([&] { return seen.ended(); }));
  pump(20);
  ASSERT_EQ(seen.events.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(seen.events[i].toInt(), i);
  EXPECT_EQ(seen.done, 1);
  EXPECT_FALSE(seen.error);
  EXPECT_EQ(*host.cleanups, 1);
  ASSERT_EQ(host.opened.size(), 1u);
  EXPECT_EQ(host.opened[0].args["n"].toInt(), 3);
  // The sink is closed now.
  host.opened[0].sink->success(Value(99));
  pump(20);
  EXPECT_EQ(seen.events.size(), 3u);
}

TEST(EventChannel, HostErrorsEndTheStream) {
  Messenger messenger;
  EventChannel channel(&messenger, kChannel);
  Host host;
  host.serve(channel);
  const struct {
    const char* mode;
    const char* code;
  } cases[] = {
      {"refuse", "permission-denied"},
      {"throw", "failed-precondition"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Seen seen;
    seen.listen(channel.receiveStream(map({{"mode", Value(c.mode)}})));
    ASSERT_TRUE(runUntil([&] { return seen.ended(); }));
    ASSERT_TRUE(seen.error);
    EXPECT_EQ(seen.error->code(), c.code);
  }
  // A live stream ended by the host later, from another thread.
  Seen seen;
  seen.listen(channel.receiveStream(map({{"mode", Value("live")}})));
  // Three opens: one from each earlier case plus this live one.
  ASSERT_TRUE(runUntil([&] { return host.opened.size() == 3; }));
  auto sink = host.opened.back().sink;
  // After the error, the later success and endOfStream must be ignored. The listener sees "a",
  // then the error, and done stays 0.
  std::thread([sink] {
    sink->success(Value("a"));
    sink->error(QStringLiteral("unavailable"), QStringLiteral("Store closed."));
    sink->success(Value("b"));
    sink->endOfStream();
  }).join();
  ASSERT_TRUE(runUntil([&] { return seen.ended(); }));
  pump(20);
  ASSERT_EQ(seen.events.size(), 1u);
  EXPECT_EQ(seen.events[0].toString(), "a");
  ASSERT_TRUE(seen.error);
  EXPECT_EQ(seen.error->code(), "unavailable");
  EXPECT_EQ(seen.error->message(), "Store closed.");
  EXPECT_EQ(seen.done, 0);
  // The only cleanup counted is the live stream's, because "refuse" and "throw" returned none.
  EXPECT_EQ(*host.cleanups, 1);
}

TEST(EventChannel, CancelStopsTheHostStream) {
  Messenger messenger;
  EventChannel channel(&messenger, kChannel);
  Host host;
  host.serve(channel);
  Seen seen;
  Subscription sub = seen.listen(channel.receiveStream(map({{"mode", Value("live")}})));
  ASSERT_TRUE(runUntil([&] { return host.opened.size() == 1; }));
  auto sink = host.opened[0].sink;
  sink->success(Value(1));
  ASSERT_TRUE(runUntil([&] { return seen.events.size() == 1; }));
  sub.cancel();
  // Cancel must reach the host and run its cleanup once. Later sink calls must neither reach the
  // listener nor run the cleanup again.
  ASSERT_TRUE(runUntil([&] { return *host.cleanups == 1; }));
  sink->success(Value(2));
  sink->endOfStream();
  pump(30);
  EXPECT_EQ(seen.events.size(), 1u);
  EXPECT_EQ(seen.done, 0);
  EXPECT_EQ(*host.cleanups, 1);
}

TEST(EventChannel, ConcurrentListensAreKeptApart) {
  Messenger messenger;
  EventChannel channel(&messenger, kChannel);
  Host host;
  host.serve(channel);
  Seen a, b;
  Subscription subA = a.listen(channel.receiveStream(map({{"mode", Value("live")}, {"tag", Value("a")}})));
  b.listen(channel.receiveStream(map({{"mode", Value("live")}, {"tag", Value("b")}})));
  ASSERT_TRUE(runUntil([&] { return host.opened.size() == 2; }));
  // Each host stream sends its own tag from a worker thread of its own.
  std::vector<std::thread> workers;
  // Each worker sends 200 events tagged with its stream; every listener must get only its own tag,
  // in order 0 to 199.
  for (const auto& open : host.opened)
    workers.emplace_back([open] {
      for (int i = 0; i < 200; ++i) open.sink->success(map({{"tag", open.args["tag"]}, {"i", Value(i)}}));
    });
  for (auto& w : workers) w.join();
  ASSERT_TRUE(runUntil([&] { return a.events.size() == 200 && b.events.size() == 200; }));
  for (const auto& [seen, tag] : {std::pair<Seen*, const char*>{&a, "a"}, {&b, "b"}})
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(seen->events[i]["tag"].toString(), tag);
      ASSERT_EQ(seen->events[i]["i"].toInt(), i);
    }
  // Cancelling A runs one cleanup, and B keeps receiving: B gets event 201 while A stays at 200.
  subA.cancel();
  ASSERT_TRUE(runUntil([&] { return *host.cleanups == 1; }));
  for (const auto& open : host.opened) open.sink->success(map({{"tag", open.args["tag"]}, {"i", Value(-1)}}));
  ASSERT_TRUE(runUntil([&] { return b.events.size() == 201; }));
  pump(20);
  EXPECT_EQ(a.events.size(), 200u);
}

TEST(EventChannel, ListeningWithoutAHostFailsNamingTheChannel) {
  Messenger messenger;
  Seen seen;
  // A listen with no host fails with "channel-error", and the message names the channel.
  seen.listen(EventChannel(&messenger, QStringLiteral("zelvano/database/events")).receiveStream());
  ASSERT_TRUE(runUntil([&] { return seen.ended(); }));
  ASSERT_TRUE(seen.error);
  EXPECT_EQ(seen.error->code(), "channel-error");
  EXPECT_TRUE(seen.error->message().contains(QLatin1String("zelvano/database/events")));
}

// A host that speaks the wire protocol by hand, to send what a faithful sink never would and
// to see which calls reach it.
TEST(EventChannel, TheLastMessageDecidesHowTheStreamEnds) {
  const struct {
    const char* name;
    QByteArray last;
    const char* errorCode;  // null: the stream ends without error
    std::vector<QString> methods;
  } cases[] = {
      {"undecodable", QByteArray("\x01\x08\x05"), "invalid-argument", {"listen", "cancel"}},
      {"unknown envelope", zel::codec::encode(map({{"end", Value(false)}})), "invalid-argument", {"listen", "cancel"}},
      {"host error", zel::codec::encode(map({{"error", map({{"code", Value("aborted")}, {"message", Value("m")}})}})),
       "aborted", {"listen"}},
      {"host end", zel::codec::encode(map({{"end", Value(true)}})), nullptr, {"listen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Messenger messenger;
    QString id;
    std::vector<QString> methods;
    // Records each method ("listen" or "cancel") and the stream id, and answers every call with an
    // ok envelope.
    messenger.setHandler(kChannel, [&](const QByteArray& bytes, Messenger::Reply reply) {
      const Value call = zel::codec::decode(bytes);
      methods.push_back(call["method"].toString());
      id = call["args"]["id"].toString();
      reply(zel::codec::encode(map({{"ok", Value()}})));
    });
    Seen seen;
    seen.listen(EventChannel(&messenger, kChannel).receiveStream());
    ASSERT_TRUE(runUntil([&] { return !id.isEmpty(); }));
    const QString streamChannel = kChannel + "/" + id;
    // Event 1, then the case's last message, then event 2. Event 2 must never be delivered, so the
    // listener holds exactly one event.
    messenger.send(streamChannel, zel::codec::encode(map({{"event", Value(1)}})));
    messenger.send(streamChannel, c.last);
    messenger.send(streamChannel, zel::codec::encode(map({{"event", Value(2)}})));
    ASSERT_TRUE(runUntil([&] { return seen.ended(); }));
    pump(30);
    // An undecodable or unknown envelope makes the app side send "cancel". A host error or end
    // does not, since the host has already closed the stream.
    EXPECT_EQ(methods, c.methods);
    ASSERT_EQ(seen.events.size(), 1u);
    if (c.errorCode) {
      ASSERT_TRUE(seen.error);
      EXPECT_EQ(seen.error->code(), c.errorCode);
    } else {
      EXPECT_EQ(seen.done, 1);
    }
    // In every case the per-stream handler is removed once the stream ends.
    EXPECT_FALSE(messenger.hasHandler(streamChannel));
  }
}

TEST(EventChannel, TheHostRefusesBadListens) {
  Messenger messenger;
  Host host;
  host.serve(EventChannel(&messenger, kChannel));
  MethodChannel raw(&messenger, kChannel);
  const struct {
    const char* method;
    Value args;
    const char* code;
  } cases[] = {
      {"listen", map({}), "invalid-argument"},
      {"listen", map({{"id", Value(7)}}), "invalid-argument"},
      {"pause", map({{"id", Value("x")}}), "unimplemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    try {
      await(raw.invoke(QString::fromLatin1(c.method), c.args));
      ADD_FAILURE() << "no error";
    } catch (const CloudException& e) {
      EXPECT_EQ(e.code(), c.code);
    }
  }
  // Two listens under one id: the second is refused, the first stays open.
  await(raw.invoke(QStringLiteral("listen"), map({{"id", Value("dup")}, {"args", map({{"mode", Value("live")}})}})));
  // The duplicate listen is refused before the stream handler runs, so opened stays at 1.
  EXPECT_THROW(await(raw.invoke(QStringLiteral("listen"), map({{"id", Value("dup")}}))), CloudException);
  await(raw.invoke(QStringLiteral("cancel"), map({{"id", Value("dup")}})));
  // Cancelling an id that was never opened succeeds and runs no cleanup.
  await(raw.invoke(QStringLiteral("cancel"), map({{"id", Value("never-opened")}})));
  EXPECT_EQ(*host.cleanups, 1);
  EXPECT_TRUE(host.opened.size() == 1);
}

TEST(EventChannel, OpenHostStreamsEndWithTheirHandler) {
  for (const bool destroyMessenger : {false, true}) {
    SCOPED_TRACE(destroyMessenger ? "messenger destroyed" : "handler removed");
    auto messenger = std::make_unique<Messenger>();
    Host host;
    host.serve(EventChannel(messenger.get(), kChannel));
    Seen seen;
    // A second EventChannel object on the same messenger and name reaches the stream handler that
    // serve installed through a temporary.
    Subscription sub = seen.listen(EventChannel(messenger.get(), kChannel).receiveStream(map({{"mode", Value("live")}})));
    ASSERT_TRUE(runUntil([&] { return host.opened.size() == 1; }));
    if (destroyMessenger)
      messenger.reset();
    else
      EventChannel(messenger.get(), kChannel).setStreamHandler({});
    // The cleanup must already have run when the messenger is destroyed or the handler removed,
    // before any pumping. Later sink calls and cancel must not run it again.
    EXPECT_EQ(*host.cleanups, 1);
    host.opened[0].sink->success(Value(1));
    sub.cancel();
    pump(20);
    EXPECT_TRUE(seen.events.empty());
    EXPECT_EQ(*host.cleanups, 1);
  }
}
