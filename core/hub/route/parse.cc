// Decoding of the control API's request input: delay-test parameters, the rule
// switch body, the on-the-fly settings body, the reload body, the DoH query.
#include <charconv>
#include <limits>

#include "core/common/json/json.h"
#include "core/common/netip/netip.h"
#include "core/common/utils/base64.h"
#include "core/component/process/process.h"
#include "core/hub/route/route.h"
#include "core/log/level.h"
#include "core/tunnel/mode.h"

namespace core::route {

// Parses a whole decimal text into a signed number of the given width, or gives nullopt. With bits
// = 16 the range is -32768 to 32767, so "32767" passes and "32768" does not. ParseDisableRules
// also uses it, with 64 bits, for rule indexes.
std::optional<int64_t> ParseTimeout(std::string_view text, int bits) {
  int64_t v = 0;
  std::string_view digits = text;
  // One sign, as strconv reads it: "+5" and "-5", never "+-5".
  if (!digits.empty() && digits.front() == '+') {
    // std::from_chars accepts a leading minus but no plus, so the plus is removed by hand. The
    // minus test after it is needed because "+-5" would otherwise be read as -5; "++5" fails
    // later, in from_chars itself.
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return std::nullopt;
  }
  // Catches both the empty text and a lone "+".
  if (digits.empty()) return std::nullopt;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  // from_chars stops at the first character it can't use and still reports success, so "5s" would
  // yield 5 without the pointer test. A number beyond int64_t is caught by ec.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  // 64 bits is handled apart because shifting 1 by 63 and subtracting 1 would overflow int64_t.
  // bits must be at least 1, or the shift count is negative.
  const int64_t most = bits >= 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
  if (v > most || v < -most - 1) return std::nullopt;
  return v;
}

// Turns an object of rule indexes into pairs: {"0": true, "3": null} gives (0, true) and (3,
// false). One bad key or value fails the whole body, so the caller never gets a partial list.
// Unlike the other two body parsers here, a null body is an error.
Result<std::vector<std::pair<int64_t, bool>>> ParseDisableRules(std::string_view body) {
  auto j = json::Parse(body);
  if (!j) return j.error();
  if (!j->is_object()) return Errorf("json: cannot unmarshal %s into map[int]bool", j->type_name());
  std::vector<std::pair<int64_t, bool>> out;
  for (const auto& [key, value] : j->items()) {
    auto index = ParseTimeout(key, 64);
    // JSON keys are texts, so the index is parsed from one. "1" and "+1" are distinct keys with
    // the same index and yield two entries.
    if (!index) return Errorf("json: cannot unmarshal number %s into int", key);
    if (value.is_null()) {
      out.emplace_back(*index, false);
      continue;
    }
    if (!value.is_boolean()) return Errorf("json: cannot unmarshal %s into bool", value.type_name());
    out.emplace_back(*index, value.get<bool>());
  }
  return out;
}

namespace {

// Selects the check that Fits applies to a value. A new kind needs its own case there; without
// one, Fits returns false and each member of that kind is refused.
enum class MemberKind { Int, Int64, U32, Bool, Text, Texts, Prefixes, Addrs, U32s, Ints, TextMap, Mode, Level, FindProcess };

struct Member {
  const char* key;
  MemberKind kind;
};

// The settings checked at the top level of a patch. "tun" and "tuic-server" are absent because
// CheckConfigPatch handles these nested objects itself. A key without a row is not refused: it
// reaches the result unchecked.
constexpr Member kGeneral[] = {
    {"port", MemberKind::Int},
    {"socks-port", MemberKind::Int},
    {"redir-port", MemberKind::Int},
    {"tproxy-port", MemberKind::Int},
    {"mixed-port", MemberKind::Int},
    {"ss-config", MemberKind::Text},
    {"vmess-config", MemberKind::Text},
    {"tcptun-config", MemberKind::Text},
    {"udptun-config", MemberKind::Text},
    {"allow-lan", MemberKind::Bool},
    {"skip-auth-prefixes", MemberKind::Prefixes},
    {"lan-allowed-ips", MemberKind::Prefixes},
    {"lan-disallowed-ips", MemberKind::Prefixes},
    {"bind-address", MemberKind::Text},
    {"mode", MemberKind::Mode},
    {"log-level", MemberKind::Level},
    {"find-process-mode", MemberKind::FindProcess},
    {"ipv6", MemberKind::Bool},
    {"sniffing", MemberKind::Bool},
    {"tcp-concurrent", MemberKind::Bool},
    {"interface-name", MemberKind::Text},
};

// Checked against the object under "tun", with the same rules as the top level: an unlisted key or
// a null passes.
constexpr Member kTun[] = {
    {"enable", MemberKind::Bool},
    {"device", MemberKind::Text},
    {"stack", MemberKind::Text},
    {"dns-hijack", MemberKind::Texts},
    {"auto-route", MemberKind::Bool},
    {"auto-detect-interface", MemberKind::Bool},
    {"mtu", MemberKind::U32},
    {"gso", MemberKind::Bool},
    {"gso-max-size", MemberKind::U32},
    {"inet6-address", MemberKind::Prefixes},
    {"iproute2-table-index", MemberKind::Int},
    {"iproute2-rule-index", MemberKind::Int},
    {"auto-redirect", MemberKind::Bool},
    {"auto-redirect-input-mark", MemberKind::U32},
    {"auto-redirect-output-mark", MemberKind::U32},
    {"auto-redirect-iproute2-fallback-rule-index", MemberKind::Int},
    {"loopback-address", MemberKind::Addrs},
    {"strict-route", MemberKind::Bool},
    {"route-address", MemberKind::Prefixes},
    {"route-address-set", MemberKind::Texts},
    {"route-exclude-address", MemberKind::Prefixes},
    {"route-exclude-address-set", MemberKind::Texts},
    {"include-interface", MemberKind::Texts},
    {"exclude-interface", MemberKind::Texts},
    {"include-uid", MemberKind::U32s},
    {"include-uid-range", MemberKind::Texts},
    {"exclude-uid", MemberKind::U32s},
    {"exclude-uid-range", MemberKind::Texts},
    {"include-android-user", MemberKind::Ints},
    {"include-package", MemberKind::Texts},
    {"exclude-package", MemberKind::Texts},
    {"include-mac-address", MemberKind::Texts},
    {"exclude-mac-address", MemberKind::Texts},
    {"endpoint-independent-nat", MemberKind::Bool},
    {"udp-timeout", MemberKind::Int64},
    {"file-descriptor", MemberKind::Int},
    {"inet4-route-address", MemberKind::Prefixes},
    {"inet6-route-address", MemberKind::Prefixes},
    {"inet4-route-exclude-address", MemberKind::Prefixes},
    {"inet6-route-exclude-address", MemberKind::Prefixes},
    {"recvmsgx", MemberKind::Bool},
    {"sendmsgx", MemberKind::Bool},
};

constexpr Member kTuic[] = {
    {"enable", MemberKind::Bool},
    {"listen", MemberKind::Text},
    {"token", MemberKind::Texts},
    {"users", MemberKind::TextMap},
    {"certificate", MemberKind::Text},
    {"private-key", MemberKind::Text},
    {"congestion-controller", MemberKind::Text},
    {"max-idle-time", MemberKind::Int},
    {"authentication-timeout", MemberKind::Int},
    {"alpn", MemberKind::Texts},
    {"max-udp-relay-packet-size", MemberKind::Int},
    {"cwnd", MemberKind::Int},
    {"bbr-profile", MemberKind::Text},
};

// The unsigned test must come first: is_number_integer is also true for unsigned values, and
// reading 18446744073709551615 as int64_t would give -1. The unsigned branch ignores lo, which
// holds only while lo is zero or less and hi is not negative, as in the calls below. A number
// stored as floating point, such as 1.0, is refused.
bool IntIn(const nlohmann::json& v, int64_t lo, int64_t hi) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(hi);
  if (v.is_number_integer()) return v.get<int64_t>() >= lo && v.get<int64_t>() <= hi;
  return false;
}

// True for an empty array, so a client can send [] for a list setting. The first element that
// fails ends the loop.
template <class F>
bool Each(const nlohmann::json& v, F ok) {
  if (!v.is_array()) return false;
  for (const auto& e : v)
    if (!ok(e)) return false;
  return true;
}

// The type test guards get_ref, which throws on a value that isn't a string. check is a plain
// function pointer, so the lambdas passed here can't capture anything.
bool TextOk(const nlohmann::json& v, bool (*check)(const std::string&)) {
  return v.is_string() && check(v.get_ref<const std::string&>());
}

bool Fits(MemberKind kind, const nlohmann::json& v) {
  // Held as int64_t so that the lower bounds can be written as -max - 1: for kI32 that is
  // -2147483648, and for kI64 it reaches the minimum without overflow. Being constexpr and passed
  // by value, they can be used in the lambdas below without a capture.
  constexpr int64_t kI32 = std::numeric_limits<int32_t>::max();
  constexpr int64_t kU32 = std::numeric_limits<uint32_t>::max();
  constexpr int64_t kI64 = std::numeric_limits<int64_t>::max();
  switch (kind) {
    case MemberKind::Int:
      return IntIn(v, -kI32 - 1, kI32);
    case MemberKind::Int64:
      return IntIn(v, -kI64 - 1, kI64);
    case MemberKind::U32:
      // 4294967295 passes and 4294967296 does not. A negative number is stored as signed, so it
      // reaches the lo test in IntIn and fails there.
      return IntIn(v, 0, kU32);
    case MemberKind::Bool:
      return v.is_boolean();
    case MemberKind::Text:
      return v.is_string();
    case MemberKind::Texts:
      return Each(v, [](const nlohmann::json& e) { return e.is_string(); });
    case MemberKind::Prefixes:
      return Each(v, [](const nlohmann::json& e) {
        return TextOk(e, [](const std::string& s) { return netip::ParsePrefix(s).ok(); });
      });
    case MemberKind::Addrs:
      return Each(v, [](const nlohmann::json& e) {
        return TextOk(e, [](const std::string& s) { return netip::ParseAddr(s).ok(); });
      });
    case MemberKind::U32s:
      return Each(v, [](const nlohmann::json& e) { return IntIn(e, 0, kU32); });
    case MemberKind::Ints:
      return Each(v, [](const nlohmann::json& e) { return IntIn(e, -kI32 - 1, kI32); });
    case MemberKind::TextMap:
      if (!v.is_object()) return false;
      for (const auto& [k, e] : v.items()) {
        (void)k;
        if (!e.is_string()) return false;
      }
      return true;
    case MemberKind::Mode:
      // The parsed mode is thrown away: only whether the text parses matters here, and the patch
      // keeps the text itself. The same goes for the level and the find-process mode below, whose
      // parsers need a variable to write to.
      return TextOk(v, [](const std::string& s) { return tunnel::TunnelMode::UnmarshalText(s).ok(); });
    case MemberKind::Level:
      return TextOk(v, [](const std::string& s) {
        log::LogLevel l;
        return log::UnmarshalText(s, l).IsNil();
      });
    case MemberKind::FindProcess:
      return TextOk(v, [](const std::string& s) {
        process::FindProcessMode m;
        return m.UnmarshalText(s).IsNil();
      });
  }
  return false;
}

// Checks the members of obj that the table names; other keys are ignored, a
// null member counts as absent.
template <size_t N>
Error CheckMembers(const nlohmann::json& obj, const Member (&table)[N], std::string_view where) {
  // Walks the table, not the object, so the first error reported follows table order. For a text
  // under "mtu" in "tun" the error reads "tun: bad value of mtu".
  for (const Member& m : table) {
    auto it = obj.find(m.key);
    if (it == obj.end() || it->is_null()) continue;
    if (!Fits(m.kind, *it)) return Errorf("%s: bad value of %s", std::string(where), std::string(m.key));
  }
  return {};
}

}  // namespace

// Checks the entire patch before returning any of it: first the top-level members, then the two
// nested objects. {"port": 7890, "mode": null} yields {"port": 7890}. A null body counts as a
// patch that changes nothing.
Result<nlohmann::json> CheckConfigPatch(std::string_view body) {
  auto j = json::Parse(body);
  if (!j) return j.error();
  if (j->is_null()) return nlohmann::json::object();
  if (!j->is_object()) return Errorf("json: cannot unmarshal %s into the settings", j->type_name());
  if (Error e = CheckMembers(*j, kGeneral, "settings")) return e;
  // The tables are arrays of different lengths and so of different types; the pairs therefore
  // carry a number, which picks the matching CheckMembers call below.
  for (auto [key, table] : {std::pair{"tun", 0}, std::pair{"tuic-server", 1}}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_object()) return Errorf("%s: not an object", std::string(key));
    Error e = table == 0 ? CheckMembers(*it, kTun, key) : CheckMembers(*it, kTuic, key);
    if (e) return e;
  }
  // Absent and null members are dropped, so that the setters see present ones only.
  nlohmann::json out = nlohmann::json::object();
  // Only top-level nulls are left out; "tun" and "tuic-server" are copied whole, including nulls
  // inside them.
  for (const auto& [k, v] : j->items())
    if (!v.is_null()) out[k] = v;
  return out;
}

// Absent, null and empty members all end up as empty strings, which Reload takes as "not given". A
// null body thus reloads the default file. Other keys are ignored.
Result<ReloadRequest> ParseReloadRequest(std::string_view body) {
  auto j = json::Parse(body);
  if (!j) return j.error();
  ReloadRequest r;
  if (j->is_null()) return r;
  if (!j->is_object()) return Errorf("json: cannot unmarshal %s into the reload request", j->type_name());
  // Each key is paired with a pointer to the field of r it fills, so both share the null and type
  // checks.
  for (auto [key, field] : {std::pair{"path", &r.path}, std::pair{"payload", &r.payload}}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string()) return Errorf("json: %s is not a text", std::string(key));
    *field = it->get<std::string>();
  }
  return r;
}

Result<std::vector<uint8_t>> DecodeDohQuery(std::string_view param) {
  auto bytes = utils::DecodeRawURLBase64(param);
  if (!bytes) return bytes.error();
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

std::string RecordData(std::string_view presentation) {
  // Owner name, TTL, class and type come first, each ended by a tab.
  for (int field = 0; field < 4; ++field) {
    size_t tab = presentation.find('\t');
    // A text with fewer than four tabs has no data part and gives an empty string, not an error.
    if (tab == std::string_view::npos) return {};
    presentation.remove_prefix(tab + 1);
  }
  return std::string(presentation);
}

}  // namespace core::route
