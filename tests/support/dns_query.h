// Test support: DNS queries built for a test, as a client would send them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/dnsmsg/dnsmsg.h"

namespace core::testsupport {

// A question for the record type of name, as a message.
inline dnsmsg::Msg QueryMsg(std::string name, uint16_t type) {
  dnsmsg::Msg q;
  q.SetQuestion(std::move(name), type);
  return q;
}

// A query for the A record of name.
inline std::vector<uint8_t> QueryOf(const std::string& name, uint16_t id) {
  dnsmsg::Msg q;
  q.SetQuestion(name, dnsmsg::TypeA);
  q.id = id;
  return *q.Pack();
}

// A well-formed A query for name of exactly n bytes: a TXT record in the additional
// section pads it.
inline std::vector<uint8_t> QueryOfSize(const std::string& name, size_t n, uint16_t id) {
  dnsmsg::Msg q;
  q.SetQuestion(name, dnsmsg::TypeA);
  q.id = id;
  q.extra.push_back(dnsmsg::NewTXT("pad.example.", 0, {}));
  size_t need = n - q.Pack()->size();
  std::vector<std::string> parts;
  while (need > 0) {
    const size_t take = std::min<size_t>(need, 256);
    parts.emplace_back(take - 1, 'x');
    need -= take;
  }
  q.extra.back() = dnsmsg::NewTXT("pad.example.", 0, parts);
  return *q.Pack();
}

}  // namespace core::testsupport
