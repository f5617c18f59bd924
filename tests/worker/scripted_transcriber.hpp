#pragma once

#include <expected>
#include <memory>
#include <string>

#include "app/worker/transcriber.hpp"

namespace orrin::test {

// A deterministic stand-in for the speech model, steered by the request's
// keywords so that tests can drive the real worker process:
//   "touch:PATH"      create the file PATH (tells a test the request has started)
//   "sleep:MS"        take MS milliseconds before answering
//   "fail:TEXT"       fail with TEXT
//   "print:TEXT"      write TEXT to standard output (stdio, iostream and write(2))
//   "text:TEXT"       the transcript text (default "  heard N samples  ")
//   "lang:CODE"       the transcript language (default: the requested one, else "")
//   "probs:P,P,..."   one word per value with that probability ("nan", "inf" allowed);
//                     default: one word "heard" with probability 0.75
// Any other keyword is ignored. A request without word timestamps fails.
// ORRIN_TEST_LOAD steers the load the same way: "fail:TEXT" and "print:TEXT".
std::expected<std::unique_ptr<worker::Transcriber>, std::string> load_scripted_transcriber();

}  // namespace orrin::test
