// Outbounds and what travels through them: the outbound kind AdapterType, the
// records an outbound reports (ProxyInfo, delay history, chains), the interfaces
// of outbounds (ProxyAdapter: its dialing and reporting parts; Proxy: with its
// delay history), of the connections they return (Conn,
// PacketConn), of the socket dialer, and of the UDP path from an inbound
// datagram to the NAT table (UDPPacket, PacketAdapter, WriteBack, NatTable,
// PacketSender).
//
// The operations of each interface are declared in their canonical order (by
// name). Operations that wait for the network or a peer are coroutines.
//
// Threads: proxies, NAT tables and packet senders are called from many tasks at
// once and their implementations are safe for that; a Conn or PacketConn is read
// by one task and written by one task at a time, like any connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/buf/buffer.h"
#include "core/common/clock/clock.h"
#include "core/common/errors/errors.h"
#include "core/common/json/json.h"
#include "core/common/netip/netip.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/sync.h"
#include "core/common/utils/ranges.h"
#include "core/constant/enum_value.h"
#include "core/constant/metadata.h"

namespace core::constant {

using network::awaitable;
using MetadataPtr = std::shared_ptr<Metadata>;

// The kind of an outbound.
class AdapterType : public EnumValue<AdapterType> {
 public:
  static constexpr std::string_view kTypeName = "constant.AdapterType";
  using EnumValue::EnumValue;
  // "Direct" ... "GostRelay"; "Unknown" for other values.
  std::string_view String() const;
};
inline constexpr AdapterType Direct{0};
inline constexpr AdapterType Reject{1};
inline constexpr AdapterType RejectDrop{2};
inline constexpr AdapterType Compatible{3};
inline constexpr AdapterType Pass{4};
inline constexpr AdapterType PassRule{5};
inline constexpr AdapterType Dns{6};
inline constexpr AdapterType Relay{7};
inline constexpr AdapterType Selector{8};
inline constexpr AdapterType Fallback{9};
inline constexpr AdapterType URLTest{10};
inline constexpr AdapterType LoadBalance{11};
inline constexpr AdapterType Shadowsocks{12};
inline constexpr AdapterType ShadowsocksR{13};
inline constexpr AdapterType Snell{14};
inline constexpr AdapterType Socks5{15};
inline constexpr AdapterType Http{16};
inline constexpr AdapterType Vmess{17};
inline constexpr AdapterType Vless{18};
inline constexpr AdapterType Trojan{19};
inline constexpr AdapterType Hysteria{20};
inline constexpr AdapterType Hysteria2{21};
inline constexpr AdapterType WireGuard{22};
inline constexpr AdapterType Tuic{23};
inline constexpr AdapterType Ssh{24};
inline constexpr AdapterType Mieru{25};
inline constexpr AdapterType AnyTLS{26};
inline constexpr AdapterType Sudoku{27};
inline constexpr AdapterType Masque{28};
inline constexpr AdapterType TrustTunnel{29};
inline constexpr AdapterType OpenVPN{30};
inline constexpr AdapterType Tailscale{31};
inline constexpr AdapterType GostRelay{32};

// Proxy names a connection passed, innermost first: element 0 is the outbound
// that made the connection, each wrapping group appends its name after it.
// Written to JSON as a list of texts.
class Chain : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  // "" when empty, the name for one element, else "outermost[innermost]".
  std::string String() const;
  // Element 0, or "" when empty.
  std::string Last() const;
};

// Flags an outbound reports about itself.
struct ProxyInfo {
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  bool SMUX = false;
  std::string Interface;
  int64_t RoutingMark = 0;
  std::string ProviderName;
  std::string DialerProxy;
  friend bool operator==(const ProxyInfo&, const ProxyInfo&) = default;
};

// One delay test: when it ran and its delay in milliseconds (0: failed).
struct DelayHistory {
  clock::WallTime Time{};
  uint16_t Delay = 0;
  // {"time": RFC 3339 with up to nine fraction digits, "delay": n}
  void WriteJSON(json::Writer& w) const;
  friend bool operator==(const DelayHistory&, const DelayHistory&) = default;
};

// Health kept for one test URL.
struct ProxyState {
  bool Alive = false;
  std::vector<DelayHistory> History;
  // {"alive": b, "history": [...]}
  void WriteJSON(json::Writer& w) const;
};

// The RFC 3339 text of a wall-clock time in the local zone, with the fraction
// of the second written to at most nine digits and without trailing zeros
// ("2024-05-01T10:00:00.5+02:00"; "Z" for UTC).
std::string FormatRFC3339Nano(clock::WallTime t);
// The same in a fixed zone, given as seconds east of UTC.
std::string FormatRFC3339Nano(clock::WallTime t, int zoneOffsetSeconds);

// A text naming an HTTP version by its protocol identifier.
using HTTPVersion = std::string;
inline constexpr std::string_view HTTPVersion11 = "http/1.1";
inline constexpr std::string_view HTTPVersion2 = "h2";
inline constexpr std::string_view HTTPVersion3 = "h3";

class ProxyAdapter;
class Proxy;
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;
using ProxyPtr = std::shared_ptr<Proxy>;

// What every outbound connection reports about the way it took.
class Connection {
 public:
  virtual ~Connection() = default;
  // Appends the adapter's Name to Chains and the ProviderName of its ProxyInfo
  // to ProviderChains; each wrapping layer calls it once on the way out.
  virtual void AppendToChains(const ProxyAdapter& adapter) = 0;
  virtual Chain Chains() const = 0;
  // The provider names of the same layers ("" for a layer without provider).
  virtual Chain ProviderChains() const = 0;
  // The host (address or name, no port) of the remote end the outbound reached.
  virtual std::string RemoteDestination() const = 0;
};

// A stream returned by an outbound. Canonical order of its operations:
// AppendToChains, Chains, Close, LocalAddr, ProviderChains, Read, ReadBuffer,
// RemoteAddr, RemoteDestination, SetDeadline, SetReadDeadline,
// SetWriteDeadline, Write, WriteBuffer (the stream ones from network::Conn).
class Conn : public network::Conn, public Connection {};
using ConnPtr = std::shared_ptr<Conn>;

// A datagram handed out by WaitReadFrom. A pooled buffer goes back to the pool
// when `data` is released or destroyed (the release of the datagram, exactly
// once); a view releases nothing. `data` is null when no datagram came; an
// error may come together with data.
struct WaitReadFromResult {
  buf::Buffer data;
  network::AddrPtr addr;
  Error err;
};

// A packet flow returned by an outbound; it has no remote address. Canonical
// order: AppendToChains, Chains, Close, LocalAddr, ProviderChains, ReadFrom,
// RemoteDestination, ResolveUDP, SetDeadline, SetReadDeadline,
// SetWriteDeadline, WaitReadFrom, WriteTo.
class PacketConn : public network::PacketConn, public Connection {
 public:
  // Makes the record's destination usable by this outbound (resolving the host
  // into DstIP where it needs an address) before packets are written.
  virtual awaitable<Error> ResolveUDP(Context ctx, MetadataPtr metadata) = 0;
  // The next datagram with its source address (a UDP address object).
  virtual awaitable<WaitReadFromResult> WaitReadFrom() = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// The dialing part of an outbound: what the tunnel, the groups and the
// resolver call to move traffic through it.
class ProxyDialing {
 public:
  virtual ~ProxyDialing() = default;
  // Releases what the outbound holds (pools, multiplexed links).
  virtual Error Close() = 0;
  // Opens a stream to the record's destination through this outbound.
  virtual awaitable<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) = 0;
  // True when the outbound must be given an address rather than a host name;
  // the tunnel then resolves first, sets DstIP and empties Host.
  virtual bool IsL3Protocol(const Metadata& metadata) const = 0;
  // Opens a packet flow through this outbound.
  virtual awaitable<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) = 0;
  virtual bool SupportUDP() const = 0;
  // Packet flows can be carried over a stream (UDP over TCP).
  virtual bool SupportUOT() const = 0;
  // For a group, the member it would use for this record (marking its
  // providers used when touch is set); null for a plain outbound.
  virtual ProxyPtr Unwrap(const Metadata& metadata, bool touch) = 0;
};

// The reporting part of an outbound: what the control interfaces, the logs
// and the connection chains read about it.
class ProxyReporting {
 public:
  virtual ~ProxyReporting() = default;
  // The server as host and port; "" for outbounds without a server.
  virtual std::string Addr() const = 0;
  // The outbound's JSON object for the control interfaces.
  virtual Result<std::string> MarshalJSON() const = 0;
  virtual std::string Name() const = 0;
  virtual constant::ProxyInfo ProxyInfo() const = 0;
  virtual AdapterType Type() const = 0;
};

// One outbound: both parts. Canonical order of its operations: Addr, Close,
// DialContext, IsL3Protocol, ListenPacketContext, MarshalJSON, Name,
// ProxyInfo, SupportUDP, SupportUOT, Type, Unwrap.
class ProxyAdapter : public ProxyDialing, public ProxyReporting {};

// Expected HTTP status codes of a delay test; empty means any.
using ExpectedStatus = utils::IntRanges<uint16_t>;

// The health a proxy reports: its alive flags and delay history.
class DelayReporting {
 public:
  virtual ~DelayReporting() = default;
  // The alive flag kept for that URL; the overall one for a URL without state.
  virtual bool AliveForTestUrl(const std::string& url) const = 0;
  // A copy of the results of the default test, oldest first.
  virtual std::vector<constant::DelayHistory> DelayHistory() const = 0;
  // The state kept for each other test URL.
  virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;
  // The newest delay for that URL; 65535 without state, when not alive for it,
  // or when the newest delay is 0.
  virtual uint16_t LastDelayForTestUrl(const std::string& url) const = 0;
};

// An outbound with health. Canonical order of its eighteen operations: Adapter,
// Addr, AliveForTestUrl, Close, DelayHistory, DialContext, ExtraDelayHistories,
// IsL3Protocol, LastDelayForTestUrl, ListenPacketContext, MarshalJSON, Name,
// ProxyInfo, SupportUDP, SupportUOT, Type, URLTest, Unwrap. Tests use the one
// configurable fake of core/constant/testing.h.
class Proxy : public ProxyAdapter, public DelayReporting {
 public:
  // The wrapped outbound.
  virtual ProxyAdapterPtr Adapter() const = 0;
  // Runs one delay test against the URL through the outbound (milliseconds).
  virtual awaitable<Result<uint16_t>> URLTest(Context ctx, std::string url, ExpectedStatus expectedStatus) = 0;
};

// The socket dialer.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // network "tcp", "tcp4", ...; address "host:port".
  virtual awaitable<Result<network::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) = 0;
  // remoteAddrPort: the resolved destination the packet socket will talk to.
  virtual awaitable<Result<network::PacketConnPtr>> ListenPacket(Context ctx, std::string network,
                                                                  std::string address,
                                                                  netip::AddrPort remoteAddrPort) = 0;
};

// Sends a reply datagram to a client, appearing to come from `addr`.
// (The interface's class is WriteBackInterface: a C++ class cannot have a
// member of its own name; WriteBack names it everywhere else.)
class WriteBackInterface {
 public:
  virtual ~WriteBackInterface() = default;
  virtual awaitable<network::IOResult> WriteBack(std::span<const uint8_t> b, network::AddrPtr addr) = 0;
};
using WriteBack = WriteBackInterface;
using WriteBackPtr = std::shared_ptr<WriteBack>;

// A write-back whose target can be replaced.
class WriteBackProxy : public WriteBack {
 public:
  // Later writes go to writeBack.
  virtual void UpdateWriteBack(WriteBackPtr writeBack) = 0;
};
using WriteBackProxyPtr = std::shared_ptr<WriteBackProxy>;

// One inbound datagram. Canonical order: Data, Drop, LocalAddr, WriteBack.
class UDPPacket : public WriteBack {
 public:
  // The payload; valid until Drop.
  virtual std::span<const uint8_t> Data() const = 0;
  // Releases the datagram's buffer; called once, the data is unusable after.
  virtual void Drop() = 0;
  // The client's address, the source of the datagram.
  virtual network::AddrPtr LocalAddr() const = 0;
};
using UDPPacketPtr = std::shared_ptr<UDPPacket>;

class UDPPacketInAddr : public UDPPacket {
 public:
  // The inbound's own address that received the datagram.
  virtual network::AddrPtr InAddr() const = 0;
};

// An inbound datagram with its record and NAT key. Canonical order: Data,
// Drop, Key, LocalAddr, Metadata, WriteBack.
class PacketAdapter : public UDPPacket {
 public:
  // The NAT key: the client address text.
  virtual std::string Key() const = 0;
  virtual MetadataPtr Metadata() const = 0;
};
using PacketAdapterPtr = std::shared_ptr<PacketAdapter>;

// The datagram, its record and the key, as NewPacketAdapter builds them; the
// datagram operations pass through to the held datagram.
class packetAdapter final : public PacketAdapter {  // NOLINT: the system's name
 public:
  packetAdapter(UDPPacketPtr packet, MetadataPtr metadata, std::string key)
      : packet_(std::move(packet)), metadata_(std::move(metadata)), key_(std::move(key)) {}
  std::span<const uint8_t> Data() const override { return packet_->Data(); }
  void Drop() override { packet_->Drop(); }
  std::string Key() const override { return key_; }
  network::AddrPtr LocalAddr() const override { return packet_->LocalAddr(); }
  MetadataPtr Metadata() const override { return metadata_; }
  awaitable<network::IOResult> WriteBack(std::span<const uint8_t> b, network::AddrPtr addr) override;
  const UDPPacketPtr& Packet() const { return packet_; }

 private:
  UDPPacketPtr packet_;
  MetadataPtr metadata_;
  std::string key_;
};

// Wraps an inbound datagram; the key is the text of its LocalAddr ("" when the
// datagram has no source address).
PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata);

// The sending side of one UDP flow.
class PacketSender {
 public:
  virtual ~PacketSender() = default;
  // Records, once, that the destination the client addressed (originMetadata's
  // host, else its address) was resolved to metadata's destination address.
  virtual void AddMapping(const Metadata& originMetadata, const Metadata& metadata) = 0;
  // Stops the flow; queued datagrams are dropped.
  virtual void Close() = 0;
  // Sniffing hook, called by the flow's set-up before rules are matched; the
  // plain sender does nothing. A sniffing sender may wait (boundedly) here for
  // the datagrams it needs and then writes the name into metadata.
  virtual awaitable<Error> DoSniff(MetadataPtr metadata) = 0;
  // Runs until the flow stops: sends each queued datagram, in order, through
  // packetConn, pointing writeBack at that datagram's client first.
  virtual awaitable<void> Process(PacketConnPtr packetConn, WriteBackProxyPtr writeBack) = 0;
  // For a reply's source address, the address the client addressed (as
  // recorded by AddMapping), or the address itself.
  virtual netip::Addr RestoreReadFrom(const netip::Addr& addr) const = 0;
  // Queues one datagram without waiting; it is dropped when the queue is full
  // or the flow has stopped.
  virtual awaitable<void> Send(PacketAdapterPtr packet) = 0;
};
using PacketSenderPtr = std::shared_ptr<PacketSender>;

// UDP flows by key. The per-remote creation lock is an event: the task that
// creates a remote's socket sets it when done, the others wait for it.
class NatTable {
 public:
  using LocalConnLock = std::shared_ptr<runtime::Event>;
  virtual ~NatTable() = default;
  // Stores the socket under remoteKey in the flow of key; false (nothing
  // stored) when the flow does not exist.
  virtual bool AddForLocalConn(const std::string& key, const std::string& remoteKey,
                               network::PacketConnPtr socket) = 0;
  virtual void Delete(const std::string& key) = 0;
  virtual void DeleteForLocalConn(const std::string& key, const std::string& remoteKey) = 0;
  virtual void DeleteLockForLocalConn(const std::string& key, const std::string& remoteKey) = 0;
  // The socket stored under remoteKey in the flow of key, or null.
  virtual network::PacketConnPtr GetForLocalConn(const std::string& key, const std::string& remoteKey) const = 0;
  // The flow's sender and whether it existed; maker runs once when it did not.
  virtual std::pair<PacketSenderPtr, bool> GetOrCreate(const std::string& key,
                                                        const std::function<PacketSenderPtr()>& maker) = 0;
  // The creation lock of remoteKey in the flow of key and whether it existed;
  // null and false when the flow does not exist.
  virtual std::pair<LocalConnLock, bool> GetOrCreateLockForLocalConn(const std::string& key,
                                                                      const std::string& remoteKey) = 0;
  // Calls visit(remoteKey, socket) for each socket of the flow until it gives false.
  virtual void RangeForLocalConn(
      const std::string& key,
      const std::function<bool(const std::string&, const network::PacketConnPtr&)>& visit) = 0;
};
using NatTablePtr = std::shared_ptr<NatTable>;

// The host a camouflage plug-in presents when its options name none.
inline constexpr std::string_view DefaultObfsHost = "bing.com";

}  // namespace core::constant
