// The JSON lines that drive the foreign peer (peer.py): a method call or a
// signal on the modules' interface with arguments given as [type, value]
// pairs ("u" UINT32, "s" STRING, "i" INT32, "y" BYTE, "big" a STRING of
// that many characters).
#pragma once

#include <string>

namespace dlk::testing {

// A method call (member "API" by default) to dest at path.
inline std::string peerCall(const std::string& dest, const std::string& path,
                            const std::string& args, const std::string& member = "API",
                            const std::string& iface = "quorvia.dlk.Tornvale") {
    return R"({"kind":"call","dest":")" + dest + R"(","path":")" + path + R"(","iface":")" + iface +
           R"(","member":")" + member + R"(","args":)" + args + "}";
}

// A signal (member "Notify" by default) from path.
inline std::string peerSignal(const std::string& path, const std::string& args,
                              const std::string& member = "Notify") {
    return R"({"kind":"signal","path":")" + path + R"(","member":")" + member + R"(","args":)" +
           args + "}";
}

}  // namespace dlk::testing
