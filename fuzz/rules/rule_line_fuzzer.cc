// Rule lines as a configuration or a classical rule set brings them: cut, parse,
// print and match against a record whose names come from the same input; and
// the same text as a domain pattern and name of the trie.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/common/netip/netip.h"
#include "core/component/trie/trie.h"
#include "core/rules/common/base.h"
#include "core/rules/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  const std::string line = text.substr(0, nl);
  const std::string host = nl == std::string::npos ? "example.com" : text.substr(nl + 1);

  auto cut = core::rules::common::ParseRulePayload(line, size % 2 == 0);
  auto lists = std::make_shared<core::rules::common::SubRules>();
  auto rule = core::rules::ParseRule(cut.keyword, cut.payload, cut.target, cut.params, lists);
  if (rule.ok()) {
    (void)(*rule)->Payload();
    (void)(*rule)->ProviderNames();
    auto m = std::make_shared<core::constant::Metadata>();
    m->Host = host;
    m->SniffHost = host.size() % 3 == 0 ? host : "";
    m->Process = host;
    m->ProcessPath = "/usr/bin/" + host;
    m->DstPort = static_cast<uint16_t>(size);
    // A host that reads as an address is both ends, for the address rules.
    if (auto a = core::netip::ParseAddr(host); a.ok()) m->SrcIP = m->DstIP = *a;
    boost::asio::io_context ctx;
    boost::asio::co_spawn(
        ctx,
        [r = *rule, m]() -> boost::asio::awaitable<void> {
          const core::constant::RuleMatchHelper none;
          (void)co_await r->Match(m, none);
        },
        boost::asio::detached);
    ctx.run();
  }

  core::trie::DomainTrie<int> trie;
  (void)trie.Insert(line, 1);
  (void)trie.Search(host);
  trie.Optimize();
  (void)trie.Search(host);
  trie.Foreach([](const std::string&, const int&) { return true; });
  return 0;
}
