#pragma once

// How the tests print the transport enums, so that parametrised cases are named by value.
// gtest finds a parameter's printer in the namespace of its type.

#include <ostream>

#include "common/io/io_enums.h"

namespace rtio {

inline void PrintTo(IoPolicy policy, std::ostream* os) {
  switch (policy) {
    case IoPolicy::auto_:
      *os << "IoPolicy::auto_";
      return;
    case IoPolicy::gds:
      *os << "IoPolicy::gds";
      return;
    case IoPolicy::staged:
      *os << "IoPolicy::staged";
      return;
    case IoPolicy::mmap:
      *os << "IoPolicy::mmap";
      return;
  }
  *os << "IoPolicy(" << static_cast<int>(policy) << ")";
}

inline void PrintTo(IoLoc loc, std::ostream* os) {
  *os << (loc == IoLoc::device ? "IoLoc::device" : loc == IoLoc::host ? "IoLoc::host" : "IoLoc(?)");
}

}  // namespace rtio
