/*
 * Pins down the engine host's behaviour: project paths, routing between the two sides, replies to
 * method calls, delegate order and partial start-ups of the controller. Messenger and engine need
 * no platform in these tests, while the controller test installs the fakes first because the
 * constructor asks the current platform for windows. Handlers run inside the send itself, so
 * results can be checked on the next line.
 */
#include "shell/embedder/embedder.h"

#include <gtest/gtest.h>

#include "shell/platform/fake_platform.h"

namespace shell::embedder {
namespace {

TEST(Project, PathsUnderTheFolder) {
  const EngineProject p = ProjectFromFolder("data");
  EXPECT_EQ(p.assetsPath, "data/flutter_assets");
  EXPECT_EQ(p.icuDataPath, "data/icudtl.dat");
  EXPECT_EQ(p.aotLibraryPath, "data/app.so");
  EXPECT_TRUE(p.entrypointArguments.empty());
}

TEST(Messenger, RoutesEachSideToTheOther) {
  Messenger m;
  std::vector<std::string> seen;
  m.SetMessageHandler("c", [&](const Bytes& msg, BinaryReply reply) {
    seen.push_back("platform:" + std::to_string(msg.size()));
    reply(Bytes{9});
  });
  m.SetApplicationHandler("c", [&](const Bytes& msg, BinaryReply) { seen.push_back("app:" + std::to_string(msg.size())); });
  Bytes got;
  m.SendFromApplication("c", Bytes{1, 2}, [&](const Bytes& r) { got = r; });
  m.Send("c", Bytes{1});
  // Both handlers share the name "c", so only the sending side decides who gets a message: two
  // bytes reach the platform handler, one byte the application's.
  EXPECT_EQ(seen, (std::vector<std::string>{"platform:2", "app:1"}));
  EXPECT_EQ(got, Bytes{9});
  // No handler: the reply is the empty message.
  got = Bytes{1};
  // The reply variable was filled with one byte beforehand, so a reply that is not called would
  // fail the check below.
  m.SendFromApplication("other", Bytes{}, [&](const Bytes& r) { got = r; });
  EXPECT_TRUE(got.empty());
}

TEST(MethodChannel, AnswersOnceAndRefusesMalformedCalls) {
  Messenger m;
  MethodChannel channel(&m, "c");
  channel.SetMethodCallHandler([](const MethodCall& call, MethodResult& result) {
    if (call.method == "twice") {
      result.Success(EncodableValue(int32_t{1}));
      result.Success(EncodableValue(int32_t{2}));
    }
    // Anything else is left unanswered: the result still replies when it goes.
  });
  std::vector<Bytes> replies;
  auto capture = [&](const Bytes& r) { replies.push_back(r); };
  // The second Success inside the handler is ignored, which leaves one reply for this call,
  // holding 1.
  m.SendFromApplication("c", EncodeMethodCall({"twice", EncodableValue()}), capture);
  m.SendFromApplication("c", EncodeMethodCall({"silent", EncodableValue()}), capture);
  // This byte does not decode as a method call, so the error envelope comes from the channel and
  // the handler is not run.
  m.SendFromApplication("c", Bytes{99}, capture);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0], EncodeSuccessEnvelope(EncodableValue(int32_t{1})));
  EXPECT_TRUE(replies[1].empty());
  EXPECT_EQ(DecodeEnvelope(replies[2]).kind, MethodReply::Kind::kError);
}

TEST(Engine, RegistrarsAndDelegates) {
  Engine engine(ProjectFromFolder("data"));
  Registrar* a = engine.GetRegistrar("A");
  EXPECT_EQ(engine.GetRegistrar("A"), a);
  Registrar* b = engine.GetRegistrar("B");
  // The repeated request for A returned the same registrar but still counts as a lookup.
  EXPECT_EQ(engine.registrarLookups(), (std::vector<std::string>{"A", "A", "B"}));

  std::vector<std::string> order;
  a->RegisterTopLevelWindowProcDelegate([&](WindowHandle, uint32_t, uintptr_t, intptr_t) -> std::optional<LResult> {
    order.push_back("a");
    return std::nullopt;
  });
  b->RegisterTopLevelWindowProcDelegate([&](WindowHandle, uint32_t m, uintptr_t, intptr_t) -> std::optional<LResult> {
    order.push_back("b");
    // Answers message 5 only, so the same delegate serves both the case with a result and the case
    // without.
    if (m == 5) return 7;
    return std::nullopt;
  });
  const int last = b->RegisterTopLevelWindowProcDelegate(
      [&](WindowHandle, uint32_t, uintptr_t, intptr_t) -> std::optional<LResult> {
        order.push_back("c");
        return 8;
      });
  // Every delegate runs; the first answer is the result.
  EXPECT_EQ(engine.HandleTopLevelWindowProc(1, 5, 0, 0), std::optional<LResult>(7));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  b->UnregisterTopLevelWindowProcDelegate(last);
  // With the last delegate gone and message 6 sent, neither remaining delegate gives a value.
  EXPECT_EQ(engine.HandleTopLevelWindowProc(1, 6, 0, 0), std::nullopt);
  EXPECT_EQ(b->DelegateCount(), 1u);
}

TEST(ViewController, ComesUpWithoutEngineOrViewWhenTold) {
  platform::testing::FakePlatform fake;
  {
    ViewController vc(10, 10, ProjectFromFolder("data"));
    ASSERT_NE(vc.engine(), nullptr);
    ASSERT_NE(vc.view(), nullptr);
    EXPECT_EQ(vc.engine()->view(), vc.view());
    // The view shows the engine's state.
    EXPECT_NE(fake.windows.windows[vc.view()->native()].text.find("data/flutter_assets"), std::string::npos);
  }
  EXPECT_EQ(fake.windows.destroyed.size(), 1u);  // the view goes with the controller
  // The constructor reads this variable, so it has to be set before each controller is made. It
  // belongs to the whole process and is removed at the end to keep it from later tests.
  setenv("TOVRIN_VIEW_FAILURE", "engine", 1);
  {
    ViewController vc(10, 10, ProjectFromFolder("data"));
    EXPECT_EQ(vc.engine(), nullptr);
    EXPECT_EQ(vc.view(), nullptr);
  }
  setenv("TOVRIN_VIEW_FAILURE", "view", 1);
  {
    // Like the "engine" case, this one returns before PostTask, so only the first controller has
    // queued a start.
    ViewController vc(10, 10, ProjectFromFolder("data"));
    EXPECT_NE(vc.engine(), nullptr);
    EXPECT_EQ(vc.view(), nullptr);
  }
  unsetenv("TOVRIN_VIEW_FAILURE");
  // The application's start was queued; the controllers are gone, so it does nothing.
  fake.windows.RunTasks();
}

}  // namespace
}  // namespace shell::embedder
