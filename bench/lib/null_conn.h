// The base of the benchmarks' in-memory connections: no addresses, no deadlines, and
// a close that does nothing. A subclass gives Read and Write.
#pragma once

#include "core/common/network/conn.h"

namespace benchlib {

class NullConn : public core::network::Conn {
 public:
  core::Error Close() override { return {}; }
  core::network::AddrPtr LocalAddr() const override { return nullptr; }
  core::network::AddrPtr RemoteAddr() const override { return nullptr; }
  core::Error SetReadDeadline(core::network::Time) override { return {}; }
  core::Error SetWriteDeadline(core::network::Time) override { return {}; }
};

}  // namespace benchlib
