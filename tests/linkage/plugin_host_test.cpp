// Shared objects loaded into a program linked the way gthr_main is (same
// dynamic list, same link options): names it exports reach its own
// functions and its own state; a name it does not export leaves an object
// that needs it unloadable.

#include <dlfcn.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "host_side.h"

namespace {

using Function = void (*)(void);

struct Plugin {
    void *handle = nullptr;
    explicit Plugin(const char *path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~Plugin()
    {
        if (handle)
            dlclose(handle);
    }
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;
    template <typename T> T get(const char *name) const
    {
        return reinterpret_cast<T>(dlsym(handle, name));
    }
};

std::string last_dl_error()
{
    const char *e = dlerror();
    return e ? e : "";
}

TEST(PluginLinkage, ExportedNamesResolveToTheProgramsFunctions)
{
    Plugin plugin(GTHR_PLUGIN_EXPORTED);
    ASSERT_NE(plugin.handle, nullptr) << last_dl_error();
    auto addresses = plugin.get<void (*)(Function *)>("plugin_exported_addresses");
    ASSERT_NE(addresses, nullptr);

    Function seen[8] = {};
    Function own[8] = {};
    addresses(seen);
    host_exported_addresses(own);
    for (int i = 0; i < 8; ++i) {
        EXPECT_NE(own[i], nullptr);
        EXPECT_EQ(reinterpret_cast<void *>(seen[i]), reinterpret_cast<void *>(own[i]))
            << "function " << i << " of exports.list";
    }
}

TEST(PluginLinkage, PluginAndProgramShareOneKeyStore)
{
    Plugin plugin(GTHR_PLUGIN_EXPORTED);
    ASSERT_NE(plugin.handle, nullptr) << last_dl_error();
    auto make_key = plugin.get<int32_t (*)(uint32_t *, void *)>("plugin_make_key");
    auto get = plugin.get<void *(*)(uint32_t)>("plugin_get");
    ASSERT_NE(make_key, nullptr);
    ASSERT_NE(get, nullptr);

    // The program makes a key first, so that the plugin's key is not the
    // first of a store: a second store would hand out the same id again.
    uint32_t first = 0;
    int program_value = 0;
    ASSERT_EQ(host_make_key(&first, &program_value), 0);

    uint32_t key = 0;
    int plugin_value = 0;
    ASSERT_EQ(make_key(&key, &plugin_value), 0);
    EXPECT_NE(key, first);
    EXPECT_EQ(host_get(key), &plugin_value);
    EXPECT_EQ(get(first), &program_value);

    int other = 0;
    ASSERT_EQ(host_set(key, &other), 0);
    EXPECT_EQ(get(key), &other);
}

struct HiddenCase {
    const char *path;
    const char *needs;
};

class HiddenFunction : public testing::TestWithParam<HiddenCase> {};

TEST_P(HiddenFunction, PluginThatNeedsItFailsToLoad)
{
    dlerror();
    Plugin plugin(GetParam().path);
    const std::string error = last_dl_error();
    EXPECT_EQ(plugin.handle, nullptr);
    EXPECT_NE(error.find(GetParam().needs), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    PluginLinkage, HiddenFunction,
    testing::Values(HiddenCase{GTHR_PLUGIN_NEEDS_CREATE, "__gthread_create"},
                    HiddenCase{GTHR_PLUGIN_NEEDS_SELF, "__gthread_self"},
                    HiddenCase{GTHR_PLUGIN_NEEDS_TRYLOCK, "__gthread_mutex_trylock"}),
    [](const testing::TestParamInfo<HiddenCase> &info) {
        return std::string(info.param.needs + sizeof "__gthread_" - 1);
    });

}  // namespace
