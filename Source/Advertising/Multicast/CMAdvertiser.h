// The multicast advertiser: sends every record it holds as a UDP datagram to one IPv4 multicast
// group at every broadcast interval (in full, or as a short repeat record in between), and
// tells the multicast receivers of this machine to read at once.
#pragma once

#include <cstddef>

#include "Advertising/CAdvertiser.h"
#include "Advertising/CLocalNotifications.h"
#include "Advertising/Multicast/IDatagramSender.h"

namespace kavra {

// A periodic transport on the advertiser base (CAdvertiser): a record is sent in full when it
// is added or replaced while advertising, at the start, in answer to a force request of a
// starting receiver of this machine, and at every broadcast interval unless a repeat record is
// due instead (repeatRatio() repeat records follow each full one). Every group of datagrams
// ends with a force notification to this machine's receivers, which then read at once.
class CMAdvertiser : public CAdvertiser {
 public:
  // The largest datagram a multicast receiver reads: a record whose <ad> element is longer in
  // UTF-8 could never be received, so it is refused.
  static constexpr std::size_t kMaxDatagramSize = 1400;

  // Sends to the group `multicastAddress` (IPv4, most significant byte first) and `port`, with
  // the time-to-live value of `scope` (1 with kAdScopeNetwork, else 0). Not advertising; the
  // thread is not started. Throws CParamException for a broadcast interval that is not a number
  // greater than 0, and the socket's exception when the group cannot be set up.
  CMAdvertiser(unsigned long scope, double broadcastInterval, unsigned int multicastAddress,
               unsigned short multicastPort);
  // The same on a datagram sender and local notifications of the caller's choice (tests).
  CMAdvertiser(unsigned long scope, double broadcastInterval, const IDatagramSenderRef& sender,
               const CLocalNotifications& notifications);
  // Stops advertising (removal records for every record) and ends the thread at once, without
  // waiting out an interval. Never throws.
  ~CMAdvertiser() override;

  // A new scope also changes the time-to-live of later datagrams; stored records get it at
  // their next full send. Waits for a broadcast in progress.
  void setScope(unsigned long scope) override;

  // Posts the force notification that makes this machine's multicast receivers read at once.
  void notifyReceivers();

 protected:
  std::unique_ptr<Record> newRecord(const CAdvertisementRef& copy) override;
  void publish(Record& record) override;
  void withdraw(Record& record) override;
  void published() override;
  // Every record in service-ID order, in full when its countdown of repeat records has run
  // out, otherwise as a repeat record.
  void periodicPass() override;

 private:
  struct Entry : Record {
    using Record::Record;
    int countdown = 0;  // repeat records still due before the next full one
  };

  void send(const IAdvertisementRef& ad);

  IDatagramSenderRef _datagrams;
  CLocalNotifications _notifications;
};

}  // namespace kavra
