#include "zalvek_tarnova/nodes/discovery.h"

namespace tarnova {

// Plug-in loading is not built yet: the registry stays as the process filled it.
void initialize_nodes() {}

}  // namespace tarnova
