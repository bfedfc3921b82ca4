// The settings store: the only way the program reads and changes "config.json".
//
//   auto settings = state::load_config();                 // never fails; reads the file afresh
//   auto r = state::update_config([&](settings::AppConfig& c) {
//     runs::record_run_time(c, job_id, "manual", false, stamp);
//   });                                                   // serialised read-change-save
//
// Nothing is kept in memory between calls: each one reads the file (and a good load rewrites its
// ".bak" copy). Changes go only through update_config, which holds one process-wide lock from
// before its load until after its save, so no change is lost to another's save; reset_config
// replaces the settings with the defaults. Plain readers take no lock: the atomic writer lets
// them see the old or the new file whole.
//
// ConfigHealth, one per process, says where the settings in use came from: the file ("ok"), its
// ".bak" copy after the file was found damaged ("recovered", kept until a reset), or something
// standing in for a file that cannot be used while saves are refused ("degraded"): defaults for
// a damaged file with no usable copy, or the ".bak" copy (else defaults) for a file that cannot
// be read at all. While degraded by damage every save is refused, so the damaged file stays where
// it is until the user resets the settings; a file that cannot be read refuses updates by itself,
// and the next load that reads it sets the health again.
//
// Every entry point first moves the former product's folder when needed, then takes the path of
// "config.json" afresh. Everything here but config_health blocks on file access.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "settings/config.hpp"

namespace tuckvault::state {

enum class ConfigHealth { ok, recovered, degraded };

// "ok", "recovered" or "degraded", as the window receives it.
std::string_view config_health_text(ConfigHealth health);

struct ConfigError {
  enum class Kind {
    unreadable,     // "config.json" exists but could not be read; reason: the system's text
    degraded,       // saves are refused while the settings are degraded
    nested_update,  // update_config called from inside a change
    nested_reset,   // reset_config called from inside a change
    create_dir,     // reason: the system's text
    serialize,      // reason: why the document could not be written
    persist,        // the atomic write failed; reason: the system's text
    change,         // the change refused; reason: its own text, passed on as it is
  };
  Kind kind;
  std::string reason;

  std::string text() const;
};

// The settings: the file's document, its ".bak" document when the file is damaged, or the
// defaults (no file; damaged without a usable copy). A file that cannot be read gives its ".bak"
// document (or the defaults) for this read only, and the health degraded. Writes nothing but the
// loader's ".bak" and ".corrupt-" companions.
settings::AppConfig load_config();

// Runs `change` on the freshly loaded settings and saves them, under the settings update lock.
// `change` takes settings::AppConfig& and returns void (it cannot fail), or std::expected<T,
// std::string> (its value, or the error text that cancels the save). The result is the change's
// value, or the error: the load's, the change's, or the save's (then the value is dropped). The
// document is saved after every successful change, also when nothing changed.
//
// A change must not itself call update_config or reset_config: the call is refused with the
// nested-update sentence instead of waiting for the lock it already holds. If `change` throws,
// the lock is released and the exception goes on to the caller; nothing is saved.
template <class Change>
auto update_config(Change&& change);

// Replaces "config.json" with the default settings and sets the health to ok. Not subject to the
// degraded refusal: it is how the user leaves the degraded state.
[[nodiscard]] std::expected<void, ConfigError> reset_config();

ConfigHealth config_health();

// Pieces of the two operations above, public for their tests.

// The load inside update_config: as load_config, except that a file that cannot be read is
// refused, a damaged one is not logged (the refused save that follows is), and it does not move
// the former folder (its caller has).
[[nodiscard]] std::expected<settings::AppConfig, ConfigError> load_config_for_update(
    const std::filesystem::path& path);
// write_config unless the health is degraded, when the save is refused (and logged).
[[nodiscard]] std::expected<void, ConfigError> save_config_unless_degraded(const settings::AppConfig& config,
                                                             const std::filesystem::path& path);
// Creates the file's folder and writes the document indented, through the atomic writer.
[[nodiscard]] std::expected<void, ConfigError> write_config(const settings::AppConfig& config,
                                              const std::filesystem::path& path);

// The health's generation, raised by one at each reset and at no other time. A load reads it
// before it starts and hands it back with its outcome, so an outcome that a reset overtook does
// not overwrite the reset's ok.
std::uint64_t config_health_generation();
// Stores `health` when `generation` is still current. A good load (ok) does not clear
// recovered: only a reset does.
void set_config_health(std::uint64_t generation, ConfigHealth health);

namespace detail {

// The change as the update sees it: none when it succeeded, else its error text.
using ChangeFn = std::function<std::optional<std::string>(settings::AppConfig&)>;
[[nodiscard]] std::expected<void, ConfigError> run_update(const ChangeFn& change);

template <class R>
struct ChangeResult;
template <>
struct ChangeResult<void> {
  using value_type = void;
};
template <class T, class E>
requires std::convertible_to<E, std::string>
struct ChangeResult<std::expected<T, E>> {
  using value_type = T;
};

}  // namespace detail

template <class Change>
auto update_config(Change&& change) {
  using R = std::invoke_result_t<Change&, settings::AppConfig&>;
  using T = typename detail::ChangeResult<R>::value_type;
  using Result = std::expected<T, ConfigError>;
  if constexpr (std::is_void_v<R>) {
    return detail::run_update([&](settings::AppConfig& config) -> std::optional<std::string> {
      std::invoke(change, config);
      return std::nullopt;
    });
  } else if constexpr (std::is_void_v<T>) {
    return detail::run_update([&](settings::AppConfig& config) -> std::optional<std::string> {
      R result = std::invoke(change, config);
      if (!result) return std::string(std::move(result.error()));
      return std::nullopt;
    });
  } else {
    std::optional<T> value;
    auto saved = detail::run_update([&](settings::AppConfig& config) -> std::optional<std::string> {
      R result = std::invoke(change, config);
      if (!result) return std::string(std::move(result.error()));
      value.emplace(std::move(*result));
      return std::nullopt;
    });
    if (!saved) return Result(std::unexpect, std::move(saved.error()));
    return Result(std::move(*value));
  }
}

}  // namespace tuckvault::state
