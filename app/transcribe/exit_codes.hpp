#pragma once

namespace orrin::transcribe {

// Exit codes of orrin-transcribe.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;       // a piece failed, the worker stopped, the output could not be written
inline constexpr int kExitUsage = 2;        // arguments not recognised
inline constexpr int kExitInput = 3;        // an input or the keywords file cannot be read, or is not 16-bit PCM
inline constexpr int kExitUnavailable = 4;  // the worker cannot start or answers Unavailable
// Ended by a signal (Ctrl-C, SIGTERM): 128 + its number, 130 for Ctrl-C.

}  // namespace orrin::transcribe
