// `kavra status URL`: what one service says of itself: status bits, name, kind, capture and its
// current activity.
#include <iostream>

#include "Commands.h"
#include "CommandSupport.h"
#include "DOService/Client/CDOGenericClient.h"
#include "DOService/Service/PDOService.h"

namespace kavra::command {
namespace {

// A plain client that also asks the server for its kind (a client's own kind() names the kind
// it was made for, not the one the server reports).
class CStatusClient : public CDOGenericClient {
 public:
  // The constructor is private, so a client is always created here and is held by a shared
  // reference from the start.
  static ostrix::TSharedRef<CStatusClient> New() {
    return ostrix::TSharedRef<CStatusClient>(new CStatusClient());
  }
  // The request carries one null text argument as a slot for the answer: once `sendMessage`
  // returns, the kind is read from that same `arguments[0]`. It needs an authenticated connection,
  // so call it between `connectClient` and `disconnect`.
  std::string serverKind() const {
    requireAuthenticatedConnection();
    CRemoteArguments arguments{CRemoteValue::nullText()};
    sendMessage(PDOService::kKind, arguments);
    return text(arguments[0].stringValue());
  }

 private:
  CStatusClient() : CDOGenericClient(nullptr) {}
};

}  // namespace

// Every answer is gathered into locals before anything is printed. If a request throws halfway,
// the exception goes up to `main` and standard output stays empty, so a reader of `--json` never
// gets half an object.
int runStatus(const StatusOptions& options) {
  const CURLRef url = serviceURL(options.url);
  const ostrix::CStringRef key = readAccessKey(options.keyFile);
  auto client = CStatusClient::New();
  // One option supplies both timeouts, and they are set first so that they are already in place
  // when `connectClient` runs.
  client->setTimeouts(options.timeout, options.timeout);
  connectClient(*client, options.url, url, key);
  const unsigned long status = client->status();
  const std::string name = text(client->name());
  const std::string kind = client->serverKind();
  const std::string id = text(client->uniqueID());
  const std::string description = text(client->description());
  const std::string session = text(client->sessionID());
  const bool captured = client->captured();
  const bool busy = client->busy();
  const IDOServiceStatusRef activity = client->currentActivity();
  // Nothing below asks the client again; both output forms work from the values collected above,
  // so a new field has to be fetched before this line.
  client->disconnect();

  if (options.json) {
    printJSONLine({{"url", options.url},
                   {"status", status},
                   {"status_words", statusWordList(status)},
                   {"name", name},
                   {"kind", kind},
                   {"id", id},
                   {"description", description},
                   {"session", session},
                   {"captured", captured},
                   {"busy", busy},
                   {"activity", activityJSON(*activity)}});
    return kExitSuccess;
  }
  // An empty session is shown as "-" here, while the JSON form keeps the empty string.
  std::cout << "status:      " << statusWords(status) << " (" << status << ")\n"
            << "name:        " << name << "\n"
            << "kind:        " << kind << "\n"
            << "id:          " << id << "\n"
            << "description: " << description << "\n"
            << "session:     " << (session.empty() ? "-" : session) << "\n"
            << "captured:    " << (captured ? "yes" : "no") << "\n"
            << "busy:        " << (busy ? "yes" : "no") << "\n"
            << "activity:    " << activityText(*activity) << std::endl;
  return kExitSuccess;
}

}  // namespace kavra::command
