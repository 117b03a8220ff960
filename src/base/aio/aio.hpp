// The async runtime in one include: one event loop, tasks with asyncio's cancellation, timers,
// synchronisation, queues, futures and blocking calls on worker threads.
//
// See loop.hpp (running), task.hpp (tasks), task_set.hpp (background tasks an owner keeps),
// cancel.hpp (cancellation rules), time.hpp, sync.hpp, queue.hpp, future.hpp and thread.hpp. Asio's
// own operations are awaited through asio_bridge.hpp, which is kept apart because Asio headers are
// heavy.
#pragma once

#include "base/aio/awaitable.hpp"
#include "base/aio/cancel.hpp"
#include "base/aio/future.hpp"
#include "base/aio/loop.hpp"
#include "base/aio/queue.hpp"
#include "base/aio/sync.hpp"
#include "base/aio/task.hpp"
#include "base/aio/task_set.hpp"
#include "base/aio/thread.hpp"
#include "base/aio/time.hpp"
