#include "app/worker/binding_transcriber.hpp"

#include <utility>

#include "binding/lirra.hpp"
#include "binding/weights.hpp"

namespace orrin::worker {
namespace {

// The worker's transcriber: the one Lirra of this process.
class BindingTranscriber final : public Transcriber {
 public:
  explicit BindingTranscriber(lirra::Lirra model) : model_(std::move(model)) {}

  std::expected<lirra::Transcript, std::string> transcribe(
      std::span<const float> pcm, const lirra::TranscribeOptions& options) override {
    auto transcript = model_.transcribe(pcm, options);
    if (!transcript) return std::unexpected(transcript.error().display());
    return std::move(*transcript);
  }

 private:
  lirra::Lirra model_;
};

}  // namespace

std::expected<std::unique_ptr<Transcriber>, std::string> load_binding_transcriber() {
  auto weights = lirra::Weights::fetch();
  if (!weights) return std::unexpected(weights.error().display());
  // Every request passes its own options; the defaults ask for nothing.
  auto model = lirra::Lirra::create(std::move(*weights), lirra::TranscribeOptions{});
  if (!model) return std::unexpected(model.error().display());
  return std::make_unique<BindingTranscriber>(std::move(*model));
}

}  // namespace orrin::worker
