// The server's lifecycle: it owns the event loop and its threads, one listener and the core that
// the listener's sessions share. Listening, serving and stopping follow the phases of ServerCore.
#include "net/server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/listener.h"
#include "net/server_core.h"

namespace net {

// Serve returns this after a normal run as well, never Ok, so callers compare against it to tell
// an ordinary stop from a failure to start.
const base::Error ErrServerClosed("server closed");

namespace asio = boost::asio;

// Holds all of the server's state. mu_ guards listener_ and join_mu_ guards io_threads_; ioc_ is
// declared first because guard_ is built from it.
class Server::Impl {
 public:
  Impl(Service service, const ServerOptions& options)
      : ioc_(std::make_unique<asio::io_context>(std::max(1, options.io_threads))),
        guard_(asio::make_work_guard(*ioc_)),
        core_(std::move(service), options) {}

  // The order matters. The I/O threads are joined before anything they use is taken down, and the
  // listener goes before its loop. The loop is reset by hand because members are destroyed in
  // reverse order, which would destroy core_ first, while the sessions held by pending handlers
  // still share it.
  ~Impl() {
    Close();
    joinIo();
    core_.StopPool();
    listener_.reset();
    // Destroying the loop destroys the pending handlers and with them the last sessions.
    ioc_.reset();
  }

  base::Status Listen(base::Result<std::unique_ptr<Listener>> listener) {
    if (!listener) return listener.error();
    std::lock_guard lock(mu_);
    // Stored before the phase moves on, so a Serve that finds kListening also finds a listener to
    // start.
    listener_ = std::move(*listener);
    core_.Advance(ServerCore::Phase::kNew, ServerCore::Phase::kListening);
    return base::Ok();
  }
  bool CanListen() const { return core_.CurrentPhase() == ServerCore::Phase::kNew; }

  std::string Addr() const {
    std::lock_guard lock(mu_);
    return listener_ ? listener_->Addr() : std::string();
  }
  int Port() const {
    std::lock_guard lock(mu_);
    return listener_ ? listener_->Port() : 0;
  }

  base::Status Serve();
  base::Status Shutdown(const base::ContextPtr& ctx);
  void Close();

  asio::io_context& Loop() { return *ioc_; }
  ServerCore& Core() { return core_; }

 private:
  // Closes the listener but keeps the object, so Addr and Port still have one to ask; ~Impl
  // destroys it after the threads are joined.
  void closeListener() {
    std::lock_guard lock(mu_);
    if (listener_) listener_->Close();
  }
  void joinIo();

  std::unique_ptr<asio::io_context> ioc_;
  // While set, it keeps run() from returning when the loop has no work; resetting it lets the
  // threads end once the remaining handlers are done.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  ServerCore core_;

  mutable std::mutex mu_;
  std::unique_ptr<Listener> listener_;
  std::mutex join_mu_;
  std::vector<std::thread> io_threads_;
};

base::Status Server::Impl::Serve() {
  using Phase = ServerCore::Phase;
  // The threads are started only past this step; otherwise the current phase picks the error to
  // return.
  if (!core_.Advance(Phase::kListening, Phase::kServing)) {
    switch (core_.CurrentPhase()) {
      case Phase::kNew:
        return base::Error("serve: server is not listening");
      case Phase::kServing:
        return base::Error("serve: server is already serving");
      default:
        return ErrServerClosed;
    }
  }
  {
    std::lock_guard lock(mu_);
    listener_->Start();
  }
  {
    std::lock_guard jl(join_mu_);
    // A setting of zero or less still gives one thread, as in the constructor's hint to the loop.
    for (int i = 0; i < std::max(1, core_.Options().io_threads); ++i) {
      io_threads_.emplace_back([this] {
        // Asio allows run() to be called again after an exception without a restart. A normal
        // return means the loop is out of work or stopped, and ends the thread.
        for (;;) {
          try {
            ioc_->run();
            return;
          } catch (const std::exception&) {
            // A handler let an exception out; the loop itself is intact, so keep serving.
          }
        }
      });
    }
  }
  // The calling thread does no I/O, it only waits here. The I/O threads are not joined on return;
  // Shutdown or the destructor does that.
  core_.WaitUntilStopping();
  return ErrServerClosed;
}

base::Status Server::Impl::Shutdown(const base::ContextPtr& ctx) {
  core_.StopAt(ServerCore::Phase::kShuttingDown);
  closeListener();
  for (auto& c : core_.LiveConnections()) c->CloseIfIdle();
  // If ctx ends first, guard_ and the threads are left as they are, so the remaining connections
  // go on being served until Close.
  if (!core_.WaitForNoConnections(ctx)) return ctx->Err();
  guard_.reset();  // nothing left to serve: let the loop run dry
  joinIo();
  return base::Ok();
}

void Server::Impl::Close() {
  // Lets a repeated Close, such as the destructor's after an explicit one, do nothing.
  if (core_.StopAt(ServerCore::Phase::kClosed) == ServerCore::Phase::kClosed) return;
  closeListener();
  // The closes are queued on each connection's strand before the cancel wakes any handler, so a
  // handler ending because of it finds its connection already closed.
  for (auto& c : core_.LiveConnections()) c->ForceClose();
  core_.CancelRequests();
  // Close does not join the threads, so it can return while handlers are still finishing.
  guard_.reset();
}

void Server::Impl::joinIo() {
  std::vector<std::thread> threads;
  {
    std::lock_guard jl(join_mu_);
    // Taking the threads out under the lock gives each one to a single caller, and the joins then
    // run without holding it.
    threads.swap(io_threads_);
  }
  for (auto& t : threads) {
    // A thread cannot join itself, which would arise if this ran inside a handler on the loop. It
    // is detached instead, because destroying a joinable std::thread ends the program.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

Server::Server(Handler handler, ServerOptions options)
    : Server(Service{std::move(handler), nullptr}, std::move(options)) {}
Server::Server(Service service, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(service), options)) {}
Server::~Server() = default;

base::Status Server::ListenTCP(std::string_view address) {
  // Checked before the listener is made, so a refused call opens no socket.
  if (!impl_->CanListen()) {
    return base::Wrap("listen tcp " + std::string(address),
                      base::Error("server already listening or closed"));
  }
  return impl_->Listen(net::ListenTcp(impl_->Loop(), impl_->Core(), address));
}

base::Status Server::ListenUnix(std::string_view path) {
  if (!impl_->CanListen()) return base::Error("server already listening or closed");
  return impl_->Listen(net::ListenUnix(impl_->Loop(), impl_->Core(), path));
}

std::string Server::Addr() const { return impl_->Addr(); }
int Server::Port() const { return impl_->Port(); }
std::size_t Server::MaxConnections() const { return impl_->Core().MaxConnections(); }
base::Status Server::Serve() { return impl_->Serve(); }
base::Status Server::Shutdown(const base::ContextPtr& ctx) { return impl_->Shutdown(ctx); }
void Server::Close() { impl_->Close(); }

}  // namespace net
