// tuckvault-test-host: links the core and speaks JSON lines on standard input and output.
//   request  {"id":1,"op":"NAME","args":{...}}
//   reply    {"id":1,"ok":VALUE} or {"id":1,"err":"the sentence"}
//   event    {"event":"NAME","payload":{...}}   (written while an op works, in emitted order)
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "host.hpp"
#include "platform/heap.hpp"
#include "state/persist.hpp"
#include "util/json/exact_texts.hpp"
#include "util/utf8.hpp"

namespace tuckvault::host {

namespace {
std::mutex& out_mutex() {
  static std::mutex m;
  return m;
}

// The driver reads UTF-8 lines, and a name on Linux is any bytes: like the window's page, it is
// handed every text in the reversible form, and what it sends is read back into bytes.
void write_line(const std::string& bytes) {
  const std::string line = util::to_reversible_text(bytes);
  std::lock_guard lock(out_mutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::vector<std::function<void()>>& after_reply() {
  static std::vector<std::function<void()>> work;
  return work;
}

void run_after_reply() {
  std::vector<std::function<void()>> due = std::move(after_reply());
  after_reply().clear();
  for (auto& work : due) work();
}
}  // namespace

void after_this_reply(std::function<void()> work) { after_reply().push_back(std::move(work)); }

namespace {

// Crash tests: TUCKVAULT_TEST_KILL_AT_WRITE_STEP=n kills the host with SIGKILL at the n-th step
// of its atomic writes (temporary made, half the bytes written, all written, synced, renamed),
// counted over all its threads.
std::atomic<long> write_steps{0};
long kill_at_write_step = 0;

void count_write_step(tuckvault::state::WriteStep) {
  if (++write_steps == kill_at_write_step) ::raise(SIGKILL);
}

void install_write_step_kill() {
  const char* n = std::getenv("TUCKVAULT_TEST_KILL_AT_WRITE_STEP");
  if (n == nullptr || *n == '\0') return;
  kill_at_write_step = std::strtol(n, nullptr, 10);
  tuckvault::state::set_write_step_hook(&count_write_step);
}

}  // namespace

std::map<std::string, Op, std::less<>>& registry() {
  static std::map<std::string, Op, std::less<>> ops;
  return ops;
}

void emit_event(std::string_view name, std::string_view payload_json) {
  std::string line = "{\"event\":" + nlohmann::json(std::string(name)).dump() + ",\"payload\":";
  line.append(payload_json);
  line.push_back('}');
  write_line(line);
}

std::string answer_request(const std::string& line) {
  nlohmann::json id = nullptr;
  try {
    auto request = nlohmann::json::parse(line);
    id = request.value("id", nlohmann::json());
    std::string op = request.at("op").get<std::string>();
    nlohmann::json args = request.value("args", nlohmann::json::object());
    json::to_exact_texts(args);
    auto it = registry().find(op);
    if (it == registry().end())
      return "{\"id\":" + id.dump() + ",\"err\":" + nlohmann::json("unknown op " + op).dump() + "}";
    Reply r = it->second(args);
    if (r) return "{\"id\":" + id.dump() + ",\"ok\":" + *r + "}";
    return "{\"id\":" + id.dump() + ",\"err\":" + nlohmann::json(r.error()).dump() + "}";
  } catch (const std::exception& e) {
    return "{\"id\":" + id.dump() +
           ",\"err\":" + nlohmann::json(std::string("bad request: ") + e.what()).dump() + "}";
  }
}

}  // namespace tuckvault::host

int main() {
  using namespace tuckvault::host;
  // The program's own allocator settings, so that what the benchmarks time here is what ships.
  tuckvault::platform::settle_allocator();
  std::ios::sync_with_stdio(false);
  install_write_step_kill();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    write_line(answer_request(line));
    run_after_reply();
  }
  return 0;
}
