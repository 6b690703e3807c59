/*
 * Carries a client trace in a Context, so that an address pair can be filled when an HTTP client
 * reports its connection, and fills the same pair from a request on the server side. It also
 * closes a transport through whichever optional interfaces it implements.
 */
#include "core/common/httputils/httputils.h"

#include "core/constant/metadata.h"

namespace core::httputils {

namespace {
const ContextKey<ClientTrace> kClientTraceKey("httputils.ClientTrace");
}  // namespace

Context WithClientTrace(Context ctx, ClientTrace trace) {
  if (const ClientTrace* old = ctx.Value(kClientTraceKey)) {
    // Copied because the context's trace is const and other contexts may still use it.
    ClientTrace outer = *old;
    if (outer.GotConn) {
      if (trace.GotConn) {
        auto inner = std::move(trace.GotConn);
        trace.GotConn = [inner = std::move(inner), prev = std::move(outer.GotConn)](const GotConnInfo& info) {
          inner(info);
          prev(info);
        };
      } else {
        trace.GotConn = std::move(outer.GotConn);
      }
    }
  }
  return WithValue(std::move(ctx), kClientTraceKey, std::move(trace));
}

const ClientTrace* ContextClientTrace(const Context& ctx) { return ctx.Value(kClientTraceKey); }

// The hook shares ownership of netAddr, so the pair outlives the caller's own reference. A report
// without a connection changes nothing.
Context NewAddrContext(NetAddrPtr netAddr, Context ctx) {
  ClientTrace trace;
  trace.GotConn = [netAddr = std::move(netAddr)](const GotConnInfo& info) {
    if (!info.Conn) return;
    netAddr->SetLocalAddr(info.Conn->LocalAddr());
    netAddr->SetRemoteAddr(info.Conn->RemoteAddr());
  };
  return WithClientTrace(std::move(ctx), std::move(trace));
}

void SetAddrFromRequest(NetAddr& netAddr, const Request& request) {
  if (!request.RemoteAddr.empty()) {
    constant::Metadata m;
    if (m.SetRemoteAddress(request.RemoteAddr).IsNil()) {
      // DstIP is unmapped already; a host name leaves it empty.
      netAddr.SetRemoteAddr(netip::NewTCPAddr(m.DstIP, m.DstPort));
    }
  }
  if (request.LocalAddr) netAddr.SetLocalAddr(request.LocalAddr);
}

// The interfaces are unrelated to RoundTripper, so dynamic_cast looks them up in the actual object
// and gives null for those it lacks.
void CloseTransport(RoundTripper* roundTripper) {
  if (roundTripper == nullptr) return;
  if (auto* t = dynamic_cast<WithCloseIdleConnections*>(roundTripper)) t->CloseIdleConnections();
  if (auto* t = dynamic_cast<WithCloseHttp2Connections*>(roundTripper)) t->CloseHttp2Connections();
  if (auto* t = dynamic_cast<WithClose*>(roundTripper)) (void)t->Close();
}

}  // namespace core::httputils
