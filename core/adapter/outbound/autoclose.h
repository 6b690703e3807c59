// The automatic-close wrapper: an outbound built from configuration is shared by
// the tables that list it and by every connection it made, and is closed exactly
// once, after the last of them lets go (or at once by an explicit Close).
#pragma once

#include <memory>

#include "core/adapter/outbound/base.h"

namespace core::outbound {

// Wraps the outbound. Its connections hold the wrapper (through AddRef), so
// dropping the wrapper from every table keeps it working until they are gone;
// then it logs "Closing outdated proxy [name]" at debug level and closes the
// outbound. An explicit Close does the same at once and only once.
constant::ProxyAdapterPtr NewAutoCloseProxyAdapter(constant::ProxyAdapterPtr adapter);

}  // namespace core::outbound
