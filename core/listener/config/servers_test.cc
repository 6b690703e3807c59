// The server records' texts: one all-empty and one all-set record of each, and the
// TUIC users map in two insertion orders.
#include "core/listener/config/servers.h"

#include <gtest/gtest.h>

namespace core::listener::config {
namespace servers_test {

// A default MuxOption. Padding is left out while false, but the brutal record stays and writes its
// enabled flag; its up and down are left out while empty.
const std::string kEmptyMux = R"({"brutal":{"enabled":false}})";
// The text of what FullMux() returns; change the two together.
const std::string kFullMux = R"({"padding":true,"brutal":{"enabled":true,"up":"10 Mbps","down":"20 Mbps"}})";
// A default RealityConfig: both lists are null and both fallback limits are written out with
// zeros.
const std::string kEmptyReality =
    R"({"Dest":"","PrivateKey":"","ShortID":null,"ServerNames":null,"MaxTimeDifference":0,"Proxy":"",)"
    R"("LimitFallbackUpload":{"AfterBytes":0,"BytesPerSec":0,"BurstBytesPerSec":0},)"
    R"("LimitFallbackDownload":{"AfterBytes":0,"BytesPerSec":0,"BurstBytesPerSec":0}})";

// Sets every multiplex member that the texts can show, so that the "if set" keys appear as well.
MuxOption FullMux() {
  MuxOption m;
  m.Padding = true;
  m.Brutal = {true, "10 Mbps", "20 Mbps"};
  return m;
}

// Compares whole texts, so a member that is added, renamed, moved or newly left out fails here.
TEST(ServerRecords, EmptyRecordsWriteEveryNestedRecord) {
  // The longest default text, because this record leaves nothing out: all the KCP settings appear
  // with their zeros, and both optional members of ShadowTLS appear as null.
  EXPECT_EQ(ShadowsocksServer{}.String(),
            R"({"Enable":false,"Listen":"","Password":"","Cipher":"","Udp":false,"mux-option":)" + kEmptyMux +
                R"(,"shadow-tls":{"Enable":false,"Version":0,"Password":"","Users":null,)"
                R"("Handshake":{"Dest":"","Proxy":""},"HandshakeForServerName":null,"StrictMode":false,"WildcardSNI":""},)"
                R"("kcp-tun":{"enable":false,"key":"","crypt":"","mode":"","conn":0,"autoexpire":0,"scavengettl":0,)"
                R"("mtu":0,"ratelimit":0,"sndwnd":0,"rcvwnd":0,"datashard":0,"parityshard":0,"dscp":0,"nocomp":false,)"
                R"("acknodelay":false,"nodelay":0,"interval":0,"resend":0,"nc":0,"sockbuf":0,"smuxver":0,"smuxbuf":0,)"
                R"("framesize":0,"streambuf":0,"keepalive":0},"simple-obfs":{"Enable":false,"Mode":""}})");
  EXPECT_EQ(VmessServer{}.String(),
            R"({"Enable":false,"Listen":"","Users":null,"WsPath":"","GrpcServiceName":"","Certificate":"",)"
            R"("PrivateKey":"","ClientAuthType":"","ClientAuthCert":"","EchKey":"","RealityConfig":)" +
                kEmptyReality + R"(,"mux-option":)" + kEmptyMux + "}");
  // The contrast to the two records above: token, users and the tuning numbers are missing
  // altogether, while the empty ech-key is still written.
  EXPECT_EQ(TuicServer{}.String(),
            R"({"enable":false,"listen":"","certificate":"","private-key":"","ech-key":"","mux-option":)" + kEmptyMux +
                "}");
}

// The Shadowsocks text is checked in fragments, the VMess and TUIC texts as a whole.
TEST(ServerRecords, FullRecords) {
  ShadowsocksServer ss;
  ss.Enable = true;
  ss.Listen = "127.0.0.1:8388";
  ss.Password = "pw";
  ss.Cipher = "aes-128-gcm";
  ss.Udp = true;
  ss.MuxOption = FullMux();
  ss.ShadowTLS.Enable = true;
  ss.ShadowTLS.Version = 3;
  // Present but empty, so the text must say [] where the default record says null.
  ss.ShadowTLS.Users = std::vector<ShadowTLSUser>{};
  ss.ShadowTLS.Handshake = {"a.test:443", "DIRECT"};
  // Given with z.test first on purpose: the expected text has b.test first. The empty proxy of
  // z.test must still be written.
  ss.ShadowTLS.HandshakeForServerName = std::map<std::string, ShadowTLSHandshakeOptions>{
      {"z.test", {"z.test:443", ""}}, {"b.test", {"b.test:443", "p"}}};
  // Besides the flag, only the first and the last of the KCP settings are set, which ties down
  // both ends of that record without spelling out the middle.
  ss.KcpTun.Enable = true;
  ss.KcpTun.Key = "k";
  ss.KcpTun.KeepAlive = 10;
  ss.SimpleObfs = {true, "tls"};
  // Taken once and streamed into each check below, so a fragment that is not found prints the
  // whole text.
  const std::string text = ss.String();
  // The fragment runs across the border between two members, so it also proves that mux-option
  // directly follows Udp.
  EXPECT_NE(text.find(R"("Udp":true,"mux-option":)" + kFullMux), std::string::npos) << text;
  // One fragment covers the empty user list, the single handshake and the sorted map, and with
  // them the order of the three.
  EXPECT_NE(text.find(R"("Users":[],"Handshake":{"Dest":"a.test:443","Proxy":"DIRECT"},)"
                      R"("HandshakeForServerName":{"b.test":{"Dest":"b.test:443","Proxy":"p"},)"
                      R"("z.test":{"Dest":"z.test:443","Proxy":""}})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("kcp-tun":{"enable":true,"key":"k",)"), std::string::npos) << text;
  // The closing }} ends both the simple-obfs record and the server record, so this also shows that
  // simple-obfs is the last member.
  EXPECT_NE(text.find(R"("keepalive":10},"simple-obfs":{"Enable":true,"Mode":"tls"}})"), std::string::npos) << text;

  VmessServer vm;
  vm.Enable = true;
  vm.Listen = "[::1]:10086";
  // Filled by position: username, UUID, alter ID. The zero must appear in the text.
  vm.Users = std::vector<VmessUser>{{"u", "b831381d-6324-4d53-ad4f-8cda48b30811", 0}};
  vm.WsPath = "/ws";
  // Only one of the two lists is set, so the same text shows a filled list and, for ServerNames,
  // the null of an absent one.
  vm.RealityConfig.ShortID = {"0123"};
  // Three different numbers, so that swapped members would show. The download limit stays zero, so
  // mixing up the two limits would show too.
  vm.RealityConfig.LimitFallbackUpload = {1, 2, 3};
  vm.MuxOption = FullMux();
  EXPECT_EQ(vm.String(),
            R"({"Enable":true,"Listen":"[::1]:10086","Users":[{"Username":"u",)"
            R"("UUID":"b831381d-6324-4d53-ad4f-8cda48b30811","AlterID":0}],"WsPath":"/ws","GrpcServiceName":"",)"
            R"("Certificate":"","PrivateKey":"","ClientAuthType":"","ClientAuthCert":"","EchKey":"",)"
            R"("RealityConfig":{"Dest":"","PrivateKey":"","ShortID":["0123"],"ServerNames":null,"MaxTimeDifference":0,)"
            R"("Proxy":"","LimitFallbackUpload":{"AfterBytes":1,"BytesPerSec":2,"BurstBytesPerSec":3},)"
            R"("LimitFallbackDownload":{"AfterBytes":0,"BytesPerSec":0,"BurstBytesPerSec":0}},"mux-option":)" +
                kFullMux + "}");

  // Builds the same record twice, with only the insertion order of the two users changed by the
  // flag.
  auto tuic = [](bool reversed) {
    TuicServer t;
    t.Enable = true;
    t.Listen = "0.0.0.0:443";
    t.Token = {"t1"};
    if (reversed) {
      t.Users["b"] = "2";
      t.Users["a"] = "1";
    } else {
      t.Users["a"] = "1";
      t.Users["b"] = "2";
    }
    t.Certificate = "c";
    t.PrivateKey = "k";
    t.ClientAuthType = "request";
    t.ClientAuthCert = "ca";
    t.EchKey = "e";
    t.CongestionController = "bbr";
    t.MaxIdleTime = 15000;
    t.AuthenticationTimeout = 1000;
    t.ALPN = {"h3"};
    t.MaxUdpRelayPacketSize = 1500;
    t.MaxDatagramFrameSize = 1400;
    t.CWND = 32;
    t.BBRProfile = "standard";
    return t;
  };
  // This is the comparison that operator== of TuicServer makes, so the two records are also equal
  // by that operator.
  EXPECT_EQ(tuic(false).String(), tuic(true).String());
  // Every member except the multiplex settings is set, so each "if set" key of the record appears
  // here in its place.
  EXPECT_EQ(tuic(false).String(),
            R"({"enable":true,"listen":"0.0.0.0:443","token":["t1"],"users":{"a":"1","b":"2"},"certificate":"c",)"
            R"("private-key":"k","client-auth-type":"request","client-auth-cert":"ca","ech-key":"e",)"
            R"("congestion-controller":"bbr","max-idle-time":15000,"authentication-timeout":1000,"alpn":["h3"],)"
            R"("max-udp-relay-packet-size":1500,"max-datagram-frame-size":1400,"cwnd":32,"bbr-profile":"standard",)"
            R"("mux-option":)" + kEmptyMux + "}");
}

// For most of these records the expected text shows which keys remain when nothing is set; the
// Trojan and VLESS texts keep all of their keys.
TEST(ServerRecords, EmptyRecordsOfTheOtherServers) {
  // Each pair holds the text produced and the text wanted, in that order.
  const std::pair<std::string, std::string> cases[] = {
      {AnyTLSServer{}.String(), R"({"enable":false,"listen":"","certificate":"","private-key":""})"},
      {Hysteria2Server{}.String(), R"({"enable":false,"listen":"","certificate":"","private-key":"","mux-option":)" +
                                       kEmptyMux + R"(,"realm-opts":{}})"},
      {Hysteria2RealmServer{}.String(),
       R"({"enable":false,"listen":"","token":"","certificate":"","private-key":""})"},
      {SudokuServer{}.String(), R"({"enable":false,"listen":"","key":"","mux-option":)" + kEmptyMux + "}"},
      {TrojanServer{}.String(),
       R"({"Enable":false,"Listen":"","Users":null,"WsPath":"","GrpcServiceName":"","Certificate":"",)"
       R"("PrivateKey":"","ClientAuthType":"","ClientAuthCert":"","EchKey":"","AllowInsecure":false,)"
       R"("RealityConfig":)" + kEmptyReality + R"(,"MuxOption":)" + kEmptyMux +
           R"(,"TrojanSSOption":{"Enabled":false,"Method":"","Password":""}})"},
      {TrustTunnelServer{}.String(),
       R"({"enable":false,"listen":"","certificate":"","private-key":"","ech-key":""})"},
      {VlessServer{}.String(),
       R"({"Enable":false,"Listen":"","Users":null,"Decryption":"","WsPath":"","XHTTPConfig":{"Path":"",)"
       R"("Host":"","Mode":"","XPaddingBytes":"","XPaddingObfsMode":false,"XPaddingKey":"","XPaddingHeader":"",)"
       R"("XPaddingPlacement":"","XPaddingMethod":"","UplinkHTTPMethod":"","SessionPlacement":"","SessionKey":"",)"
       R"("SeqPlacement":"","SeqKey":"","UplinkDataPlacement":"","UplinkDataKey":"","UplinkChunkSize":"",)"
       R"("NoSSEHeader":false,"ScStreamUpServerSecs":"","ScMaxBufferedPosts":"","ScMaxEachPostBytes":""},)"
       R"("GrpcServiceName":"","Certificate":"","PrivateKey":"","ClientAuthType":"","ClientAuthCert":"",)"
       R"("EchKey":"","AllowInsecure":false,"RealityConfig":)" + kEmptyReality + R"(,"mux-option":)" + kEmptyMux +
           "}"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every record that differs.
  // The printed text has to identify the record, as the pairs carry no name.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Sets a few members of each record and checks that they appear between the always-written ones,
// while unset neighbours stay out.
TEST(ServerRecords, SetMembersOfTheOtherServers) {
  AnyTLSServer a;
  a.Enable = true;
  a.Listen = "0.0.0.0:443";
  // Inserted in reverse; the expected text has u1 before u2.
  a.Users = {{"u2", "p2"}, {"u1", "p1"}};
  a.ClientAuthType = "request";
  a.AllowInsecure = true;
  a.PaddingScheme = "stop=8";
  // The empty certificate and private-key still stand between users and client-auth-type, whereas
  // the unset ech-key is gone.
  EXPECT_EQ(a.String(), R"({"enable":true,"listen":"0.0.0.0:443","users":{"u1":"p1","u2":"p2"},"certificate":"",)"
                        R"("private-key":"","client-auth-type":"request","allow-insecure":true,)"
                        R"("padding-scheme":"stop=8"})");
  SudokuServer su;
  su.Key = "k";
  su.PaddingMin = 0;  // given, even as zero
  // Assigning false fills the optional, so the key is written with false. PaddingMax and the
  // handshake timeout stay absent and must not appear.
  su.EnablePureDownlink = false;
  su.CustomTables = {"x", "y"};
  EXPECT_EQ(su.String(), R"({"enable":false,"listen":"","key":"k","padding-min":0,"enable-pure-downlink":false,)"
                         R"("custom-tables":["x","y"],"mux-option":)" +
                             kEmptyMux + "}");
  Hysteria2Server h;
  h.Obfs = "salamander";
  h.UdpMTU = 1200;
  // Makes the flag appear inside realm-opts, where a default record would write {}.
  h.RealmOpts.Enable = true;
  h.RealmOpts.STUNServers = {"stun.test:3478"};
  // 1 shifted left by 20 is 1048576. The other three windows stay zero and are missing from the
  // text.
  h.MaxConnectionReceiveWindow = 1u << 20;
  EXPECT_EQ(h.String(), R"({"enable":false,"listen":"","obfs":"salamander","certificate":"","private-key":"",)"
                        R"("udp-mtu":1200,"mux-option":)" + kEmptyMux +
                            R"(,"realm-opts":{"enable":true,"stun-servers":["stun.test:3478"]},)"
                            R"("max-connection-receive-window":1048576})");
  TrustTunnelServer t;
  t.Network = {"tcp", "udp"};
  t.CWND = 10;
  // CongestionController lies between the two set members and stays empty, so cwnd directly
  // follows network.
  EXPECT_EQ(t.String(), R"({"enable":false,"listen":"","certificate":"","private-key":"","ech-key":"",)"
                        R"("network":["tcp","udp"],"cwnd":10})");
  TrojanServer tr;
  tr.Users = std::vector<TrojanUser>{{"a", "b"}};
  tr.TrojanSSOption = {true, "aes-128-gcm", "x"};
  EXPECT_NE(tr.String().find(R"("Users":[{"Username":"a","Password":"b"}])"), std::string::npos);
  // The final }} closes the nested record and the server, which proves that TrojanSSOption comes
  // last.
  EXPECT_NE(tr.String().find(R"("TrojanSSOption":{"Enabled":true,"Method":"aes-128-gcm","Password":"x"}})"),
            std::string::npos);
  VlessServer v;
  // An empty list that is present: it must give [], unlike the null of the default VLESS record.
  v.Users = std::vector<VlessUser>{};
  v.XHTTPConfig.Path = "/x";
  EXPECT_NE(v.String().find(R"("Users":[],"Decryption":"","WsPath":"","XHTTPConfig":{"Path":"/x",)"),
            std::string::npos);
}

}  // namespace servers_test
}  // namespace core::listener::config
