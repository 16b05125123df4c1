// The exception of the remote-service family: a 32-bit kind from the table below and a fixed
// message. Kinds 0xFE010000-0xFE01FFFF come back as CDOException when a remote error is rebuilt.
#pragma once

#include <cstdint>

#include "Ostrix/CException.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

// One row of the error table: the kind a CDOException carries and the message it is raised with.
// A kind may appear with more than one message (0xFE010300) and a message with more than one
// kind (the two "connection failure" and the two "capture key mismatch" rows).
struct KAVRA_EXPORT CDOErrorKind {
  ostrix::CException::ExceptionKind kind;
  const char* message;
};

// The kinds of the service family and where they are raised.
// Client connect: the URL's scheme is neither "mach" nor "tcp" (the message is spelled so).
inline constexpr CDOErrorKind kDOUnsupportedConnectionProtocol{0xFE010200,
                                                               "unsupported conection protocol"};
// Server connection set-up: no port to open a connection on.
inline constexpr CDOErrorKind kDONoReceivePort{0xFE010300, "no receive port"};
// Client connection set-up: no port to send to.
inline constexpr CDOErrorKind kDONilSendPort{0xFE010300, "nil sendPort"};
// Client connection set-up: no connection object was made.
inline constexpr CDOErrorKind kDOClientConnectionFailure{0xFE010400, "connection failure"};
// Client discovery.
inline constexpr CDOErrorKind kDOClientNotListening{0xFE010500, "client not listening"};
inline constexpr CDOErrorKind kDOClientAlreadyListening{0xFE010600, "client already listening"};
// Client: an operation that needs a connection.
inline constexpr CDOErrorKind kDOClientNotConnected{0xFE010700, "client not connected"};
// Client, and the vended object for calls that need an authenticated connection.
inline constexpr CDOErrorKind kDOClientNotAuthenticated{0xFE010800, "client not authenticated"};
inline constexpr CDOErrorKind kDOClientAlreadyConnected{0xFE010900, "client already connected"};
inline constexpr CDOErrorKind kDOClientCouldNotDisconnect{0xFE010A00,
                                                          "client could not disconnect"};
// Server connection set-up: no connection object was made.
inline constexpr CDOErrorKind kDOServerConnectionFailure{0xFE010B00, "connection failure"};
inline constexpr CDOErrorKind kDOCouldNotPublishServer{0xFE010C00, "could not publish server"};
inline constexpr CDOErrorKind kDOServerNotPublished{0xFE010E00, "server not published"};
inline constexpr CDOErrorKind kDOServerAlreadyPublished{0xFE010F00, "server already published"};
inline constexpr CDOErrorKind kDOServerNotAdvertising{0xFE011100, "server not advertising"};
inline constexpr CDOErrorKind kDOServerAlreadyAdvertising{0xFE011200,
                                                          "server already advertising"};
// Authentication, not captured: the key is not the access key.
inline constexpr CDOErrorKind kDOAccessKeyMismatch{0xFE011400, "access key mismatch"};
// Authentication while captured and no access key is set: the key is not the capture key.
inline constexpr CDOErrorKind kDOCaptureKeyMismatch{0xFE011500, "capture key mismatch"};
// Authentication while captured and an access key is set: the key is not the capture key.
inline constexpr CDOErrorKind kDOCaptureKeyMismatchProtected{0xFE011600, "capture key mismatch"};
// A local name held by a process of a user the client does not trust (neither its own user,
// nor root, nor one named by the local-trusted-users setting); nothing was sent to it.
inline constexpr CDOErrorKind kDOUntrustedLocalServer{0xFE011700,
                                                      "local server runs as an untrusted user"};

// The range of kinds that belongs to this family.
inline constexpr ostrix::CException::ExceptionKind kDOFirstErrorKind = 0xFE010000;
inline constexpr ostrix::CException::ExceptionKind kDOLastErrorKind = 0xFE01FFFF;

// An error of the service family. It has no members of its own beyond the base's kind and
// message. ostrix::CException::constructAndThrow rebuilds every kind of the family's range as a
// CDOException (the range is registered when the library is loaded).
class KAVRA_EXPORT CDOException : public ostrix::CException {
 public:
  // An exception of `kind` with an empty message; add the message with concatMessage.
  explicit CDOException(ExceptionKind kind) : CException(kind, nullptr) {}
  // The exception of one row of the table, with that row's message.
  explicit CDOException(const CDOErrorKind& row) : CException(row.kind, nullptr) {
    concatMessage("%s", row.message);
  }
  // The exception that `data` describes (a kind of the family and its message), as rebuilt
  // from a remote error.
  explicit CDOException(const ostrix::CExceptionData& data) : CException(data) {}

  [[noreturn]] void Throw() const override { throw *this; }

  // Throws the exception of one row of the table.
  [[noreturn]] static void Raise(const CDOErrorKind& row) { CDOException(row).Throw(); }

  // Whether a kind belongs to the family's range.
  static constexpr bool isDOKind(ExceptionKind kind) noexcept {
    return kind >= kDOFirstErrorKind && kind <= kDOLastErrorKind;
  }
};

}  // namespace kavra
