// How the dialer resolves names: the resolver layer's front
// (constant::DialerResolver), installed process-wide by the composition root.
//
// The dialer never looks inside a resolver: the option's resolver is handed on
// to the front's lookups as it is. Until a front is installed the built-in one
// answers IP literals and asks the system (getaddrinfo, on the blocking pool).
#pragma once

#include "core/constant/roles.h"

namespace core::dialer {

using ResolverPtr = resolver::ResolverPtr;
using AddrList = resolver::AddrList;
using constant::DialerResolver;
using constant::DialerResolverPtr;

// Installs the front (null: the built-in one).
void SetResolverFront(DialerResolverPtr front);
DialerResolverPtr GetResolverFront();

}  // namespace core::dialer
