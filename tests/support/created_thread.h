#ifndef GTHR_TEST_CREATED_THREAD_H
#define GTHR_TEST_CREATED_THREAD_H

// A thread made by __gthread_create that runs a closure, for tests written
// in namespace layer (see layer_api.h; include this after the standard
// headers).

#include <atomic>
#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "layer_api.h"

namespace layer {

// Created at construction; joined by join() or, if the test has not,
// at the end of its scope. A creation or join that fails is a test failure.
class CreatedThread {
public:
    explicit CreatedThread(std::function<void()> body) : body_(std::move(body))
    {
        created_ = __gthread_create(&id_, &CreatedThread::entry, this);
        EXPECT_EQ(created_, 0) << "__gthread_create";
    }
    CreatedThread(const CreatedThread &) = delete;
    CreatedThread &operator=(const CreatedThread &) = delete;
    ~CreatedThread() { join(); }

    // Joins the thread once and gives __gthread_join's result; later calls
    // give it again, and a thread never created gives its creation's.
    int join()
    {
        if (created_ != 0)
            return created_;
        if (!joined_) {
            joined_ = true;
            joined_result_ = __gthread_join(id_, nullptr);
            EXPECT_EQ(joined_result_, 0) << "__gthread_join of " << id_;
        }
        return joined_result_;
    }
    // True once the body has returned.
    bool done() const { return done_.load(); }
    __gthread_t id() const { return id_; }

private:
    static void *entry(void *self)
    {
        CreatedThread *thread = static_cast<CreatedThread *>(self);
        thread->body_();
        thread->done_.store(true);
        return nullptr;
    }

    std::function<void()> body_;
    __gthread_t id_ = -1;
    int created_ = -1;
    bool joined_ = false;
    int joined_result_ = -1;
    std::atomic<bool> done_{false};
};

}  // namespace layer

#endif
