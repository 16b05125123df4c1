// The exception carrier: every exception comes back as itself, any text as something.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "KavraSupport/CDOExceptionString.h"
#include "Ostrix/CException.h"

using kavra::CDOExceptionString;
using namespace ostrix;

namespace {

// Sends `exception` through the text form and returns what the far side throws.
template <class Expected>
std::optional<Expected> roundTrip(const CException& exception) {
  // Goes the whole way: exception to text, text to a second carrier, carrier to a thrown
  // exception. The two carriers share nothing but the text, so whatever comes back must have been
  // written in it.
  CStringRef text = CDOExceptionString(exception).asNSString();
  EXPECT_TRUE(text);
  CDOExceptionString received(text);
  try {
    received.throwIfException();
  } catch (const Expected& e) {
    // This handler has to stand before the one for CException, the base class, which would
    // otherwise catch the expected class too. The copy returned lets the caller look at the
    // exception after the handler ends.
    return e;
  } catch (const CException& e) {
    ADD_FAILURE() << "rebuilt as another class, type " << e.getType() << " kind " << e.getKind();
  }
  ADD_FAILURE() << "nothing thrown";
  return std::nullopt;
}

std::string everyByte() {
  std::string bytes;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end. The string holds 256 bytes, the zero byte first.
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

class CKavraTestKindException : public CException {
 public:
  explicit CKavraTestKindException(const CExceptionData& data)
      : CException(static_cast<ExceptionKind>(data.kind), data.message.c_str()) {}
  // Here *this has the static type of this class, so a call through a CException reference still
  // throws the derived class.
  [[noreturn]] void Throw() const override { throw *this; }
};

}  // namespace

TEST(CDOExceptionString, EveryTypedExceptionComesBackAsItsOwnClassWithItsMessage) {
  // If nothing suitable was thrown, value() throws on the empty optional, and the test fails here
  // instead of reading a message that does not exist.
  EXPECT_EQ(roundTrip<CParamException>(CParamException("failed to add advertisement")).value().message(),
            "failed to add advertisement");
  EXPECT_EQ(roundTrip<CNullPointerException>(CNullPointerException("Error: key is null!"))
                .value().message(),
            "Error: key is null!");
  EXPECT_EQ(roundTrip<CNSException>(MakeNSException("NSPortTimeoutException", "timed out"))
                .value().message(),
            "NSException raised by 'NSPortTimeoutException', reason = 'timed out'");
  EXPECT_EQ(roundTrip<CUnknownException>(CUnknownException("std::bad_alloc")).value().message(),
            "std::bad_alloc");
}

TEST(CDOExceptionString, AKindComesBackExactlyAndThroughItsRegisteredClass) {
  constexpr CException::ExceptionKind kKind = 0xFE7A0001;
  // Both ends of the range are the same, so the function serves this one kind. It must be
  // registered before the round trip, since the rebuilding looks the class up by kind.
  CException::registerKind(kKind, kKind, [](const CExceptionData& data) {
    throw CKavraTestKindException(data);
  });
  CException original(kKind, "access key mismatch");
  auto back = roundTrip<CKavraTestKindException>(original);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->getKind(), kKind);
  EXPECT_EQ(back->getType(), 0);
  EXPECT_EQ(back->message(), "access key mismatch");

  CDOExceptionString carrier(CException(CException::ExceptionKind{0xFE011400}, "m"));
  // The kind is written as 0x and eight upper-case hex digits. The message is the last field, so
  // semicolons and equals signs inside it need not end it.
  EXPECT_EQ(carrier.asNSString()->getStringRef(),
            "kavra-exception/1;type=0;kind=0xFE011400;message=m");
}

TEST(CDOExceptionString, MessagesOfAnyBytesComeBackExactly) {
  // Several of these imitate the text form itself. A message starting with %41, for example, must
  // come back as those three characters and not as the letter A, so the percent sign has to be
  // escaped as well.
  const std::string messages[] = {
      "",
      everyByte(),
      "50% done; kind=0x1;message=fake",
      "line one\nline two\r\n\ttabbed",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",  // valid UTF-8 stays as it is
      "\xC3\x28 \xED\xA0\x80 \xF4\x90\x80\x80 \xC0\xAF \xE2\x82",  // invalid sequences
      "%41 is not an escape of ours",
  };
  for (const auto& message : messages) {
    CExceptionData data{CException::kParamException, 0, message};
    std::string text = CDOExceptionString::encode(data);
    // Read as unsigned char, UTF-8 bytes are 0x80 or more and pass. As a signed char they would be
    // negative and fail the lower bound.
    for (unsigned char c : text) ASSERT_TRUE(c >= 0x20 && c != 0x7F) << "control byte in text";
    auto back = CDOExceptionString::decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->message, message);
    EXPECT_EQ(back->type, data.type);
    EXPECT_EQ(back->kind, data.kind);
  }
  // Valid UTF-8 is kept readable rather than escaped.
  EXPECT_NE(CDOExceptionString::encode({1, 0, "caf\xC3\xA9"}).find("caf\xC3\xA9"),
            std::string::npos);
}

TEST(CDOExceptionString, TextNotOfTheFormBecomesAnUnknownExceptionCarryingIt) {
  // Each text departs from the form in some way: a missing field, a type that is no number, four
  // hex digits where eight are needed, a broken or cut escape, or a prefix in the wrong case. Type
  // 0 with kind 0 is well formed but would mean no exception, so it is treated as unknown too.
  const std::string texts[] = {
      "server exploded",
      "kavra-exception/1;",
      "kavra-exception/1;type=1;kind=0x00000000;",
      "kavra-exception/1;type=x;kind=0x00000000;message=m",
      "kavra-exception/1;type=1;kind=0x0000;message=m",
      "kavra-exception/1;type=1;kind=0xGGGGGGGG;message=m",
      "kavra-exception/1;type=1;kind=0x00000000;message=bad %G escape",
      "kavra-exception/1;type=1;kind=0x00000000;message=cut %4",
      "kavra-exception/1;type=0;kind=0x00000000;message=claims no exception",
      "KAVRA-EXCEPTION/1;type=1;kind=0x00000000;message=m",
  };
  for (const auto& text : texts) {
    CDOExceptionString carrier(text);
    ASSERT_TRUE(carrier.hasException()) << text;
    EXPECT_EQ(carrier.getData().type, CException::kUnknownException) << text;
    EXPECT_EQ(carrier.getData().kind, 0u) << text;
    EXPECT_EQ(carrier.getData().message, text);
    EXPECT_THROW(carrier.throwIfException(), CUnknownException);
    // Passed on again, the unknown exception keeps the text whole.
    CDOExceptionString again(carrier.asNSString());
    EXPECT_EQ(again.getData().message, text);
  }
}

TEST(CDOExceptionString, AnEmptyCarrierIsNoException) {
  for (const CDOExceptionString& carrier :
       {CDOExceptionString(), CDOExceptionString(CStringRef()), CDOExceptionString(CSTR(""))}) {
    EXPECT_FALSE(carrier.hasException());
    EXPECT_EQ(carrier.getData().type, 0);
    EXPECT_EQ(carrier.getData().kind, 0u);
    EXPECT_FALSE(carrier.asNSString()) << "nothing crosses the connection";
    EXPECT_NO_THROW(carrier.throwIfException());
  }
}

TEST(CDOExceptionString, AnExceptionClaimingNeitherTypeNorKindIsNotLost) {
  // Type 0 and kind 0 together are what an empty carrier reports. Stored as they are, they would
  // make this exception vanish, so the type is changed to unknown and the message kept.
  CDOExceptionString carrier(CException(CException::ExceptionKind{0}, "odd"));
  ASSERT_TRUE(carrier.hasException());
  EXPECT_EQ(carrier.getData().type, CException::kUnknownException);
  EXPECT_EQ(carrier.getData().message, "odd");
}
