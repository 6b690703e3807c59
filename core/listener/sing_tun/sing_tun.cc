/*
 * Runs a TUN inbound: it turns the configuration into device and stack options, opens the device,
 * and starts a network stack whose streams, datagrams and pings come back to ListenerHandler. The
 * handler answers hijacked DNS itself and passes other traffic to the shared bridge in spawned
 * tasks, so the stack is not held up. Listener::New builds things in dependency order: checked
 * options, handlers, interface monitor, device, then stack. Once the Listener object exists, a
 * failure goes through Close, which releases just what was recorded so far. The interface finders
 * at the end of the chain keep outgoing dials off the tun device, and one process-wide slot holds
 * the finder in use.
 */
#include "core/listener/sing_tun/sing_tun.h"

#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

#include "core/adapter/inbound/inbound.h"
#include "core/common/clock/clock.h"
#include "core/common/format/format.h"
#include "core/common/runtime/runtime.h"
#include "core/component/iface/iface.h"
#include "core/component/resolver/resolver.h"
#include "core/log/log.h"

namespace core::listener::sing_tun {
namespace {

// An unsigned number of at most `bits` bits with an optional base prefix and
// "_" between digits.
Result<uint64_t> ParseUint(std::string_view s, int bits) {
  // Examples: "0x1F" is 31, "010" is octal 8, "1_000" is 1000. "_1", "1__0", "1_" and a bare "0x"
  // are syntax errors.
  const Error syntax = Error::New("invalid syntax");
  if (s.empty()) return syntax;
  int base = 10;
  bool prefixed = false;
  // A lone "0" is too short for this branch and stays decimal. Without a letter the leading zero
  // is kept in the text, as it is a valid octal digit.
  if (s.size() >= 2 && s[0] == '0') {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (c == 'x') base = 16, prefixed = true;
    else if (c == 'o') base = 8, prefixed = true;
    else if (c == 'b') base = 2, prefixed = true;
    else base = 8;
    if (prefixed) s.remove_prefix(2);
  }
  if (s.empty()) return syntax;
  // A shift by 64 would be undefined, so the full width gets its own case.
  const uint64_t max = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  bool lastDigit = prefixed;  // "_" may follow a base prefix
  // `any` and `lastDigit` together reject input that has no digit or ends in "_".
  bool any = false;
  bool overflow = false;
  for (char ch : s) {
    if (ch == '_') {
      if (!lastDigit) return syntax;
      lastDigit = false;
      continue;
    }
    int d;
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else return syntax;
    // Letters up to "z" get a value first and are rejected here when the base does not reach them,
    // such as "8" in octal or "g" in hexadecimal. This also keeps d below base for the test that
    // follows.
    if (d >= base) return syntax;
    if (!overflow) {
      // Tests before multiplying, so v cannot wrap. With 16 bits, v = 6553 and digit 5 give 65530
      // / 10 = 6553, which fits as 65535; digit 6 gives 65529 / 10 = 6552, which is less than v,
      // so it overflows.
      if (v > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) overflow = true;
      else v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    lastDigit = true;
    any = true;
  }
  if (!any || !lastDigit) return syntax;
  // Reported only after the whole text was scanned, so a bad character later in an oversized
  // number still counts as a syntax error.
  if (overflow) return Error::New("value out of range");
  return v;
}

// An absent list and an empty one both give "[]"; entries are separated by single spaces.
std::string Join(const ::core::config::PrefixList& list) {
  std::string out = "[";
  if (list) {
    for (size_t i = 0; i < list->size(); ++i) {
      if (i) out += " ";
      out += (*list)[i].String();
    }
  }
  return out + "]";
}

// Treats an unset option as an empty list. The copy is returned by value, so a range-for over the
// call keeps it alive for the whole loop.
template <class T>
std::vector<T> Or(const std::optional<std::vector<T>>& v) {
  return v ? *v : std::vector<T>{};
}

// A hardware address in the usual forms (":" or "-" between pairs, "." between
// groups of four digits).
Result<std::vector<uint8_t>> ParseMAC(const std::string& s) {
  auto bad = [&] { return Errorf("address %s: invalid MAC address", s); };
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  if (s.size() >= 14 && s[4] == '.') {
    // The length must be whole groups, counting one separator more than there is: "0011.2233.4455"
    // has 14 characters, and 15 is divisible by 5. This also keeps the indexes below inside the
    // string.
    if ((s.size() + 1) % 5 != 0) return bad();
    for (size_t i = 0; i < s.size(); i += 5) {
      if (i + 4 < s.size() && s[i + 4] != '.') return bad();
      for (size_t j = 0; j < 4; j += 2) {
        int a = hex(s[i + j]), b = hex(s[i + j + 1]);
        if (a < 0 || b < 0) return bad();
        out.push_back(static_cast<uint8_t>(a * 16 + b));
      }
    }
  } else if (s.size() >= 17 && (s[2] == ':' || s[2] == '-')) {
    if ((s.size() + 1) % 3 != 0) return bad();
    for (size_t i = 0; i < s.size(); i += 3) {
      // Each separator has to equal the first one, so ":" and "-" cannot be mixed.
      if (i + 2 < s.size() && s[i + 2] != s[2]) return bad();
      int a = hex(s[i]), b = hex(s[i + 1]);
      if (a < 0 || b < 0) return bad();
      out.push_back(static_cast<uint8_t>(a * 16 + b));
    }
  } else {
    return bad();
  }
  // The shape alone would let other lengths through; only 6, 8 and 20 bytes are accepted.
  if (out.size() != 6 && out.size() != 8 && out.size() != 20) return bad();
  return out;
}

// Appends to the outputs and keeps the input order within a family. Invalid prefixes are skipped,
// and what is not IPv4 goes to the second list.
void SplitByFamily(const std::vector<netip::Prefix>& in, std::vector<netip::Prefix>& v4,
                   std::vector<netip::Prefix>& v6) {
  for (const auto& p : in) {
    if (!p.IsValid()) continue;
    if (p.GetAddr().Is4()) v4.push_back(p);
    else v6.push_back(p);
  }
}

// An unset variable and any spelling other than these six mean false.
bool EnvBool(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string s(v);
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}

// Adapts the stack's reply writer to the bridge's. A reply that names its
// source by host name (the tunnel mapped the address back to the name it was
// looked up by) comes from the datagram's original destination.
class BridgeWriter final : public sing::PacketWriter {
 public:
  BridgeWriter(tun::PacketWriterPtr w, netip::AddrPort original) : w_(std::move(w)), original_(std::move(original)) {}
  // The buffer belongs to this coroutine, so its bytes stay valid through the synchronous write.
  network::awaitable<Error> WritePacket(buf::Buffer b, network::Socksaddr from) override {
    netip::AddrPort src = from.IsIP() ? netip::AddrPort(from.addr, from.port) : original_;
    co_return w_->WritePacket(b.Bytes(), src);
  }

 private:
  tun::PacketWriterPtr w_;
  netip::AddrPort original_;
};

// The most queues (and readers) the system stack's device gets.
constexpr size_t kMaxQueues = 16;

// `tunNew`: three tries when the device keeps failing slowly.
Result<tun::DevicePtr> tunNew(const Platform& platform, const tun::Options& o) {
  constexpr int kTries = 3;
  Error last;
  for (int i = 1; i <= kTries; ++i) {
    auto start = clock::Mono();
    auto d = platform.OpenDevice(o);
    if (d) return d;
    last = d.error();
    // Only slow failures are worth another try. One that takes 0.2 s ends the loop and its error
    // is returned; one that takes 1.5 s is logged and the loop goes on, up to the limit.
    if (clock::Mono() - start < std::chrono::seconds(1)) break;
    log::Warnln("Start Tun interface timeout: %s [retrying %d/%d]", last.Text(), static_cast<int64_t>(i),
                static_cast<int64_t>(kTries));
  }
  return last;
}

}  // namespace

// Appends the parsed "start:end" texts to the ranges already given, which stay in front.
// "1000:2000" adds {1000, 2000}; a text with a second colon fails because the end part "2:3" is
// not a number. The first bad text discards the whole result.
template <class T>
Result<std::vector<std::pair<T, T>>> parseRange(std::vector<std::pair<T, T>> ranges,
                                                const std::vector<std::string>& texts) {
  // The width of T limits the numbers, so the casts below lose nothing: for ports, "70000:70001"
  // fails as out of range.
  constexpr int bits = sizeof(T) * 8;
  for (const std::string& r : texts) {
    size_t colon = r.find(':');
    if (colon == std::string::npos) return Error::New("missing ':' in range: " + r);
    if (colon == 0) return Error::New("missing range start: " + r);
    if (colon + 1 == r.size()) return Error::New("missing range end: " + r);
    auto start = ParseUint(std::string_view(r).substr(0, colon), bits);
    if (!start) return Errorf("parse range start: %w", start.error());
    auto end = ParseUint(std::string_view(r).substr(colon + 1), bits);
    if (!end) return Errorf("parse range end: %w", end.error());
    ranges.emplace_back(static_cast<T>(*start), static_cast<T>(*end));
  }
  return ranges;
}
// The template body lives in this source file, so other sources can link only against the types
// instantiated here. A new range type needs its own line.
template Result<std::vector<std::pair<uint16_t, uint16_t>>> parseRange(std::vector<std::pair<uint16_t, uint16_t>>,
                                                                       const std::vector<std::string>&);
template Result<std::vector<std::pair<uint32_t, uint32_t>>> parseRange(std::vector<std::pair<uint32_t, uint32_t>>,
                                                                       const std::vector<std::string>&);

// A given name is returned unchanged. Otherwise the lowest free number is used: with tun0, tun1
// and tun3 present the result is "tun2", and with no tun device it is "tun0".
std::string CalculateInterfaceName(const std::string& name, const std::vector<std::string>& existing) {
  if (!name.empty()) return name;
  // A set gives ascending order and drops duplicates, both of which the search for a gap depends
  // on.
  std::set<int> numbers;
  for (const auto& n : existing) {
    if (n.size() <= 3 || n.compare(0, 3, "tun") != 0) continue;
    std::string rest = n.substr(3);
    char* end = nullptr;
    long v = std::strtol(rest.c_str(), &end, 10);
    // The rest of the name must be one whole decimal number in the 16-bit signed range, so "tun1a"
    // and "tunnel0" are ignored. strtol would accept leading blanks and a plus sign, hence the
    // extra tests.
    if (end == rest.c_str() || *end != '\0' || v < -32768 || v > 32767 || std::isspace(rest[0]) || rest[0] == '+')
      continue;
    numbers.insert(static_cast<int>(v));
  }
  int k = 0;
  for (int v : numbers) {
    // Negative numbers, from a name such as "tun-1", take no part in the search.
    if (v < k) continue;
    if (v != k) break;
    ++k;
  }
  return "tun" + std::to_string(k);
}

// Takes the existing names from the system. If they cannot be read, the plain "tun" is returned
// without a number.
std::string CalculateInterfaceName(const std::string& name) {
  if (!name.empty()) return name;
  struct if_nameindex* list = ::if_nameindex();
  if (!list) return "tun";
  std::vector<std::string> names;
  // The array ends with an entry of index 0 and a null name. The names are copied because the list
  // is freed before they are used.
  for (auto* i = list; i->if_index != 0 && i->if_name; ++i) names.emplace_back(i->if_name);
  ::if_freenameindex(list);
  return CalculateInterfaceName(name, names);
}

// ---- the handler ----------------------------------------------------------------------

bool ListenerHandler::ShouldHijackDns(const netip::AddrPort& destination) const {
  // An entry with an unspecified address, which "any:53" in the configuration becomes, covers port
  // 53 of every destination in either family. Other entries must match address and port exactly.
  for (const auto& e : DnsAddrPorts) {
    if (e == destination) return true;
    if (e.GetAddr().IsUnspecified() && destination.Port() == 53) return true;
  }
  return false;
}

bool ListenerHandler::skipPingForwardingByAddr(const netip::Addr& addr) const {
  for (const auto& p : Inet4Address)
    if (p.Masked().Contains(addr)) return true;
  for (const auto& p : Inet6Address)
    if (p.Masked().Contains(addr)) return true;
  return resolver::IsFakeIP(addr);
}

// Returns at once; the relaying happens in a spawned task. The DNS check comes first, so a
// hijacked stream never reaches the tunnel.
void ListenerHandler::NewConnection(network::ConnPtr conn, netip::AddrPort source, netip::AddrPort destination) {
  if (ShouldHijackDns(destination)) {
    log::Debugln("[DNS] hijack tcp:%s", destination.String());
    runtime::Spawn([conn]() -> runtime::awaitable<void> {
      Context ctx = Background();
      (void)co_await resolver::RelayDnsConn(std::move(ctx), conn, std::chrono::seconds(10));
    });
    return;
  }
  // The task gets its own reference to the bridge and does not capture `this`, so it may outlive
  // this handler.
  auto bridge = bridge_;
  sing::InboundContext m{"tcp", network::Socksaddr::FromAddrPort(source),
                         network::Socksaddr::FromAddrPort(destination)};
  runtime::Spawn([bridge, conn, m]() -> runtime::awaitable<void> {
    Context ctx = Background();
    Error e = co_await bridge->NewConnection(std::move(ctx), conn, m);
    // Only a failed handover closes the stream here.
    if (e) conn->Close();
  });
}

// The parameters are taken by value because the spawned coroutine runs on after its caller has
// returned. `from` is the address the client queried, so the reply looks as if that server had
// sent it.
network::awaitable<void> relayDnsPacket(Context ctx, std::vector<uint8_t> query, tun::PacketWriterPtr writer,
                                        netip::AddrPort from) {
  auto [qctx, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
  auto reply = co_await resolver::RelayDnsPacket(qctx, std::move(query), 2048);
  // Cancelled before the result is looked at, so success and failure both end the timed context. A
  // failed lookup then sends nothing, and to the client the query is simply lost.
  cancel();
  if (!reply) co_return;
  (void)writer->WritePacket(*reply, from);
}

// Datagrams follow the same split as streams: DNS is answered by the resolver, and the rest goes
// to the bridge with the client's address as flow key.
void ListenerHandler::NewPacket(netip::AddrPort source, netip::AddrPort destination, std::vector<uint8_t> payload,
                                tun::PacketWriterPtr writer) {
  if (ShouldHijackDns(destination)) {
    log::Debugln("[DNS] hijack udp:%s from %s", destination.String(), source.String());
    runtime::Spawn(relayDnsPacket(Background(), std::move(payload), std::move(writer), destination));
    return;
  }
  auto bridge = bridge_;
  sing::InboundContext m{"udp", network::Socksaddr::FromAddrPort(source),
                         network::Socksaddr::FromAddrPort(destination)};
  // The payload is moved into the task, as it has to live until it is copied into the bridge's
  // buffer there.
  runtime::Spawn([bridge, source, destination, m, payload = std::move(payload), writer]() mutable -> runtime::awaitable<void> {
    buf::Buffer b = buf::Buffer::NewSize(payload.size());
    auto room = b.Extend(payload.size());
    std::copy(payload.begin(), payload.end(), room.begin());
    // Every argument of the awaited call is a named object: g++ 12 destroyed a
    // temporary one (this writer factory) twice, which let the reply writer go while
    // the flow still wrote through it.
    auto bw = std::make_shared<BridgeWriter>(writer, destination);
    // The factory ignores its argument and hands out the same writer on each call. Its capture
    // keeps the writer alive for as long as the flow holds the factory.
    sing::ListenerHandler::WriterFactory factory = [bw](void*) { return bw; };
    Context ctx = Background();
    co_await bridge->NewPacket(std::move(ctx), source, std::move(b), m, std::move(factory));
  });
}

// Decides who answers a ping: kLocal when forwarding is off or the destination is not a real host,
// kDirect otherwise. `control` is set only for kDirect.
tun::ICMPAction ListenerHandler::PrepareICMP(const netip::Addr& source, const netip::Addr& destination,
                                             tun::ICMPControl& control) {
  if (DisableICMPForwarding || skipPingForwardingByAddr(destination)) {
    log::Infoln("[ICMP] %s %s --> %s using fake ping echo", "icmp", source.String(), destination.String());
    return tun::ICMPAction::kLocal;
  }
  log::Infoln("[ICMP] %s %s --> %s using DIRECT", "icmp", source.String(), destination.String());
  // Captures nothing, so it can be called after this handler is gone. An error from the dialer's
  // step goes back to the caller.
  control = [](int fd, const netip::Addr& dst) -> Error {
    auto step = dialer::ICMPControl(dst);
    // Presents a bare descriptor through the RawConn interface that the dialer's control step
    // expects. It runs the function at once, does not own the descriptor, and lives only for this
    // call.
    struct Raw final : sockopt::RawConn {
      int fd;
      explicit Raw(int f) : fd(f) {}
      Error Control(const std::function<void(int)>& fn) override {
        fn(fd);
        return {};
      }
    } raw(fd);
    Error e = step(dst.Is4() ? "ip4:icmp" : "ip6:ipv6-icmp", dst.String(), raw);
    if (!e) log::Debugln("[ICMP] success connect to %s", dst.String());
    return e;
  };
  return tun::ICMPAction::kDirect;
}

// Only the bridge is replaced by one of the new kind; the DNS list, the device networks and the
// ping setting carry over.
ListenerHandlerPtr ListenerHandler::TypeMutation(constant::Type type) const {
  return std::make_shared<ListenerHandler>(bridge_->TypeMutation(type), DnsAddrPorts, Inet4Address, Inet6Address,
                                           DisableICMPForwarding);
}

// ---- the package's interface finder ----------------------------------------------------------

namespace {
// Bounds the retries: one first look and at most three refreshes, so four looks.
constexpr int kFinderRefreshes = 3;

// Looks in the table; a miss the system contradicts refreshes it and looks again.
template <class Match, class Known>
Result<iface::Interface> FindRefreshing(defaultInterfaceFinder& f, Match match, Known known) {
  for (int refresh = 0;; ++refresh) {
    auto all = iface::Interfaces();
    if (!all) return all.error();
    for (const auto& [name, i] : *all)
      if (match(i)) return i;
    // The system is asked directly whether the interface exists. If it says no, the miss is final
    // and costs no refresh. If it says yes, the table may be stale, as for an interface that has
    // just come up, and it is reloaded.
    if (refresh == kFinderRefreshes || !known()) return iface::ErrIfaceNotFound;
    if (Error e = f.Update()) return e;
  }
}
}  // namespace

// Both defaults ask the kernel and not the cached table; otherwise they would repeat the very miss
// they are meant to check.
defaultInterfaceFinder::defaultInterfaceFinder()
    : SystemHasName([](const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }),
      SystemHasIndex([](int index) {
        char name[IF_NAMESIZE];
        // The index is tested before the cast, since a negative one would turn into a large
        // unsigned number.
        return index > 0 && ::if_indextoname(static_cast<unsigned>(index), name) != nullptr;
      }) {}

// The flush has to come first, or the lookup would be answered from the cache. Loading right away
// also brings a read error out here.
Error defaultInterfaceFinder::Update() {
  iface::FlushCache();
  auto all = iface::Interfaces();
  return all ? Error{} : all.error();
}

// A failure to read the table gives an empty list; the error is not reported.
std::vector<iface::Interface> defaultInterfaceFinder::Interfaces() {
  std::vector<iface::Interface> out;
  if (auto all = iface::Interfaces())
    for (auto& [name, i] : *all) out.push_back(i);
  return out;
}

Result<iface::Interface> defaultInterfaceFinder::ByName(const std::string& name) {
  return FindRefreshing(
      *this, [&](const iface::Interface& i) { return i.Name == name; }, [&] { return SystemHasName(name); });
}

Result<iface::Interface> defaultInterfaceFinder::ByIndex(int index) {
  return FindRefreshing(
      *this, [&](const iface::Interface& i) { return i.Index == index; }, [&] { return SystemHasIndex(index); });
}

// Goes straight to the address lookup, without the refresh and retry used for names and indexes.
Result<iface::Interface> defaultInterfaceFinder::ByAddr(const netip::Addr& addr) {
  return iface::ResolveInterfaceByAddr(addr);
}

// A function-local static: built on first use, with initialisation that is safe across threads,
// and shared by the whole process.
defaultInterfaceFinder& DefaultInterfaceFinder() {
  static defaultInterfaceFinder finder;
  return finder;
}

// ---- the dialer's finder -------------------------------------------------------------------

std::string cDialerInterfaceFinder::DefaultInterfaceName(const netip::Addr& ip) {
  // An interface found for the address wins. Otherwise the monitor's current default is used, and
  // without a monitor the name is empty.
  if (auto i = DefaultInterfaceFinder().ByAddr(ip)) return i->Name;
  if (monitor_) return monitor_->DefaultInterface();
  return "";
}

// Tries the address itself, then the two unspecified addresses as fallbacks, and takes the first
// usable name. The result is never empty: when all three fail it is "<invalid>".
std::string cDialerInterfaceFinder::FindInterfaceName(const netip::Addr& ip) {
  for (const netip::Addr& c : {ip, netip::Addr::IPv4Unspecified(), netip::Addr::IPv6Unspecified()}) {
    std::string name = DefaultInterfaceName(c);
    // The tun's own name is refused, because a dial bound to it would come straight back into this
    // listener. The loop goes on with the next candidate, which may yield a physical interface.
    if (name == tunName_) {
      log::Warnln("[TUN] Auto detect interface for %s get same name with tun", ip.String());
    } else if (!name.empty() && name != "<nil>") {
      log::Debugln("[TUN] Auto detect interface for %s --> %s", ip.String(), name);
      return name;
    } else {
      log::Warnln("[TUN] Auto detect interface for %s get empty name.", ip.String());
    }
  }
  log::Warnln("[TUN] Auto detect interface for %s failed, return '<invalid>' to avoid lookback", ip.String());
  return "<invalid>";
}

// ---- the listener ---------------------------------------------------------------------------

Result<std::shared_ptr<Listener>> Listener::New(::core::config::Tun options, constant::InboundHandlerPtr tunnel,
                                                sing::Additions additions, const Platform& platform) {
  // 1. additions
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-TUN"), inbound::WithSpecialRules("")};
  // 2. adjustments
  if (options.GSOMaxSize == 0) options.GSOMaxSize = 65536;
  // Switched off whatever the configuration says; the stored options and the summary text then
  // show it as off.
  options.AutoRedirect = false;
  // 3. device name
  if (options.FileDescriptor == 0) {
    if (options.Device.empty()) options.Device = CalculateInterfaceName(kDefaultName);
  } else if (options.FileDescriptor > 0) {
    log::Warnln("[TUN] get tun name failed for fd %d, fallback to use tun interface name %s",
                static_cast<int64_t>(options.FileDescriptor), options.Device);
  }
  // The name is settled from here on. The finder compares against it, and the device is opened
  // under it.
  std::string tunName = options.Device;
  // 4. routes by family, in order
  tun::Options dev;
  std::vector<netip::Prefix> routes, excluded;
  // The general list comes first, then the two family lists. The split below goes by each prefix
  // itself, not by the option it came from, and keeps this order.
  for (const auto* l : {&options.RouteAddress, &options.Inet4RouteAddress, &options.Inet6RouteAddress})
    for (const auto& p : Or(*l)) routes.push_back(p);
  for (const auto* l : {&options.RouteExcludeAddress, &options.Inet4RouteExcludeAddress,
                        &options.Inet6RouteExcludeAddress})
    for (const auto& p : Or(*l)) excluded.push_back(p);
  SplitByFamily(routes, dev.Inet4RouteAddress, dev.Inet6RouteAddress);
  SplitByFamily(excluded, dev.Inet4RouteExcludeAddress, dev.Inet6RouteExcludeAddress);
  // 5. ranges
  {
    std::vector<std::pair<uint32_t, uint32_t>> uids;
    // A single id becomes a range of one, so 1000 is stored as {1000, 1000}; the textual ranges
    // are appended after these.
    for (uint32_t u : Or(options.IncludeUID)) uids.emplace_back(u, u);
    auto r = parseRange(std::move(uids), Or(options.IncludeUIDRange));
    // Up to step 10 nothing has been opened, so errors can return directly without cleanup.
    if (!r) return Errorf("parse include_uid_range: %w", r.error());
    dev.IncludeUID = *r;
  }
  {
    std::vector<std::pair<uint32_t, uint32_t>> uids;
    for (uint32_t u : Or(options.ExcludeUID)) uids.emplace_back(u, u);
    auto r = parseRange(std::move(uids), Or(options.ExcludeUIDRange));
    if (!r) return Errorf("parse exclude_uid_range: %w", r.error());
    dev.ExcludeUID = *r;
  }
  {
    std::vector<std::pair<uint16_t, uint16_t>> ports;
    for (uint16_t p : Or(options.ExcludeSrcPort)) ports.emplace_back(p, p);
    auto r = parseRange(std::move(ports), Or(options.ExcludeSrcPortRange));
    if (!r) return Errorf("parse exclude_src_port_range: %w", r.error());
    dev.ExcludeSrcPort = *r;
  }
  {
    std::vector<std::pair<uint16_t, uint16_t>> ports;
    for (uint16_t p : Or(options.ExcludeDstPort)) ports.emplace_back(p, p);
    auto r = parseRange(std::move(ports), Or(options.ExcludeDstPortRange));
    if (!r) return Errorf("parse exclude_dst_port_range: %w", r.error());
    dev.ExcludeDstPort = *r;
  }
  // 6. hardware addresses (read, then unused here)
  for (const auto& m : Or(options.IncludeMACAddress))
    if (auto r = ParseMAC(m); !r) return Errorf("parse include_mac_address: %w", r.error());
  for (const auto& m : Or(options.ExcludeMACAddress))
    if (auto r = ParseMAC(m); !r) return Errorf("parse exclude_mac_address: %w", r.error());
  // 7. the hijack list
  std::vector<netip::AddrPort> dnsAdds;
  for (std::string h : Or(options.DNSHijack)) {
    if (auto at = h.find("://"); at != std::string::npos) h = h.substr(at + 3);
    if (auto at = h.find("any"); at != std::string::npos) h.replace(at, 3, "0.0.0.0");
    auto ap = netip::ParseAddrPort(h);
    if (!ap) return Errorf("parse dns-hijack url error: %w", ap.error());
    dnsAdds.push_back(*ap);
  }
  // 8. the device's DNS addresses
  std::vector<std::string> dnsServerIp;
  auto inet4 = Or(options.Inet4Address), inet6 = Or(options.Inet6Address);
  for (const auto* list : {&inet4, &inet6})
    for (const auto& p : *list) {
      netip::Addr next = p.GetAddr().Next();
      dnsAdds.emplace_back(next, 53);
      dnsServerIp.push_back(next.String());
    }
  // 9. the handlers
  sing::ListenerConfig lc;
  lc.Tunnel = std::move(tunnel);
  lc.Type = constant::TUN;
  lc.Additions = additions;
  auto [bridge, bridgeErr] = sing::NewListenerHandler(std::move(lc));
  // The bridge comes back even with an error; it is dropped here.
  if (bridgeErr) return bridgeErr;
  auto handler = std::make_shared<ListenerHandler>(bridge, dnsAdds, inet4, inet6, options.DisableICMPForwarding);
  // 10. the listener; from here a failure closes it
  auto l = std::make_shared<Listener>();
  l->options_ = options;
  l->handler_ = handler;
  l->tunName_ = tunName;
  // Close releases only what the listener has recorded, so each resource must be stored in it
  // before the next step that can fail.
  auto fail = [&](Error e) -> Result<std::shared_ptr<Listener>> {
    l->Close();
    return e;
  };
  // 11. monitors
  if (options.AutoRoute || options.AutoDetectInterface) {
    // The listener owns the monitor, so a strong reference in the monitor's callback would form a
    // cycle and neither would be freed. The index is 0 until the device is recorded in step 13.
    std::weak_ptr<Listener> weak = l;
    auto monitor = platform.NewMonitor([weak]() {
      auto self = weak.lock();
      return self ? self->DeviceIndex() : 0;
    });
    (void)EnvBool("DISABLE_OVERRIDE_ANDROID_VPN");  // read and passed on negated; nothing to override here
    l->defaultInterfaceMonitor_ = monitor;
    // Registered before Start, so the first change is not missed. A change and a loss are handled
    // alike: the cached interface table and the resolver's connections belong to the old route and
    // are dropped.
    monitor->RegisterCallback([](const std::string& name) {
      if (!name.empty()) log::Warnln("[TUN] default interface changed by monitor, => %s", name);
      else log::Errorln("[TUN] default interface lost by monitor");
      iface::FlushCache();
      resolver::ResetConnection();
    });
    if (Error e = monitor->Start()) return fail(Errorf("start DefaultInterfaceMonitor: %w", e));
    if (options.AutoDetectInterface) {
      auto finder = std::make_shared<cDialerInterfaceFinder>(tunName, monitor);
      // The process has one finder slot, and the swap succeeds only while it is empty. The finder
      // is recorded after the swap, so a refused listener does not clear the slot of the one that
      // holds it.
      if (!dialer::CompareAndSwapDefaultInterfaceFinder(nullptr, finder))
        return fail(Error::New("not allowed two tun listener using auto-detect-interface"));
      l->cDialerInterfaceFinder_ = finder;
    }
  }
  // 12. the device
  dev.Name = tunName;
  for (const auto& p : inet4) dev.Inet4Address.push_back(p);
  for (const auto& p : inet6) dev.Inet6Address.push_back(p);
  // Zero means unset for this option and the two indexes below: 9000 for the MTU, table 2022 and
  // rule 9000.
  dev.MTU = options.MTU == 0 ? 9000 : options.MTU;
  dev.GSO = options.GSO;
  dev.GSOMaxSize = options.GSOMaxSize;
  dev.AutoRoute = options.AutoRoute;
  dev.IPRoute2TableIndex = options.IPRoute2TableIndex == 0 ? 2022 : static_cast<uint32_t>(options.IPRoute2TableIndex);
  dev.IPRoute2RuleIndex = options.IPRoute2RuleIndex == 0 ? 9000 : static_cast<uint32_t>(options.IPRoute2RuleIndex);
  dev.IncludeInterface = Or(options.IncludeInterface);
  dev.ExcludeInterface = Or(options.ExcludeInterface);
  dev.FileDescriptor = options.FileDescriptor;
  std::string stackName(options.Stack.String());
  // Lowered so that the comparison below and the stack factory see one spelling.
  std::transform(stackName.begin(), stackName.end(), stackName.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The system stack reads the device with a reader per thread, over a queue
  // each; "gvisor" takes every packet on one reader, and so does "mixed": its UDP
  // runs on the own stack, whose replies do not go out on the queue their flow
  // came in on, so the kernel would move the flow between readers mid-stream.
  if (stackName == "system") dev.Queues = static_cast<uint32_t>(std::clamp<size_t>(runtime::ThreadCount(), 1, kMaxQueues));
  auto device = tunNew(platform, dev);
  if (!device) return fail(Errorf("configure tun interface: %w", device.error()));
  // 13. the blacklist and the device
  {
    // The monitor is already running and may call DeviceIndex from elsewhere, hence the lock. The
    // addresses are recorded before they are blacklisted, so a later failure removes them again
    // through Close.
    std::lock_guard g(l->mu_);
    l->dnsServerIp_ = dnsServerIp;
    l->tunIf_ = *device;
  }
  resolver::AddSystemDnsBlacklist(dnsServerIp);
  // 14. the stack
  tun::StackOptions so;
  so.Device = *device;
  so.Inet4Address = dev.Inet4Address;
  so.Inet6Address = dev.Inet6Address;
  so.MTU = dev.MTU;
  so.GSOMaxSize = dev.GSOMaxSize;
  // Given in seconds; zero means 300, so five minutes.
  so.UDPTimeout = std::chrono::seconds(options.UDPTimeout == 0 ? 300 : options.UDPTimeout);
  so.EndpointIndependentNat = options.EndpointIndependentNat;
  so.Handler = handler;
  auto stack = platform.NewStack(stackName, so);
  if (!stack) return fail(stack.error());
  // The stack is not recorded yet, so Close would not know it; a failed start has to close it here
  // before the device goes.
  if (Error e = (*stack)->Start()) {
    (*stack)->Close();
    return fail(e);
  }
  {
    std::lock_guard g(l->mu_);
    l->tunStack_ = *stack;
  }
  // 15.
  if (!options.AutoDetectInterface) resolver::ResetConnection();
  // 16.
  l->addrStr_ = Sprintf("%s(%s,%s), mtu: %d, auto route: %v, auto redir: %v, ip stack: %s", tunName,
                        Join(options.Inet4Address), Join(options.Inet6Address), static_cast<int64_t>(dev.MTU),
                        options.AutoRoute, options.AutoRedirect, std::string(options.Stack.String()));
  return l;
}

// Returns 0 before the device is recorded and after Close. The const_cast is there only to lock
// the mutex from a const method.
int Listener::DeviceIndex() const {
  auto* self = const_cast<Listener*>(this);
  std::lock_guard g(self->mu_);
  return tunIf_ ? tunIf_->Index() : 0;
}

// Can be called repeatedly: later calls find closed_ set and return no error. It also cleans up
// after a partly built listener, since members that were never set are skipped.
Error Listener::Close() {
  tun::StackPtr stack;
  tun::DevicePtr device;
  tun::DefaultInterfaceMonitorPtr monitor;
  std::shared_ptr<cDialerInterfaceFinder> finder;
  std::vector<std::string> blacklisted;
  {
    // The members are only taken over under the lock and closed after it is released. The
    // monitor's callback takes the same mutex in DeviceIndex, so closing the monitor while holding
    // it could deadlock.
    std::lock_guard g(mu_);
    if (closed_) return {};
    closed_ = true;
    blacklisted.swap(dnsServerIp_);
    finder = cDialerInterfaceFinder_;
    stack = std::move(tunStack_);
    device = std::move(tunIf_);
    monitor = std::move(defaultInterfaceMonitor_);
  }
  if (!blacklisted.empty()) resolver::RemoveSystemDnsBlacklist(blacklisted);
  // Clears the slot only if it still holds this listener's finder, which lets another listener use
  // auto-detection afterwards.
  if (finder) dialer::CompareAndSwapDefaultInterfaceFinder(finder, nullptr);
  // One failing close does not stop the others; the last error is the one returned. The stack goes
  // before the device because it reads from it.
  Error last;
  if (stack)
    if (Error e = stack->Close()) last = e;
  if (device)
    if (Error e = device->Close()) last = e;
  if (monitor)
    if (Error e = monitor->Close()) last = e;
  return last;
}

// Puts this listener's finder back if the slot was emptied; a finder already installed is left
// alone. After Close nothing is installed, and without auto-detection there is no finder to
// install.
void Listener::OnReload() {
  std::lock_guard g(mu_);
  if (closed_) return;
  if (cDialerInterfaceFinder_) dialer::CompareAndSwapDefaultInterfaceFinder(nullptr, cDialerInterfaceFinder_);
}

}  // namespace core::listener::sing_tun
