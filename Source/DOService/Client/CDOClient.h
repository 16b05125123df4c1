// The client half of a remote service: one connection to a server, found by URL, over which
// every service operation is forwarded to the server's vended object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "Advertising/IAdReceiver.h"
#include "DOService/Client/IDOClient.h"
#include "Ostrix/CString.h"
#include "Ostrix/CURL.h"
#include "Ostrix/KavraExport.h"
#include "Platform/CConnection.h"
#include "Platform/CRemoteProtocol.h"
#include "Platform/CRemoteProxy.h"
#include "Platform/CRemoteValue.h"
#include "Platform/CSendPort.h"

namespace kavra {

// States: not connected -> connect2 -> connected, not authenticated -> authenticate ->
// authenticated -> disconnect (or a failed authenticate) -> not connected.
//
// Which operations need what: authenticate, info, currentActivity, serviceSingleUserMode,
// serviceSingleUserID and hostInfo need a connection (else CDOException 0xFE010700 "client not
// connected"); capture, uncapture, captured, busy, name, description, address, uniqueID,
// sessionID and status need an authenticated one (else 0xFE010800 "client not
// authenticated", and nothing is sent); kind answers from the client's own kind. A failed
// remote call other than authenticate leaves the connection as it was.
//
// Discovery (IDOClient's listening operations) runs a receiver of its own, tuned in to the
// client's kind, on the multicast group and port where servers advertise
// (IDOServer::kAdvertisingGroup, kAdvertisingPort; only the multicast transport uses them).
// Destroying the client disconnects it and stops listening.
//
// Threads: no lock; one thread at a time (see IDOClient). The receiver collects records on
// threads of its own; listen() takes a snapshot of them.
class KAVRA_EXPORT CDOClient : public virtual IDOClient {
 public:
  // A client for services of `kind` (null: the empty kind) whose vended objects follow
  // `protocol` (PDOService::protocol() or a protocol that extends it). Not connected.
  CDOClient(const CRemoteProtocolRef& protocol, const ostrix::CStringRef& kind);
  // Closes the connection when one is open; failures are dropped.
  ~CDOClient() override;
  CDOClient(const CDOClient&) = delete;
  CDOClient& operator=(const CDOClient&) = delete;

  // Stores both timeouts (seconds) and applies them at once to an open connection; later
  // connections get them too. Throws CParamException unless both are greater than 0.
  void setTimeouts(double requestTimeout, double replyTimeout) override;
  // Sends the key (null: ""). On failure the client is disconnected and the server's exception
  // (0xFE011400, 0xFE011500, 0xFE011600) or the connection's failure is thrown on.
  void authenticate(const ostrix::CStringRef& key) override;
  ostrix::CStringRef capture(long seconds, const ostrix::CStringRef& key) override;
  void uncapture() override;
  bool captured() const override;
  bool busy() const override;
  ostrix::CStringRef name() const override;
  // The client's own kind; never asks the server, needs no connection.
  ostrix::CStringRef kind() const override;
  ostrix::CStringRef description() const override;
  // The URL the server reports; null when it sent none.
  CURLRef address() const override;
  ostrix::CStringRef uniqueID() const override;
  ostrix::CStringRef sessionID() const override;
  unsigned long status() const override;
  ostrix::CStringRef info() const override;
  // A new record filled from the server's answer; never null (an empty record when the
  // service reports no activity).
  IDOServiceStatusRef currentActivity() const override;
  // A host-information client for the machine of address().
  IDOHostInfoClientRef hostInfo(bool flag, double timeout1, double timeout2) const override;
  bool serviceSingleUserMode() const override;
  int serviceSingleUserID() const override;

  void startListening(IAdvertisement::AdvertisementKind kind, unsigned long scope,
                      double updateFrequency, double agingThreshold) override;
  void listen(DOServerMap& servers) const override;
  void stopListening() override;
  bool listening() const override { return isListening(); }
  bool isListening() const { return _receiver && _receiver->receiving(); }

  // The display name of an advertised server, escaped for use in a URL
  // (CURL::addPercentEscapes): "<scheme>://<kind>" for a local-name ("mach") address, else
  // "<scheme>://<kind>.<host>:<port>" with the advertising host's name (serviceHost(), not the
  // URL's host) and the URL's port; a missing kind or host counts as empty. So a TCP server of
  // kind "render job" on studio1.local at tcp://10.0.0.5:7000 is
  // "tcp://render%20job.studio1.local:7000", and over a local name "mach://render%20job".
  // Throws CParamException when the address cannot be decomposed.
  static ostrix::CStringRef generateUniqueName(const IAdvertisementRef& ad);

  void connect(const CURLRef& serverURL, const ostrix::CStringRef& key) override;
  // connect() in the round trip of the first call: opens the connection and sends the hello
  // and authenticate: without waiting for an answer; both answers come with the reply of the
  // next remote call, which is sent right behind them. A refused key (or a server that refuses
  // the client) makes that call throw what authenticate() would have thrown (the server's
  // exception, or the connection's failure) in place of its own outcome, and leaves the client
  // disconnected, as a failed authenticate() does. Until then the client counts as
  // authenticated for sending; authenticated() waits for the answer. What connect2() throws
  // is thrown here at once.
  void connectDeferred(const CURLRef& serverURL, const ostrix::CStringRef& key);
  void connect2(const CURLRef& serverURL) override;
  void disconnect() override;
  bool connected() const override { return _connected; }
  // After connectDeferred(), waits for the key's answer the first time (false when refused,
  // and the client is disconnected).
  bool authenticated() const override;

  // The IPv6 address text that a URL's host stands for: its first kMaxIPv6TextLength
  // characters, with every '.' before a zone ('%') read as ':' unless the text has a ':'
  // already (so "fe80.0.0.0.203.93ff.fe12.3456" is fe80::203:93ff:fe12:3456, and
  // "::ffff:10.0.0.5" stays as it is). Whether it is an IPv6 address is left to the caller.
  static std::string ipv6Text(const std::string& host);
  static constexpr std::size_t kMaxIPv6TextLength = 63;

  // Whether a local name held by a process of `user` may be used: the client's own user, root,
  // or a user named by the local-trusted-users setting (user names or numeric ids, separated
  // by commas). Any thread.
  static bool trustsLocalUser(long long user);
  static constexpr const char* kTrustedLocalUsersKey = "local-trusted-users";

  // The timeouts that connections get (seconds).
  double requestTimeout() const noexcept { return _requestTimeout; }
  double replyTimeout() const noexcept { return _replyTimeout; }

 protected:
  // Makes the receiver that startListening uses: IAdReceiver::New with the servers' group and
  // port (null when the kind names no transport). A seam for subclasses and tests that need
  // another transport.
  virtual IAdReceiverRef newReceiver(IAdvertisement::AdvertisementKind kind, unsigned long scope,
                                     double updateFrequency, double agingThreshold);
  // The receiver of the last startListening; null before the first.
  const IAdReceiverRef& receiver() const noexcept { return _receiver; }

  // Throw 0xFE010700 unless connected() / also 0xFE010800 unless authenticated().
  void requireConnection() const;
  void requireAuthenticatedConnection() const;
  // The open connection (its timeouts, its description); null when not connected.
  const CConnectionRef& connection() const noexcept { return _connection; }
  // The root proxy of the open connection; null when there is none.
  CRemoteProxyRef getProxy() const;
  // Sends one message of the protocol with `arguments` (one value per declared argument) and
  // leaves what the server wrote back in them. Throws CNSException when the connection fails
  // (time-out, dead server, refused message), and the server's exception, rebuilt with its
  // kind and message, when the server answers with one. Checks nothing else first.
  void sendMessage(const char* selector, CRemoteArguments& arguments) const;

 private:
  void connectUsingMach(const ostrix::CStringRef& name);
  void connectUsingTCP(const ostrix::CStringRef& host, unsigned short port);
  void connectByTCPAddress(const ostrix::CStringRef& host, unsigned short port);
  void connectByTCPName(const ostrix::CStringRef& host, unsigned short port);
  // The port of a host text that is a numeric IPv4 or IPv6 address (null: "127.0.0.1");
  // null when it is not one.
  static CSendPortRef numericTCPPort(const ostrix::CStringRef& host, unsigned short port);
  void connectToPort(const CSendPortRef& sendPort);
  // connect2() leaving the server's hello to the first call's reply.
  void connectWithoutHello(const CURLRef& serverURL);
  void dropConnection() const noexcept;
  // Turns the outcome of one remote call into the service's: a connection failure into a
  // CNSException, an error text into the server's exception.
  template <class Call>
  static void perform(const char* selector, Call call);
  CRemoteProxyRef requireProxy() const;
  // After connectDeferred(): sends a call behind authenticate:, then takes the key's answer.
  std::uint32_t postBehindAuthentication(const char* selector, CRemoteArguments& arguments) const;
  // Takes the key's answer of connectDeferred(); a refusal disconnects and is thrown.
  void settleAuthentication() const;

  // One message whose single argument is written back, under the check of its row.
  ostrix::CStringRef textMessage(const char* selector) const;
  bool boolMessage(const char* selector) const;
  std::int32_t intMessage(const char* selector) const;

  CRemoteProtocolRef _protocol;
  ostrix::CStringRef _kind;
  double _requestTimeout;
  double _replyTimeout;
  // Mutable: a deferred key's answer arrives with whatever call comes next, const or not, and
  // a refusal disconnects.
  mutable bool _connected = false;
  mutable bool _authenticated = false;
  mutable std::optional<std::uint32_t> _pendingAuthentication;  // the id of its authenticate:
  bool _awaitHello = true;  // false while connect() opens the connection authenticate: uses
  IAdvertisement::AdvertisementKind _receiverKind = IAdvertisement::kDefaultAdvertisementKind;
  IAdReceiverRef _receiver;
  mutable CConnectionRef _connection;
};

}  // namespace kavra
