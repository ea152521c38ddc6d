#pragma once
// One background thread running posted tasks in order, so that slow work (SQLite) stays off the UI
// thread while calls from the page keep their order.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tesmora {

class SerialWorker {
public:
    SerialWorker();
    ~SerialWorker();  // finishes the queued tasks, then joins
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    void post(std::function<void()> task);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tesmora
