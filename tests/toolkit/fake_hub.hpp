#pragma once
// A stand-in for a Hugging Face hub on 127.0.0.1: answers HEAD and GET from a table of canned
// responses, one connection at a time, and counts what it was asked. Every wait is bounded, so a
// test never hangs on it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmori::testing {

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// Announce this many bytes in Content-Length (default: the body's size); a larger number
  /// makes a transfer that stops short.
  long contentLength = -1;
};

class FakeHub {
 public:
  FakeHub() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 64);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    server = std::thread([this] { run(); });
  }
  ~FakeHub() {
    stopping = true;
    server.join();
    ::close(listener);
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port); }

  /// The answer to HEAD and GET of `path` (HEAD gets the headers only).
  void serve(const std::string& path, FakeResponse response) {
    std::lock_guard<std::mutex> hold(lock);
    routes[path] = std::move(response);
  }
  /// How many requests of `method` ("HEAD", "GET") reached `path` ("" for any path).
  int count(const std::string& method, const std::string& path = "") const {
    std::lock_guard<std::mutex> hold(lock);
    int n = 0;
    for (const auto& [m, p] : requests) n += m == method && (path.empty() || p == path);
    return n;
  }
  /// The head of the last request of `method` for `path` as it came (request line and headers).
  std::string lastRequest(const std::string& method, const std::string& path) const {
    std::lock_guard<std::mutex> hold(lock);
    const auto found = texts.find(method + " " + path);
    return found == texts.end() ? "" : found->second;
  }

 private:
  void run() {
    while (!stopping) {
      pollfd waiting{listener, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      answer(client);
      ::close(client);
    }
  }

  // Reads one request (bounded in size and time) and writes its canned answer.
  void answer(int client) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      pollfd readable{client, POLLIN, 0};
      if (::poll(&readable, 1, 2000) <= 0) return;
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const auto space = request.find(' ');
    const auto end = request.find(' ', space + 1);
    if (space == std::string::npos || end == std::string::npos) return;
    const std::string method = request.substr(0, space);
    const std::string path = request.substr(space + 1, end - space - 1);
    FakeResponse response{404, {{"X-Error-Code", "RepoNotFound"}}, "not found"};
    {
      std::lock_guard<std::mutex> hold(lock);
      requests.emplace_back(method, path);
      texts[method + " " + path] = request;
      const auto found = routes.find(path);
      if (found != routes.end()) response = found->second;
    }
    const long length = response.contentLength >= 0 ? response.contentLength : static_cast<long>(response.body.size());
    std::string text = "HTTP/1.1 " + std::to_string(response.status) + " Canned\r\n";
    for (const auto& [name, value] : response.headers) text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    if (method == "GET") text += response.body;
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::send(client, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  int listener = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread server;
  mutable std::mutex lock;
  std::map<std::string, FakeResponse> routes;
  std::vector<std::pair<std::string, std::string>> requests;
  std::map<std::string, std::string> texts;
};

}  // namespace velmori::testing
