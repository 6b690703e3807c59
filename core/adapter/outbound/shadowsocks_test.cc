// The Shadowsocks outbound's plug-in slots as the configuration reaches them:
// every decode and mode message through ParseProxy.
#include "core/adapter/outbound/shadowsocks.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "core/adapter/parser.h"
#include "core/common/structure/value.h"

namespace core::outbound {
namespace {

// The outbound the last parse built (ParseProxy hands it out wrapped).
std::shared_ptr<ShadowSocks> lastBuilt;

// The registration runs once per process, so both tests can go through Parse without registering
// "ss" twice. The builder keeps a typed pointer in lastBuilt before it returns the same object as
// a ProxyAdapterPtr, which is how the tests reach the public plug-in fields. When NewShadowSocks
// fails, lastBuilt is left untouched.
void RegisterSS() {
  static std::once_flag once;
  std::call_once(once, [] {
    adapter::RegisterProxyType("ss", [](const structure::Value& m, const structure::Decoder& d, const BasicOption& b) {
      return adapter::DecodeAndBuild<ShadowSocksOption>(m, d, b, [](const ShadowSocksOption& o) {
        auto ss = NewShadowSocks(o);
        if (!ss) return Result<constant::ProxyAdapterPtr>(ss.error());
        lastBuilt = *ss;
        return Result<constant::ProxyAdapterPtr>(constant::ProxyAdapterPtr(*ss));
      });
    });
  });
}

// The text in extra is spliced in just before the closing brace of a YAML flow mapping, so it must
// be empty or start with a comma. For example ", udp-over-tcp-version: 3" gives "password: pw,
// udp-over-tcp-version: 3}". YAML, parser and builder errors all come back through the same
// Result.
Result<std::shared_ptr<ShadowSocks>> Parse(const std::string& extra) {
  RegisterSS();
  auto v = structure::ParseYAML("{name: p, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: pw" +
                                extra + "}");
  if (!v) return v.error();
  // Without this reset, a parse that never reached the builder would hand back the outbound of an
  // earlier call, and the null check below could not notice.
  lastBuilt.reset();
  auto p = adapter::ParseProxy(*v);
  if (!p) return p.error();
  if (!lastBuilt) return Error::New("not a shadowsocks outbound");
  return lastBuilt;
}

// The expected errors name the outbound by server and port, which is why addr repeats the values
// fixed in Parse.
TEST(ShadowSocksPlugins, Messages) {
  const std::string addr = "127.0.0.1:8388";
  struct Case {
    std::string extra;
    std::string err;  // "" = builds
  } cases[] = {
      {", plugin: obfs", "ss " + addr + " obfs mode error: "},
      {", plugin: obfs, plugin-opts: {mode: HTTP}", "ss " + addr + " obfs mode error: HTTP"},
      {", plugin: obfs, plugin-opts: {mode: tls}", ""},
      {", plugin: obfs, plugin-opts: {mode: http, host: a.test}", ""},
      {", plugin: obfs, plugin-opts: 7", "ss " + addr + " initialize obfs error: "},
      {", plugin: v2ray-plugin, plugin-opts: {host: a.test}", "ss " + addr + " initialize v2ray-plugin error: '' has unset fields: mode"},
      {", plugin: v2ray-plugin, plugin-opts: {mode: grpc}", "ss " + addr + " obfs mode error: grpc"},
      {", plugin: v2ray-plugin, plugin-opts: {mode: websocket}", ""},
      {", plugin: v2ray-plugin, plugin-opts: {mode: websocket, tls: true, ech-opts: {enable: true, config: '!!'}}",
       "ss " + addr + " initialize v2ray-plugin error: "},
      {", plugin: gost-plugin, plugin-opts: {mode: websocket}", ""},
      {", plugin: gost-plugin, plugin-opts: {mode: websocket, mux: false}", ""},
      {", plugin: gost-plugin, plugin-opts: {mode: ws, mux: false}", "ss " + addr + " obfs mode error: ws"},
      {", plugin: shadow-tls, plugin-opts: {password: x}", "ss " + addr + " initialize shadow-tls-plugin error: '' has unset fields: host"},
      {", plugin: shadow-tls, plugin-opts: {host: a.test}",
       "ss " + addr + " initialize shadow-tls-plugin error: shadow-tls is not available in this build"},
      {", plugin: restls, plugin-opts: {host: a.test}",
       "ss " + addr + " initialize restls-plugin error: '' has unset fields: password, version-hint"},
      {", plugin: restls, plugin-opts: {host: a.test, password: x, version-hint: tls13}",
       "ss " + addr + " initialize restls-plugin error: restls is not available in this build"},
      {", plugin: kcptun, plugin-opts: {mtu: abc}", "ss " + addr + " initialize kcptun-plugin error: "},
      {", plugin: kcptun", "ss " + addr + " initialize kcptun-plugin error: kcptun is not available in this build"},
      // An unknown name builds without a plug-in.
      {", plugin: simple-obfs", ""},
      // The UDP-over-stream version is checked even with udp-over-tcp off; 0 means 1.
      {", udp-over-tcp-version: 3", "ss " + addr + " unknown udp over tcp protocol version: 3"},
      {", udp-over-tcp: true, udp-over-tcp-version: 2", ""},
      {", udp-over-tcp-version: 0", ""},
  };
  for (const auto& c : cases) {
    auto ss = Parse(c.extra);
    if (c.err.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read
      // from a successful result.
      EXPECT_TRUE(ss.ok()) << c.extra << ": " << ss.error().Text();
    } else {
      // This is an assertion because the next line reads the error, which a successful result does
      // not have. A failure here ends the test and skips the remaining rows.
      ASSERT_FALSE(ss.ok()) << c.extra;
      // Only the start of the message is compared, so a row ending in "error: " leaves the rest of
      // the wording open. A message shorter than the expected text does not throw in substr; it
      // simply compares unequal.
      EXPECT_EQ(ss.error().Text().substr(0, c.err.size()), c.err) << c.extra;
    }
  }
}

// Checks the values that options take when left out, then how option keys must be spelled, by
// reading the fields of the built outbound.
TEST(ShadowSocksPlugins, DefaultsAndKeys) {
  auto ss = Parse(", plugin: v2ray-plugin, plugin-opts: {mode: websocket}");
  ASSERT_TRUE(ss.ok()) << ss.error().Text();
  EXPECT_EQ((*ss)->obfsMode, "websocket");
  // The option must be present before the lines below dereference it, since reading an empty
  // optional is undefined.
  ASSERT_TRUE((*ss)->v2rayOption);
  EXPECT_EQ((*ss)->v2rayOption->Host, "bing.com");
  EXPECT_EQ((*ss)->v2rayOption->Path, "");
  EXPECT_TRUE((*ss)->v2rayOption->Mux);
  ss = Parse(", plugin: obfs, plugin-opts: {mode: tls}");
  ASSERT_TRUE(ss.ok());
  // The obfs plug-in has its own option slot but falls back to the same host when none is given.
  EXPECT_EQ((*ss)->obfsOption->Host, "bing.com");
  // Keys are read with hyphens only: an underscore is not a hyphen here.
  ss = Parse(", plugin: v2ray-plugin, plugin-opts: {mode: websocket, skip_cert_verify: true, tls: true, v2ray_http_upgrade: true}");
  // The misspelled keys do not make the parse fail; they are ignored, and both flags keep their
  // false default.
  ASSERT_TRUE(ss.ok());
  EXPECT_FALSE((*ss)->v2rayOption->SkipCertVerify);
  EXPECT_FALSE((*ss)->v2rayOption->V2rayHttpUpgrade);
  // Only the spelling of the two keys differs from the previous configuration, so the flags
  // turning true here ties the earlier result to the underscores.
  ss = Parse(", plugin: v2ray-plugin, plugin-opts: {mode: websocket, skip-cert-verify: true, tls: true, v2ray-http-upgrade: true}");
  ASSERT_TRUE(ss.ok());
  EXPECT_TRUE((*ss)->v2rayOption->SkipCertVerify);
  EXPECT_TRUE((*ss)->v2rayOption->V2rayHttpUpgrade);
}

}  // namespace
}  // namespace core::outbound
