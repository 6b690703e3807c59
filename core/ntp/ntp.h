// The network-time clock: the process clock's wall time corrected by the offset that
// the time service measured against its NTP server (0 means no correction).
#pragma once

#include "core/common/clock/clock.h"

namespace core::ntp {

// Stores the amount by which network time is ahead of the system clock (negative:
// behind), replacing the previous one. The time service stores 0 when it stops.
void SetOffset(clock::Duration offset);
clock::Duration GetOffset();

// The process clock's wall time moved by the stored offset. Every TLS configuration
// and every time-stamped protocol uses this as its clock.
clock::WallTime Now();

}  // namespace core::ntp
