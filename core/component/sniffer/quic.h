// The QUIC sniffer: reads the server name from the ClientHello that a QUIC
// client sends in the CRYPTO frames of its Initial packets. It wraps a UDP
// flow's sender, removes the Initial protection of each datagram the client
// sends (the keys derive from the public destination connection ID), gathers
// the CRYPTO data, and passes every datagram on unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/common/pool/alloc.h"
#include "core/common/runtime/sync.h"
#include "core/component/sniffer/sniffer.h"

namespace core::sniffer {

using network::awaitable;

extern const Error ErrNotQUIC;         // "not QUIC"
extern const Error ErrNotQUICInitial;  // "not QUIC initial packet"

inline constexpr uint32_t kQuicVersion1 = 0x00000001;
inline constexpr uint32_t kQuicDraft29 = 0xff00001d;
// The reassembly buffer; longer ClientHellos are not sniffed.
inline constexpr size_t kQuicCryptoMax = 16384;

// The client's Initial packet protection keys.
struct InitialKeys {
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 12> iv{};
  std::array<uint8_t, 16> hp{};
};
// Keys for a supported version (1 or draft 29); "not QUIC" for any other.
Result<InitialKeys> DeriveInitialKeys(uint32_t version, std::span<const uint8_t> dcid);

class QuicSniffer final : public BaseSniffer, public MultiPacketSniffer {
 public:
  explicit QuicSniffer(Ports ports) : BaseSniffer(std::move(ports), constant::UDP) {}
  std::string Protocol() const override { return "quic"; }
  // One datagram is never enough: "unsupported sniffer".
  Result<std::string> SniffData(std::span<const uint8_t> bytes) override;
  constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender, ReplaceDomain replaceDomain) override;
};

// The sniffing wrapper around one flow's sender. Open until the name is
// found, a datagram fails to parse, DoSniff has waited 3 s, or Close.
class quicPacketSender final : public constant::PacketSender,  // NOLINT: the system's name
                               public std::enable_shared_from_this<quicPacketSender> {
 public:
  quicPacketSender(constant::PacketSenderPtr sender, ReplaceDomain replaceDomain)
      : sender_(std::move(sender)), replaceDomain_(std::move(replaceDomain)) {}
  ~quicPacketSender() override;

  void AddMapping(const constant::Metadata& origin, const constant::Metadata& metadata) override {
    sender_->AddMapping(origin, metadata);
  }
  void Close() override;
  // Waits up to 3 s for the sniff to end, installs a found name, then asks the
  // wrapped sender.
  awaitable<Error> DoSniff(constant::MetadataPtr metadata) override;
  awaitable<void> Process(constant::PacketConnPtr conn, constant::WriteBackProxyPtr writeBack) override {
    return sender_->Process(std::move(conn), std::move(writeBack));
  }
  netip::Addr RestoreReadFrom(const netip::Addr& addr) const override { return sender_->RestoreReadFrom(addr); }
  // Looks at the datagram while the sniff is open, then forwards it.
  awaitable<void> Send(constant::PacketAdapterPtr packet) override;

  // The parse of one datagram (its first QUIC packet); an error ends the sniff.
  Error ReadQuicData(std::span<const uint8_t> datagram);
  // The frames of one decrypted Initial payload, then the attempt to assemble
  // the ClientHello.
  Error ReadFrames(std::span<const uint8_t> plain);
  bool Closed() const;
  std::optional<std::string> SniffResult() const;

 private:
  Error HandleFrames(std::span<const uint8_t> plain);
  Error StoreCrypto(uint64_t offset, std::span<const uint8_t> data);
  Error TryAssemble();
  void CloseSniff();

  constant::PacketSenderPtr sender_;
  ReplaceDomain replaceDomain_;
  mutable std::shared_mutex lock_;  // held for bookkeeping only, never across a wait
  std::vector<std::pair<size_t, size_t>> ranges_;
  pool::Slice buffer_;  // len: the highest end offset seen
  std::optional<std::string> result_;
  bool closed_ = false;
  runtime::Event chClose_;
};

}  // namespace core::sniffer
