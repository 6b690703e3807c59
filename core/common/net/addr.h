// An address whose network name and text are chosen by its creator, with the
// real address behind it reachable through RawAddr.
#pragma once

#include <memory>
#include <string>

#include "core/common/network/addr.h"

namespace core::net {

class CustomAddr : public network::Addr {
 public:
  std::shared_ptr<const network::Addr> RawAddr() const override = 0;
};

class customAddr final : public CustomAddr {
 public:
  customAddr(std::string networkStr, std::string addrStr, network::AddrPtr rawAddr)
      : networkStr_(std::move(networkStr)), addrStr_(std::move(addrStr)), rawAddr_(std::move(rawAddr)) {}
  std::string Network() const override { return networkStr_; }
  std::string String() const override { return addrStr_; }
  network::AddrPtr RawAddr() const override { return rawAddr_; }

 private:
  std::string networkStr_;
  std::string addrStr_;
  network::AddrPtr rawAddr_;
};

inline std::shared_ptr<CustomAddr> NewCustomAddr(std::string network, std::string text, network::AddrPtr raw) {
  return std::make_shared<customAddr>(std::move(network), std::move(text), std::move(raw));
}

}  // namespace core::net
