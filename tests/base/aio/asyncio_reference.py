"""The asyncio side of aio_asyncio_diff_test.cpp: each scenario here has a twin there, written
step for step alike. Run without arguments it prints every scenario as a "== name" line followed
by the lines the scenario logged; the test compares them with what our runtime logs."""

import asyncio


async def settle():
    for _ in range(10):
        await asyncio.sleep(0)


async def report(log, name, task):
    try:
        value = await task
        log(f"{name}: value {value}")
    except asyncio.CancelledError:
        log(f"{name}: cancelled")
    except TimeoutError:
        log(f"{name}: timed out")
    except Exception as e:  # noqa: BLE001 - the scenario logs whatever ends the task
        log(f"{name}: error {e}")


# A awaits B awaits C; A is cancelled; C catches the cancel and returns (or raises).
async def chain(log, c_raises):
    async def c():
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            log("c caught the cancel")
        if c_raises:
            raise ValueError("boom")
        return 42

    async def b():
        return await asyncio.create_task(c())

    async def a():
        return await asyncio.create_task(b())

    ta = asyncio.create_task(a())
    await settle()
    ta.cancel()
    await report(log, "a", ta)


async def chain_value(log):
    await chain(log, False)


async def chain_error(log):
    await chain(log, True)


async def getter(q):
    return await q.get()


# An item that wakes a getter which is cancelled before it resumes goes to the next getter.
async def queue_getter_cancelled_after_wake(log):
    q = asyncio.Queue()
    g1 = asyncio.create_task(getter(q))
    g2 = asyncio.create_task(getter(q))
    await settle()
    q.put_nowait(1)
    g1.cancel()
    await report(log, "g1", g1)
    await report(log, "g2", g2)
    log(f"left {q.qsize()}")


# A woken getter whose item another task takes first waits again.
async def queue_getter_outrun(log):
    q = asyncio.Queue()
    g1 = asyncio.create_task(getter(q))
    await settle()
    q.put_nowait(1)
    log(f"main took {q.get_nowait()}")
    await settle()
    log(f"g1 done {g1.done()}")
    q.put_nowait(2)
    await report(log, "g1", g1)


# A bounded put that is admitted and then cancelled before it resumes puts nothing; the slot goes
# to the next putter.
async def queue_putter_cancelled_after_wake(log):
    q = asyncio.Queue(1)
    q.put_nowait(1)
    p1 = asyncio.create_task(q.put(2))
    p2 = asyncio.create_task(q.put(3))
    await settle()
    log(f"took {q.get_nowait()}")
    p1.cancel()
    await report(log, "p1", p1)
    await report(log, "p2", p2)
    log(f"left {q.qsize()} first {q.get_nowait()}")


async def hold(log, name, primitive):
    async with primitive:
        log(f"{name} holds it")


# A lock or semaphore waiter cancelled after being woken ends cancelled; the next waiter gets in.
async def lock_waiter_cancelled_after_wake(log):
    lock = asyncio.Lock()
    await lock.acquire()
    w1 = asyncio.create_task(hold(log, "w1", lock))
    w2 = asyncio.create_task(hold(log, "w2", lock))
    await settle()
    lock.release()
    w1.cancel()
    await report(log, "w1", w1)
    await report(log, "w2", w2)
    log(f"locked {lock.locked()}")


async def semaphore_waiter_cancelled_after_wake(log):
    sem = asyncio.Semaphore(0)
    w1 = asyncio.create_task(hold(log, "w1", sem))
    w2 = asyncio.create_task(hold(log, "w2", sem))
    await settle()
    sem.release()
    w1.cancel()
    await report(log, "w1", w1)
    await report(log, "w2", w2)
    log(f"free {sem._value}")


async def event_waiter_cancelled_after_wake(log):
    event = asyncio.Event()

    async def waiter():
        await event.wait()
        return "woke"

    w = asyncio.create_task(waiter())
    await settle()
    event.set()
    w.cancel()
    await report(log, "w", w)


# A task that cancels itself and returns without suspending again ends cancelled; an error it
# raises instead wins over the request.
async def self_cancel_then_return(log):
    async def body(fail):
        asyncio.current_task().cancel()
        if fail:
            raise ValueError("boom")
        return 1

    await report(log, "returns", asyncio.create_task(body(False)))
    await report(log, "raises", asyncio.create_task(body(True)))


# A task that swallows a cancel and is cancelled again while it runs ends cancelled.
async def cancel_while_running_then_return(log):
    event = asyncio.Event()

    async def body():
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            log("caught")
        await event.wait()
        return 5

    t = asyncio.create_task(body())
    await settle()
    t.cancel()
    await settle()
    event.set()
    t.cancel()
    await report(log, "t", t)


async def wait_for_zero(log):
    async def body():
        log("body ran")
        return 1

    await report(log, "wait_for", asyncio.create_task(asyncio.wait_for(body(), 0)))


# The waiter of wait_for is cancelled once the inner task has ended but before the waiter has
# resumed.
async def wait_for_cancelled_after_inner_ended(log):
    event = asyncio.Event()

    async def inner():
        await event.wait()
        return 7

    async def outer(t):
        return await asyncio.wait_for(t, 3600)

    t = asyncio.create_task(inner())
    w = asyncio.create_task(outer(t))
    await settle()
    event.set()
    await asyncio.sleep(0)
    log(f"inner done {t.done()}")
    w.cancel()
    await report(log, "wait_for", w)


# A parent awaiting its child, both cancelled in one turn (as cancelling every task of a set
# does, in either order): each gets one CancelledError, and the clean-up that each awaits after
# catching it runs to its end.
async def cancel_parent_and_child(log, child_first):
    async def child():
        cancelled = False
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            cancelled = True
            log("child caught the cancel")
        await asyncio.sleep(0)
        log("child cleaned up")
        if cancelled:
            raise asyncio.CancelledError
        return 1

    async def parent(c):
        cancelled = False
        value = 0
        try:
            value = await c
        except asyncio.CancelledError:
            cancelled = True
            log("parent caught the cancel")
        await asyncio.sleep(0)
        log("parent cleaned up")
        if cancelled:
            raise asyncio.CancelledError
        return value

    c = asyncio.create_task(child())
    p = asyncio.create_task(parent(c))
    await settle()
    if child_first:
        c.cancel()
        p.cancel()
    else:
        p.cancel()
        c.cancel()
    await report(log, "p", p)
    await report(log, "c", c)


async def cancel_parent_then_child(log):
    await cancel_parent_and_child(log, False)


async def cancel_child_then_parent(log):
    await cancel_parent_and_child(log, True)


# A lock released while nobody holds it refuses, and stays free for one holder only.
async def lock_released_without_holder(log):
    lock = asyncio.Lock()
    await lock.acquire()
    lock.release()
    try:
        lock.release()
    except RuntimeError as e:
        log(f"error {e}")
    await lock.acquire()
    second = asyncio.create_task(hold(log, "second", lock))
    await settle()
    log(f"second holder {second.done()}")
    second.cancel()
    await report(log, "second", second)


SCENARIOS = [
    chain_value,
    chain_error,
    queue_getter_cancelled_after_wake,
    queue_getter_outrun,
    queue_putter_cancelled_after_wake,
    lock_waiter_cancelled_after_wake,
    semaphore_waiter_cancelled_after_wake,
    event_waiter_cancelled_after_wake,
    self_cancel_then_return,
    cancel_while_running_then_return,
    wait_for_zero,
    wait_for_cancelled_after_inner_ended,
    cancel_parent_then_child,
    cancel_child_then_parent,
    lock_released_without_holder,
]


def main():
    for scenario in SCENARIOS:
        lines = []
        asyncio.run(scenario(lines.append))
        print(f"== {scenario.__name__}")
        for line in lines:
            print(line)


if __name__ == "__main__":
    main()
