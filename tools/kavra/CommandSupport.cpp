// What the subcommands of `kavra` share (see CommandSupport.h).
#include "CommandSupport.h"

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "DOService/Service/IDOService.h"
#include "Ostrix/CException.h"

namespace kavra::command {

// A named key file takes precedence, and failing to read it is an error rather than a reason to
// try the environment. An empty file fails too, since getline finds no line, while a blank first
// line gives an empty key that is not null.
ostrix::CStringRef readAccessKey(const std::string& keyFile) {
  if (!keyFile.empty()) {
    std::ifstream in(keyFile);
    std::string key;
    if (!in || !std::getline(in, key)) throw CUsageError("cannot read the key file '" + keyFile + "'");
    return ostrix::CSTR(key);
  }
  const char* key = std::getenv("KAVRA_ACCESS_KEY");
  return key ? ostrix::CSTR(key) : ostrix::CStringRef();
}

namespace {

struct TransportName {
  const char* name;
  IAdvertisement::AdvertisementKind kind;
};
// Lookup by name, lookup by kind and the list of names all read this table, so a transport added
// here is known to all three.
constexpr TransportName kTransports[] = {
    {"default", IAdvertisement::kDefaultAdKind},
    {"dns-sd", IAdvertisement::kQuorlisAdKind},
    {"multicast", IAdvertisement::kMulticastAdKind},
    {"local", IAdvertisement::kDNCAdKind},
};

}  // namespace

IAdvertisement::AdvertisementKind transportKind(const std::string& name) {
  for (const auto& transport : kTransports) {
    if (name == transport.name) return transport.kind;
  }
  throw CUsageError("unknown transport '" + name + "'");
}

std::string transportName(IAdvertisement::AdvertisementKind kind) {
  // The default kind is replaced by the concrete one. The extra test in the loop keeps "default"
  // from being returned should the two constants be equal; the result is then "kind N", as for a
  // kind not in the table.
  if (kind == IAdvertisement::kDefaultAdKind) kind = IAdvertisement::kDefaultAdvertisementKind;
  for (const auto& transport : kTransports) {
    if (transport.kind == kind && kind != IAdvertisement::kDefaultAdKind) return transport.name;
  }
  return "kind " + std::to_string(static_cast<int>(kind));
}

const std::vector<std::string>& transportNames() {
  // Built once, on the first call, so the returned reference stays valid for later callers.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const auto& transport : kTransports) all.emplace_back(transport.name);
    return all;
  }();
  return names;
}

CURLRef serviceURL(const std::string& text) {
  CURLRef url = CURL::New(text.c_str());
  // An invalid URL gets an empty scheme, which fails both tests below and so ends in the same
  // error as a wrong scheme. A tcp URL also needs a port other than 0; a mach URL has no port
  // check.
  const std::string scheme = url->validURL() ? url->getScheme()->getStringRef() : std::string();
  if (scheme == "mach" || (scheme == "tcp" && url->getPortNumber() != 0)) return url;
  throw CUsageError("bad service URL '" + text + "' (expected tcp://HOST:PORT or mach://NAME)");
}

void connectClient(IDOClient& client, const std::string& text, const CURLRef& url,
                   const ostrix::CStringRef& key) {
  // Connecting and authenticating have separate handlers so that the message tells an unreachable
  // service from a refused key. Authentication is attempted even when the key is null.
  try {
    client.connect2(url);
  } catch (const ostrix::CException& error) {
    throw std::runtime_error("cannot reach " + text + ": " + error.message());
  }
  try {
    client.authenticate(key);
  } catch (const ostrix::CException& error) {
    throw std::runtime_error(text + " refused the access key (" + error.message() +
                             "); give it with --key-file FILE or KAVRA_ACCESS_KEY");
  }
}

CSignalWaiter::CSignalWaiter() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // The mask stays in place after the object is gone, as no destructor restores it. Without the
  // block, a signal could take its default action and end the process before the cleanup that
  // follows wait().
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// Builds the same set as the constructor; a signal added to one must be added to the other, since
// a signal waited for has to be blocked.
int CSignalWaiter::wait(std::chrono::milliseconds timeout) const {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // The deadline is fixed once, so an interrupted wait resumes with the time that is left instead
  // of starting again. A negative timeout never uses it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int signal = 0;
    if (timeout.count() < 0) {
      signal = sigwaitinfo(&signals, nullptr);
    } else {
      // Clamped at zero because a negative time is invalid for sigtimedwait. With zero it still
      // polls once, so a signal already pending is returned rather than lost.
      const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                                 std::chrono::steady_clock::duration::zero());
      // Splits the rest into whole seconds and nanoseconds: 1.5 s becomes 1 and 500000000.
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec wait{static_cast<time_t>(seconds.count()),
                          static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
      signal = sigtimedwait(&signals, nullptr, &wait);
    }
    if (signal > 0) return signal;
    if (errno == EAGAIN) return 0;
    // EINTR: another signal (a stop and continue) interrupted the wait; wait on.
  }
}

std::string timeStamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  // Converts to UTC, which the final Z promises, into a local buffer, so calls from several
  // threads do not disturb each other.
  gmtime_r(&now.tv_sec, &parts);
  char text[64];
  // tm counts years from 1900 and months from 0. Milliseconds are cut, not rounded: 123999999 ns
  // prints as 123.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                now.tv_nsec / 1000000);
  return text;
}

std::vector<std::string> statusWordList(unsigned long status) {
  struct Bit {
    unsigned long bit;
    const char* word;
  };
  // The order of this table is the order of the words in the result.
  static constexpr Bit kBits[] = {
      {IDOService::kStatusLocal, "local"},
      {IDOService::kStatusProtected, "protected"},
      {IDOService::kStatusCaptured, "captured"},
      {IDOService::kStatusKeyConfigured, "key-configured"},
  };
  std::vector<std::string> words;
  for (const Bit& bit : kBits) {
    if (status & bit.bit) words.emplace_back(bit.word);
  }
  // Bits above the lowest four are kept as one decimal number, so a status of 0x25 adds "other
  // bits 32".
  if (status & ~0xFUL) words.push_back("other bits " + std::to_string(status & ~0xFUL));
  return words;
}

std::string statusWords(unsigned long status) {
  std::string joined;
  for (const std::string& word : statusWordList(status)) joined += (joined.empty() ? "" : ",") + word;
  return joined.empty() ? "none" : joined;
}

std::string text(const ostrix::CStringRef& value) { return value ? value->getStringRef() : ""; }

std::string addressText(const IAdvertisement& ad) {
  const CURLRef address = ad.serviceAddress();
  return address ? text(address->getString()) : "";
}

nlohmann::json recordJSON(const IAdvertisement& ad) {
  // Each inner pair starts with a string, so the JSON library builds an object here, not an array.
  return {
      {"id", text(ad.serviceID())},
      {"name", text(ad.serviceName())},
      {"kind", text(ad.serviceKind())},
      {"description", text(ad.serviceDescription())},
      {"host", text(ad.serviceHost())},
      {"address", addressText(ad)},
      {"status", ad.serviceStatus()},
      {"status_words", statusWordList(ad.serviceStatus())},
      {"session", text(ad.serviceSessionID())},
      {"data", text(ad.serviceData())},
      {"captured", (ad.serviceStatus() & IDOService::kStatusCaptured) != 0},
  };
}

nlohmann::json activityJSON(const IDOServiceStatus& activity) {
  return {
      {"message", text(activity.displayMessage())},
      {"percent", activity.percentComplete()},
      {"seconds_remaining", activity.secondsRemaining()},
      {"state", static_cast<int>(activity.state())},
      {"stage", static_cast<int>(activity.stage())},
      {"request", text(activity.requestName())},
  };
}

std::string activityText(const IDOServiceStatus& activity) {
  const std::string message = text(activity.displayMessage());
  char percent[32];
  // %g drops needless zeros: 42.0 gives "42%" and 12.5 gives "12.5%".
  std::snprintf(percent, sizeof percent, "%g%%", activity.percentComplete());
  return (message.empty() ? std::string("(no message)") : message) + " " + percent;
}

void printJSONLine(const nlohmann::json& value) {
  // An indent of -1 puts the value on one line, and line breaks inside strings are escaped, so
  // readers can split the output by line. The library's default handler would throw on invalid
  // UTF-8, which text from other machines may contain.
  std::cout << value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

}  // namespace kavra::command
