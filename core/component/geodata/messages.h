// The records of the GeoSite and GeoIP files and their decoder. A file is one
// GeoSiteList or GeoIPList message in the Protocol Buffers binary encoding, with these
// field numbers (geodata.proto is the schema; unknown fields are skipped):
//   GeoSiteList { 1: repeated GeoSite entry }
//   GeoSite     { 1: string country_code; 2: repeated Domain domain }
//   Domain      { 1: Type type; 2: string value; 3: repeated Attribute attribute }
//   Attribute   { 1: string key; oneof typed_value { 2: bool bool_value; 3: int64 int_value } }
//   GeoIPList   { 1: repeated GeoIP entry }
//   GeoIP       { 1: string country_code; 2: repeated CIDR cidr; 3: bool reverse_match }
//   CIDR        { 1: bytes ip; 2: uint32 prefix }
// The decoder checks every length against what is left of its input, so a cut or
// hostile file gives an error, never a read past the end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"

namespace core::geodata {

struct Attribute {
  enum class Value : uint8_t { None, Bool, Int };
  std::string key;
  Value typed = Value::None;
  bool boolValue = false;
  int64_t intValue = 0;
  const std::string& GetKey() const { return key; }
  bool GetBoolValue() const { return typed == Value::Bool && boolValue; }
  int64_t GetIntValue() const { return typed == Value::Int ? intValue : 0; }
};

struct Domain {
  // "Plain" = 0, "Regex" = 1, "Domain" = 2, "Full" = 3; other numbers are kept as read.
  enum Type : int32_t { Plain = 0, Regex = 1, RootDomain = 2, Full = 3 };
  int32_t type = Plain;
  std::string value;
  std::vector<Attribute> attribute;
  int32_t GetType() const { return type; }
  const std::string& GetValue() const { return value; }
  const std::vector<Attribute>& GetAttribute() const { return attribute; }
};

struct CIDR {
  std::string ip;  // 4 or 16 bytes, network order
  uint32_t prefix = 0;
  const std::string& GetIp() const { return ip; }
  uint32_t GetPrefix() const { return prefix; }
};

struct GeoSite {
  std::string countryCode;
  std::vector<Domain> domain;
  const std::string& GetCountryCode() const { return countryCode; }
  const std::vector<Domain>& GetDomain() const { return domain; }
};

struct GeoIP {
  std::string countryCode;
  std::vector<CIDR> cidr;
  bool reverseMatch = false;
  const std::string& GetCountryCode() const { return countryCode; }
  const std::vector<CIDR>& GetCidr() const { return cidr; }
  bool GetReverseMatch() const { return reverseMatch; }
};

struct GeoSiteList {
  std::vector<GeoSite> entry;
};

// One Domain record read in place: its type and value as views into the bytes it was
// decoded from, and the whole record, from which a selection by attribute reads the
// keys. A list of a million records decodes into these without a string per record.
struct DomainRef {
  int32_t type = Domain::Plain;
  std::string_view value;
  std::string_view record;
  int32_t GetType() const { return type; }
  std::string_view GetValue() const { return value; }
  // Calls fn(key) for each attribute of the record, in order, until fn returns true;
  // whether one did. The record decoded once already, so it holds no error.
  bool AnyAttributeKey(const std::function<bool(std::string_view)>& fn) const;
};
struct GeoIPList {
  std::vector<GeoIP> entry;
};

// Decoders of one message from its bytes; a malformed message fails with a text that
// says what was wrong ("proto: ...").
Error Unmarshal(std::string_view data, GeoSite& out);
Error Unmarshal(std::string_view data, GeoIP& out);
Error Unmarshal(std::string_view data, GeoSiteList& out);
Error Unmarshal(std::string_view data, GeoIPList& out);
// The domain records of one GeoSite message as DomainRefs into data, which must outlive
// them: the checks and the error texts of Unmarshal(data, GeoSite), no string copied.
Error UnmarshalDomainRefs(std::string_view data, std::vector<DomainRef>& out);

// The whole-message encoders (the updater's tests and fixtures write files with them).
std::string Marshal(const GeoSiteList& list);
std::string Marshal(const GeoIPList& list);

// Protocol Buffers varint of the bytes: (value, bytes used); bytes used is 0 when the
// bytes do not hold a complete varint of at most 10 bytes that fits 64 bits.
std::pair<uint64_t, size_t> DecodeVarint(std::string_view data);

}  // namespace core::geodata
