#pragma once
// The web view's server: one page (with its scripts and styles, built into
// the executable), a WebSocket that carries the board's state to the page and
// the page's lines to the simulator, and downloads. It runs on a thread of
// its own, so that a page, however slow or hostile, never holds the board;
// the simulator's thread and this one meet only in bounded queues:
//
//   - frames to a page: each page has at most kMaxQueuedFrames waiting; a
//     page that does not read loses its oldest (the frames carry a sequence
//     number, so the page knows);
//   - lines from pages: at most kMaxInbox wait for the simulator, each page
//     at most kMessagesPerSecond (with a burst of kMessageBurst), each line
//     at most kMaxWebMessage bytes; beyond that a line is refused and its
//     page told;
//   - downloads the simulator's thread makes: at most kMaxDownloads waiting.
//
// Who may talk to it: the page's URL carries a token made afresh for every
// run, and the WebSocket also needs an Origin that is the page's own. On a
// loopback address the Host must name loopback too (a DNS rebinding page
// names its own host). So another page open in the same browser can neither
// read the state nor drive the board.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sonvel::web {

class WebServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file of the page: its path ("/" for the page itself), type (text, UTF-8) and bytes.
struct Asset {
  std::string_view path;
  std::string_view type;
  std::string_view body;
};

// Something from a page for the simulator's thread.
struct Incoming {
  enum class Kind { Joined, Line, Left };
  Kind kind = Kind::Line;
  std::uint64_t client = 0;
  std::string text;  // Line: the line as sent
};

// A download the simulator's thread makes: `what` is the name after
// /download/ ("report", "wave.svg", "scenario.yaml").
struct DownloadRequest {
  std::uint64_t id = 0;
  std::string what;
};

class WebServer {
 public:
  static constexpr std::size_t kMaxQueuedFrames = 32;
  static constexpr std::size_t kMaxInbox = 256;
  static constexpr std::size_t kMaxDownloads = 8;
  static constexpr std::size_t kMaxPages = 8;         // WebSockets open at once
  static constexpr std::size_t kMaxConnections = 32;  // HTTP connections open at once
  static constexpr double kMessagesPerSecond = 100.0, kMessageBurst = 200.0;

  // Listens at once on a numeric address or localhost (throws WebServerError
  // when it cannot). `vcd_path`, when not empty, is served as /download/vcd
  // as it stands on disk. The token is made here, from the system's random source.
  WebServer(const std::string& host, std::uint16_t port, std::vector<Asset> assets, std::string vcd_path);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  const std::string& host() const;
  std::uint16_t port() const;
  const std::string& token() const;
  // The page's address, token included, as a person opens it.
  std::string url() const;

  // From the simulator's thread; none of these waits for a page.
  void broadcast(std::string frame);                      // to every page
  void send_to(std::uint64_t client, std::string frame);  // to one page
  std::vector<Incoming> take_incoming();
  std::vector<DownloadRequest> take_downloads();
  // The answer to a download request: a body of `type`, saved as `filename`,
  // or a refusal (`status` 404 with the reason as its body).
  void answer(std::uint64_t id, unsigned status, std::string type, std::string filename, std::string body);
  // Waits until something came for the simulator's thread or `timeout` passed.
  void wait_for_incoming(std::chrono::milliseconds timeout);
  // Lets queued frames go out (the run has ended) for at most `timeout`.
  void drain(std::chrono::milliseconds timeout);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The token's check, in time independent of where the texts differ.
bool same_token(std::string_view given, std::string_view expected);
// The value of `key` in a request target's query ("/ws?token=ab" -> "ab"), empty when absent.
std::string query_value(std::string_view target, std::string_view key);
// The path of a request target, without its query.
std::string_view target_path(std::string_view target);
// A Host header naming a loopback address at `port`: 127.x.y.z, localhost or [::1].
bool loopback_host(std::string_view host_header, std::uint16_t port);

}  // namespace sonvel::web
