/*
 * Writes listener start-up records as JSON text. Each String() makes its own writer, opens one
 * object, adds members in a fixed order and hands the text out through Take. Nested records supply
 * a WriteJSON that emits one complete value, while the REALITY and mux parts go through free
 * functions, for which the caller writes the key first. Two styles meet here: the servers with
 * capitalised basic keys write their members empty or not, while those with lower-case keys leave
 * many unset ones out through IfSet.
 */
#include "core/listener/config/servers.h"

namespace core::listener::config {

namespace {

// A list that is always written: null when it holds nothing.
void AlwaysList(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.Key(key);
  // An empty list still gets its key: no short IDs gives "ShortID":null, not [] and not a missing
  // key.
  if (list.empty()) {
    w.Null();
  } else {
    w.Value(list);
  }
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Leaves out key and value when v is unset. What counts as unset follows the type: an optional
// without a value, false, zero, or an empty string or container. An optional that holds false or 0
// is written, so it can tell "set to zero" from "not set", which a plain bool or number cannot.
template <class T>
void IfSet(json::Writer& w, std::string_view key, const T& v) {
  if constexpr (IsOptional<T>::value) {
    if (!v) return;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v) return;
  } else if constexpr (std::is_integral_v<T>) {
    if (v == 0) return;
  } else {
    if (v.empty()) return;
  }
  w.Member(key, v);
}

// Emits the value alone, so w.Key must come first. Zeros are written: no limit set gives
// {"AfterBytes":0,"BytesPerSec":0,"BurstBytesPerSec":0}.
void WriteLimit(json::Writer& w, const RealityLimitFallback& l) {
  w.BeginObject();
  w.Member("AfterBytes", l.AfterBytes);
  w.Member("BytesPerSec", l.BytesPerSec);
  w.Member("BurstBytesPerSec", l.BurstBytesPerSec);
  w.EndObject();
}

}  // namespace

// Emits the value alone; the caller writes the key. A record left at its defaults still gives a
// full object, with both lists as null and the two limits as objects of zeros.
void WriteReality(json::Writer& w, const RealityConfig& c) {
  w.BeginObject();
  w.Member("Dest", c.Dest);
  w.Member("PrivateKey", c.PrivateKey);
  AlwaysList(w, "ShortID", c.ShortID);
  AlwaysList(w, "ServerNames", c.ServerNames);
  w.Member("MaxTimeDifference", c.MaxTimeDifference);
  w.Member("Proxy", c.Proxy);
  // Key and value are separate calls because RealityLimitFallback has no WriteJSON of its own.
  w.Key("LimitFallbackUpload");
  WriteLimit(w, c.LimitFallbackUpload);
  w.Key("LimitFallbackDownload");
  WriteLimit(w, c.LimitFallbackDownload);
  w.EndObject();
}

// The caller writes the key here too. brutal is an object even when nothing is set: with
// everything off the result is {"brutal":{"enabled":false}}.
void WriteMux(json::Writer& w, const MuxOption& m) {
  w.BeginObject();
  IfSet(w, "padding", m.Padding);
  w.Key("brutal").BeginObject();
  w.Member("enabled", m.Brutal.Enabled);
  IfSet(w, "up", m.Brutal.Up);
  IfSet(w, "down", m.Brutal.Down);
  w.EndObject();
  w.EndObject();
}

// Writes one whole object with no key, so it can stand as a list element as well as a member's
// value.
void ShadowTLSUser::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("Name", Name);
  w.Member("Password", Password);
  w.EndObject();
}

void ShadowTLSHandshakeOptions::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("Dest", Dest);
  w.Member("Proxy", Proxy);
  w.EndObject();
}

// No member depends on its value here, so the set of keys is the same for every record, disabled
// ones included.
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

// The keys are literals apart from the field names, and some differ by more than case, such as nc
// for NoCongestion. Renaming a field leaves the output as it is; changing a literal changes it.
// Zeros and false values are written.
void KcpTun::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("enable", Enable);
  w.Member("key", Key);
  w.Member("crypt", Crypt);
  w.Member("mode", Mode);
  w.Member("conn", Conn);
  w.Member("autoexpire", AutoExpire);
  w.Member("scavengettl", ScavengeTTL);
  w.Member("mtu", MTU);
  w.Member("ratelimit", RateLimit);
  w.Member("sndwnd", SndWnd);
  w.Member("rcvwnd", RcvWnd);
  w.Member("datashard", DataShard);
  w.Member("parityshard", ParityShard);
  w.Member("dscp", DSCP);
  w.Member("nocomp", NoComp);
  w.Member("acknodelay", AckNodelay);
  w.Member("nodelay", NoDelay);
  w.Member("interval", Interval);
  w.Member("resend", Resend);
  w.Member("nc", NoCongestion);
  w.Member("sockbuf", SockBuf);
  w.Member("smuxver", SmuxVer);
  w.Member("smuxbuf", SmuxBuf);
  w.Member("framesize", FrameSize);
  w.Member("streambuf", StreamBuf);
  w.Member("keepalive", KeepAlive);
  w.EndObject();
}

void SimpleObfs::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("Enable", Enable);
  w.Member("Mode", Mode);
  w.EndObject();
}

// The basic settings have capitalised keys, the four add-ons hyphenated ones. The add-ons are
// written even when disabled.
std::string ShadowsocksServer::String() const {
  json::Writer w;
  w.BeginObject();
  w.Member("Enable", Enable);
  w.Member("Listen", Listen);
  w.Member("Password", Password);
  w.Member("Cipher", Cipher);
  w.Member("Udp", Udp);
  w.Key("mux-option");
  // Within this method MuxOption names the field, which hides the type of the same name.
  WriteMux(w, MuxOption);
  w.Member("shadow-tls", ShadowTLS);
  w.Member("kcp-tun", KcpTun);
  w.Member("simple-obfs", SimpleObfs);
  w.EndObject();
  return w.Take();
}

void VmessUser::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("Username", Username);
  w.Member("UUID", UUID);
  w.Member("AlterID", AlterID);
  w.EndObject();
}

// RealityConfig and mux-option are written whether or not they are in use, so a reader must look
// at their contents, not at the presence of the key.
std::string VmessServer::String() const {
  json::Writer w;
  w.BeginObject();
  w.Member("Enable", Enable);
  w.Member("Listen", Listen);
  w.Member("Users", Users);
  w.Member("WsPath", WsPath);
  w.Member("GrpcServiceName", GrpcServiceName);
  w.Member("Certificate", Certificate);
  w.Member("PrivateKey", PrivateKey);
  w.Member("ClientAuthType", ClientAuthType);
  w.Member("ClientAuthCert", ClientAuthCert);
  w.Member("EchKey", EchKey);
  w.Key("RealityConfig");
  WriteReality(w, RealityConfig);
  w.Key("mux-option");
  WriteMux(w, MuxOption);
  w.EndObject();
  return w.Take();
}

std::string TuicServer::String() const {
  json::Writer w;
  w.BeginObject();
  w.Member("enable", Enable);
  w.Member("listen", Listen);
  IfSet(w, "token", Token);
  IfSet(w, "users", Users);
  w.Member("certificate", Certificate);
  w.Member("private-key", PrivateKey);
  IfSet(w, "client-auth-type", ClientAuthType);
  IfSet(w, "client-auth-cert", ClientAuthCert);
  w.Member("ech-key", EchKey);
  IfSet(w, "congestion-controller", CongestionController);
  // If this is a plain number, 0 and "not set" look the same in the text: the key is absent for
  // both.
  IfSet(w, "max-idle-time", MaxIdleTime);
  IfSet(w, "authentication-timeout", AuthenticationTimeout);
  IfSet(w, "alpn", ALPN);
  IfSet(w, "max-udp-relay-packet-size", MaxUdpRelayPacketSize);
  IfSet(w, "max-datagram-frame-size", MaxDatagramFrameSize);
  IfSet(w, "cwnd", CWND);
  IfSet(w, "bbr-profile", BBRProfile);
  w.Key("mux-option");
  WriteMux(w, MuxOption);
  w.EndObject();
  return w.Take();
}

// enable, listen, certificate and private-key are always there; the rest appear just when set,
// ech-key among them, which TuicServer always writes.
std::string AnyTLSServer::String() const {
  json::Writer w;
  w.BeginObject();
  w.Member("enable", Enable);
  w.Member("listen", Listen);
  IfSet(w, "users", Users);
  w.Member("certificate", Certificate);
  w.Member("private-key", PrivateKey);
  IfSet(w, "client-auth-type", ClientAuthType);
  IfSet(w, "client-auth-cert", ClientAuthCert);
  IfSet(w, "ech-key", EchKey);
  IfSet(w, "allow-insecure", AllowInsecure);
  IfSet(w, "padding-scheme", PaddingScheme);
  w.EndObject();
  return w.Take();
}

// Each member goes through IfSet, so a record with nothing set gives {}.
void Hysteria2RealmOption::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  IfSet(w, "enable", Enable);
  IfSet(w, "server-url", ServerURL);
  IfSet(w, "token", Token);
  IfSet(w, "realm-id", RealmID);
  IfSet(w, "stun-servers", STUNServers);
  IfSet(w, "sni", SNI);
  IfSet(w, "skip-cert-verify", SkipCertVerify);
  IfSet(w, "fingerprint", Fingerprint);
  IfSet(w, "certificate", Certificate);
  IfSet(w, "private-key", PrivateKey);
  IfSet(w, "alpn", ALPN);
  IfSet(w, "proxy", Proxy);
  w.EndObject();
}

std::string Hysteria2Server::String() const {
  json::Writer w;
  w.BeginObject();
  w.Member("enable", Enable);
  w.Member("listen", Listen);
  IfSet(w, "users", Users);
  // Each key is judged alone: an obfs-password is written even if obfs itself is empty.
  IfSet(w, "obfs", Obfs);
  IfSet(w, "obfs-password", ObfsPassword);
  IfSet(w, "obfs-min-packet-size", ObfsMinPacketSize);
  IfSet(w, "obfs-max-packet-size", ObfsMaxPacketSize);
  w.Member("certificate", Certificate);
  w.Member("private-key", PrivateKey);
  IfSet(w, "client-auth-type", ClientAuthType);
  IfSet(w, "client-auth-cert", ClientAuthCert);
  IfSet(w, "ech-key", EchKey);
  IfSet(w, "max-idle-time", MaxIdleTime);
  IfSet(w, "alpn", ALPN);
  IfSet(w, "up", Up);
  IfSet(w, "down", Down);
  IfSet(w, "ignore-client-bandwidth", IgnoreClientBandwidth);
  IfSet(w, "masquerade", Masquerade);
  IfSet(w, "cwnd", CWND);
  IfSet(w, "bbr-profile", BBRProfile);
  IfSet(w, "udp-mtu", UdpMTU);
  w.Key("mux-option");
  WriteMux(w, MuxOption);
  // The key is always present: unset options appear as "realm-opts":{}, since the record decides
  // inside its own WriteJSON what to leave out.
  w.Member("realm-opts", RealmOpts);
  IfSet(w, "initial-stream-receive-window", InitialStreamReceiveWindow);
  IfSet(w, "max-stream-receive-window", MaxStreamReceiveWindow);
  IfSet(w, "initial-connection-receive-window", InitialConnectionReceiveWindow);
  IfSet(w, "max-connection-receive-window", MaxConnectionReceiveWindow);
  w.EndObject();
  return w.Take();
}

std::string Hysteria2RealmServer::String() const {
  json::Writer w;
  w.BeginObject();
  w.Member("enable", Enable);
  w.Member("listen", Listen);
  w.Member("token", Token);
  IfSet(w, "max-realms", MaxRealms);
  IfSet(w, "max-realms-per-ip", MaxRealmsPerIP);
  IfSet(w, "trusted-proxy-header", TrustedProxyHeader);
  IfSet(w, "realm-name-pattern", RealmNamePattern);
  w.Member("certificate", Certificate);
  w.Member("private-key", PrivateKey);
  IfSet(w, "client-auth-type", ClientAuthType);
  IfSet(w, "client-auth-cert", ClientAuthCert);
  IfSet(w, "ech-key", EchKey);
  IfSet(w, "alpn", ALPN);
  w.EndObject();
  return w.Take();
}

std::string SudokuServer::String() const {
  json::Writer w;
  w.BeginObject();
  w.Member("enable", Enable);
  w.Member("listen", Listen);
  w.Member("key", Key);
  IfSet(w, "aead-method", AEADMethod);
  // Minimum and maximum are judged separately, so one can appear without the other. Whether a 0 is
  // shown depends on the field's type: dropped for a plain integer, kept for an optional.
  IfSet(w, "padding-min", PaddingMin);
  IfSet(w, "padding-max", PaddingMax);
  IfSet(w, "table-type", TableType);
  IfSet(w, "handshake-timeout", HandshakeTimeoutSecond);
  IfSet(w, "enable-pure-downlink", EnablePureDownlink);
  // The single table and the list have their own keys, and neither suppresses the other.
  IfSet(w, "custom-table", CustomTable);
  IfSet(w, "custom-tables", CustomTables);
  IfSet(w, "disable-http-mask", DisableHTTPMask);
  IfSet(w, "http-mask-mode", HTTPMaskMode);
  IfSet(w, "path-root", PathRoot);
  IfSet(w, "fallback", Fallback);
  w.Key("mux-option");
  WriteMux(w, MuxOption);
  w.EndObject();
  return w.Take();
}

void TrojanUser::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("Username", Username);
  w.Member("Password", Password);
  w.EndObject();
}

// Method and Password are written even while Enabled is false, so the text still shows a disabled
// option's values.
void TrojanSSOption::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("Enabled", Enabled);
  w.Member("Method", Method);
  w.Member("Password", Password);
  w.EndObject();
}

std::string TrojanServer::String() const {
  json::Writer w;
  w.BeginObject();
  w.Member("Enable", Enable);
  w.Member("Listen", Listen);
  w.Member("Users", Users);
  w.Member("WsPath", WsPath);
  w.Member("GrpcServiceName", GrpcServiceName);
  w.Member("Certificate", Certificate);
  w.Member("PrivateKey", PrivateKey);
  w.Member("ClientAuthType", ClientAuthType);
  w.Member("ClientAuthCert", ClientAuthCert);
  w.Member("EchKey", EchKey);
  w.Member("AllowInsecure", AllowInsecure);
  w.Key("RealityConfig");
  WriteReality(w, RealityConfig);
  // The key is MuxOption here, where the other servers with a mux part write mux-option; the value
  // has the same form.
  w.Key("MuxOption");
  WriteMux(w, MuxOption);
  w.Member("TrojanSSOption", TrojanSSOption);
  w.EndObject();
  return w.Take();
}

// ech-key stands even when empty, as in TuicServer, and no mux part is written.
std::string TrustTunnelServer::String() const {
  json::Writer w;
  w.BeginObject();
  w.Member("enable", Enable);
  w.Member("listen", Listen);
  IfSet(w, "users", Users);
  w.Member("certificate", Certificate);
  w.Member("private-key", PrivateKey);
  IfSet(w, "client-auth-type", ClientAuthType);
  IfSet(w, "client-auth-cert", ClientAuthCert);
  w.Member("ech-key", EchKey);
  IfSet(w, "network", Network);
  IfSet(w, "congestion-controller", CongestionController);
  IfSet(w, "cwnd", CWND);
  IfSet(w, "bbr-profile", BBRProfile);
  w.EndObject();
  return w.Take();
}

void VlessUser::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("Username", Username);
  w.Member("UUID", UUID);
  w.Member("Flow", Flow);
  w.EndObject();
}

// Members are written empty or not, so two configurations can be compared key by key.
void XHTTPConfig::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("Path", Path);
  w.Member("Host", Host);
  w.Member("Mode", Mode);
  w.Member("XPaddingBytes", XPaddingBytes);
  w.Member("XPaddingObfsMode", XPaddingObfsMode);
  w.Member("XPaddingKey", XPaddingKey);
  w.Member("XPaddingHeader", XPaddingHeader);
  w.Member("XPaddingPlacement", XPaddingPlacement);
  w.Member("XPaddingMethod", XPaddingMethod);
  w.Member("UplinkHTTPMethod", UplinkHTTPMethod);
  w.Member("SessionPlacement", SessionPlacement);
  w.Member("SessionKey", SessionKey);
  w.Member("SeqPlacement", SeqPlacement);
  w.Member("SeqKey", SeqKey);
  w.Member("UplinkDataPlacement", UplinkDataPlacement);
  w.Member("UplinkDataKey", UplinkDataKey);
  w.Member("UplinkChunkSize", UplinkChunkSize);
  w.Member("NoSSEHeader", NoSSEHeader);
  w.Member("ScStreamUpServerSecs", ScStreamUpServerSecs);
  w.Member("ScMaxBufferedPosts", ScMaxBufferedPosts);
  w.Member("ScMaxEachPostBytes", ScMaxEachPostBytes);
  w.EndObject();
}

// Users, XHTTPConfig, RealityConfig and mux-option are nested through the one writer, so each must
// close what it opens before the next key is written.
std::string VlessServer::String() const {
  json::Writer w;
  w.BeginObject();
  w.Member("Enable", Enable);
  w.Member("Listen", Listen);
  w.Member("Users", Users);
  w.Member("Decryption", Decryption);
  w.Member("WsPath", WsPath);
  w.Member("XHTTPConfig", XHTTPConfig);
  w.Member("GrpcServiceName", GrpcServiceName);
  w.Member("Certificate", Certificate);
  w.Member("PrivateKey", PrivateKey);
  w.Member("ClientAuthType", ClientAuthType);
  w.Member("ClientAuthCert", ClientAuthCert);
  w.Member("EchKey", EchKey);
  w.Member("AllowInsecure", AllowInsecure);
  w.Key("RealityConfig");
  WriteReality(w, RealityConfig);
  w.Key("mux-option");
  WriteMux(w, MuxOption);
  w.EndObject();
  return w.Take();
}

}  // namespace core::listener::config
