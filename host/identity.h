// Identity of the machine and of the modules.
#pragma once

namespace dlk::host {

// The project version this host was built from.
const char* currentVersion();
// Stable, never-null texts, read once. The chip id is the machine id
// (/etc/machine-id); the serial is the "Serial" line of /proc/cpuinfo when
// the processor reports one, else the first 16 digits of the machine id.
// Configuration keys "Host.Cpu.ChipId" / "Host.Cpu.Serial" override both.
const char* cpuChipId();
const char* cpuSerial();
// The short name of a ModuleId, "unknown" out of range.
const char* moduleName(int modId);

}  // namespace dlk::host
