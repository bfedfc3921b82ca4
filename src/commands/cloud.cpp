/*
 * Answers the window's cloud commands: the user's own OAuth client, the browser sign-in, and
 * adding, changing, testing, switching and removing a job's cloud destinations. A secret that
 * arrives as an argument is moved into a shared wiping holder first, and the slow work then runs
 * in a step away from the command's task. Where a secret is saved, the step writes it to the
 * credential store as a pending entry, saves settings that hold only a reference to it, and calls
 * keep() last, so a failed save undoes the entry. Removal goes the other way round: settings
 * first, then the secret. Signing in and testing a bucket save nothing by themselves.
 */
#include "commands/cloud.hpp"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "cloud/bucket_probe.hpp"
#include "cloud/drive_signin.hpp"
#include "cloud/secrets.hpp"
#include "settings/blank.hpp"
#include "settings/config.hpp"
#include "state/logging.hpp"
#include "util/random.hpp"
#include "util/secret_text.hpp"

namespace tuckvault::commands {

namespace log = state::log;

namespace {

constexpr std::string_view kCloudModule = "commands";
// Names both halves of a sign-in, reading the client settings and waiting for the browser, so a
// break in either gives the same message.
constexpr std::string_view kSignInLabel = "Signing in to the cloud drive";
constexpr std::string_view kProbeLabel = "Testing the bucket";
constexpr std::string_view kNotABucketProvider = "That is not an object-storage provider.";

using SharedSecret = std::shared_ptr<const util::SecretText>;

// A secret argument moved into wiping memory that the steps can share.
SharedSecret shared_secret(std::string& argument) {
  // Steps copy the pointer into their captures, so the text exists once and lives until the last
  // of the command and its step lets go.
  return std::make_shared<const util::SecretText>(util::take_secret(argument));
}

// The first match wins and null means no such id. The pointer goes into the job's own vector, so
// adding or erasing a destination ends its use.
const settings::CloudDestination* first_destination(const settings::BackupJob& job,
                                                    std::string_view destination_id) {
  const auto found =
      std::ranges::find(job.cloud_destinations, destination_id, &settings::CloudDestination::id);
  return found == job.cloud_destinations.end() ? nullptr : &*found;
}

// The search is written once, in the const overload. Casting const away is allowed because the job
// came in non-const; std::as_const picks that overload, and without it this function would call
// itself without end.
settings::CloudDestination* first_destination(settings::BackupJob& job,
                                              std::string_view destination_id) {
  return const_cast<settings::CloudDestination*>(
      first_destination(std::as_const(job), destination_id));
}

// The destination with this id of the job with that id, in `config`; null when either is missing.
const settings::CloudDestination* saved_destination(const settings::AppConfig& config,
                                                    std::string_view job_id,
                                                    std::string_view destination_id) {
  // The result points into `config`, so the caller must keep that object alive and unchanged while
  // it uses the pointer.
  const settings::BackupJob* job = first_job_with_id(config, job_id);
  return job ? first_destination(*job, destination_id) : nullptr;
}

// The stored provider of a provider argument of add_cloud_destination.
std::optional<settings::CloudProvider> drive_provider(std::string_view provider) {
  // The match is exact, case included: "dropbox" gives Dropbox, while "Dropbox" or a bucket
  // provider such as "s3" gives nothing and is refused by the caller.
  if (provider == "google_drive") return settings::CloudProvider::GoogleDrive;
  if (provider == "onedrive") return settings::CloudProvider::OneDrive;
  if (provider == "dropbox") return settings::CloudProvider::Dropbox;
  return std::nullopt;
}

// The counterpart for the two bucket commands; a drive name such as "onedrive" gives nothing here,
// so neither kind of destination can be made through the other's command.
std::optional<settings::CloudProvider> bucket_provider(std::string_view provider) {
  if (provider == "s3") return settings::CloudProvider::S3;
  if (provider == "b2") return settings::CloudProvider::B2;
  return std::nullopt;
}

// A settings change together with the credential-store work around it, as one step on the
// blocking pool: the step's answer, or "Saving settings did not finish: " and the reason.
template <class F>
runs::Task<Reply> settings_step(F step) {
  auto task = runs::run_blocking(std::move(step));
  auto done = co_await std::move(task);
  // There are two layers of failure: `done` says whether the step ran to its end, and the Reply
  // inside it is the step's own answer, which may be an error too and is passed on unchanged.
  if (!done) co_return std::unexpected("Saving settings did not finish: " + done.error().reason);
  co_return std::move(*done);
}

// ---- the user's own OAuth client ---------------------------------------------------------------

Reply save_own_client(platform::CredentialStore* store, const std::string& client_id,
                      const util::SecretText& secret) {
  // A null store means that no new secret was typed: `written` stays empty, and the stored
  // secret's field in the settings is left as it is.
  std::optional<cloud::PendingSecret> written;
  if (store) {
    // The secret is written before the settings, so the settings never come to name an entry that
    // could not be written. A failure here returns with the client identifier unsaved as well.
    auto write =
        cloud::replace_secret(*store, std::string(cloud::kOwnClientSecretAccount), secret.view());
    if (!write)
      return std::unexpected(
          "The client secret could not be kept in this computer's credential store (" +
          write.error().text() + "). Nothing was saved.");
    written.emplace(std::move(*write));
  }
  auto saved = state::update_config([&](settings::AppConfig& config) {
    // As given: an empty identifier stays in force rather than bringing back the built-in one.
    config.cloud_credentials.google_client_id = client_id;
    // The settings get the prefix and the account name, never the secret. The account is a
    // constant, so a later secret replaces the earlier one under the same reference.
    if (written)
      config.cloud_credentials.google_client_secret = settings::SecretField(
          std::string(cloud::kReferencePrefix) + std::string(cloud::kOwnClientSecretAccount));
  });
  // A failed save drops `written`, which puts the earlier secret back.
  if (!saved) return std::unexpected(saved.error().text());
  // This must come after the save has succeeded: until keep() is called, dropping `written` undoes
  // the write.
  if (written) written->keep();
  return std::string(kNull);
}

// ---- the drive's sign-in -----------------------------------------------------------------------

// The sign-in's client settings: the user's own client where the settings hold one. They are
// read from the settings and the credential store, so off the task's thread.
runs::Task<std::expected<cloud::OAuthProviderConfig, std::string>> client_settings(
    const Context& cx) {
  // The drive settings are copied out of the context here, so the step on the pool does not touch
  // `cx`.
  auto step = runs::run_blocking(
      [drive = cloud_facilities(cx).drive] { return cloud::oauth_provider_config(drive); });
  auto done = co_await std::move(step);
  // The outer result is the step's own fate; what oauth_provider_config answered, error or not, is
  // handed on below.
  if (!done)
    co_return std::unexpected(runs::unfinished_task_message(kSignInLabel, done.error().reason));
  co_return std::move(*done);
}

// The browser's sign-in, up to its wait for the browser, on a thread of its own: it holds
// neither a task's thread nor one of the blocking pool's.
runs::Task<std::expected<util::SecretText, std::string>> sign_in(
    const Context& cx, cloud::OAuthProviderConfig client) {
  // The closure owns the client settings and is mutable so that they can be moved on into the
  // flow; in a const closure the move would turn into a copy.
  auto flow = runs::run_on_own_thread(
      [client = std::move(client), browser = cloud_facilities(cx).browser]() mutable {
        return cloud::run_oauth_flow(std::move(client), *browser);
      });
  auto done = co_await std::move(flow);
  if (!done)
    co_return std::unexpected(runs::unfinished_task_message(kSignInLabel, done.error().reason));
  co_return std::move(*done);
}

// ---- destinations ------------------------------------------------------------------------------

// Keeps the new destination's secret, then appends the destination to the job. When the change
// fails, the entry written for it is removed again.
Reply add_destination(platform::CredentialStore& store, const std::string& job_id,
                      settings::CloudDestination destination, const util::SecretText& secret) {
  // The entry is stored under the destination's id, so the id must be set before this call. The
  // reference that comes back is what the settings will hold.
  auto token = cloud::store_cloud_token_for_change(store, destination.id, secret.view());
  if (!token) return std::unexpected(std::move(token.error()));
  destination.refresh_token = settings::SecretField(token->reference);
  auto saved =
      state::update_config([&](settings::AppConfig& config) -> std::expected<void, std::string> {
        // The job is looked up inside the change, so one deleted during a sign-in is noticed here.
        // The error makes the save fail, `token` is dropped without keep(), and the new entry goes
        // with it.
        settings::BackupJob* job = first_job_with_id(config, job_id);
        if (!job) return std::unexpected(std::string(kJobNotFound));
        job->cloud_destinations.push_back(destination);
        return {};
      });
  if (!saved) return std::unexpected(saved.error().text());
  // From here on the settings name the entry, so it must outlive `token`.
  token->write.keep();
  return std::string(kNull);
}

// The shared last part of both commands that add a drive. With no credential store registered it
// refuses before anything is written, because the secret has nowhere else to go.
runs::Task<Reply> add_with_secret(const Context& cx, std::string job_id,
                                  settings::CloudDestination destination, SharedSecret secret) {
  auto store = credential_store(cx);
  if (!store) co_return std::unexpected(std::move(store.error()));
  auto step = settings_step(
      [store = *store, job_id = std::move(job_id), destination = std::move(destination), secret] {
        return add_destination(*store, job_id, destination, *secret);
      });
  co_return co_await std::move(step);
}

// The id is made here, ahead of the save, because the secret is stored under it. The token field
// stays empty until add_destination fills in the reference.
settings::CloudDestination new_destination(settings::CloudProvider provider, std::string name,
                                           std::string folder_path) {
  settings::CloudDestination destination;
  destination.id = util::uuid_v4();
  destination.provider = provider;
  destination.name = std::move(name);
  destination.enabled = true;
  destination.folder_path = std::move(folder_path);
  return destination;
}

// A job that is not found is an error, but a destination id the job does not have is not: nothing
// is erased, `noted` holds no token, and the answer is still null. Removing the same destination
// twice therefore succeeds both times.
Reply remove_destination(platform::CredentialStore* store, const std::string& job_id,
                         const std::string& destination_id) {
  auto noted =
      state::update_config([&](settings::AppConfig& config)
                               -> std::expected<std::optional<settings::SecretField>, std::string> {
        settings::BackupJob* job = first_job_with_id(config, job_id);
        if (!job) return std::unexpected(std::string(kJobNotFound));
        std::optional<settings::SecretField> token;
        // The token is copied before the erase, which destroys the destination it is read from.
        if (const auto* destination = first_destination(*job, destination_id))
          token = destination->refresh_token;
        std::erase_if(job->cloud_destinations,
                      [&](const settings::CloudDestination& d) { return d.id == destination_id; });
        return token;
      });
  if (!noted) return std::unexpected(noted.error().text());
  // Only now that the settings no longer name the secret: after a failed save the destination is
  // still there and still needs it.
  if (*noted && store) cloud::forget_cloud_token(*store, (*noted)->reveal());
  return std::string(kNull);
}

// The bucket destination of a save as the settings will hold it, its secret kept first when one
// was typed. When the change fails the entry is put back as it was: removed for a new
// destination, its earlier secret for a changed one, whose settings still name that entry.
Reply save_bucket(platform::CredentialStore* store, const std::string& job_id,
                  settings::CloudDestination destination, const util::SecretText* secret) {
  // Declared outside the `if` so that the pending entry lasts through the settings change. `store`
  // may be null only when `secret` is null too; save_bucket_destination keeps to this by fetching
  // the store whenever a secret was typed.
  std::optional<cloud::PendingCloudToken> token;
  if (secret) {
    auto stored = cloud::store_cloud_token_for_change(*store, destination.id, secret->view());
    if (!stored) return std::unexpected(std::move(stored.error()));
    destination.refresh_token = settings::SecretField(stored->reference);
    token.emplace(std::move(*stored));
  }
  auto saved =
      state::update_config([&](settings::AppConfig& config) -> std::expected<void, std::string> {
        settings::BackupJob* job = first_job_with_id(config, job_id);
        if (!job) return std::unexpected(std::string(kJobNotFound));
        // The id decides between change and addition: a saved destination's id finds its entry and
        // updates it in place, while a freshly made id finds none and is appended below.
        if (auto* changed = first_destination(*job, destination.id)) {
          // It keeps its place and its switch; everything else is the dialog's.
          changed->provider = destination.provider;
          changed->name = destination.name;
          changed->folder_path = destination.folder_path;
          changed->bucket = destination.bucket;
          // Holds either the reference just stored or, when no secret was typed, the one the
          // caller copied from the saved destination; it is never left empty by a change.
          changed->refresh_token = destination.refresh_token;
        } else {
          // A new destination is appended whole, switched on as the caller set it.
          job->cloud_destinations.push_back(destination);
        }
        return {};
      });
  if (!saved) return std::unexpected(saved.error().text());
  // Without a typed secret there is no pending entry, and the stored one was not touched.
  if (token) token->write.keep();
  return std::string(kNull);
}

// A typed secret takes precedence, and then neither `store` nor `stored` is looked at. Without
// one, `store` must not be null, since the reference in `stored` is resolved through it.
Reply probe(platform::CredentialStore* store, const settings::CloudDestination& destination,
            const util::SecretText* typed, const settings::SecretField& stored,
            const cloud::BucketTimeouts& timeouts) {
  // Owns the resolved secret for the whole probe, because probe_bucket is given only a view of the
  // text.
  std::optional<util::SecretText> resolved;
  if (!typed) {
    auto secret = cloud::resolve_cloud_token(*store, stored.reveal());
    if (!secret) return std::unexpected(std::move(secret.error()));
    resolved.emplace(std::move(*secret));
  }
  auto result =
      cloud::probe_bucket(destination, typed ? typed->view() : resolved->view(), timeouts);
  // An error becomes the command's error sentence; any result the probe does return is the reply,
  // already written out as JSON.
  if (!result) return std::unexpected(std::move(result.error()));
  return cloud::serialize_bucket_probe(*result);
}

}  // namespace

// The reply is built from window_copy's version of the credentials, not from the loaded ones
// directly; a field added to them should be considered there as well.
runs::Task<Reply> get_cloud_credentials(const Context&) {
  co_return json::write_compact(settings::window_copy(state::load_config().cloud_credentials));
}

runs::Task<Reply> save_cloud_credentials(const Context& cx, std::string google_client_id,
                                         std::string google_client_secret) {
  const SharedSecret secret = shared_secret(google_client_secret);
  // A blank secret keeps what is stored, so the store is not needed for it.
  std::shared_ptr<platform::CredentialStore> store;
  // With a blank secret `store` stays null, which tells save_own_client to change the identifier
  // alone. That change therefore works even where no credential store is registered.
  if (!settings::is_blank(secret->view())) {
    auto registered = credential_store(cx);
    if (!registered) co_return std::unexpected(std::move(registered.error()));
    store = std::move(*registered);
  }
  auto step = settings_step([store, client_id = std::move(google_client_id), secret] {
    return save_own_client(store.get(), client_id, *secret);
  });
  co_return co_await std::move(step);
}

// Signs in and hands the token back as a JSON string, with no change to the settings or the
// credential store. The client settings are read first because the browser flow is started with
// them.
runs::Task<Reply> connect_cloud_provider(const Context& cx, std::string provider) {
  log::info(kCloudModule, "Starting cloud provider connection", {{"provider", provider}});
  if (provider != "google_drive") co_return std::unexpected(std::string("Unsupported provider"));
  auto reading = client_settings(cx);
  auto client = co_await std::move(reading);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto signing = sign_in(cx, std::move(*client));
  auto token = co_await std::move(signing);
  if (!token) co_return std::unexpected(std::move(token.error()));
  // The caller asked for the token itself; it goes to the caller and nowhere else.
  co_return nlohmann::json(token->view()).dump();
}

// Does the sign-in and the saving in one command, so the token never passes through the window.
// The job id is first looked up at the save: an unknown one gets its "not found" answer after the
// browser has finished, and the entry written for it is removed again.
runs::Task<Reply> connect_and_add_cloud_destination(const Context& cx, std::string job_id,
                                                    std::string provider, std::string name,
                                                    std::string folder_path) {
  if (provider != "google_drive") co_return std::unexpected(std::string("Unsupported provider"));
  auto reading = client_settings(cx);
  auto client = co_await std::move(reading);
  if (!client) co_return std::unexpected(std::move(client.error()));
  log::info(kCloudModule, "Connecting a cloud destination",
            {{"job_id", job_id}, {"provider", provider}});
  auto signing = sign_in(cx, std::move(*client));
  auto token = co_await std::move(signing);
  if (!token) co_return std::unexpected(std::move(token.error()));
  // The sign-in's token is moved, not copied, into the same shared form that add_with_secret takes
  // from the other command.
  const SharedSecret secret = std::make_shared<const util::SecretText>(std::move(*token));
  auto added = add_with_secret(cx, std::move(job_id),
                               new_destination(settings::CloudProvider::GoogleDrive,
                                               std::move(name), std::move(folder_path)),
                               secret);
  co_return co_await std::move(added);
}

// For a caller that already has a token; no browser is involved, and the token is stored as given
// without being tried out.
runs::Task<Reply> add_cloud_destination(const Context& cx, std::string job_id, std::string provider,
                                        std::string name, std::string folder_path,
                                        std::string refresh_token) {
  // Taken out of the plain argument before the first refusal, so that every way out leaves it in
  // wiping memory. The log line below names the job, the provider and the destination, not the
  // token.
  const SharedSecret secret = shared_secret(refresh_token);
  log::info(kCloudModule, "Adding cloud destination",
            {{"job_id", job_id}, {"provider", provider}, {"name", name}});
  const auto stored_provider = drive_provider(provider);
  if (!stored_provider) co_return std::unexpected(std::string("Unknown provider"));
  auto added = add_with_secret(
      cx, std::move(job_id),
      new_destination(*stored_provider, std::move(name), std::move(folder_path)), secret);
  co_return co_await std::move(added);
}

// Saves a new bucket destination or changes a saved one. The fields are checked first, then the id
// and the source of the secret are settled, and only then does save_bucket write anything.
runs::Task<Reply> save_bucket_destination(const Context& cx, std::string job_id,
                                          std::optional<std::string> destination_id,
                                          std::string provider, std::string name,
                                          std::string folder_path,
                                          settings::BucketSettings bucket_settings,
                                          std::string secret_access_key) {
  const SharedSecret secret = shared_secret(secret_access_key);
  const auto kind = bucket_provider(provider);
  if (!kind) co_return std::unexpected(std::string(kNotABucketProvider));
  settings::CloudDestination destination;
  destination.provider = *kind;
  destination.name = std::move(name);
  destination.enabled = true;
  destination.folder_path = std::move(folder_path);
  destination.bucket = std::move(bucket_settings);
  // Checked while the id and the secret are still empty, so a refusal here comes before any lookup
  // or write.
  if (auto refusal = settings::bucket_refusal(destination))
    co_return std::unexpected(std::move(*refusal));

  // The destination being changed, as the settings are now; the change itself finds it again by
  // its id under the settings lock.
  const settings::AppConfig config = state::load_config();
  // Points into `config`, which is why the loaded settings are held in a local for as long as
  // `changed` is read. An id that is not found counts as no id at all.
  const settings::CloudDestination* changed =
      destination_id ? saved_destination(config, job_id, *destination_id) : nullptr;
  // A changed destination keeps its id, and with it its credential entry. For example, an id
  // removed in the meantime gives null, so a new id is made and a typed secret becomes necessary.
  destination.id = changed ? changed->id : util::uuid_v4();

  // There are three cases. A typed secret needs the store. A blank one on a destination with a
  // stored secret keeps that secret. A blank one on a new destination, or on one whose stored
  // field is blank, is refused.
  const bool typed = !settings::is_blank(secret->view());
  std::shared_ptr<platform::CredentialStore> store;
  if (typed) {
    auto registered = credential_store(cx);
    if (!registered) co_return std::unexpected(std::move(registered.error()));
    store = std::move(*registered);
  } else if (changed && !settings::is_blank(changed->refresh_token.reveal())) {
    // Only the field from the settings is carried over; the secret behind it is not read, so
    // `store` stays null and save_bucket is given no secret.
    destination.refresh_token = changed->refresh_token;
  } else {
    co_return std::unexpected(
        std::string("This destination needs a secret access key; there is no stored one to keep."));
  }
  // The closure shares ownership of the secret, so the bare pointer taken from it inside the step
  // stays valid until save_bucket returns.
  auto step = settings_step(
      [store, job_id = std::move(job_id), destination = std::move(destination), secret, typed] {
        return save_bucket(store.get(), job_id, destination, typed ? secret.get() : nullptr);
      });
  co_return co_await std::move(step);
}

// Tries out the dialog's values as they stand, before they are saved; neither the settings nor the
// credential store is written here.
runs::Task<Reply> test_bucket_destination(const Context& cx, std::string job_id,
                                          std::optional<std::string> destination_id,
                                          std::string provider, std::string folder_path,
                                          settings::BucketSettings bucket_settings,
                                          std::string secret_access_key) {
  const SharedSecret secret = shared_secret(secret_access_key);
  const auto kind = bucket_provider(provider);
  if (!kind) co_return std::unexpected(std::string(kNotABucketProvider));
  settings::CloudDestination destination;
  destination.provider = *kind;
  // The command is given no name, so this one stands in wherever the checks or the probe read the
  // destination's name.
  destination.name = "This destination";
  destination.folder_path = std::move(folder_path);
  destination.bucket = std::move(bucket_settings);
  if (auto refusal = settings::bucket_refusal(destination))
    co_return std::unexpected(std::move(*refusal));

  // With a typed secret, neither the saved settings nor the store is needed, so a destination that
  // was never saved can be tested too.
  const bool typed = !settings::is_blank(secret->view());
  settings::SecretField stored;
  std::shared_ptr<platform::CredentialStore> store;
  if (!typed) {
    const settings::AppConfig config = state::load_config();
    // Only the secret comes from the saved destination; the provider, folder and bucket being
    // tested remain the dialog's.
    const settings::CloudDestination* saved =
        destination_id ? saved_destination(config, job_id, *destination_id) : nullptr;
    if (!saved)
      co_return std::unexpected(std::string(
          "This destination needs a secret access key; there is no stored one to test with."));
    // Copied out because `saved` points into `config`, which ends with this block, while the probe
    // runs later.
    stored = saved->refresh_token;
    auto registered = credential_store(cx);
    if (!registered) co_return std::unexpected(std::move(registered.error()));
    store = std::move(*registered);
  }
  // Runs through blocking_reply rather than settings_step, whose failure message speaks of saving
  // settings, and nothing is saved here. The timeouts are read from the context before the step
  // starts.
  auto step = blocking_reply(
      kProbeLabel, [store, destination = std::move(destination), secret, typed,
                    stored = std::move(stored), timeouts = cloud_facilities(cx).bucket_timeouts] {
        return probe(store.get(), destination, typed ? secret.get() : nullptr, stored, timeouts);
      });
  co_return co_await std::move(step);
}

runs::Task<Reply> remove_cloud_destination(const Context& cx, std::string job_id,
                                           std::string destination_id) {
  // Without a registered store the secret cannot be forgotten, which, like any failed deletion,
  // does not stop the removal.
  auto step = settings_step([store = cx.app.credential_store(), job_id = std::move(job_id),
                             destination_id = std::move(destination_id)] {
    return remove_destination(store.get(), job_id, destination_id);
  });
  co_return co_await std::move(step);
}

// Touches only the switch and no secret, so it goes through change_settings instead of a step that
// works on the credential store. Unlike removal, it treats an unknown destination as an error,
// since there is nothing to switch.
runs::Task<Reply> toggle_cloud_destination(const Context&, std::string job_id,
                                           std::string destination_id, bool enabled) {
  auto change =
      change_settings([job_id = std::move(job_id), destination_id = std::move(destination_id),
                       enabled](settings::AppConfig& config) -> std::expected<void, std::string> {
        settings::BackupJob* job = first_job_with_id(config, job_id);
        if (!job) return std::unexpected(std::string(kJobNotFound));
        settings::CloudDestination* destination = first_destination(*job, destination_id);
        if (!destination) return std::unexpected(std::string("Destination not found"));
        destination->enabled = enabled;
        return {};
      });
  auto toggled = co_await std::move(change);
  if (!toggled) co_return std::unexpected(std::move(toggled.error()));
  co_return std::string(kNull);
}

}  // namespace tuckvault::commands
