/*
 * Turns decoded inbound settings into running proxy listeners. Each option record lists its config
 * keys in DescribeFields and prints itself in optionToString, and Option::Equal compares that
 * text. The New functions validate the address and ports through NewBase and build an object that
 * opens nothing until its Listen is called. HTTP, SOCKS, mixed, redir, TProxy and tunnel objects
 * open one listener per address and undo them all if one fails. Shadowsocks, Trojan, VMess and
 * VLESS objects fill a server record in their constructor and pass it to a maker, which
 * SetServerMakers must have installed before Listen runs.
 */
#include "core/listener/inbound/inbound.h"

// The SOCKS and mixed listeners first: their headers say `auth::` for the
// component's store, which core::listener::auth would hide.
#include "core/listener/mixed/mixed.h"
#include "core/listener/socks/socks.h"
// After them.
#include "core/adapter/inbound/listen_group.h"
#include "core/component/auth/authenticator.h"
#include "core/listener/config/servers.h"
#include "core/listener/auth/auth.h"
#include "core/listener/http/http.h"
#include "core/listener/redir/redir.h"
#include "core/listener/tproxy/tproxy.h"
#include "core/listener/tunnel/tunnel.h"
#include "core/log/log.h"

namespace core::listener::inbound {

// ---- shared records ----

void BaseOption::DescribeFields(structure::FieldList<BaseOption>& f) {
  // The member names and the config keys differ: the key stands in the inbound tag, so
  // SpecialRules is read from `rule` and SpecialProxy from `proxy`. Renaming a tag changes the
  // accepted config, while renaming the first argument does not touch the key.
  f.Add("NameStr", R"(inbound:"name")", &BaseOption::NameStr);
  f.Add("Listen", R"(inbound:"listen,omitempty")", &BaseOption::Listen);
  f.Add("Port", R"(inbound:"port,omitempty")", &BaseOption::Port);
  f.Add("SpecialRules", R"(inbound:"rule,omitempty")", &BaseOption::SpecialRules);
  f.Add("SpecialProxy", R"(inbound:"proxy,omitempty")", &BaseOption::SpecialProxy);
}

// Writes bare members with no BeginObject or EndObject, so that an option record can put them flat
// into the object it has already opened. Calling it outside an open object would leave members
// without an enclosing brace. It is the writing counterpart of Embed in the DescribeFields
// methods.
void BaseOption::WriteFields(json::Writer& w) const {
  w.Member("NameStr", NameStr);
  w.Member("Listen", Listen);
  w.Member("Port", Port);
  w.Member("SpecialRules", SpecialRules);
  w.Member("SpecialProxy", SpecialProxy);
}

// Builds the list anew on each call, which lets the Listen methods hand a separate set to every
// listener they open. All three entries are present even when the rule or proxy name is empty.
Additions BaseOption::MakeAdditions() const {
  return {core::inbound::WithInName(NameStr), core::inbound::WithSpecialRules(SpecialRules),
          core::inbound::WithSpecialProxy(SpecialProxy)};
}

void AuthUser::DescribeFields(structure::FieldList<AuthUser>& f) {
  f.Add("Username", R"(inbound:"username")", &AuthUser::Username);
  f.Add("Password", R"(inbound:"password")", &AuthUser::Password);
}

void AuthUser::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("Username", Username);
  w.Member("Password", Password);
  w.EndObject();
}

// Keeps an unset user list apart from an empty one. With no `users` given the inbound follows the
// global store; an explicit empty list selects the no-auth store, which overrides the global one
// for this inbound; one or more entries give the inbound a store of its own. Folding the first two
// cases together would change who may connect.
auth::AuthStorePtr GetAuthStore(const AuthUsers& users) {
  if (!users) return auth::GlobalAuthStore();
  if (users->empty()) return auth::NoAuthStore();
  std::vector<core::auth::AuthUser> list;
  list.reserve(users->size());
  for (const auto& u : *users) list.push_back({u.Username, u.Password});
  return auth::NewAuthStore(core::auth::NewAuthenticator(list));
}

// This record has no JSON writer of its own here: its values reach the comparison text through
// RealityConfig::Build, which copies them into the server record that WriteReality prints.
void RealityLimitFallback::DescribeFields(structure::FieldList<RealityLimitFallback>& f) {
  f.Add("AfterBytes", R"(inbound:"after-bytes,omitempty")", &RealityLimitFallback::AfterBytes);
  f.Add("BytesPerSec", R"(inbound:"bytes-per-sec,omitempty")", &RealityLimitFallback::BytesPerSec);
  f.Add("BurstBytesPerSec", R"(inbound:"burst-bytes-per-sec,omitempty")", &RealityLimitFallback::BurstBytesPerSec);
}

void RealityConfig::DescribeFields(structure::FieldList<RealityConfig>& f) {
  f.Add("Dest", R"(inbound:"dest")", &RealityConfig::Dest);
  f.Add("PrivateKey", R"(inbound:"private-key")", &RealityConfig::PrivateKey);
  f.Add("ShortID", R"(inbound:"short-id")", &RealityConfig::ShortID);
  f.Add("ServerNames", R"(inbound:"server-names")", &RealityConfig::ServerNames);
  f.Add("MaxTimeDifference", R"(inbound:"max-time-difference,omitempty")", &RealityConfig::MaxTimeDifference);
  f.Add("Proxy", R"(inbound:"proxy,omitempty")", &RealityConfig::Proxy);
  f.Add("LimitFallbackUpload", R"(inbound:"limit-fallback-upload,omitempty")", &RealityConfig::LimitFallbackUpload);
  f.Add("LimitFallbackDownload", R"(inbound:"limit-fallback-download,omitempty")",
        &RealityConfig::LimitFallbackDownload);
}

// The same text as the REALITY record the servers write.
void RealityConfig::WriteJSON(json::Writer& w) const { config::WriteReality(w, Build()); }

// Serves two callers: the listeners, which need the server form, and WriteJSON, which prints that
// form. A field left out here is therefore missing from the running server and also from the text
// Option::Equal compares, so a change to it would go unnoticed.
config::RealityConfig RealityConfig::Build() const {
  config::RealityConfig c;
  c.Dest = Dest;
  c.PrivateKey = PrivateKey;
  c.ShortID = ShortID;
  c.ServerNames = ServerNames;
  c.MaxTimeDifference = MaxTimeDifference;
  c.Proxy = Proxy;
  // The three limits are filled by position, in the order after-bytes, bytes-per-sec,
  // burst-bytes-per-sec. For example 1000, 200, 400 means AfterBytes 1000, BytesPerSec 200 and
  // BurstBytesPerSec 400. Reordering the target's members would shift the values without a compile
  // error if their types agree.
  c.LimitFallbackUpload = {LimitFallbackUpload.AfterBytes, LimitFallbackUpload.BytesPerSec,
                           LimitFallbackUpload.BurstBytesPerSec};
  c.LimitFallbackDownload = {LimitFallbackDownload.AfterBytes, LimitFallbackDownload.BytesPerSec,
                             LimitFallbackDownload.BurstBytesPerSec};
  return c;
}

void BrutalOptions::DescribeFields(structure::FieldList<BrutalOptions>& f) {
  f.Add("Enabled", R"(inbound:"enabled,omitempty")", &BrutalOptions::Enabled);
  f.Add("Up", R"(inbound:"up,omitempty")", &BrutalOptions::Up);
  f.Add("Down", R"(inbound:"down,omitempty")", &BrutalOptions::Down);
}

void BrutalOptions::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("Enabled", Enabled);
  w.Member("Up", Up);
  w.Member("Down", Down);
  w.EndObject();
}

void MuxOption::DescribeFields(structure::FieldList<MuxOption>& f) {
  f.Add("Padding", R"(inbound:"padding,omitempty")", &MuxOption::Padding);
  // Brutal is a nested record, so its own DescribeFields supplies the keys found below `brutal`.
  f.Add("Brutal", R"(inbound:"brutal,omitempty")", &MuxOption::Brutal);
}

void MuxOption::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("Padding", Padding);
  w.Member("Brutal", Brutal);
  w.EndObject();
}

// Copies the nested Brutal members one at a time because the option type and the server type are
// separate structs, each with its own Brutal type. A new member has to be added to the field
// table, the writer and this method together.
config::MuxOption MuxOption::Build() const {
  config::MuxOption m;
  m.Padding = Padding;
  m.Brutal.Enabled = Brutal.Enabled;
  m.Brutal.Up = Brutal.Up;
  m.Brutal.Down = Brutal.Down;
  return m;
}

// Four places must stay in step for each setting: the member, this key table, WriteJSON and Build.
// A setting missing from the table cannot be configured, one missing from WriteJSON is not seen as
// a change, and one missing from Build does not reach the server.
void KcpTun::DescribeFields(structure::FieldList<KcpTun>& f) {
  f.Add("Enable", R"(inbound:"enable")", &KcpTun::Enable);
  f.Add("Key", R"(inbound:"key,omitempty")", &KcpTun::Key);
  f.Add("Crypt", R"(inbound:"crypt,omitempty")", &KcpTun::Crypt);
  f.Add("Mode", R"(inbound:"mode,omitempty")", &KcpTun::Mode);
  f.Add("Conn", R"(inbound:"conn,omitempty")", &KcpTun::Conn);
  f.Add("AutoExpire", R"(inbound:"autoexpire,omitempty")", &KcpTun::AutoExpire);
  f.Add("ScavengeTTL", R"(inbound:"scavengettl,omitempty")", &KcpTun::ScavengeTTL);
  f.Add("MTU", R"(inbound:"mtu,omitempty")", &KcpTun::MTU);
  f.Add("RateLimit", R"(inbound:"ratelimit,omitempty")", &KcpTun::RateLimit);
  f.Add("SndWnd", R"(inbound:"sndwnd,omitempty")", &KcpTun::SndWnd);
  f.Add("RcvWnd", R"(inbound:"rcvwnd,omitempty")", &KcpTun::RcvWnd);
  f.Add("DataShard", R"(inbound:"datashard,omitempty")", &KcpTun::DataShard);
  f.Add("ParityShard", R"(inbound:"parityshard,omitempty")", &KcpTun::ParityShard);
  f.Add("DSCP", R"(inbound:"dscp,omitempty")", &KcpTun::DSCP);
  f.Add("NoComp", R"(inbound:"nocomp,omitempty")", &KcpTun::NoComp);
  f.Add("AckNodelay", R"(inbound:"acknodelay,omitempty")", &KcpTun::AckNodelay);
  f.Add("NoDelay", R"(inbound:"nodelay,omitempty")", &KcpTun::NoDelay);
  f.Add("Interval", R"(inbound:"interval,omitempty")", &KcpTun::Interval);
  f.Add("Resend", R"(inbound:"resend,omitempty")", &KcpTun::Resend);
  // The one key here that is not simply the member name in lower case: NoCongestion is configured
  // as `nc`.
  f.Add("NoCongestion", R"(inbound:"nc,omitempty")", &KcpTun::NoCongestion);
  f.Add("SockBuf", R"(inbound:"sockbuf,omitempty")", &KcpTun::SockBuf);
  f.Add("SmuxVer", R"(inbound:"smuxver,omitempty")", &KcpTun::SmuxVer);
  f.Add("SmuxBuf", R"(inbound:"smuxbuf,omitempty")", &KcpTun::SmuxBuf);
  f.Add("FrameSize", R"(inbound:"framesize,omitempty")", &KcpTun::FrameSize);
  f.Add("StreamBuf", R"(inbound:"streambuf,omitempty")", &KcpTun::StreamBuf);
  f.Add("KeepAlive", R"(inbound:"keepalive,omitempty")", &KcpTun::KeepAlive);
}

void KcpTun::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("Enable", Enable);
  w.Member("Key", Key);
  w.Member("Crypt", Crypt);
  w.Member("Mode", Mode);
  w.Member("Conn", Conn);
  w.Member("AutoExpire", AutoExpire);
  w.Member("ScavengeTTL", ScavengeTTL);
  w.Member("MTU", MTU);
  w.Member("RateLimit", RateLimit);
  w.Member("SndWnd", SndWnd);
  w.Member("RcvWnd", RcvWnd);
  w.Member("DataShard", DataShard);
  w.Member("ParityShard", ParityShard);
  w.Member("DSCP", DSCP);
  w.Member("NoComp", NoComp);
  w.Member("AckNodelay", AckNodelay);
  w.Member("NoDelay", NoDelay);
  w.Member("Interval", Interval);
  w.Member("Resend", Resend);
  w.Member("NoCongestion", NoCongestion);
  w.Member("SockBuf", SockBuf);
  w.Member("SmuxVer", SmuxVer);
  w.Member("SmuxBuf", SmuxBuf);
  w.Member("FrameSize", FrameSize);
  w.Member("StreamBuf", StreamBuf);
  w.Member("KeepAlive", KeepAlive);
  w.EndObject();
}

// A plain member-by-member copy with no defaults or range checks applied, so zero and empty values
// pass to the server record as they are.
config::KcpTun KcpTun::Build() const {
  config::KcpTun k;
  k.Enable = Enable;
  k.Key = Key;
  k.Crypt = Crypt;
  k.Mode = Mode;
  k.Conn = Conn;
  k.AutoExpire = AutoExpire;
  k.ScavengeTTL = ScavengeTTL;
  k.MTU = MTU;
  k.RateLimit = RateLimit;
  k.SndWnd = SndWnd;
  k.RcvWnd = RcvWnd;
  k.DataShard = DataShard;
  k.ParityShard = ParityShard;
  k.DSCP = DSCP;
  k.NoComp = NoComp;
  k.AckNodelay = AckNodelay;
  k.NoDelay = NoDelay;
  k.Interval = Interval;
  k.Resend = Resend;
  k.NoCongestion = NoCongestion;
  k.SockBuf = SockBuf;
  k.SmuxVer = SmuxVer;
  k.SmuxBuf = SmuxBuf;
  k.FrameSize = FrameSize;
  k.StreamBuf = StreamBuf;
  k.KeepAlive = KeepAlive;
  return k;
}

void ShadowTLSHandshakeOptions::DescribeFields(structure::FieldList<ShadowTLSHandshakeOptions>& f) {
  f.Add("Dest", R"(inbound:"dest")", &ShadowTLSHandshakeOptions::Dest);
  f.Add("Proxy", R"(inbound:"proxy,omitempty")", &ShadowTLSHandshakeOptions::Proxy);
}

void ShadowTLSHandshakeOptions::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("Dest", Dest);
  w.Member("Proxy", Proxy);
  w.EndObject();
}

void ShadowTLSUser::DescribeFields(structure::FieldList<ShadowTLSUser>& f) {
  f.Add("Name", R"(inbound:"name,omitempty")", &ShadowTLSUser::Name);
  f.Add("Password", R"(inbound:"password,omitempty")", &ShadowTLSUser::Password);
}

void ShadowTLSUser::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("Name", Name);
  w.Member("Password", Password);
  w.EndObject();
}

// Users and HandshakeForServerName are optional containers, so the record can tell a key that was
// not given from one given with no entries. Build keeps that difference.
void ShadowTLS::DescribeFields(structure::FieldList<ShadowTLS>& f) {
  f.Add("Enable", R"(inbound:"enable")", &ShadowTLS::Enable);
  f.Add("Version", R"(inbound:"version,omitempty")", &ShadowTLS::Version);
  f.Add("Password", R"(inbound:"password,omitempty")", &ShadowTLS::Password);
  f.Add("Users", R"(inbound:"users,omitempty")", &ShadowTLS::Users);
  f.Add("Handshake", R"(inbound:"handshake,omitempty")", &ShadowTLS::Handshake);
  f.Add("HandshakeForServerName", R"(inbound:"handshake-for-server-name,omitempty")",
        &ShadowTLS::HandshakeForServerName);
  f.Add("StrictMode", R"(inbound:"strict-mode,omitempty")", &ShadowTLS::StrictMode);
  f.Add("WildcardSNI", R"(inbound:"wildcard-sni,omitempty")", &ShadowTLS::WildcardSNI);
}

void ShadowTLS::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("Enable", Enable);
  w.Member("Version", Version);
  w.Member("Password", Password);
  w.Member("Users", Users);
  w.Member("Handshake", Handshake);
  w.Member("HandshakeForServerName", HandshakeForServerName);
  w.Member("StrictMode", StrictMode);
  w.Member("WildcardSNI", WildcardSNI);
  w.EndObject();
}

// Converts the record and the records nested in it. The scalars are copied as they are, while
// users and handshakes go through their own Build.
config::ShadowTLS ShadowTLS::Build() const {
  config::ShadowTLS s;
  s.Enable = Enable;
  s.Version = Version;
  s.Password = Password;
  // An unset list stays unset in the result, and a list that is present but empty becomes present
  // but empty, because emplace runs before the loop. Without emplace, push_back through the
  // disengaged optional would be undefined behaviour.
  if (Users) {
    s.Users.emplace();
    for (const auto& u : *Users) s.Users->push_back(u.Build());
  }
  s.Handshake = Handshake.Build();
  // The same rule holds for the map: emplace first, then one converted handshake per server name.
  // With two names configured the result has two entries under the same keys, and with the key
  // absent the result stays unset.
  if (HandshakeForServerName) {
    s.HandshakeForServerName.emplace();
    for (const auto& [name, h] : *HandshakeForServerName) (*s.HandshakeForServerName)[name] = h.Build();
  }
  s.StrictMode = StrictMode;
  s.WildcardSNI = WildcardSNI;
  return s;
}

// Two records are equal when their kinds match and their printed texts are identical, so a field
// counts only if optionToString writes it. The kind is compared as well because records of
// different kinds can print the same members: RedirOption, for one, prints nothing beyond the base
// fields.
bool Option::Equal(const constant::InboundConfig& other) const {
  // The pointer form of dynamic_cast yields null for a config that is not derived from Option, so
  // a foreign type compares as unequal instead of throwing.
  const auto* o = dynamic_cast<const Option*>(&other);
  if (o == nullptr) return false;
  return Kind() == o->Kind() && optionToString() == o->optionToString();
}

// ---- the base ----

Result<BaseParts> NewBase(BaseOption& option) {
  if (option.Listen.empty()) option.Listen = "0.0.0.0";
  auto addr = netip::ParseAddr(option.Listen);
  if (!addr) return addr.error();
  // Port is text that may name several ports or ranges, parsed as 16-bit unsigned values. A parse
  // failure is returned to the caller before any listener object exists.
  auto ports = utils::NewUnsignedRanges<uint16_t>(option.Port);
  if (!ports) return ports.error();
  return BaseParts{*addr, std::move(*ports)};
}

std::string RawAddressOf(const netip::Addr& addr, const utils::IntRanges<uint16_t>& ports) {
  std::string host = addr.String();
  // A colon in the host text marks an IPv6 address. The brackets keep its own colons apart from
  // the one before the port: ::1 with port 80 becomes [::1]:80.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  // With no ports configured a single address with port 0 is produced, which by socket convention
  // asks the system to choose a free port. Returning an empty string instead would leave nothing
  // to listen on.
  if (ports.empty()) return host + ":0";
  std::string out;
  ports.Range([&](uint16_t port) {
    if (!out.empty()) out.push_back(',');
    out += host;
    out.push_back(':');
    out += std::to_string(port);
    // Returning true asks Range to go on to the next port.
    return true;
  });
  return out;
}

Base::Base(OptionPtr config, BaseParts parts)
    : config_(std::move(config)), listenAddr_(parts.listenAddr), ports_(std::move(parts.ports)) {
  // Reads the name through config_ because the parameter was moved from in the initialiser list
  // and is null by now. The config must not be null, since it is dereferenced here.
  name_ = config_->Base().NameStr;
}

std::string Base::RawAddress() const { return RawAddressOf(listenAddr_, ports_); }

// Goes through the joined text, so the list always matches what RawAddress reports. Two ports on
// one host give two entries, and each entry becomes its own listener in the Listen methods that
// loop over this list.
std::vector<std::string> Base::Addresses() const { return core::inbound::SplitListen(RawAddress()); }

// ---- option records of the local kinds ----

namespace {
// The TLS key group of an option record, in field order.
template <class O>
void DescribeKeyFields(structure::FieldList<O>& f) {
  // Taking the members through O lets unrelated option types share these keys without a common
  // base, provided each declares the five members under these names. SocksOption does not use this
  // helper, as it has to cast its member pointers.
  f.Add("Certificate", R"(inbound:"certificate,omitempty")", &O::Certificate);
  f.Add("PrivateKey", R"(inbound:"private-key,omitempty")", &O::PrivateKey);
  f.Add("ClientAuthType", R"(inbound:"client-auth-type,omitempty")", &O::ClientAuthType);
  f.Add("ClientAuthCert", R"(inbound:"client-auth-cert,omitempty")", &O::ClientAuthCert);
  f.Add("EchKey", R"(inbound:"ech-key,omitempty")", &O::EchKey);
}

// Must list the same five members as DescribeKeyFields. A key that can be configured but is not
// written here would be invisible to Option::Equal.
template <class O>
void WriteKeyFields(json::Writer& w, const O& o) {
  w.Member("Certificate", o.Certificate);
  w.Member("PrivateKey", o.PrivateKey);
  w.Member("ClientAuthType", o.ClientAuthType);
  w.Member("ClientAuthCert", o.ClientAuthCert);
  w.Member("EchKey", o.EchKey);
}

// For records whose REALITY settings directly follow the key group, as in HTTP and SOCKS. Trojan
// and VLESS write AllowInsecure between the two, so they call WriteKeyFields and add REALITY
// themselves.
template <class O>
void WriteTLSFields(json::Writer& w, const O& o) {
  WriteKeyFields(w, o);
  w.Member("RealityConfig", o.RealityCfg);
}

// The carriers and the key group of the Trojan and VMess records.
template <class O>
void DescribeCarrierFields(structure::FieldList<O>& f) {
  f.Add("Users", R"(inbound:"users")", &O::Users);
  f.Add("WsPath", R"(inbound:"ws-path,omitempty")", &O::WsPath);
  f.Add("GrpcServiceName", R"(inbound:"grpc-service-name,omitempty")", &O::GrpcServiceName);
  DescribeKeyFields(f);
}

// Writes the members in the order DescribeCarrierFields declares them. VLESS has further members
// between these, such as Decryption and XHTTPConfig, so it writes its list out by hand.
template <class O>
void WriteCarrierFields(json::Writer& w, const O& o) {
  w.Member("Users", o.Users);
  w.Member("WsPath", o.WsPath);
  w.Member("GrpcServiceName", o.GrpcServiceName);
  WriteKeyFields(w, o);
}
}  // namespace

void HTTPOption::DescribeFields(structure::FieldList<HTTPOption>& f) {
  // Embed takes the base record in without a key of its own, so name, listen, port, rule and proxy
  // sit beside `users` in the config and not below a nested entry.
  f.Embed("BaseOption", &HTTPOption::Base_);
  f.Add("Users", R"(inbound:"users,omitempty")", &HTTPOption::Users);
  DescribeKeyFields(f);
  f.Add("RealityConfig", R"(inbound:"reality-config,omitempty")", &HTTPOption::RealityCfg);
}

// The result is the identity of the record for Option::Equal. Any member added to the record must
// also be written here, or two configs that differ only in that member compare as equal.
std::string HTTPOption::optionToString() const {
  json::Writer w;
  w.BeginObject();
  Base_.WriteFields(w);
  w.Member("Users", Users);
  WriteTLSFields(w, *this);
  w.EndObject();
  return w.Take();
}

template <class R>
void SocksOption::Describe(structure::FieldList<R>& f) {
  // One body describes both SocksOption and MixedOption. The address of an inherited member has
  // the type of a pointer into SocksOption, even when it is taken for MixedOption, so each one is
  // cast to a pointer into R to match FieldList<R>. The conversion from base to derived member
  // pointer is an ordinary static_cast.
  f.Embed("BaseOption", static_cast<BaseOption R::*>(&SocksOption::Base_));
  f.Add("Users", R"(inbound:"users,omitempty")", static_cast<AuthUsers R::*>(&SocksOption::Users));
  f.Add("UDP", R"(inbound:"udp,omitempty")", static_cast<bool R::*>(&SocksOption::UDP));
  f.Add("Certificate", R"(inbound:"certificate,omitempty")", static_cast<std::string R::*>(&SocksOption::Certificate));
  f.Add("PrivateKey", R"(inbound:"private-key,omitempty")", static_cast<std::string R::*>(&SocksOption::PrivateKey));
  f.Add("ClientAuthType", R"(inbound:"client-auth-type,omitempty")",
        static_cast<std::string R::*>(&SocksOption::ClientAuthType));
  f.Add("ClientAuthCert", R"(inbound:"client-auth-cert,omitempty")",
        static_cast<std::string R::*>(&SocksOption::ClientAuthCert));
  f.Add("EchKey", R"(inbound:"ech-key,omitempty")", static_cast<std::string R::*>(&SocksOption::EchKey));
  f.Add("RealityConfig", R"(inbound:"reality-config,omitempty")",
        static_cast<RealityConfig R::*>(&SocksOption::RealityCfg));
}
// The template body lives only in this source file, so both instantiations have to be spelled out
// for other translation units to link against them. A further record type sharing this description
// needs its own line here.
template void SocksOption::Describe<SocksOption>(structure::FieldList<SocksOption>&);
template void SocksOption::Describe<MixedOption>(structure::FieldList<MixedOption>&);

std::string SocksOption::optionToString() const {
  json::Writer w;
  w.BeginObject();
  Base_.WriteFields(w);
  w.Member("Users", Users);
  w.Member("UDP", UDP);
  WriteTLSFields(w, *this);
  w.EndObject();
  return w.Take();
}

void RedirOption::DescribeFields(structure::FieldList<RedirOption>& f) {
  f.Embed("BaseOption", &RedirOption::Base_);
}

// The braces are still written around the base fields, so the text remains one complete JSON
// object although redir adds no settings of its own.
std::string RedirOption::optionToString() const {
  json::Writer w;
  w.BeginObject();
  Base_.WriteFields(w);
  w.EndObject();
  return w.Take();
}

void TProxyOption::DescribeFields(structure::FieldList<TProxyOption>& f) {
  f.Embed("BaseOption", &TProxyOption::Base_);
  f.Add("UDP", R"(inbound:"udp,omitempty")", &TProxyOption::UDP);
}

std::string TProxyOption::optionToString() const {
  json::Writer w;
  w.BeginObject();
  Base_.WriteFields(w);
  w.Member("UDP", UDP);
  w.EndObject();
  return w.Take();
}

void TunnelOption::DescribeFields(structure::FieldList<TunnelOption>& f) {
  f.Embed("BaseOption", &TunnelOption::Base_);
  // Network is a list: Tunnel::Listen walks it for every address, so one record can open both TCP
  // and UDP on the same port.
  f.Add("Network", R"(inbound:"network")", &TunnelOption::Network);
  f.Add("Target", R"(inbound:"target")", &TunnelOption::Target);
}

std::string TunnelOption::optionToString() const {
  json::Writer w;
  w.BeginObject();
  Base_.WriteFields(w);
  w.Member("Network", Network);
  w.Member("Target", Target);
  w.EndObject();
  return w.Take();
}

void SimpleObfs::DescribeFields(structure::FieldList<SimpleObfs>& f) {
  f.Add("Enable", R"(inbound:"enable,omitempty")", &SimpleObfs::Enable);
  f.Add("Mode", R"(inbound:"mode,omitempty")", &SimpleObfs::Mode);
}

void SimpleObfs::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("Enable", Enable);
  w.Member("Mode", Mode);
  w.EndObject();
}

// The four nested records are described by their own types and converted by their own Build when
// the ShadowSocks object is constructed.
void ShadowSocksOption::DescribeFields(structure::FieldList<ShadowSocksOption>& f) {
  f.Embed("BaseOption", &ShadowSocksOption::Base_);
  f.Add("Password", R"(inbound:"password")", &ShadowSocksOption::Password);
  f.Add("Cipher", R"(inbound:"cipher")", &ShadowSocksOption::Cipher);
  f.Add("UDP", R"(inbound:"udp,omitempty")", &ShadowSocksOption::UDP);
  f.Add("MuxOption", R"(inbound:"mux-option,omitempty")", &ShadowSocksOption::MuxOption);
  f.Add("ShadowTLS", R"(inbound:"shadow-tls,omitempty")", &ShadowSocksOption::ShadowTLS);
  f.Add("KcpTun", R"(inbound:"kcp-tun,omitempty")", &ShadowSocksOption::KcpTun);
  f.Add("SimpleObfs", R"(inbound:"simple-obfs,omitempty")", &ShadowSocksOption::SimpleObfs);
}

std::string ShadowSocksOption::optionToString() const {
  json::Writer w;
  w.BeginObject();
  Base_.WriteFields(w);
  w.Member("Password", Password);
  w.Member("Cipher", Cipher);
  w.Member("UDP", UDP);
  w.Member("MuxOption", MuxOption);
  w.Member("ShadowTLS", ShadowTLS);
  w.Member("KcpTun", KcpTun);
  w.Member("SimpleObfs", SimpleObfs);
  w.EndObject();
  return w.Take();
}

void TrojanUser::DescribeFields(structure::FieldList<TrojanUser>& f) {
  f.Add("Username", R"(inbound:"username,omitempty")", &TrojanUser::Username);
  f.Add("Password", R"(inbound:"password")", &TrojanUser::Password);
}

void TrojanUser::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("Username", Username);
  w.Member("Password", Password);
  w.EndObject();
}

void TrojanSSOption::DescribeFields(structure::FieldList<TrojanSSOption>& f) {
  f.Add("Enabled", R"(inbound:"enabled,omitempty")", &TrojanSSOption::Enabled);
  f.Add("Method", R"(inbound:"method,omitempty")", &TrojanSSOption::Method);
  f.Add("Password", R"(inbound:"password,omitempty")", &TrojanSSOption::Password);
}

void TrojanSSOption::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("Enabled", Enabled);
  w.Member("Method", Method);
  w.Member("Password", Password);
  w.EndObject();
}

void TrojanOption::DescribeFields(structure::FieldList<TrojanOption>& f) {
  f.Embed("BaseOption", &TrojanOption::Base_);
  DescribeCarrierFields(f);
  f.Add("AllowInsecure", R"(inbound:"allow-insecure,omitempty")", &TrojanOption::AllowInsecure);
  f.Add("RealityConfig", R"(inbound:"reality-config,omitempty")", &TrojanOption::RealityCfg);
  f.Add("MuxOption", R"(inbound:"mux-option,omitempty")", &TrojanOption::MuxOption);
  // The member is TrojanSSOption but the config key is `ss-option`; the comparison text uses the
  // member name.
  f.Add("TrojanSSOption", R"(inbound:"ss-option,omitempty")", &TrojanOption::TrojanSSOption);
}

std::string TrojanOption::optionToString() const {
  json::Writer w;
  w.BeginObject();
  Base_.WriteFields(w);
  WriteCarrierFields(w, *this);
  w.Member("AllowInsecure", AllowInsecure);
  w.Member("RealityConfig", RealityCfg);
  w.Member("MuxOption", MuxOption);
  w.Member("TrojanSSOption", TrojanSSOption);
  w.EndObject();
  return w.Take();
}

void VmessUserOption::DescribeFields(structure::FieldList<VmessUserOption>& f) {
  f.Add("Username", R"(inbound:"username,omitempty")", &VmessUserOption::Username);
  f.Add("UUID", R"(inbound:"uuid")", &VmessUserOption::UUID);
  // This key is spelled `alterId` in camel case, unlike the hyphenated keys used by the other
  // records.
  f.Add("AlterID", R"(inbound:"alterId,omitempty")", &VmessUserOption::AlterID);
}

void VmessUserOption::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("Username", Username);
  w.Member("UUID", UUID);
  w.Member("AlterID", AlterID);
  w.EndObject();
}

void VmessOption::DescribeFields(structure::FieldList<VmessOption>& f) {
  f.Embed("BaseOption", &VmessOption::Base_);
  DescribeCarrierFields(f);
  f.Add("RealityConfig", R"(inbound:"reality-config,omitempty")", &VmessOption::RealityCfg);
  f.Add("MuxOption", R"(inbound:"mux-option,omitempty")", &VmessOption::MuxOption);
}

std::string VmessOption::optionToString() const {
  json::Writer w;
  w.BeginObject();
  Base_.WriteFields(w);
  WriteCarrierFields(w, *this);
  w.Member("RealityConfig", RealityCfg);
  w.Member("MuxOption", MuxOption);
  w.EndObject();
  return w.Take();
}

void VlessUserOption::DescribeFields(structure::FieldList<VlessUserOption>& f) {
  f.Add("Username", R"(inbound:"username,omitempty")", &VlessUserOption::Username);
  f.Add("UUID", R"(inbound:"uuid")", &VlessUserOption::UUID);
  f.Add("Flow", R"(inbound:"flow,omitempty")", &VlessUserOption::Flow);
}

void VlessUserOption::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("Username", Username);
  w.Member("UUID", UUID);
  w.Member("Flow", Flow);
  w.EndObject();
}

void XHTTPConfig::DescribeFields(structure::FieldList<XHTTPConfig>& f) {
  f.Add("Path", R"(inbound:"path,omitempty")", &XHTTPConfig::Path);
  f.Add("Host", R"(inbound:"host,omitempty")", &XHTTPConfig::Host);
  f.Add("Mode", R"(inbound:"mode,omitempty")", &XHTTPConfig::Mode);
  // Each hyphenated key maps to one member, and the values are only carried along here. Every
  // member added must also get its place in Build, which works by position.
  f.Add("XPaddingBytes", R"(inbound:"x-padding-bytes,omitempty")", &XHTTPConfig::XPaddingBytes);
  f.Add("XPaddingObfsMode", R"(inbound:"x-padding-obfs-mode,omitempty")", &XHTTPConfig::XPaddingObfsMode);
  f.Add("XPaddingKey", R"(inbound:"x-padding-key,omitempty")", &XHTTPConfig::XPaddingKey);
  f.Add("XPaddingHeader", R"(inbound:"x-padding-header,omitempty")", &XHTTPConfig::XPaddingHeader);
  f.Add("XPaddingPlacement", R"(inbound:"x-padding-placement,omitempty")", &XHTTPConfig::XPaddingPlacement);
  f.Add("XPaddingMethod", R"(inbound:"x-padding-method,omitempty")", &XHTTPConfig::XPaddingMethod);
  f.Add("UplinkHTTPMethod", R"(inbound:"uplink-http-method,omitempty")", &XHTTPConfig::UplinkHTTPMethod);
  f.Add("SessionPlacement", R"(inbound:"session-placement,omitempty")", &XHTTPConfig::SessionPlacement);
  f.Add("SessionKey", R"(inbound:"session-key,omitempty")", &XHTTPConfig::SessionKey);
  f.Add("SeqPlacement", R"(inbound:"seq-placement,omitempty")", &XHTTPConfig::SeqPlacement);
  f.Add("SeqKey", R"(inbound:"seq-key,omitempty")", &XHTTPConfig::SeqKey);
  f.Add("UplinkDataPlacement", R"(inbound:"uplink-data-placement,omitempty")", &XHTTPConfig::UplinkDataPlacement);
  f.Add("UplinkDataKey", R"(inbound:"uplink-data-key,omitempty")", &XHTTPConfig::UplinkDataKey);
  f.Add("UplinkChunkSize", R"(inbound:"uplink-chunk-size,omitempty")", &XHTTPConfig::UplinkChunkSize);
  f.Add("NoSSEHeader", R"(inbound:"no-sse-header,omitempty")", &XHTTPConfig::NoSSEHeader);
  f.Add("ScStreamUpServerSecs", R"(inbound:"sc-stream-up-server-secs,omitempty")", &XHTTPConfig::ScStreamUpServerSecs);
  f.Add("ScMaxBufferedPosts", R"(inbound:"sc-max-buffered-posts,omitempty")", &XHTTPConfig::ScMaxBufferedPosts);
  f.Add("ScMaxEachPostBytes", R"(inbound:"sc-max-each-post-bytes,omitempty")", &XHTTPConfig::ScMaxEachPostBytes);
}

// Printing the built server form keeps a single member list for the text. The comparison therefore
// sees exactly what Build passes on.
void XHTTPConfig::WriteJSON(json::Writer& w) const { Build().WriteJSON(w); }

config::XHTTPConfig XHTTPConfig::Build() const {
  // Aggregate initialisation by position: the values must stand in the declaration order of
  // config::XHTTPConfig. Two swapped values of the same type would still compile and end up under
  // each other's names, so insert a new member at the matching place and not at the end by habit.
  return {Path,           Host,          Mode,           XPaddingBytes,        XPaddingObfsMode,     XPaddingKey,
          XPaddingHeader, XPaddingPlacement, XPaddingMethod, UplinkHTTPMethod, SessionPlacement,     SessionKey,
          SeqPlacement,   SeqKey,        UplinkDataPlacement, UplinkDataKey,   UplinkChunkSize,      NoSSEHeader,
          ScStreamUpServerSecs, ScMaxBufferedPosts, ScMaxEachPostBytes};
}

void VlessOption::DescribeFields(structure::FieldList<VlessOption>& f) {
  f.Embed("BaseOption", &VlessOption::Base_);
  f.Add("Users", R"(inbound:"users")", &VlessOption::Users);
  f.Add("Decryption", R"(inbound:"decryption,omitempty")", &VlessOption::Decryption);
  f.Add("WsPath", R"(inbound:"ws-path,omitempty")", &VlessOption::WsPath);
  f.Add("XHTTPConfig", R"(inbound:"xhttp-config,omitempty")", &VlessOption::XHTTPConfig);
  f.Add("GrpcServiceName", R"(inbound:"grpc-service-name,omitempty")", &VlessOption::GrpcServiceName);
  // The TLS keys sit between the gRPC name and AllowInsecure, and optionToString follows the same
  // sequence, which makes it easy to check one method against the other.
  DescribeKeyFields(f);
  f.Add("AllowInsecure", R"(inbound:"allow-insecure,omitempty")", &VlessOption::AllowInsecure);
  f.Add("RealityConfig", R"(inbound:"reality-config,omitempty")", &VlessOption::RealityCfg);
  f.Add("MuxOption", R"(inbound:"mux-option,omitempty")", &VlessOption::MuxOption);
}

std::string VlessOption::optionToString() const {
  json::Writer w;
  w.BeginObject();
  Base_.WriteFields(w);
  w.Member("Users", Users);
  w.Member("Decryption", Decryption);
  w.Member("WsPath", WsPath);
  w.Member("XHTTPConfig", XHTTPConfig);
  w.Member("GrpcServiceName", GrpcServiceName);
  WriteKeyFields(w, *this);
  w.Member("AllowInsecure", AllowInsecure);
  w.Member("RealityConfig", RealityCfg);
  w.Member("MuxOption", MuxOption);
  w.EndObject();
  return w.Take();
}

// ---- listener objects ----

namespace {

// Gives listeners of unrelated types one common interface, so Listeners can keep HTTP, SOCKS,
// redir, TProxy and tunnel objects in the same two vectors. It shares ownership of the listener,
// which lives at least as long as the adapter does.
template <class L>
class OpenedAdapter final : public Opened {
 public:
  explicit OpenedAdapter(std::shared_ptr<L> l) : l_(std::move(l)) {}
  std::string Address() const override { return l_->Address(); }
  Error Close() override { return l_->Close(); }

 private:
  std::shared_ptr<L> l_;
};

template <class L>
OpenedPtr Adapt(std::shared_ptr<L> l) {
  return std::make_shared<OpenedAdapter<L>>(std::move(l));
}

std::string JoinAddresses(const std::vector<OpenedPtr>& list, const char* scheme = "") {
  std::string out;
  for (const auto& l : list) {
    if (!out.empty()) out.push_back(',');
    out += scheme;
    out += l->Address();
  }
  return out;
}

// Builds the record for one address, so a caller with three ports calls it three times with the
// same settings. The user list is resolved to a store here, at the time of Listen and not when the
// config is read.
config::AuthServer ServerRecord(const std::string& addr, const AuthUsers& users, const std::string& certificate,
                                const std::string& privateKey, const std::string& clientAuthType,
                                const std::string& clientAuthCert, const std::string& echKey,
                                const RealityConfig& reality) {
  config::AuthServer s;
  s.Enable = true;
  s.Listen = addr;
  s.AuthStore = GetAuthStore(users);
  s.Certificate = certificate;
  s.PrivateKey = privateKey;
  s.ClientAuthType = clientAuthType;
  s.ClientAuthCert = clientAuthCert;
  s.EchKey = echKey;
  s.RealityConfig = reality.Build();
  return s;
}

}  // namespace

// Reports the stream listeners only. Packet listeners opened beside them do not appear; Tunnel
// overrides this to show both.
std::string Listeners::Address() const { return JoinAddresses(stream_); }

// A failure does not stop the loop: every listener gets its Close call, and the errors are
// gathered and joined at the end. Returning at the first error would leave the remaining ports
// open. Unlike Rollback, it keeps the entries in both lists.
Error Listeners::Close() {
  std::vector<Error> errs;
  for (const auto& l : stream_) {
    // StreamCloseFormat lets each kind supply its own wording. Whatever it returns must take the
    // address first and the error second.
    if (Error e = l->Close()) errs.push_back(Errorf(StreamCloseFormat(), l->Address(), e));
  }
  for (const auto& l : packet_) {
    if (Error e = l->Close()) errs.push_back(Errorf("close udp listener %s err: %w", l->Address(), e));
  }
  return Join(std::move(errs));
}

// Undoes a partly finished Listen. If the third of three ports cannot be opened, the two already
// stored are closed and both lists emptied, so no half-open inbound remains. Errors from these
// closes are dropped on purpose, and the error passed in is returned unchanged so that the caller
// sees the original cause.
Error Listeners::Rollback(Error e) {
  for (const auto& l : stream_) (void)l->Close();
  for (const auto& l : packet_) (void)l->Close();
  stream_.clear();
  packet_.clear();
  return e;
}

Error HTTP::Listen(constant::InboundHandlerPtr tunnel) {
  const HTTPOption& o = *option_;
  for (const std::string& addr : Addresses()) {
    auto s = ServerRecord(addr, o.Users, o.Certificate, o.PrivateKey, o.ClientAuthType, o.ClientAuthCert, o.EchKey,
                          o.RealityCfg);
    auto l = http::NewWithConfig(s, tunnel, MakeAdditions());
    if (!l) return Rollback(l.error());
    // Each listener is stored as soon as it opens, because Rollback can only close what the lists
    // hold.
    stream_.push_back(Adapt(*l));
  }
  // Logged after the loop because Address() is assembled from stream_, which is complete only by
  // now.
  log::Infoln("HTTP[%s] proxy listening at: %s", Name(), Address());
  return {};
}

// Serves both the SOCKS and the mixed inbound: IsMixed picks the stream listener type and the log
// text, and everything else is shared. With UDP on, two ports open four listeners, one stream and
// one packet listener for each address.
Error Socks::Listen(constant::InboundHandlerPtr tunnel) {
  const SocksOption& o = *option_;
  for (const std::string& addr : Addresses()) {
    auto s = ServerRecord(addr, o.Users, o.Certificate, o.PrivateKey, o.ClientAuthType, o.ClientAuthCert, o.EchKey,
                          o.RealityCfg);
    if (IsMixed()) {
      auto l = mixed::Listener::NewWithConfig(s, tunnel, MakeAdditions());
      if (!l) return Rollback(l.error());
      stream_.push_back(Adapt(*l));
    } else {
      auto l = socks::Listener::NewWithConfig(s, tunnel, MakeAdditions());
      if (!l) return Rollback(l.error());
      stream_.push_back(Adapt(*l));
    }
    if (udp_) {
      auto u = socks::UDPListener::NewUDP(addr, tunnel, MakeAdditions());
      // The stream listener for this same address is already in stream_, so a UDP failure closes
      // it too. An address is never left serving TCP alone when UDP was asked for.
      if (!u) return Rollback(u.error());
      packet_.push_back(Adapt(*u));
    }
  }
  if (IsMixed()) {
    log::Infoln("Mixed(http+socks)[%s] proxy listening at: %s", Name(), Address());
  } else {
    log::Infoln("SOCKS[%s] proxy listening at: %s", Name(), Address());
  }
  return {};
}

Error Redir::Listen(constant::InboundHandlerPtr tunnel) {
  for (const std::string& addr : Addresses()) {
    auto l = redir::New(addr, tunnel, MakeAdditions());
    if (!l) return Rollback(l.error());
    stream_.push_back(Adapt(*l));
  }
  log::Infoln("Redir[%s] proxy listening at: %s", Name(), Address());
  return {};
}

// Opens the stream listener first and then, if UDP is enabled, a packet listener on the same
// address. A failure of either one undoes all addresses opened so far.
Error TProxy::Listen(constant::InboundHandlerPtr tunnel) {
  for (const std::string& addr : Addresses()) {
    auto l = tproxy::New(addr, tunnel, MakeAdditions());
    if (!l) return Rollback(l.error());
    stream_.push_back(Adapt(*l));
    if (udp_) {
      auto u = tproxy::NewUDP(addr, tunnel, MakeAdditions());
      if (!u) return Rollback(u.error());
      packet_.push_back(Adapt(*u));
    }
  }
  log::Infoln("TProxy[%s] proxy listening at: %s", Name(), Address());
  return {};
}

Error Tunnel::Listen(constant::InboundHandlerPtr tunnel) {
  const TunnelOption& o = *option_;
  // The proxy name is passed to the listeners directly as well as through MakeAdditions. The
  // reference stays valid during the loop because option_ keeps the record alive.
  const std::string& proxy = o.Base_.SpecialProxy;
  for (const std::string& addr : Addresses()) {
    // Opens one listener for each pair of address and network: ports 53 and 54 with tcp and udp
    // give four.
    for (const std::string& network : o.Network) {
      if (network == "tcp") {
        auto l = tunnel::Listener::New(addr, o.Target, proxy, tunnel, MakeAdditions());
        if (!l) return Rollback(l.error());
        stream_.push_back(Adapt(*l));
      } else if (network == "udp") {
        auto u = tunnel::PacketConn::NewUDP(addr, o.Target, proxy, tunnel, MakeAdditions());
        if (!u) return Rollback(u.error());
        packet_.push_back(Adapt(*u));
      } else {
        // An unknown name is logged and skipped, and the other networks still open. The match is
        // exact, so "TCP" lands here as well. If no name is known, Listen still succeeds, with
        // both lists empty.
        log::Warnln("unknown network type: %s, passed", network);
      }
    }
  }
  log::Infoln("Tunnel[%s](%s)proxy listening at: %s", Name(), o.Target, Address());
  return {};
}

std::string Tunnel::Address() const {
  std::string tcp = JoinAddresses(stream_, "tcp://");
  const std::string udp = JoinAddresses(packet_, "udp://");
  if (!tcp.empty() && !udp.empty()) tcp.push_back(',');
  return tcp + udp;
}

namespace {
// A function-local static is built on first use, so SetServerMakers can be called during the
// start-up of another translation unit without depending on initialisation order. Later reads and
// writes are not locked, so install the makers before listeners start on other threads.
ServerMakers& Makers() {
  static ServerMakers m;
  return m;
}

// The record fields Trojan and VMess take alike from their options: the
// carriers, the TLS key group, REALITY and mux.
template <class Record, class O>
void CopyServerFields(Record& r, const O& o) {
  r.WsPath = o.WsPath;
  r.GrpcServiceName = o.GrpcServiceName;
  r.Certificate = o.Certificate;
  r.PrivateKey = o.PrivateKey;
  r.ClientAuthType = o.ClientAuthType;
  r.ClientAuthCert = o.ClientAuthCert;
  r.EchKey = o.EchKey;
  // REALITY and mux pass through Build because the record holds the server types, not the option
  // types. The remaining fields have matching members and are copied directly.
  r.RealityConfig = o.RealityCfg.Build();
  r.MuxOption = o.MuxOption.Build();
}
}  // namespace

// Replaces the whole set and does not merge: a maker left empty in the argument is empty
// afterwards, even if an earlier call had set it.
void SetServerMakers(ServerMakers makers) { Makers() = std::move(makers); }

// Empty until Serve has stored a handle. After that it joins the addresses the server itself
// reports, which may be several, since one handle serves the whole address list.
std::string ServerBase::Address() const {
  if (!l_) return "";
  std::string out;
  for (const auto& a : l_->AddrList()) {
    if (!out.empty()) out.push_back(',');
    out += a;
  }
  return out;
}

// Closing an inbound that never started, or whose Serve failed the first time, does nothing and
// returns an empty error.
Error ServerBase::Close() { return l_ ? l_->Close() : Error(); }

template <class Record>
Error ServerBase::Serve(
    const std::function<Result<ServerHandlePtr>(const Record&, constant::InboundHandlerPtr, Additions)>& make,
    const Record& record, std::string_view kind, std::string_view title, constant::InboundHandlerPtr tunnel) {
  // An empty std::function means no server of this kind was installed. The check turns that into
  // an error naming the kind; calling the empty function would throw std::bad_function_call.
  if (!make) return Error::New("listener type " + std::string(kind) + " is not available in this build");
  auto l = make(record, std::move(tunnel), MakeAdditions());
  if (!l) return l.error();
  // The handle has to be stored before the log line, because Address() reads it. On failure the
  // method returns earlier and leaves l_ untouched.
  l_ = *l;
  log::Infoln("%s[%s] proxy listening at: %s", title, Name(), Address());
  return {};
}

// The base constructor takes over config, so the settings are read from option_ from here on. The
// record is completed once in the constructor, and Listen only hands it over.
ShadowSocks::ShadowSocks(std::shared_ptr<ShadowSocksOption> config, BaseParts parts)
    : ServerInbound(std::move(config), std::move(parts)) {
  record_.Enable = true;
  // The full comma-joined list goes into one record, because a single server covers all ports. The
  // local kinds instead split the list and open one listener for each entry.
  record_.Listen = RawAddress();
  record_.Password = option_->Password;
  record_.Cipher = option_->Cipher;
  record_.Udp = option_->UDP;
  record_.MuxOption = option_->MuxOption.Build();
  record_.ShadowTLS = option_->ShadowTLS.Build();
  record_.KcpTun = option_->KcpTun.Build();
  record_.SimpleObfs = option_->SimpleObfs.Build();
}

Error ShadowSocks::Listen(constant::InboundHandlerPtr tunnel) {
  // The third argument is the kind named in the error when no maker is installed, and the fourth
  // is the title used in the log.
  return Serve(Makers().shadowsocks, record_, "shadowsocks", "ShadowSocks", std::move(tunnel));
}

Trojan::Trojan(std::shared_ptr<TrojanOption> config, BaseParts parts)
    : ServerInbound(std::move(config), std::move(parts)) {
  record_.Enable = true;
  record_.Listen = RawAddress();
  std::vector<config::TrojanUser> users;
  // Filled by position, user name first and password second, so the order must match
  // config::TrojanUser.
  for (const auto& u : option_->Users) users.push_back({u.Username, u.Password});
  record_.Users = std::move(users);
  // Copies the group shared with VMess; the fields set before and after it are the ones each kind
  // handles itself. AllowInsecure is not part of the group, so leaving out its line below would
  // keep the record's default.
  CopyServerFields(record_, *option_);
  record_.AllowInsecure = option_->AllowInsecure;
  record_.TrojanSSOption = {option_->TrojanSSOption.Enabled, option_->TrojanSSOption.Method,
                        option_->TrojanSSOption.Password};
}

Error Trojan::Listen(constant::InboundHandlerPtr tunnel) {
  return Serve(Makers().trojan, record_, "trojan", "Trojan", std::move(tunnel));
}

// Besides the users and the address, VMess needs only the shared fields, so there is nothing to
// add after CopyServerFields.
Vmess::Vmess(std::shared_ptr<VmessOption> config, BaseParts parts)
    : ServerInbound(std::move(config), std::move(parts)) {
  record_.Enable = true;
  record_.Listen = RawAddress();
  std::vector<config::VmessUser> users;
  for (const auto& u : option_->Users) users.push_back(config::VmessUser{u.Username, u.UUID, u.AlterID});
  record_.Users = std::move(users);
  CopyServerFields(record_, *option_);
}

Error Vmess::Listen(constant::InboundHandlerPtr tunnel) {
  return Serve(Makers().vmess, record_, "vmess", "Vmess", std::move(tunnel));
}

Vless::Vless(std::shared_ptr<VlessOption> config, BaseParts parts) : ServerInbound(std::move(config), std::move(parts)) {
  record_.Enable = true;
  record_.Listen = RawAddress();
  std::vector<config::VlessUser> users;
  for (const auto& u : option_->Users) users.push_back(config::VlessUser{u.Username, u.UUID, u.Flow});
  record_.Users = std::move(users);
  // Decryption and the XHTTP settings are set separately because the shared copy below does not
  // cover them: the Trojan and VMess options have no such members.
  record_.Decryption = option_->Decryption;
  record_.XHTTPConfig = option_->XHTTPConfig.Build();
  CopyServerFields(record_, *option_);
  record_.AllowInsecure = option_->AllowInsecure;
}

Error Vless::Listen(constant::InboundHandlerPtr tunnel) {
  return Serve(Makers().vless, record_, "vless", "Vless", std::move(tunnel));
}

// ---- constructors ----

namespace {
// The common path for the New functions: validate, then construct. NewBase works on the record
// through a reference before the pointer is moved into the object, so the default address it fills
// in is the one the object sees. On failure no object is made, and on success no port is open yet.
// The option pointer must not be null.
template <class Object, class Record>
Result<constant::InboundListenerPtr> Make(std::shared_ptr<Record> option) {
  auto parts = NewBase(option->Base());
  if (!parts) return parts.error();
  return constant::InboundListenerPtr(std::make_shared<Object>(std::move(option), std::move(*parts)));
}
}  // namespace

Result<constant::InboundListenerPtr> NewShadowSocks(std::shared_ptr<ShadowSocksOption> option) {
  return Make<ShadowSocks>(std::move(option));
}
Result<constant::InboundListenerPtr> NewTrojan(std::shared_ptr<TrojanOption> option) {
  return Make<Trojan>(std::move(option));
}
Result<constant::InboundListenerPtr> NewVmess(std::shared_ptr<VmessOption> option) {
  return Make<Vmess>(std::move(option));
}
Result<constant::InboundListenerPtr> NewVless(std::shared_ptr<VlessOption> option) {
  return Make<Vless>(std::move(option));
}
Result<constant::InboundListenerPtr> NewHTTP(std::shared_ptr<HTTPOption> option) {
  return Make<HTTP>(std::move(option));
}
Result<constant::InboundListenerPtr> NewSocks(std::shared_ptr<SocksOption> option) {
  return Make<Socks>(std::move(option));
}
// Follows the same steps as Make, but converts the pointer to the SocksOption base explicitly,
// since Mixed runs on the SOCKS code. Both pointers share one control block, so the MixedOption
// object itself stays alive and keeps its own dynamic type.
Result<constant::InboundListenerPtr> NewMixed(std::shared_ptr<MixedOption> option) {
  auto parts = NewBase(option->Base());
  if (!parts) return parts.error();
  return constant::InboundListenerPtr(
      std::make_shared<Mixed>(std::shared_ptr<SocksOption>(std::move(option)), std::move(*parts)));
}
Result<constant::InboundListenerPtr> NewRedir(std::shared_ptr<RedirOption> option) {
  return Make<Redir>(std::move(option));
}
Result<constant::InboundListenerPtr> NewTProxy(std::shared_ptr<TProxyOption> option) {
  return Make<TProxy>(std::move(option));
}
Result<constant::InboundListenerPtr> NewTunnel(std::shared_ptr<TunnelOption> option) {
  return Make<Tunnel>(std::move(option));
}

}  // namespace core::listener::inbound
