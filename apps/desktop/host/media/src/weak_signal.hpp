#pragma once
// Connecting GObject signals to an owner that may go away first. Engine threads can emit signals
// after the owner is gone (a closed connection whose pipeline is still winding down), so the
// closure holds only a weak reference; the handler locks it where it needs the owner.
#include <glib-object.h>

#include <functional>
#include <memory>

namespace tesmora::media {

// Connects `signal` of `instance` to `handler(weak_owner, args...)`, where `Args` are the signal's
// parameters after the instance (spell them out: `connect_weak<guint, gchar*>(...)`). The handler
// runs on the emitting thread; the closure and its weak reference are freed with the connection.
template <typename... Args, typename Owner, typename Handler>
gulong connect_weak(gpointer instance, const char* signal, const std::shared_ptr<Owner>& owner, Handler handler) {
    struct Closure {
        std::weak_ptr<Owner> owner;
        std::function<void(const std::weak_ptr<Owner>&, Args...)> handler;
    };
    auto* closure = new Closure{owner, std::move(handler)};
    return g_signal_connect_data(
        instance, signal, G_CALLBACK(+[](gpointer, Args... args, gpointer data) {
            auto* c = static_cast<Closure*>(data);
            c->handler(c->owner, args...);
        }),
        closure, [](gpointer data, GClosure*) { delete static_cast<Closure*>(data); }, GConnectFlags{});
}

// Runs `tick(owner)` on the main loop every `seconds` while the owner lives and `tick` returns true.
template <typename Owner>
guint every_while_alive(guint seconds, const std::shared_ptr<Owner>& owner, std::function<bool(Owner&)> tick) {
    struct Timer {
        std::weak_ptr<Owner> owner;
        std::function<bool(Owner&)> tick;
    };
    return g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, seconds,
        [](gpointer data) -> gboolean {
            auto* t = static_cast<Timer*>(data);
            auto self = t->owner.lock();
            return self && t->tick(*self) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        new Timer{owner, std::move(tick)}, [](gpointer data) { delete static_cast<Timer*>(data); });
}

}  // namespace tesmora::media
