/*
 * Decides whether a connection's destination name is read from its first bytes, and writes the
 * name into its metadata record. A TCP connection passes the address and host rules, then a port
 * match, then the per-destination failure count, and after that its bytes are peeked, so the relay
 * can still read them. The name found is lower-cased, checked against syntax and skip matchers,
 * and stored. UDP flows share the rules and the name check, but keep no failure count, and a
 * multi-packet sniffer reports its name later through a callback.
 */
#include "core/component/sniffer/dispatcher.h"

#include <algorithm>
#include <chrono>

#include "core/common/clock/clock.h"
#include "core/common/netip/netip.h"
#include "core/component/sniffer/quic.h"
#include "core/component/wildcard/fold.h"
#include "core/log/log.h"

namespace core::sniffer {

namespace {

// Covers one peek, not the whole attempt: a sniffer that asks for more bytes gets a second full
// wait.
constexpr auto kPeekTimeout = std::chrono::seconds(1);
constexpr int64_t kSkipListSize = 128;
constexpr int64_t kSkipListAge = 600;
constexpr uint8_t kMaxFailures = 6;  // skipped once the count is above 5

const Error ErrAllFailed = Error::New("all sniffer failed");

bool ServesNetwork(const Sniffer& s, constant::NetWork n) {
  return s.SupportNetwork() == n || s.SupportNetwork() == constant::ALLNet;
}

netip::AddrPort Key(const constant::Metadata& m) { return netip::AddrPort(m.DstIP.Unmap(), m.DstPort); }

std::string IPText(const netip::Addr& a) { return a.IsValid() ? a.String() : std::string("<nil>"); }

// A failed read of the socket itself (a timeout, a closed or reset socket),
// as opposed to the client having ended its stream.
bool IsNetOpError(const Error& err) { return !Is(err, ErrEOF) && !Is(err, ErrUnexpectedEOF); }

// These are free functions so that the UDP callback can use them with a copied matcher list,
// without needing a live Dispatcher.
bool CanReplace(const DomainMatchers& skipDomain, const std::string& host);
void WriteResult(const constant::MetadataPtr& m, const std::string& host, bool overrideDest);

}  // namespace

// An empty port list becomes a one-port range. The lambda moves from ports, which is fine because
// the branch that calls it returns at once.
Result<SnifferPtr> NewSniffer(Type kind, bool /*overrideDest*/, Ports ports) {
  auto withDefault = [&](uint16_t port) {
    return ports.empty() ? Ports{utils::Range<uint16_t>::New(port, port)} : std::move(ports);
  };
  if (kind == TLS) return SnifferPtr(std::make_shared<TLSSniffer>(withDefault(443)));
  if (kind == HTTP) return SnifferPtr(std::make_shared<HTTPSniffer>(withDefault(80)));
  if (kind == QUIC) return SnifferPtr(std::make_shared<QuicSniffer>(withDefault(443)));
  return ErrUnsupported;
}

bool IsDomainName(std::string_view s) {
  size_t l = s.size();
  if (l == 0 || l > 254 || (l == 254 && s.back() != '.')) return false;
  if (l == 1 && s[0] == '.') return false;
  bool nonNumeric = false;
  // Starting as if a dot had just been read rejects a leading dot or hyphen by the same tests that
  // guard later labels.
  char last = '.';
  size_t partLen = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      nonNumeric = true;
      ++partLen;
    } else if (c >= '0' && c <= '9') {
      ++partLen;
    } else if (c == '-') {
      if (last == '.') return false;
      ++partLen;
      nonNumeric = true;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (partLen > 63 || partLen == 0) return false;
      partLen = 0;
    } else {
      return false;
    }
    last = c;
  }
  // The last label has no dot after it to trigger the checks in the loop, so they are repeated
  // here. A trailing dot passes, with partLen back at 0.
  if (last == '-' || partLen > 63) return false;
  return nonNumeric;
}

Dispatcher::Dispatcher()
    : skipList_(std::make_shared<lru::LruCache<netip::AddrPort, uint8_t>>(lru::WithSize(kSkipListSize),
                                                                         lru::WithAge(kSkipListAge))) {}

// Delegates to the default constructor for the skip list. The sniffers are not built here, since
// that can fail; NewDispatcher adds them.
Dispatcher::Dispatcher(const Config& config) : Dispatcher() {
  enable_ = config.Enable;
  forceDomain_ = config.ForceDomain;
  skipDomain_ = config.SkipDomain;
  skipSrcAddress_ = config.SkipSrcAddress;
  skipDstAddress_ = config.SkipDstAddress;
  forceDnsMapping_ = config.ForceDnsMapping;
  parsePureIp_ = config.ParsePureIp;
}

std::pair<DispatcherPtr, Error> NewDispatcher(const Config& config) {
  auto d = std::make_shared<Dispatcher>(config);
  std::vector<std::pair<SnifferPtr, SnifferConfig>> built;
  // The map iterates in key order, and sniffers_ keeps that order, so it also fixes which sniffer
  // is tried first.
  for (const auto& [kind, cfg] : config.Sniffers) {
    auto s = NewSniffer(kind, cfg.OverrideDest, cfg.Ports);
    if (!s.ok()) {
      log::Errorln("Sniffer name[%s] is error", kind.String());
      return {std::make_shared<Dispatcher>(), s.error()};
    }
    built.emplace_back(std::move(*s), cfg);
  }
  for (auto& [s, cfg] : built) d->sniffers_.push_back({std::move(s), std::move(cfg)});
  return {d, {}};
}

uint8_t Dispatcher::FailureCount(const netip::AddrPort& key) {
  auto [count, ok] = skipList_->Get(key);
  return ok ? count : 0;
}

// The address skip lists come first and beat each reason to sniff, a force matcher included. After
// them one reason is enough: no host with parsePureIp_ set, mapping mode with forceDnsMapping_
// set, or a host that a force matcher names.
bool Dispatcher::ShouldOverride(const constant::Metadata& m) const {
  for (const auto& matcher : skipDstAddress_) {
    if (matcher->MatchIp(m.DstIP)) return false;
  }
  for (const auto& matcher : skipSrcAddress_) {
    if (matcher->MatchIp(m.SrcIP)) return false;
  }
  if (m.Host.empty() && parsePureIp_) return true;
  if (m.DNSMode == constant::DNSMapping && forceDnsMapping_) return true;
  return Forced(m.Host);
}

bool Dispatcher::Forced(const std::string& host) const {
  return std::any_of(forceDomain_.begin(), forceDomain_.end(), [&](const auto& m) { return m->MatchDomain(host); });
}

bool Dispatcher::DomainCanReplace(const std::string& host) const { return CanReplace(skipDomain_, host); }

void Dispatcher::ReplaceDomain(const constant::MetadataPtr& m, const std::string& host, bool overrideDest) const {
  WriteResult(m, host, overrideDest);
}

namespace {

bool CanReplace(const DomainMatchers& skipDomain, const std::string& host) {
  if (host == "." || !IsDomainName(host)) return false;
  return std::none_of(skipDomain.begin(), skipDomain.end(), [&](const auto& m) { return m->MatchDomain(host); });
}

// SniffHost and DNSMode are set in either case. With overrideDest the name also becomes Host and
// the address is cleared, so the record no longer carries the old IP. The log line must come
// before the assignment because it prints the previous Host.
void WriteResult(const constant::MetadataPtr& m, const std::string& host, bool overrideDest) {
  m->SniffHost = host;
  if (overrideDest) {
    log::Debugln("[Sniffer] Sniff %s [%s]-->[%s] success, replace domain [%s]-->[%s]", m->NetWork.String(),
                 m->SourceDetail(), m->RemoteAddress(), m->Host, host);
    m->Host = host;
    m->DstIP = {};
  }
  m->DNSMode = constant::DNSNormal;
}

}  // namespace

void Dispatcher::CacheSniffFailed(const netip::AddrPort& key) {
  (void)skipList_->Compute(key, [](const uint8_t& count, bool loaded) {
    // The count runs 1, 2, ... 6 and then stays at 6. Without the cap the uint8_t would wrap from
    // 255 to 0 and the destination would be sniffed again.
    const uint8_t next = loaded ? static_cast<uint8_t>(std::min<int>(count + 1, kMaxFailures)) : 1;
    return std::pair<uint8_t, bool>(next, false);
  });
}

awaitable<SniffResult> Dispatcher::TCPSniff(std::shared_ptr<net::BufferedConn> conn, constant::MetadataPtr m) {
  if (!ShouldOverride(*m)) co_return SniffResult{};
  const Entry* chosen = nullptr;
  // The first match opens the way to sniffing and supplies OverrideDest. SniffDomain walks the
  // list again on its own.
  for (const auto& e : sniffers_) {
    if (ServesNetwork(*e.sniffer, constant::TCP) && e.sniffer->SupportPort(m->DstPort)) {
      chosen = &e;
      break;
    }
  }
  if (chosen == nullptr) co_return SniffResult{};
  const bool overrideDest = chosen->config.OverrideDest;
  const bool forced = Forced(m->Host);
  // Taken before ReplaceDomain may clear DstIP, so that failure and success both refer to the
  // entry of the original destination.
  const netip::AddrPort key = Key(*m);
  // The sixth failure is the one that stops sniffing. A host named by a force matcher is sniffed
  // whatever the count says.
  if (!forced && FailureCount(key) > 5) {
    log::Debugln("[Sniffer] Skip sniffing[%s] due to multiple failures", key.String());
    co_return SniffResult{};
  }
  Sniffed sniffed = co_await SniffDomain(conn, m);
  const Result<std::string>& host = sniffed.host;
  if (!host.ok()) {
    // A silent client is counted here and once more in SniffDomain, so one such connection adds 2
    // unless its host is forced.
    if (!forced) CacheSniffFailed(key);
    log::Debugln("[Sniffer] All sniffing sniff failed with from [%s:%d] to [%s:%d]", IPText(m->SrcIP), m->SrcPort,
                 m->Host.empty() ? IPText(m->DstIP) : m->Host, m->DstPort);
    co_return SniffResult{false, sniffed.closed};
  }
  // Names compare without regard to case: the rules and the skip list see it folded.
  const std::string name = wildcard::ToLower(*host);
  // A refused name is not a failed attempt: the count is neither raised nor cleared.
  if (!DomainCanReplace(name)) {
    log::Debugln("[Sniffer] Skip sni[%s]", name);
    co_return SniffResult{};
  }
  skipList_->Delete(key);
  ReplaceDomain(m, name, overrideDest);
  co_return SniffResult{true, false};
}

// Tries the TCP sniffers for this port in turn and returns the first name that is not an IP
// literal. Failing to get even one byte ends the search, since the next sniffer would face the
// same connection; too little data or a parse error just moves on to the next one.
awaitable<Dispatcher::Sniffed> Dispatcher::SniffDomain(std::shared_ptr<net::BufferedConn> conn,
                                                       constant::MetadataPtr m) {
  for (const auto& e : sniffers_) {
    const Sniffer& s = *e.sniffer;
    if (s.SupportNetwork() != constant::TCP || !s.SupportPort(m->DstPort)) continue;
    (void)conn->SetReadDeadline(clock::Now() + kPeekTimeout);
    // Waits for the first byte only. The deadline is lifted right afterwards so that it cannot cut
    // off later reads by the relay.
    auto first = co_await conn->Peek(1);
    (void)conn->SetReadDeadline(network::kNoDeadline);
    if (!first.ok()) {
      if (IsNetOpError(first.error())) {
        CacheSniffFailed(Key(*m));
        log::Errorln("[Sniffer] [%s] [%s] may not have any sent data, Consider adding skip", IPText(m->DstIP),
                     s.Protocol());
        (void)conn->Close();
        co_return Sniffed{first.error(), true};
      }
      co_return Sniffed{first.error(), false};
    }
    // Asks for just what is already buffered, so this peek has nothing to wait for.
    auto buffered = co_await conn->Peek(conn->Buffered());
    if (!buffered.ok()) {
      log::Debugln("[Sniffer] [%s] [%s] the data length not enough, error: %v", IPText(m->DstIP), s.Protocol(),
                   buffered.error());
      continue;
    }
    Result<std::string> host = e.sniffer->SniffData(*buffered);
    if (!host.ok()) {
      // The sniffer recognised the start of its protocol but needs more bytes, and says how many.
      // It gets one longer peek and one retry; if that falls short too, the next sniffer takes
      // over.
      if (const NeedAtLeastData* need = FindNeedAtLeastData(host.error())) {
        (void)conn->SetReadDeadline(clock::Now() + kPeekTimeout);
        auto more = co_await conn->Peek(need->Length());
        (void)conn->SetReadDeadline(network::kNoDeadline);
        if (!more.ok()) {
          log::Debugln("[Sniffer] [%s] [%s] the data length not enough, error: %v", IPText(m->DstIP), s.Protocol(),
                       more.error());
          continue;
        }
        host = e.sniffer->SniffData(*more);
      }
    }
    if (host.ok() && !netip::ParseAddr(*host).ok()) co_return Sniffed{std::move(*host), false};
  }
  co_return Sniffed{ErrAllFailed, false};
}

constant::PacketSenderPtr Dispatcher::UDPSniff(const constant::PacketAdapterPtr& packet,
                                               constant::PacketSenderPtr sender) {
  const constant::MetadataPtr m = packet->Metadata();
  if (!ShouldOverride(*m)) return sender;
  for (const auto& e : sniffers_) {
    if (!ServesNetwork(*e.sniffer, constant::UDP) || !e.sniffer->SupportPort(m->DstPort)) continue;
    // A multi-packet sniffer takes over the flow at once: the sender moves into its wrapper and
    // later entries are not consulted. This datagram's payload is not examined here.
    if (auto* multi = dynamic_cast<MultiPacketSniffer*>(e.sniffer.get())) {
      const bool overrideDest = e.config.OverrideDest;
      // A flow may outlive the dispatcher: the callback keeps what it needs.
      auto skipDomain = skipDomain_;
      return multi->WrapperSender(
          std::move(sender), [overrideDest, skipDomain](const constant::MetadataPtr& md, const std::string& host) {
            const std::string name = wildcard::ToLower(host);
            if (CanReplace(skipDomain, name)) {
              WriteResult(md, name, overrideDest);
            } else {
              log::Debugln("[Sniffer] Skip sni[%s]", name);
            }
          });
    }
    // Other sniffers must find the name in this one datagram. A failure passes it to the next
    // entry, while a name ends the loop even when it is refused, and the sender is returned
    // unchanged.
    Result<std::string> host = e.sniffer->SniffData(packet->Data());
    if (!host.ok()) continue;
    const std::string name = wildcard::ToLower(*host);
    if (DomainCanReplace(name)) {
      ReplaceDomain(m, name, e.config.OverrideDest);
    } else {
      log::Debugln("[Sniffer] Skip sni[%s]", name);
    }
    break;
  }
  return sender;
}

}  // namespace core::sniffer
