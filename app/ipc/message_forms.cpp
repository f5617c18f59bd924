#include "app/ipc/codec.hpp"
#include "app/ipc/debug_form.hpp"

namespace orrin::ipc {
namespace {

using debug::number;
using debug::quoted;
using debug::Record;

std::string text_form(const std::string& text) { return quoted(text); }
// Settles on the float overload of number, which keeps digits short: 0.1f prints as 0.1, whereas
// widened to double it would print as 0.10000000149011612.
std::string f32_form(float value) { return number(value); }

std::string form(const Transcribe& m) {
  return Record("Transcribe")
      .field("id", number(m.id))
      .field("pcm", debug::sequence(m.pcm, f32_form))
      .field("language", debug::optional(m.language, text_form))
      .field("keywords", debug::sequence(m.keywords, text_form))
      .field("session", number(m.session))
      .done();
}
std::string form(const Shutdown&) { return "Shutdown"; }
std::string form(const Cancel& m) { return Record("Cancel").field("session", number(m.session)).done(); }

std::string form(const Done& m) {
  return Record("Done").field("id", number(m.id)).field("text", debug::transcript(m.text)).done();
}
std::string form(const Failed& m) {
  return Record("Failed").field("id", number(m.id)).field("reason", quoted(m.reason)).done();
}
std::string form(const Ready&) { return "Ready"; }
std::string form(const Unavailable& m) { return Record("Unavailable").field("reason", quoted(m.reason)).done(); }

}  // namespace

std::string debug_form(const Request& request) {
  // An alternative without a form overload makes this visit fail to compile.
  return std::visit([](const auto& m) { return form(m); }, request);
}

std::string debug_form(const Reply& reply) {
  return std::visit([](const auto& m) { return form(m); }, reply);
}

}  // namespace orrin::ipc
