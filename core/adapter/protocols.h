// The protocol outbounds of this build, each installed by its own Register…
// function. RegisterProtocols lists them all and is called once at start by the
// core (core/main); a static library's self-registering objects would be dropped
// by the linker, so a protocol is added here by hand.
#pragma once

namespace core::adapter {

void RegisterHttp();    // "http"
void RegisterSocks5();  // "socks5"

// Every protocol above; calling it again changes nothing.
void RegisterProtocols();

}  // namespace core::adapter
