/*
 * Pins down the text of the guide a person follows to rebuild a machine from a backup, and the
 * date format used in it. restore_guide_text first lists the sources in the order given, then sets
 * out numbered steps in an order that depends on their kind, with commands ready to paste. It
 * takes the date as finished text, so restore_guide_date is tested apart from it, under locales
 * whose month names are not English.
 */
#include "sources/restore_guide.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <ctime>
#include <string>
#include <utility>

namespace tuckvault::sources {
namespace {
namespace TUCKVAULT_THIS_FILE {

// Id and name are the same here, so the id has to be copied before name is moved from. Without
// last, the guide says "not yet".
settings::Source source(std::string name, settings::SourceKind kind,
                        std::optional<std::string> last = std::nullopt) {
  settings::Source s;
  s.id = name;
  s.name = std::move(name);
  s.kind = std::move(kind);
  s.last_success = std::move(last);
  return s;
}

TEST(RestoreGuide, ListsInJobOrderAndRestoresInKindOrder) {
  // The list keeps this order, but the steps go by kind: system information, folders, Docker apps,
  // Postgres, Home Assistant. Within a kind they go by name, so aa comes before ab although ab was
  // passed first.
  const std::vector<settings::Source> sources{
      source("b", settings::Folder{"/home/me/b"}, "2025-03-07T09:05:00+01:00"),
      source("a", settings::Postgres{"pg", "shop", "admin"}),
      source("c", settings::SystemInfo{}),
      source("d", settings::Folder{"/d"}),
      source("ab", settings::DockerApp{"shop", "/srv/shop"}),
      source("h", settings::HomeAssistant{"http://ha.local:8123"}),
      source("aa", settings::DockerApp{"two", "/srv/two"}),
  };
  // This wording belongs to true as the third argument; false, further down, gives the one for
  // compressed copies.
  const std::string plain =
      "are plain copies and can be copied back directly, or restored with TuckVault";
  const std::string text = restore_guide_text("Server `x`", sources, true, "7 March 2025 at 09:05");
  EXPECT_EQ(
      text,
      "# Restoring Server `x`\n\nWritten by TuckVault on 7 March 2025 at 09:05, after a backup "
      "that succeeded. It is rewritten after every successful backup, so it always describes "
      "what is in this folder.\n\n## What is here\n\n"
      "- `b/` - folder (last backed up: 2025-03-07T09:05:00+01:00)\n"
      "- `a/` - Postgres database (last backed up: not yet)\n"
      "- `c/` - system information source (last backed up: not yet)\n"
      "- `d/` - folder (last backed up: not yet)\n"
      "- `ab/` - Docker app (last backed up: not yet)\n"
      "- `h/` - Home Assistant (last backed up: not yet)\n"
      "- `aa/` - Docker app (last backed up: not yet)\n"
      "\n## In this order\n\n"
      "### 1. c (`c/`)\n\nNot something to copy back: notes for rebuilding the machine. Read "
      "`c/` first - `packages-installed-by-hand.txt` and `snaps.txt` for what to install, "
      "`fstab.txt` and `disks.txt` for what was mounted where, `crontab.txt` and "
      "`systemd-enabled-units.txt` for what ran by itself, and `docker-containers.txt` for every "
      "container and the folder it ran from.\n\n"
      "### 2. b (`b/`)\n\nRestore `b/` to `/home/me/b`. Each is a complete TuckVault backup "
      "folder: in TuckVault, add a job whose backup folder is `b`, then Restore - which puts back "
      "permissions, owners (when run as an administrator), symlinks and empty folders. Otherwise, "
      "the files in `b/` " +
          plain +
          ".\n\n"
          "### 3. d (`d/`)\n\nRestore `d/` to `/d`. Each is a complete TuckVault backup folder: in "
          "TuckVault, add a job whose backup folder is `d`, then Restore - which puts back "
          "permissions, owners (when run as an administrator), symlinks and empty folders. "
          "Otherwise, "
          "the files in `d/` " +
          plain +
          ".\n\n"
          "### 4. aa (`aa/`)\n\n1. Restore `aa/project/` to `/srv/two` (the files in `aa/` " +
          plain +
          ").\n2. Pull the exact images it was running, listed in `aa/docker-images.txt` "
          "(container, "
          "image, image id), before starting it - an app started on a newer image can refuse its "
          "own "
          "data.\n3. In `/srv/two`, start the project `two` with `docker compose up -d`.\n\n"
          "### 5. ab (`ab/`)\n\n1. Restore `ab/project/` to `/srv/shop` (the files in `ab/` " +
          plain +
          ").\n2. Pull the exact images it was running, listed in `ab/docker-images.txt` "
          "(container, "
          "image, image id), before starting it - an app started on a newer image can refuse its "
          "own "
          "data.\n3. In `/srv/shop`, start the project `shop` with `docker compose up -d`.\n\n"
          "### 6. a (`a/`)\n\n1. Start the app that runs `pg`, so the database container exists "
          "and "
          "is empty.\n2. Load the dump: `docker exec -i pg psql --username=admin --dbname=shop -v "
          "ON_ERROR_STOP=1 < a/shop.sql`\n3. Then start the rest of the app. The dump was taken "
          "with "
          "`--clean --if-exists`, so it replaces what an empty start created.\n\n"
          "### 7. h (`h/`)\n\nInstall Home Assistant, and at its first screen choose to restore "
          "from "
          "a backup: upload `h/home-assistant-backup.tar`. It was made without a password, so it "
          "restores without the emergency kit. (It came from http://ha.local:8123.)\n\n");

  // Compressed copies are of no use when copied back by hand, so the guide must send the reader to
  // TuckVault instead.
  const std::string compressed = restore_guide_text("J", {sources[0]}, false, "d");
  EXPECT_NE(compressed.find("Otherwise, the files in `b/` are stored compressed, so restore them "
                            "with TuckVault."),
            std::string::npos);
}

TEST(RestoreGuide, QuotesANameInTheShellLine) {
  // The path follows < in a shell line and is quoted only if it holds something the shell could
  // act on. Single quotes keep $(rm) and * as plain text. An apostrophe cannot stand inside them,
  // so "it's" closes the quotes, adds an escaped apostrophe and opens them again. Letters, digits,
  // '-', '_', '.' and '/' need no quotes.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"My DB", "< 'My DB/shop.sql'`"},
      {"it's $(rm)", "< 'it'\\''s $(rm)/shop.sql'`"},
      {"db*", "< 'db*/shop.sql'`"},
      {"plain-db_1.x", "< plain-db_1.x/shop.sql`"},
  };
  for (const auto& [name, line] : cases) {
    const std::string text =
        restore_guide_text("J", {source(name, settings::Postgres{"pg", "shop", "u"})}, true, "d");
    EXPECT_NE(text.find(line), std::string::npos) << text;
    // Quoting is for the shell line only; the heading shows the name as it is.
    EXPECT_NE(text.find("### 1. " + name + " (`" + name + "/`)"), std::string::npos);
  }
}

// Under German and French time names: each locale must be installed (scripts/setup installs
// locales-all), or the test would run in the C locale and prove nothing.
TEST(RestoreGuide, DateUsesEnglishMonthsWhateverTheLocale) {
  // A later setlocale call may overwrite the string this pointer leads to, so it is copied before
  // the loop.
  const char* before = std::setlocale(LC_TIME, nullptr);
  const std::string saved = before ? before : "C";
  const std::pair<const char*, const char*> locales[] = {{"de_DE.UTF-8", "M\xC3\xA4rz"},
                                                         {"fr_FR.UTF-8", "mars"}};
  for (const auto& [name, march] : locales) {
    ASSERT_NE(std::setlocale(LC_TIME, name), nullptr)
        << name << " is not installed (scripts/setup installs locales-all)";
    std::tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 mean March 2025.
    t.tm_year = 125, t.tm_mon = 2, t.tm_mday = 7, t.tm_hour = 9, t.tm_min = 5;
    char month[32];
    // strftime takes month names from the locale, which makes it a good check here and also the
    // reason restore_guide_date must not get its month that way.
    ASSERT_GT(std::strftime(month, sizeof month, "%B", &t), 0u);
    EXPECT_EQ(std::string(month), march) << name;  // the locale is in force
    EXPECT_EQ(restore_guide_date(t), "7 March 2025 at 09:05") << name;
    // Index 11 is the last month, and hour 23 shows the 24-hour clock. In the date above, the day
    // has no leading zero while hour and minute do.
    t.tm_mon = 11, t.tm_mday = 31, t.tm_hour = 23, t.tm_min = 59;
    EXPECT_EQ(restore_guide_date(t), "31 December 2025 at 23:59") << name;
  }
  // The locale belongs to the whole process, so tests that run later would see it too.
  std::setlocale(LC_TIME, saved.c_str());
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::sources
