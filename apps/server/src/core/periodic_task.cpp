/*
 * Runs a job on a std::jthread once at start and again after each interval until the destructor
 * requests stop. The wait watches the stop token, so stopping cuts a pending wait short, while a
 * running job finishes; its exceptions are logged and the loop goes on.
 */
#include "core/periodic_task.hpp"

#include <exception>
#include <string>

#include "core/log.hpp"

namespace tesmora {

PeriodicTask::PeriodicTask(std::chrono::milliseconds interval, std::function<void()> job)
    : thread_([this, interval, job = std::move(job)](std::stop_token stop) {
          for (;;) {
              try {
                  job();
              } catch (const std::exception& error) {
                  log::error(std::string("periodic task failed: ") + error.what());
              }
              std::unique_lock lock(mutex_);
              wake_.wait_for(lock, stop, interval, [&stop] { return stop.stop_requested(); });
              if (stop.stop_requested()) return;
          }
      }) {}

PeriodicTask::~PeriodicTask() {
    thread_.request_stop();
    thread_.join();
}

}  // namespace tesmora
