// "RESTORE.md": the Markdown guide in the root of a backup folder of a job with several sources,
// telling a person without the program what each source folder holds and how to bring the
// sources back, in a sensible order (the machine's notes first, databases after the apps that
// hold them, Home Assistant last). The run rewrites it after every run that succeeded.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "settings/source.hpp"

namespace tuckvault::sources {

inline constexpr std::string_view kRestoreGuideName = "RESTORE.md";

// The guide's text. `plain_copies` is true when the job does not compress. Names and fields are
// written in unchanged, except where a source's name lands in a shell command: there it is
// quoted for the shell when it holds anything but letters, digits and "._-+@%,:=/".
std::string restore_guide_text(std::string_view job_name,
                               const std::vector<settings::Source>& sources, bool plain_copies,
                               std::string_view date);

// "7 March 2025 at 09:05": English month names whatever the locale.
std::string restore_guide_date(const std::tm& local);

// `word` as one shell word: unchanged when it is made only of safe characters, else in single
// quotes (a quote inside written as '\'').
std::string shell_word(std::string_view word);

}  // namespace tuckvault::sources
