// The fingerprint table, its log lines and draws, the hellos of the profiles (pinned
// by JA3 and JA4), and the two hello adjustments.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <future>
#include <set>
#include <thread>

#include "core/common/runtime/runtime.h"
#include "core/common/utils/hash.h"
#include "core/component/tls/engine/mlkem.h"
#include "core/component/tls/fingerprint.h"
#include "core/log/log.h"

namespace core::tls {
namespace {
using engine::Bytes;

// Runs fn and returns what was logged meanwhile, one "type payload" string per event. The
// subscription opens before fn runs, so its first line isn't missed; lines other threads log in
// that time are collected too.
template <class F>
std::vector<std::string> CaptureLogs(F fn) {
  auto sub = log::Subscribe();
  fn();
  // An end mark. Receive() waits for the next event, so without a known last line the loop below
  // could not tell that fn's output is finished.
  log::Infoln("capture done");
  std::vector<std::string> out;
  for (;;) {
    auto ev = runtime::RunSync(sub->Receive());
    if (!ev || ev->Payload == "capture done") break;
    out.push_back(std::string(ev->Type()) + " " + ev->Payload);
  }
  log::UnSubscribe(sub);
  return out;
}

// A hello of `id` as the engine builds and the profile edits it.
Bytes HelloOf(const ClientHelloID& id, std::vector<std::string>* alpn = nullptr) {
  // This is the ALPN list of the profile table, read apart from the hello that is built below.
  if (alpn) *alpn = ProfileOf(id)->ALPN;
  ca::TLSConfig cfg;
  cfg.ServerName = "fp.test";
  auto hello = BuildHello(id, cfg);
  // EXPECT and not ASSERT, because gtest's ASSERT macros return void and can't stand in a function
  // with a result. A failed build therefore goes on and yields empty bytes.
  EXPECT_TRUE(hello.ok()) << hello.error().Text();
  return hello.ok() ? *hello : Bytes{};
}

// MD5 fills 16 of the buffer's bytes and n says so, which makes 32 lowercase or uppercase hex
// digits as HexEncode writes them; the JA3 pins must use the same case.
std::string Md5(const std::string& s) {
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  return utils::HexEncode(engine::ByteView(d, n));
}

TEST(Fingerprint, NamesAndTheirLogLines) {
  // The expected lines include debug ones, so the level is lowered before anything is captured.
  log::SetLevel(log::LogLevel::Debug);
  struct Case {
    const char* name;
    bool found;
    std::string client, version, line;
  };
  // An empty line means two things. With found false, nothing may be logged; with found true, as
  // for "safari", the log isn't checked at all. "Chrome" shows that names are case-sensitive.
  const Case cases[] = {
      {"", false, "", "", ""},
      {"none", false, "", "", ""},
      {"Chrome", false, "", "", "warning wrong clientFingerprint:Chrome"},
      {"chrome", true, "Chrome", "133", "debug use specified fingerprint:Chrome"},
      {"firefox", true, "Firefox", "120", "debug use specified fingerprint:Firefox"},
      {"safari", true, "Safari", "16.0", ""},
      {"ios", true, "iOS", "14", ""},
      {"android", true, "Android", "11", ""},
      {"edge", true, "Edge", "85", ""},
      {"360", true, "360Browser", "7.5", ""},
      {"qq", true, "QQBrowser", "11.1", ""},
      {"chrome120", true, "Chrome", "120", ""},
      {"firefox120", true, "Firefox", "120", ""},
      {"safari16", true, "Safari", "16.0", ""},
      {"chrome_psk", true, "Chrome", "100_PSK", ""},
      {"chrome_psk_shuffle", true, "Chrome", "106", ""},
      {"chrome_padding_psk_shuffle", true, "Chrome", "114_PSK", ""},
      {"chrome_pq", true, "Chrome", "115_PQ", ""},
      {"chrome_pq_psk", true, "Chrome", "115_PQ_PSK", ""},
      {"randomized", true, "Randomized", "0", "debug use specified fingerprint:Randomized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ClientHelloID> id;
    auto lines = CaptureLogs([&] { id = GetFingerprint(c.name); });
    EXPECT_EQ(id.has_value(), c.found);
    if (id) {
      EXPECT_EQ(id->Client, c.client);
      EXPECT_EQ(id->Version, c.version);
      // A name in the table is not enough: the identity it gives must also lead to a profile.
      EXPECT_TRUE(ProfileOf(*id).ok());
    }
    if (c.line.empty() && !c.found) {
      EXPECT_TRUE(lines.empty());
    } else if (!c.line.empty()) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.line);
    }
  }
}

// Eight threads ask for "random" at once. All must get one identity, with one line for the draw
// and one use line per caller. The draw lasts for the process, so a test that asked for "random"
// earlier would take the initial line away and this count would be 0.
TEST(Fingerprint, RandomIsDrawnOnceForConcurrentFirstCallers) {
  log::SetLevel(log::LogLevel::Debug);
  std::vector<std::string> lines;
  std::vector<ClientHelloID> ids(8);
  lines = CaptureLogs([&] {
    std::vector<std::thread> ts;
    // The vector has its full size before the threads start, so each thread writes its own element
    // and no reallocation moves it.
    for (auto& id : ids) ts.emplace_back([&id] { id = *GetFingerprint("random"); });
    for (auto& t : ts) t.join();
  });
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  std::set<std::string> allowed = {"Chrome-133", "Safari-16.0", "iOS-14", "Firefox-120"};
  EXPECT_TRUE(allowed.count(ids[0].Str())) << ids[0].Str();
  size_t initial = 0, use = 0;
  for (const auto& l : lines) {
    // rfind with position 0 is a prefix test. The drawn identity after the colon may differ from
    // run to run, while the use line below is compared whole.
    if (l.rfind("debug initial random HelloID:", 0) == 0) ++initial;
    if (l == "debug use initial random HelloID:" + ids[0].Client) ++use;
  }
  EXPECT_EQ(initial, 1u);
  EXPECT_EQ(use, ids.size());
}

TEST(Fingerprint, RandomizedIsOneHelloPerSeedWithTls13AndNoP256FirstShare) {
  auto id = *GetFingerprint("randomized");
  ASSERT_TRUE(id.Seed && id.Weights);
  // With these weights TLS 1.3 is always in and P-256 is never the first real share; the loop
  // below checks both on the hellos' specs.
  EXPECT_EQ(id.Weights->TLSVersMax_Set_VersionTLS13, 1);
  EXPECT_EQ(id.Weights->FirstKeyShare_Set_CurveP256, 0);
  // The seed is part of the identity, so two calls must agree on it too.
  EXPECT_EQ(*GetFingerprint("randomized"), id);
  std::set<std::string> ja3s;
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    ClientHelloID s = id;
    s.Seed = seed;
    // The profile is expanded twice from one seed. The two specs must match in suites, groups and
    // extension order, or a seed would not name one hello.
    auto a = ProfileOf(s), b = ProfileOf(s);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->Spec.CipherSuites, b->Spec.CipherSuites);
    EXPECT_EQ(a->Spec.Groups, b->Spec.Groups);
    EXPECT_EQ(a->Spec.Extensions.size(), b->Spec.Extensions.size());
    for (size_t i = 0; i < a->Spec.Extensions.size(); ++i) EXPECT_EQ(a->Spec.Extensions[i].Type, b->Spec.Extensions[i].Type);
    EXPECT_TRUE(std::find(a->Spec.SupportedVersions.begin(), a->Spec.SupportedVersions.end(), 0x0304) !=
                a->Spec.SupportedVersions.end());
    // Only the first share that isn't GREASE counts. With GREASE, X25519, P-256 the loop skips the
    // first, checks X25519 and stops; P-256 may follow.
    for (uint16_t g : a->Spec.KeyShareGroups) {
      if (engine::IsGrease(g)) continue;
      EXPECT_NE(g, engine::kGroupP256);
      break;
    }
    // Shuffled specs are left out because their order changes with each hello. One seed could then
    // add several texts and hide that the seeds themselves give too little variety.
    if (!a->Spec.ShuffleExtensions) ja3s.insert(JA3Text(HelloOf(s)));
  }
  EXPECT_GT(ja3s.size(), 20u);  // the seeds give different hellos
}

// Every named profile's hello, pinned. JA3 is over the hello as sent (GREASE left
// out), so shuffled profiles are pinned by JA4, which sorts.
TEST(Fingerprint, ProfilesArePinnedByJa3AndJa4) {
  struct Case {
    const char* name;
    const char* ja3;  // MD5 of the JA3 text; "" for shuffled profiles
    const char* ja4;
  };
  // The included file supplies the array's rows, so each must be an initializer in the order name,
  // ja3, ja4.
  const Case cases[] = {
#include "core/component/tls/fingerprint_pins.inc"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = GetFingerprint(c.name);
    ASSERT_TRUE(id);
    Bytes hello = HelloOf(*id);
    // This looks at the first character: an empty string starts with its terminator, so the JA3
    // check is skipped and JA4 alone pins the profile.
    if (*c.ja3 != 0) {
      EXPECT_EQ(Md5(JA3Text(hello)), c.ja3) << JA3Text(hello);
    }
    EXPECT_EQ(JA4(hello), c.ja4);
  }
}

// Two hellos of one profile must share a JA4 while their JA3 texts differ. In the pinned value, 15
// and 17 are the suites and extensions of Chrome() without GREASE: 16 less 1, and 19 less 2.
TEST(Fingerprint, ChromeMatchesItsCapturedForm) {
  auto id = *GetFingerprint("chrome");
  std::vector<std::string> alpn;
  Bytes a = HelloOf(id, &alpn), b = HelloOf(id);
  EXPECT_EQ(alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(JA4(a), JA4(b));
  // JA4 of Chromium 156.0.8078.149 as captured (computed apart from JA4 here).
  EXPECT_EQ(JA4(a), "t13d1517h2_8daaf6152771_cb7bf5808d99");
  // The order differs between two hellos (16 shuffled extensions).
  bool differs = false;
  // Two shuffles may come out alike by chance, so up to four pairs are tried and the first
  // difference ends the loop.
  for (int i = 0; i < 4 && !differs; ++i) differs = JA3Text(HelloOf(id)) != JA3Text(HelloOf(id));
  EXPECT_TRUE(differs);
}

// This profile has neither shuffling nor GREASE, so its whole JA3 text can be compared. The
// numbers are decimal: 4588 is group 0x11ec and 65037 is extension 0xfe0d.
TEST(Fingerprint, FirefoxMatchesItsCapturedForm) {
  // Captured from Firefox 153.9.0esr: every field but the random ones.
  EXPECT_EQ(JA3Text(HelloOf(*GetFingerprint("firefox"))),
            "771,4865-4867-4866-49195-49199-52393-52392-49196-49200-49162-49171-49172-156-157-47-53,"
            "0-23-65281-10-11-35-16-5-34-18-51-43-13-45-28-27-65037,4588-29-23-24-25-256-257,0");
  EXPECT_EQ(JA4(HelloOf(*GetFingerprint("firefox"))), "t13d1617h2_86a278354501_3cbfd9057e0d");
}

TEST(Fingerprint, UConfigCarriesSettingsAndOnlyTheCallbacksThatAreSet) {
  ca::TLSConfig std;
  std.ServerName = "a.test";
  std.NextProtos = {"h2", "http/1.1"};
  std.MinVersion = ca::kVersionTLS12;
  std.InsecureSkipVerify = true;
  auto u = UConfig(std);
  EXPECT_EQ(u->NextProtos, std.NextProtos);
  EXPECT_EQ(u->MinVersion, ca::kVersionTLS12);
  EXPECT_EQ(u->ServerName, "a.test");
  EXPECT_TRUE(u->InsecureSkipVerify);
  // An unset callback must stay unset, so that a caller testing it for presence isn't led to an
  // empty function.
  EXPECT_FALSE(u->GetClientCertificate);
  EXPECT_FALSE(u->VerifyConnection);
  // The callback returns an error with a known text, which shows that the converted one calls it
  // and hands its failure on unchanged.
  std.GetClientCertificate = [] { return Result<ca::CertificateRef>(Error::New("no cert here")); };
  u = UConfig(std);
  ASSERT_TRUE(u->GetClientCertificate);
  auto got = u->GetClientCertificate();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "no cert here");
}

// The extension types of a hello in order, and the named one's body.
std::vector<uint16_t> Types(const UConn& u) {
  std::vector<uint16_t> t;
  for (const auto& e : const_cast<UConn&>(u).Spec().Extensions) t.push_back(e.Type);
  return t;
}

TEST(Fingerprint, WebsocketOffersOnlyHttp11) {
  for (const char* name : {"chrome", "android", "randomized"}) {
    SCOPED_TRACE(name);
    // The connection is null because the handshake state is built without any traffic.
    UConn u(nullptr, std::make_shared<ca::TLSConfig>(), *GetFingerprint(name));
    // An Error is true when it holds a failure, so ASSERT_FALSE means success here and below.
    ASSERT_FALSE(BuildWebsocketHandshakeState(u));
    EXPECT_EQ(u.ALPN(), std::vector<std::string>{"http/1.1"});
    auto t = Types(u);
    // The count shows that an ALPN extension already present is changed in place and not joined by
    // a second one.
    EXPECT_EQ(std::count(t.begin(), t.end(), engine::kExtALPN), 1);
  }
  // A profile without ALPN gets one.
  ClientHelloID noAlpn = *GetFingerprint("randomized");
  // Takes the first seed whose profile has an empty ALPN list. The loop has no upper bound and
  // relies on the weights leaving ALPN out for some seed.
  for (uint64_t seed = 1;; ++seed) {
    noAlpn.Seed = seed;
    if (ProfileOf(noAlpn)->ALPN.empty()) break;
  }
  UConn u(nullptr, std::make_shared<ca::TLSConfig>(), noAlpn);
  // A plain build first, to count the extensions before the websocket step; exactly one more must
  // be there afterwards.
  ASSERT_FALSE(u.BuildHandshakeState());
  auto before = Types(u);
  ASSERT_FALSE(BuildWebsocketHandshakeState(u));
  auto after = Types(u);
  EXPECT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(u.ALPN(), std::vector<std::string>{"http/1.1"});
}

// The hybrid group must go from both lists at once, since a key share is only allowed for a group
// that is also offered. Here seven groups become six and three shares become two, with the order
// kept.
TEST(Fingerprint, RemovingX25519MLKEM768KeepsTheOtherGroupsAndShares) {
  UConn u(nullptr, std::make_shared<ca::TLSConfig>(), *GetFingerprint("firefox"));
  ASSERT_FALSE(BuildRemovedX25519MLKEM768HandshakeState(u));
  EXPECT_EQ(u.Spec().Groups, (std::vector<uint16_t>{0x001d, 0x0017, 0x0018, 0x0019, 0x0100, 0x0101}));
  EXPECT_EQ(u.Spec().KeyShareGroups, (std::vector<uint16_t>{0x001d, 0x0017}));
  UConn c(nullptr, std::make_shared<ca::TLSConfig>(), *GetFingerprint("chrome"));
  ASSERT_FALSE(BuildRemovedX25519MLKEM768HandshakeState(c));
  // The spec still holds the GREASE placeholder, and removal must leave it in first place.
  EXPECT_EQ(c.Spec().KeyShareGroups, (std::vector<uint16_t>{engine::kGrease, 0x001d}));
}

}  // namespace
}  // namespace core::tls
