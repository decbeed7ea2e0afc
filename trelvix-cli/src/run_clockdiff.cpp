// Wiring of the clockdiff command into the run frame.
//
// The result rule alone would call a run that measured nothing a success;
// the command also looks at the result's sample count on its way to the
// formatter, and a result resting on no sample ends with status 1.
#include <memory>
#include <optional>

#include <asio/this_coro.hpp>

#include "clockdiff/probe.hpp"
#include "commands.hpp"
#include "driver.hpp"
#include "json.hpp"
#include "legacy.hpp"

namespace trelvix::cli {

namespace {

// Passes every event on unchanged and remembers the result's sample count.
class ResultWatch final : public output::OutputFormatter {
 public:
  explicit ResultWatch(output::OutputFormatter& inner) : inner_(inner) {}

  std::optional<std::string> format_event(const core::ProbeEvent& event) override {
    if (const auto* r = std::get_if<core::event::ClockdiffResult>(&event)) samples_ = r->samples;
    return inner_.format_event(event);
  }
  std::optional<std::string> format_header(std::string_view typed, std::string_view address,
                                           std::size_t size) override {
    return inner_.format_header(typed, address, size);
  }

  std::optional<std::uint32_t> samples() const { return samples_; }

 private:
  output::OutputFormatter& inner_;
  std::optional<std::uint32_t> samples_;
};

} // namespace

asio::awaitable<RunResult> run_clockdiff(const ClockdiffArgs& args) {
  using probes::clockdiff::ClockdiffConfig;
  using probes::clockdiff::ClockdiffProbe;

  ClockdiffConfig config{args.target, std::chrono::seconds(1), std::chrono::milliseconds(100), args.count};
  auto probe = ClockdiffProbe::create(co_await asio::this_coro::executor, std::move(config));
  if (!probe) co_return std::unexpected(probe.error());

  std::unique_ptr<output::OutputFormatter> formatter;
  if (args.json) {
    formatter = std::make_unique<output::JsonFormatter>(true);
  } else {
    output::LegacySettings settings;
    settings.target = args.target;
    formatter = std::make_unique<output::LegacyFormatter>(std::move(settings));
  }
  ResultWatch watch(*formatter);
  std::int32_t status = co_await run_probe(std::move(*probe), watch, EventHook::result(), ExitRule::Result);
  if (status == 0 && watch.samples().value_or(0) == 0) status = 1;
  co_return status;
}

} // namespace trelvix::cli
