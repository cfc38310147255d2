#include "platform/child_waiter.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#ifdef _WIN32
#include <boost/asio/windows/object_handle.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

namespace qaro::platform {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> waitAndReap(ChildProcess child) {
  auto ex = co_await asio::this_coro::executor;
#ifdef _WIN32
  // The handle object takes the process handle over and closes it once it has fired
  // (Asio 1.81's object_handle cannot give it back), which is all reaping means here.
  asio::windows::object_handle handle(ex, child.handle);
  co_await handle.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return;
#else
  // The pidfd turns readable when the child ends.
  asio::posix::stream_descriptor exit(ex, child.exitFd);
  co_await exit.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
  exit.release();
#endif
  reapProcess(child);
}

}  // namespace

void reapWhenDone(const asio::any_io_executor& executor, ChildProcess child) {
#ifndef _WIN32
  if (child.exitFd < 0) {
    // No pidfd on this kernel: a plain waiting thread does the same job.
    std::thread([child] { reapProcess(child); }).detach();
    return;
  }
#endif
  asio::co_spawn(executor, waitAndReap(child), asio::detached);
}

}  // namespace qaro::platform
