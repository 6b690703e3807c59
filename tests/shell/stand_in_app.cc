// The test's stand-in for the compiled application: loaded by the engine as
// data/app.so, it prints what it is given and what it hears, one line each, calls the
// window plug-in through the messenger, and shows the window when the first
// "taskbarCreated" arrives (or at once with STAND_IN_SHOW=now).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/embedder/embedder.h"

namespace {

using namespace shell::embedder;

ApplicationHost* host = nullptr;
bool shown = false;

void Line(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

std::string Describe(const MethodReply& r) {
  switch (r.kind) {
    case MethodReply::Kind::kSuccess:
      if (const auto* s = r.value.GetIf<std::string>()) return "success " + *s;
      return r.value.IsNull() ? "success null" : "success value";
    case MethodReply::Kind::kError:
      return "error " + r.errorCode;
    default:
      return "not-implemented";
  }
}

void Call(const std::string& method, const EncodableValue& args) {
  host->Send("sashwork", EncodeMethodCall({method, args}),
             [method](const Bytes& reply) { Line("reply " + method + " " + Describe(DecodeEnvelope(reply))); });
}

void Show() {
  if (shown) return;
  shown = true;
  host->ShowWindow();
  Line("shown");
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void TovrinApplicationMain(ApplicationHost* h) {
  host = h;
  std::string args = "arguments:";
  for (const auto& a : host->arguments()) args += " [" + a + "]";
  Line(args);
  Line("assets: " + host->assetsPath());
  host->SetHandler("sashwork", [](const Bytes& message, BinaryReply) {
    const MethodCall call = DecodeMethodCall(message);
    Line("invoked " + call.method + (call.arguments.IsNull() ? " null" : " value"));
    if (call.method == "taskbarCreated") Show();
  });
  host->SetHandler("flutter/system", [](const Bytes& message, BinaryReply) {
    const EncodableValue value = DecodeValue(message);
    const auto* map = value.GetIf<EncodableMap>();
    auto it = map ? map->find(EncodableValue("type")) : EncodableMap::const_iterator();
    const auto* type = map && it != map->end() ? it->second.GetIf<std::string>() : nullptr;
    Line("system " + (type ? *type : std::string("?")));
  });
  Call("getPlatformVersion", EncodableValue());
  Call("setWindowCornerPreference", EncodableValue(EncodableMap{{"round", true}}));
  Call("setWindowCornerPreference", EncodableValue(EncodableMap{{"round", int32_t{1}}}));
  Call("getPlatformversion", EncodableValue());
  const char* show = std::getenv("STAND_IN_SHOW");
  if (show && std::strcmp(show, "now") == 0) Show();
  Line("ready");
}
