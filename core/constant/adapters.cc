/*
 * Turns outbound kinds, proxy chains and times into text, writes delay records as JSON, and wraps
 * an inbound datagram together with its NAT key. A state's JSON writes its history, and each entry
 * there formats its time in the local zone. The formatter splits a nanosecond count by integer
 * arithmetic and asks the system only for the zone offset.
 */
#include "core/constant/adapters.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace core::constant {

std::string_view AdapterType::String() const {
  // The value is the index, so the order must match the constants in the header; a new kind also
  // needs a larger array size.
  static constexpr std::array<std::string_view, 33> kTexts = {
      "Direct",      "Reject",  "RejectDrop",  "Compatible",   "Pass",      "PassRule", "Dns",
      "Relay",       "Selector", "Fallback",   "URLTest",      "LoadBalance", "Shadowsocks",
      "ShadowsocksR", "Snell",  "Socks5",      "Http",         "Vmess",     "Vless",    "Trojan",
      "Hysteria",    "Hysteria2", "WireGuard", "Tuic",         "Ssh",       "Mieru",    "AnyTLS",
      "Sudoku",      "Masque",  "TrustTunnel", "OpenVPN",      "Tailscale", "GostRelay",
  };
  // Both bounds are tested on the signed value, since -1 cast to size_t would index far past the
  // end.
  if (v_ < 0 || v_ >= static_cast<int64_t>(kTexts.size())) return "Unknown";
  return kTexts[static_cast<size_t>(v_)];
}

std::string Chain::String() const {
  switch (size()) {
    case 0: return "";
    case 1: return front();
    default: return Sprintf("%s[%s]", back(), front());
  }
}

std::string Chain::Last() const { return empty() ? std::string() : front(); }

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01 instead, so a leap day is the last day of its year and needs no case of
  // its own.
  z += 719468;
  // Rounds down for negative z too: -1 gives era -1, not 0, which keeps doe within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing. For 2000-02-29 doe is 146096, and 146096 - 100 + 4 -
  // 1 = 145999 gives year 399; without the last term it would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next civil one.
  if (m <= 2) y++;
}

int LocalOffset(clock::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

}  // namespace

std::string FormatRFC3339Nano(clock::WallTime t) { return FormatRFC3339Nano(t, LocalOffset(t)); }

std::string FormatRFC3339Nano(clock::WallTime t, int zoneOffsetSeconds) {
  const int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so -1 ns gives secs 0 and frac -1; the borrow turns them into
  // -1 and 999999999.
  if (frac < 0) {
    frac += 1000000000;
    secs--;
  }
  secs += zoneOffsetSeconds;
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    days--;
  }
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  char out[64];
  int n = std::snprintf(out, sizeof out, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(year), month,
                        day, static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60),
                        static_cast<int>(sod % 60));
  std::string s(out, static_cast<size_t>(n));
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(frac));
    // frac is not 0 here, so some other digit stops the trimming before it reaches the point.
    std::string f(digits);
    while (f.back() == '0') f.pop_back();
    s += f;
  }
  if (zoneOffsetSeconds == 0) {
    s += 'Z';
  } else {
    const int off = zoneOffsetSeconds < 0 ? -zoneOffsetSeconds : zoneOffsetSeconds;
    std::snprintf(out, sizeof out, "%c%02d:%02d", zoneOffsetSeconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    s += out;
  }
  return s;
}

void DelayHistory::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("time", FormatRFC3339Nano(Time));
  w.Member("delay", Delay);
  w.EndObject();
}

void ProxyState::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("alive", Alive);
  w.Member("history", History);
  w.EndObject();
}

awaitable<network::IOResult> packetAdapter::WriteBack(std::span<const uint8_t> b, network::AddrPtr addr) {
  co_return co_await packet_->WriteBack(b, std::move(addr));
}

PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata) {
  // Read before the packet is moved into the adapter below, which leaves this pointer null.
  network::AddrPtr local = packet->LocalAddr();
  std::string key = local ? local->String() : std::string();
  return std::make_shared<packetAdapter>(std::move(packet), std::move(metadata), std::move(key));
}

}  // namespace core::constant
