// Who may speak for a module: a message is taken only when its D-Bus sender
// (a unique name) is the current owner of the well-known name of the module
// that its first argument claims.
//
// The cache of owners is filled once at start-up and kept current from the
// bus daemon's NameOwnerChanged signals, so no message ever waits for a
// round trip. Loop thread only (start-up and the message filter).
#pragma once

#include <dbus/dbus.h>

#include <cstdint>

namespace dlk::bus {

// Subscribes to owner changes of the module names first, then asks the
// daemon for each current owner: an owner change between the two is seen
// as a signal. Returns false when the match rule is refused.
bool initOwnerCache(DBusConnection* conn) noexcept;

// Takes a NameOwnerChanged signal from the daemon; false for any other message.
bool handleOwnerChange(DBusMessage* msg) noexcept;

// True when `sender` is the cached owner of module `modId`.
bool senderOwnsModule(std::uint32_t modId, const char* sender) noexcept;

// True when the cache knows an owner of module `modId`. Any thread; the
// answer may lag the daemon by the owner-change signals not yet dispatched.
bool moduleHasCachedOwner(std::uint32_t modId) noexcept;

// Test seam: forget every owner.
void clearOwnerCache() noexcept;

}  // namespace dlk::bus
