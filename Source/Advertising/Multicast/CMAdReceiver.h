// The multicast receiver: joins the group that multicast advertisers send to, reads the
// datagrams that have arrived at every update interval (and at once when an advertiser of this
// machine has just broadcast) and feeds the records to the receiver base.
#pragma once

#include <cstddef>

#include "Advertising/CAdReceiver.h"
#include "Advertising/CCoalescedCall.h"
#include "Advertising/CFlagThread.h"
#include "Advertising/CLocalNotifications.h"
#include "Advertising/Multicast/IDatagramSource.h"
#include "Ostrix/CBuffer.h"

namespace kavra {

class CMAdReceiver : public CAdReceiver {
 public:
  // Bytes read of each datagram; the rest of a longer one is lost (advertisers refuse records
  // whose datagram would be longer).
  static constexpr std::size_t kBufferSize = 1400;
  // Datagrams one reading pass takes at most, unless the configuration says otherwise
  // (kMaxDatagramsPerPassSetting): enough for one receiver to keep up with 1,000 records at the
  // default intervals (one datagram per record every 2 s, a pass every 5 s: 2,500 a pass),
  // with room to spare.
  static constexpr long kDefaultMaxDatagramsPerPass = 4000;
  // The configuration setting (CKavraConfigFile) that bounds a reading pass.
  static constexpr const char* kMaxDatagramsPerPassSetting = "multicast-max-datagrams-per-pass";
  // Receive-buffer bytes asked of the system for each datagram of one pass: what the kernel
  // charges a datagram of up to kBufferSize bytes, bookkeeping included.
  static constexpr std::size_t kReceiveBufferBytesPerDatagram = 2304;
  // The largest pass bound the configuration may set.
  static constexpr long kMaxMaxDatagramsPerPass = 100'000;

  // Joins the group `multicastAddress` (IPv4, most significant byte first) on `multicastPort`
  // and asks for a receive buffer that holds one pass of datagrams. Not receiving; the thread
  // is not started. The bound of a pass is read from the configuration. Throws CParamException
  // for an update frequency that is not a number greater than 0, and the socket's exception
  // when the group cannot be joined.
  CMAdReceiver(unsigned long scope, double updateFrequency, double agingThreshold,
               unsigned int multicastAddress, unsigned short multicastPort);
  // The same on a datagram source, notifications and pass bound of the caller's choice (tests).
  CMAdReceiver(unsigned long scope, double updateFrequency, double agingThreshold,
               const IDatagramSourceRef& source, const CLocalNotifications& notifications,
               long maxDatagramsPerPass);
  // Ends the registration and the thread at once, without waiting out an interval. Never
  // throws.
  ~CMAdReceiver() override;

  // Starting (CAdReceiver::startReceiving) runs the polling thread with updateFrequency()
  // between passes, its first pass at once (a thread that runs already takes the update
  // frequency in force now as its interval), registers for the force notifications of this
  // machine's advertisers and asks them for everything; it throws CParamException for an
  // update frequency that is not a number greater than 0. Stopping leaves the thread waiting
  // until the next start.

  // One reading pass: at most maxDatagramsPerPass() datagrams, each turned into a record and
  // filtered, stored, expanded (repeat records) or removed (removal records); then aging and
  // the listeners. A datagram that is not a usable record (not an <ad> element, cut short, no
  // service ID, empty) is dropped and the pass goes on with the next. The polling thread and
  // the force notifications run it holding the flag's lock, so passes never overlap. Never
  // throws.
  void receive();
  // A new record parsed from the stored record of `serviceID`, or null when none is stored.
  CAdvertisementRef reconstructAdvertisement(const ostrix::CStringRef& serviceID) const;
  // Asks this machine's multicast advertisers to send everything in full.
  void notifyAdvertisers();
  void requestRecords() override { notifyAdvertisers(); }

  long maxDatagramsPerPass() const noexcept { return _maxDatagramsPerPass; }
  // The window of force reads (CCoalescedCall, half a second by default; 0 reads at every
  // notification). Any thread.
  void setForceWindow(double seconds) { _forceReads.setWindow(seconds); }

  // The pass bound the configuration gives (kMaxDatagramsPerPassSetting, 1 to
  // kMaxMaxDatagramsPerPass), or kDefaultMaxDatagramsPerPass.
  static long configuredMaxDatagramsPerPass();

  // Notification callback: an advertiser of this machine has just broadcast; `observer` is the
  // receiver. Reads at once (after a polling pass in progress) while receiving; does nothing
  // when stopped. Never throws.
  static void forceAdUpdate(CFNotificationCenterRef center, void* observer,
                            const ostrix::CStringRef& name, const ostrix::CStringRef& object,
                            const CFDictionary* userInfo);

 protected:
  void workerPass() override { receive(); }
  // updateFrequency(), checked.
  double workerInterval() const override;

 private:
  CMAdReceiver(unsigned long scope, double updateFrequency, double agingThreshold,
               unsigned int multicastAddress, unsigned short multicastPort,
               long maxDatagramsPerPass);
  void takeDatagram(long length);

  ostrix::CBuffer _buffer;
  IDatagramSourceRef _datagrams;
  CLocalNotifications _notifications;
  long _maxDatagramsPerPass;
  // Force reads, coalesced (CCoalescedCall): a flood of advertisers' notifications costs a
  // handful of passes. Last, so that it ends (waiting for a delayed read) before the rest goes.
  CCoalescedCall _forceReads;
};

}  // namespace kavra
