// DNS messages: the in-memory form, wire packing with name compression and strict
// unpacking, deep copies, replies and truncation to a size.
//
// Names are kept in presentation form, fully qualified ("example.org.", the root is
// "."). A byte that is not printable ASCII is written \DDD, and a dot or backslash
// inside a label is escaped with a backslash, so any wire name has one text form and
// unpacking then packing gives the same bytes.
//
// Record data is typed for A, AAAA, NS, CNAME, PTR, MX, TXT, SOA, OPT, SVCB and HTTPS;
// every other type keeps its RDATA bytes as they came. A record of any type with empty
// RDATA (dynamic update forms) is kept as empty raw data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/netip/netip.h"

namespace core::dnsmsg {

// Record types with their own data form, and a few more that have mnemonics.
inline constexpr uint16_t TypeNone = 0;
inline constexpr uint16_t TypeA = 1;
inline constexpr uint16_t TypeNS = 2;
inline constexpr uint16_t TypeCNAME = 5;
inline constexpr uint16_t TypeSOA = 6;
inline constexpr uint16_t TypePTR = 12;
inline constexpr uint16_t TypeMX = 15;
inline constexpr uint16_t TypeTXT = 16;
inline constexpr uint16_t TypeAAAA = 28;
inline constexpr uint16_t TypeSRV = 33;
inline constexpr uint16_t TypeOPT = 41;
inline constexpr uint16_t TypeSVCB = 64;
inline constexpr uint16_t TypeHTTPS = 65;
inline constexpr uint16_t TypeANY = 255;

inline constexpr uint16_t ClassINET = 1;
inline constexpr uint16_t ClassCHAOS = 3;
inline constexpr uint16_t ClassANY = 255;

inline constexpr uint16_t RcodeSuccess = 0;
inline constexpr uint16_t RcodeFormatError = 1;
inline constexpr uint16_t RcodeServerFailure = 2;
inline constexpr uint16_t RcodeNameError = 3;
inline constexpr uint16_t RcodeNotImplemented = 4;
inline constexpr uint16_t RcodeRefused = 5;

inline constexpr uint8_t OpcodeQuery = 0;

// EDNS0 option codes.
inline constexpr uint16_t EDNS0SUBNET = 8;
inline constexpr uint16_t EDNS0PADDING = 12;

// SVCB parameter keys.
inline constexpr uint16_t SVCBMandatory = 0;
inline constexpr uint16_t SVCBAlpn = 1;
inline constexpr uint16_t SVCBNoDefaultAlpn = 2;
inline constexpr uint16_t SVCBPort = 3;
inline constexpr uint16_t SVCBIPv4Hint = 4;
inline constexpr uint16_t SVCBECHConfig = 5;
inline constexpr uint16_t SVCBIPv6Hint = 6;

inline constexpr size_t MinMsgSize = 512;
inline constexpr size_t MaxMsgSize = 65535;

// Mnemonics: "A", "HTTPS", "TYPE999"; "IN", "CLASS9"; "NOERROR", "SERVFAIL", "RCODE23".
std::string TypeToString(uint16_t type);
std::string ClassToString(uint16_t klass);
std::string RcodeToString(uint16_t rcode);
// Whether the type is one of the record types this library names.
bool IsKnownType(uint16_t type);
// The type number of a mnemonic ("AAAA" -> 28, "TYPE99" -> 99), if any.
std::optional<uint16_t> StringToType(std::string_view text);

// The name with a final dot added when it lacks one ("" stays "" and means the root).
std::string Fqdn(std::string_view name);
// Whether a presentation-form name is valid for packing (labels <= 63, wire <= 255).
bool IsDomainName(std::string_view name);

struct Question {
  std::string name;
  uint16_t qtype = 0;
  uint16_t qclass = ClassINET;

  // ";example.org.\tIN\t A": the cache key and the log form of a question.
  std::string String() const;
  friend bool operator==(const Question&, const Question&) = default;
};

// A and AAAA.
struct RdataAddr {
  netip::Addr addr;
  friend bool operator==(const RdataAddr&, const RdataAddr&) = default;
};
// NS, CNAME, PTR.
struct RdataName {
  std::string name;
  friend bool operator==(const RdataName&, const RdataName&) = default;
};
struct RdataMX {
  uint16_t preference = 0;
  std::string exchange;
  friend bool operator==(const RdataMX&, const RdataMX&) = default;
};
struct RdataTXT {
  std::vector<std::string> txt;  // raw character-strings, each at most 255 bytes
  friend bool operator==(const RdataTXT&, const RdataTXT&) = default;
};
struct RdataSOA {
  std::string ns;
  std::string mbox;
  uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minttl = 0;
  friend bool operator==(const RdataSOA&, const RdataSOA&) = default;
};

struct EdnsOption {
  uint16_t code = 0;
  std::vector<uint8_t> data;
  friend bool operator==(const EdnsOption&, const EdnsOption&) = default;
};
struct RdataOPT {
  std::vector<EdnsOption> options;
  friend bool operator==(const RdataOPT&, const RdataOPT&) = default;
};

// The EDNS0 client-subnet option (RFC 7871).
struct ClientSubnet {
  uint16_t family = 1;  // 1 IPv4, 2 IPv6
  uint8_t sourcePrefix = 0;
  uint8_t sourceScope = 0;
  netip::Addr address;

  // The option data: the address cut to whole bytes of the source prefix, with the
  // bits after the prefix cleared.
  Result<std::vector<uint8_t>> Pack() const;
  // Strict: a known family, a prefix within the family, exactly the bytes the prefix
  // needs.
  static Result<ClientSubnet> Parse(std::span<const uint8_t> data);
  friend bool operator==(const ClientSubnet&, const ClientSubnet&) = default;
};

struct SvcParam {
  uint16_t key = 0;
  std::vector<uint8_t> value;
  friend bool operator==(const SvcParam&, const SvcParam&) = default;
};
// SVCB and HTTPS.
struct RdataSVCB {
  uint16_t priority = 0;
  std::string target;
  std::vector<SvcParam> params;
  friend bool operator==(const RdataSVCB&, const RdataSVCB&) = default;
};
// "alpn": a list of length-prefixed protocol names.
Result<std::vector<std::string>> ParseAlpn(std::span<const uint8_t> value);
std::vector<uint8_t> PackAlpn(const std::vector<std::string>& protocols);
// "ipv4hint" / "ipv6hint": addresses of 4 or 16 bytes each.
Result<std::vector<netip::Addr>> ParseIPHint(std::span<const uint8_t> value, bool v6);
std::vector<uint8_t> PackIPHint(const std::vector<netip::Addr>& addrs);

// Any other type, and empty data of every type.
struct RdataRaw {
  std::vector<uint8_t> data;
  friend bool operator==(const RdataRaw&, const RdataRaw&) = default;
};

using Rdata = std::variant<RdataRaw, RdataAddr, RdataName, RdataMX, RdataTXT, RdataSOA, RdataOPT, RdataSVCB>;

struct RR {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = ClassINET;
  uint32_t ttl = 0;
  Rdata data;

  // Copies, moves and destruction are compiled once, in dnsmsg.cc: inline, every
  // unit that stores or copies records instantiated the variant's members again.
  RR() = default;
  RR(const RR&);
  RR(RR&&) noexcept;
  RR& operator=(const RR&);
  RR& operator=(RR&&) noexcept;
  ~RR();

  // Presentation form: "example.org.\t300\tIN\tA\t192.0.2.1".
  std::string String() const;
  friend bool operator==(const RR&, const RR&) = default;
};

// Record builders.
RR NewA(std::string name, uint32_t ttl, netip::Addr addr);  // A or AAAA by family
RR NewName(std::string name, uint16_t type, uint32_t ttl, std::string target);
RR NewTXT(std::string name, uint32_t ttl, std::vector<std::string> txt);
RR NewSOA(std::string name, uint32_t ttl, RdataSOA soa);
// An OPT record: owner ".", the UDP size in the class, flags zero.
RR NewOPT(uint16_t udpSize = 0);

// The EDNS0 fields of an OPT record.
inline uint16_t OptUDPSize(const RR& opt) { return opt.klass; }
inline uint8_t OptExtendedRcode(const RR& opt) { return static_cast<uint8_t>(opt.ttl >> 24); }
inline uint8_t OptVersion(const RR& opt) { return static_cast<uint8_t>(opt.ttl >> 16); }
inline bool OptDo(const RR& opt) { return (opt.ttl & 0x8000) != 0; }

// A message id drawn at random (per thread).
uint16_t RandomId();

struct Msg {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = 0;  // 4 bits
  bool authoritative = false;
  bool truncated = false;
  bool recursionDesired = false;
  bool recursionAvailable = false;
  bool zero = false;
  bool authenticatedData = false;
  bool checkingDisabled = false;
  uint8_t rcode = 0;  // the header's 4 bits; the OPT record holds the extension
  bool compress = false;  // compress names when packing

  std::vector<Question> question;
  std::vector<RR> answer;
  std::vector<RR> ns;
  std::vector<RR> extra;

  // Wire form. Fails on names or data that do not fit their fields.
  Result<std::vector<uint8_t>> Pack() const;
  // Strict parse: every length is checked against the bytes present; compression
  // pointers must point backwards. Bytes after the last record are ignored.
  static Result<Msg> Unpack(std::span<const uint8_t> wire);

  // A deep copy (the message is a value; this names the intent).
  Msg Copy() const { return *this; }
  // Makes this message the reply to request: its id, response flag, opcode, for a
  // query also RD and CD, NOERROR and the request's first question.
  Msg& SetReply(const Msg& request);
  // Builds a query for one question with RD set and a random id.
  Msg& SetQuestion(std::string name, uint16_t qtype);
  // Drops records from the end (answer, then authority, then additional) until the
  // compressed message fits size bytes (at least 512), keeping the OPT record, and
  // sets TC when anything was dropped. A message that fits is left uncompressed.
  void Truncate(size_t size);
  // The last OPT record of the additional section, or nullptr.
  RR* IsEdns0();
  const RR* IsEdns0() const;
  // Sets (or adds) the OPT record with this UDP size and DO flag.
  Msg& SetEdns0(uint16_t udpSize, bool dnssecOk);

  friend bool operator==(const Msg&, const Msg&) = default;
};

// Error texts of unpacking, compared by identity.
extern const Error ErrShortBuffer;  // "dns: short buffer"
extern const Error ErrBadName;      // "dns: bad domain name"
extern const Error ErrBadRdata;     // "dns: bad rdata"
extern const Error ErrIdMismatch;   // "dns: id mismatch"

}  // namespace core::dnsmsg
