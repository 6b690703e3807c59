// The built-in outbounds: DIRECT and COMPATIBLE dial the destination
// themselves; REJECT, REJECT-DROP, PASS and PASS-RULE hand out connections
// that end at once (PASS and PASS-RULE are markers for rule matching and
// behave as REJECT when dialed).
#pragma once

#include <memory>

#include "core/adapter/outbound/base.h"
#include "core/component/loopback/loopback.h"

namespace core::outbound {

class Direct final : public Base, public std::enable_shared_from_this<Direct> {
 public:
  // Each Direct has a loopback detector of its own (none when detection is off).
  explicit Direct(BaseOption opt) : Base(std::move(opt)), loopBack_(loopback::NewDetector()) {}
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  // A UDP socket towards the flow's destination address (the host resolved first).
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  // With the resolver meant for direct traffic: a flow with a host name is
  // resolved when it has no address yet, or always when that resolver is not the
  // core's own (an address mapped back from a fake one is resolved again).
  awaitable<Error> ResolveUDP(Context ctx, constant::MetadataPtr metadata) const;

 private:
  loopback::DetectorPtr loopBack_;
};

class Reject final : public Base {
 public:
  Reject(BaseOption opt, bool drop, bool zeroID = false) : Base(std::move(opt), zeroID), drop_(drop) {}
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  // A flow that discards what is written and ends reads at once; a flow
  // without a destination address gets 0.0.0.0.
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;

 private:
  bool drop_;
};

// The "direct" and "reject" proxy types of the configuration.
struct DirectOption {
  static constexpr std::string_view kTypeName = "outbound.DirectOption";
  BasicOption Basic;
  std::string Name;
  static void DescribeFields(structure::FieldList<DirectOption>& f) {
    f.Embed("BasicOption", &DirectOption::Basic);
    f.Add("Name", R"(proxy:"name")", &DirectOption::Name);
  }
};
struct RejectOption {
  static constexpr std::string_view kTypeName = "outbound.RejectOption";
  BasicOption Basic;
  std::string Name;
  static void DescribeFields(structure::FieldList<RejectOption>& f) {
    f.Embed("BasicOption", &RejectOption::Basic);
    f.Add("Name", R"(proxy:"name")", &RejectOption::Name);
  }
};
// A Direct under the option's name with its transport settings and provider.
std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option);
// A closing Reject under the option's name; every other setting is ignored.
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option);

std::shared_ptr<Direct> NewDirect();
std::shared_ptr<Direct> NewCompatible();
std::shared_ptr<Reject> NewReject();
std::shared_ptr<Reject> NewRejectDrop();
std::shared_ptr<Reject> NewPass();
std::shared_ptr<Reject> NewPassRule();

}  // namespace core::outbound
