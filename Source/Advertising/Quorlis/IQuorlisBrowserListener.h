// What a CQuorlisBrowser tells about its browse.
#pragma once

#include "Ostrix/CSharedObject.h"

namespace kavra {

class CQuorlisBrowser;
using CQuorlisBrowserRef = ostrix::TSharedRef<CQuorlisBrowser>;
class CQuorlisAdvertisement;
using CQuorlisAdvertisementRef = ostrix::TSharedRef<CQuorlisAdvertisement>;

// Start and stop reports come from start() and stop() themselves, with the browser's lock
// held; finds and removals on the thread that started the browse, while its run loop runs,
// without it. `moreComing` is true while further replies of the same burst follow at once.
// Not owned by the browser; a listener must not wait for another thread that needs the
// browser.
class IQuorlisBrowserListener {
 public:
  virtual void browserDidStart(const CQuorlisBrowserRef& browser) = 0;
  virtual void browserDidNotStart(const CQuorlisBrowserRef& browser) = 0;
  virtual void browserDidStop(const CQuorlisBrowserRef& browser) = 0;
  // A new instance object for each reply, so one instance seen on two interfaces is found
  // twice (and removed twice).
  virtual void didFindService(const CQuorlisAdvertisementRef& instance, bool moreComing) = 0;
  virtual void didRemoveService(const CQuorlisAdvertisementRef& instance, bool moreComing) = 0;

 protected:
  ~IQuorlisBrowserListener() = default;
};

}  // namespace kavra
