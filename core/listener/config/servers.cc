#include "core/listener/config/servers.h"

namespace core::listener::config {

namespace {

// A list that is always written: null when it holds nothing.
void AlwaysList(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.Key(key);
  if (list.empty()) {
    w.Null();
  } else {
    w.Value(list);
  }
}

template <class T>
void IfSet(json::Writer& w, std::string_view key, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!v) return;
  } else if constexpr (std::is_integral_v<T>) {
    if (v == 0) return;
  } else {
    if (v.empty()) return;
  }
  w.Member(key, v);
}

void WriteLimit(json::Writer& w, const RealityLimitFallback& l) {
  w.BeginObject();
  w.Member("AfterBytes", l.AfterBytes);
  w.Member("BytesPerSec", l.BytesPerSec);
  w.Member("BurstBytesPerSec", l.BurstBytesPerSec);
  w.EndObject();
}

}  // namespace

void WriteReality(json::Writer& w, const RealityConfig& c) {
  w.BeginObject();
  w.Member("Dest", c.Dest);
  w.Member("PrivateKey", c.PrivateKey);
  AlwaysList(w, "ShortID", c.ShortID);
  AlwaysList(w, "ServerNames", c.ServerNames);
  w.Member("MaxTimeDifference", c.MaxTimeDifference);
  w.Member("Proxy", c.Proxy);
  w.Key("LimitFallbackUpload");
  WriteLimit(w, c.LimitFallbackUpload);
  w.Key("LimitFallbackDownload");
  WriteLimit(w, c.LimitFallbackDownload);
  w.EndObject();
}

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

std::string ShadowsocksServer::String() const {
  json::Writer w;
  w.BeginObject();
  w.Member("Enable", Enable);
  w.Member("Listen", Listen);
  w.Member("Password", Password);
  w.Member("Cipher", Cipher);
  w.Member("Udp", Udp);
  w.Key("mux-option");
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

}  // namespace core::listener::config
