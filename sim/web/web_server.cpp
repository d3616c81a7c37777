#include "web_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/random.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

namespace sonvel::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

bool same_token(std::string_view given, std::string_view expected) {
  unsigned difference = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i)
    difference |= static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>(i < given.size() ? given[i] : 0);
  return difference == 0;
}

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

std::string query_value(std::string_view target, std::string_view key) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == key) return std::string(pair.substr(equals + 1));
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return {};
}

bool loopback_host(std::string_view host_header, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  if (host_header.size() <= suffix.size() || host_header.substr(host_header.size() - suffix.size()) != suffix)
    return false;
  const std::string_view name = host_header.substr(0, host_header.size() - suffix.size());
  if (name == "localhost" || name == "[::1]") return true;
  // 127.0.0.0/8, written as four decimal numbers.
  boost::system::error_code error;
  const net::ip::address_v4 v4 = net::ip::make_address_v4(std::string(name), error);
  return !error && v4.is_loopback();
}

namespace {

constexpr std::size_t kMaxRequestHeader = 8 * 1024;
constexpr auto kRequestTimeout = std::chrono::seconds(15);
constexpr auto kSendTimeout = std::chrono::seconds(60);

std::string random_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      throw WebServerError("--web: the system's random source gave no token");
    }
    got += static_cast<std::size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

// What every answer carries: nothing cached, nothing framed or sniffed, no
// referrer (the page's address holds the token), scripts only from here.
template <class Response>
void common_headers(Response& response) {
  response.set(http::field::server, "sonvel-sim");
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("X-Frame-Options", "DENY");
  response.set("Referrer-Policy", "no-referrer");
  response.set("Content-Security-Policy",
               "default-src 'self'; connect-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
               "frame-ancestors 'none'");
}

http::response<http::string_body> text_response(unsigned version, bool keep_alive, http::status status,
                                                std::string_view type, std::string body) {
  http::response<http::string_body> response{status, version};
  common_headers(response);
  response.set(http::field::content_type, type);
  response.keep_alive(keep_alive);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

}  // namespace

class WsSession;
class HttpSession;

class WebServer::Impl {
 public:
  Impl(const std::string& host, std::uint16_t port, std::vector<Asset> assets, std::string vcd_path)
      : host_(host), assets_(std::move(assets)), vcd_path_(std::move(vcd_path)), token_(random_token()),
        acceptor_(ioc_) {
    boost::system::error_code error;
    const net::ip::address address = net::ip::make_address(host == "localhost" ? "127.0.0.1" : host, error);
    if (error) throw WebServerError("--web: '" + host + "' is not a numeric address or localhost");
    loopback_ = address.is_loopback();
    const tcp::endpoint endpoint(address, port);
    acceptor_.open(endpoint.protocol(), error);
    if (!error) acceptor_.set_option(net::socket_base::reuse_address(true), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(net::socket_base::max_listen_connections, error);
    if (error)
      throw WebServerError("--web: cannot listen on " + host + ":" + std::to_string(port) + ": " + error.message());
    port_ = acceptor_.local_endpoint().port();
  }

  void start() {
    accept();
    thread_ = std::thread([this] {
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (const std::exception&) {
          // A handler's failure drops what it was doing; the server goes on.
        }
      }
    });
  }

  void stop() {
    net::post(ioc_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      ioc_.stop();
    });
    if (thread_.joinable()) thread_.join();
  }

  void accept();

  // Called on the server's thread.
  bool page_allowed(const http::request<http::string_body>& request, std::string& why) const;
  bool host_allowed(const http::request<http::string_body>& request) const {
    if (!loopback_) return true;
    return loopback_host(std::string_view(request[http::field::host]), port_);
  }
  const Asset* asset(std::string_view path) const {
    for (const Asset& a : assets_)
      if (a.path == path) return &a;
    return nullptr;
  }

  // Shared with the simulator's thread, under mutex_.
  void push_incoming(Incoming incoming, bool counts) {
    std::lock_guard lock(mutex_);
    if ((counts && inbox_lines_ >= kMaxInbox) || inbox_.size() >= 2 * kMaxInbox) return;
    if (counts) ++inbox_lines_;
    inbox_.push_back(std::move(incoming));
    arrived_.notify_all();
  }
  bool inbox_full() {
    std::lock_guard lock(mutex_);
    return inbox_lines_ >= kMaxInbox;
  }

  net::io_context ioc_{1};
  std::string host_;
  std::uint16_t port_ = 0;
  bool loopback_ = true;
  std::vector<Asset> assets_;
  std::string vcd_path_;
  std::string token_;
  tcp::acceptor acceptor_;
  std::thread thread_;

  // The server's thread only.
  std::map<std::uint64_t, std::weak_ptr<WsSession>> pages_;
  std::map<std::uint64_t, std::shared_ptr<HttpSession>> waiting_downloads_;  // until answered
  std::size_t connections_ = 0;
  std::uint64_t next_client_ = 1;

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Incoming> inbox_;
  std::size_t inbox_lines_ = 0;
  std::deque<DownloadRequest> downloads_;
  std::uint64_t next_download_ = 1;
};

// One page's WebSocket: lines in, frames out.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(WebServer::Impl* server, beast::tcp_stream stream, std::uint64_t id)
      : server_(server), ws_(std::move(stream)), id_(id), last_refill_(std::chrono::steady_clock::now()) {}

  void start(http::request<http::string_body> request) {
    beast::get_lowest_layer(ws_).expires_never();
    // A small send buffer: a page that reads slowly is held to our queue,
    // where the oldest frames go, not to megabytes of the kernel's.
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(net::socket_base::send_buffer_size(kSendBuffer), ignored);
    // A page that stops answering pings is closed; one that only watches stays.
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.read_message_max(kMaxWebMessageBytes);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "sonvel-sim"); }));
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code error) {
      if (error) return self->closed();
      self->server_->pages_[self->id_] = self;
      self->server_->push_incoming({Incoming::Kind::Joined, self->id_, {}}, false);
      self->read();
    });
  }

  // A state frame: the page that is behind loses the oldest. A frame for this
  // page alone (its greeting, its errors) goes before them and is kept.
  void queue(std::shared_ptr<const std::string> frame, bool own = false) {
    if (closing_) return;
    std::deque<std::shared_ptr<const std::string>>& to = own ? own_ : queue_;
    if (to.size() >= WebServer::kMaxQueuedFrames) to.pop_front();
    to.push_back(std::move(frame));
    if (!writing_) write_next();
  }

  void close_when_sent() {
    closing_after_ = true;
    if (!writing_ && queue_.empty() && own_.empty()) close();
  }

 private:
  static constexpr std::size_t kMaxWebMessageBytes = 4096;
  static constexpr int kSendBuffer = 64 * 1024;

  void read() {
    buffer_.clear();
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) return self->closed();
      self->take_message();
      self->read();
    });
  }

  void take_message() {
    if (!ws_.got_text()) return refuse("a message is one text line");
    const auto now = std::chrono::steady_clock::now();
    tokens_ = std::min(WebServer::kMessageBurst,
                       tokens_ + std::chrono::duration<double>(now - last_refill_).count() * WebServer::kMessagesPerSecond);
    last_refill_ = now;
    if (tokens_ < 1.0) return refuse("too many messages: this one was dropped");
    tokens_ -= 1.0;
    if (server_->inbox_full()) return refuse("the simulator is behind: this message was dropped");
    told_ = false;
    server_->push_incoming({Incoming::Kind::Line, id_, beast::buffers_to_string(buffer_.data())}, true);
  }

  // Told once until a message of the page's is taken again.
  void refuse(const char* why) {
    if (told_) return;
    told_ = true;
    std::string frame = std::string("{\"type\":\"error\",\"message\":\"") + why + "\"}";
    queue(std::make_shared<const std::string>(std::move(frame)), true);
  }

  void write_next() {
    if (own_.empty() && queue_.empty()) {
      writing_ = false;
      if (closing_after_) close();
      return;
    }
    writing_ = true;
    std::deque<std::shared_ptr<const std::string>>& from = own_.empty() ? queue_ : own_;
    current_ = std::move(from.front());
    from.pop_front();
    ws_.text(true);
    ws_.async_write(net::buffer(*current_), [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) return self->closed();
      self->write_next();
    });
  }

  void close() {
    if (closing_) return;
    closing_ = true;
    ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) { self->closed(); });
  }

  void closed() {
    if (gone_) return;
    gone_ = true;
    closing_ = true;
    queue_.clear();
    own_.clear();
    if (server_->pages_.erase(id_) != 0) server_->push_incoming({Incoming::Kind::Left, id_, {}}, false);
    --server_->connections_;
  }

  WebServer::Impl* server_;
  websocket::stream<beast::tcp_stream> ws_;
  std::uint64_t id_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_, own_;
  std::shared_ptr<const std::string> current_;
  bool writing_ = false, closing_ = false, closing_after_ = false, gone_ = false, told_ = false;
  double tokens_ = WebServer::kMessageBurst;
  std::chrono::steady_clock::time_point last_refill_;
};

// One HTTP connection: the page's files, downloads, and the way to a WebSocket.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(WebServer::Impl* server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)) {}

  void start() { read(); }

  void deliver(unsigned status, std::string type, std::string filename, std::string body) {
    auto response = text_response(request_.version(), request_.keep_alive(), static_cast<http::status>(status), type,
                                  std::move(body));
    if (!filename.empty()) response.set(http::field::content_disposition, "attachment; filename=\"" + filename + "\"");
    send(std::move(response));
  }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(kMaxRequestHeader);
    parser_->body_limit(0);
    stream_.expires_after(kRequestTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) return self->finish();
      self->request_ = self->parser_->release();
      self->handle();
    });
  }

  void handle();
  void refuse(http::status status, std::string why) {
    send(text_response(request_.version(), false, status, "text/plain; charset=utf-8", std::move(why) + "\n"));
  }

  template <class Body>
  void send(http::response<Body> response) {
    auto held = std::make_shared<http::response<Body>>(std::move(response));
    stream_.expires_after(kSendTimeout);
    http::async_write(stream_, *held, [self = shared_from_this(), held](beast::error_code error, std::size_t) {
      if (error || held->need_eof()) return self->finish();
      self->read();
    });
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    --server_->connections_;
  }

  WebServer::Impl* server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kMaxRequestHeader};
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> request_;
  bool finished_ = false;
};

bool WebServer::Impl::page_allowed(const http::request<http::string_body>& request, std::string& why) const {
  if (!host_allowed(request)) {
    why = "the Host names no loopback address: open the address sonvel-sim printed";
    return false;
  }
  if (!same_token(query_value(std::string_view(request.target()), "token"), token_)) {
    why = "a wrong or missing token: open the address sonvel-sim printed, token included";
    return false;
  }
  return true;
}

void HttpSession::handle() {
  const std::string_view target(request_.target());
  const std::string_view path = target_path(target);
  if (request_.method() != http::verb::get) return refuse(http::status::method_not_allowed, "only GET is served");
  if (path == "/ws") {
    std::string why;
    if (!websocket::is_upgrade(request_)) return refuse(http::status::bad_request, "/ws is a WebSocket");
    if (!server_->page_allowed(request_, why)) return refuse(http::status::forbidden, why);
    // A page may open a WebSocket to any address; only the page's own origin is let in.
    const std::string_view origin(request_[http::field::origin]);
    const std::string own = "http://" + std::string(request_[http::field::host]);
    if (origin != own) return refuse(http::status::forbidden, "a WebSocket from another origin is refused");
    if (server_->pages_.size() >= WebServer::kMaxPages)
      return refuse(http::status::service_unavailable, "too many pages open");
    finished_ = true;  // the connection passes to the WebSocket, which counts it from now on
    std::make_shared<WsSession>(server_, std::move(stream_), server_->next_client_++)->start(std::move(request_));
    return;
  }
  if (path.substr(0, 10) == "/download/") {
    std::string why;
    if (!server_->page_allowed(request_, why)) return refuse(http::status::forbidden, why);
    const std::string what(path.substr(10));
    if (what == "vcd") {
      if (server_->vcd_path_.empty())
        return refuse(http::status::not_found, "no waveform is recorded: start sonvel-sim with --vcd FILE");
      http::response<http::file_body> response{http::status::ok, request_.version()};
      beast::error_code error;
      response.body().open(server_->vcd_path_.c_str(), beast::file_mode::scan, error);
      if (error) return refuse(http::status::not_found, "the waveform file cannot be read: " + error.message());
      common_headers(response);
      response.set(http::field::content_type, "text/plain; charset=utf-8");
      response.set(http::field::content_disposition, "attachment; filename=\"sonvel.vcd\"");
      response.keep_alive(request_.keep_alive());
      response.prepare_payload();
      return send(std::move(response));
    }
    std::lock_guard lock(server_->mutex_);
    if (server_->downloads_.size() >= WebServer::kMaxDownloads)
      return refuse(http::status::service_unavailable, "too many downloads waiting");
    const std::uint64_t id = server_->next_download_++;
    server_->downloads_.push_back({id, what});
    server_->waiting_downloads_[id] = shared_from_this();
    server_->arrived_.notify_all();
    return;
  }
  const Asset* asset = server_->asset(path);
  if (asset == nullptr) return refuse(http::status::not_found, "nothing here");
  // The page itself shows only to whoever has the token; its scripts and styles hold no state.
  std::string why;
  if (path == "/" && !server_->page_allowed(request_, why)) return refuse(http::status::forbidden, why);
  if (!server_->host_allowed(request_)) return refuse(http::status::forbidden, "the Host names no loopback address");
  send(text_response(request_.version(), request_.keep_alive(), http::status::ok,
                     std::string(asset->type) + "; charset=utf-8", std::string(asset->body)));
}

void WebServer::Impl::accept() {
  acceptor_.async_accept([this](beast::error_code error, tcp::socket socket) {
    if (error == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (!error) {
      if (connections_ >= WebServer::kMaxConnections) {
        boost::system::error_code ignored;
        socket.close(ignored);
      } else {
        ++connections_;
        std::make_shared<HttpSession>(this, std::move(socket))->start();
      }
    }
    accept();
  });
}

WebServer::WebServer(const std::string& host, std::uint16_t port, std::vector<Asset> assets, std::string vcd_path)
    : impl_(std::make_unique<Impl>(host, port, std::move(assets), std::move(vcd_path))) {
  impl_->start();
}

WebServer::~WebServer() { impl_->stop(); }

const std::string& WebServer::host() const { return impl_->host_; }
std::uint16_t WebServer::port() const { return impl_->port_; }
const std::string& WebServer::token() const { return impl_->token_; }

std::string WebServer::url() const {
  const bool v6 = impl_->host_.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + impl_->host_ + "]" : impl_->host_) + ":" + std::to_string(impl_->port_) +
         "/?token=" + impl_->token_;
}

void WebServer::broadcast(std::string frame) {
  auto shared = std::make_shared<const std::string>(std::move(frame));
  net::post(impl_->ioc_, [impl = impl_.get(), shared] {
    for (auto& [id, page] : impl->pages_)
      if (auto p = page.lock()) p->queue(shared);
  });
}

void WebServer::send_to(std::uint64_t client, std::string frame) {
  auto shared = std::make_shared<const std::string>(std::move(frame));
  net::post(impl_->ioc_, [impl = impl_.get(), client, shared] {
    const auto found = impl->pages_.find(client);
    if (found == impl->pages_.end()) return;
    if (auto p = found->second.lock()) p->queue(shared, true);
  });
}

std::vector<Incoming> WebServer::take_incoming() {
  std::lock_guard lock(impl_->mutex_);
  std::vector<Incoming> taken(std::make_move_iterator(impl_->inbox_.begin()), std::make_move_iterator(impl_->inbox_.end()));
  impl_->inbox_.clear();
  impl_->inbox_lines_ = 0;
  return taken;
}

std::vector<DownloadRequest> WebServer::take_downloads() {
  std::lock_guard lock(impl_->mutex_);
  std::vector<DownloadRequest> taken(impl_->downloads_.begin(), impl_->downloads_.end());
  impl_->downloads_.clear();
  return taken;
}

void WebServer::answer(std::uint64_t id, unsigned status, std::string type, std::string filename, std::string body) {
  net::post(impl_->ioc_, [impl = impl_.get(), id, status, type = std::move(type), filename = std::move(filename),
                          body = std::move(body)]() mutable {
    const auto found = impl->waiting_downloads_.find(id);
    if (found == impl->waiting_downloads_.end()) return;
    auto session = std::move(found->second);
    impl->waiting_downloads_.erase(found);
    if (session) session->deliver(status, std::move(type), std::move(filename), std::move(body));
  });
}

void WebServer::wait_for_incoming(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex_);
  impl_->arrived_.wait_for(lock, timeout, [this] { return !impl_->inbox_.empty() || !impl_->downloads_.empty(); });
}

void WebServer::drain(std::chrono::milliseconds timeout) {
  net::post(impl_->ioc_, [impl = impl_.get()] {
    for (auto& [id, page] : impl->pages_)
      if (auto p = page.lock()) p->close_when_sent();
  });
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto open = std::make_shared<std::promise<bool>>();
    auto answer = open->get_future();
    net::post(impl_->ioc_, [impl = impl_.get(), open] { open->set_value(!impl->pages_.empty()); });
    if (answer.wait_until(until) != std::future_status::ready || !answer.get()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace sonvel::web
