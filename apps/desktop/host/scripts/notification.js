// Replaces the page's Notification API with one backed by the host's desktop notifications.
// Injected after the bridge and before the page's own scripts.
(() => {
  'use strict';
  const host = globalThis.__TESMORA_HOST__;
  if (!host) return;

  // "default" until the host has answered; the host grants the app's own page up front.
  let permission = 'default';
  host.invoke('plugin:notification|is_permission_granted').then(
    (granted) => {
      if (granted === true) permission = 'granted';
    },
    (error) => console.warn('Failed to read the notification permission:', error),
  );

  class Notification extends EventTarget {
    static get permission() {
      return permission;
    }

    static get maxActions() {
      return 0;
    }

    static async requestPermission(callback) {
      try {
        permission = await host.invoke('plugin:notification|request_permission');
      } catch (error) {
        console.warn('Failed to request the notification permission:', error);
      }
      if (typeof callback === 'function') callback(permission);
      return permission;
    }

    constructor(title, options = {}) {
      super();
      if (arguments.length === 0) throw new TypeError("Notification constructor: 1 argument required, but only 0 present.");
      this.title = String(title);
      this.body = options.body === undefined ? '' : String(options.body);
      this.tag = options.tag === undefined ? '' : String(options.tag);
      this.data = options.data ?? null;
      this.onclick = null;
      this.onshow = null;
      this.onerror = null;
      this.onclose = null;
      if (permission !== 'granted') {
        queueMicrotask(() => this.fire('error'));
        return;
      }
      host.invoke('plugin:notification|notify', { title: this.title, body: this.body }).then(
        () => this.fire('show'),
        (error) => {
          console.warn('Failed to show a desktop notification:', error);
          this.fire('error');
        },
      );
    }

    close() {
      this.fire('close');
    }

    fire(type) {
      const event = new Event(type);
      const handler = this[`on${type}`];
      if (typeof handler === 'function') handler.call(this, event);
      this.dispatchEvent(event);
    }
  }

  Object.defineProperty(globalThis, 'Notification', { value: Notification, writable: true, configurable: true });
})();
