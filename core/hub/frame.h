// Frames of the application's pipe: a 4-byte little-endian payload length, then
// the payload (one JSON value). Payloads are at most kMaxFrame bytes, both ways.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/errors/errors.h"

namespace core::hub {

inline constexpr uint32_t kMaxFrame = 64u << 20;  // 67108864

// The one frame-size error ("IPC frame exceeds 67108864 bytes"), compared by identity.
const Error& ErrFrameSize();
// The stream ended before the first byte of a frame: the shared core::ErrEOF.
const Error& ErrEOF();
// The stream ended inside a frame: the shared core::ErrUnexpectedEOF.
const Error& ErrUnexpectedEOF();

// Reads one frame from a blocking stream socket or pipe.
Result<std::string> ReadFrame(int fd);

// Writes one frame as one buffer. Each attempt waits at most `attempt` for room;
// an attempt that times out is followed, 1 ms later, by another with a fresh wait,
// so a reader that stops reading holds the writer up.
Error WriteFrame(int fd, std::string_view payload,
                 std::chrono::milliseconds attempt = std::chrono::seconds(30));

// The frame as bytes (tests, the command-line client).
std::string EncodeFrame(std::string_view payload);

}  // namespace core::hub
