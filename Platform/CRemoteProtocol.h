// A remote protocol: the selectors a root object answers, with the direction and type of each
// argument. Both ends of a connection check every call against it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Ostrix/CSharedObject.h"
#include "Ostrix/KavraExport.h"
#include "Platform/CRemoteValue.h"

namespace kavra {

// kIn travels only to the server, kOut only back to the caller, kInOut both ways.
enum class ERemoteDirection : std::uint8_t { kIn = 1, kOut = 2, kInOut = 3 };

struct KAVRA_EXPORT CRemoteArgument {
  ERemoteDirection direction;
  ERemoteType type;
};

// One declared selector.
class KAVRA_EXPORT CRemoteMethod {
 public:
  CRemoteMethod(std::string selector, std::vector<CRemoteArgument> arguments, std::size_t index);

  // "capture:withKey:"; one argument per ':'.
  const std::string& selector() const noexcept { return _selector; }
  const std::vector<CRemoteArgument>& arguments() const noexcept { return _arguments; }
  // Position of the declaration in its protocol (0 for the first), for switch-style dispatch.
  std::size_t index() const noexcept { return _index; }
  // How many values travel to the server (kIn, kInOut) and back (kOut, kInOut).
  std::size_t sentCount() const noexcept { return _sentCount; }
  std::size_t returnedCount() const noexcept { return _returnedCount; }

 private:
  std::string _selector;
  std::vector<CRemoteArgument> _arguments;
  std::size_t _index;
  std::size_t _sentCount = 0;
  std::size_t _returnedCount = 0;
};

class CRemoteProtocol;
using CRemoteProtocolRef = ostrix::TSharedRef<CRemoteProtocol>;

// Declared on one thread before use; read-only (and so safe to share) once a proxy or a root
// object uses it.
class KAVRA_EXPORT CRemoteProtocol : public ostrix::CSharedObject {
 public:
  static CRemoteProtocolRef New(std::string name);

  // Declares a selector. Throws ostrix::CParamException for an empty or over-long selector
  // (kMaxSelectorLength), one already declared, or an argument count other than the number of
  // ':' in the selector. Returns *this so that declarations chain.
  CRemoteProtocol& declare(std::string selector, std::vector<CRemoteArgument> arguments);

  // The declaration of a selector, or null when the protocol does not declare it.
  const CRemoteMethod* find(std::string_view selector) const noexcept;
  const std::vector<CRemoteMethod>& methods() const noexcept { return _methods; }
  const std::string& name() const noexcept { return _name; }

  static constexpr std::size_t kMaxSelectorLength = 1024;

 private:
  explicit CRemoteProtocol(std::string name) : _name(std::move(name)) {}

  std::string _name;
  std::vector<CRemoteMethod> _methods;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>()(s);
    }
  };
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> _index;
};

}  // namespace kavra
