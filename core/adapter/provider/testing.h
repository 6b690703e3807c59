// Test doubles for providers and their users: a member whose health and test
// results are set by hand.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/runtime/runtime.h"
#include "core/constant/adapters.h"
#include "core/constant/testing.h"

namespace core::adapter::provider::testing {

// A member: the shared fake outbound, a protocol proxy by default, whose dials
// and packet dials fail until a test sets them.
using FakeMember = constant::testing::FakeProxy;

inline std::shared_ptr<FakeMember> Member(std::string name, constant::AdapterType type = constant::Shadowsocks) {
  auto m = std::make_shared<FakeMember>(std::move(name), type);
  m->dialErr = Error::New("dial failed");
  m->listenErr = Error::New("packet refused");
  return m;
}

inline std::vector<constant::ProxyPtr> Members(const std::vector<std::string>& names) {
  std::vector<constant::ProxyPtr> out;
  for (const auto& n : names) out.push_back(Member(n));
  return out;
}

}  // namespace core::adapter::provider::testing
