// `kavra query URL METHOD [ARG]`: one XML query to a query service; its result on standard
// output (the method's text, or its markup as it came).
#include <iostream>

#include "Commands.h"
#include "CommandSupport.h"
#include "XMLDOService/Client/CXMLDOClient.h"

namespace kavra::command {

int runQuery(const QueryOptions& options) {
  const CURLRef url = serviceURL(options.url);
  const ostrix::CStringRef key = readAccessKey(options.keyFile);
  CXMLDOClient client(nullptr);
  client.setTimeouts(options.timeout, options.timeout);
  connectClient(client, options.url, url, key);
  const IXMLDOResultRef result =
      client.doQuery(options.method.c_str(), options.hasArgument ? ostrix::CSTR(options.argument)
                                                                 : ostrix::CStringRef());
  client.disconnect();
  const std::string answer = text(result->result());
  if (options.json) {
    printJSONLine({{"method", text(result->method())}, {"result", answer}});
  } else {
    std::cout << answer << std::endl;
  }
  return kExitSuccess;
}

}  // namespace kavra::command
