/*
 * Gives Error one out-of-line destructor definition, so callers link against it.
 */
#include <velmori/error.hpp>

namespace velmori::core {

Error::~Error() = default;

}  // namespace velmori::core
