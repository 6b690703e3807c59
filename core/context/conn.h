// The per-connection record the tunnel carries an accepted stream in.
#pragma once

#include <memory>

#include "core/common/net/bufio.h"
#include "core/common/network/conn.h"
#include "core/common/utils/utils.h"
#include "core/constant/context.h"
#include "core/constant/metadata.h"

namespace core::context {

class ConnContext final : public constant::ConnContext {
 public:
  ConnContext(utils::UUID id, std::shared_ptr<constant::Metadata> metadata, std::shared_ptr<net::BufferedConn> conn)
      : id_(id), metadata_(std::move(metadata)), conn_(std::move(conn)) {}
  std::shared_ptr<net::BufferedConn> Conn() const override { return conn_; }
  utils::UUID ID() const override { return id_; }
  std::shared_ptr<constant::Metadata> Metadata() const override { return metadata_; }

 private:
  utils::UUID id_;
  std::shared_ptr<constant::Metadata> metadata_;
  std::shared_ptr<net::BufferedConn> conn_;
};

// A record with a fresh random version-4 id and the connection in its
// peekable form (a connection that already is one is kept as it is).
std::shared_ptr<ConnContext> NewConnContext(network::ConnPtr conn, std::shared_ptr<constant::Metadata> metadata);

}  // namespace core::context
