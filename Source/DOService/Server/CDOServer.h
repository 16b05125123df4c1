// The server half of a remote service: it vends one object over a local name or a TCP port,
// answers the service operations, guards them with access and capture keys, and advertises
// the service with its current status.
#pragma once

#include "Advertising/IAdvertiser.h"
#include "DOService/Server/IDOServer.h"
#include "DOService/Server/ServiceCaptureTimer.h"
#include "DOService/Service/CDOService.h"
#include "Ostrix/CString.h"
#include "Ostrix/CURL.h"
#include "Ostrix/KavraExport.h"
#include "Platform/CConnection.h"
#include "Platform/CReceivePort.h"

namespace kavra {

// A new server is not published, not advertising, not captured, and busy until its owner calls
// setBusy(false). Its status bits (status()) are the sum of IDOService::kStatusLocal (no
// network scope: unpublished, no advertiser, or an advertiser without kAdScopeNetwork),
// kStatusProtected (an access key is in force), kStatusCaptured and kStatusKeyConfigured.
//
// Threads: see IDOServer. Remote calls run on the run loop of the thread that published the
// server; the capture timer on that of the thread that captured it.
class KAVRA_EXPORT CDOServer : public virtual IDOServer {
 public:
  // Publish modes.
  enum PublishMode { kNotPublished = 0, kPublishedUsingMach = 1, kPublishedUsingTCP = 2 };

  // A server for `vendedObject` (the server keeps it until it is destroyed; null: the server
  // makes a plain CDOService around itself, the usual case). `name`, `kind` and `description`
  // are required; a null or empty `uniqueID` gets a new UUID text. `listener` (may be null) is
  // not owned. Throws CNullPointerException for a missing name, kind or description. The first
  // server of the process makes NSConnectionCleanup observe every connection death.
  CDOServer(const CDOServiceRef& vendedObject, const ostrix::CStringRef& name,
            const ostrix::CStringRef& kind, const ostrix::CStringRef& description,
            const ostrix::CStringRef& uniqueID, IDOServer::CaptureListener* listener);
  // Ends a capture timer, stops advertising, unpublishes, then destroys the vended object.
  // May run on another thread than the one serving the connections: it first waits for a call
  // under way there to end (later ones are answered "service is null"), and the vended object
  // then goes on that loop, after the connections. A subclass that serves calls with members
  // of its own detaches the vended object (CDOService::detach) in its own destructor.
  ~CDOServer() override;
  CDOServer(const CDOServer&) = delete;
  CDOServer& operator=(const CDOServer&) = delete;

  // --- IDOService ---
  // Stores both timeouts (seconds) and applies them to the published connections. Throws
  // CParamException unless both are greater than 0.
  void setTimeouts(double requestTimeout, double replyTimeout) override;
  // While not captured: succeeds without an access key, or with it; else 0xFE011400 "access key
  // mismatch". While captured only the capture key opens: else "capture key mismatch",
  // 0xFE011600 when an access key is in force and 0xFE011500 when not. A null key is "".
  void authenticate(const ostrix::CStringRef& key) override;
  // Captures the service: a non-empty `key` becomes the capture key, else the earlier one
  // stays, else a new UUID text is made. `seconds` > 0 ends the capture after that many
  // seconds (timer on the calling thread's run loop); only an untimed capture (0) is announced
  // to the listener. Refreshes the advertisement; returns the capture key.
  ostrix::CStringRef capture(long seconds, const ostrix::CStringRef& key) override;
  // Ends a capture (nothing when not captured); the capture key stays for the next capture.
  void uncapture() override;
  bool captured() const override { return _captured; }
  bool busy() const override { return _busy; }
  ostrix::CStringRef name() const override { return _name; }
  ostrix::CStringRef kind() const override { return _kind; }
  ostrix::CStringRef description() const override { return _description; }
  // "mach://<name>" over a local name; "tcp://<host>:<port>" over TCP, the host 127.0.0.1 while
  // kStatusLocal is set, else this machine's IPv4 address; null when not published.
  CURLRef address() const override;
  ostrix::CStringRef uniqueID() const override { return _uniqueID; }
  ostrix::CStringRef sessionID() const override { return _sessionID; }
  unsigned long status() const override;
  // Null in this class.
  ostrix::CStringRef info() const override;
  IDOServiceStatusRef currentActivity() const override { return _currentActivity; }
  IDOHostInfoClientRef hostInfo(bool flag, double timeout1, double timeout2) const override;
  bool serviceSingleUserMode() const override { return _singleUserMode; }
  int serviceSingleUserID() const override { return _singleUserID; }

  // --- IDOServer ---
  void setName(const ostrix::CStringRef& name) override;
  void setAccessKey(const ostrix::CStringRef& oldKey, const ostrix::CStringRef& newKey) override;
  void setCurrentActivity(const IDOServiceStatusRef& status) override;
  void setServiceSingleUserMode(bool mode) override;
  void setServiceSingleUserID(int userID) override;
  void publishUsingMach() override;
  unsigned short publish(unsigned short port, bool searchFreePort) override;
  void unpublish() override;
  bool published() const override { return _published; }
  void startAdvertising(IAdvertisement::AdvertisementKind kind, unsigned long scope,
                        int repeatRatio) override;
  void stopAdvertising() override;
  bool advertising(unsigned long* scope) const override { return isAdvertising(scope); }

  // The data text of the advertisement; empty in this class.
  virtual ostrix::CStringRef adMessage() const;

  // Sets the access key without authenticating (null or empty: none) and the key-configured
  // flag; the key set through setAccessKey is kept, and the advertisement is not refreshed.
  void overrideAccessKey(const ostrix::CStringRef& key, bool keyConfigured);
  void setBusy(bool busy) { _busy = busy; }
  // Hands the current record to the advertiser, when published with an advertiser.
  void updateAdvertisement();
  bool isAdvertising(unsigned long* scope) const;
  // Settings (docs/configuration.md) of each server connection: the most clients open at once
  // (beyond it new ones are closed, with one console line), and the TCP keepalive time within
  // which a peer that vanished is dropped.
  static constexpr const char* kMaxConnectionsKey = "server-max-connections";
  static constexpr long kDefaultMaxConnections = 1024;
  static constexpr const char* kKeepaliveKey = "server-keepalive-seconds";
  static constexpr long kDefaultKeepaliveSeconds = 120;
  static constexpr const char* kReplyBudgetKey = "server-reply-budget-mib";
  static constexpr long kDefaultReplyBudgetMiB = 64;

  // Opens the server connection of `slot` (0: local name or IPv4, 1: IPv6) on `port`. Throws
  // 0xFE010300 "no receive port" for a null port, CNSException when the connection cannot be
  // made, CParamException for another slot.
  void connect(const CReceivePortRef& port, int slot);

  PublishMode publishMode() const noexcept { return _publishMode; }
  // The TCP port published on; 0 unless published over TCP.
  unsigned short tcpPort() const noexcept { return _tcpPort; }
  // The vended object.
  const CDOServiceRef& vendedObject() const noexcept { return _vendedObject; }
  // The clients connected now, over both slots (their server connections' record).
  std::size_t clientConnectionCount() const;

 protected:
  // Makes the advertiser that startAdvertising uses: IAdvertiser::New with the given kind and
  // scope, the default broadcast interval and the servers' group and port. A seam for
  // subclasses and tests that need another transport.
  virtual IAdvertiserRef newAdvertiser(IAdvertisement::AdvertisementKind kind,
                                       unsigned long scope);

 protected:
  // Replaces the vended object, for subclasses whose vended object answers more than the
  // service's protocol: a subclass cannot hand one made around itself to this constructor, so
  // it makes it in its own constructor and sets it here, before publishing. Throws 0xFE010F00
  // when published, CNullPointerException for a null object.
  void setVendedObject(const CDOServiceRef& vendedObject);

 private:
  void tellListener(bool captured) noexcept;
  // updateAdvertisement() after a change that has taken effect: a failure to advertise it
  // (a record the transport cannot carry, ...) is written to the console instead of failing
  // the operation, which the caller would otherwise think undone.
  void refreshAdvertisement(const char* operation) noexcept;
  // unpublish(): stops advertising and withdraws the record, whose address no longer leads
  // anywhere.
  void withdrawAdvertisement() noexcept;
  void endCaptureTimer() noexcept;
  // Closes both slots' connections and ports (failed attempts, unpublish).
  void closeConnections() noexcept;
  // One attempt of publish(): both ports on `port` (updated to the chosen one). `ipv4Opened`
  // tells a failure on the IPv6 side.
  void openTCPPorts(unsigned short& port, bool& ipv4Opened);

  IDOServer::CaptureListener* _captureListener;
  bool _listenerTold = false;
  CDOServiceRef _vendedObject;
  ostrix::CStringRef _configuredAccessKey;
  ostrix::CStringRef _accessKey;
  ostrix::CStringRef _captureKey;
  IDOServiceStatusRef _currentActivity;
  ostrix::CStringRef _name;
  ostrix::CStringRef _kind;
  ostrix::CStringRef _description;
  bool _singleUserMode = false;
  int _singleUserID = -1;
  ostrix::CStringRef _uniqueID;
  ostrix::CStringRef _sessionID;
  IAdvertisement::AdvertisementKind _advertisementKind;
  IAdvertiserRef _advertiser;
  double _requestTimeout;
  double _replyTimeout;
  bool _published = false;
  bool _captured = false;
  bool _busy = true;
  bool _keyConfigured = false;
  ServiceCaptureTimerRef _captureTimer;
  CReceivePortRef _receivePorts[2];
  CConnectionRef _connections[2];
  CRunLoopRef _connectionsLoop;  // the loop that serves them (the publishing thread's)
  PublishMode _publishMode = kNotPublished;
  unsigned short _tcpPort = 0;
};

}  // namespace kavra
