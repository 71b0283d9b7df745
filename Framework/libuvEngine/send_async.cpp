// The asynchronous JSON unicast: conversion and send run on a libuv worker,
// the result callback runs there too, and the task is released afterwards.
//
//  - The result callback always runs on a worker of libuv's work queue,
//    never inside the caller's call and never on the loop thread: a caller
//    may hold a lock that its callback takes. Failures are no exception:
//    a task that cannot be carried out still goes to the work queue, whose
//    worker reports its code (-20 no memory, -11 no loop).
//  - uv_queue_work may only be called on the loop's own thread, so a task
//    handed over by another thread waits in an intrusive list (no
//    allocation, so the hand-over cannot fail) that the loop submits in its
//    next turn; the hand-over wakes the loop through its async handle.
//  - Before start-up there is no module loop. Such a task goes to a private
//    loop of this file that nobody runs: its worker reports -11 (or the
//    task's own failure) at once, and
//    the task is released when a later call before start-up reaps that
//    loop's finished work (under a lock, on the caller's thread; releasing
//    runs no module code).
//  - Without memory for a task, one of a few static report slots carries
//    the -20 to a worker; with every slot in flight the result is lost and
//    one error line says so.
// The call itself always returns 0.
#include <uv.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "Framework/libuvEngine/dbus_raii.h"
#include "Framework/libuvEngine/loop_adapters.h"
#include "Framework/libuvEngine/loop_thread.h"
#include "Framework/libuvEngine/module_table.h"
#include "Framework/libuvEngine/send.h"
#include "common/c_boundary.h"
#include "common/library_log.h"
#include "dlk_host.h"

namespace dlk::bus {
namespace {

constexpr int kNoMemory = -20;
constexpr int kNoLoop = -11;

struct SendToAsyncTask {
    DBusConnection* pConnection = nullptr;
    const char* pBusName = nullptr;
    std::uint32_t busCmd = 0;
    std::uint32_t typeId = 0;
    MallocPtr<void> pData;
    int dataSize = 0;
    OnDBusSendResultCb pOnResultCb = nullptr;
    int convFlag = 0;
    int failure = 0;  // non-zero: report this code instead of converting
    bool pooled = false;
    SendToAsyncTask* next = nullptr;  // in the hand-over list
    uv_work_t req{};
};

// Report slots for a task that could not be allocated.
constexpr std::size_t kReportSlots = 8;
std::array<SendToAsyncTask, kReportSlots> g_slots;
std::array<std::atomic<bool>, kReportSlots> g_slotBusy{};

std::atomic<int> g_failAllocs{0};
std::mutex g_pendingLock;
SendToAsyncTask* g_pendingHead = nullptr;  // guarded by g_pendingLock
SendToAsyncTask* g_pendingTail = nullptr;  // guarded by g_pendingLock
std::atomic<bool> g_hasPending{false};

std::mutex g_idleLoopLock;
uv_loop_t g_idleLoop;  // guarded by g_idleLoopLock
bool g_idleLoopReady = false;

// The seam counts allocations down; the one that reaches 1 fails.
bool allocationFails() {
    if (g_failAllocs.load(std::memory_order_relaxed) <= 0) return false;
    return g_failAllocs.fetch_sub(1) == 1;
}

void release(SendToAsyncTask* task) {
    if (!task->pooled) {
        delete task;
        return;
    }
    const auto slot = static_cast<std::size_t>(task - g_slots.data());
    *task = SendToAsyncTask{};
    task->pooled = true;
    g_slotBusy[slot].store(false, std::memory_order_release);
}

void DBusSendToAsyncCb(uv_work_t* req) {
    auto* task = static_cast<SendToAsyncTask*>(req->data);
    int result = task->failure;
    if (result == 0) {
        int err = 0;
        MallocPtr<char> json(
            Struct2Json(task->pData.get(), static_cast<int>(task->typeId), task->convFlag, &err));
        result = err;
        if (json != nullptr && err == 0) {
            result = sendToCommand(task->pConnection, task->pBusName, task->busCmd, json.get());
        }
    }
    task->pOnResultCb(result);
}

void FreeDBusSendToAsyncCb(uv_work_t* req, int /*status*/) {
    release(static_cast<SendToAsyncTask*>(req->data));
}

// A task to report `code` with, from a slot; null when every slot is busy.
SendToAsyncTask* reportSlot(OnDBusSendResultCb cb, int code) {
    for (std::size_t i = 0; i < kReportSlots; ++i) {
        bool expected = false;
        if (g_slotBusy[i].compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            SendToAsyncTask* task = &g_slots[i];
            task->pooled = true;
            task->pOnResultCb = cb;
            task->failure = code;
            return task;
        }
    }
    return nullptr;
}

// No module loop: the private loop's worker reports -11. Finished tasks of
// earlier calls are released first.
void reportWithoutLoop(SendToAsyncTask* task) {
    if (task->failure == 0) task->failure = kNoLoop;
    task->pData.reset();
    std::lock_guard lock(g_idleLoopLock);
    if (!g_idleLoopReady) {
        if (uv_loop_init(&g_idleLoop) != 0) {
            DLK_LOGE("DBusJsonSendToCommandAsync: result %d lost, no loop\n", kNoLoop);
            release(task);
            return;
        }
        g_idleLoopReady = true;
    }
    uv_run(&g_idleLoop, UV_RUN_NOWAIT);
    task->req.data = task;
    if (uv_queue_work(&g_idleLoop, &task->req, &DBusSendToAsyncCb, &FreeDBusSendToAsyncCb) != 0) {
        DLK_LOGE("DBusJsonSendToCommandAsync: result %d lost, no loop\n", kNoLoop);
        release(task);
    }
}

// Loop thread: hands the task to the module loop's work queue.
void submit(SendToAsyncTask* task) {
    uv_loop_t* loop = g_LibuvDBusParam.pLoop;
    if (loop == nullptr) {
        reportWithoutLoop(task);
        return;
    }
    task->req.data = task;
    // uv_queue_work refuses only a missing work function.
    if (uv_queue_work(loop, &task->req, &DBusSendToAsyncCb, &FreeDBusSendToAsyncCb) != 0) {
        DLK_LOGE("DBusJsonSendToCommandAsync: work queue refused the send\n");
        release(task);
    }
}

// Any thread: to the work queue now (loop thread), through the hand-over
// list (other threads), or to the private loop (no module loop yet).
void dispatch(SendToAsyncTask* task) {
    if (g_LibuvDBusParam.pLoop == nullptr) {
        reportWithoutLoop(task);
        return;
    }
    if (isLoopThread()) {
        submit(task);
        return;
    }
    {
        std::lock_guard lock(g_pendingLock);
        task->next = nullptr;
        if (g_pendingTail != nullptr) {
            g_pendingTail->next = task;
        } else {
            g_pendingHead = task;
        }
        g_pendingTail = task;
        g_hasPending.store(true, std::memory_order_release);
    }
    wakeLoop();
}

}  // namespace

void failAsyncSendAllocation(int nth) noexcept { g_failAllocs.store(nth); }

bool asyncSendsPending() noexcept { return g_hasPending.load(std::memory_order_acquire); }

void submitPendingAsyncSends() noexcept {
    SendToAsyncTask* batch = nullptr;
    {
        std::lock_guard lock(g_pendingLock);
        batch = g_pendingHead;
        g_pendingHead = g_pendingTail = nullptr;
        g_hasPending.store(false, std::memory_order_release);
    }
    while (batch != nullptr) {
        SendToAsyncTask* next = batch->next;
        submit(batch);
        batch = next;
    }
}

int jsonSendToCommandAsync(DBusConnection* pConnection, const char* pBusName, std::uint32_t busCmd,
                           std::uint32_t typeId, void* pStruct, int dataSize,
                           OnDBusSendResultCb pOnResultCb, int convFlag) noexcept {
    if (pOnResultCb == nullptr) return 0;
    guarded([&] {
        SendToAsyncTask* task = allocationFails() ? nullptr : new (std::nothrow) SendToAsyncTask;
        if (task == nullptr) {
            task = reportSlot(pOnResultCb, kNoMemory);
            if (task == nullptr) {
                DLK_LOGE("DBusJsonSendToCommandAsync: result %d lost, no memory\n", kNoMemory);
                return;
            }
            dispatch(task);
            return;
        }
        task->pConnection = pConnection;
        task->pBusName = pBusName;
        task->busCmd = busCmd;
        task->typeId = typeId;
        task->dataSize = dataSize;
        task->pOnResultCb = pOnResultCb;
        task->convFlag = convFlag;
        if (dataSize > 0 && pStruct != nullptr) {
            void* copy = allocationFails() ? nullptr : std::malloc(static_cast<size_t>(dataSize));
            if (copy == nullptr) {
                task->failure = kNoMemory;
            } else {
                std::memcpy(copy, pStruct, static_cast<size_t>(dataSize));
                task->pData.reset(copy);
            }
        }
        dispatch(task);
    });
    return 0;
}

}  // namespace dlk::bus
