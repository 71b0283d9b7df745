#include "log/log_output.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "common/c_boundary.h"
#include "common/exit_budget.h"
#include "common/library_log.h"
#include "common/term_work.h"
#include "common/thread.h"
#include "log/log_console_sink.h"
#include "log/log_file_sink.h"
#include "log/log_front.h"
#include "log/log_repeat.h"
#include "log/log_state.h"
#include "log/log_testing.h"
#include "log/log_udp_sink.h"

namespace dlk::log {

namespace {

// Batches the drain still writes past the exit deadline (without waiting
// for the console): what a full queue holds, and no more.
constexpr int kBatchesAfterDeadline = 200;

void onSigterm(int);

constexpr std::int64_t kBatchPeriodNs = 1000000;

constinit std::mutex g_observerLock;
testing::BatchObserver g_observer = nullptr;  // guarded by g_observerLock
void* g_observerContext = nullptr;            // guarded by g_observerLock

// Drains asked (by exit or a lost bus) and drains done; the waiters sleep
// on g_drainCv, which lives for the process (no destructor runs at exit).
constinit std::atomic<std::uint32_t> g_drainAsked{0};
constinit std::atomic<std::uint32_t> g_drainDone{0};
constinit std::mutex g_drainLock;
std::condition_variable& drainCv() {
    static auto* cv = new std::condition_variable();
    return *cv;
}
// Set by the SIGTERM handler: drain, then end with SIGTERM's default action.
constinit std::atomic<int> g_termAsked{0};
// The process whose output thread runs (a forked child has none).
constinit std::atomic<int> g_outputPid{0};

std::int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleepUntil(std::int64_t ns) {
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

}  // namespace

OutputWriter::OutputWriter() {
    try {
        console_ = std::make_unique<ConsoleSink>();
        udp_ = std::make_unique<UdpSink>();
        file_ = std::make_unique<FileSink>();
        sinks_ = {console_.get(), udp_.get(), file_.get()};
        text_.reserve(16384);
        lines_.reserve(kBatchRecords);
    } catch (const std::bad_alloc&) {
        outOfMemoryExit();
    }
}

OutputWriter::OutputWriter(std::vector<Sink*> sinks) : sinks_(std::move(sinks)) {
    try {
        text_.reserve(16384);
        lines_.reserve(kBatchRecords);
    } catch (const std::bad_alloc&) {
        outOfMemoryExit();
    }
}

OutputWriter::~OutputWriter() = default;

LogItem* OutputWriter::writeBatch(LogItem* chain) {
    std::uint32_t pos;
    {
        std::lock_guard fileLock(g_logFileLock);
        pos = g_LogRdPos.load(std::memory_order_relaxed);
    }
    text_.clear();
    lines_.clear();
    LogItem* rest = chain;
    try {
        while (rest != nullptr) {
            ++pos;
            const std::size_t begin = text_.size();
            buildLine(line_, *rest, clock_);
            text_.append(line_);
            lines_.push_back(SinkLine{rest, begin, text_.size()});
            rest = rest->pNext;
            if (pos % kBatchRecords == 0) break;
        }
    } catch (const std::bad_alloc&) {
        outOfMemoryExit();  // the line buffer cannot grow
    }
    const SinkBatch batch{text_, lines_, pos};
    for (Sink* sink : sinks_) {
        sink->write(batch);
        // Other failures are the sinks' own to tell (a file that cannot be
        // written) or nobody's (a console without reader).
        if (SinkErrors e = sink->takeErrors(); e.lastErrno == ETIMEDOUT) {
            lostAtDeadline_ += e.linesLost;
        }
    }
    freeItems(chain, rest);
    {
        std::lock_guard fileLock(g_logFileLock);
        g_LogRdPos.store(pos, std::memory_order_relaxed);
    }
    // A huge text leaves no huge buffer behind.
    for (std::string* s : {&line_, &text_}) {
        if (s->capacity() > (1u << 20)) std::string().swap(*s);
    }
    return rest;
}

void OutputWriter::flush() {
    for (Sink* sink : sinks_) sink->flush();
}

std::uint64_t OutputWriter::takeLostAtDeadline() {
    std::uint64_t lost = lostAtDeadline_;
    lostAtDeadline_ = 0;
    return lost;
}

namespace {

class OutputThread {
public:
    explicit OutputThread(OutputWriter& writer) : writer_(writer) {}

    [[noreturn]] void run() {
        for (;;) {
            if (g_termAsked.load(std::memory_order_relaxed) != 0) {
                endBySigterm();
                continue;
            }
            const std::uint32_t asked = g_drainAsked.load(std::memory_order_acquire);
            if (asked != g_drainDone.load(std::memory_order_relaxed)) {
                drain(exit_budget::deadline());
                {
                    std::lock_guard lock(g_drainLock);
                    g_drainDone.store(asked, std::memory_order_release);
                }
                drainCv().notify_all();
                continue;
            }
            if (!take()) {
                // Nothing to write: sleep until a record arrives, then give
                // the burst that record belongs to the millisecond to gather
                // that a polling look would have given it.
                waitUntilQueued(sleepLimitMs());
                if (!anythingAsked()) sleepUntil(monotonicNs() + kBatchPeriodNs);
                continue;
            }
            // A batch starts every millisecond: the pause ends 1 ms after the
            // batch began, however long its writing took.
            const std::int64_t began = monotonicNs();
            batch();
            (void)flushRepeatSummaries();
            if (!anythingAsked()) sleepUntil(began + kBatchPeriodNs);
        }
    }

private:
    // How long the idle thread may sleep: until the next summary of
    // repeated messages falls due (queued here when it has), or for good.
    static int sleepLimitMs() {
        const std::int64_t due = flushRepeatSummaries();
        if (due < 0) return -1;
        const std::int64_t left = due - repeatClockMs();
        return left <= 0 ? 0 : static_cast<int>(left + 1);
    }

    static bool anythingAsked() {
        return g_termAsked.load(std::memory_order_relaxed) != 0 ||
               g_drainAsked.load(std::memory_order_relaxed) !=
                   g_drainDone.load(std::memory_order_relaxed);
    }

    // True when records wait. Before it takes the queue, tells how many
    // records the queue refused since the last look, so the line is
    // written with what was queued before it, also in a drain. The line is
    // an accounting line: never limited, never refused; a count that
    // cannot be queued (no memory) is kept for the next look.
    bool take() {
        if (pending_ == nullptr) {
            if (std::uint64_t dropped = takeDropped(); dropped != 0) {
                if (!DLK_LOG_ACCOUNTING(LOG_Warn, "Log Queue Full, %llu Records Dropped\n",
                                        static_cast<unsigned long long>(dropped))) {
                    countDropped(dropped);
                }
            }
            pending_ = takeAll();
        }
        return pending_ != nullptr;
    }

    void batch() {
        pending_ = writer_.writeBatch(pending_);
        std::lock_guard observerLock(g_observerLock);
        if (g_observer != nullptr) {
            g_observer(g_LogRdPos.load(std::memory_order_relaxed), g_observerContext);
        }
    }

    // Batches back to back until the queue is empty. Past the exit budget's
    // deadline the console no longer waits (its lines are dropped and
    // counted when it does not take them at once), so the other sinks
    // still get what is queued, for at most kBatchesAfterDeadline batches.
    // Then one line, on the file and UDP only, says how many console lines
    // were dropped. The summaries of repeated lines still counting go into
    // the queue first: the process ends before their second does.
    void drain(std::chrono::steady_clock::time_point deadline) {
        int afterDeadline = 0;
        for (;;) {
            flushAllRepeatSummaries();
            if (!take()) break;
            batch();
            if (std::chrono::steady_clock::now() >= deadline &&
                ++afterDeadline > kBatchesAfterDeadline) {
                break;
            }
        }
        if (std::uint64_t lost = writer_.takeLostAtDeadline(); lost != 0) {
            LogItem* told = DLK_MAKE_ACCOUNTING(
                LOG_Warn, 1, "%llu Log Lines Not Written To The Console By The Exit Deadline\n",
                static_cast<unsigned long long>(lost));
            if (told != nullptr) {
                told->pNext = nullptr;
                (void)writer_.writeBatch(told);
            }
        }
        writer_.flush();
    }

    // Drains, then ends the process with SIGTERM's default action while the
    // handler in place is still the library's. A module that installed its
    // own handler afterwards and called ours from it ends the process
    // itself, after its own clean-up: the thread then goes on as before.
    void endBySigterm() {
        term_work::runAll();  // the bus's outgoing messages, before the drain
        drain(exit_budget::deadline());
        struct sigaction current {};
        if (sigaction(SIGTERM, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
            current.sa_handler != onSigterm) {
            g_termAsked.store(0, std::memory_order_relaxed);
            return;
        }
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(SIGTERM, &dfl, nullptr);
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
        raise(SIGTERM);
        std::_Exit(128 + SIGTERM);  // not reached: the default action ends the process
    }

    OutputWriter& writer_;
    LogItem* pending_ = nullptr;
};

void* outputThreadMain(void*) {
    // Console errors are ignored, and a console that is a pipe whose reader
    // has gone is one: the write fails with EPIPE instead of raising a
    // SIGPIPE that would end the process. The signal is blocked on this
    // thread only, the one that writes the console.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    // The batch cadence is a millisecond: a timer slack of the default 50 us
    // would stretch every pause by that much.
    (void)prctl(PR_SET_TIMERSLACK, 10000UL, 0UL, 0UL, 0UL);
    auto* writer = new (std::nothrow) OutputWriter();
    if (writer == nullptr) outOfMemoryExit();
    OutputThread(*writer).run();
}

void onSigterm(int) {
    // A second SIGTERM while the drain runs ends the process now, and so does
    // the first in a forked child, which has no output thread to drain.
    if (g_outputPid.load(std::memory_order_relaxed) != static_cast<int>(::getpid()) ||
        g_termAsked.exchange(1, std::memory_order_relaxed) != 0) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(SIGTERM, &dfl, nullptr);
        raise(SIGTERM);
        return;
    }
    askEnding();
}

// SIGTERM at its default action gets a handler that only wakes the output
// thread; a module's own handler (or SIG_IGN) stays.
void installSigtermDrain() {
    struct sigaction current {};
    if (sigaction(SIGTERM, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction act {};
    act.sa_handler = onSigterm;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &act, nullptr);
}

void drainAtExit() { drainLogQueue(); }

}  // namespace

void drainLogQueue() noexcept {
    if (g_outputPid.load(std::memory_order_relaxed) != static_cast<int>(::getpid())) return;
    if (pthread_equal(pthread_self(), g_logThreadId)) return;
    try {
        const std::uint32_t ticket = g_drainAsked.fetch_add(1, std::memory_order_acq_rel) + 1;
        askEnding();
        std::unique_lock lock(g_drainLock);
        drainCv().wait_until(lock, exit_budget::deadline(), [&] {
            return static_cast<std::int32_t>(g_drainDone.load(std::memory_order_acquire) -
                                             ticket) >= 0;
        });
    } catch (...) {
    }
}

void startOutputThread() noexcept {
    static std::once_flag once;
    try {
        std::call_once(once, [] {
            (void)drainCv();
            // Without a wake-up descriptor the thread looks every millisecond.
            (void)prepareWakeUp();
            // The console is standard output as it is now.
            takeConsole();
            // A failure to create the thread is not reported: records keep
            // waiting in the queue.
            if (startThread(&g_logThreadId, "dlk-log-out", outputThreadMain, nullptr) != 0) return;
            g_outputPid.store(static_cast<int>(::getpid()), std::memory_order_relaxed);
            std::atexit(drainAtExit);
            installSigtermDrain();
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

}  // namespace testing

}  // namespace dlk::log
