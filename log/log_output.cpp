#include "log/log_output.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>

#include "common/c_boundary.h"
#include "common/thread.h"
#include "log/log_file.h"
#include "log/log_line.h"
#include "log/log_state.h"
#include "log/log_testing.h"
#include "log/log_udp.h"

namespace dlk::log {

namespace {

constexpr std::uint32_t kBatch = 100;

constinit std::mutex g_observerLock;
testing::BatchObserver g_observer = nullptr;  // guarded by g_observerLock
void* g_observerContext = nullptr;            // guarded by g_observerLock
constinit std::atomic<std::uint16_t> g_seqSeen{0};

void pauseOneMillisecond() {
    timespec ts{0, 1000000};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

}  // namespace

class OutputWriter {
public:
    OutputWriter() {
        try {
            line_.reserve(512);
            console_.reserve(16384);
        } catch (const std::bad_alloc&) {
            outOfMemoryExit();
        }
    }

    void write(LogItem& item, std::uint32_t pos, bool& fileWritten) {
        long size = (pos % kBatch == 0) ? logFileSize() : 0;
        try {
            buildLine(line_, item, clock_);
            if (item.bPrinted == 0) {
                appendConsole(console_, line_, item.level);
                item.bPrinted = 1;
            }
        } catch (const std::bad_alloc&) {
            outOfMemoryExit();  // the line buffer cannot grow
        }
        try {
            udp_.send(item, g_LogProcessInfo.pid);
        } catch (...) {
        }
        g_seqSeen.store(udp_.nextSeq(), std::memory_order_relaxed);
        if (g_LogProcessInfo.pLogFile != nullptr &&
            g_bEnLogToFile.load(std::memory_order_relaxed) != 0) {
            if (size > kLogFileLimit) restartLogFile();
            if (writeLogLine(line_)) fileWritten = true;
        }
    }

    // Console bytes of the batch, written once; errors are ignored.
    void flushConsole() {
        if (!console_.empty()) {
            std::fwrite(console_.data(), 1, console_.size(), stdout);
            console_.clear();
            if (console_.capacity() > (1u << 20)) std::string().swap(console_);
        }
        std::fflush(stdout);
        if (line_.capacity() > (1u << 20)) std::string().swap(line_);
    }

private:
    std::string line_;
    std::string console_;
    LocalTimeCache clock_;
    DatagramSender udp_;
};

LogItem* writeBatch(OutputWriter& writer, LogItem* chain, bool& fileWritten) {
    std::lock_guard fileLock(g_logFileLock);
    std::uint32_t pos = g_LogRdPos.load(std::memory_order_relaxed);
    while (chain != nullptr) {
        LogItem* next = chain->pNext;
        ++pos;
        writer.write(*chain, pos, fileWritten);
        freeItem(chain);
        chain = next;
        if (pos % kBatch == 0) break;
    }
    g_LogRdPos.store(pos, std::memory_order_relaxed);
    return chain;
}

namespace {

void* outputThreadMain(void*) {
    // Console errors are ignored, and a console that is a pipe whose reader
    // has gone is one: the write fails with EPIPE instead of raising a
    // SIGPIPE that would end the process. The signal is blocked on this
    // thread only, the one that writes the console.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    auto* writer = new (std::nothrow) OutputWriter();
    if (writer == nullptr) outOfMemoryExit();
    LogItem* pending = nullptr;
    for (;;) {
        if (pending == nullptr) pending = takeAll();
        if (pending == nullptr) {
            // Nothing to write: sleep until a record arrives instead of
            // waking every millisecond to look, then give the burst that
            // record belongs to the same millisecond to gather that a
            // polling look would have given it.
            waitUntilQueued();
            pauseOneMillisecond();
            continue;
        }
        bool fileWritten = false;
        pending = writeBatch(*writer, pending, fileWritten);
        pauseOneMillisecond();
        writer->flushConsole();
        if (fileWritten) {
            std::lock_guard fileLock(g_logFileLock);
            flushLogFile();
        }
        std::lock_guard observerLock(g_observerLock);
        if (g_observer != nullptr) {
            g_observer(g_LogRdPos.load(std::memory_order_relaxed), g_observerContext);
        }
    }
    return nullptr;
}

}  // namespace

void startOutputThread() noexcept {
    static std::once_flag once;
    try {
        std::call_once(once, [] {
            // A failure to create the thread is not reported: records keep
            // waiting in the queue.
            (void)startThread(&g_logThreadId, "dlk-log-out", outputThreadMain, nullptr);
        });
    } catch (...) {
    }
}

namespace testing {

void setBatchObserver(BatchObserver observer, void* context) noexcept {
    std::lock_guard observerLock(g_observerLock);
    g_observer = observer;
    g_observerContext = context;
}

std::uint16_t nextDatagramSeq() noexcept { return g_seqSeen.load(std::memory_order_relaxed); }

}  // namespace testing

}  // namespace dlk::log
