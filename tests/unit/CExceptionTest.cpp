// Exceptions of the base library: messages, throwing as the most derived class, and the
// rebuilding of an exception from the data it carries across a connection.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <typeinfo>

#include "Ostrix/CException.h"
#include "Ostrix/CSocket.h"

using namespace ostrix;

namespace {

// Rebuilds `data` (with `extra` appended) and checks that it comes back as exactly Expected.
template <class Expected>
CExceptionData rebuiltAs(const CExceptionData& data, const char* extra = nullptr) {
  // constructAndThrow is expected to leave by an exception, whose data is returned for further
  // checks. Reaching the code after the handler is itself a failure.
  try {
    CException::constructAndThrow(data, extra, 0);
  } catch (const CException& e) {
    // The handler catches any class derived from CException, so the exact class is checked with
    // typeid, which gives the dynamic type behind the reference. A class derived from Expected
    // would fail as well.
    EXPECT_TRUE(typeid(e) == typeid(Expected))
        << "rebuilt as " << typeid(e).name() << ", type " << e.getType() << " kind " << e.getKind();
    return e.getData();
  }
  ADD_FAILURE() << "constructAndThrow returned";
  return {};
}

class CTestKindException : public CException {
 public:
  explicit CTestKindException(const CExceptionData& data)
      : CException(static_cast<ExceptionKind>(data.kind), data.message.c_str()) {}
  [[noreturn]] void Throw() const override { throw *this; }
};

}  // namespace

TEST(CException, MessagesAreBuiltWithFormats) {
  CParamException e("failed to add advertisement");
  // The %@ takes a string object, while %d and %s work as in printf. The result is added to the
  // text already there.
  e.concatMessage(" '%@' (%d of %s)", CSTR("renderer"), 3, "many");
  EXPECT_EQ(e.message(), "failed to add advertisement 'renderer' (3 of many)");
  EXPECT_EQ(e.getMessage()->getStringRef(), e.message());
  EXPECT_STREQ(e.what(), e.message().c_str());
  EXPECT_EQ(e.getType(), CException::kParamException);
  EXPECT_EQ(e.getKind(), 0u);
  EXPECT_EQ(CNullPointerException().message(), "") << "a null message is the empty message";
  // An exception made from a kind has type 0, and one of the typed classes above has kind 0, so
  // the two numbers tell the two families apart.
  CException kinded(CException::ExceptionKind{0xFE011400}, nullptr);
  EXPECT_EQ(kinded.getType(), 0);
  EXPECT_EQ(kinded.getKind(), 0xFE011400u);
  EXPECT_EQ(MakeNSException("NSInvalidArgumentException", "nil key").message(),
            "NSException raised by 'NSInvalidArgumentException', reason = 'nil key'");
}

TEST(CException, ThrowRaisesTheMostDerivedClass) {
  // Binding the temporary to a const reference keeps it alive until the test ends. Throw is called
  // through the base class, so only the override can make the handler below match.
  const CException& asBase = CSocketException("bind", "0.0.0.0:1334", EADDRINUSE);
  try {
    asBase.Throw();
    FAIL() << "Throw returned";
  } catch (const CSocketException& e) {
    EXPECT_EQ(e.getErrorNumber(), EADDRINUSE);
    EXPECT_EQ(e.message(), "bind 0.0.0.0:1334: Address already in use");
    // The socket class has no type number of its own. Data with this type is rebuilt as
    // CUnknownException, so the error number is available just where the original object is
    // caught.
    EXPECT_EQ(e.getType(), CException::kUnknownException);
  }
  const CException& typed = CNSException("x");
  EXPECT_THROW(typed.Throw(), CNSException);
}

TEST(CException, DataRebuildsEachTypeAsItsOwnClassWithItsMessage) {
  EXPECT_EQ(rebuiltAs<CParamException>({1, 0, "bad arg"}).message, "bad arg");
  EXPECT_EQ(rebuiltAs<CNullPointerException>({2, 0, "Error: key is null!"}).message,
            "Error: key is null!");
  EXPECT_EQ(rebuiltAs<CNSException>({9, 0, "NSException raised by 'a', reason = 'b'"}).type, 9);
  EXPECT_EQ(rebuiltAs<CUnknownException>({255, 0, "std::bad_alloc"}).type, 255);
  // A type of no known class keeps its number and comes back as the base class.
  CExceptionData odd = rebuiltAs<CException>({77, 0, "odd"});
  EXPECT_EQ(odd.type, 77);
  EXPECT_EQ(odd.message, "odd");
  // The extra text is appended; an empty or null one changes nothing.
  EXPECT_EQ(rebuiltAs<CParamException>({1, 0, "bad"}, " (from tcp://h:1)").message,
            "bad (from tcp://h:1)");
  EXPECT_EQ(rebuiltAs<CParamException>({1, 0, "bad"}, "").message, "bad");
}

TEST(CException, KindsComeBackThroughTheirRegisteredRangeOrAsTheBaseClass) {
  CException::registerKind(0xFE7B0000, 0xFE7B00FF,
                           [](const CExceptionData& data) { throw CTestKindException(data); });
  // The first, an inner and the last kind of the range: both ends belong to it.
  for (uint32_t kind : {0xFE7B0000u, 0xFE7B0042u, 0xFE7B00FFu}) {
    CExceptionData back = rebuiltAs<CTestKindException>({0, kind, "in range"}, "!");
    EXPECT_EQ(back.kind, kind);
    EXPECT_EQ(back.type, 0);
    EXPECT_EQ(back.message, "in range!");
  }
  // One below the range, one above it, and the largest 32-bit value. With no class registered for
  // them, they come back as the base class with the kind unchanged.
  for (uint32_t kind : {0xFE7AFFFFu, 0xFE7B0100u, 0xFFFFFFFFu}) {
    try {
      CException::constructAndThrow({0, kind, "outside"}, nullptr, 0);
    } catch (const CTestKindException&) {
      ADD_FAILURE() << std::hex << kind << " came back through a range it is not in";
    } catch (const CException& e) {
      EXPECT_EQ(e.getKind(), kind);
      EXPECT_EQ(e.getType(), 0);
      EXPECT_EQ(e.message(), "outside");
    }
  }
}
