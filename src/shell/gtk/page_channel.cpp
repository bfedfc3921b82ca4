#include "shell/gtk/page_channel.hpp"

#include "runs/runtime.hpp"
#include "shell/gtk/guard.hpp"
#include "util/json/writer.hpp"
#include "util/utf8.hpp"

namespace tuckvault::shell::gtk {

namespace {

// Quoted by the core's writer, which never throws: the text is already valid UTF-8 (push).
std::string quoted_json(std::string_view text) {
  std::string quoted;
  tuckvault::json::append_escaped(quoted, text);
  return quoted;
}

// How long progress alone waits for more before it goes to the page: well below what a person
// sees as a stall, and long enough that a run of small files reports a few times a frame at most.
constexpr guint kProgressWaitMs = 50;

}  // namespace

void PageChannel::attach(WebKitWebView* view) {
  std::lock_guard lock(mutex_);
  view_ = view;
}

void PageChannel::reply(std::int64_t id, bool ok, std::string_view json_value) {
  push("{\"id\":" + std::to_string(id) +
       (ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":") + std::string(json_value) +
       "}");
}

void PageChannel::event(std::string_view name, std::string_view json_payload) {
  {
    std::lock_guard lock(mutex_);
    auto found = listeners_.find(name);
    if (found == listeners_.end() || found->second.empty()) return;
  }
  push("{\"event\":" + quoted_json(name) + ",\"payload\":" + std::string(json_payload) + "}",
       progress_of(name, json_payload));
}

std::int64_t PageChannel::listen(std::string name) {
  std::lock_guard lock(mutex_);
  const std::int64_t id = next_listener_++;
  listeners_[std::move(name)].insert(id);
  return id;
}

void PageChannel::unlisten(const std::string& name, std::int64_t id) {
  std::lock_guard lock(mutex_);
  if (auto found = listeners_.find(name); found != listeners_.end()) found->second.erase(id);
}

void PageChannel::forget_listeners() {
  std::lock_guard lock(mutex_);
  listeners_.clear();
}

// Every text bound for the page passes here: the page takes only UTF-8, and a name on Linux is
// any bytes, so each item is put in the window's reversible form (a name the page sends back
// still names that file; the bridge turns it back into its bytes).
void PageChannel::push(std::string item, std::string progress) {
  std::string text = util::to_reversible_text(item);
  std::lock_guard lock(mutex_);
  const bool soon = progress.empty();
  items_.push(std::move(text), std::move(progress));
  schedule_drain(soon);
}

void PageChannel::schedule_drain(bool soon) {
  if (drain_soon_ || (!soon && drain_later_)) return;
  (soon ? drain_soon_ : drain_later_) = true;
  // The channel lives as long as the program; the weak reference only guards the last moments
  // of a process that is leaving.
  auto* self = new std::weak_ptr<PageChannel>(weak_from_this());
  const GSourceFunc deliver = [](gpointer data) -> gboolean {
    guarded("the delivery to the page", [data] {
      if (auto channel = static_cast<std::weak_ptr<PageChannel>*>(data)->lock()) channel->drain();
    });
    return G_SOURCE_REMOVE;
  };
  const GDestroyNotify forget = [](gpointer data) {
    delete static_cast<std::weak_ptr<PageChannel>*>(data);
  };
  if (soon)
    g_idle_add_full(G_PRIORITY_DEFAULT, deliver, self, forget);
  else
    g_timeout_add_full(G_PRIORITY_DEFAULT, kProgressWaitMs, deliver, self, forget);
}

// On the main thread: everything pushed so far goes to the page in one call, in order. The batch
// goes as one string the bridge parses as JSON. Written out as a script of object literals, each
// answer was compiled like code, and the web process never gave back what a session of browsing
// points in time left of them (some 30 MB); parsed, it is garbage like any other, and costs the
// page less.
void PageChannel::drain() {
  std::vector<std::string> items;
  WebKitWebView* view;
  {
    std::lock_guard lock(mutex_);
    items = items_.take();
    // A delivery still due finds nothing, or what came since.
    drain_soon_ = drain_later_ = false;
    view = view_;
  }
  if (!view || items.empty()) return;
  std::string batch = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) batch += ',';
    batch += items[i];
  }
  batch += ']';
  const std::string script =
      "window.__TUCKVAULT_DELIVER__ && window.__TUCKVAULT_DELIVER__(" + quoted_json(batch) + ");";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WindowShell::emit(std::string_view event, std::string_view payload) {
  page_->event(event, payload);
}

void WindowShell::exit(int code) { runs::leave_process(code); }

}  // namespace tuckvault::shell::gtk
