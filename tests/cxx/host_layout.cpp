/*
 * Tabulates the size and alignment this build gives some library classes.
 */
#include "host_layout.h"

#include <fstream>
#include <memory_resource>

namespace cxx_test {

#define LAYOUT(type) {#type, sizeof(type), alignof(type)}

// More rows than host_class_count fail to compile; fewer leave empty trailing entries.
const Layout host_layouts[host_class_count] = {
    LAYOUT(std::filebuf),
    LAYOUT(std::ifstream),
    LAYOUT(std::ofstream),
    LAYOUT(std::fstream),
    LAYOUT(std::wfilebuf),
    LAYOUT(std::pmr::synchronized_pool_resource),
};

} // namespace cxx_test
