// The DNS Service Discovery interface of this platform: registering a service instance with a
// text record, replacing that text record, browsing a service type and resolving an instance.
// Each activity is a reference whose replies arrive on the run loop of the thread that started
// it. Backed by avahi-daemon (see docs/dns-sd.md), or by another backend set for the process
// (DNSServiceDiscoverySetBackend in Platform/IDNSServiceBackend.h; tests use an in-process one).
//
// Attaching to the run loop. Every Create/Resolve call attaches its reference to
// CRunLoop::current() of the calling thread at once: there is no port or run-loop source to
// attach afterwards, and nothing to remove except by DNSServiceDiscoveryDeallocate. So a holder
// such as CAutoDNSService keeps only the reference; its "activate" step has nothing left to do
// (DNSServiceDiscoveryIsAttached tells whether a reference is attached to the calling thread's
// loop, for a holder that wants to check), and its "cleanup" step is Deallocate alone. Replies
// come only while that thread runs its loop (CRunLoop::run/runUntil), never inside the call that
// created the reference.
//
// Threads. Create and Resolve may be called on any thread, which then owns the reference.
// UpdateRecord and Deallocate may be called on any thread too, but not at the same time as a
// Deallocate of the same reference. From another thread than the owner, UpdateRecord checks
// its arguments, hands the update to the owning loop (in call order) and returns 0; Deallocate
// ensures that no reply begins after it returns, but one that the owning loop has just begun may
// still run to its end (as with CRunLoopTimer::invalidate), and the owner's loop frees the
// backend's resources later.
#pragma once

#include <cstddef>
#include <cstdint>

struct sockaddr;

namespace kavra {

// An activity: a registration, a browse or a resolution. Null means none (a failed call).
struct DNSServiceDiscovery;
using dns_service_discovery_ref = DNSServiceDiscovery*;

// Results and error numbers of the interface (0 is success).
enum DNSServiceRegistrationReplyErrorType : int32_t {
  kDNSServiceDiscoveryNoError = 0,
  kDNSServiceDiscoveryUnknownErr = -65537,
  kDNSServiceDiscoveryNoSuchNameErr = -65538,
  kDNSServiceDiscoveryNoMemoryErr = -65539,
  kDNSServiceDiscoveryBadParamErr = -65540,
  kDNSServiceDiscoveryBadReferenceErr = -65541,
  kDNSServiceDiscoveryBadStateErr = -65542,
  kDNSServiceDiscoveryBadFlagsErr = -65543,
  kDNSServiceDiscoveryUnsupportedErr = -65544,
  kDNSServiceDiscoveryNotInitializedErr = -65545,
  kDNSServiceDiscoveryNoCache = -65546,
  kDNSServiceDiscoveryAlreadyRegistered = -65547,
  kDNSServiceDiscoveryNameConflict = -65548,
  kDNSServiceDiscoveryInvalid = -65549,
  kDNSServiceDiscoveryMemFree = -65792,
};

// Browse reply: an instance appeared (0) or went away (1).
enum DNSServiceBrowserReplyResultType : int32_t {
  kDNSServiceBrowserReplyAddInstance = 0,
  kDNSServiceBrowserReplyRemoveInstance = 1,
};

// Reply flags: bit 0 set while more replies of the same burst follow at once; the reply with
// bit 0 clear ends the burst.
enum DNSServiceDiscoveryReplyFlags : uint32_t {
  kDNSServiceDiscoveryNoFlags = 0,
  kDNSServiceDiscoveryMoreRepliesImmediately = 1,
};

// Addresses a record of a registration; 0 is the service's own text record.
using DNSRecordReference = uint32_t;

// Text record limits. avahi-daemon sends a registration's TXT record in one mDNS message no
// larger than the link's MTU less 48 bytes (1452 on Ethernet), beside a 12-byte header and the
// record's own name and 10 bytes of type, class, time to live and length; a larger record is
// dropped without a word (measured with avahi-daemon 0.8: a TXT of 1405 bytes under a 7-byte
// instance name of "_tsk._tcp.local." goes out, 1406 bytes do not). So the calls below refuse
// a record larger than DNSServiceMaxTextRecordLength for its instance; the constant is that
// limit for the longest name (63 bytes, of a type with a 16-byte first label), safe for any.
inline constexpr std::size_t kDNSServiceMessageBudget = 1500 - 48 - 12 - 10;
inline constexpr std::size_t kDNSServiceMaxTextRecordLength =
    kDNSServiceMessageBudget - (1 + 63) - (1 + 16) - (1 + 4) - (1 + 5) - 1;

// The largest text record (DNS TXT form: every run with its length byte) for the instance
// `name` of `regType` in `domain` (null or "": "local."): kDNSServiceMessageBudget less the
// instance's full name as it travels (one length byte per label, and a final zero byte).
std::size_t DNSServiceMaxTextRecordLength(const char* name, const char* regType,
                                          const char* domain);

// --- Registration -------------------------------------------------------------------------

// One reply per outcome: 0 when the instance is registered (again after a daemon restart: no
// second reply), kDNSServiceDiscoveryNameConflict when the name is taken on the network (the
// registration is then over: deallocate it and register under another name), another error
// number when the responder refused it.
using DNSServiceRegistrationReply = void (*)(DNSServiceRegistrationReplyErrorType errorCode,
                                             void* context);

// Registers instance `name` of type `regType` ("_tsk._tcp.") in `domain` ("" or null: the
// default, "local.") on `port` (in network byte order), with `txtRecord` in the registration
// form: the runs (at most 255 bytes each) separated by one 0x01 byte, the whole ended by 0x00
// ("\0" alone: an empty text). Returns null when the arguments are not valid (names not UTF-8,
// a bad type) or the responder cannot be reached at all. Without a running daemon the
// registration waits for one (said once on stderr) and is made when the daemon comes; after a
// daemon restart it is made again under the same name.
// Throws ostrix::CParamException when the text record is larger than
// DNSServiceMaxTextRecordLength(name, regType, domain) (the message gives both sizes).
dns_service_discovery_ref DNSServiceRegistrationCreate(const char* name, const char* regType,
                                                       const char* domain, uint16_t port,
                                                       const char* txtRecord,
                                                       DNSServiceRegistrationReply callBack,
                                                       void* context);

// Replaces the text record of registration `ref` with `data` of `length` bytes in DNS TXT form
// (each run preceded by its length byte; zero bytes: an empty text). `reference` must be 0
// (the service's own text record). `ttl` is the record's time to live in seconds. Returns 0 or
// an error number (BadReference for a null or non-registration reference, BadParam for
// malformed data or another record reference). Throws ostrix::CParamException when `length`
// exceeds DNSServiceMaxTextRecordLength of the registration's instance.
DNSServiceRegistrationReplyErrorType DNSServiceRegistrationUpdateRecord(
    dns_service_discovery_ref ref, DNSRecordReference reference, uint16_t length,
    const char* data, uint32_t ttl);

// --- Browsing -----------------------------------------------------------------------------

// One reply per instance and per interface and protocol on which it is seen (as the responder
// reports them): add when it appears, remove when it goes (also when its service record
// expired without a goodbye, about two minutes after its host vanished: reported once, as a
// removal). Name, type and domain are UTF-8 ("_tsk._tcp.", "local."); instances whose names are
// not UTF-8 are never reported. Replies come in bursts (see DNSServiceDiscoveryReplyFlags).
using DNSServiceBrowserReply = void (*)(DNSServiceBrowserReplyResultType resultType,
                                        const char* replyName, const char* replyType,
                                        const char* replyDomain,
                                        DNSServiceDiscoveryReplyFlags flags, void* context);

// Browses `regType` in `domain` ("" or null: the default). Returns null for a bad type or when
// the responder cannot be reached at all; without a running daemon it waits for one. After a
// daemon restart the instances still there are not reported again, the ones that vanished
// meanwhile are reported removed, new ones added.
dns_service_discovery_ref DNSServiceBrowserCreate(const char* regType, const char* domain,
                                                  DNSServiceBrowserReply callBack, void* context);

// --- Resolution ---------------------------------------------------------------------------

// One burst per change of what the instance resolves to: every reply of a burst is one current
// (interface, address, text) triple, one per interface and protocol on which the instance is
// found, so a burst is the complete current list and replaces the one before. `interface` is
// this host's address on the interface of the reply (same family as `address`; for IPv6 with
// sin6_scope_id set to the interface index), `address` the service's address and port (network
// byte order; an IPv6 link-local address carries its interface index in sin6_scope_id). The
// pointers are valid during the call only; measure them with DNSServiceSocketAddressLength.
// `txtRecord` is the text record in the registration form (its TXT strings separated by 0x01
// and ended by 0x00), so removing every 0x01 byte joins the runs back into the registered text;
// a record whose joined runs are not UTF-8 text (or hold a 0x00 or 0x01 byte) arrives as ""
// (no text). A changed text record is followed within about 0.1 s and reported as a new burst.
using DNSServiceResolverReply = void (*)(struct sockaddr* interface, struct sockaddr* address,
                                         const char* txtRecord,
                                         DNSServiceDiscoveryReplyFlags flags, void* context);

// Resolves instance `name` of `regType` in `domain` ("" or null: the default). Replies continue
// until the reference is deallocated. Returns null for bad arguments or when the responder
// cannot be reached at all.
dns_service_discovery_ref DNSServiceResolverResolve(const char* name, const char* regType,
                                                    const char* domain,
                                                    DNSServiceResolverReply callBack,
                                                    void* context);

// --- Every activity -----------------------------------------------------------------------

// Ends the activity and frees the reference (null: nothing). No reply is delivered once it
// returns on the owning thread (see the threads note at the top for other threads); a
// registration is withdrawn from the network with a goodbye.
void DNSServiceDiscoveryDeallocate(dns_service_discovery_ref ref);

// Whether `ref` is attached to the calling thread's run loop (false for null).
bool DNSServiceDiscoveryIsAttached(dns_service_discovery_ref ref);

// The length of a socket address given to a resolver reply: the size of its family's structure
// (sockaddr_in, sockaddr_in6), 0 for null or another family. Linux socket addresses have no
// length byte of their own.
std::size_t DNSServiceSocketAddressLength(const struct sockaddr* address);

}  // namespace kavra
