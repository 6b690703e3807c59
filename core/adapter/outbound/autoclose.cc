/*
 * Ties the life of an outbound to its users by reference counting. The wrapper forwards its calls
 * to the inner adapter, and after a successful dial or packet listen it adds a reference to itself
 * to the new connection. Tables and connections thus share ownership, and the destructor closes
 * the inner adapter when the last of them is gone. An explicit Close and the destructor go through
 * the same once flag.
 */
#include "core/adapter/outbound/autoclose.h"

#include <mutex>

#include "core/log/log.h"

namespace core::outbound {
namespace {

class autoCloseProxyAdapter final : public constant::ProxyAdapter,  // NOLINT: the system's name
                                    public std::enable_shared_from_this<autoCloseProxyAdapter> {
 public:
  explicit autoCloseProxyAdapter(constant::ProxyAdapterPtr inner) : inner_(std::move(inner)) {}
  // The last reference is gone: the automatic close, unless Close already ran.
  ~autoCloseProxyAdapter() override { (void)Close(); }

  std::string Addr() const override { return inner_->Addr(); }
  // Later callers get the stored result of the first close. A concurrent caller waits in call_once
  // until that close has finished, so closeErr_ is set before it is read.
  Error Close() override {
    std::call_once(closeOnce_, [this] {
      log::Debugln("Closing outdated proxy [%s]", inner_->Name());
      closeErr_ = inner_->Close();
    });
    return closeErr_;
  }
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override {
    // The owning pointer is taken here, before the coroutine starts, and passed by value.
    return Dial(shared_from_this(), std::move(ctx), std::move(metadata));
  }
  bool IsL3Protocol(const constant::Metadata& metadata) const override { return inner_->IsL3Protocol(metadata); }
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override {
    return Listen(shared_from_this(), std::move(ctx), std::move(metadata));
  }
  Result<std::string> MarshalJSON() const override { return inner_->MarshalJSON(); }
  std::string Name() const override { return inner_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return inner_->ProxyInfo(); }
  bool SupportUDP() const override { return inner_->SupportUDP(); }
  bool SupportUOT() const override { return inner_->SupportUOT(); }
  constant::AdapterType Type() const override { return inner_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override {
    return inner_->Unwrap(metadata, touch);
  }

 private:
  // Static with self as a parameter: the coroutine frame then owns a reference, so the wrapper
  // can't be destroyed and close inner_ while the dial is suspended.
  static awaitable<Result<constant::ConnPtr>> Dial(std::shared_ptr<autoCloseProxyAdapter> self, Context ctx,
                                                   constant::MetadataPtr metadata) {
    Result<constant::ConnPtr> c = co_await self->inner_->DialContext(std::move(ctx), std::move(metadata));
    // A failed dial leaves no reference behind; self goes when the coroutine ends.
    if (c) {
      (*c)->AddRef(self);
    }
    co_return c;
  }
  static awaitable<Result<constant::PacketConnPtr>> Listen(std::shared_ptr<autoCloseProxyAdapter> self, Context ctx,
                                                           constant::MetadataPtr metadata) {
    Result<constant::PacketConnPtr> pc = co_await self->inner_->ListenPacketContext(std::move(ctx), std::move(metadata));
    if (pc) {
      (*pc)->AddRef(self);
    }
    co_return pc;
  }

  constant::ProxyAdapterPtr inner_;
  std::once_flag closeOnce_;
  Error closeErr_;
};

}  // namespace

constant::ProxyAdapterPtr NewAutoCloseProxyAdapter(constant::ProxyAdapterPtr adapter) {
  // The object has to be owned by a shared_ptr, since shared_from_this throws bad_weak_ptr
  // otherwise.
  return std::make_shared<autoCloseProxyAdapter>(std::move(adapter));
}

}  // namespace core::outbound
