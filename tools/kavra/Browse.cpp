// `kavra browse`: the services that one transport reports, as a table or JSON, once or as a
// stream of events.
#include <algorithm>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Advertising/IAdReceiver.h"
#include "Commands.h"
#include "CommandSupport.h"
#include "DOService/Client/CDOGenericClient.h"
#include "DOService/Client/IDOClient.h"
#include "Ostrix/CException.h"
#include "ServiceManager/IServiceManager.h"

namespace kavra::command {
namespace {

// Seconds between two reading passes of a polling transport: short, so that a listing needs
// only a little more than one broadcast interval.
constexpr double kUpdateFrequency = 0.25;
// Request and reply timeout of one probe.
constexpr double kProbeTimeout = 2.0;

// What a probe learnt of one service: its status bits and activity, or why it failed.
struct ProbeResult {
  // Set as the last step of a probe, so a failure halfway leaves it false even if status is
  // already filled. Test it before using any other field.
  bool reached = false;
  unsigned long status = 0;
  std::string activity;
  nlohmann::json activityJSON;
  std::string error;
};

// Queries the service itself rather than its record, without presenting an access key. Library and
// standard exceptions end up in the error field, so one dead service does not end a listing or an
// event stream.
ProbeResult probe(const IAdvertisement& ad) {
  ProbeResult result;
  try {
    const CURLRef url = ad.serviceAddress();
    // This exception is caught below like the others: it becomes the error text of this one
    // service and does not end the command.
    if (!url || !url->validURL()) throw CUsageError("no usable address");
    result.status = IDOClient::serviceStatus(url);
    CDOGenericClientRef client = CDOGenericClient::New(nullptr);
    client->setTimeouts(kProbeTimeout, kProbeTimeout);
    client->connect2(url);
    const IDOServiceStatusRef activity = client->currentActivity();
    client->disconnect();
    result.activity = activityText(*activity);
    result.activityJSON = activityJSON(*activity);
    result.reached = true;
  } catch (const ostrix::CException& exception) {
    result.error = exception.message();
  } catch (const std::exception& exception) {
    result.error = exception.what();
  }
  return result;
}

nlohmann::json probeJSON(const ProbeResult& result) {
  // A failed probe has only the "error" key, so a reader can tell the two forms apart by that key.
  if (!result.reached) return {{"error", result.error}};
  return {{"status", result.status},
          {"status_words", statusWordList(result.status)},
          {"activity", result.activityJSON}};
}

std::string probeText(const ProbeResult& result) {
  if (!result.reached) return "unreachable: " + result.error;
  return statusWords(result.status) + "; " + result.activity;
}

// Collects the services a manager knows, in service-ID order.
class CCollector : public IServiceManager::Listener {
 public:
  bool serviceAvailable(const IAdvertisementRef& ad) override {
    records.push_back(ad);
    return false;
  }
  void serviceUnavailable(const IAdvertisementRef&) override {}
  void serviceChanged(const IAdvertisementRef&) override {}

  std::vector<IAdvertisementRef> records;
};

// Column widths depend on every row, so all rows are built before the first is printed. With a
// probe, services are asked one after another while the rows are built, and the table appears only
// after the last has answered or failed.
void printTable(const std::vector<IAdvertisementRef>& records, bool withProbe) {
  std::vector<std::string> header{"NAME", "KIND", "HOST", "ADDRESS", "STATUS", "SESSION", "CAPTURED"};
  if (withProbe) header.emplace_back("PROBE");
  std::vector<std::vector<std::string>> rows{header};
  for (const IAdvertisementRef& ad : records) {
    // These cells must match the header in number and order, because widths has one entry per
    // header cell and is indexed by the position in the row. STATUS and CAPTURED come from the
    // record; only PROBE asks the service.
    std::vector<std::string> row{text(ad->serviceName()),    text(ad->serviceKind()),
                                 text(ad->serviceHost()),    addressText(*ad),
                                 statusWords(ad->serviceStatus()),
                                 text(ad->serviceSessionID()).empty() ? "-" : text(ad->serviceSessionID()),
                                 (ad->serviceStatus() & IDOService::kStatusCaptured) ? "yes" : "no"};
    if (withProbe) row.push_back(probeText(probe(*ad)));
    rows.push_back(std::move(row));
  }
  std::vector<std::size_t> widths(header.size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Pads to the widest cell plus two blanks: with "NAME" above "printer" the width is 7, so
      // "NAME" gets 7 - 4 + 2 = 5 blanks. The last cell gets none, so lines have no trailing
      // blanks.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    std::cout << line << "\n";
  }
  std::cout.flush();
}

// With no records the table is just its header line and the JSON is an empty array, so a JSON
// reader always gets one value.
void printList(const std::vector<IAdvertisementRef>& records, const BrowseOptions& options) {
  if (!options.json) {
    printTable(records, options.probe);
    return;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const IAdvertisementRef& ad : records) {
    nlohmann::json entry = recordJSON(*ad);
    if (options.probe) entry["probe"] = probeJSON(probe(*ad));
    list.push_back(std::move(entry));
  }
  printJSONLine(list);
}

// What differs between two records of one service, field by field, as name -> (old, new).
std::map<std::string, std::pair<std::string, std::string>> differences(const IAdvertisement& before,
                                                                       const IAdvertisement& after) {
  // Both records go through this one function, so their maps have the same keys and old.at() below
  // cannot throw. A field added here is compared and reported without further changes.
  const auto fields = [](const IAdvertisement& ad) {
    return std::map<std::string, std::string>{
        {"name", text(ad.serviceName())},
        {"kind", text(ad.serviceKind())},
        {"description", text(ad.serviceDescription())},
        {"host", text(ad.serviceHost())},
        {"address", addressText(ad)},
        {"status", statusWords(ad.serviceStatus())},
        {"session", text(ad.serviceSessionID())},
        {"data", text(ad.serviceData())},
        {"single-user", ad.serviceSingleUserMode()
                            ? "user " + std::to_string(ad.serviceSingleUserID())
                            : "off"},
    };
  };
  const auto old = fields(before);
  std::map<std::string, std::pair<std::string, std::string>> changed;
  for (const auto& [field, value] : fields(after)) {
    // Values are compared as display text: a status going from no bits to captured is stored as
    // "status" -> ("none", "captured").
    if (old.at(field) != value) changed[field] = {old.at(field), value};
  }
  return changed;
}

// Prints one line per event of the manager, with a time stamp. Events arrive on the receiver's
// thread, one at a time.
class CEventPrinter : public IServiceManager::Listener {
 public:
  explicit CEventPrinter(const BrowseOptions& options) : _options(options) {}

  bool serviceAvailable(const IAdvertisementRef& ad) override {
    // Remembers the record so that a later change can be compared with it.
    _known[text(ad->serviceID())] = ad;
    print("available", *ad, {});
    return false;
  }
  void serviceUnavailable(const IAdvertisementRef& ad) override {
    _known.erase(text(ad->serviceID()));
    print("unavailable", *ad, {});
  }
  void serviceChanged(const IAdvertisementRef& ad) override {
    // For an ID not seen before, operator[] inserts a null handle; the change is then printed
    // without differences. The reference points into the map, so the assignment below updates the
    // stored record.
    IAdvertisementRef& before = _known[text(ad->serviceID())];
    const auto changes = before ? differences(*before, *ad) : decltype(differences(*ad, *ad)){};
    // Must follow the comparison, or the new record would be compared with itself.
    before = ad;
    print("changed", *ad, changes);
  }

 private:
  void print(const char* event, const IAdvertisement& ad,
             const std::map<std::string, std::pair<std::string, std::string>>& changes) {
    // A withdrawn service is not probed. The event is converted to std::string so that the text is
    // compared, not the pointers.
    const bool probing = _options.probe && std::string(event) != "unavailable";
    // The probe runs inside the listener call, so the next event waits until it has answered or
    // failed.
    const ProbeResult probed = probing ? probe(ad) : ProbeResult{};
    if (_options.json) {
      nlohmann::json line{{"time", timeStamp()}, {"event", event}, {"service", recordJSON(ad)}};
      // "changes" and "probe" are left out when there is nothing to tell, so a reader must treat
      // both keys as optional.
      if (!changes.empty()) {
        nlohmann::json what = nlohmann::json::object();
        for (const auto& [field, values] : changes) {
          what[field] = {{"from", values.first}, {"to", values.second}};
        }
        line["changes"] = what;
      }
      if (probing) line["probe"] = probeJSON(probed);
      printJSONLine(line);
      return;
    }
    std::string line = timeStamp() + " " + event + " " + text(ad.serviceName()) + " (" +
                       text(ad.serviceKind()) + ") at " + addressText(ad);
    // Only a new service shows its whole status; a later change of status appears among the
    // differences.
    if (std::string(event) == "available") line += " status " + statusWords(ad.serviceStatus());
    for (const auto& [field, values] : changes) {
      line += "; " + field + " '" + values.first + "' -> '" + values.second + "'";
    }
    if (probing) line += "; probe: " + probeText(probed);
    std::cout << line << std::endl;
  }

  // A reference, so the options must outlive the printer.
  const BrowseOptions& _options;
  // The last record seen of each present service, by service ID.
  std::map<std::string, IAdvertisementRef> _known;
};

}  // namespace

int runBrowse(const BrowseOptions& options) {
  const IAdvertisement::AdvertisementKind kind = transportKind(options.transport);
  const CSignalWaiter signals;  // before the manager starts the receiver's thread
  IServiceManagerRef manager = IServiceManager::New(
      kind, options.scope, options.kind.empty() ? ostrix::CStringRef() : ostrix::CSTR(options.kind),
      kUpdateFrequency, IAdReceiver::kDefaultAgingThreshold);
  if (options.watch) {
    CEventPrinter printer(options);
    // Registered before listening starts so that no early event is missed, and removed after it
    // stops, before the printer goes out of scope.
    manager->addListener(printer, false);
    manager->startListening();
    signals.wait(std::chrono::milliseconds(-1));
    manager->stopListening();
    manager->removeListener(printer);
    return kExitSuccess;
  }
  manager->startListening();
  // Converts seconds to whole milliseconds, 2.5 becoming 2500. The result is ignored: a signal
  // only cuts the listening short, and what was found by then is still printed. A value that
  // converts to a negative count waits until a signal comes.
  signals.wait(std::chrono::milliseconds(static_cast<long long>(options.timeout * 1000)));
  manager->stopListening();
  CCollector collector;
  manager->forEachService(collector);
  printList(collector.records, options);
  return kExitSuccess;
}

}  // namespace kavra::command
