// A log sink for tests: records every batch it is given (its lines, end
// position and whether it was a full batch), and can be held inside write
// until the test releases it, which shows queueing behaviour without any
// timing.
#pragma once

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "log/log_sink.h"

namespace dlk::log::test {

class FakeSink final : public Sink {
public:
    struct Batch {
        std::vector<std::string> lines;  // the written line of each record
        std::vector<std::string> texts;  // the record's own text
        std::uint32_t endPos = 0;
        bool full = false;
    };

    void write(const SinkBatch& batch) noexcept override {
        std::unique_lock lock(mutex_);
        ++entered_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !held_; });
        Batch b;
        for (const SinkLine& l : batch.lines) {
            b.lines.emplace_back(batch.line(l));
            b.texts.emplace_back(l.item->pText, l.item->textLen);
        }
        b.endPos = batch.endPos;
        b.full = batch.endsFullBatch();
        batches_.push_back(std::move(b));
        if (failEvery_) countLost(batch.lines.size(), EIO);
        cv_.notify_all();
    }
    void flush() noexcept override {
        std::lock_guard lock(mutex_);
        ++flushes_;
    }

    // Holds every later write until release().
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        cv_.notify_all();
    }
    // Waits until a write has begun (and is held, if hold() was called).
    void waitForWrite(int count = 1) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return entered_ >= count; });
    }
    // Every write reports all of its lines lost.
    void failEveryWrite() {
        std::lock_guard lock(mutex_);
        failEvery_ = true;
    }

    std::vector<Batch> batches() {
        std::lock_guard lock(mutex_);
        return batches_;
    }
    int flushes() {
        std::lock_guard lock(mutex_);
        return flushes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Batch> batches_;
    int entered_ = 0;
    int flushes_ = 0;
    bool held_ = false;
    bool failEvery_ = false;
};

}  // namespace dlk::log::test
