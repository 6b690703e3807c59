#include "core/component/tls/fingerprint.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>

#include "core/common/utils/hash.h"
#include "core/component/tls/engine/mlkem.h"
#include "core/component/tls/profiles.h"
#include "core/component/tls/tls.h"
#include "core/log/log.h"

namespace core::tls {
namespace {
using engine::Bytes;
using engine::ByteView;
using engine::HelloExtension;
using K = HelloExtension::Kind;

const std::map<std::string, ClientHelloID, std::less<>>& Table() {
  static const std::map<std::string, ClientHelloID, std::less<>> table = {
      {"chrome", {"Chrome", "133", {}, {}}},
      {"firefox", {"Firefox", "120", {}, {}}},
      {"safari", {"Safari", "16.0", {}, {}}},
      {"ios", {"iOS", "14", {}, {}}},
      {"android", {"Android", "11", {}, {}}},
      {"edge", {"Edge", "85", {}, {}}},
      {"360", {"360Browser", "7.5", {}, {}}},
      {"qq", {"QQBrowser", "11.1", {}, {}}},
      {"chrome120", {"Chrome", "120", {}, {}}},
      {"firefox120", {"Firefox", "120", {}, {}}},
      {"safari16", {"Safari", "16.0", {}, {}}},
      {"chrome_psk", {"Chrome", "100_PSK", {}, {}}},
      {"chrome_psk_shuffle", {"Chrome", "106", {}, {}}},
      {"chrome_padding_psk_shuffle", {"Chrome", "114_PSK", {}, {}}},
      {"chrome_pq", {"Chrome", "115_PQ", {}, {}}},
      {"chrome_pq_psk", {"Chrome", "115_PQ_PSK", {}, {}}},
      {"randomized", [] {
         // The library's weights with TLS 1.3 always the maximum and P-256 never the
         // first share, under a seed of this process run.
         RandomizedWeights w = DefaultWeights();
         w.TLSVersMax_Set_VersionTLS13 = 1;
         w.FirstKeyShare_Set_CurveP256 = 0;
         uint64_t seed = 0;
         RAND_bytes(reinterpret_cast<uint8_t*>(&seed), sizeof seed);
         return ClientHelloID{"Randomized", "0", seed, w};
       }()},
  };
  return table;
}

const ClientHelloID* RandomID() {
  static const ClientHelloID* id = [] {
    // chrome 6, safari 3, ios 2, firefox 1.
    static const std::pair<const char*, int> weights[] = {{"chrome", 6}, {"safari", 3}, {"ios", 2}, {"firefox", 1}};
    uint32_t r = 0;
    RAND_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r);
    int pick = static_cast<int>(r % 12);
    const char* name = "chrome";
    for (auto [n, w] : weights) {
      if (pick < w) {
        name = n;
        break;
      }
      pick -= w;
    }
    log::Debugln("initial random HelloID:%s", name);
    auto it = Table().find(name);
    if (it == Table().end()) {
      log::Warnln("error in initial random HelloID:%s", name);
      return static_cast<const ClientHelloID*>(nullptr);
    }
    return &it->second;
  }();
  return id;
}

// The generated profile of a seed: every choice is a weighted coin of one generator,
// so a seed gives one spec.
Profile Randomized(uint64_t seed, const RandomizedWeights& w) {
  std::mt19937_64 rng(seed);
  auto coin = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  Profile p;
  auto& s = p.Spec;
  const bool grease = coin(w.Extensions_Append_GREASE);
  const bool tls13 = coin(w.TLSVersMax_Set_VersionTLS13);
  std::vector<uint16_t> suites12 = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8,
                                    0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  if (coin(w.CipherSuites_Remove_RandomCiphers)) {
    // Keep at least one ECDHE AEAD suite of each signature kind.
    std::vector<uint16_t> kept = {0xc02b, 0xc02f};
    for (size_t i = 2; i < suites12.size(); ++i) {
      if (coin(0.6)) kept.push_back(suites12[i]);
    }
    suites12 = kept;
  }
  std::shuffle(suites12.begin() + 2, suites12.end(), rng);
  if (grease) s.CipherSuites.push_back(engine::kGrease);
  if (tls13) {
    std::vector<uint16_t> s13 = {0x1301, 0x1302, 0x1303};
    std::shuffle(s13.begin(), s13.end(), rng);
    s.CipherSuites.insert(s.CipherSuites.end(), s13.begin(), s13.end());
  }
  s.CipherSuites.insert(s.CipherSuites.end(), suites12.begin(), suites12.end());

  std::vector<uint16_t> sigs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  if (coin(w.SigAndHashAlgos_Append_ECDSAWithP521AndSHA512)) sigs.push_back(0x0603);
  if (coin(w.SigAndHashAlgos_Append_ECDSAWithSHA1)) sigs.push_back(0x0203);
  Bytes sigBody;
  sigBody.push_back(static_cast<uint8_t>(sigs.size() * 2 >> 8));
  sigBody.push_back(static_cast<uint8_t>(sigs.size() * 2));
  for (uint16_t v : sigs) {
    sigBody.push_back(static_cast<uint8_t>(v >> 8));
    sigBody.push_back(static_cast<uint8_t>(v));
  }

  const bool pq = tls13 && coin(w.CurveIDs_Append_X25519MLKEM768);
  if (grease) s.Groups.push_back(engine::kGrease);
  if (pq) s.Groups.push_back(engine::kGroupX25519MLKEM768);
  s.Groups.insert(s.Groups.end(), {engine::kGroupX25519, engine::kGroupP256, engine::kGroupP384});
  if (coin(w.CurveIDs_Append_CurveP521)) s.Groups.push_back(engine::kGroupP521);
  if (grease) s.KeyShareGroups.push_back(engine::kGrease);
  if (pq) s.KeyShareGroups.push_back(engine::kGroupX25519MLKEM768);
  // The weight of P-256 as the first share is applied as drawn; it is 0 in the
  // process's profile.
  s.KeyShareGroups.push_back(coin(w.FirstKeyShare_Set_CurveP256) && !pq ? engine::kGroupP256 : engine::kGroupX25519);
  s.SupportedVersions.clear();
  if (grease) s.SupportedVersions.push_back(engine::kGrease);
  if (tls13) s.SupportedVersions.push_back(0x0304);
  s.SupportedVersions.push_back(0x0303);

  if (grease) s.Extensions.push_back(HelloExtension{0, K::kGrease, {}});
  s.Extensions.push_back(HelloExtension::Generated(0, K::kServerName));
  if (coin(w.Extensions_Append_EMS)) s.Extensions.push_back(HelloExtension::Fixed(23, {}));
  if (coin(w.Extensions_Append_Reneg)) s.Extensions.push_back(HelloExtension::Fixed(0xff01, {0}));
  s.Extensions.push_back(HelloExtension::Generated(10, K::kSupportedGroups));
  s.Extensions.push_back(HelloExtension::Fixed(11, {1, 0}));
  s.Extensions.push_back(HelloExtension::Fixed(35, {}));
  const bool alpn = coin(w.Extensions_Append_ALPN);
  if (alpn) {
    s.Extensions.push_back(HelloExtension::Generated(16, K::kALPN));
    p.ALPN = {"h2", "http/1.1"};
  }
  if (coin(w.Extensions_Append_Status)) s.Extensions.push_back(HelloExtension::Fixed(5, {1, 0, 0, 0, 0}));
  s.Extensions.push_back(HelloExtension::Fixed(13, sigBody));
  if (coin(w.Extensions_Append_SCT)) s.Extensions.push_back(HelloExtension::Fixed(18, {}));
  if (tls13) {
    s.Extensions.push_back(HelloExtension::Generated(51, K::kKeyShare));
    s.Extensions.push_back(HelloExtension::Fixed(45, {1, 1}));
  }
  s.Extensions.push_back(HelloExtension::Generated(43, K::kSupportedVersions));
  if (coin(w.Extensions_Append_CompressCert)) s.Extensions.push_back(HelloExtension::Fixed(27, {2, 0, 2}));
  if (alpn && coin(w.Extensions_Append_ALPS)) s.Extensions.push_back(HelloExtension::Fixed(17513, {0, 3, 2, 'h', '2'}));
  if (grease) s.Extensions.push_back(HelloExtension{0, K::kGrease, {0}});
  if (coin(w.Extensions_Append_Padding)) s.Extensions.push_back(HelloExtension::Generated(21, K::kPadding));
  s.ShuffleExtensions = coin(w.Extensions_Shuffle);
  return p;
}

uint16_t Grease() {
  uint8_t r = 0;
  RAND_bytes(&r, 1);
  return static_cast<uint16_t>(0x0a0a | (r & 0xf0) << 8 | (r & 0xf0));
}

// What the engine's builder leaves to the browser layer: a GREASE value for the
// 0x0a0a slots of signature_algorithms, and the random body of a GREASE ECH
// extension (left empty in its ClientHelloSpec).
Error EditHello(Bytes& hello, const Profile& profile) {
  engine::Reader r(ByteView(hello).subspan(4));
  ByteView v, sid, suites, comp, exts;
  if (!r.Take(34, v) || !r.Vec(1, sid) || !r.Vec(2, suites) || !r.Vec(1, comp)) return Error::New("tls: bad hello");
  size_t extsAt = hello.size() - r.Left();
  if (!r.Vec(2, exts) || !r.Empty()) return Error::New("tls: bad hello");
  engine::Writer w;
  engine::Reader e(exts);
  bool changed = false;
  while (!e.Empty()) {
    uint16_t type;
    ByteView body;
    if (!e.U16(type) || !e.Vec(2, body)) return Error::New("tls: bad hello");
    w.U16(type);
    size_t m = w.Open(2);
    if (type == 13) {
      Bytes b(body.begin(), body.end());
      for (size_t i = 2; i + 1 < b.size(); i += 2) {
        if (b[i] == 0x0a && b[i + 1] == 0x0a) {
          uint16_t g = Grease();
          b[i] = static_cast<uint8_t>(g >> 8);
          b[i + 1] = static_cast<uint8_t>(g);
          changed = true;
        }
      }
      w.Put(b);
    } else if (type == profiles::kExtEncryptedClientHello && body.empty() && !profile.EchPayloadLengths.empty() &&
               !profile.EchAeads.empty()) {
      uint8_t rnd[4];
      RAND_bytes(rnd, sizeof rnd);
      size_t payload = profile.EchPayloadLengths[rnd[0] % profile.EchPayloadLengths.size()];
      w.U8(0);  // outer
      w.U16(0x0001);  // HKDF-SHA256
      w.U16(profile.EchAeads[rnd[2] % profile.EchAeads.size()]);
      w.U8(rnd[1]);  // config id
      Bytes enc(32), pl(payload);
      RAND_bytes(enc.data(), 32);
      RAND_bytes(pl.data(), static_cast<int>(pl.size()));
      size_t n = w.Open(2);
      w.Put(enc);
      w.Close(n);
      n = w.Open(2);
      w.Put(pl);
      w.Close(n);
      changed = true;
    } else {
      w.Put(body);
    }
    w.Close(m);
  }
  if (!changed) return {};
  Bytes out(hello.begin(), hello.begin() + static_cast<ptrdiff_t>(extsAt));
  size_t n = w.Data().size();
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), w.Data().begin(), w.Data().end());
  size_t len = out.size() - 4;
  out[1] = static_cast<uint8_t>(len >> 16);
  out[2] = static_cast<uint8_t>(len >> 8);
  out[3] = static_cast<uint8_t>(len);
  hello = std::move(out);
  return {};
}

std::shared_ptr<engine::ClientSessionCache> SharedSessions() {
  static auto cache = std::make_shared<engine::ClientSessionCache>(256);
  return cache;
}

}  // namespace

const RandomizedWeights& DefaultWeights() {
  static const RandomizedWeights w;
  return w;
}

std::optional<ClientHelloID> GetFingerprint(std::string_view name) {
  if (name.empty() || name == "none") return std::nullopt;
  if (name == "random") {
    const ClientHelloID* id = RandomID();
    if (id == nullptr) return std::nullopt;
    log::Debugln("use initial random HelloID:%s", id->Client);
    return *id;
  }
  auto it = Table().find(name);
  if (it == Table().end()) {
    log::Warnln("wrong clientFingerprint:%s", name);
    return std::nullopt;
  }
  log::Debugln("use specified fingerprint:%s", it->second.Client);
  return it->second;
}

Result<Profile> ProfileOf(const ClientHelloID& id) {
  if (id.Client == "Randomized") {
    return Randomized(id.Seed.value_or(0), id.Weights.value_or(DefaultWeights()));
  }
  static const std::map<std::string, Profile (*)(), std::less<>> byID = {
      {"Chrome-133", profiles::Chrome},
      {"Chrome-120", profiles::Chrome120},
      {"Chrome-100_PSK", profiles::Chrome100PSK},
      {"Chrome-106", profiles::Chrome106Shuffle},
      {"Chrome-114_PSK", profiles::Chrome114PaddingPSKShuffle},
      {"Chrome-115_PQ", profiles::Chrome115PQ},
      {"Chrome-115_PQ_PSK", profiles::Chrome115PQPSK},
      {"Firefox-120", profiles::Firefox},
      {"Safari-16.0", profiles::Safari16},
      {"iOS-14", profiles::IOS14},
      {"Android-11", profiles::Android11},
      {"Edge-85", profiles::Edge85},
      {"360Browser-7.5", profiles::Browser360},
      {"QQBrowser-11.1", profiles::QQ11},
  };
  auto it = byID.find(id.Str());
  if (it == byID.end()) return Errorf("tls: no ClientHello for %s", id.Str());
  return it->second();
}

Result<Bytes> BuildHello(const ClientHelloID& id, const ca::TLSConfig& config) {
  auto p = ProfileOf(id);
  if (!p.ok()) return p.error();
  ca::TLSConfig cfg = config;
  cfg.NextProtos = p->ALPN;
  auto built = engine::BuildClientHello(p->Spec, cfg);
  if (!built.ok()) return built.error();
  Bytes hello = std::move(built->Message);
  if (Error err = EditHello(hello, *p)) return err;
  return hello;
}

UConn::UConn(network::ConnPtr conn, std::shared_ptr<const ca::TLSConfig> config, std::optional<ClientHelloID> id)
    : conn_(std::move(conn)), config_(std::move(config)), id_(std::move(id)) {}

Error UConn::BuildHandshakeState() {
  if (id_) {
    auto p = ProfileOf(*id_);
    if (!p.ok()) return p.error();
    profile_ = std::move(*p);
  } else {
    profile_ = Profile{};
    profile_.Spec = engine::DefaultClientHelloSpec(*config_);
    profile_.ALPN = config_->NextProtos;
    profile_.EchPayloadLengths.clear();
  }
  built_ = true;
  return {};
}

runtime::awaitable<Result<engine::ConnPtr>> UConn::Handshake(Context ctx) {
  if (!built_) {
    if (Error err = BuildHandshakeState()) co_return err;
  }
  auto cfg = std::make_shared<ca::TLSConfig>(*config_);
  cfg->NextProtos = profile_.ALPN;
  engine::ClientOptions opts;
  opts.Spec = profile_.Spec;
  if (id_) {
    auto profile = std::make_shared<Profile>(profile_);
    opts.EditHello = [profile, after = EditHello](Bytes& hello, const engine::BuiltHello& built) {
      if (Error err = tls::EditHello(hello, *profile)) return err;
      return after ? after(hello, built) : Error();
    };
  } else if (EditHello) {
    opts.EditHello = EditHello;
  }
  opts.VerifyPeerChain = VerifyPeerChain;
  if (profile_.PSK && !NoSessionTickets) opts.Sessions = SharedSessions();
  co_return co_await engine::Client(std::move(ctx), conn_, std::move(cfg), std::move(opts));
}

std::unique_ptr<UConn> UClient(network::ConnPtr conn, std::shared_ptr<const ca::TLSConfig> config, ClientHelloID id) {
  return std::make_unique<UConn>(std::move(conn), std::move(config), std::move(id));
}

std::unique_ptr<UConn> Client(network::ConnPtr conn, std::shared_ptr<const ca::TLSConfig> config) {
  return std::make_unique<UConn>(std::move(conn), std::move(config), std::nullopt);
}

ca::CertificateRef UCertificate(const ca::CertificateRef& cert) {
  if (!cert) return nullptr;
  return std::make_shared<ca::Certificate>(*cert);
}

std::shared_ptr<ca::TLSConfig> UConfig(const ca::TLSConfig& in) {
  auto out = std::make_shared<ca::TLSConfig>();
  out->ServerName = in.ServerName;
  out->NextProtos = in.NextProtos;
  out->MinVersion = in.MinVersion;
  out->MaxVersion = in.MaxVersion;
  out->InsecureSkipVerify = in.InsecureSkipVerify;
  out->RootCAs = in.RootCAs;
  out->Time = in.Time;
  out->EncryptedClientHelloConfigList = in.EncryptedClientHelloConfigList;
  for (const auto& c : in.Certificates) out->Certificates.push_back(UCertificate(c));
  if (in.VerifyConnection) out->VerifyConnection = in.VerifyConnection;
  if (in.GetClientCertificate) {
    out->GetClientCertificate = [get = in.GetClientCertificate]() -> Result<ca::CertificateRef> {
      auto c = get();
      if (!c.ok()) return c.error();
      return UCertificate(*c);
    };
  }
  return out;
}

Error BuildWebsocketHandshakeState(UConn& u) {
  if (Error err = u.BuildHandshakeState()) return err;
  auto& exts = u.Spec().Extensions;
  bool has = std::any_of(exts.begin(), exts.end(), [](const HelloExtension& e) { return e.Type == engine::kExtALPN; });
  if (!has) {
    // Before the closing GREASE and padding, where a browser has it.
    auto at = exts.end();
    while (at != exts.begin() && ((at - 1)->Source == K::kGrease || (at - 1)->Source == K::kPadding)) --at;
    if (at == exts.begin()) at = exts.end();
    exts.insert(at, HelloExtension::Generated(engine::kExtALPN, K::kALPN));
  } else {
    for (auto& e : exts) {
      if (e.Type == engine::kExtALPN) e = HelloExtension::Generated(engine::kExtALPN, K::kALPN);
    }
  }
  u.ALPN() = {"http/1.1"};
  return {};
}

Error BuildRemovedX25519MLKEM768HandshakeState(UConn& u) {
  if (Error err = u.BuildHandshakeState()) return err;
  std::erase(u.Spec().Groups, engine::kGroupX25519MLKEM768);
  std::erase(u.Spec().KeyShareGroups, engine::kGroupX25519MLKEM768);
  return {};
}

TLSConnectionState GetTLSConnectionState(const network::ConnPtr& conn) {
  TLSConnectionState st;
  if (auto* e = dynamic_cast<engine::Conn*>(conn.get())) {
    const auto& s = e->State();
    st.HandshakeComplete = s.Version != 0;
    st.Version = s.Version;
    st.CipherSuite = s.CipherSuite;
    st.DidResume = s.Resumed;
    st.NegotiatedProtocol = s.NegotiatedProtocol;
    st.ServerName = s.ServerName;
    st.PeerCertificates = s.PeerCertificates;
  } else if (auto* o = dynamic_cast<tls::Conn*>(conn.get())) {
    st.HandshakeComplete = true;
    st.NegotiatedProtocol = o->NegotiatedProtocol();
  }
  return st;
}

namespace {

struct ParsedHello {
  uint16_t legacy = 0;
  std::vector<uint16_t> suites, exts, groups, sigs, versions;
  Bytes points;
  std::string alpn;
  bool sni = false;
};

bool Parse(ByteView hello, ParsedHello& h) {
  if (hello.size() < 4) return false;
  engine::Reader r(hello.subspan(4));
  ByteView rnd, sid, suites, comp, exts;
  if (!r.U16(h.legacy) || !r.Take(32, rnd) || !r.Vec(1, sid) || !r.Vec(2, suites) || !r.Vec(1, comp)) return false;
  engine::Reader s(suites);
  uint16_t v;
  while (s.U16(v)) h.suites.push_back(v);
  if (r.Empty()) return true;
  if (!r.Vec(2, exts)) return false;
  engine::Reader e(exts);
  while (!e.Empty()) {
    uint16_t type;
    ByteView body;
    if (!e.U16(type) || !e.Vec(2, body)) return false;
    h.exts.push_back(type);
    engine::Reader b(body);
    ByteView list;
    if (type == 0) h.sni = true;
    if ((type == 10 || type == 13) && b.Vec(2, list)) {
      engine::Reader l(list);
      while (l.U16(v)) (type == 10 ? h.groups : h.sigs).push_back(v);
    } else if (type == 11 && b.Vec(1, list)) {
      h.points.assign(list.begin(), list.end());
    } else if (type == 43 && b.Vec(1, list)) {
      engine::Reader l(list);
      while (l.U16(v)) h.versions.push_back(v);
    } else if (type == 16 && b.Vec(2, list)) {
      engine::Reader l(list);
      ByteView p;
      if (l.Vec(1, p)) h.alpn.assign(p.begin(), p.end());
    }
  }
  return true;
}

std::string Join(const std::vector<uint16_t>& v, const char* sep, bool hex) {
  std::string out;
  char buf[8];
  for (uint16_t x : v) {
    if (engine::IsGrease(x)) continue;
    if (!out.empty()) out += sep;
    std::snprintf(buf, sizeof buf, hex ? "%04x" : "%u", x);
    out += buf;
  }
  return out;
}

std::string Sha12(const std::string& s) {
  if (s.empty()) return "000000000000";
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(s.data()), s.size(), d);
  return utils::HexEncode(ByteView(d, 6));
}

}  // namespace

std::string JA3Text(ByteView hello) {
  ParsedHello h;
  if (!Parse(hello, h)) return "";
  std::string points;
  for (uint8_t p : h.points) points += (points.empty() ? "" : "-") + std::to_string(p);
  return std::to_string(h.legacy) + "," + Join(h.suites, "-", false) + "," + Join(h.exts, "-", false) + "," +
         Join(h.groups, "-", false) + "," + points;
}

std::string JA4(ByteView hello) {
  ParsedHello h;
  if (!Parse(hello, h)) return "";
  uint16_t top = h.legacy;
  for (uint16_t v : h.versions) {
    if (!engine::IsGrease(v)) top = std::max(top, v);
  }
  const char* ver = top == 0x0304 ? "13" : top == 0x0303 ? "12" : top == 0x0302 ? "11" : top == 0x0301 ? "10" : "00";
  auto count = [](const std::vector<uint16_t>& v) {
    return std::min<size_t>(99, std::count_if(v.begin(), v.end(), [](uint16_t x) { return !engine::IsGrease(x); }));
  };
  std::string alpn = h.alpn.empty() ? "00" : std::string{h.alpn.front(), h.alpn.back()};
  char a[32];
  std::snprintf(a, sizeof a, "t%s%c%02zu%02zu%s", ver, h.sni ? 'd' : 'i', count(h.suites), count(h.exts), alpn.c_str());
  std::vector<uint16_t> suites = h.suites, exts;
  std::sort(suites.begin(), suites.end());
  for (uint16_t e : h.exts) {
    if (e != 0 && e != 16) exts.push_back(e);
  }
  std::sort(exts.begin(), exts.end());
  std::string c = Join(exts, ",", true);
  std::string sigs = Join(h.sigs, ",", true);
  if (!sigs.empty()) c += "_" + sigs;
  return std::string(a) + "_" + Sha12(Join(suites, ",", true)) + "_" + Sha12(c);
}

}  // namespace core::tls
