#pragma once
#include <boost/asio/any_io_executor.hpp>

#include "platform/platform.h"

namespace qaro::platform {

// Starts a task on `executor` that waits for the child to end and reaps it.
// Nothing waits for the task; the exit status is not looked at.
void reapWhenDone(const boost::asio::any_io_executor& executor, ChildProcess child);

}  // namespace qaro::platform
