/*
 * Runs the listening socket and the threads behind it. listen() opens the socket and an eventfd,
 * start() launches the accept loop, and the loop gives each accepted connection a thread that runs
 * serve(). The threads share the connection list, the live count and the counters under mu_; a
 * finishing thread marks its entry done, and the accept loop or stop() joins it. Routes and the
 * error handler are read without that lock, so they have to be set before start().
 */
#include "devbridge/http/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "devbridge/http/session.h"

namespace devbridge::http {

namespace {

// Splits the duration for timeval: 1500 ms becomes 1 s and 500000 us. Zero would mean no timeout
// at all.
void setTimeout(int fd, int opt, std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

}  // namespace

Server::Server(ServerOptions o) : opts_(std::move(o)) {}

// The descriptors are closed after stop() has joined the accept thread, which polls both of them.
Server::~Server() {
  stop();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// std::regex throws on a malformed pattern, so a bad route shows up at registration.
void Server::route(std::string method, const std::string& pattern, bool wholeBody, Handler h) {
  routes_.push_back(Route{std::move(method), std::regex(pattern), wholeBody, std::move(h)});
}

void Server::onError(ErrorHandler h) {
  onError_ = std::move(h);
}

qv::Result<int> Server::listen() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port = std::to_string(opts_.port);
  if (int rc = ::getaddrinfo(opts_.host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return qv::errf("cannot resolve {}: {}", opts_.host, gai_strerror(rc));
  int err = 0;
  // Tries the resolved addresses in order and keeps the first that can be bound. err holds the
  // last failure, saved before close() can change errno.
  for (addrinfo* a = res; a != nullptr && listenFd_ < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
      err = errno;
      ::close(fd);
      continue;
    }
    listenFd_ = fd;
  }
  ::freeaddrinfo(res);
  if (listenFd_ < 0)
    return qv::errf("cannot listen on {}:{}: {}", opts_.host, port, qv::errnoText(err));
  // Asks the socket for its port, since with opts_.port 0 the system picks one.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len);
  int bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return qv::errf("cannot make an eventfd: {}", qv::errnoText(errno));
  return bound;
}

// listen() must have succeeded first: the loop polls the descriptors it opens.
void Server::start() {
  stopping_ = false;
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The caller holds mu_. The thread is moved out before the erase, because destroying a joinable
// std::thread ends the process; the caller joins it after releasing the lock.
void Server::reapLocked(std::vector<std::thread>& out) {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->done) {
      out.push_back(std::move(it->thread));
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::acceptLoop() {
  // With a bound of 0 the wait below would not end until stop().
  const int most = std::max(1, opts_.maxConnections);
  for (;;) {
    std::vector<std::thread> finished;
    {
      std::unique_lock lock(mu_);
      // While all slots are taken nothing is accepted; serve() wakes this wait when it frees one.
      cv_.wait(lock, [&] { return stopping_.load() || live_ < most; });
      reapLocked(finished);
    }
    for (auto& t : finished) t.join();
    if (stopping_) return;
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_ || (p[1].revents & POLLIN) != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: wait a moment (or for stop) rather than spin.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        ::poll(&p[1], 1, 50);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setTimeout(fd, SO_SNDTIMEO, opts_.ioTimeout);
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++counts_.accepted;
    // conns_ is a list, so the address handed to the thread stays valid while other entries come
    // and go.
    Conn& c = conns_.emplace_back();
    c.fd = fd;
    try {
      // mu_ is still held, and serve() takes it before anything else on c, so the thread cannot
      // lower live_ before it is raised here.
      c.thread = std::thread([this, cp = &c] { serve(cp); });
      ++live_;
    } catch (const std::system_error&) {
      // No thread to be had right now: this client sees its connection
      // closed; the next ones are tried again.
      ::close(fd);
      // The entry just added is still the last, as the lock was not released, and live_ was not
      // raised for it.
      conns_.pop_back();
    }
  }
}

void Server::serve(Conn* c) {
  // A write to a peer that has gone raises SIGPIPE where MSG_NOSIGNAL
  // cannot be given (TLS writes); blocked on this thread, it becomes an
  // EPIPE error instead.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = c->fd;
  }
  // The session gets stopping_ too, besides the options and routes.
  SessionContext ctx{opts_, routes_, onError_, stopping_};
  // An exception that left the thread's function would terminate the whole process.
  try {
    if (opts_.tls) {
      // Set before the handshake, so that a client that connects and stays silent does not hold
      // the thread for good.
      setTimeout(fd, SO_RCVTIMEO, opts_.ioTimeout);
      TlsStream s(*opts_.tls, fd);
      if (s.handshake()) {
        {
          std::lock_guard lock(mu_);
          ++counts_.handshakes;
          if (s.resumed()) ++counts_.resumed;
        }
        serveConnection(s, ctx);
      }
    } else {
      SocketStream s(fd, static_cast<int>(opts_.ioTimeout.count()));
      serveConnection(s, ctx);
    }
  } catch (...) {
    // An allocation failure or the like: this connection ends, the server goes on.
  }
  std::lock_guard lock(mu_);
  // Closed under the lock, so that stop() never shuts down a descriptor
  // number that was reused meanwhile.
  ::close(c->fd);
  c->fd = -1;
  // Once the lock is released the entry may be erased, so c must not be used after this block.
  c->done = true;
  --live_;
  cv_.notify_all();
}

int Server::liveConnections() {
  std::lock_guard lock(mu_);
  return live_;
}

ConnectionCounts Server::connectionCounts() {
  std::lock_guard lock(mu_);
  return counts_;
}

void Server::stop() {
  // Makes a second call, or one without start(), return at once.
  if (!acceptThread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that the accept loop cannot test the flag, miss the change and then sleep
    // through the notify.
    stopping_ = true;
  }
  cv_.notify_all();
  uint64_t one = 1;
  // The accept loop waits in one of two places: the notify ends its wait for a slot, this write
  // ends its poll.
  if (::write(wakeFd_, &one, sizeof one) < 0) {
    // The eventfd cannot be full after one write; nothing to do.
  }
  // Joined before conns_ is walked, so no connection can be added behind the walk.
  acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      // Makes a thread blocked on its socket return. The descriptor itself is left for serve() to
      // close.
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
      threads.push_back(std::move(c.thread));
    }
  }
  // Joined without mu_, because serve() needs the lock to finish; holding it here would deadlock.
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  conns_.clear();
  live_ = 0;
}

}  // namespace devbridge::http
