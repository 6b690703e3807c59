// The "ech-opts" group of a protocol outbound's options (the same keys serve
// plug-in options read under the "obfs" tag): whether and how its TLS client
// uses Encrypted Client Hello.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/common/errors/errors.h"
#include "core/common/structure/structure.h"
#include "core/component/ech/ech.h"

namespace core::outbound {

struct ECHOptions {
  static constexpr std::string_view kTypeName = "outbound.ECHOptions";
  bool Enable = false;
  std::string Config;           // a fixed configuration list, standard base64
  std::string QueryServerName;  // whose HTTPS record supplies the list

  static void DescribeFields(structure::FieldList<ECHOptions>& f) {
    f.Add("Enable", R"(proxy:"enable,omitempty" obfs:"enable,omitempty")", &ECHOptions::Enable);
    f.Add("Config", R"(proxy:"config,omitempty" obfs:"config,omitempty")", &ECHOptions::Config);
    f.Add("QueryServerName", R"(proxy:"query-server-name,omitempty" obfs:"query-server-name,omitempty")",
          &ECHOptions::QueryServerName);
  }

  // Null (and no error) when ECH is off. A fixed list answers every server name;
  // otherwise the list is looked up, when a handshake asks for it, in the HTTPS
  // record of QueryServerName (or of the server name asked for) with the resolver
  // for proxy servers.
  Result<std::shared_ptr<const ech::Config>> Parse() const;
};

}  // namespace core::outbound
