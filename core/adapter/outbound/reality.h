// The "reality-opts" group of a protocol outbound's options: the REALITY
// server's X25519 public key and short id.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/errors/errors.h"
#include "core/common/structure/structure.h"
#include "core/component/tls/reality.h"

namespace core::outbound {

// What a REALITY client handshake needs: the REALITY client's own settings.
using RealityConfig = tls::RealityConfig;

struct RealityOptions {
  static constexpr std::string_view kTypeName = "outbound.RealityOptions";
  std::string PublicKey;  // unpadded URL-safe base64 of 32 bytes
  std::string ShortID;    // up to 8 bytes in hexadecimal
  bool SupportX25519MLKEM768 = false;

  static void DescribeFields(structure::FieldList<RealityOptions>& f) {
    f.Add("PublicKey", R"(proxy:"public-key")", &RealityOptions::PublicKey);
    f.Add("ShortID", R"(proxy:"short-id,omitempty")", &RealityOptions::ShortID);
    f.Add("SupportX25519MLKEM768", R"(proxy:"support-x25519mlkem768,omitempty")",
          &RealityOptions::SupportX25519MLKEM768);
  }

  // Null (and no error) without a public key.
  Result<std::shared_ptr<const RealityConfig>> Parse() const;
};

}  // namespace core::outbound
