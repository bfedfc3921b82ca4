#include "state/settings_store.hpp"

#include <mutex>
#include <system_error>
#include <variant>

#include "settings/legacy.hpp"
#include "state/config_dir.hpp"
#include "state/logging.hpp"
#include "state/persist.hpp"
#include "util/json/text_in.hpp"

namespace tuckvault::state {

namespace {

constexpr std::string_view kSettingsStoreModule = "config";

// The health record. Its lock is held only for the few instructions that read or set it, never
// across file access; it is always taken after the update lock, never the other way round.
struct HealthRecord {
  std::mutex mutex;
  ConfigHealth health = ConfigHealth::ok;
  std::uint64_t generation = 0;
};

HealthRecord& health_record() {
  static HealthRecord record;
  return record;
}

// Serialises every read-change-save and every reset in the process. A std::mutex is released
// when its holder unwinds, so a change that throws never leaves it held.
std::mutex& update_mutex() {
  static std::mutex m;
  return m;
}

// True while this thread is inside update_config or reset_config. The update lock is not
// re-entrant: without the flag a nested call would wait for itself forever.
thread_local bool t_in_update = false;

// Sets the flag, then takes the lock; releases the lock, then clears the flag.
class UpdateScope {
 public:
  UpdateScope() {
    t_in_update = true;
    try {
      update_mutex().lock();
    } catch (...) {
      t_in_update = false;
      throw;
    }
  }
  ~UpdateScope() {
    update_mutex().unlock();
    t_in_update = false;
  }
  UpdateScope(const UpdateScope&) = delete;
  UpdateScope& operator=(const UpdateScope&) = delete;
};

using ConfigLoad = StateLoad<settings::AppConfig>;

ConfigLoad load_config_file(const std::filesystem::path& path) {
  return load_state_file(path, settings::parse_config_bytes);
}

void log_recovered() {
  log::warn(kSettingsStoreModule, "config.json was corrupt; recovered from .bak");
}

// A file that cannot be read (held by another program, over the size cap, or something other
// than a file in its place) leaves the settings in use to its ".bak" copy or the defaults, and
// every update is refused while it lasts; the window must not hear "ok" then. The next load that
// reads the file sets the health again.
void mark_unreadable(std::uint64_t generation) {
  set_config_health(generation, ConfigHealth::degraded);
}

}  // namespace

std::string_view config_health_text(ConfigHealth health) {
  switch (health) {
    case ConfigHealth::ok:
      return "ok";
    case ConfigHealth::recovered:
      return "recovered";
    case ConfigHealth::degraded:
      return "degraded";
  }
  return "ok";
}

std::string ConfigError::text() const {
  switch (kind) {
    case Kind::unreadable:
      return "Settings were not saved: TuckVault could not read its settings file, so it could "
             "not safely update it. This is usually another program holding the file open "
             "briefly \u2014 try again. (" +
             reason + ")";
    case Kind::degraded:
      return "Settings were not saved: TuckVault is in recovery mode because its settings file "
             "was corrupted and no usable backup existed. The damaged file is preserved as "
             "config.json.corrupt-*. Use Reset settings to start from a clean config.";
    case Kind::nested_update:
      return "Internal error: nested config update. The closure passed to update() must not "
             "itself update config.";
    case Kind::nested_reset:
      return "Internal error: reset attempted from inside a config update.";
    case Kind::create_dir:
      return "Failed to create config directory: " + reason;
    case Kind::serialize:
      return "Failed to serialize config: " + reason;
    case Kind::persist:
      return "Failed to persist config: " + reason;
    case Kind::change:
      return reason;
  }
  return reason;
}

std::uint64_t config_health_generation() {
  HealthRecord& record = health_record();
  std::lock_guard lock(record.mutex);
  return record.generation;
}

void set_config_health(std::uint64_t generation, ConfigHealth health) {
  HealthRecord& record = health_record();
  std::lock_guard lock(record.mutex);
  // A reset ran after this load began: its ok stands.
  if (record.generation != generation) return;
  // Recovered sticks until a reset, so the window still hears that the file was damaged.
  if (health == ConfigHealth::ok && record.health == ConfigHealth::recovered) return;
  record.health = health;
}

ConfigHealth config_health() {
  HealthRecord& record = health_record();
  std::lock_guard lock(record.mutex);
  return record.health;
}

settings::AppConfig load_config() {
  migrate_former_config_dir();
  const std::filesystem::path path = config_file_path();
  const std::uint64_t generation = config_health_generation();
  return std::visit(
      [&](auto&& outcome) -> settings::AppConfig {
        using T = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<T, Loaded<settings::AppConfig>>) {
          set_config_health(generation, ConfigHealth::ok);
          return std::move(outcome.document);
        } else if constexpr (std::is_same_v<T, Missing>) {
          set_config_health(generation, ConfigHealth::ok);
          return settings::default_config();
        } else if constexpr (std::is_same_v<T, Recovered<settings::AppConfig>>) {
          set_config_health(generation, ConfigHealth::recovered);
          log_recovered();
          return std::move(outcome.document);
        } else if constexpr (std::is_same_v<T, Damaged>) {
          set_config_health(generation, ConfigHealth::degraded);
          log::error(kSettingsStoreModule,
                     "config.json was corrupt and no good backup existed; running with defaults "
                     "(saves blocked until reset). Original preserved as .corrupt-*");
          return settings::default_config();
        } else {
          mark_unreadable(generation);
          log::error(kSettingsStoreModule,
                     "config.json could not be read; showing last-known-good for this read only",
                     {{"error", outcome.error}});
          return read_bak_copy(path, settings::parse_config_bytes)
              .value_or(settings::default_config());
        }
      },
      load_config_file(path));
}

std::expected<settings::AppConfig, ConfigError> load_config_for_update(
    const std::filesystem::path& path) {
  const std::uint64_t generation = config_health_generation();
  return std::visit(
      [&](auto&& outcome) -> std::expected<settings::AppConfig, ConfigError> {
        using T = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<T, Loaded<settings::AppConfig>>) {
          set_config_health(generation, ConfigHealth::ok);
          return std::move(outcome.document);
        } else if constexpr (std::is_same_v<T, Missing>) {
          set_config_health(generation, ConfigHealth::ok);
          return settings::default_config();
        } else if constexpr (std::is_same_v<T, Recovered<settings::AppConfig>>) {
          set_config_health(generation, ConfigHealth::recovered);
          log_recovered();
          return std::move(outcome.document);
        } else if constexpr (std::is_same_v<T, Damaged>) {
          // The save that follows is refused, so these defaults never reach the disk.
          set_config_health(generation, ConfigHealth::degraded);
          return settings::default_config();
        } else {
          mark_unreadable(generation);
          return std::unexpected(ConfigError{ConfigError::Kind::unreadable, outcome.error});
        }
      },
      load_config_file(path));
}

std::expected<void, ConfigError> save_config_unless_degraded(const settings::AppConfig& config,
                                                             const std::filesystem::path& path) {
  if (config_health() == ConfigHealth::degraded) {
    log::warn(kSettingsStoreModule,
              "config is in degraded mode; refusing save to protect the preserved "
              ".corrupt file");
    return std::unexpected(ConfigError{ConfigError::Kind::degraded, {}});
  }
  return write_config(config, path);
}

std::expected<void, ConfigError> write_config(const settings::AppConfig& config,
                                              const std::filesystem::path& path) {
  if (const std::filesystem::path dir = path.parent_path(); !dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ConfigError{ConfigError::Kind::create_dir, ec.message()});
  }
  std::string text = settings::write_config_pretty(config);
  // The writer copies text as it stands. Bytes that are not UTF-8 would give a file the reader
  // refuses, and the next load would find the settings damaged and run on defaults.
  if (!json::is_valid_utf8(text))
    return std::unexpected(
        ConfigError{ConfigError::Kind::serialize, "a text in the settings is not valid UTF-8"});
  if (auto written = write_file_atomically(path, text); !written)
    return std::unexpected(ConfigError{ConfigError::Kind::persist, written.error().text()});
  return {};
}

namespace detail {

std::expected<void, ConfigError> run_update(const ChangeFn& change) {
  migrate_former_config_dir();
  const std::filesystem::path path = config_file_path();
  if (t_in_update) return std::unexpected(ConfigError{ConfigError::Kind::nested_update, {}});
  UpdateScope scope;
  auto config = load_config_for_update(path);
  if (!config) return std::unexpected(std::move(config.error()));
  if (auto refused = change(*config))
    return std::unexpected(ConfigError{ConfigError::Kind::change, std::move(*refused)});
  return save_config_unless_degraded(*config, path);
}

}  // namespace detail

std::expected<void, ConfigError> reset_config() {
  migrate_former_config_dir();
  const std::filesystem::path path = config_file_path();
  if (t_in_update) return std::unexpected(ConfigError{ConfigError::Kind::nested_reset, {}});
  UpdateScope scope;
  {
    HealthRecord& record = health_record();
    std::lock_guard lock(record.mutex);
    ++record.generation;
    record.health = ConfigHealth::ok;
  }
  // If this write fails the health stays ok and the file is as it was: the next load finds it
  // and sets the health again.
  return write_config(settings::default_config(), path);
}

}  // namespace tuckvault::state
