#pragma once
// Library-internal: how the core makes a progress line and hands it to its Space's sink. Not
// installed.

#include <iostream>
#include <sstream>

#include <velmori/space.hpp>

namespace velmori::core::detail {

/// Makes one progress line of `parts`, formatted as `std::cout << parts...` would format them
/// now, and hands it to the Space's sink. Nothing is made while the Space's lines are off.
template <typename... Parts>
void progress(const Space& space, const Parts&... parts) {
  if (!space.writesProgressLines()) return;
  std::ostringstream line;
  line.copyfmt(std::cout);  // flags, precision, width, fill and locale, as cout has them now
  line.tie(nullptr);        // formatting the line flushes nothing: writing it to cout does that
  // The line's first piece uses up cout's width, as it did when it was written to cout itself.
  // Otherwise cout is only read: Spaces on other threads read its format too.
  if (std::cout.width() != 0) std::cout.width(0);
  (line << ... << parts);
  const ProgressSink sink = space.progressSink();  // a copy: the sink may set another sink
  sink(line.str());
}

}  // namespace velmori::core::detail
