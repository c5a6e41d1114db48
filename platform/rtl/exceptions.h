// Base exception classes of the runtime. Every error the program's own code raises derives
// from rtl::Exception and carries its text in Message.
#pragma once

#include <stdexcept>
#include <string>

namespace rtl {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : Message(std::move(message)) {}
  const char* what() const noexcept override { return Message.c_str(); }
  std::string Message;
};

// A text that is no integer (StrToInt).
class EConvertError : public Exception {
  using Exception::Exception;
};
// A heap request that cannot be met.
class EOutOfMemory : public Exception {
  using Exception::Exception;
};
// An index outside a list (TStrings, the field list of a table).
class EListError : public Exception {
  using Exception::Exception;
};
// A value outside the range of its destination.
class ERangeError : public Exception {
  using Exception::Exception;
};
// A signed 32-bit sum or product that does not fit.
class EIntOverflow : public Exception {
  using Exception::Exception;
};
// A floating-point value that has no integer form of the requested width.
class EInvalidOp : public Exception {
  using Exception::Exception;
};

}  // namespace rtl
