// What the subcommands of `kavra` share: their errors and exit statuses, access keys, transports,
// service URLs, signals, time stamps and the words and JSON of an advertisement record.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Advertising/IAdvertisement.h"
#include "DOService/Client/IDOClient.h"
#include "DOService/IDOServiceStatus.h"
#include "Ostrix/CString.h"
#include "Ostrix/CURL.h"

namespace kavra::command {

// Exit statuses: success, a failure of the work, a command line that makes no sense.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Thrown for a command line that parses but cannot be used (a bad URL, an unreadable key file);
// main reports it as one line and exits with kExitUsage.
class CUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The access key: the first line of `keyFile` when one is named (CUsageError when it cannot be
// read), else the environment variable KAVRA_ACCESS_KEY, else null. Keys never come from the
// command line, where every user of the machine can read them.
ostrix::CStringRef readAccessKey(const std::string& keyFile);

// The names of --transport and the kinds they stand for.
IAdvertisement::AdvertisementKind transportKind(const std::string& name);
// "dns-sd", "multicast" or "local" for a kind (the default kind is resolved first).
std::string transportName(IAdvertisement::AdvertisementKind kind);
const std::vector<std::string>& transportNames();

// A service URL that a client can connect to: "tcp://HOST:PORT" or "mach://NAME". Throws
// CUsageError naming the text otherwise.
CURLRef serviceURL(const std::string& text);

// Connects `client` to the service at `url` (as the user wrote it: `text`) and authenticates
// with `key`. A connection that cannot be made and a key that the service refuses are thrown
// as std::runtime_error naming the URL (and, for a key, where keys come from).
void connectClient(IDOClient& client, const std::string& text, const CURLRef& url,
                   const ostrix::CStringRef& key);

// Blocks SIGINT and SIGTERM in the calling thread, so in every thread started after it (call
// it before the library starts its threads); wait() then takes them synchronously.
class CSignalWaiter {
 public:
  CSignalWaiter();
  // The signal that arrived, or 0 when `timeout` passed first (a negative timeout waits for
  // ever).
  int wait(std::chrono::milliseconds timeout) const;
};

// Now as "2026-12-24T16:30:01.123Z".
std::string timeStamp();

// The status bits of a service in words: "local", "protected", "captured", "key-configured",
// joined by ','; "none" when no bit is set.
std::string statusWords(unsigned long status);
std::vector<std::string> statusWordList(unsigned long status);

// Text of a string handle; "" for null.
std::string text(const ostrix::CStringRef& value);
std::string addressText(const IAdvertisement& ad);

// One record as a JSON object: id, name, kind, description, host, address, status (a number),
// status_words, session, data, captured.
nlohmann::json recordJSON(const IAdvertisement& ad);
// A progress record as a JSON object: message, percent, seconds_remaining, state, stage,
// request.
nlohmann::json activityJSON(const IDOServiceStatus& activity);
// "message 42%" of a progress record.
std::string activityText(const IDOServiceStatus& activity);

// One JSON value on one line of standard output, flushed; bytes that are not UTF-8 are replaced.
void printJSONLine(const nlohmann::json& value);

}  // namespace kavra::command
