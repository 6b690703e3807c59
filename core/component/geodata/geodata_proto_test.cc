// The file format against the classes protoc makes from geodata.proto: the project's
// encoder writes the bytes the generated classes write, the decoder reads what they
// write (unknown fields skipped), and a GeoSite and a GeoIP file written by
// `protoc --encode` from text load through both loaders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/component/geodata/loader.h"
#include "core/component/geodata/messages.h"
#include "core/constant/path.h"
#include "geodata.pb.h"

namespace core::geodata {
namespace {

namespace fs = std::filesystem;

GeoSiteList Sites() {
  GeoSiteList l;
  // The second field says which value counts: true for ads, -7 for rank. The remaining member is
  // just a filler.
  Attribute on{"ads", Attribute::Value::Bool, true, 0};
  Attribute n{"rank", Attribute::Value::Int, false, -7};
  l.entry.push_back({"cn", {Domain{Domain::RootDomain, "cn.example", {on, n}}, Domain{Domain::Full, "a.test", {}},
                            Domain{Domain::Regex, "^x[0-9]+$", {}}, Domain{Domain::Plain, "kw", {}}}});
  l.entry.push_back({"US", {Domain{Domain::Full, "us.example", {}}}});
  return l;
}

GeoIPList Ips() {
  GeoIPList l;
  l.entry.push_back({"cn", {CIDR{std::string("\x0a\x00\x00\x00", 4), 8}, CIDR{std::string(16, '\x20'), 48}}, true});
  l.entry.push_back({"jp", {CIDR{std::string("\x7f\x02\x00\x00", 4), 16}}, false});
  return l;
}

// Fills the generated classes from the same Sites() data, so both encoders are compared on equal
// input.
wire::GeoSiteList WireSites() {
  wire::GeoSiteList w;
  for (const auto& s : Sites().entry) {
    auto* e = w.add_entry();
    e->set_country_code(s.countryCode);
    for (const auto& d : s.domain) {
      auto* wd = e->add_domain();
      // Carries the number over unchanged, so the byte comparison cannot show whether the enum
      // names agree. The test with protoc text does that for Domain and Plain, which it spells by
      // name.
      wd->set_type(static_cast<wire::Domain::Type>(d.type));
      wd->set_value(d.value);
      for (const auto& a : d.attribute) {
        auto* wa = wd->add_attribute();
        wa->set_key(a.key);
        // Only the setter that fits typed is called, since the other member holds no data.
        if (a.typed == Attribute::Value::Bool) wa->set_bool_value(a.boolValue);
        if (a.typed == Attribute::Value::Int) wa->set_int_value(a.intValue);
      }
    }
  }
  return w;
}

wire::GeoIPList WireIps() {
  wire::GeoIPList w;
  for (const auto& g : Ips().entry) {
    auto* e = w.add_entry();
    e->set_country_code(g.countryCode);
    // Called for jp with false too, so the comparison also covers how the project's encoder treats
    // a default value.
    e->set_reverse_match(g.reverseMatch);
    for (const auto& c : g.cidr) {
      auto* wc = e->add_cidr();
      wc->set_ip(c.ip);
      wc->set_prefix(c.prefix);
    }
  }
  return w;
}

TEST(GeoProto, EncoderAndDecoderAgreeWithTheGeneratedClasses) {
  // Compares bytes, not parsed meaning, so field order and the handling of defaults must match as
  // well.
  EXPECT_EQ(Marshal(Sites()), WireSites().SerializeAsString());
  EXPECT_EQ(Marshal(Ips()), WireIps().SerializeAsString());

  // The generated classes read what the project writes, and the other way round, with
  // a field this schema does not know skipped.
  wire::GeoSiteList back;
  ASSERT_TRUE(back.ParseFromString(Marshal(Sites())));
  EXPECT_EQ(back.entry(0).domain(0).attribute(1).int_value(), -7);
  wire::GeoSiteList extra = WireSites();
  std::string bytes = extra.SerializeAsString();
  // 0x7a is 15 << 3 | 2 and 0x03 is the length of xyz. Appending is enough because a message is a
  // plain sequence of fields.
  bytes += std::string("\x7a\x03xyz", 5);  // field 15, length-delimited, at the list's level
  GeoSiteList sites;
  // An Error tests true when it is set, so ASSERT_FALSE demands success.
  ASSERT_FALSE(Unmarshal(bytes, sites));
  ASSERT_EQ(sites.entry.size(), 2u);
  EXPECT_EQ(sites.entry[0].domain[0].attribute[0].GetBoolValue(), true);
  EXPECT_EQ(sites.entry[0].domain[0].attribute[1].GetIntValue(), -7);
  EXPECT_EQ(sites.entry[0].domain[2].GetValue(), "^x[0-9]+$");
  GeoIPList ips;
  ASSERT_FALSE(Unmarshal(WireIps().SerializeAsString(), ips));
  ASSERT_EQ(ips.entry.size(), 2u);
  EXPECT_TRUE(ips.entry[0].GetReverseMatch());
  EXPECT_EQ(ips.entry[0].cidr[1].GetPrefix(), 48u);
  EXPECT_EQ(ips.entry[0].cidr[1].GetIp(), std::string(16, '\x20'));

  // The descriptor keeps the message order of the format.
  const auto* file = wire::Domain::descriptor()->file();
  const char* order[] = {"Domain", "CIDR", "GeoIP", "GeoIPList", "GeoSite", "GeoSiteList"};
  // Must come before the loop, which would otherwise ask for message types that do not exist.
  ASSERT_EQ(file->message_type_count(), 6);
  for (int i = 0; i < 6; i++) EXPECT_EQ(file->message_type(i)->name(), order[i]);
}

// Runs protoc --encode=<type> on the text; the bytes it writes.
std::string Encode(const std::string& type, const std::string& text) {
  // The process id keeps test processes running side by side apart. Calls within one process can
  // reuse the name because each removes the directory before it returns.
  const std::string dir = fs::temp_directory_path() / ("geo-proto-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before protoc reads it.
  std::ofstream(dir + "/in.txt") << text;
  const std::string proto = GEODATA_PROTO;
  const std::string cmd = std::string(PROTOC) + " --proto_path=" + fs::path(proto).parent_path().string() +
                          " --encode=core.geodata.wire." + type + " " + fs::path(proto).filename().string() + " < " +
                          dir + "/in.txt > " + dir + "/out.bin";
  // EXPECT, because gtest's ASSERT macros need a function returning void. After a failure the
  // caller's check for empty bytes stops the test.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(dir + "/out.bin", std::ios::binary);
  std::string out(std::istreambuf_iterator<char>(in), {});
  fs::remove_all(dir);
  return out;
}

TEST(GeoProto, FilesFromProtocLoadThroughBothLoaders) {
  // The three entries probe the lookup of cn: us must be passed over, CN must match despite its
  // case, and the later exact cn must lose to it. CN has two domains and the last entry one, so
  // the size check below tells them apart.
  const std::string site = Encode("GeoSiteList",
                                  "entry { country_code: \"us\" domain { type: Full value: \"us.example\" } }\n"
                                  "entry { country_code: \"CN\" domain { type: Domain value: \"cn.example\" "
                                  "attribute { key: \"ads\" bool_value: true } } domain { type: Plain value: \"kw\" } }\n"
                                  "entry { country_code: \"cn\" domain { type: Full value: \"second.example\" } }\n");
  const std::string ip = Encode("GeoIPList",
                                "entry { country_code: \"jp\" cidr { ip: \"\\177\\002\\000\\000\" prefix: 16 } }\n"
                                "entry { country_code: \"private\" reverse_match: true "
                                "cidr { ip: \"\\012\\000\\000\\000\" prefix: 8 } }\n");
  ASSERT_FALSE(site.empty());
  ASSERT_FALSE(ip.empty());
  const fs::path home = fs::temp_directory_path() / ("geo-proto-home-" + std::to_string(::getpid()));
  fs::create_directories(home);
  // The home directory is shared by the whole process, so the old one is saved here and put back
  // at the end.
  const std::string oldHome = constant::Path().HomeDir();
  constant::Path().SetHomeDir(home.string());
  std::ofstream(home / "site.dat", std::ios::binary) << site;
  std::ofstream(home / "ip.dat", std::ios::binary) << ip;
  for (const char* name : {"standard", "memconservative"}) {
    SCOPED_TRACE(name);
    auto loader = GetGeoDataLoader(name);
    ASSERT_TRUE(loader);
    // The standard loader runs from bytes and from the file, memconservative from the file alone:
    // three passes over the same expectations.
    for (bool byPath : {false, true}) {
      if (!byPath && std::string(name) == "memconservative") continue;  // it reads files only
      // The first entry whose name matches ignoring case.
      auto cn = byPath ? loader->LoadSiteByPath("site.dat", "cn") : loader->LoadSiteByBytes(site, "cn");
      ASSERT_TRUE(cn) << cn.error().Text();
      ASSERT_EQ(cn->size(), 2u);
      EXPECT_EQ((*cn)[0].GetType(), Domain::RootDomain);
      EXPECT_EQ((*cn)[0].GetValue(), "cn.example");
      ASSERT_EQ((*cn)[0].GetAttribute().size(), 1u);
      EXPECT_EQ((*cn)[0].GetAttribute()[0].GetKey(), "ads");
      EXPECT_EQ((*cn)[1].GetType(), Domain::Plain);
      // Stored in lower case and asked for in upper case, the reverse of CN asked for as cn.
      auto pr = byPath ? loader->LoadIPByPath("ip.dat", "PRIVATE") : loader->LoadIPByBytes(ip, "PRIVATE");
      ASSERT_TRUE(pr) << pr.error().Text();
      ASSERT_EQ(pr->size(), 1u);
      EXPECT_EQ((*pr)[0].GetIp(), std::string("\x0a\x00\x00\x00", 4));
      EXPECT_EQ((*pr)[0].GetPrefix(), 8u);
    }
  }
  constant::Path().SetHomeDir(oldHome);
  fs::remove_all(home);
}

}  // namespace
}  // namespace core::geodata
