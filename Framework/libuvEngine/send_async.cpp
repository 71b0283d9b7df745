// The asynchronous JSON unicast: conversion and send run on a libuv worker,
// the result callback runs there too, and the task is released on the loop.
//
// uv_queue_work may only be called on the loop's own thread, so a task
// handed over by another thread waits in a small list that the loop's check
// handle submits in its next turn; the hand-over wakes the loop through its
// async handle, so this holds also when the loop blocks in its poll phase.
// Whatever cannot be allocated or queued is released at once and reported
// to the result callback (-20 no memory, -11 no loop: also a call from any
// thread before start-up); the call returns 0.
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "Framework/libuvEngine/dbus_raii.h"
#include "Framework/libuvEngine/loop_adapters.h"
#include "Framework/libuvEngine/loop_thread.h"
#include "Framework/libuvEngine/module_table.h"
#include "Framework/libuvEngine/send.h"
#include "common/c_boundary.h"
#include "dlk_host.h"

namespace dlk::bus {
namespace {

struct SendToAsyncTask {
    DBusConnection* pConnection = nullptr;
    const char* pBusName = nullptr;
    std::uint32_t busCmd = 0;
    std::uint32_t typeId = 0;
    MallocPtr<void> pData;
    int dataSize = 0;
    OnDBusSendResultCb pOnResultCb = nullptr;
    int convFlag = 0;
    uv_work_t req{};
};

std::atomic<int> g_failAllocs{0};
std::mutex g_pendingLock;
std::vector<SendToAsyncTask*> g_pending;  // guarded by g_pendingLock
std::atomic<bool> g_hasPending{false};

// The seam counts allocations down; the one that reaches 1 fails.
bool allocationFails() {
    if (g_failAllocs.load(std::memory_order_relaxed) <= 0) return false;
    return g_failAllocs.fetch_sub(1) == 1;
}

void DBusSendToAsyncCb(uv_work_t* req) {
    auto* task = static_cast<SendToAsyncTask*>(req->data);
    int err = 0;
    MallocPtr<char> json(
        Struct2Json(task->pData.get(), static_cast<int>(task->typeId), task->convFlag, &err));
    int result = err;
    if (json != nullptr && err == 0) {
        result = sendToCommand(task->pConnection, task->pBusName, task->busCmd, json.get());
    }
    json.reset();
    task->pOnResultCb(result);
}

void FreeDBusSendToAsyncCb(uv_work_t* req, int /*status*/) {
    delete static_cast<SendToAsyncTask*>(req->data);
}

// Loop thread: hands the task to the work queue, or reports why it cannot.
void submit(std::unique_ptr<SendToAsyncTask> task) {
    uv_loop_t* loop = g_LibuvDBusParam.pLoop;
    task->req.data = task.get();
    if (loop == nullptr) {
        task->pOnResultCb(-11);
        return;
    }
    int rc = uv_queue_work(loop, &task->req, &DBusSendToAsyncCb, &FreeDBusSendToAsyncCb);
    if (rc != 0) {
        task->pOnResultCb(-11);
        return;
    }
    task.release();  // the after-work callback owns it now
}

}  // namespace

void failAsyncSendAllocation(int nth) noexcept { g_failAllocs.store(nth); }

bool asyncSendsPending() noexcept { return g_hasPending.load(std::memory_order_acquire); }

void submitPendingAsyncSends() noexcept {
    std::vector<SendToAsyncTask*> batch;
    {
        std::lock_guard lock(g_pendingLock);
        batch.swap(g_pending);
        g_hasPending.store(false, std::memory_order_release);
    }
    for (SendToAsyncTask* t : batch) submit(std::unique_ptr<SendToAsyncTask>(t));
}

int jsonSendToCommandAsync(DBusConnection* pConnection, const char* pBusName, std::uint32_t busCmd,
                           std::uint32_t typeId, void* pStruct, int dataSize,
                           OnDBusSendResultCb pOnResultCb, int convFlag) noexcept {
    if (pOnResultCb == nullptr) return 0;
    guarded([&] {
        std::unique_ptr<SendToAsyncTask> task(
            allocationFails() ? nullptr : new (std::nothrow) SendToAsyncTask);
        if (task == nullptr) {
            pOnResultCb(-20);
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
                pOnResultCb(-20);
                return;
            }
            std::memcpy(copy, pStruct, static_cast<size_t>(dataSize));
            task->pData.reset(copy);
        }
        if (isLoopThread()) {
            submit(std::move(task));
            return;
        }
        SendToAsyncTask* queued = task.get();
        try {
            std::lock_guard lock(g_pendingLock);
            if (allocationFails()) throw std::bad_alloc();
            g_pending.push_back(queued);
            task.release();
            g_hasPending.store(true, std::memory_order_release);
            wakeLoop();
        } catch (const std::bad_alloc&) {
            pOnResultCb(-20);
            return;
        }
        // Without a running module loop nobody would ever take the task:
        // withdraw it and report the missing loop. (A loop only runs after
        // start-up published it, so the task is still in the list then.)
        if (g_LibuvDBusParam.pLoop == nullptr) {
            std::unique_lock lock(g_pendingLock);
            auto it = std::find(g_pending.begin(), g_pending.end(), queued);
            if (it == g_pending.end()) return;
            g_pending.erase(it);
            if (g_pending.empty()) g_hasPending.store(false, std::memory_order_release);
            lock.unlock();
            task.reset(queued);
            pOnResultCb(-11);
        }
    });
    return 0;
}

}  // namespace dlk::bus
