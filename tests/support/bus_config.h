// A session bus configuration of a test's own, for a private dbus-daemon
// started with --config-file.
#pragma once

#include <string>

namespace dlk::test {

// Listens at listen (a D-Bus server address), authenticates by the peer's
// credentials, and lets every connection send, eavesdrop and own any name;
// policy is added to the end of that default policy (a later rule wins, so
// a deny there takes a name back), and rest after it (limits, includes).
inline std::string sessionBusConfig(const std::string& listen, const std::string& policy,
                                    const std::string& rest = "") {
    return R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>)" +
           listen + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
)" + policy +
           R"(  </policy>
)" + rest + R"(</busconfig>
)";
}

}  // namespace dlk::test
