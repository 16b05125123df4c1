// The subcommands of `kavra`: what each takes from the command line and the function that runs
// it. Each returns the exit status; failures are thrown (main reports them as one line).
#pragma once

#include <string>

namespace kavra::command {

struct BrowseOptions {
  std::string transport = "default";
  std::string kind;        // only records of this kind (a kind ending in '.' or ':' is a prefix)
  unsigned long scope = 3;
  bool watch = false;
  bool json = false;
  bool probe = false;
  // Seconds of listening before the list is printed: a multicast advertiser sends its full
  // record every other broadcast (every 4 s by default), repeats that name only the ID between.
  double timeout = 5.0;
};
int runBrowse(const BrowseOptions& options);

struct StatusOptions {
  std::string url;
  std::string keyFile;
  bool json = false;
  double timeout = 10.0;   // request and reply timeout of the connection
};
int runStatus(const StatusOptions& options);

struct QueryOptions {
  std::string url;
  std::string method;
  std::string argument;
  bool hasArgument = false;
  std::string keyFile;
  bool json = false;
  double timeout = 10.0;
};
int runQuery(const QueryOptions& options);

struct AdvertiseOptions {
  std::string transport = "default";
  std::string kind;
  std::string name;
  std::string address;
  std::string description;
  std::string data;
  std::string id;          // a new UUID when empty
  unsigned long scope = 3;
};
int runAdvertise(const AdvertiseOptions& options);

}  // namespace kavra::command
