// The request table g_ReqHandleTbl: every live asynchronous request, keyed
// by the content of its id, iterated oldest first.
//
// The table owns the records. Insertion and removal take g_uvHashRwLock in
// write mode; lookups and iteration take no lock, which is sound because
// every user runs on the loop thread. When the table cannot allocate, the
// process ends with status -1.
#pragma once

#include <uv.h>

#include <cstddef>
#include <list>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Framework/Network/inet_request.h"

namespace dlk::net {

class RequestTable {
public:
    RequestTable();
    ~RequestTable();
    RequestTable(const RequestTable&) = delete;
    RequestTable& operator=(const RequestTable&) = delete;

    // Registers the record under its reqId (at the end of the order) and
    // returns it; the table owns it from now on.
    InetRequest* add(std::unique_ptr<InetRequest> req) noexcept;
    // Unregisters the record with this id and hands it back (empty when the
    // id is unknown); the caller destroys it.
    std::unique_ptr<InetRequest> remove(std::string_view id) noexcept;
    InetRequest* find(std::string_view id) const noexcept;

    std::size_t size() const noexcept { return order_.size(); }
    bool empty() const noexcept { return order_.empty(); }

    // Oldest first. Mutating the table ends the validity of the iterators.
    auto begin() const { return order_.begin(); }
    auto end() const { return order_.end(); }
    // The records in insertion order, for walks whose steps may change the table.
    std::vector<InetRequest*> snapshot() const;

private:
    using Order = std::list<std::unique_ptr<InetRequest>>;
    Order order_;
    std::unordered_map<std::string_view, Order::iterator> index_;
    mutable uv_rwlock_t g_uvHashRwLock;
};

// The process's table.
RequestTable& requestTable() noexcept;

}  // namespace dlk::net
