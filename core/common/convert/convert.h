// Share-link subscriptions: a list of links (one per line, optionally base64 as a
// whole) becomes proxy option maps of the shape of a "proxies" entry, plus the base64
// forms, random host names and browser user agents the outbounds use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/common/convert/url.h"
#include "core/common/errors/errors.h"
#include "core/common/httpclient/client.h"
#include "core/common/structure/value.h"

namespace core::convert {

// The proxy maps of the links, in line order, or "convert v2ray subscribe error: format
// invalid" when no line gave one.
Result<structure::List> ConvertsV2Ray(std::span<const uint8_t> bytes);

// Padded standard then padded URL-safe when the length is a multiple of 4, raw standard
// then raw URL-safe otherwise; "invalid base64-encoded string" when both fail.
Result<std::string> TryDecodeBase64(std::string_view text);
// Raw standard, then padded standard base64; the input unchanged when neither decodes.
std::string DecodeBase64(std::string_view text);

// One of the built-in browser User-Agent texts, picked at random.
std::string RandUserAgent();
// Sets "User-Agent" to RandUserAgent() unless the headers carry a non-empty one.
void SetUserAgent(httpclient::Header& headers);
// A random host name under one of the built-in content-delivery suffixes.
std::string RandHost();

// The Shadowsocks method lookup the "ss" links ask: whether the method and password
// can be used together. The default knows the method lists of the core's Shadowsocks
// outbound and server and checks the keys of the 2022 methods; the outbound installs
// its own lookup once it is part of the build.
using MethodVerifier = std::function<bool(std::string_view method, std::string_view password)>;
void SetMethodVerifier(MethodVerifier verifier);
bool VerifyMethod(std::string_view cipher, std::string_view password);

namespace internal {

// The base64 forms of the converter. Line breaks ("\r", "\n") are skipped; a failure
// keeps the bytes of the complete groups before the faulty one in `out`.
struct Decoded {
  std::string out;
  bool ok = false;
};
Decoded DecodeForm(std::string_view text, bool urlAlphabet, bool padded);
// Raw standard, then padded standard base64.
Decoded tryDecodeBase64(std::string_view text);  // NOLINT: the system's name
std::string urlSafe(std::string_view text);       // NOLINT: the system's name
std::string decodeUrlSafe(std::string_view text); // NOLINT: the system's name

// The name registry of one conversion: "a", then "a-01", "a-02", ...
using NameRegistry = std::map<std::string, int, std::less<>>;
std::string uniqueName(NameRegistry& names, const std::string& name);  // NOLINT: the system's name

// The VLESS/VMess URL form's common keys; one of "url.Hostname() is empty",
// "url.Port() is empty", "bad WebSocket max early data size: %v".
Error handleVShareLink(NameRegistry& names, const Link& link, const std::string& scheme,  // NOLINT: the system's name
                       structure::Map& proxy);
// The xhttp "extra" object's settings, added to the "xhttp-opts" map.
void parseXHTTPExtra(const structure::Map& extra, structure::Map& opts);  // NOLINT: the system's name
// A "vless" or "vmess" line; false skips it.
bool ConvertVLESS(NameRegistry& names, const std::string& line, structure::Map& proxy);
bool ConvertVMess(NameRegistry& names, const std::string& line, std::string_view body, structure::Map& proxy);

// A decimal integer with an optional sign; "strconv.Atoi: parsing %q: invalid syntax"
// (or "value out of range") otherwise.
Result<int64_t> Atoi(std::string_view s);

// Reads the first JSON value of a text as an object (anything after it is ignored); a
// text whose first value is not an object, or that nests too deep, gives nullopt.
std::optional<structure::Map> FirstJSONObject(std::string_view text);

// The line for a log: the user information of its authority left out.
std::string WithoutUserInfo(std::string_view line);

// Sets a key of a map (replacing an earlier value of the key).
void Put(structure::Map& m, std::string_view key, structure::Value v);
const structure::Value* Get(const structure::Map& m, std::string_view key);

// The built-in lists.
std::span<const std::string_view> UserAgents();
std::span<const std::string_view> HostSuffixes();

}  // namespace internal

}  // namespace core::convert
