/*
 * Keeps the records in a list, which gives age order and ownership, and maps each id to its list
 * position for lookup. Both change together under the write lock. List iterators stay valid while
 * other records come and go, so the stored positions hold.
 */
#include "Framework/Network/request_table.h"

#include <new>

#include "common/c_boundary.h"

namespace dlk::net {

namespace {

class WriteLock {
public:
    explicit WriteLock(uv_rwlock_t& lock) : lock_(lock) { uv_rwlock_wrlock(&lock_); }
    ~WriteLock() { uv_rwlock_wrunlock(&lock_); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    uv_rwlock_t& lock_;
};

}  // namespace

RequestTable::RequestTable() {
    if (uv_rwlock_init(&g_uvHashRwLock) != 0) outOfMemoryExit();
}

RequestTable::~RequestTable() { uv_rwlock_destroy(&g_uvHashRwLock); }

InetRequest* RequestTable::add(std::unique_ptr<InetRequest> req) noexcept {
    InetRequest* raw = req.get();
    try {
        WriteLock lock(g_uvHashRwLock);
        auto it = order_.insert(order_.end(), std::move(req));
        try {
            // The key is a view into the record's own reqId, which must therefore not change while
            // the record is registered.
            index_.emplace(std::string_view(raw->reqId), it);
        } catch (...) {
            // Without an index entry the record could never be found by id, so the insertion is
            // undone.
            order_.erase(it);
            throw;
        }
    } catch (const std::bad_alloc&) {
        outOfMemoryExit();
    }
    return raw;
}

std::unique_ptr<InetRequest> RequestTable::remove(std::string_view id) noexcept {
    WriteLock lock(g_uvHashRwLock);
    auto found = index_.find(id);
    if (found == index_.end()) return nullptr;
    Order::iterator it = found->second;
    // The index entry goes first, while the record its key points into still exists.
    index_.erase(found);
    std::unique_ptr<InetRequest> req = std::move(*it);
    order_.erase(it);
    return req;
}

InetRequest* RequestTable::find(std::string_view id) const noexcept {
    auto found = index_.find(id);
    return found == index_.end() ? nullptr : found->second->get();
}

// The pointers do not keep records alive: a walk that removes records must not touch one already
// destroyed.
std::vector<InetRequest*> RequestTable::snapshot() const {
    std::vector<InetRequest*> out;
    out.reserve(order_.size());
    for (const auto& req : order_) out.push_back(req.get());
    return out;
}

RequestTable& requestTable() noexcept {
    // Never destroyed: records still registered when the process exits may
    // hold transfers that libcurl's global clean-up has already released.
    static RequestTable* table = new RequestTable;
    return *table;
}

}  // namespace dlk::net
