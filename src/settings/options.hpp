// The option records every job carries: retention of old versions, the scheduled partial check,
// and how a run recognises unchanged files. (The job's `Schedule` is declared with the
// scheduler, in runs/schedule.hpp.) The records hold settings only; the values mean what their
// users make of them, and the readers check nothing beyond the JSON types.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "util/json/record.hpp"

namespace tuckvault::settings {

struct VersioningSettings {
  bool enabled = false;
  std::uint32_t max_versions = 5;  // kept and written back; not one of the retention counts
  std::uint32_t keep_last = 10;
  std::uint32_t keep_daily = 7;
  std::uint32_t keep_weekly = 4;
  std::uint32_t keep_monthly = 6;

  friend bool operator==(const VersioningSettings&, const VersioningSettings&) = default;
};

struct VerificationSettings {
  bool enabled = false;
  std::uint32_t every_days = 7;
  std::uint32_t share_percent = 20;

  friend bool operator==(const VerificationSettings&, const VerificationSettings&) = default;
};

enum class ChangeDetectionMode { Stamps, Sampled, Always };

struct ChangeDetection {
  ChangeDetectionMode mode = ChangeDetectionMode::Stamps;
  std::uint32_t share_percent = 20;  // used in mode "sampled" only

  friend bool operator==(const ChangeDetection&, const ChangeDetection&) = default;
};

}  // namespace tuckvault::settings

namespace tuckvault::json {

template <>
struct Variants<settings::ChangeDetectionMode> {
  using M = settings::ChangeDetectionMode;
  static constexpr std::array<std::pair<std::string_view, M>, 3> values{
      {{"stamps", M::Stamps}, {"sampled", M::Sampled}, {"always", M::Always}}};
};

template <>
struct Record<settings::VersioningSettings> {
  using V = settings::VersioningSettings;
  static constexpr std::string_view name = "VersioningSettings";
  static constexpr auto fields = std::tuple{
      field("enabled", &V::enabled),         field("max_versions", &V::max_versions),
      field("keep_last", &V::keep_last),     field("keep_daily", &V::keep_daily),
      field("keep_weekly", &V::keep_weekly), field("keep_monthly", &V::keep_monthly),
  };
};

template <>
struct Record<settings::VerificationSettings> {
  using V = settings::VerificationSettings;
  static constexpr std::string_view name = "VerificationSettings";
  static constexpr auto fields = std::tuple{
      field("enabled", &V::enabled),
      field("every_days", &V::every_days),
      field("share_percent", &V::share_percent),
  };
};

template <>
struct Record<settings::ChangeDetection> {
  using C = settings::ChangeDetection;
  static constexpr std::string_view name = "ChangeDetection";
  static constexpr auto fields = std::tuple{
      field("mode", &C::mode),
      field("share_percent", &C::share_percent),
  };
};

}  // namespace tuckvault::json
