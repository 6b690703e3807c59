// Runs with DISABLE_LOOPBACK_DETECTOR=true in the environment.
#include <gtest/gtest.h>

#include "core/component/loopback/loopback.h"

namespace core::loopback {
namespace {

TEST(DetectorDisabled, NoDetectorAndEveryCheckPasses) {
  DetectorPtr d = NewDetector();
  EXPECT_EQ(d, nullptr);
  constant::Metadata m;
  m.SrcIP = *netip::ParseAddr("127.0.0.1");
  m.SrcPort = 1234;
  EXPECT_FALSE(CheckConn(d, m));
}

}  // namespace
}  // namespace core::loopback
