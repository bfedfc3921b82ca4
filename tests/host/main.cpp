// tuckvault-test-host: links the core and speaks JSON lines on standard input and output.
//   request  {"id":1,"op":"NAME","args":{...}}
//   reply    {"id":1,"ok":VALUE} or {"id":1,"err":"the sentence"}
//   event    {"event":"NAME","payload":{...}}   (written while an op works, in emitted order)
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "host.hpp"
#include "platform/heap.hpp"

namespace tuckvault::host {

namespace {
std::mutex& out_mutex() {
  static std::mutex m;
  return m;
}

void write_line(const std::string& line) {
  std::lock_guard lock(out_mutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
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

bool has_arg(const nlohmann::json& args, std::string_view key) {
  return args.is_object() && args.contains(key);
}

std::string arg_string(const nlohmann::json& args, std::string_view key) {
  if (!has_arg(args, key) || !args.at(std::string(key)).is_string())
    throw BadArgs{"argument `" + std::string(key) + "` must be a string"};
  return args.at(std::string(key)).get<std::string>();
}

}  // namespace tuckvault::host

int main(int, char** argv) {
  tuckvault::platform::use_huge_pages_for_heap(argv);
  using namespace tuckvault::host;
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    nlohmann::json id = nullptr;
    std::string reply;
    try {
      auto request = nlohmann::json::parse(line);
      id = request.value("id", nlohmann::json());
      std::string op = request.at("op").get<std::string>();
      nlohmann::json args = request.value("args", nlohmann::json::object());
      auto it = registry().find(op);
      if (it == registry().end()) {
        reply =
            "{\"id\":" + id.dump() + ",\"err\":" + nlohmann::json("unknown op " + op).dump() + "}";
      } else {
        Reply r = it->second(args);
        if (r)
          reply = "{\"id\":" + id.dump() + ",\"ok\":" + *r + "}";
        else
          reply = "{\"id\":" + id.dump() + ",\"err\":" + nlohmann::json(r.error()).dump() + "}";
      }
    } catch (const BadArgs& e) {
      reply = "{\"id\":" + id.dump() + ",\"err\":" + nlohmann::json(e.message).dump() + "}";
    } catch (const std::exception& e) {
      reply = "{\"id\":" + id.dump() +
              ",\"err\":" + nlohmann::json(std::string("bad request: ") + e.what()).dump() + "}";
    }
    write_line(reply);
  }
  return 0;
}
