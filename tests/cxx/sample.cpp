// An outside C++ program on the installed layer: compiled with the
// include directory of gthr-amigaos-c++, its std::thread, std::mutex,
// std::timed_mutex, std::condition_variable and std::call_once are the
// layer's.

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

static_assert(std::is_same_v<std::mutex::native_handle_type, __gthread_mutex_t *>,
              "compiled without the layer's include directory");

namespace {

std::mutex m;
std::condition_variable cv;
long total = 0;
int finished = 0;
std::once_flag once;
int once_runs = 0;

void *work(void *)
{
    std::call_once(once, [] { once_runs++; });
    for (int i = 0; i < 1000; i++) {
        std::lock_guard<std::mutex> hold(m);
        total++;
    }
    {
        std::lock_guard<std::mutex> hold(m);
        finished++;
    }
    cv.notify_all();
    return nullptr;
}

void *ask_identifier(void *out)
{
    *static_cast<__gthread_t *>(out) = __gthread_self();
    return nullptr;
}

} // namespace

int main()
{
    // The support library registered main before main ran: a host thread
    // that reaches the registry before main asks does not become
    // identifier 0 (it has no record), and a std::thread has one of its own.
    __gthread_t first = 0;
    pthread_t host;
    if (pthread_create(&host, nullptr, ask_identifier, &first) != 0)
        return 1;
    pthread_join(host, nullptr);
    __gthread_t started = 0;
    std::thread([&] { started = __gthread_self(); }).join();
    if (first != -1 || started <= 0 || __gthread_self() != 0)
        return 1;

    std::vector<std::thread> std_threads;
    for (int i = 0; i < 2; i++)
        std_threads.emplace_back(work, nullptr);
    __gthread_t created[2];
    for (__gthread_t &id : created) {
        if (__gthread_create(&id, work, nullptr) != 0)
            return 1;
    }
    {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [] { return finished == 4; });
    }
    for (auto &t : std_threads)
        t.join();
    for (__gthread_t id : created)
        __gthread_join(id, nullptr);

    std::timed_mutex tm;
    tm.lock();
    bool expired = false;
    std::thread([&] { expired = !tm.try_lock_for(std::chrono::milliseconds(20)); }).join();
    tm.unlock();

    if (total != 4000 || once_runs != 1 || !expired)
        return 1;
    std::printf("cxx sample: ok, total %ld\n", total);
    return 0;
}
