// The "tun" kind of "listeners": a named TUN device on the same TUN layer as the
// "tun" section. The entry's keys are those of the section, without "enable" (an
// entry is always on); "listen" and "port" are only checked. The device opens once
// per Listen, not per address.
#pragma once

#include <memory>

#include "core/config/config.h"
#include "core/listener/inbound/inbound.h"

namespace core::listener::sing_tun {
class Listener;
}

namespace core::listener::inbound {

struct TunOption final : Option {
  BaseOption Base_;
  // The device's record; the TUN inbound fills in its own defaults when it opens.
  ::core::config::Tun Tun;

  static constexpr std::string_view kTypeName = "inbound.TunOption";
  static void DescribeFields(structure::FieldList<TunOption>& f);
  std::string_view Kind() const override { return "tun"; }
  const BaseOption& Base() const override { return Base_; }
  BaseOption& Base() override { return Base_; }
  std::string optionToString() const override;
};

// Reads an entry's device keys ("_" taken as "-") over the kind's defaults: every
// switch off, the stack "gvisor" and the hijack list "0.0.0.0:53".
Error ReadTunOption(const structure::Value& entry, TunOption& option);

class Tun final : public Base {
 public:
  Tun(std::shared_ptr<TunOption> config, BaseParts parts) : Base(config, std::move(parts)), option_(config) {}
  ~Tun() override;
  Error Listen(constant::InboundHandlerPtr tunnel) override;
  std::string Address() const override;
  Error Close() override;

 private:
  std::shared_ptr<TunOption> option_;
  std::shared_ptr<sing_tun::Listener> l_;
};

Result<constant::InboundListenerPtr> NewTun(std::shared_ptr<TunOption> option);

// Closes every named TUN device still open (their routes and rules go with them):
// for a process that is stopping.
void CloseTunInbounds();

}  // namespace core::listener::inbound
