// The recovery sheet: the one text of a newly issued recovery key that the window prints and
// saves, so the page and the file say the same.
//
// The words reach these commands straight from the reply that issued them; the core keeps them
// nowhere and writes them only into the file it is asked to save, which only its owner may read.
// A sheet is never saved inside the job's backup folder (it would sit beside the encrypted files
// it opens) or inside its source folder (the next run would copy it into the backup).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/frame.hpp"
#include "util/secret_text.hpp"

namespace tuckvault::commands {

// The sheet for the words, or the refusal of words too long for any key this program issues
// (more than 512 characters of words or 64 of key id) or of no words at all. Touches nothing.
[[nodiscard]] std::expected<util::SecretText, std::string> recovery_sheet(std::string_view words,
                                                            std::string_view key_id_short,
                                                            std::string_view job_name,
                                                            std::string_view backup_folder,
                                                            std::string_view written_at);

// Whether `path` is `folder` itself or lies below it, by their texts with "/" for every "\":
// "/a/src2" is not inside "/a/src". A blank folder contains nothing.
bool is_inside_folder(std::string_view path, std::string_view folder);

// The refusal of a sheet path inside the job's backup folder (looked at first) or its source
// folder; none when the path is elsewhere.
std::optional<std::string> recovery_sheet_location_refusal(
    std::string_view path, std::string_view source_path,
    const std::optional<std::string>& destination_path);

runs::Task<Reply> recovery_sheet_text(const Context& cx, std::string job_id,
                                      std::string recovery_words, std::string key_id_short);
runs::Task<Reply> save_recovery_sheet(const Context& cx, std::string job_id, std::string save_to,
                                      std::string recovery_words, std::string key_id_short);

}  // namespace tuckvault::commands
