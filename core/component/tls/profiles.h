// The specs of the named ClientHello profiles (profiles.cc).
#pragma once

#include "core/component/tls/fingerprint.h"

namespace core::tls::profiles {

inline constexpr uint16_t kExtEncryptedClientHello = 0xfe0d;

Profile Chrome();  // the current Chromium
Profile Chrome120();
Profile Chrome100PSK();
Profile Chrome106Shuffle();
Profile Chrome114PaddingPSKShuffle();
Profile Chrome115PQ();
Profile Chrome115PQPSK();
Profile Firefox();  // the current Firefox ESR
Profile Safari16();
Profile IOS14();
Profile Android11();
Profile Edge85();
Profile Browser360();
Profile QQ11();

}  // namespace core::tls::profiles
