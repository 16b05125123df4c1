/*
 * Builds a description of the machine behind a URL, doing all the work in the constructor so that
 * the finished object only hands out stored values. New checks its arguments first, because the
 * constructor uses the URL's host without testing it. The host is then either a "mach" name,
 * answered from this machine's own data, or a numeric address or a name, each looked up in the
 * opposite direction. Resolver calls can block for long, so they run on a detached thread with a
 * bounded wait.
 */
#include "KavraSupport/IDOHostInfoClient.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "KavraSupport/CNetworkUtils.h"
#include "Ostrix/CException.h"
#include "Ostrix/CInetAddress.h"

namespace kavra {
namespace {

using ostrix::CStringRef;

// Longest wait handed to the clock; longer time-outs wait this long (about 30 years).
constexpr double kLongestWaitSeconds = 1e9;

// What a lookup found: the texts, or why there are none.
struct LookupResult {
  std::vector<std::string> values;
  std::string error;
};

// Runs `lookup` on a thread of its own and waits at most `seconds` for it. A lookup still
// running then is abandoned: it finishes on its own thread and its result is dropped.
std::optional<LookupResult> runBounded(std::function<LookupResult()> lookup, double seconds) {
  // Owned jointly by the caller and the thread: after a time-out the caller returns, and the late
  // thread still needs a live mutex and result to write to. For the same reason `lookup` must own
  // all it uses, so the callers capture their strings by value.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<LookupResult> result;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, lookup = std::move(lookup)] {
      LookupResult found = lookup();
      std::lock_guard guard(shared->mutex);
      shared->result = std::move(found);
      shared->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // Counts as a finished lookup that has an error, not as a time-out.
    return LookupResult{{}, std::string("no thread for the lookup: ") + e.what()};
  }
  std::unique_lock guard(shared->mutex);
  // The cap keeps the conversion to the clock's units from overflowing. The predicate covers a
  // result stored before the wait starts as well as spurious wake-ups.
  shared->done.wait_for(guard, std::chrono::duration<double>(std::min(seconds, kLongestWaitSeconds)),
                        [&] { return shared->result.has_value(); });
  return shared->result;
}

LookupResult resolveName(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int error = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (error != 0) return {{}, gai_strerror(error)};
  LookupResult result;
  for (addrinfo* a = list; a; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    // Dropping the zone can make two entries equal, for example fe80::1 seen on two interfaces, so
    // repeats are filtered after this step.
    std::string numeric = CNetworkUtils::numericHost(text);
    if (numeric.empty()) numeric = text;
    if (std::find(result.values.begin(), result.values.end(), numeric) == result.values.end())
      result.values.push_back(numeric);
  }
  freeaddrinfo(list);
  return result;
}

LookupResult nameOfAddress(const std::string& numeric) {
  addrinfo hints{};
  // Only parses the text into a socket address; the name service is first asked by getnameinfo
  // below.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  int error = getaddrinfo(numeric.c_str(), nullptr, &hints, &list);
  if (error != 0) return {{}, gai_strerror(error)};
  char name[NI_MAXHOST];
  // NI_NAMEREQD makes a missing name an error; otherwise the address text would come back as if it
  // were a name.
  error = getnameinfo(list->ai_addr, list->ai_addrlen, name, sizeof name, nullptr, 0, NI_NAMEREQD);
  freeaddrinfo(list);
  if (error != 0) return {{}, gai_strerror(error)};
  return {{name}, {}};
}

class CDOHostInfoClient : public IDOHostInfoClient {
 public:
  CDOHostInfoClient(const CURLRef& url, bool lookUpNames, double addressTimeout,
                    double nameTimeout)
      : _url(url) {
    if (url->getScheme() && url->getScheme()->getStringRef() == "mach") {
      _hostName = ostrix::CInetAddress::getHostName(false);
      for (const auto& a : CNetworkUtils::localAddresses()) addAddress(a);
      _isLocal = true;
      return;
    }
    const std::string host = url->getHostName()->getStringRef();
    const std::string numeric = CNetworkUtils::numericHost(host);
    if (!numeric.empty()) {
      addAddress(numeric);
      // The address text stands in as the name until a lookup finds a better one, so a failed or
      // skipped lookup leaves it in place.
      _hostName = ostrix::CSTR(numeric);
      if (lookUpNames) {
        if (auto found = lookup([numeric] { return nameOfAddress(numeric); }, nameTimeout);
            found && !found->values.empty())
          _hostName = ostrix::CSTR(found->values.front());
      }
    } else {
      _hostName = ostrix::CSTR(host);
      if (lookUpNames) {
        if (auto found = lookup([host] { return resolveName(host); }, addressTimeout))
          for (const auto& a : found->values) addAddress(a);
      }
    }
    _isLocal = CNetworkUtils::isLocalAddress(url) ||
               std::any_of(_addresses.begin(), _addresses.end(), [](const CStringRef& a) {
                 return CNetworkUtils::isLocalHost(a->getStringRef());
               });
  }

  CURLRef url() const override { return _url; }
  CStringRef hostName() const override { return _hostName; }
  const std::vector<CStringRef>& addresses() const override { return _addresses; }
  bool isLocal() const override { return _isLocal; }
  bool isResolved() const override { return _resolved; }
  CStringRef error() const override { return _error; }

 private:
  void addAddress(const std::string& numeric) {
    if (std::none_of(_addresses.begin(), _addresses.end(),
                     [&](const CStringRef& a) { return a->getStringRef() == numeric; }))
      _addresses.push_back(ostrix::CSTR(numeric));
  }

  // One lookup within its time-out; records a failure or a time-out.
  std::optional<LookupResult> lookup(std::function<LookupResult()> work, double seconds) {
    // A skipped lookup leaves the object unresolved, just as a time-out does.
    if (seconds <= 0) {
      fail("not looked up (no time allowed)");
      return std::nullopt;
    }
    auto found = runBounded(std::move(work), seconds);
    if (!found) {
      fail("timed out");
    } else if (!found->error.empty() && !_error) {
      // `_resolved` stays true here: an unknown host gives an error and no addresses, yet the
      // lookup did finish.
      _error = ostrix::CSTR(found->error);  // finished in time, with nothing found
    }
    return found;
  }

  void fail(const std::string& why) {
    _resolved = false;
    if (!_error) _error = ostrix::CSTR(why);
  }

  CURLRef _url;
  CStringRef _hostName;
  std::vector<CStringRef> _addresses;
  bool _isLocal = false;
  bool _resolved = true;
  CStringRef _error;
};

}  // namespace

IDOHostInfoClientRef IDOHostInfoClient::New(const CURLRef& url, bool lookUpNames,
                                            double addressTimeout, double nameTimeout) {
  if (!url) throw ostrix::CNullPointerException("Error: url is null!");
  if (!url->validURL() || !url->getHostName()) {
    ostrix::CParamException e;
    e.concatMessage("hostInfo: \"%s\" is not a service URL", url->getString()->getCharPtr());
    throw e;
  }
  // NaN fails every comparison, so it would pass the `seconds <= 0` test and reach the timed wait.
  if (std::isnan(addressTimeout) || std::isnan(nameTimeout))
    throw ostrix::CParamException("hostInfo: a time-out is not a number");
  return IDOHostInfoClientRef(new CDOHostInfoClient(url, lookUpNames, addressTimeout, nameTimeout));
}

}  // namespace kavra
