// Token counting functions.
#include "python/binding.hpp"

namespace velmora::py {

bool register_tokens(ModuleBuilder&) { return true; }

}  // namespace velmora::py
