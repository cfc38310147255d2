#pragma once
// Accepts connections on 127.0.0.1 and runs one handler thread per connection.
// stop() wakes every waiting handler, shuts every tracked socket down and joins all
// threads, so no fixture outlives its owner.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace qaro::test {

class Acceptor {
 public:
  // Runs on its own thread; the socket is closed once it returns.
  using Handler = std::function<void(int fd)>;

  explicit Acceptor(Handler handler);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  std::uint16_t port() const { return port_; }
  bool stopping() const { return stopping_; }
  void stop();

  // Sockets a handler opens itself, so that stop() can shut them down too.
  void track(int fd);
  void untrack(int fd);

  enum class Wait { elapsed, peerClosed, stopping };
  // Sleeps up to `duration`, ending early when the peer of `fd` hangs up or stop() runs.
  Wait pause(int fd, std::chrono::milliseconds duration) const;
  // Waits until one of the sockets can be read (1 or 2), or 0 once stop() runs.
  int waitReadable(int a, int b) const;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void acceptLoop();
  void reapFinished();

  Handler handler_;
  std::uint16_t port_ = 0;
  int listenFd_ = -1;
  int wakeRead_ = -1, wakeWrite_ = -1;  // readable once stopping
  std::atomic<bool> stopping_{false};
  std::mutex stopMutex_;
  std::mutex mutex_;
  std::set<int> open_;
  std::list<Worker> workers_;
  std::thread acceptThread_;
};

}  // namespace qaro::test
