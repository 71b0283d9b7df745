// The programmable test host: a double of every host function of
// include/dlk_host.h whose answers a test sets, and which records every call.
//
// dlk_add_gtest links it into every test by default. Everything here is
// thread-safe: the library calls host functions from the loop thread, the log
// thread and worker threads. Hooks are called without the test host's lock
// held, so a hook may call back into the library or the test host. Program
// hooks before the calls they are meant to answer, not while those run.
//
// Unprogrammed answers:
//  - configuration: the JSON file named by $DLK_CONFIG when that is set (the
//    reference host's loader and rules), else the default with err -1. The
//    device's own configuration file is never read.
//  - file, checksum and conversion functions: the reference host's real ones.
//  - GetShellExecResult runs no shell: *out = NULL, result 0.
//  - GetPartitionFreeSize: 16 GiB.
//  - GetCurServerAddr: the string keys "Host.Server.LogUpload" (kind 4) or
//    "Host.Server.Default" (other kinds), as programmed with setString or
//    found in $DLK_CONFIG; NULL when unset.
//  - skins: none (SkinsDefaultSize 0) unless programmed, or $DLK_CONFIG names
//    a skins file ("Host.Skins.File").
//  - version, CPU ids: the reference host's.
//  - HeartDaemonInit / HeartDaemonUpgrade record the call and return 0; no
//    thread runs. Tests drive the callback themselves (heartbeatCallback()).
//  - CfgFileInit reloads $DLK_CONFIG (when set) and returns 0; the rest 0.
//
// Every text the test host hands out stays valid for the life of the process,
// also across reset().
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dlk_host.h"

namespace dlk::testhost {

// Forget every programmed answer, hook and recorded call. The heartbeat
// callback (a fact about the running library, not an answer) is kept.
void reset();

// Configuration. An int key also answers CfgGetBoolValue (non-zero: 1) and a
// bool key the int getters (0/1).
void setInt(const std::string& key, int value);
// The int getters (V1, V2 and CfgGetIntValue) answer the default, V1/V2 with
// err, for the next `times` calls of that key (-1: always); then the set
// value, if any, or the unprogrammed answer.
void setIntError(const std::string& key, int err, int times = -1);
void setBool(const std::string& key, bool value);
// nullopt: CfgGetStringValue answers NULL (not the caller's default).
void setString(const std::string& key, std::optional<std::string> value);
// GetCurServerAddr(kind) answers url.
void setServerAddr(int kind, std::string url);

// Skins. SkinsDefaultSize answers count (when never set but items are: the
// highest item id + 1). SkinsItemById answers the item, NULL for ids without one.
void setSkinCount(unsigned count);
void setSkinItem(int id, int resType, std::string version, std::string keyName,
                 std::string location, std::string md5);
void clearSkinItem(int id);

void setCpuIds(std::string chipId, std::string serial);
void setVersion(std::string version);

struct Hooks {
    std::function<int(const char* cmd, char** out)> shellExec;
    std::function<uint64_t(const char* path)> freeSize;
    std::function<int(const char*src, const char*dst)> copyFile, gzip;
    std::function<char*(const char* path)> md5;
    std::function<char*(void* s, int type, int flag, int* err)> struct2Json;
    std::function<void*(const char* json, int type, int flag, int* err)> json2Struct;
    std::function<int(uint32_t src, uint32_t cmd, const char* msg)> onCfgMsg;
};
// Set a member to program that function; unset members give the answers above.
Hooks& hooks();

// Times the C function named fn (e.g. "HeartDaemonUpgrade") was called since reset().
int calls(const std::string& fn);
// Each call's arguments as text: char* as the string or "NULL", numbers in
// decimal, other pointers as ptrText() of the pointer. CfgGetIntValue is
// recorded like V1/V2, with a third argument "NULL" (it has no err pointer).
std::vector<std::vector<std::string>> callArgs(const std::string& fn);
// How callArgs renders a non-text pointer: "NULL" or "0x…" (printf's %p).
std::string ptrText(const void* p);

// The callback given to the last HeartDaemonInit; nullptr before one.
HeartDaemonCb heartbeatCallback();
// The mode given to the last SetCurrentServerMode; nullopt before one.
std::optional<int> serverMode();

}  // namespace dlk::testhost
