// DNS-SD benchmarks on isolated test hosts (see docs/performance.md, section "DNS-SD"), beside
// avahi's own tools in the same run:
//  1. from the registration call on host 1 to the first resolve reply on host 2 (a resolution
//     waiting there already), against avahi-publish on host 1 to the resolved line of a running
//     avahi-browse -rp on host 2;
//  2. from a text-record update on host 1 to the resolve reply with the new text on host 2.
// Run as root (test hosts): build/bench/bench_DNSServiceDiscoveryBench [--quick]
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/DNSServiceDiscovery.h"
#include "support/CAgentLineLoop.h"
#include "BenchStats.h"
#include "support/CTestAgent.h"
#include "support/CTestHosts.h"

using namespace kavra;
using namespace kavra::test;
using namespace std::chrono_literals;

namespace {

const char* const kType = "_tsk._tcp.";

long long nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string wireForm(const std::string& text) {
  return std::string(1, static_cast<char>(text.size())) + text;  // texts here are short
}

void confirmed(DNSServiceRegistrationReplyErrorType error, void* context) {
  agentSay((error ? "regerror " : "registered ") + *static_cast<std::string*>(context));
}

// Input: "register NAME TEXT", "update NAME TEXT". Output: "t NAME MICROS" at each call.
KAVRA_TEST_AGENT(benchPublish) {
  std::map<std::string, std::pair<dns_service_discovery_ref, std::unique_ptr<std::string>>> refs;
  agentSay("ready");
  agentRunLoopWithLines([&](const std::string& line) {
    std::istringstream in(line);
    std::string verb, name, text;
    in >> verb >> name >> text;
    agentSay("t " + name + " " + std::to_string(nowMicros()));
    if (verb == "register") {
      auto& [ref, context] = refs[name];
      context = std::make_unique<std::string>(name);
      ref = DNSServiceRegistrationCreate(name.c_str(), kType, "", htons(7000), text.c_str(),
                                         confirmed, context.get());
    } else {
      std::string wire = wireForm(text);
      DNSServiceRegistrationUpdateRecord(refs.at(name).first, 0, static_cast<uint16_t>(wire.size()),
                                         wire.data(), 90);
    }
  });
  for (auto& [name, r] : refs) DNSServiceDiscoveryDeallocate(r.first);
  return 0;
}

void resolved(sockaddr*, sockaddr* address, const char* text, DNSServiceDiscoveryReplyFlags,
              void* context) {
  if (address->sa_family != AF_INET) return;
  agentSay("r " + *static_cast<std::string*>(context) + " " + std::to_string(nowMicros()) + " " +
           text);
}

// Input: "resolve NAME". Output: "r NAME MICROS TEXT" for each IPv4 reply.
KAVRA_TEST_AGENT(benchResolve) {
  std::vector<std::pair<dns_service_discovery_ref, std::unique_ptr<std::string>>> refs;
  agentSay("ready");
  agentRunLoopWithLines([&](const std::string& line) {
    std::string name = line.substr(line.find(' ') + 1);
    auto context = std::make_unique<std::string>(name);
    refs.emplace_back(DNSServiceResolverResolve(name.c_str(), kType, "", resolved, context.get()),
                      std::move(context));
    agentSay("resolving " + name);
  });
  for (auto& r : refs) DNSServiceDiscoveryDeallocate(r.first);
  return 0;
}

// The number after "PREFIX" on the line that begins with it (-1 if none).
long long stamp(const std::string& output, const std::string& prefix) {
  size_t at = output.find("\n" + prefix);
  if (at == std::string::npos) return -1;
  return std::stoll(output.substr(at + 1 + prefix.size()));
}


}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (CTestAgents::runIfAsked(argc, argv, status)) return status;
  if (std::string reason = CTestHosts::unavailableReason(); !reason.empty()) {
    std::cerr << "isolated test hosts unavailable: " << reason << "\n";
    return 77;
  }
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const int trials = quick ? 5 : 15;

  CTestHosts hosts(2, {.ipv6 = false});
  auto publisher = hosts.startAgent(1, "benchPublish");
  auto resolver = hosts.startAgent(2, "benchResolve");
  auto browse = hosts.start(2, {"avahi-browse", "-rp", "_tsk._tcp"});
  if (!publisher->waitForLine("ready", 10s) || !resolver->waitForLine("ready", 10s)) {
    std::cerr << publisher->report() << resolver->report();
    return 1;
  }

  CLatencies ours, avahi, update;
  for (int i = 0; i < trials; ++i) {
    // Ours: the resolution waits on host 2, then host 1 registers.
    const std::string name = "P" + std::to_string(i);
    resolver->send("resolve " + name + "\n");
    resolver->waitForLine("resolving " + name, 5s);
    publisher->send("register " + name + " x=1\n");
    if (resolver->waitForOutput("\nr " + name + " ", 10s))
      ours.ms.push_back((stamp(resolver->output(), "r " + name + " ") -
                         stamp(publisher->output(), "t " + name + " ")) / 1000.0);
    else
      ++ours.missed;

    // Avahi's tools: avahi-publish on host 1 until avahi-browse -rp on host 2 prints it.
    const std::string theirs = "A" + std::to_string(i);
    const auto start = std::chrono::steady_clock::now();
    auto published = hosts.start(1, {"avahi-publish", "-s", theirs, "_tsk._tcp", "7000", "x=1"});
    if (browse->waitForOutput("=;eth0;IPv4;" + theirs + ";", 10s))
      avahi.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    else
      ++avahi.missed;
  }

  // Text updates of P0, each waited for on host 2.
  for (int i = 0; i < trials * 2; ++i) {
    const std::string text = "v=" + std::to_string(i);
    const size_t seen = resolver->output().size();
    publisher->send("update P0 " + text + "\n");
    const std::string reply = " " + text + "\n";
    bool arrived = false;
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      resolver->waitForOutput(reply, 100ms);
      if (resolver->output().find(reply, seen) != std::string::npos) {
        arrived = true;
        break;
      }
    }
    if (!arrived) {
      ++update.missed;
      continue;
    }
    std::string out = resolver->output();
    size_t end = out.find(reply, seen);
    size_t begin = out.rfind("\nr P0 ", end);
    long long seenAt = std::stoll(out.substr(begin + 6));
    std::string pub = publisher->output();
    long long sentAt = std::stoll(pub.substr(pub.rfind("\nt P0 ") + 6));
    update.ms.push_back((seenAt - sentAt) / 1000.0);
  }

  std::cout << "DNS-SD on avahi-daemon, host 1 -> host 2, IPv4:\n"
            << "registration call -> first resolve reply (ours): " << ours.summary() << "\n"
            << "avahi-publish started -> avahi-browse -rp resolved: " << avahi.summary() << "\n"
            << "text update -> resolve reply with the new text: " << update.summary() << "\n";
  return 0;
}
