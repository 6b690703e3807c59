// Process-wide TCP keep-alive settings, applied to every outgoing TCP socket
// (SetNetDialer) and to the shared listen configuration of the inbounds
// (SetNetListenConfig). Idle and interval of 0 stand for 15 s.
#pragma once

#include <functional>
#include <memory>

#include "core/common/clock/clock.h"
#include "core/common/sysnet/sysnet.h"
#include "core/common/utils/callback.h"

namespace core::keepalive {

void SetKeepAliveIdle(clock::Duration d);
clock::Duration KeepAliveIdle();
void SetKeepAliveInterval(clock::Duration d);
clock::Duration KeepAliveInterval();
// Stores the flag, then notifies every registered listener with it (each in
// a task of its own, not awaited).
void SetDisableKeepAlive(bool disable);
bool DisableKeepAlive();
// Whether the system accepts TCP_KEEPCNT (probed once, on first need).
bool SupportTCPKeepAliveCount();

// Registers a listener of SetDisableKeepAlive; closing the handle removes it.
std::shared_ptr<utils::Closer> RegisterDisableKeepAliveListener(std::function<void(bool)> fn);

// {enabled, idle, interval, count 0 when supported else -1}.
sysnet::KeepAliveConfig keepAliveConfig();

void SetNetDialer(sysnet::Dialer& d);
void SetNetListenConfig(sysnet::ListenConfig& lc);

}  // namespace core::keepalive
