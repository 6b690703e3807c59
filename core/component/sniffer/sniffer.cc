/*
 * Extracts a host name from the bytes a client sends, either from the Host line of an HTTP request
 * or from the server name in a TLS ClientHello. The HTTP and TLS sniffers only forward to
 * SniffHTTP and SniffTLS; SniffTLS strips the record header and passes the message to
 * ReadClientHello, which takes a bare handshake message. The parsers keep no state and report
 * through error values whether the input is too short, of another kind, or names an IP address.
 */
#include "core/component/sniffer/sniffer.h"

#include <array>
#include <cctype>

#include "core/common/netip/netip.h"

namespace core::sniffer {

const Error ErrNoClue = Error::New("not enough information for making a decision");
const Error ErrNotHTTPMethod = Error::New("not an HTTP method");
const Error ErrHostIsIP = Error::New("host is ip");
const Error ErrNotClientHello = Error::New("not client hello");
const Error ErrNotTLS = Error::New("not TLS header");
const Error ErrUnsupported = Error::New("unsupported sniffer");

NeedAtLeastData::NeedAtLeastData(size_t length, Error err)
    : ErrorDetail(Sprintf("%v, need at least length: %d", err, length), {err}), length_(length) {}

Error NewNeedAtLeastData(size_t length, Error err) { return MakeError<NeedAtLeastData>(length, std::move(err)); }

// Searches depth first through the causes, so a wrapped length request is found too. Null means
// there is none.
const NeedAtLeastData* FindNeedAtLeastData(const Error& err) {
  if (err.IsNil()) return nullptr;
  if (const auto* d = As<NeedAtLeastData>(err)) return d;
  for (const Error& cause : err.Causes()) {
    if (const auto* d = FindNeedAtLeastData(cause)) return d;
  }
  return nullptr;
}

Result<std::string> BaseSniffer::SniffData(std::span<const uint8_t> /*bytes*/) { return Error::New("TODO"); }
Result<std::string> HTTPSniffer::SniffData(std::span<const uint8_t> bytes) { return SniffHTTP(bytes); }
Result<std::string> TLSSniffer::SniffData(std::span<const uint8_t> bytes) { return SniffTLS(bytes); }

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An IPv4 literal is digits and dots, an IPv6 one has a colon: any other text
// is answered without a parse (whose failure would build an error).
bool IsIP(std::string_view s) {
  const bool maybe = s.find(':') != std::string_view::npos ||
                     s.find_first_not_of("0123456789.") == std::string_view::npos;
  return maybe && netip::ParseAddr(s).ok();
}

// a equals the lower-case text b, ignoring the case of a.
bool EqualFold(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != lowerB[i]) return false;
  }
  return true;
}

Error BeginWithHTTPMethod(std::string_view data) {
  static constexpr std::array<std::string_view, 9> kMethods = {"get",     "post",    "head",  "put",  "delete",
                                                                "options", "connect", "patch", "trace"};
  for (std::string_view m : kMethods) {
    // Gives up at the first method longer than the data, before trying later ones: "PUT" alone is
    // shorter than "post" and yields ErrNoClue, while "PUT /" reaches "put". Refusal therefore
    // takes at least 7 bytes.
    if (data.size() < m.size()) return ErrNoClue;
    if (EqualFold(data.substr(0, m.size()), m)) return {};
  }
  return ErrNotHTTPMethod;
}

Result<std::string> ParseHost(const std::string& value) {
  // Handles an IPv6 literal without a port, such as "[::1]", whose brackets must go before IsIP
  // can recognise it.
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']' &&
      IsIP(std::string_view(value).substr(1, value.size() - 2))) {
    return ErrHostIsIP;
  }
  if (IsIP(value)) return ErrHostIsIP;
  return value;
}

// Callers must have checked that b holds two bytes from at onwards.
uint16_t Be16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

}  // namespace

Result<std::string> SniffHTTP(std::span<const uint8_t> bytes) {
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (Error err = BeginWithHTTPMethod(data)) return err;
  // The search starts at the first newline, so the request line is never taken for a header.
  size_t pos = data.find('\n');
  while (pos != std::string_view::npos) {
    const size_t start = pos + 1;
    const size_t end = data.find('\n', start);
    std::string_view line = data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Set before the continue statements below, so each of them moves on to the next line.
    pos = end;
    // The blank line ends the header, also when the lines end in CRLF: a Host
    // line in the body is never taken for the request's.
    if (line.empty() || line == "\r") break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!EqualFold(line.substr(0, colon), "host")) continue;
    // "Example.com:8080" comes out as "example.com"; without a port SplitHostPort fails and
    // ParseHost takes the whole value.
    const std::string value = Lower(Trim(line.substr(colon + 1)));
    auto hp = netip::SplitHostPort(value);
    if (hp.ok()) {
      if (IsIP(hp->host)) return ErrHostIsIP;
      return hp->host;
    }
    if (hp.error().Text().ends_with("missing port in address")) return ParseHost(value);
    return hp.error();
  }
  return ErrNoClue;
}

Result<std::string> SniffTLS(std::span<const uint8_t> b) {
  if (b.size() < 5) return ErrNoClue;
  if (b[0] != 22 || b[1] != 3) return ErrNotTLS;
  // A length of 01 00 means 256 bytes, so 261 are needed with the 5-byte header; the error tells
  // the caller that total.
  const size_t length = Be16(b, 3);
  if (b.size() < length + 5) return NewNeedAtLeastData(length + 5, ErrNoClue);
  return ReadClientHello(b.subspan(5, length));
}

Result<std::string> ReadClientHello(std::span<const uint8_t> m) {
  // Offset 38 follows a 4-byte handshake header, a 2-byte version and 32 random bytes; the minimum
  // of 42 makes that read valid.
  if (m.size() < 42) return ErrNoClue;
  const size_t sessionIdLen = m[38];
  if (sessionIdLen > 32 || m.size() < 39 + sessionIdLen) return ErrNoClue;
  std::span<const uint8_t> d = m.subspan(39 + sessionIdLen);
  if (d.size() < 2) return ErrNoClue;
  const size_t cipherSuiteLen = Be16(d, 0);
  // Suites take two bytes each, so an odd length is malformed.
  if (cipherSuiteLen % 2 == 1 || d.size() < 2 + cipherSuiteLen) return ErrNotClientHello;
  d = d.subspan(2 + cipherSuiteLen);
  if (d.empty()) return ErrNoClue;
  const size_t compressionLen = d[0];
  if (d.size() < 1 + compressionLen) return ErrNoClue;
  d = d.subspan(1 + compressionLen);
  if (d.size() < 2) return ErrNotClientHello;
  const size_t extensionsLen = Be16(d, 0);
  d = d.subspan(2);
  // The extensions must fill the rest exactly; leftover bytes are refused.
  if (extensionsLen != d.size()) return ErrNotClientHello;
  while (!d.empty()) {
    if (d.size() < 4) return ErrNotClientHello;
    const uint16_t extension = Be16(d, 0);
    const size_t length = Be16(d, 2);
    d = d.subspan(4);
    if (d.size() < length) return ErrNotClientHello;
    std::span<const uint8_t> data = d.first(length);
    d = d.subspan(length);
    // Extension 0 is the server name; others are skipped by their length.
    if (extension != 0) continue;
    if (data.size() < 2 || static_cast<size_t>(Be16(data, 0)) + 2 != data.size()) return ErrNotClientHello;
    data = data.subspan(2);
    while (!data.empty()) {
      if (data.size() < 3) return ErrNotClientHello;
      const uint8_t nameType = data[0];
      const size_t nameLen = Be16(data, 1);
      data = data.subspan(3);
      if (data.size() < nameLen) return ErrNotClientHello;
      // The first entry of type 0 decides; a name with a trailing dot is refused.
      if (nameType == 0) {
        std::string name(reinterpret_cast<const char*>(data.data()), nameLen);
        if (name.ends_with('.')) return ErrNotClientHello;
        return name;
      }
      data = data.subspan(nameLen);
    }
  }
  // Reached when the hello is well formed but carries no host name.
  return ErrNotTLS;
}

}  // namespace core::sniffer
