/*
 * Runs a loopback listener on its own thread and hands each accepted socket to the handler on a
 * new worker thread. A pipe is the stop signal: stop() writes one byte that is never read, so the
 * accept loop, pause() and waitReadable() all wake and stay woken, and it shuts down every socket
 * in open_ so blocked reads end. Each worker sets a shared done flag when it finishes; the accept
 * loop joins finished workers before taking the next connection, and stop() joins the rest. mutex_
 * guards open_ and workers_, while stopping_ is atomic and read without it.
 */
#include "acceptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "socket_io.h"

namespace qaro::test {

Acceptor::Acceptor(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = listenLoopback(port_);
  int pipeFds[2];
  // A constructor that throws runs no destructor, so the listening socket has to be closed here.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("pipe failed");
  }
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];
  // Started last, once every descriptor the loop polls is valid.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

Acceptor::~Acceptor() {
  stop();
  ::close(listenFd_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

void Acceptor::stop() {
  // A second caller waits for the first one to finish.
  std::lock_guard once(stopMutex_);
  // Only the first caller goes on; because stopMutex_ is held, a later caller returns only after
  // the first has joined everything.
  if (stopping_.exchange(true)) return;
  const char byte = 1;
  (void)!::write(wakeWrite_, &byte, 1);
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // The accept thread is joined before the swap, so no worker can be added to workers_ afterwards
  // and escape the joins below.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  // Joined without mutex_, because a finishing worker takes mutex_ in untrack().
  for (Worker& w : workers) w.thread.join();
}

void Acceptor::track(int fd) {
  std::lock_guard lock(mutex_);
  open_.insert(fd);
  // A socket opened while stopping must not escape the shutdown above.
  if (stopping_) ::shutdown(fd, SHUT_RDWR);
}

void Acceptor::untrack(int fd) {
  std::lock_guard lock(mutex_);
  open_.erase(fd);
}

Acceptor::Wait Acceptor::pause(int fd, std::chrono::milliseconds duration) const {
  const auto end = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (stopping_) return Wait::stopping;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wait::elapsed;
    // Only hang-ups are watched on the peer: data it sends meanwhile stays queued.
    pollfd fds[2] = {{fd, POLLRDHUP, 0}, {wakeRead_, POLLIN, 0}};
    // Each poll waits at most 60 s and the remaining time is worked out again on each round; a 90
    // s pause polls for 60 s, then for 30 s. EINTR just loops, while any other poll error ends the
    // pause as peerClosed.
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (n < 0 && errno != EINTR) return Wait::peerClosed;
    // The wake pipe is checked first, so stopping wins when both are ready.
    if (fds[1].revents != 0) return Wait::stopping;
    if (fds[0].revents != 0) return Wait::peerClosed;
  }
}

int Acceptor::waitReadable(int a, int b) const {
  for (;;) {
    if (stopping_) return 0;
    pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    const int n = ::poll(fds, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[2].revents != 0) return 0;
    // Socket a is checked before b, so 1 is returned when both can be read.
    if (fds[0].revents != 0) return 1;
    if (fds[1].revents != 0) return 2;
  }
}

void Acceptor::reapFinished() {
  std::list<Worker> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      // The next iterator is taken before splice moves the node into finished.
      auto next = std::next(it);
      if (*it->done) finished.splice(finished.end(), workers_, it);
      it = next;
    }
  }
  for (Worker& w : finished) w.thread.join();
}

void Acceptor::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0 || stopping_) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    tuneAcceptedSocket(fd);
    reapFinished();

    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    // Checked again under mutex_: a stop() that began after the poll will either find this worker
    // in workers_ or never see it, because the socket is closed here.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_.insert(fd);
    workers_.push_back(Worker{std::thread([this, fd, done] {
                                blockSigpipeInThisThread();
                                try {
                                  handler_(fd);
                                } catch (...) {
                                  // A fixture's failure shows up as a closed connection.
                                }
                                // Untracked before close, so stop() can never shut down a later
                                // socket that reuses this descriptor number.
                                untrack(fd);
                                ::close(fd);
                                *done = true;
                              }),
                              done});
  }
}

}  // namespace qaro::test
