/*
 * Builds the wording of the restore guide from a job's source settings; it reads no backup and
 * writes no file. restore_guide_text goes over the sources twice: in the order given for the list
 * of contents, then sorted by rank and name for the numbered instructions. A source's kind picks
 * both its table row, with label and rank, and the overload that words its steps. The date comes
 * in as finished text, which restore_guide_date makes from a broken-down local time.
 */
#include "sources/restore_guide.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>

namespace tuckvault::sources {

namespace {

// label is the wording in the list of contents; rank is the place among the instructions, lowest
// first.
struct KindText {
  std::string_view label;
  int rank;
};

KindText kind_text(const settings::SourceKind& kind) {
  // The variant's index picks the row, so the rows must follow the order of SourceKind's
  // alternatives, not the ranks. A new kind needs a row here as well as an overload in steps.
  static constexpr std::array<KindText, 5> texts{{{"folder", 1},
                                                  {"Docker app", 2},
                                                  {"Postgres database", 3},
                                                  {"Home Assistant", 4},
                                                  {"system information source", 0}}};
  return texts[kind.index()];
}

std::string files_sentence(const std::string& name, bool plain_copies) {
  // A fragment without capital or full stop, because the callers set it in the middle of a
  // sentence or in brackets.
  return plain_copies
             ? "the files in `" + name +
                   "/` are plain copies and can be copied back directly, or restored "
                   "with TuckVault"
             : "the files in `" + name + "/` are stored compressed, so restore them with TuckVault";
}

std::string steps(const settings::Source& s, bool plain_copies) {
  const std::string& name = s.name;
  // std::visit compiles only when every kind has an overload, so a new kind cannot be forgotten
  // here. name refers into s, which outlives this visitor.
  struct Steps {
    const std::string& name;
    bool plain;
    std::string operator()(const settings::Folder& f) const {
      return "Restore `" + name + "/` to `" + f.path +
             "`. Each is a complete TuckVault backup folder: in TuckVault, add a job whose backup "
             "folder is `" +
             name +
             "`, then Restore - which puts back permissions, owners (when run as an "
             "administrator), symlinks and empty folders. Otherwise, " +
             files_sentence(name, plain) + ".";
    }
    std::string operator()(const settings::DockerApp& a) const {
      return "1. Restore `" + name + "/project/` to `" + a.working_dir + "` (" +
             files_sentence(name, plain) +
             ").\n2. Pull the exact images it was running, listed in `" + name +
             "/docker-images.txt` (container, image, image id), before starting it - an app "
             "started on a newer image can refuse its own data.\n3. In `" +
             a.working_dir + "`, start the project `" + a.project +
             "` with `docker compose up -d`.";
    }
    std::string operator()(const settings::Postgres& p) const {
      // The path after "<" is quoted as one word, so a space cannot split it: source "my db" with
      // database "app" gives 'my db/app.sql'. ON_ERROR_STOP makes psql stop at the first failing
      // statement instead of carrying on with a half-loaded database.
      return "1. Start the app that runs `" + p.container +
             "`, so the database container exists and is empty.\n2. Load the dump: `docker exec "
             "-i " +
             p.container + " psql --username=" + p.user + " --dbname=" + p.database +
             " -v ON_ERROR_STOP=1 < " + shell_word(name + "/" + p.database + ".sql") +
             "`\n3. Then start the rest of the app. The dump was taken with `--clean --if-exists`, "
             "so it replaces what an empty start created.";
    }
    std::string operator()(const settings::HomeAssistant& h) const {
      return "Install Home Assistant, and at its first screen choose to restore from a backup: "
             "upload `" +
             name +
             "/home-assistant-backup.tar`. It was made without a password, so it restores without "
             "the emergency kit. (It came from " +
             h.url + ".)";
    }
    std::string operator()(const settings::SystemInfo&) const {
      return "Not something to copy back: notes for rebuilding the machine. Read `" + name +
             "/` first - `packages-installed-by-hand.txt` and `snaps.txt` for what to install, "
             "`fstab.txt` and `disks.txt` for what was mounted where, `crontab.txt` and "
             "`systemd-enabled-units.txt` for what ran by itself, and `docker-containers.txt` for "
             "every container and the folder it ran from.";
    }
  };
  return std::visit(Steps{name, plain_copies}, s.kind);
}

bool safe_shell_char(char c) {
  // Plain ranges instead of isalnum keep the locale out of it: each byte of a non-ASCII letter
  // fails the test, so such a word gets quoted.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("._-+@%,:=/").find(c) != std::string_view::npos;
}

}  // namespace

std::string shell_word(std::string_view word) {
  // An empty word must not pass unchanged, or it would vanish from the command line; it comes out
  // as ''.
  if (!word.empty() && std::all_of(word.begin(), word.end(), safe_shell_char))
    return std::string(word);
  std::string out = "'";
  for (char c : word) {
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string restore_guide_text(std::string_view job_name,
                               const std::vector<settings::Source>& sources, bool plain_copies,
                               std::string_view date) {
  // References, not copies: the sort leaves the caller's vector as it was, and the list of
  // contents below still needs that order.
  std::vector<std::reference_wrapper<const settings::Source>> order(sources.begin(), sources.end());
  std::stable_sort(order.begin(), order.end(),
                   [](const settings::Source& a, const settings::Source& b) {
                     // A folder "web" (1), a Postgres "app" (3) and a folder "docs" (1) come out
                     // as docs, web, app. Sources equal in both rank and name keep their given
                     // order.
                     const int ra = kind_text(a.kind).rank, rb = kind_text(b.kind).rank;
                     if (ra != rb) return ra < rb;
                     return a.name < b.name;  // byte by byte, a prefix first
                   });
  std::string out = "# Restoring " + std::string(job_name) + "\n\nWritten by TuckVault on " +
                    std::string(date) +
                    ", after a backup that succeeded. It is rewritten after every successful "
                    "backup, so it always describes what is in this folder.\n\n## What is "
                    "here\n\n";
  for (const settings::Source& s : sources)
    out += "- `" + s.name + "/` - " + std::string(kind_text(s.kind).label) +
           " (last backed up: " + s.last_success.value_or("not yet") + ")\n";
  out += "\n## In this order\n\n";
  std::size_t number = 0;
  for (const settings::Source& s : order)
    out += "### " + std::to_string(++number) + ". " + s.name + " (`" + s.name + "/`)\n\n" +
           steps(s, plain_copies) + "\n\n";
  return out;
}

std::string restore_guide_date(const std::tm& local) {
  static constexpr std::array<std::string_view, 12> months{
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  char time[8];
  // The remainders keep each number to two digits, or three characters with a minus sign, so even
  // "-99:-99" and its final zero fit the eight bytes.
  std::snprintf(time, sizeof time, "%02d:%02d", local.tm_hour % 100, local.tm_min % 100);
  // tm_mon counts from 0, so 2 is March; a value outside the table gives an empty month instead of
  // a read past its end.
  const std::string_view month = local.tm_mon >= 0 && local.tm_mon < 12 ? months[local.tm_mon] : "";
  return std::to_string(local.tm_mday) + " " + std::string(month) + " " +
         std::to_string(local.tm_year + 1900) + " at " + time;
}

}  // namespace tuckvault::sources
