#include "core/component/dialer/internal.h"

namespace core::dialer {

// Interface binding comes with the interface cache; until then a dial that
// names an interface fails rather than leave by another one.
Error bindIfaceToDialer(const std::string& ifaceName, sysnet::Dialer&, const std::string&, const netip::Addr&) {
  return Errorf("interface %s: binding not available", ifaceName);
}
Error fallbackBindIfaceToDialer(const std::string& ifaceName, sysnet::Dialer&, const std::string&,
                                const netip::Addr&) {
  return Errorf("interface %s: binding not available", ifaceName);
}
Result<std::string> bindIfaceToListenConfig(const std::string& ifaceName, sysnet::ListenConfig&, const std::string&,
                                            const std::string&, const netip::AddrPort&) {
  return Errorf("interface %s: binding not available", ifaceName);
}
Result<std::string> fallbackBindIfaceToListenConfig(const std::string& ifaceName, sysnet::ListenConfig&,
                                                    const std::string&, const std::string&,
                                                    const netip::AddrPort&) {
  return Errorf("interface %s: binding not available", ifaceName);
}

}  // namespace core::dialer
