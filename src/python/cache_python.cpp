// Registry, memory-cache and repair functions.
#include "python/binding.hpp"

namespace velmora::py {

bool register_cache(ModuleBuilder&) { return true; }

}  // namespace velmora::py
