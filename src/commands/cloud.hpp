// The commands of cloud copies: the user's own OAuth client for the cloud drive, the drive's
// sign-in, and a job's cloud destinations (drives and buckets) added, changed, switched, removed
// and, for buckets, tested.
//
// A destination's secret lives in the credential store under "cloud_" + its id, and the
// settings hold only the reference "keyring:cloud_<id>". A command that stores a secret writes
// the entry first and changes the settings after; when the change fails the entry is put back as
// it was (removed, for a destination that is new), so the settings never name an entry whose
// secret they did not agree to. No secret is logged or put in a sentence.
#pragma once

#include <optional>
#include <string>

#include "commands/frame.hpp"
#include "settings/cloud_records.hpp"

namespace tuckvault::commands {

// {google_client_id, google_client_secret}: the stored identifier or null, and always null.
runs::Task<Reply> get_cloud_credentials(const Context& cx);

// The identifier as given; a secret that is not blank replaces the stored one, a blank one keeps
// whatever is stored.
runs::Task<Reply> save_cloud_credentials(const Context& cx, std::string google_client_id,
                                         std::string google_client_secret);

// The drive's sign-in through the browser; the refresh token it gave, as a JSON string.
runs::Task<Reply> connect_cloud_provider(const Context& cx, std::string provider);

// The sign-in, its refresh token kept in the credential store, and a new drive destination of
// the job that names it.
runs::Task<Reply> connect_and_add_cloud_destination(const Context& cx, std::string job_id,
                                                    std::string provider, std::string name,
                                                    std::string folder_path);

// A new destination of the job from a refresh token the caller holds.
runs::Task<Reply> add_cloud_destination(const Context& cx, std::string job_id, std::string provider,
                                        std::string name, std::string folder_path,
                                        std::string refresh_token);

// A new bucket destination, or the changed one with `destination_id`.
runs::Task<Reply> save_bucket_destination(const Context& cx, std::string job_id,
                                          std::optional<std::string> destination_id,
                                          std::string provider, std::string name,
                                          std::string folder_path,
                                          settings::BucketSettings bucket_settings,
                                          std::string secret_access_key);

// The connection test of bucket settings as typed (BucketProbe); nothing is saved.
runs::Task<Reply> test_bucket_destination(const Context& cx, std::string job_id,
                                          std::optional<std::string> destination_id,
                                          std::string provider, std::string folder_path,
                                          settings::BucketSettings bucket_settings,
                                          std::string secret_access_key);

// Takes the destination out of the job, then forgets its secret.
runs::Task<Reply> remove_cloud_destination(const Context& cx, std::string job_id,
                                           std::string destination_id);

// Switches the destination on or off.
runs::Task<Reply> toggle_cloud_destination(const Context& cx, std::string job_id,
                                           std::string destination_id, bool enabled);

}  // namespace tuckvault::commands
