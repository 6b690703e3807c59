// The network time service: every interval it asks one NTP server for the time,
// keeps the difference to the system clock as the network-time offset (ntp.h), and,
// when asked to, sets the system clock.
//
//   ReCreateNTPService("time.example:123", 30, "", tunnel, false);  // start or replace
//   ReCreateNTPService("", 0, "", nullptr, false);                  // stop
#pragma once

#include <memory>
#include <string>

#include "core/common/clock/clock.h"
#include "core/common/errors/errors.h"
#include "core/constant/listener.h"

namespace core::ntp {

// Sets the machine's clock. The service writes through the installed one.
class SystemClockWriter {
 public:
  virtual ~SystemClockWriter() = default;
  virtual Error Set(clock::WallTime t) = 0;
};
// clock_settime(CLOCK_REALTIME); needs CAP_SYS_TIME.
std::shared_ptr<SystemClockWriter> NewSystemClockWriter();
// Installs the writer (null: the real one); returns the previous one.
std::shared_ptr<SystemClockWriter> SetSystemClockWriter(std::shared_ptr<SystemClockWriter> w);

// Stops the running service, waiting for its loop to end (so its reset of the offset
// comes before anything the new one stores), then starts a new one unless the
// address is empty or the interval (minutes) is not positive. A dialer-proxy name
// sends the queries through that proxy of the tunnel.
void ReCreateNTPService(const std::string& address, int intervalMinutes, const std::string& dialerProxy,
                        constant::InboundHandlerPtr tunnel, bool writeToSystem);

// The interval's unit (a minute); tests shorten it.
void SetIntervalUnitForTest(clock::Duration unit);
// How long each of an update's three exchanges waits for an answer (5 s); tests shorten it.
void SetExchangeTimeoutForTest(clock::Duration timeout);

}  // namespace core::ntp
