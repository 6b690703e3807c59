// What travels with one accepted stream through the tunnel: its id, its record
// and the connection in its peekable form.
#pragma once

#include <memory>

#include "core/common/net/bufio.h"
#include "core/common/utils/utils.h"
#include "core/constant/metadata.h"

namespace core::constant {

class ConnContext {
 public:
  virtual ~ConnContext() = default;
  virtual std::shared_ptr<net::BufferedConn> Conn() const = 0;
  virtual utils::UUID ID() const = 0;
  virtual std::shared_ptr<constant::Metadata> Metadata() const = 0;
};
using ConnContextPtr = std::shared_ptr<ConnContext>;

}  // namespace core::constant
