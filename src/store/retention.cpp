/*
 * Turns moments into text keys for the day, ISO week and month they fall in, so that moments with
 * equal keys share a bucket. The three key functions go through local_date, which applies the
 * moment's own offset. The rest gathers the key ids that a record names and writes the pruning
 * answers as JSON.
 */
#include "store/retention.hpp"

#include <fmt/format.h>

#include <chrono>

namespace tuckvault::store {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

// The wall-clock date of the moment at its own offset. Floor division keeps times before 1970
// on the right day.
sys_days local_date(store::LocalTime moment) {
  std::int64_t local_seconds =
      moment.instant.seconds + static_cast<std::int64_t>(moment.offset_minutes) * 60;
  std::int64_t day = local_seconds / 86400;
  // Division truncates toward zero: -3600 gives day 0 with a negative remainder, so it is moved to
  // day -1, 31 December 1969.
  if (local_seconds % 86400 < 0) --day;
  return sys_days{days{day}};
}

int year_of(sys_days date) { return static_cast<int>(std::chrono::year_month_day{date}.year()); }

}  // namespace

std::string day_bucket_key(store::LocalTime moment) {
  std::chrono::year_month_day ymd{local_date(moment)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::string iso_week_bucket_key(store::LocalTime moment) {
  sys_days date = local_date(moment);
  // An ISO week belongs to the year that holds its Thursday.
  unsigned weekday = std::chrono::weekday{date}.iso_encoding();  // Monday 1 … Sunday 7
  // Friday 1 January 2021 has weekday 5: back 4, on 3, gives Thursday 31 December 2020. That is
  // 365 days after 1 January, and 365 / 7 + 1 = 53.
  sys_days thursday = date - days{weekday - 1} + days{3};
  int iso_year = year_of(thursday);
  sys_days first_day = sys_days{std::chrono::year{iso_year} / 1 / 1};
  auto week = (thursday - first_day).count() / 7 + 1;
  return fmt::format("{}-W{:02}", iso_year, week);
}

std::string month_bucket_key(store::LocalTime moment) {
  std::chrono::year_month_day ymd{local_date(moment)};
  return fmt::format("{:04}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()));
}

// Taking the set by value lets a caller move it in and gather over several records; repeated ids
// collapse.
std::unordered_set<std::string> collect_entry_names(const store::ManifestEntries& entries,
                                                    std::unordered_set<std::string> names) {
  for (const auto& [path, entry] : entries)
    if (entry.enc) names.insert(*entry.enc);
  return names;
}

std::string plan_json(const Plan& plan) { return json::write_compact(plan); }
std::string pruned_json(const Pruned& pruned) { return json::write_compact(pruned); }

}  // namespace tuckvault::store
