// Feeds arbitrary bytes to the reader of "config.json" and to the job reader. Whatever the input,
// reading must end in a value or an error (no crash, no hang, no unbounded recursion); a value
// that was read must write and read back to itself, and its reply form must read back as its
// window copy.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "settings/args.hpp"
#include "settings/legacy.hpp"

namespace settings = tuckvault::settings;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_config(std::string_view text) {
  auto config = settings::parse_config_bytes(text);
  if (!config) return;
  auto again = settings::parse_config_bytes(settings::write_config_pretty(*config));
  check(again && *again == *config);
  auto shown = settings::read_config_text(settings::write_config_compact(*config));
  check(shown && *shown == settings::window_copy(*config));
}

void check_job(std::string_view text) {
  auto job = settings::read_job_text(text);
  if (!job) return;
  const std::string pretty = settings::write_job_pretty(*job);
  auto back = settings::read_job_text(pretty);
  check(back && *back == *job);
  auto shown = settings::read_job_text(settings::write_job_compact(*job));
  check(shown && *shown == settings::window_copy(*job));
  // The command-argument reader agrees with the text reader on a well-formed job.
  auto value = nlohmann::json::parse(pretty, nullptr, /*allow_exceptions=*/false);
  check(!value.is_discarded());
  auto from_value = settings::backup_job_from_value(value);
  check(from_value && *from_value == *job);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_config(text);
  check_job(text);
  return 0;
}
