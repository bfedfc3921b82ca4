// The harness's web server on 127.0.0.1: the embedded interface files with their policy, the
// page's bridge (calls posted, replies and events over one Server-Sent Events stream per page
// load), and the test's control endpoints. Runs on one thread, the io_context's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <string>

#include "delivery.hpp"
#include "facilities.hpp"
#include "shell/program.hpp"

namespace tuckvault::harness {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

class Server {
 public:
  // Listens on 127.0.0.1:`port` (0: any free port). `key` is the bridge's key, which the page's
  // calls and the test's control requests must carry.
  Server(boost::asio::io_context& io, std::uint16_t port, std::string key, shell::Program& program,
         Delivery& delivery, Facilities& facilities);

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", the only origin whose calls are answered.
  const std::string& origin() const { return origin_; }
  const std::string& key() const { return key_; }
  void start();

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> connection(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<void> event_stream(boost::asio::ip::tcp::socket socket,
                                            std::string session);
  boost::asio::awaitable<Response> answer(const Request& request);

  Response bridge_call(const Request& request, const std::string& session);
  void dispatch_program_command(const std::string& session, const std::string& id_json,
                                const std::string& name, nlohmann::json args,
                                std::optional<std::string> bytes);
  boost::asio::awaitable<Response> control(const Request& request, const std::string& action);
  boost::asio::awaitable<Response> control_invoke(const Request& request,
                                                  const nlohmann::json& body);
  Response asset(const Request& request, const std::string& path) const;

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string key_;
  std::string origin_;
  shell::Program& program_;
  Delivery& delivery_;
  Facilities& facilities_;
};

// `policy` with `source` added to its connect-src directive (or a connect-src of its own).
std::string with_connect_source(std::string policy, const std::string& source);

}  // namespace tuckvault::harness
