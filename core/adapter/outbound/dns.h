// The "dns" outbound: forwards nothing, but answers the DNS queries sent
// through it with the core's own DNS service. A UDP flow's datagrams are
// taken as queries and answered as datagrams; a TCP flow is served as DNS over
// a stream (each message after its two-byte length).
#pragma once

#include <memory>
#include <string>

#include "core/adapter/outbound/base.h"

namespace core::outbound {

// The largest query a datagram flow answers; longer ones are dropped unanswered.
inline constexpr size_t kDnsPacketSize = 2048;

struct DnsOption {
  static constexpr std::string_view kTypeName = "outbound.DnsOption";
  BasicOption Basic;
  std::string Name;
  static void DescribeFields(structure::FieldList<DnsOption>& f) {
    f.Embed("BasicOption", &DnsOption::Basic);
    f.Add("Name", R"(proxy:"name")", &DnsOption::Name);
  }
};

class Dns final : public Base, public std::enable_shared_from_this<Dns> {
 public:
  explicit Dns(BaseOption opt) : Base(std::move(opt)) {}
  // One end of an in-memory pipe whose other end is served as DNS over a stream
  // until the caller closes its end; never fails.
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  // A flow that answers every query written to it; never fails.
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  // A flow without a destination address gets 127.0.0.2.
  static awaitable<Error> ResolveUDP(Context ctx, constant::MetadataPtr metadata);
};

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option);

}  // namespace core::outbound
