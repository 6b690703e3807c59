/*
 * Drives the plug-in through an engine on a fake platform, from encoded call to decoded reply and
 * from window message to application notification. The fixture builds a top-level window, puts the
 * engine's view in it and registers the plug-in through its exported C function. Calls go in as
 * encoded bytes, so the codec is exercised too, while notifications are collected by a handler
 * playing the application. Assertions then read the reply, the collected names or the attribute
 * calls the fake recorded.
 */
#include "plugins/sashwork/sashwork_plugin.h"

#include <gtest/gtest.h>

#include "shell/platform/fake_platform.h"

namespace sashwork {
namespace {

namespace embedder = shell::embedder;
namespace platform = shell::platform;
using embedder::Bytes;
using embedder::EncodableMap;
using embedder::MethodReply;

platform::LResult TopProc(platform::WindowHandle, uint32_t, uintptr_t, intptr_t) { return 0; }

// An engine whose view sits in a top-level window, with the plug-in registered.
struct Fixture {
  // Declared first, so it is constructed before the view controller and destroyed after it.
  platform::testing::FakePlatform f;
  platform::WindowHandle top = 0;
  std::unique_ptr<embedder::ViewController> vc;
  embedder::Registrar* registrar = nullptr;
  std::vector<std::string> invoked;

  // With parented false the view is left outside the top-level window, so a root lookup has no
  // window to find.
  explicit Fixture(bool parented = true) {
    f.windows.RegisterClass("top", &TopProc);
    top = f.windows.CreateTopLevel("top", "Parvel", 0, 0, 100, 100, nullptr);
    vc = std::make_unique<embedder::ViewController>(100, 100, embedder::ProjectFromFolder("data"));
    // The view is null when its creation was made to fail.
    if (vc->view() && parented) f.windows.SetParent(vc->view()->native(), top);
    Register(vc->engine(), &invoked);
  }
  // Usable for a second engine as well: it overwrites registrar, so a test that still needs the
  // earlier one must save it first. The sink is captured by pointer and must outlive the messages
  // sent to it.
  void Register(embedder::Engine* engine, std::vector<std::string>* sink) {
    engine->messenger().SetApplicationHandler("sashwork", [sink](const Bytes& m, embedder::BinaryReply) {
      const auto call = embedder::DecodeMethodCall(m);
      EXPECT_TRUE(call.arguments.IsNull());
      sink->push_back(call.method);
    });
    registrar = engine->GetRegistrar("SashworkPluginCApi");
    SashworkPluginCApiRegisterWithRegistrar(embedder::ToRef(registrar));
  }
  MethodReply Call(const std::string& method, const EncodableValue& args = EncodableValue()) {
    // A marker that no real reply equals. An empty reply means not implemented, so starting from
    // empty bytes would hide a reply that never came.
    Bytes reply{0xee};
    vc->engine()->messenger().SendFromApplication("sashwork", embedder::EncodeMethodCall({method, args}),
                                                  [&](const Bytes& r) { reply = r; });
    EXPECT_NE(reply, Bytes{0xee}) << "no reply to " << method;
    return embedder::DecodeEnvelope(reply);
  }
  std::optional<platform::LResult> Message(uint32_t message, uintptr_t wparam = 0) {
    return vc->engine()->HandleTopLevelWindowProc(top, message, wparam, 0);
  }
};

TEST(SashworkPlugin, PlatformVersionFromTheVersionSource) {
  const struct {
    uint32_t major, minor, sp;
    const char* text;
  } cases[] = {
      {10, 0, 0, "Windows 10+"}, {11, 0, 0, "Windows 10+"}, {6, 3, 0, "Windows 8"}, {6, 2, 0, "Windows 8"},
      {6, 1, 1, "Windows 7"},    {6, 1, 0, "Windows 7"},    {6, 0, 2, "Windows "}, {5, 1, 3, "Windows "},
  };
  // The version is set after the plug-in is registered, which works because it is read on each
  // call. The int argument sent along shows that this method ignores its arguments.
  for (const auto& c : cases) {
    Fixture fx;
    fx.f.version.major = c.major;
    fx.f.version.minor = c.minor;
    fx.f.version.servicePack = c.sp;
    const MethodReply r = fx.Call("getPlatformVersion", EncodableValue(int32_t{5}));
    EXPECT_EQ(r.kind, MethodReply::Kind::kSuccess);
    EXPECT_EQ(r.value, EncodableValue(c.text)) << c.major << "." << c.minor;
  }
}

TEST(SashworkPlugin, CornerPreferenceOnTheRootWindow) {
  Fixture fx;
  using Call = platform::testing::FakeAttributes::Call;
  MethodReply r = fx.Call("setWindowCornerPreference", EncodableValue(EncodableMap{{"round", true}}));
  EXPECT_EQ(r.kind, MethodReply::Kind::kSuccess);
  EXPECT_TRUE(r.value.IsNull());
  fx.Call("setWindowCornerPreference", EncodableValue(EncodableMap{{"round", false}, {"other", int32_t{3}}}));
  // Each entry is window, attribute, value: true gave 2 and false gave 1, both on the top-level
  // window and not on the view. The extra "other" key made no difference.
  EXPECT_EQ(fx.f.attributes.calls, (std::vector<Call>{{fx.top, 33, 2}, {fx.top, 33, 1}}));

  // These stop at different guards: null, the list and the bare bool are not maps; the empty map,
  // "Round" and the int key have no "round" entry; int 1 and the string "true" are found but are
  // not bools.
  const EncodableValue unusable[] = {
      EncodableValue(EncodableMap{}),
      EncodableValue(),
      EncodableValue(EncodableMap{{"round", int32_t{1}}}),
      EncodableValue(EncodableMap{{"round", "true"}}),
      EncodableValue(EncodableMap{{"Round", true}}),
      EncodableValue(EncodableMap{{int32_t{1}, true}}),
      EncodableValue(embedder::EncodableList{EncodableValue("round"), EncodableValue(true)}),
      EncodableValue(true),
  };
  for (const auto& args : unusable) {
    const MethodReply reply = fx.Call("setWindowCornerPreference", args);
    EXPECT_EQ(reply.kind, MethodReply::Kind::kSuccess);
    EXPECT_TRUE(reply.value.IsNull());
  }
  // Still the two calls from the start of the test, so none of the unusable arguments reached the
  // attributes.
  EXPECT_EQ(fx.f.attributes.calls.size(), 2u);
}

TEST(SashworkPlugin, CornerPreferenceWithoutViewOrWindowChangesNothing) {
  {
    Fixture fx(/*parented=*/false);  // the view has no top-level window
    EXPECT_EQ(fx.Call("setWindowCornerPreference", EncodableValue(EncodableMap{{"round", true}})).kind,
              MethodReply::Kind::kSuccess);
    EXPECT_TRUE(fx.f.attributes.calls.empty());
  }
  // Must be set before the fixture is built, since its constructor creates the view. It is cleared
  // before the assertions, so that a failing ASSERT, which leaves the test early, can't carry it
  // into later tests.
  setenv("TOVRIN_VIEW_FAILURE", "view", 1);
  Fixture fx;
  unsetenv("TOVRIN_VIEW_FAILURE");
  ASSERT_EQ(fx.vc->view(), nullptr);
  EXPECT_EQ(fx.Call("setWindowCornerPreference", EncodableValue(EncodableMap{{"round", true}})).kind,
            MethodReply::Kind::kSuccess);
  EXPECT_TRUE(fx.f.attributes.calls.empty());
}

TEST(SashworkPlugin, OtherMethodsAreNotImplemented) {
  Fixture fx;
  // Names are compared exactly, so a change of case or a trailing space misses. "taskbarCreated"
  // travels from plug-in to application and is no method in this direction.
  for (const char* name : {"GetPlatformVersion", "getplatformVersion", "setWindowCornerPreferencE",
                           "getPlatformVersion ", "", "taskbarCreated"}) {
    EXPECT_EQ(fx.Call(name).kind, MethodReply::Kind::kNotImplemented) << name;
  }
  EXPECT_TRUE(fx.f.attributes.calls.empty());
}

TEST(SashworkPlugin, TaskbarAndResumeReachTheApplication) {
  Fixture fx;
  // Registering the same name again yields the number the plug-in already holds.
  const uint32_t taskbar = fx.f.windows.RegisterWindowMessage("TaskbarCreated");
  EXPECT_GE(taskbar, platform::kFirstRegisteredMessage);
  EXPECT_LE(taskbar, platform::kLastRegisteredMessage);
  EXPECT_EQ(fx.Message(taskbar), std::nullopt);
  EXPECT_EQ(fx.invoked, std::vector<std::string>{"taskbarCreated"});
  fx.invoked.clear();
  EXPECT_EQ(fx.Message(platform::kWmPowerBroadcast, platform::kPbtApmResumeAutomatic), std::nullopt);
  EXPECT_EQ(fx.Message(platform::kWmPowerBroadcast, platform::kPbtApmResumeSuspend), std::nullopt);
  // Two resume messages give two notifications; the plug-in doesn't merge them.
  EXPECT_EQ(fx.invoked, (std::vector<std::string>{"systemResume", "systemResume"}));
  fx.invoked.clear();
  fx.Message(platform::kWmPowerBroadcast, 4);   // suspending
  fx.Message(platform::kWmPowerBroadcast, 10);  // power status change
  // The right wparam on another message, then the number next to the registered one: both parts of
  // each condition have to match.
  fx.Message(platform::kWmSize, platform::kPbtApmResumeAutomatic);
  fx.Message(taskbar + 1);
  EXPECT_TRUE(fx.invoked.empty());
}

TEST(SashworkPlugin, NewestChannelAfterASecondRegistration) {
  Fixture fx;
  embedder::Engine second(embedder::ProjectFromFolder("data"));
  std::vector<std::string> secondInvoked;
  // Saved here because the next Register call replaces fx.registrar.
  embedder::Registrar* first = fx.registrar;
  fx.Register(&second, &secondInvoked);
  ASSERT_NE(CurrentChannel(), nullptr);
  // The first plug-in's delegate now speaks on the second registration's channel.
  fx.Message(fx.f.windows.RegisterWindowMessage("TaskbarCreated"));
  EXPECT_TRUE(fx.invoked.empty());
  EXPECT_EQ(secondInvoked, std::vector<std::string>{"taskbarCreated"});
  // Replacing the channel did not remove the first plug-in's delegate; that takes the plug-in's
  // destruction, just below.
  EXPECT_EQ(first->DelegateCount(), 1u);
  first->DestroyPlugins();
  EXPECT_EQ(first->DelegateCount(), 0u);  // the destructor removed its delegate
  fx.registrar->DestroyPlugins();
  EXPECT_EQ(fx.registrar->DelegateCount(), 0u);
}

}  // namespace
}  // namespace sashwork
