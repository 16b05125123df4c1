// For benchmark programs on isolated test hosts: settings of a host's avahi-daemon, and a
// daemon run under the benchmark so that the records in its cache can be counted.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/CTestHosts.h"
#include "support/CTestProcess.h"

namespace kavra::test {

// Adds `lines` ("name=value") to the [server] section of a host's private avahi-daemon.conf;
// they take effect when the daemon starts next. False when the file could not be changed.
inline bool addAvahiServerSettings(const CTestHosts& hosts, int index,
                                   const std::vector<std::string>& lines) {
  std::string inserted;
  for (const std::string& line : lines) inserted += "\\n" + line;
  if (inserted.empty()) return true;
  return hosts
      .run(index, {"sed", "-i", "s/^\\[server\\]$/[server]" + inserted + "/",
                   "/etc/avahi/avahi-daemon.conf"})
      ->succeeded();
}

inline std::string netnsOf(pid_t pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", error).string();
}

// The avahi-daemon of a host (or router) whose first process is `initPid`, found by its network
// namespace; 0 when there is none.
inline pid_t avahiOf(pid_t initPid) {
  const std::string ns = netnsOf(initPid);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (command == "avahi-daemon" && netnsOf(pid) == ns) return pid;
  }
  return 0;
}

// Replaces a host's avahi-daemon by one in the foreground whose log is captured (its records
// dumped on SIGUSR1 arrive there); null when it did not start within 20 s. With `receiveBuffer`
// bytes, its mDNS sockets get that receive buffer (bench/preload/MDNSReceiveBuffer.cpp; the
// kernel doubles it and caps it at net.core.rmem_max) instead of net.core.rmem_default. It ends
// with the hosts or when the returned process is released.
inline CTestProcessPtr startAvahiUnderBench(const CTestHosts& hosts, int index, long receiveBuffer = 0) {
  hosts.stopAvahi(index);
  std::vector<std::string> argv{"avahi-daemon", "--no-chroot", "--no-drop-root", "--no-rlimits"};
#ifdef KAVRA_BENCH_MDNS_RCVBUF_LIBRARY
  if (receiveBuffer > 0)
    argv.insert(argv.begin(), {"env", std::string("LD_PRELOAD=") + KAVRA_BENCH_MDNS_RCVBUF_LIBRARY,
                               "KAVRA_BENCH_MDNS_RCVBUF=" + std::to_string(receiveBuffer)});
#else
  if (receiveBuffer > 0) return nullptr;
#endif
  CTestProcessPtr daemon = hosts.start(index, argv);
  if (!daemon->waitForOutput("Server startup complete", std::chrono::seconds(20),
                             CTestProcess::Stream::kErrors))
    return nullptr;
  return daemon;
}

// The receive buffer (bytes, as the kernel keeps it) and the drops so far of the mDNS sockets
// in the network namespace of process `pid`: "IPv4 rb 212992 dropped 0, IPv6 ...".
inline std::string mdnsSocketsText(pid_t pid) {
  const std::string command = "nsenter --net=/proc/" + std::to_string(pid) +
                              "/ns/net ss -uamnH sport = :5353 2>/dev/null";
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char line[512];
    std::string family;
    while (std::fgets(line, sizeof line, pipe)) {
      const std::string l = line;
      if (l.find("5353") != std::string::npos && l.find("skmem") == std::string::npos)
        family = l.find('[') != std::string::npos ? "IPv6" : "IPv4";
      const std::size_t rb = l.find(",rb"), d = l.find(",d", rb == std::string::npos ? 0 : rb);
      if (rb != std::string::npos && d != std::string::npos)
        text += (text.empty() ? "" : ", ") + family + " rb " +
                l.substr(rb + 3, l.find(',', rb + 3) - rb - 3) + " dropped " +
                l.substr(d + 2, l.find(')', d) - d - 2);
    }
    ::pclose(pipe);
  }
  return text.empty() ? "no mDNS socket" : text;
}

// The records in each interface's cache, by type ("eth0.IPv4" -> "SRV" -> count), of a daemon
// started by startAvahiUnderBench whose process is `pid` (avahiOf), from the dump it writes on
// SIGUSR1; empty when none came.
using CacheSizes = std::map<std::string, std::map<std::string, long>>;
inline CacheSizes avahiCacheSizes(const CTestProcess& daemon, pid_t pid) {
  const std::size_t from = daemon.errors().size();
  if (pid == 0 || ::kill(pid, SIGUSR1) != 0) return {};
  // The dump ends with the last interface's cache; a quiet log for a moment says it is done.
  std::size_t seen = 0;
  for (int i = 0; i < 50; ++i) {
    const std::size_t now = daemon.errors().size();
    if (now > from && now == seen) break;
    seen = now;
    ::usleep(200'000);
  }
  CacheSizes sizes;
  std::istringstream lines(daemon.errors().substr(from));
  std::string interface;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t in = line.find("\tIN\t");
    if (line.rfind(";;; INTERFACE ", 0) == 0) {
      interface = line.substr(14, line.find(" ;;;") - 14);
      sizes[interface];
    } else if (!interface.empty() && in != std::string::npos) {
      ++sizes[interface][line.substr(in + 4, line.find(' ', in + 4) - in - 4)];
    }
  }
  return sizes;
}

// "eth0.IPv4 3043 (A 21, PTR 1021, SRV 1000, TXT 1000)" per interface of avahiCacheSizes,
// "no dump" when it is empty.
inline std::string cacheSizesText(const CacheSizes& sizes) {
  if (sizes.empty()) return "no dump";
  std::string text;
  for (const auto& [interface, types] : sizes) {
    long total = 0;
    std::string byType;
    for (const auto& [type, count] : types) {
      total += count;
      byType += (byType.empty() ? "" : ", ") + type + " " + std::to_string(count);
    }
    text += (text.empty() ? "" : "; ") + interface + " " + std::to_string(total) + " (" + byType + ")";
  }
  return text;
}

}  // namespace kavra::test
