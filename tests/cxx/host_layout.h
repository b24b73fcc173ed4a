#ifndef GTHR_TESTS_CXX_HOST_LAYOUT_H
#define GTHR_TESTS_CXX_HOST_LAYOUT_H

// Size and alignment of classes that libstdc++.so builds and operates on,
// as the host's own headers lay them out (host_layout.cpp is compiled
// without the layer's include directory).

#include <cstddef>

namespace cxx_test {

struct Layout {
    const char *name;
    std::size_t size;
    std::size_t align;
};

enum HostClass {
    host_filebuf,
    host_ifstream,
    host_ofstream,
    host_fstream,
    host_wfilebuf,
    host_synchronized_pool_resource,
    host_class_count
};

extern const Layout host_layouts[host_class_count];

} // namespace cxx_test

#endif
