/*
 * Splits the wire form of an ECH configuration list into structs. ParseECHConfigList checks the
 * outer length, then hands the remaining bytes to ParseECHConfig again and again, stepping over
 * one configuration each time. A Reader consumes the fields in wire order, and the first that does
 * not fit ends the parse with an error naming it. Results hold copies, so the input need not
 * outlive them.
 */
#include "core/component/ech/echparser/echparser.h"

namespace core::echparser {
namespace {

std::string ConfigErrText(const std::string& field) {
  return field.empty() ? std::string("tls: malformed ECHConfig") : Sprintf("tls: malformed ECHConfig, invalid %s field", field);
}

Error ConfigErr(std::string field) { return MakeError<EchConfigErr>(std::move(field)); }

// Reads big-endian integers and length-prefixed strings, never past the end.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool Empty() const { return s_.empty(); }
  bool U8(uint8_t& v) {
    if (s_.size() < 1) return false;
    v = static_cast<uint8_t>(s_[0]);
    s_.remove_prefix(1);
    return true;
  }
  bool U16(uint16_t& v) {
    if (s_.size() < 2) return false;
    v = static_cast<uint16_t>(static_cast<uint8_t>(s_[0]) << 8 | static_cast<uint8_t>(s_[1]));
    s_.remove_prefix(2);
    return true;
  }
  bool Bytes(size_t n, std::string_view& out) {
    if (s_.size() < n) return false;
    out = s_.substr(0, n);
    s_.remove_prefix(n);
    return true;
  }
  bool U8Prefixed(std::string_view& out) {
    uint8_t n;
    std::string_view save = s_;
    if (U8(n) && Bytes(n, out)) return true;
    // The length may already be consumed when the data turns out short, as with 05 followed by two
    // bytes; going back leaves the reader as it was.
    s_ = save;
    return false;
  }
  bool U16Prefixed(std::string_view& out) {
    uint16_t n;
    std::string_view save = s_;
    if (U16(n) && Bytes(n, out)) return true;
    s_ = save;
    return false;
  }

 private:
  std::string_view s_;
};

}  // namespace

// The base is initialised before the member, so the text is built from `field` before it is moved
// away.
EchConfigErr::EchConfigErr(std::string field) : ErrorDetail(ConfigErrText(field), {}), Field(std::move(field)) {}

Result<ParsedECHConfig> ParseECHConfig(std::string_view enc) {
  Reader r(enc);
  ParsedECHConfig out;
  ECHConfig& c = out.config;
  if (!r.U16(c.Version)) return ConfigErr("version");
  if (!r.U16(c.Length) || enc.size() < static_cast<size_t>(c.Length) + 4) return ConfigErr("length");
  c.raw = std::string(enc.substr(0, static_cast<size_t>(c.Length) + 4));
  // Another version may lay out its body differently, so nothing past the length is read. The
  // length was checked above, which lets the caller step over it.
  if (c.Version != kECHVersion) {
    out.skip = true;
    out.config = ECHConfig();
    return out;
  }
  std::string_view v;
  if (!r.U8(c.ConfigID)) return ConfigErr("config_id");
  if (!r.U16(c.KemID)) return ConfigErr("kem_id");
  if (!r.U16Prefixed(v)) return ConfigErr("public_key");
  c.PublicKey = std::string(v);
  std::string_view suites;
  if (!r.U16Prefixed(suites)) return ConfigErr("cipher_suites");
  // This reader sees only the suite block, so an entry cannot run into the next field. A 5-byte
  // block gives one suite, then fails at kdf_id.
  for (Reader s(suites); !s.Empty();) {
    ECHCipher cs;
    if (!s.U16(cs.KDFID)) return ConfigErr("cipher_suites kdf_id");
    if (!s.U16(cs.AEADID)) return ConfigErr("cipher_suites aead_id");
    c.SymmetricCipherSuite.push_back(cs);
  }
  if (!r.U8(c.MaxNameLength)) return ConfigErr("maximum_name_length");
  if (!r.U8Prefixed(v)) return ConfigErr("public_name");
  c.PublicName = std::string(v);
  std::string_view exts;
  if (!r.U16Prefixed(exts)) return ConfigErr("extensions");
  for (Reader e(exts); !e.Empty();) {
    ECHExtension ext;
    if (!e.U16(ext.Type)) return ConfigErr("extensions type");
    if (!e.U16Prefixed(v)) return ConfigErr("extensions data");
    ext.Data = std::string(v);
    c.Extensions.push_back(std::move(ext));
  }
  return out;
}

Result<std::vector<ECHConfig>> ParseECHConfigList(std::string_view data) {
  if (data.size() < 2 ||
      (static_cast<size_t>(static_cast<uint8_t>(data[0])) << 8 | static_cast<uint8_t>(data[1])) != data.size() - 2) {
    return Error::New("tls: malformed ECHConfigList");
  }
  std::vector<ECHConfig> configs;
  std::string_view rest = data.substr(2);
  while (!rest.empty()) {
    if (rest.size() < 4) return ConfigErr("");
    auto parsed = ParseECHConfig(rest);
    if (!parsed.ok()) return parsed.error();
    // Read again from the bytes because a skipped configuration comes back reset, with Length 0.
    // ParseECHConfig has checked that length + 4 bytes are there, and each step is at least 4, so
    // the loop ends.
    const size_t length = (static_cast<size_t>(static_cast<uint8_t>(rest[2])) << 8 | static_cast<uint8_t>(rest[3]));
    rest.remove_prefix(length + 4);
    if (!parsed->skip) configs.push_back(std::move(parsed->config));
  }
  return configs;
}

}  // namespace core::echparser
