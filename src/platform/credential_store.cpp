#include "platform/credential_store.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>

namespace tuckvault::platform {

util::Error credential_no_entry() {
  return util::make_error(util::ErrorCode::not_found, "No matching entry found in secure storage");
}

namespace {

// Items are found by their attributes alone; the schema name only labels them in keyring tools.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "org.tuckvault.Credential";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

const std::string kService(kCredentialService);

// What the callback of one asynchronous call leaves for the waiting thread. Shared, because a
// call that ignored its cancellation may still call back after the waiter has given up.
struct Pending {
  GAsyncResult* result = nullptr;
  bool cancelled = false;  // by the deadline, not by anyone else
  ~Pending() {
    if (result) g_object_unref(result);
  }
};

void on_ready(GObject*, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<std::shared_ptr<Pending>*>(data);
  (*pending)->result = G_ASYNC_RESULT(g_object_ref(result));
  delete pending;
}

gboolean on_deadline(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

// After a cancellation, how long the call is given to report it before it is abandoned.
constexpr guint kCancelGraceMs = 2'000;

struct Owned {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
  void operator()(GCancellable* c) const { g_object_unref(c); }
  void operator()(GSource* s) const {
    g_source_destroy(s);
    g_source_unref(s);
  }
  void operator()(GError* e) const { g_error_free(e); }
};
template <class T>
using Ptr = std::unique_ptr<T, Owned>;

// Runs `start(cancellable, callback, user_data)` on a main context of its own, on the calling
// thread, and waits at most `timeout` for it. libsecret's blocking calls cannot be bounded, so
// the asynchronous form is driven here instead: when the deadline passes the call is
// cancelled, and the result is whatever it reported by then, or nothing.
template <class Start>
std::shared_ptr<Pending> run_bounded(std::chrono::milliseconds timeout, Start start) {
  Ptr<GMainContext> context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  Ptr<GCancellable> cancellable(g_cancellable_new());
  auto pending = std::make_shared<Pending>();
  start(cancellable.get(), &on_ready, new std::shared_ptr<Pending>(pending));

  auto wait = [&](guint ms) {
    bool passed = false;
    Ptr<GSource> deadline(g_timeout_source_new(ms));
    g_source_set_callback(deadline.get(), &on_deadline, &passed, nullptr);
    g_source_attach(deadline.get(), context.get());
    while (!pending->result && !passed) g_main_context_iteration(context.get(), TRUE);
  };
  wait(static_cast<guint>(timeout.count()));
  if (!pending->result) {
    pending->cancelled = true;
    g_cancellable_cancel(cancellable.get());
    wait(kCancelGraceMs);
  }
  g_main_context_pop_thread_default(context.get());
  return pending;
}

util::Error timed_out(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  const std::string span = ms == 1000       ? "1 second"
                           : ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds"
                                            : std::to_string(ms) + " ms";
  return util::make_error(util::ErrorCode::timed_out,
                          "the credential store did not answer within " + span);
}

// The error of a finished call: the time-out when it ended by the deadline's cancellation,
// else the store's own message.
util::Error failure(const Pending& pending, Ptr<GError> error, std::chrono::milliseconds timeout) {
  if (pending.cancelled) return timed_out(timeout);
  if (!error)
    return util::make_error(util::ErrorCode::unavailable, "the credential store gave no reason");
  return util::make_error(util::ErrorCode::unavailable, error->message);
}

}  // namespace

std::expected<util::SecretText, util::Error> SecretServiceStore::get_secret(
    std::string_view account) {
  const std::string name(account);
  auto pending = run_bounded(timeout_, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    secret_password_lookup(schema(), c, cb, d, "service", kService.c_str(), "account", name.c_str(),
                           nullptr);
  });
  if (!pending->result) return std::unexpected(timed_out(timeout_));
  GError* raw = nullptr;
  SecretValue* value = secret_password_lookup_binary_finish(pending->result, &raw);
  if (raw) return std::unexpected(failure(*pending, Ptr<GError>(raw), timeout_));
  if (!value) return std::unexpected(credential_no_entry());
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  util::SecretText secret(std::string_view(bytes, length));
  secret_value_unref(value);  // libsecret wipes its own copy
  return secret;
}

std::expected<void, util::Error> SecretServiceStore::set_secret(std::string_view account,
                                                                std::string_view secret) {
  const std::string name(account);
  const std::string label = kService + " " + name;
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  auto pending = run_bounded(timeout_, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    secret_password_store_binary(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, c, cb,
                                 d, "service", kService.c_str(), "account", name.c_str(), nullptr);
  });
  secret_value_unref(value);
  if (!pending->result) return std::unexpected(timed_out(timeout_));
  GError* raw = nullptr;
  if (!secret_password_store_finish(pending->result, &raw))
    return std::unexpected(failure(*pending, Ptr<GError>(raw), timeout_));
  return {};
}

std::expected<void, util::Error> SecretServiceStore::delete_secret(std::string_view account) {
  const std::string name(account);
  auto pending = run_bounded(timeout_, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    secret_password_clear(schema(), c, cb, d, "service", kService.c_str(), "account", name.c_str(),
                          nullptr);
  });
  if (!pending->result) return std::unexpected(timed_out(timeout_));
  GError* raw = nullptr;
  if (secret_password_clear_finish(pending->result, &raw)) return {};
  if (raw) return std::unexpected(failure(*pending, Ptr<GError>(raw), timeout_));
  return std::unexpected(credential_no_entry());
}

std::expected<util::SecretText, util::Error> MemoryCredentialStore::get_secret(
    std::string_view account) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  auto it = entries_.find(account);
  if (it == entries_.end()) return std::unexpected(credential_no_entry());
  return util::SecretText(it->second.view());
}

std::expected<void, util::Error> MemoryCredentialStore::set_secret(std::string_view account,
                                                                   std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  entries_.insert_or_assign(std::string(account), util::SecretText(secret));
  return {};
}

std::expected<void, util::Error> MemoryCredentialStore::delete_secret(std::string_view account) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  auto it = entries_.find(account);
  if (it == entries_.end()) return std::unexpected(credential_no_entry());
  entries_.erase(it);
  return {};
}

void MemoryCredentialStore::fail_with(std::optional<util::Error> failure) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(failure);
}

std::vector<std::string> MemoryCredentialStore::accounts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [account, secret] : entries_) names.push_back(account);
  return names;
}

}  // namespace tuckvault::platform
