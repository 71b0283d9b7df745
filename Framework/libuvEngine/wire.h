// The bus protocol between modules: names, members and the command numbers
// the library consumes itself. Every peer on the device speaks exactly this.
#pragma once

#include <cstdint>

#include "dlk_modules.h"

namespace dlk::bus {

inline constexpr const char* kInterface = "quorvia.dlk.Tornvale";
inline constexpr const char* kMemberApi = "API";        // unicast: method call
inline constexpr const char* kMemberNotify = "Notify";  // broadcast: signal
inline constexpr const char* kControllerBusName = DLK_BUS_NAME_CONTROLLER;
inline constexpr const char* kNamePrefix = "quorvia.dlk";

inline constexpr std::uint32_t kMaxText = 0x1FFFFF;  // DBUS_MSG_MAX_PAD_SIZE

inline constexpr std::uint32_t kCmdCfgFirst = 0x0900;
inline constexpr std::uint32_t kCmdCfgLast = 0x0905;
inline constexpr std::uint32_t kCmdIgnoredBroadcast = 0x0906;
inline constexpr std::uint32_t kCmdWifiStatus = 0x0B07;
inline constexpr std::uint32_t kCmdWorkDayRequest = 0xF100;
inline constexpr std::uint32_t kCmdWorkDayAnswer = 0xF101;
inline constexpr std::uint32_t kCmdLogConfig = 0xF300;

inline constexpr std::uint32_t kControllerModId = 0;

// Host converter structure types.
inline constexpr int kStructWorkDay = 8;
inline constexpr int kStructLogConfig = 12;
inline constexpr int kStructWifiStatus = 13;

}  // namespace dlk::bus
